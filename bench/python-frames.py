#!/usr/bin/python3
"""Frames into NumPy arrays: the pelto package against PyAV and OpenCV (and
`pelto decode`), on 1080p H.264 made here with ffmpeg, each case in a fresh
process (a cold start; peak memory is that process's). Prints frames per
second, seconds, peak memory and the ratios. A benchmark, not a test: run it
by hand on a quiet machine, with the package importable:

    PYTHONPATH=build/plain/python /usr/bin/python3 bench/python-frames.py [build/plain/cli/pelto]

LENGTH=10 (seconds of movie), FIXTURES=dir (keep the movies), SEED=1.
Decoders use two threads each where they can be told.
"""

import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import time

LENGTH = int(os.environ.get("LENGTH", "10"))
SEED = int(os.environ.get("SEED", "1"))
THREADS = 2


def make(path, args):
    if not os.path.exists(path):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args, path], check=True)
    return path


def fixtures(folder):
    # Camera-like pictures for decoding speed; the frame number coded as
    # bands for the exact-frame cases (the index movies' code, scaled up).
    grain = make(os.path.join(folder, "grain1080.mp4"),
                 ["-f", "lavfi", "-i", f"testsrc2=s=1920x1080:r=25:d={LENGTH},noise=alls=12:allf=t",
                  "-c:v", "libx264", "-preset", "veryfast", "-b:v", "9M", "-g", "50", "-pix_fmt", "yuv420p"])
    coded = make(os.path.join(folder, "coded1080.mp4"),
                 ["-f", "lavfi", "-i", f"color=c=black:s=192x108:r=25:d={LENGTH},format=gray,"
                  "geq=lum='255*mod(floor(N/pow(2,floor(X*12/W))),2)',scale=1920:1080:flags=neighbor,"
                  "noise=alls=6:allf=t",
                  "-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "100000", "-pix_fmt", "yuv420p"])
    return grain, coded


def frame_index(picture):
    row = picture[picture.shape[0] // 2]
    n = 0
    for b in range(12):
        if row[int((b + 0.5) * picture.shape[1] / 12), :3].mean() >= 128:
            n |= 1 << b
    return n


# ----------------------------------------------------------------- cases
def sequential(tool, path):
    count = 0
    if tool == "pelto":
        import pelto
        with pelto.open(path) as movie:
            for _ in movie:
                count += 1
    elif tool == "pyav":
        import av
        with av.open(path) as container:
            stream = container.streams.video[0]
            stream.thread_type = "AUTO"
            stream.thread_count = THREADS
            for frame in container.decode(stream):
                frame.to_ndarray(format="rgb24")
                count += 1
    elif tool == "opencv":
        import cv2
        cv2.setNumThreads(THREADS)
        capture = cv2.VideoCapture(path)
        while True:
            ok, _ = capture.read()
            if not ok:
                break
            count += 1
    return count, None


def random_frames(tool, path, wanted):
    got = []
    decoded = 0
    if tool == "pelto":
        import pelto
        with pelto.open(path) as movie:
            got = [frame_index(f) for f in movie.frames_at(wanted)]
    elif tool == "pyav":
        import av
        with av.open(path) as container:
            stream = container.streams.video[0]
            stream.thread_type = "AUTO"
            stream.thread_count = THREADS
            rate = stream.average_rate
            start = stream.start_time or 0
            for n in wanted:
                target = start + int(n / rate / stream.time_base)
                container.seek(target, stream=stream, backward=True)
                for frame in container.decode(stream):
                    decoded += 1
                    if frame.pts is not None and frame.pts >= target:
                        got.append(frame_index(frame.to_ndarray(format="rgb24")))
                        break
    elif tool == "opencv":
        import cv2
        cv2.setNumThreads(THREADS)
        capture = cv2.VideoCapture(path)
        for n in wanted:
            capture.set(cv2.CAP_PROP_POS_FRAMES, n)
            ok, picture = capture.read()
            got.append(frame_index(picture[:, :, ::-1]) if ok else -1)
    return len(got), sum(int(a == b) for a, b in zip(got, wanted))


def child(case, tool, path, extra):
    started = time.monotonic()
    if case == "sequential":
        frames, exact = sequential(tool, path)
    else:
        frames, exact = random_frames(tool, path, json.loads(extra))
    seconds = time.monotonic() - started
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"frames": frames, "seconds": seconds, "peak_mb": peak, "exact": exact}))


def run(case, tool, path, extra="[]"):
    try:
        out = subprocess.run([sys.executable, __file__, "--child", case, tool, path, extra], check=True,
                             capture_output=True, text=True).stdout
    except subprocess.CalledProcessError as error:
        return {"error": error.stderr.strip().splitlines()[-1:]}
    return json.loads(out.strip().splitlines()[-1])


def main():
    cli = sys.argv[1] if len(sys.argv) > 1 else "build/plain/cli/pelto"
    folder = os.environ.get("FIXTURES") or tempfile.mkdtemp(prefix="pelto-pybench-")
    os.makedirs(folder, exist_ok=True)
    grain, coded = fixtures(folder)

    print(f"sequential decode to RGB arrays, 1080p H.264, {LENGTH} s:")
    results = {tool: run("sequential", tool, grain) for tool in ("pelto", "pyav", "opencv")}
    started = time.monotonic()
    subprocess.run([cli, "decode", grain, "--format", "rgb24", "-o", "/dev/null"], check=True, capture_output=True)
    results["pelto decode"] = {"seconds": time.monotonic() - started, "frames": results["pelto"].get("frames", 0),
                               "peak_mb": float("nan")}
    for tool, r in results.items():
        if "error" in r:
            print(f"  {tool:13s} failed: {r['error']}")
        else:
            print(f"  {tool:13s} {r['frames'] / r['seconds']:7.1f} fps  {r['seconds']:6.2f} s  peak {r['peak_mb']:6.0f} MB")
    peers = [results[t]["seconds"] for t in ("pyav", "opencv") if "seconds" in results[t]]
    if peers and "seconds" in results["pelto"]:
        print(f"  pelto fps / faster peer's: {min(peers) / results['pelto']['seconds']:.2f}x (goal >= 1.0)")
        print(f"  pelto fps / pelto decode's: {results['pelto decode']['seconds'] / results['pelto']['seconds']:.2f}x")

    total = LENGTH * 25
    rng = random.Random(SEED)
    for label, wanted in (("10 random exact frames", rng.sample(range(total), 10)),
                          ("100 sorted frames", sorted(rng.sample(range(total), 100)))):
        print(f"{label}, 1080p H.264 with one key frame, cold start:")
        got = {tool: run("random", tool, coded, json.dumps(wanted)) for tool in ("pelto", "pyav", "opencv")}
        for tool, r in got.items():
            if "error" in r:
                print(f"  {tool:13s} failed: {r['error']}")
            else:
                print(f"  {tool:13s} {r['seconds']:6.2f} s  {r['exact']}/{len(wanted)} exact  peak {r['peak_mb']:6.0f} MB")
        peers = [got[t]["seconds"] for t in ("pyav", "opencv") if "seconds" in got[t]]
        if peers and "seconds" in got["pelto"]:
            print(f"  pelto time / faster peer's: {got['pelto']['seconds'] / min(peers):.2f}x (goal <= 0.5)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(*sys.argv[2:6])
    else:
        main()
