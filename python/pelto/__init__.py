"""Frame-exact movies, sound and still pictures as NumPy arrays.

    import pelto

    with pelto.open("clip.mp4") as movie:      # frames numbered exactly
        print(len(movie), movie.info["video"][0]["fps"])
        first = movie[0]                       # (H, W, 3) uint8
        last = movie[-1]
        batch = movie.frames_at([90, 3, 3, 50])  # (4, H, W, 3), in that order
        shown = movie.frame_at(1.5)            # the frame on screen at 1.5 s
        for frame in movie[::10]:              # every tenth frame, in order
            ...
        sound, rate = movie.sound(1.0, 2.0)    # (samples, channels) float32

    picture = pelto.read_image("photo.jpg", size=(640, 480))
    pelto.write_image("small.webp", picture, quality=80)

    with pelto.MovieWriter("out.mp4", fps=25) as out:
        out.append(picture)

Every failure is a pelto.Error (with the engine's `.code`); a missing file
is also a FileNotFoundError, a bad argument a ValueError and a frame past
the end an IndexError. Arrays share the engine's picture where they can
(no copy: rgb24 and rgba frames are views of the engine's RGBA picture,
rows keeping its stride) and stay valid after the movie is closed; such
shared arrays are read-only, as the engine may hand the same picture out
again: np.array(a) is a private, writable copy. Decoding, seeking,
reading and writing run without the GIL: threads may each use their own
movie at once, or share one (their calls then take turns).
"""

import os as _os

from . import _pelto
from ._pelto import (
    Error,
    FileNotFoundError,
    FrameIterator,
    IndexError,
    Movie,
    MovieWriter,
    PermissionError,
    ValueError,
    read_image,
    write_image,
)

__all__ = [
    "open",
    "Movie",
    "FrameIterator",
    "MovieWriter",
    "read_image",
    "write_image",
    "Error",
    "FileNotFoundError",
    "PermissionError",
    "ValueError",
    "IndexError",
]

FORMATS = ("rgb24", "rgba", "gray", "yuv420p")


def open(path, *, exact=True, format="rgb24", threads=None):
    """Opens a movie: a Movie, to be used as a context manager.

    path: a str, bytes or os.PathLike.
    exact: number frames from a scan of the file's packets (the default),
        so len(movie) is the exact frame count and movie[i] is always the
        i-th frame shown; False trusts the container's count and rate
        (faster to open, approximate for damaged or variable-rate files).
    format: the arrays' layout: "rgb24" (H, W, 3), "rgba" (H, W, 4),
        "gray" (H, W, 1) or "yuv420p" (H * 3 / 2, W), all uint8.
    threads: None; the engine chooses the decoder's threads itself (frame
        threads on every core), and another value is refused rather than
        silently ignored.
    """
    if threads is not None:
        raise ValueError("threads: the engine chooses its decoder threads; pass None")
    if format not in FORMATS:
        raise ValueError(f"format is one of {', '.join(FORMATS)}, not {format!r}")
    return Movie(_os.fspath(path), bool(exact), format)
