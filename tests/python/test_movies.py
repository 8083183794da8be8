"""Frames by number, by time and in order, checked against the coded frame
numbers, ffprobe's timeline and the pelto command's output."""

import bisect
import json
import random

import numpy as np
import pytest

import pelto
from conftest import KINDS, ffprobe_frame_times, frame_index, index_movie, run_pelto


@pytest.mark.parametrize("kind", KINDS)
def test_every_frame_shows_its_own_number(kind):
    with pelto.open(index_movie(kind)) as movie:
        assert len(movie) == 100
        # In order, with decoding ahead.
        assert [frame_index(f) for f in movie] == list(range(100))
        # In any order, repeats and negative numbers included.
        wanted = random.Random(7).sample(range(100), 12) + [5, 5, -1, -100]
        batch = movie.frames_at(wanted)
        assert batch.shape == (len(wanted), movie.height, movie.width, 3) and batch.dtype == np.uint8
        assert [frame_index(f) for f in batch] == [n % 100 for n in wanted]
        # One at a time, jumping backwards and forwards.
        for n in (99, 0, 63, 62, 31, -2):
            assert frame_index(movie[n]) == n % 100


@pytest.mark.parametrize("kind", KINDS)
def test_frame_at_is_the_frame_ffprobe_shows_at_that_time(kind):
    path = index_movie(kind)
    times = ffprobe_frame_times(path)
    assert len(times) == 100
    with pelto.open(path) as movie:
        # A frame's own start, just before the next one, and between.
        probes = [times[0], times[10] + 0.001, times[49] - 1e-4, (times[50] + times[51]) / 2, times[99]]
        expected = [bisect.bisect_right(times, t) - 1 for t in probes]
        assert [frame_index(movie.frame_at(t)) for t in probes] == expected
        assert [frame_index(f) for f in movie.frames_at_times(probes[::-1])] == expected[::-1]
        assert movie.frame_time(50) == pytest.approx(times[50], abs=1e-3)
        with pytest.raises(pelto.ValueError):
            movie.frame_at(times[0] - 1.0)
        with pytest.raises(pelto.ValueError):
            movie.frame_at(times[-1] + 60.0)


@pytest.mark.parametrize("kind", ["h264.mp4", "mpeg2.ts", "vfr.mkv"])
def test_arrays_equal_the_pelto_command_byte_for_byte(kind, tmp_path):
    path = index_movie(kind)
    with pelto.open(path, format="rgba") as movie:
        for n in (0, 37, 99):
            out = tmp_path / f"f{n}.rgba"
            run_pelto("frame", path, str(out), "--index", str(n))
            assert np.ascontiguousarray(movie[n]).tobytes() == out.read_bytes(), f"frame {n}"
    # rgb24 is the same picture without its alpha, by number and in batches.
    expected = np.fromfile(out, np.uint8).reshape(108, 192, 4)[..., :3]
    with pelto.open(path) as movie:
        assert np.array_equal(movie[99], expected) and np.array_equal(movie.frames_at([99, 0])[0], expected)


def test_iteration_equals_pelto_decode(tmp_path):
    path = index_movie("mpeg4.avi")
    out = tmp_path / "all.rgba"
    run_pelto("decode", path, "--format", "rgba", "-o", str(out))
    expected = np.fromfile(out, np.uint8).reshape(100, 108, 192, 4)
    with pelto.open(path) as movie:
        assert np.array_equal(np.stack(list(movie)), expected[..., :3])
    with pelto.open(path, format="rgba") as movie:
        assert np.array_equal(np.stack(list(movie[50:])), expected[50:])


def test_slices_and_frames_follow_python_rules():
    with pelto.open(index_movie("h264.mp4")) as movie:
        cases = [(slice(10, 20, 3), list(range(10, 20, 3))),
                 (slice(-3, None), [97, 98, 99]),
                 (slice(5, 0, -2), [5, 3, 1]),
                 (slice(200, 300), [])]
        for key, expected in cases:
            assert [frame_index(f) for f in movie[key]] == expected, key
        assert [frame_index(f) for f in movie.frames(95)] == [95, 96, 97, 98, 99]
        assert [frame_index(f) for f in movie.frames(0, 30, 10)] == [0, 10, 20]
        with pytest.raises(ValueError):
            movie[::0]


@pytest.mark.parametrize("fmt,shape", [("rgb24", (108, 192, 3)), ("rgba", (108, 192, 4)),
                                       ("gray", (108, 192, 1)), ("yuv420p", (162, 192))])
def test_formats_have_their_shapes_and_the_same_picture(fmt, shape):
    with pelto.open(index_movie("h264.mp4"), format=fmt) as movie:
        picture = movie[42]
        assert picture.shape == shape and picture.dtype == np.uint8
        assert movie.frames_at([42, 7]).shape == (2,) + shape
        luma = picture[:108, :, None] if fmt == "yuv420p" else picture
        assert frame_index(np.repeat(luma[:, :, :1], 3, axis=2)) == 42


def test_info_is_what_pelto_info_prints():
    for kind in ("h264.mkv", "mpeg2.ts"):
        path = index_movie(kind)
        printed = json.loads(run_pelto("info", "--json", path).stdout)
        with pelto.open(path) as movie:
            assert movie.info == printed
            movie.info["path"] = "changed"  # a copy: the movie's stays
            assert movie.info == printed


def test_inexact_opening_still_numbers_a_plain_file():
    with pelto.open(index_movie("h264.mp4"), exact=False) as movie:
        assert not movie.exact and len(movie) == 100
        assert [frame_index(movie[n]) for n in (0, 50, 99)] == [0, 50, 99]
