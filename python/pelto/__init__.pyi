from typing import Tuple, Union
import os

from ._pelto import (
    Error as Error,
    FileNotFoundError as FileNotFoundError,
    FrameIterator as FrameIterator,
    IndexError as IndexError,
    Movie as Movie,
    MovieWriter as MovieWriter,
    PermissionError as PermissionError,
    ValueError as ValueError,
    read_image as read_image,
    write_image as write_image,
)

FORMATS: Tuple[str, ...]

def open(
    path: Union[str, bytes, os.PathLike], *, exact: bool = True, format: str = "rgb24", threads: None = None
) -> Movie: ...
