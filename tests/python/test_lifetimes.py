"""Arrays share the engine's pictures and keep them alive; movies are
closed once however often they are closed; threads each use their own
movie or share one."""

import gc
import sys
import threading
import random

import numpy as np
import pytest

import pelto
from conftest import frame_index, index_movie


def test_arrays_outlive_their_movie_and_keep_their_picture():
    movie = pelto.open(index_movie("h264.mp4"), format="rgba")
    shared = movie[10]  # the engine's own picture, not a copy
    assert not shared.flags.owndata and not shared.flags.writeable
    assert shared.strides[1:] == (4, 1) and shared.strides[0] >= 4 * shared.shape[1]
    copy = np.array(shared)
    batch = movie.frames_at([3, 4])
    movie.close()
    movie.close()
    assert movie.closed
    del movie
    gc.collect()
    # Load elsewhere so freed memory would be reused.
    with pelto.open(index_movie("vp9.webm"), format="rgba") as other:
        others = [other[n] for n in range(0, 100, 7)]
    assert np.array_equal(shared, copy) and frame_index(shared) == 10
    assert [frame_index(f) for f in batch] == [3, 4]
    assert [frame_index(f) for f in others] == list(range(0, 100, 7))


def test_converted_arrays_are_private_and_writable():
    with pelto.open(index_movie("h264.mp4"), format="gray") as movie:
        a = movie[20]
        assert a.flags.writeable
        a[:] = 0
        assert frame_index(movie[20]) == 20
    with pelto.open(index_movie("h264.mp4")) as movie:
        shared = movie[20]  # rgb24: the engine's RGBA picture, alpha left out
        assert shared.strides[1:] == (4, 1) and not shared.flags.writeable
        with pytest.raises(ValueError):
            shared[0, 0, 0] = 1


def test_references_are_released():
    with pelto.open(index_movie("h264.mp4")) as movie:
        picture = movie[1]
        base = picture.base
        before = sys.getrefcount(base)
        views = [picture[::2] for _ in range(100)]
        del views
        gc.collect()
        assert sys.getrefcount(base) == before
        assert sys.getrefcount(movie) < 10


def test_a_closed_movie_refuses_calls():
    movie = pelto.open(index_movie("h264.mp4"))
    it = iter(movie)
    next(it)
    movie.close()
    for call in (lambda: movie[0], lambda: movie.frames_at([1]), lambda: next(it), lambda: movie.frame_at(1.0)):
        with pytest.raises(pelto.Error) as caught:
            call()
        assert caught.value.code == 6007


def test_garbage_collection_under_load():
    path = index_movie("mpeg2.mpg")
    kept = []
    for round in range(8):
        movie = pelto.open(path)
        kept.append((round * 11, movie[round * 11]))
        if round % 3 == 0:
            gc.collect()
    gc.collect()
    assert [frame_index(a) for _, a in kept] == [n for n, _ in kept]


def _reader(movie_or_path, seed, failures):
    rng = random.Random(seed)
    try:
        own = isinstance(movie_or_path, str)
        movie = pelto.open(movie_or_path) if own else movie_or_path
        for _ in range(15):
            n = rng.randrange(100)
            if frame_index(movie[n]) != n:
                failures.append(f"thread {seed}: frame {n}")
        got = movie.frames_at([90, 10])
        if [frame_index(f) for f in got] != [90, 10]:
            failures.append(f"thread {seed}: frames_at")
        if own:
            movie.close()
    except Exception as error:  # reported below, with the thread's name
        failures.append(f"thread {seed}: {error!r}")


@pytest.mark.parametrize("shared", [False, True])
def test_threads_with_own_or_shared_movies(shared):
    path = index_movie("h264.mkv")
    movie = pelto.open(path) if shared else None
    failures = []
    threads = [threading.Thread(target=_reader, args=(movie if shared else path, s, failures)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    if movie:
        movie.close()
