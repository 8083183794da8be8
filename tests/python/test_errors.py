"""Bad input gives a Python exception with the engine's message and code,
in bounded time: never a crash, a hang or a silently wrong array."""

import builtins
import os
import time

import numpy as np
import pytest

import pelto
from conftest import DAMAGED, frame_index, index_movie


def test_opening_what_is_no_movie(tmp_path):
    text = tmp_path / "notes.mp4"
    text.write_text("not a movie at all\n" * 50)
    empty = tmp_path / "empty.mkv"
    empty.write_bytes(b"")
    cases = [(tmp_path / "missing.mp4", (pelto.FileNotFoundError, builtins.FileNotFoundError)),
             (text, (pelto.Error,)),
             (empty, (pelto.Error,))]
    for path, kinds in cases:
        with pytest.raises(kinds[0]) as caught:
            pelto.open(path)
        assert all(isinstance(caught.value, k) for k in kinds), path
        assert caught.value.code != 0 and str(caught.value), path
    with pytest.raises(pelto.ValueError):
        pelto.open(index_movie("h264.mp4"), format="bgr")
    with pytest.raises(pelto.ValueError):
        pelto.open(index_movie("h264.mp4"), threads=4)


def test_indices_past_the_end():
    with pelto.open(index_movie("h264.mp4")) as movie:
        for bad in (100, -101, 10**12):
            with pytest.raises(pelto.IndexError) as caught:
                movie[bad]
            assert isinstance(caught.value, builtins.IndexError) and caught.value.code == 6013
        with pytest.raises(IndexError):
            movie.frames_at([3, 100])
        with pytest.raises(TypeError):
            movie["3"]


def test_a_truncated_movie_gives_its_frames_or_an_error(tmp_path):
    whole = open(index_movie("h264.mp4"), "rb").read()
    cut = tmp_path / "cut.mp4"
    cut.write_bytes(whole[: len(whole) * 2 // 3])
    started = time.monotonic()
    try:
        with pelto.open(cut) as movie:
            for n in range(len(movie)):
                try:
                    picture = movie[n]
                except pelto.Error:
                    continue
                assert frame_index(picture) == n
    except pelto.Error as error:
        assert str(error)
    assert time.monotonic() - started < 120


@pytest.mark.parametrize("name", ["flipped-hangs-1.mp4", "spliced-steps-back.ts", "first-picture-zeroed.mkv",
                                  "short-late-start.mpg"])
def test_damaged_files_end_in_frames_or_errors(name):
    path = DAMAGED / name
    if not path.exists():
        pytest.skip(f"{path} is not here")
    started = time.monotonic()
    try:
        with pelto.open(path) as movie:
            got = 0
            for n in list(range(0, len(movie), max(1, len(movie) // 10))) + [len(movie) - 1]:
                try:
                    picture = movie[n]
                    assert picture.shape[:2] == (movie.height, movie.width)
                    got += 1
                except pelto.Error as error:
                    assert str(error)
            batch = movie.frames_at([len(movie) - 1, 0]) if got else None
            assert batch is None or batch.shape[0] == 2
    except pelto.Error as error:
        assert str(error)
    assert time.monotonic() - started < 120


def test_writer_refuses_wrong_arrays(tmp_path):
    cases = [np.zeros((16, 16, 3), np.float32), np.zeros((16, 16, 2), np.uint8), np.zeros((16,), np.uint8),
             np.zeros((0, 16, 3), np.uint8)]
    for bad in cases:
        with pytest.raises(pelto.ValueError):
            pelto.write_image(tmp_path / "x.png", bad)
    with pytest.raises(pelto.ValueError):
        pelto.write_image(tmp_path / "x.bmp", np.zeros((4, 4, 3), np.uint8))
    assert not os.listdir(tmp_path)
    with pelto.MovieWriter(tmp_path / "m.mp4", fps=25) as writer:
        writer.append(np.zeros((32, 48, 3), np.uint8))
        with pytest.raises(pelto.ValueError):
            writer.append(np.zeros((32, 40, 3), np.uint8))
        with pytest.raises(pelto.ValueError):
            writer.append(np.zeros((32, 48), np.int16))
        with pytest.raises(pelto.ValueError):
            writer.append_sound(np.zeros((10, 2), np.int16))
