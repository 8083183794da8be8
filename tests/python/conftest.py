"""Fixtures of the Python package's tests: index-coded movies made with the
ffmpeg CLI on first use (the same recipes as the C++ suite's), and the
oracles that judge what the package returns (ffprobe, ffmpeg, the pelto
command, ImageMagick and the written-image checkers)."""

import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

FIXTURES = Path(os.environ.get("PELTO_FIXTURE_DIR", "/tmp/pelto-python-fixtures-%d" % os.getuid()))
PELTO_CLI = os.environ.get("PELTO_CLI", "pelto")
DAMAGED = Path(__file__).resolve().parents[2].parent / "shared" / "media" / "damaged"
if not DAMAGED.is_dir():
    DAMAGED = Path("/work/shared/media/damaged")


def _index_source(rate="25", duration="4", timing=""):
    return ["-f", "lavfi", "-i",
            f"color=c=black:s=192x108:r={rate}:d={duration}{timing},format=gray,"
            "geq=lum='255*mod(floor(N/pow(2,floor(X*12/W))),2)'"]


_TONE = ["-f", "lavfi", "-i", "sine=f=440:r=48000:d=4"]
_H264 = ["-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "1000"]
_MPEG2 = ["-pix_fmt", "yuv420p", "-c:v", "mpeg2video", "-bf", "2", "-q:v", "4"]

# Each picture carries its frame number N as 12 vertical bands (band b white
# when bit b of N is set); the containers differ in the ways that break
# seeking: late starts, missing stamps, B-frames, open GOPs, variable rates.
RECIPES = {
    "h264.mp4": _index_source() + _H264,  # B-frames, one keyframe for the whole file
    "h264.mkv": _index_source() + _TONE + _H264 + ["-c:a", "aac", "-ac", "2", "-shortest"],
    "mpeg2.mpg": _index_source() + _TONE + _MPEG2 + ["-g", "15", "-c:a", "mp2", "-f", "mpeg"],  # starts at 0.54
    "mpeg2.ts": _index_source() + _TONE + _MPEG2 + ["-g", "12", "-c:a", "mp2", "-f", "mpegts"],  # open GOPs, late start
    "vp9.webm": _index_source() + ["-pix_fmt", "yuv420p", "-c:v", "libvpx-vp9", "-deadline", "realtime",
                                   "-cpu-used", "8", "-b:v", "400k", "-g", "50"],
    "mpeg4.avi": _index_source() + ["-pix_fmt", "yuv420p", "-c:v", "mpeg4", "-bf", "2", "-q:v", "3", "-g", "30"],
    "vfr.mkv": _index_source(timing=",setpts='if(lt(N,50),N*0.04,2.0+(N-50)*0.08)/TB'") + ["-vsync", "vfr"] + _H264,
    "ntsc.mp4": _index_source("30000/1001", "3.3366") + _H264,
    # Sound that converts to float without rounding: the oracle is exact.
    "pcm.mkv": _index_source() + _TONE + _H264 + ["-c:a", "pcm_s16le", "-ac", "2", "-shortest"],
}
KINDS = [k for k in RECIPES if k != "pcm.mkv"]


def make_media(name, args):
    """The file `name` made by `ffmpeg ARGS name` on first use; written under
    a private name and renamed, so parallel runs never see half a file."""
    FIXTURES.mkdir(parents=True, exist_ok=True)
    target = FIXTURES / name
    if not target.exists():
        partial = FIXTURES / f"{target.stem}.part{os.getpid()}{target.suffix}"
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args, str(partial)], check=True)
        partial.rename(target)
    return str(target)


def index_movie(name):
    return make_media(name, RECIPES[name])


def frame_index(picture):
    """The frame number coded in a picture (any channel count); -1 when a band
    is neither clearly black nor clearly white."""
    picture = np.asarray(picture)
    if picture.ndim == 2:
        picture = picture[:, :, None]
    row = picture[picture.shape[0] // 2].astype(np.int32)
    n = 0
    for b in range(12):
        luma = row[int((b + 0.5) * picture.shape[1] / 12), :3].mean()
        if 60 < luma < 160:
            return -1
        if luma >= 160:
            n |= 1 << b
    return n


def ffprobe_frame_times(path):
    """The presentation times of the frames a player shows, in order; a frame
    without a stamp (MPEG-PS leaves some out) follows the one before it."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "frame=best_effort_timestamp_time,duration_time,pkt_duration_time", "-of", "json", path],
                         check=True, capture_output=True, text=True).stdout

    def number(frame, *keys):
        for key in keys:
            if frame.get(key) not in (None, "N/A"):
                return float(frame[key])
        return None

    times = []
    last_duration = 0.0
    for frame in json.loads(out)["frames"]:
        t = number(frame, "best_effort_timestamp_time")
        if t is None:
            t = times[-1] + last_duration if times else 0.0
        times.append(t)
        last_duration = number(frame, "duration_time", "pkt_duration_time") or last_duration
    return times


def run_pelto(*args, **kwargs):
    return subprocess.run([PELTO_CLI, *args], capture_output=True, check=True, **kwargs)


@pytest.fixture(scope="session")
def fixtures():
    FIXTURES.mkdir(parents=True, exist_ok=True)
    return FIXTURES
