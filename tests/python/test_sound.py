"""Sound through the engine's sound reader, against ffmpeg's own decode."""

import subprocess

import numpy as np
import pytest

import pelto
from conftest import index_movie


def ffmpeg_sound(path):
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "f32le", "-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype="<f4").reshape(-1, 2)


def test_sound_equals_ffmpegs_decode_cut_to_the_sample():
    path = index_movie("pcm.mkv")
    expected = ffmpeg_sound(path)
    with pelto.open(path) as movie:
        whole, rate = movie.sound()
        assert rate == 48000 and whole.dtype == np.float32 and whole.shape[1] == 2
        assert np.array_equal(whole, expected)
        # A span: sample 48000 * 1.25 up to sample 48000 * 2.5, exactly.
        part, _ = movie.sound(1.25, 2.5)
        assert np.array_equal(part, expected[60000:120000])
        # Reading again after a span starts from the beginning again.
        again, _ = movie.sound(None, 0.5)
        assert np.array_equal(again, expected[:24000])


def test_compressed_sound_matches_ffmpeg_where_both_have_it():
    path = index_movie("h264.mkv")
    expected = ffmpeg_sound(path)
    with pelto.open(path) as movie:
        whole, rate = movie.sound()
    assert rate == 48000
    # AAC's priming may be trimmed differently: the lengths agree within a
    # block, and the samples both sides have agree.
    assert abs(len(whole) - len(expected)) <= 2048
    n = min(len(whole), len(expected))
    assert np.abs(whole[n // 4:n // 2] - expected[n // 4:n // 2]).max() < 1e-4 or \
        np.abs(whole[-n // 2:][:n // 4] - expected[-n // 2:][:n // 4]).max() < 1e-4


def test_sound_errors():
    with pelto.open(index_movie("h264.mp4")) as movie:  # no sound
        with pytest.raises(pelto.Error):
            movie.sound()
    with pelto.open(index_movie("pcm.mkv")) as movie:
        with pytest.raises(pelto.ValueError):
            movie.sound(2.0, 1.0)
        with pytest.raises(pelto.ValueError):
            movie.sound(float("nan"))
