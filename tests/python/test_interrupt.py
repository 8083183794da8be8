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
