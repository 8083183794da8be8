"""Ctrl-C stops a long call with KeyboardInterrupt, and the movie stays
usable."""

import os
import signal
import subprocess
import sys
import time

from conftest import make_media

SCRIPT = r"""
import sys, pelto
movie = pelto.open(sys.argv[1])
print("ready", flush=True)
try:
    movie.frames_at(list(range(len(movie))))
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", movie[3].shape, flush=True)
"""


def test_ctrl_c_interrupts_frames_at():
    # Two minutes of pictures: far more than the interrupt waits for.
    path = make_media("long.mkv", ["-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=120", "-c:v", "libx264",
                                   "-preset", "ultrafast", "-g", "250"])
    child = subprocess.Popen([sys.executable, "-c", SCRIPT, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=os.environ)
    assert child.stdout.readline().strip() == "ready"
    time.sleep(0.5)  # into the call; not a measure of anything
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert "interrupted (240, 320, 3)" in out, (out, err)
    assert "finished" not in out


SEEK_SCRIPT = r"""
import sys, pelto
movie = pelto.open(sys.argv[1])
print("ready", flush=True)
try:
    movie[len(movie) - 1]  # one call that decodes from the only key frame
    print("finished", flush=True)
except KeyboardInterrupt:
    # The movie waits for the abandoned work and is usable again.
    print("interrupted", movie[2].shape, flush=True)
"""


def test_ctrl_c_interrupts_one_long_seek():
    path = make_media("longkey.mkv", ["-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=120", "-c:v", "libx264",
                                      "-preset", "ultrafast", "-g", "100000"])
    child = subprocess.Popen([sys.executable, "-c", SEEK_SCRIPT, path], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=os.environ)
    assert child.stdout.readline().strip() == "ready"
    time.sleep(0.5)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=120)
    assert "interrupted (240, 320, 3)" in out, (out, err)
