#!/usr/bin/python3
"""Damaged media through the command-line host, as users meet it.

Small movies, stills and sound files of every kind are made with ffmpeg and
ImageMagick, then damaged in seeded ways (bytes replaced past the header,
cuts, zeroed ranges, header fields made huge, pieces joined with cat) and
run through `pelto info`, `frame`, `decode`, `play`, `transcode` and
`convert`, each under a time limit. A run fails when the program

  - dies on a signal (crash) or outlives its time limit (hang),
  - prints a sanitizer report,
  - exits 2 (usage) although its command line is right,
  - exits 0 for an input that nothing could be read from: ffmpeg decodes no
    frame and no sample of it (and, for a still, ImageMagick cannot read
    it either); for frame, decode and convert, no picture,
  - refuses an input with an internal text instead of what is wrong with it,
  - `play` shows no frame of a movie that `decode` read frames from,
  - `frame --index N` gives another intact picture where ffmpeg's N-th is
    picture N, or `decode` gives a picture more often than ffmpeg does,
  - or its peak resident memory passes a generous bound.

Every failure is printed with the command that reproduces it; the damaged
input is kept in the work folder's `failed/` for that. The table of counts
per command and outcome comes last.

  damaged_media.py --pelto PATH [--work DIR] [--seed N] [--count N]
                   [--jobs N] [--timeout S] [--max-rss-mib M]
                   [--extra DIR] [--keep-going]

Exit status: 0 when nothing failed, 1 otherwise, 2 for a setup problem.
"""

import argparse
import collections
import concurrent.futures
import dataclasses
import hashlib
import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

# --------------------------------------------------------------------------
# Sources: one second of each kind. Movies carry their frame number in
# their pictures (8 bands, band b white when bit b is set) so a picture's
# identity can be read back whatever happened to the file around it.

MOVIE_VIDEO = ("color=c=black:s=160x90:r=25:d=1,format=gray,"
               "geq=lum='255*mod(floor(N/pow(2,floor(X*8/W))),2)',format=yuv420p")
TONE = "sine=f=440:r=44100:d=1"


@dataclasses.dataclass(frozen=True)
class Source:
    name: str      # file name, its extension chooses the container
    kind: str      # movie, still or sound
    make: tuple    # the command's arguments after the input part


def ffmpeg(*args):
    return ("ffmpeg", "-nostdin", "-v", "error", "-y", "-fflags", "+bitexact") + args


def movie(video_args, audio_args=(), audio=True):
    inputs = ("-f", "lavfi", "-i", MOVIE_VIDEO)
    if audio:
        inputs += ("-f", "lavfi", "-i", TONE)
    return ffmpeg(*inputs, "-threads", "1", *video_args, *(audio_args if audio else ("-an",)))


def sound(args, rate=44100, channels=1):
    return ffmpeg("-f", "lavfi", "-i", f"sine=f=440:r={rate}:d=1", "-ac", str(channels), *args)


def still():
    return ("convert", "-seed", "7", "-size", "64x48", "plasma:fractal")


SOURCES = [
    Source("h264.mp4", "movie", movie(("-c:v", "libx264", "-preset", "veryfast", "-g", "12", "-bf", "2"),
                                      ("-c:a", "aac", "-b:a", "64k"))),
    Source("h264.mkv", "movie", movie(("-c:v", "libx264", "-preset", "veryfast", "-g", "12", "-bf", "2"),
                                      ("-c:a", "aac", "-b:a", "64k"))),
    Source("mpeg2.ts", "movie", movie(("-c:v", "mpeg2video", "-g", "12", "-bf", "2"), ("-c:a", "mp2"))),
    Source("mpeg2.mpg", "movie", movie(("-c:v", "mpeg2video", "-g", "12", "-bf", "2"), ("-c:a", "mp2"))),
    Source("vp9.webm", "movie", movie(("-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8",
                                       "-b:v", "300k", "-g", "12"), ("-c:a", "libopus"))),
    Source("mpeg4.avi", "movie", movie(("-c:v", "mpeg4", "-q:v", "4", "-g", "12", "-bf", "1"),
                                       ("-c:a", "libmp3lame"))),
    Source("jpeg.jpg", "still", still()),
    Source("png.png", "still", still()),
    Source("webp.webp", "still", still()),
    Source("tiff.tiff", "still", still()),
    Source("gif.gif", "still", still()),
    Source("pcm.wav", "sound", sound(("-c:a", "pcm_s16le"), channels=2)),
    Source("flac.flac", "sound", sound(("-c:a", "flac",))),
    Source("mp3.mp3", "sound", sound(("-c:a", "libmp3lame",), channels=2)),
    Source("vorbis.ogg", "sound", sound(("-c:a", "libvorbis",))),
    Source("aac.aac", "sound", sound(("-c:a", "aac", "-f", "adts"), channels=2)),
]

# Second pieces for joins: the same container, but the stream changes its
# shape where the pieces meet (size, rate, channels), as recordings spliced
# with cat do.
PARTNERS = {
    "mpeg2.ts": Source("partner.ts", "movie", ffmpeg(
        "-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=1", "-f", "lavfi", "-i", "sine=f=660:r=48000:d=1",
        "-c:v", "mpeg2video", "-c:a", "mp2", "-ac", "2", "-output_ts_offset", "0.9")),
    "mpeg2.mpg": Source("partner.mpg", "movie", movie(("-c:v", "mpeg2video",), ("-c:a", "mp2"))),
    "vorbis.ogg": Source("partner.ogg", "sound", sound(("-c:a", "libvorbis",), rate=22050, channels=2)),
    "mp3.mp3": Source("partner.mp3", "sound", sound(("-c:a", "libmp3lame",), rate=22050, channels=1)),
    "aac.aac": Source("partner.aac", "sound", sound(("-c:a", "aac", "-f", "adts"), rate=22050, channels=1)),
    "flac.flac": Source("partner.flac", "sound", sound(("-c:a", "flac",), rate=48000, channels=2)),
    "h264.mp4": Source("partner.mp4", "movie", movie(("-c:v", "libx264", "-preset", "veryfast"),
                                                     ("-c:a", "aac"))),
}


def make_source(source, folder):
    path = os.path.join(folder, source.name)
    if not os.path.exists(path):
        temp = os.path.join(folder, "making-" + source.name)
        result = subprocess.run(list(source.make) + [temp], capture_output=True, text=True)
        if result.returncode != 0 or not os.path.exists(temp):
            raise SetupError(f"could not make {source.name}: {result.stderr.strip()}")
        os.replace(temp, path)
    with open(path, "rb") as f:
        return f.read()


class SetupError(Exception):
    pass


# --------------------------------------------------------------------------
# Damage. Each returns the damaged bytes and a short description.

def past_header(data):
    return min(64, len(data) // 4)


def flip(rng, data):
    count = rng.choice((1, 4, 16, 64))
    out = bytearray(data)
    start = past_header(data)
    for _ in range(count):
        at = rng.randrange(start, len(out))
        out[at] = rng.randrange(256)
    return bytes(out), f"{count} bytes replaced"


def cut(rng, data):
    if rng.random() < 0.3:
        at = rng.randrange(1, min(len(data), 512))  # inside the header
    else:
        at = rng.randrange(len(data) // 20, len(data))
    return data[:at], f"cut at {at} of {len(data)}"


def zero(rng, data):
    start = rng.randrange(past_header(data), len(data))
    length = rng.choice((16, 256, 4096, len(data)))
    out = bytearray(data)
    end = min(len(out), start + length)
    out[start:end] = bytes(end - start)
    return bytes(out), f"bytes {start}-{end} zeroed"


def put(data, at, fmt, *values):
    out = bytearray(data)
    struct.pack_into(fmt, out, at, *values)
    return bytes(out)


def huge_png(rng, data):
    at = data.find(b"IHDR")
    if at < 0:
        return None
    side = rng.choice((65535, 0x7FFFFFFF, 0))
    out = bytearray(data)
    struct.pack_into(">II", out, at + 4, side, side)
    struct.pack_into(">I", out, at + 17, zlib.crc32(bytes(out[at:at + 17])))  # a reader checks the CRC first
    return bytes(out), f"IHDR says {side}x{side}"


def huge_jpeg(rng, data):
    match = re.search(rb"\xff[\xc0\xc1\xc2]", data)
    if not match:
        return None
    side = rng.choice((16000, 65535, 0))
    # The frame header: length (2), precision (1), height (2), width (2).
    return put(data, match.start() + 5, ">HH", side, side), f"SOF says {side}x{side}"


def huge_gif(rng, data):
    side = rng.choice((65535, 0))
    return put(put(data, 6, "<H", side), 8, "<H", side), f"screen says {side}x{side}"


def huge_webp(rng, data):
    at = data.find(b"VP8")
    if at < 0:
        return None
    chunk = data[at:at + 4]
    out = bytearray(data)
    if chunk == b"VP8X":
        struct.pack_into("<I", out, at + 12, 0xFFFFFF)  # canvas width-1 (24 bits) and height
        out[at + 15] = out[at + 16] = out[at + 17] = 0xFF
        return bytes(out), "canvas says 16777216x16777216"
    if chunk == b"VP8L":
        out[at + 9:at + 13] = struct.pack("<I", (0x3FFF | 0x3FFF << 14) | (data[at + 12] & 0xF0) << 24)
        return bytes(out), "VP8L says 16384x16384"
    struct.pack_into("<HH", out, at + 14, 0x3FFF, 0x3FFF)
    return bytes(out), "VP8 says 16383x16383"


def huge_tiff(rng, data):
    endian = "<" if data[:2] == b"II" else ">"
    ifd = struct.unpack_from(endian + "I", data, 4)[0]
    if ifd + 2 > len(data):
        return None
    entries = struct.unpack_from(endian + "H", data, ifd)[0]
    out = bytearray(data)
    for k in range(entries):
        entry = ifd + 2 + 12 * k
        tag, kind = struct.unpack_from(endian + "HH", data, entry)
        if tag in (256, 257):
            if kind == 3:
                struct.pack_into(endian + "H", out, entry + 8, 65535)
            else:
                struct.pack_into(endian + "I", out, entry + 8, 0x40000000)
    return bytes(out), "IFD says a huge picture"


def huge_wav(rng, data):
    at = data.find(b"fmt ")
    if at < 0:
        return None
    field, value = rng.choice(((10, 0), (10, 65535), (12, 0), (12, 0xFFFFFFFF), (22, 0)))
    fmt = "<H" if field in (10, 22) else "<I"
    name = {10: "channels", 12: "sample rate", 22: "bits per sample"}[field]
    return put(data, at + field, fmt, value), f"fmt says {name} {value}"


def huge_flac(rng, data):
    if data[:4] != b"fLaC":
        return None
    out = bytearray(data)
    # STREAMINFO: sample rate (20 bits), channels-1 (3), bits-1 (5), samples (36) from byte 18.
    if rng.random() < 0.5:
        out[18] = out[19] = 0
        out[20] &= 0x0F
        return bytes(out), "STREAMINFO says rate 0"
    out[8:10] = b"\xff\xff"  # largest block size 65535 ...
    out[10:16] = b"\xff" * 6  # ... and frames of 16 MB
    return bytes(out), "STREAMINFO says huge blocks"


def huge_mpeg2(rng, data):
    at = data.find(b"\x00\x00\x01\xb3")
    if at < 0:
        return None
    width, height = rng.choice(((1, 4095), (4095, 4095), (0, 0)))
    out = bytearray(data)
    out[at + 4] = width >> 4
    out[at + 5] = (width & 0xF) << 4 | height >> 8
    out[at + 6] = height & 0xFF
    return bytes(out), f"sequence header says {width}x{height}"


def huge_box(rng, data):
    # ISO boxes: a size made huge, or a track's time scale made 0.
    name = rng.choice((b"moov", b"trak", b"stsz", b"stco", b"mdhd"))
    at = data.find(name)
    if at < 4:
        return None
    if name == b"mdhd":
        version = data[at + 4]
        return put(data, at + (24 if version else 16), ">I", 0), "mdhd says time scale 0"
    return put(data, at - 4, ">I", 0xFFFFFFF0), f"{name.decode()} box says 4 GB"


def huge_avi(rng, data):
    name = rng.choice((b"avih", b"strf"))
    at = data.find(name)
    if at < 0:
        return None
    field = 8 + 32 if name == b"avih" else 8 + 4  # dwWidth / biWidth
    return put(put(data, at + field, "<I", 0x7FFFFFFF), at + field + 4, "<I", 0x7FFFFFFF), \
        f"{name.decode()} says 2147483647 wide and high"


def huge_word(rng, data):
    # Any format: a 4-byte field early in the file made huge or zero.
    at = rng.randrange(8, min(len(data) - 4, 256)) & ~3
    value = rng.choice((0xFFFFFFFF, 0x7FFFFFFF, 0))
    return put(data, at, ">I", value), f"word at {at} set to {value:#x}"


HUGE = {".png": huge_png, ".jpg": huge_jpeg, ".gif": huge_gif, ".webp": huge_webp, ".tiff": huge_tiff,
        ".wav": huge_wav, ".flac": huge_flac, ".ts": huge_mpeg2, ".mpg": huge_mpeg2, ".mp4": huge_box,
        ".avi": huge_avi}


def huge(rng, data, ext):
    special = HUGE.get(ext)
    made = special(rng, data) if special and rng.random() < 0.75 else None
    return made or huge_word(rng, data)


def join(rng, data, partner):
    how = rng.choice(("whole", "cut-head", "cut-tail"))
    if how == "whole":
        return data + partner, "joined with another piece"
    if how == "cut-head":
        at = rng.randrange(len(data) // 4, len(data))
        return data[:at] + partner, f"cut at {at} and joined with another piece"
    return data + partner[:rng.randrange(len(partner) // 4, len(partner))], "joined with a cut piece"


# --------------------------------------------------------------------------
# Cases

@dataclasses.dataclass
class Variant:
    name: str          # file name in the work folder
    source: Source
    damage: str
    path: str = ""
    readable: bool = False       # ffmpeg decodes some frame or sample
    picture: bool = False        # ... some picture (or ImageMagick reads the still)
    header: bool = False         # ImageMagick's ping describes the still
    size: tuple = (0, 0)         # of the first picture ffmpeg decodes
    codes: list = dataclasses.field(default_factory=list)  # frame numbers ffmpeg reads, in order
    column: int = 0              # width of a bit column in the pictures (0: an eighth of the width)
    probed: tuple = (0, 12, 20)  # the frames `pelto frame` is asked for
    unsure: bool = False         # the oracles took too long to say what can be read


def make_variants(seed, count, sources, partners):
    variants = []
    kinds = [s for s in SOURCES if s.name in sources]
    for i in range(count):
        rng = random.Random(f"{seed}:{i}")
        source = kinds[i % len(kinds)]
        data = sources[source.name]
        ext = os.path.splitext(source.name)[1]
        choice = rng.choices(("flip", "cut", "zero", "huge", "join"), weights=(35, 25, 15, 15, 10))[0]
        if choice == "join":
            partner = partners.get(source.name, data)
            damaged, what = join(rng, data, partner)
        elif choice == "huge":
            damaged, what = huge(rng, data, ext)
        else:
            damaged, what = {"flip": flip, "cut": cut, "zero": zero}[choice](rng, data)
        variants.append((Variant(f"{i:05d}-{source.name}", source, what), damaged))
    return variants


def commands(variant, out):
    """The command lines one input goes through, by kind: (label, words, what it must read)."""
    kind, path = variant.source.kind, variant.path
    if kind == "still":
        # `info` describes a still from its header, as ImageMagick's ping
        # does, without decoding the picture; the decoding commands follow.
        return [("info", ["info", path], "header"),
                ("convert", ["convert", path, os.path.join(out, "c.png")], "picture"),
                ("frame", ["frame", path, os.path.join(out, "f.png"), "--index", "0"], "picture")]
    if kind == "sound":
        return [("info", ["info", path], "any"),
                ("play", ["play", path, "--no-window", "--for", "1"], "any"),
                ("transcode", ["transcode", path, os.path.join(out, "t.wav")], "any")]
    return [("info", ["info", path], "any"),
            ("frame", ["frame", path, os.path.join(out, "f%d.rgba"), "--index", ",".join(map(str, variant.probed))],
             "picture"),
            ("decode", ["decode", path, "--count", "120", "-o", os.path.join(out, "d.rgba")], "picture"),
            ("play", ["play", path, "--no-window", "--for", "1"], "any"),
            ("transcode", ["transcode", path, os.path.join(out, "t.mp4"), "--count", "10"], "any")]


# --------------------------------------------------------------------------
# Oracles nobody here wrote: what ffmpeg (and ImageMagick, for stills) read.

def ffmpeg_streams(path, timeout):
    """[(type, width, height)] of the streams ffprobe finds, without decoding them."""
    try:
        result = subprocess.run(["ffprobe", "-v", "quiet", "-show_entries", "stream=codec_type,width,height",
                                 "-of", "csv=p=0", path], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise OracleTimeout()
    streams = []
    for line in result.stdout.splitlines():
        parts = line.strip().split(",")
        if parts[0] == "video" and len(parts) >= 3 and parts[1].isdigit() and parts[2].isdigit():
            streams.append(("video", int(parts[1]), int(parts[2])))
        elif parts[0]:
            streams.append((parts[0], 0, 0))
    return streams


def ffmpeg_decodes(path, streams, size, timeout):
    """(gray pictures at `size`, bytes of sound) ffmpeg decodes from the file's first video and audio."""
    video = any(kind == "video" for kind, _, _ in streams)
    audio = any(kind == "audio" for kind, _, _ in streams)
    if not video and not audio:
        return b"", 0
    # Pictures and sound in runs of their own: a damaged sound stream can
    # end a joint run early, leaving pictures the file holds undecoded.
    base = ["ffmpeg", "-nostdin", "-v", "quiet", "-y", "-i", path]
    with tempfile.NamedTemporaryFile(suffix=".pcm") as sound:
        try:
            pictures = b""
            if video:
                pictures = subprocess.run(base + ["-map", "0:v:0", "-fps_mode", "passthrough", "-s",
                                                  f"{size[0]}x{size[1]}", "-f", "rawvideo", "-pix_fmt", "gray",
                                                  "pipe:1"], capture_output=True, timeout=timeout).stdout
            if audio:
                # At the stream's own rate: a resampler holds back the few
                # samples of a file cut just past its header.
                subprocess.run(base + ["-map", "0:a:0", "-f", "s16le", sound.name], capture_output=True,
                               timeout=timeout)
        except subprocess.TimeoutExpired:
            raise OracleTimeout()
        return pictures, os.path.getsize(sound.name)


def frame_number(picture, width, height, channels, column):
    """The number a source picture carries, or None when its bit columns are not clean black and white.

    Bit k is the k-th column from the left, `column` pixels wide (our
    sources: 8 columns across the picture; the outside files: 32 pixels)."""
    row = (height // 2) * width * channels
    column = column or width / 8
    number = 0
    for bit in range(min(24, int(width // column))):
        level = picture[row + int((bit + 0.5) * column) * channels]
        if 40 < level < 215:
            return None
        if level >= 215:
            number |= 1 << bit
    return number


def frame_numbers(raw, width, height, channels, column):
    step = width * height * channels
    if step == 0 or len(raw) % step:
        return None
    return [frame_number(raw[at:at + step], width, height, channels, column) for at in range(0, len(raw), step)]


def magick_reads(path, timeout, ping=False):
    try:
        result = subprocess.run(["convert", "-quiet"] + (["-ping"] if ping else []) +
                                [path + "[0]", "-format", "%wx%h", "info:"],
                                capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise OracleTimeout()
    return result.returncode == 0 and re.fullmatch(r"[1-9]\d*x[1-9]\d*", result.stdout.strip()) is not None


class OracleTimeout(Exception):
    pass


def judge_readable(variant, timeout, known):
    """What the oracles read of the variant, from `known` (the answers of earlier runs, by content) when there."""
    with open(variant.path, "rb") as f:
        key = hashlib.sha1(f.read()).hexdigest() + f":{variant.column}"
    answer = known.get(key)
    if answer is None:
        try:
            answer = ask_oracles(variant, timeout)
            known[key] = answer
        except OracleTimeout:
            # Not known whether anything can be read: judge nothing on it.
            variant.unsure = True
            answer = {"readable": True, "picture": True, "header": True, "size": [0, 0], "codes": []}
    variant.readable, variant.picture = answer["readable"], answer["picture"]
    variant.header = answer.get("header", variant.picture)
    variant.size, variant.codes = tuple(answer["size"]), answer["codes"]
    if variant.column and variant.codes:
        variant.probed = tuple(range(len(variant.codes)))


def ask_oracles(variant, timeout):
    streams = ffmpeg_streams(variant.path, timeout)
    # Our movies are made at 160x90; a damaged header may claim otherwise.
    sizes = [(w, h) for kind, w, h in streams if kind == "video" and w > 0 and h > 0]
    size = (160, 90) if variant.source.make and variant.source.kind == "movie" else (
        sizes[0] if sizes else (64, 48))
    pictures, sound = ffmpeg_decodes(variant.path, streams, size, timeout)
    picture = len(pictures) > 0
    readable = picture or sound > 0
    codes = []
    if variant.source.kind == "movie" and picture:
        codes = frame_numbers(pictures, size[0], size[1], 1, variant.column) or []
    if variant.source.kind == "still" and not picture and magick_reads(variant.path, timeout):
        readable = picture = True
    header = variant.source.kind == "still" and (picture or magick_reads(variant.path, timeout, ping=True))
    return {"readable": readable, "picture": picture, "header": header, "size": list(size), "codes": codes}


# --------------------------------------------------------------------------
# Running the host

SANITIZER = re.compile(r"ERROR: (Address|Leak|Thread|Memory)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer")
# Texts of the engine's internals that tell the user nothing about the file.
INTERNAL_TEXT = re.compile(r"Seek failed \(code \d+\)|avpicture_alloc|_chnum\(\)")
SHOWN = re.compile(r"(\d+) frames shown")


@dataclasses.dataclass
class Run:
    variant: Variant
    label: str
    words: list
    need: str
    outcome: str = ""
    detail: str = ""
    status: int = 0
    rss_mib: float = 0.0
    seconds: float = 0.0
    stderr: str = ""


def run_host(pelto, words, timeout, env, cwd):
    """(exit status or -signal, stderr, peak resident MiB, seconds, timed out)."""
    started = time.monotonic()
    with tempfile.TemporaryFile() as err:
        process = subprocess.Popen([pelto] + words, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=err, env=env, cwd=cwd, start_new_session=True)
        timed_out = threading.Event()

        def kill():
            timed_out.set()
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

        timer = threading.Timer(timeout, kill)
        timer.start()
        try:
            _, status, usage = os.wait4(process.pid, 0)
        finally:
            timer.cancel()
        process.returncode = 0  # reaped here; keep Popen from waiting again
        err.seek(0)
        text = err.read().decode("utf-8", "replace")
    code = os.waitstatus_to_exitcode(status)
    return code, text, usage.ru_maxrss / 1024.0, time.monotonic() - started, timed_out.is_set()


def judge(run, code, text, timed_out, max_rss):
    readable = {"picture": run.variant.picture, "header": run.variant.header}.get(run.need, run.variant.readable)
    if timed_out:
        return "hang", "no end within the time limit"
    if SANITIZER.search(text):
        return "sanitizer", next(l for l in text.splitlines() if SANITIZER.search(l))
    if code < 0:
        return "crash", f"killed by signal {-code}"
    if run.rss_mib > max_rss:
        return "memory", f"peak resident {run.rss_mib:.0f} MiB"
    if code == 2:
        return "usage", "exit 2 (usage) for a right command line"
    if code == 0 and not readable:
        what = {"picture": "ffmpeg reads no picture", "header": "ImageMagick's ping describes nothing"}.get(
            run.need, "ffmpeg reads no frame and no sample")
        return "false-success", f"exit 0, but {what}"
    if code != 0 and INTERNAL_TEXT.search(text):
        return "unclear-error", text.strip().splitlines()[-1] if text.strip() else ""
    if code not in (0, 1):
        return "odd-status", f"exit {code}"
    return ("read" if code == 0 else "refused"), ""


def identity_check(run, out):
    """A frame asked for by number is that frame; decoding gives each picture once, in order."""
    variant = run.variant
    width, height = variant.size
    if run.outcome not in ("read", "refused") or not variant.codes or not width:
        return
    codes = variant.codes
    if run.label == "frame":
        for index in variant.probed:
            path = os.path.join(out, f"f{index}.rgba")
            if not os.path.exists(path) or index >= len(codes) or codes[index] != index:
                continue
            with open(path, "rb") as f:
                got = frame_numbers(f.read(), width, height, 4, variant.column)
            if got and got[0] is not None and got[0] != index:
                run.outcome, run.detail = "wrong-frame", f"frame {index} is picture {got[0]}; ffmpeg shows {index}"
                return
    elif run.label == "decode":
        path = os.path.join(out, "d.rgba")
        got = frame_numbers(open(path, "rb").read(), width, height, 4, variant.column) if os.path.exists(path) else None
        if not got:
            return
        # Over the span ffmpeg decoded: ffmpeg may stop early (a damaged
        # sound stream can end its run) where the host reads on.
        seen = collections.Counter(c for c in got[:len(codes)] if c is not None)
        there = collections.Counter(c for c in codes if c is not None)
        twice = sorted(c for c, n in seen.items() if n > there[c] and there[c] > 0)
        if twice:
            run.outcome, run.detail = "wrong-frame", f"pictures {twice} decoded more often than the file holds them"


def cross_check(runs):
    """Play must show pictures of a movie that decode read pictures from."""
    by_variant = collections.defaultdict(dict)
    for run in runs:
        by_variant[run.variant.name][run.label] = run
    for labels in by_variant.values():
        play, decode = labels.get("play"), labels.get("decode")
        if not play or not decode or play.outcome != "read" or decode.outcome != "read":
            continue
        shown = SHOWN.search(play.stderr)
        if shown and int(shown.group(1)) == 0:
            play.outcome = "nothing-shown"
            play.detail = "play showed 0 frames of a movie decode read"


FAILURES = ("hang", "crash", "sanitizer", "memory", "usage", "false-success", "unclear-error", "odd-status",
            "nothing-shown", "wrong-frame")


def quoted(words):
    return " ".join(w if re.fullmatch(r"[\w./,:=+-]+", w) else "'" + w.replace("'", "'\\''") + "'" for w in words)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pelto", required=True, help="the pelto program")
    parser.add_argument("--work", help="folder for sources and damaged files (a temporary one if not given)")
    parser.add_argument("--seed", type=int, default=20261215)
    parser.add_argument("--count", type=int, default=int(os.environ.get("PELTO_CORPUS_COUNT", "80")),
                        help="damaged variants (each goes through every command of its kind)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--timeout", type=float, default=float(os.environ.get("PELTO_CORPUS_TIMEOUT", "20")),
                        help="seconds one command may take")
    parser.add_argument("--max-rss-mib", type=float,
                        default=float(os.environ.get("PELTO_CORPUS_MAX_RSS_MIB", "512")))
    parser.add_argument("--extra", action="append", default=[],
                        help="a folder of damaged files from outside to run as they are (repeatable)")
    parser.add_argument("--quiet", action="store_true", help="print only failures and the counts")
    args = parser.parse_args()

    pelto = os.path.abspath(args.pelto)
    if not os.access(pelto, os.X_OK):
        print(f"damaged_media: {pelto} is not a program", file=sys.stderr)
        return 2
    for tool in ("ffmpeg", "ffprobe", "convert"):
        if not shutil.which(tool):
            print(f"damaged_media: {tool} is not installed", file=sys.stderr)
            return 2
    temp = None
    if args.work:
        work = os.path.abspath(args.work)
    else:
        temp = tempfile.TemporaryDirectory(prefix="pelto-corpus-")
        work = temp.name
    sources_dir = os.path.join(work, "sources")
    cases_dir = os.path.join(work, "cases")
    failed_dir = os.path.join(work, "failed")
    for folder in (sources_dir, cases_dir, failed_dir):
        os.makedirs(folder, exist_ok=True)
    for old in os.listdir(failed_dir):
        os.remove(os.path.join(failed_dir, old))

    started = time.monotonic()
    try:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            made = dict(zip([s.name for s in SOURCES],
                            pool.map(lambda s: make_source(s, sources_dir), SOURCES)))
            partners = dict(zip(PARTNERS.keys(),
                                pool.map(lambda s: make_source(s, sources_dir), PARTNERS.values())))
    except SetupError as e:
        print(f"damaged_media: {e}", file=sys.stderr)
        return 2

    variants = []
    for variant, data in make_variants(args.seed, args.count, made, partners):
        variant.path = os.path.join(cases_dir, variant.name)
        with open(variant.path, "wb") as f:
            f.write(data)
        variants.append(variant)
    for folder in args.extra:
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            ext = os.path.splitext(name)[1].lower()
            kind = ("still" if ext in (".jpg", ".png", ".webp", ".tiff", ".gif") else
                    "sound" if ext in (".wav", ".flac", ".mp3", ".ogg", ".aac") else
                    "movie" if ext in (".mp4", ".mkv", ".ts", ".mpg", ".webm", ".avi") else None)
            if kind:
                # Their movies number their pictures in 32-pixel columns;
                # every frame is asked for, the damage may lie anywhere.
                variants.append(Variant(name, Source(name, kind, ()), "from outside",
                                        path=os.path.join(folder, name), column=32,
                                        probed=(0,)))

    env = dict(os.environ, LANG="C.UTF-8", ALSOFT_DRIVERS=os.environ.get("ALSOFT_DRIVERS", "null"))
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    # A sanitizer report must reach stderr and end the run; leaks count too.
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")

    def one(run):
        out = tempfile.mkdtemp(prefix="run-", dir=work)
        try:
            words = [w.replace("@OUT@", out) for w in run.words]
            run.words = words
            code, text, rss, seconds, timed_out = run_host(pelto, words, args.timeout, env, out)
            run.status, run.stderr, run.rss_mib, run.seconds = code, text, rss, seconds
            run.outcome, run.detail = judge(run, code, text, timed_out, args.max_rss_mib)
            identity_check(run, out)
        finally:
            shutil.rmtree(out, ignore_errors=True)
        return run

    runs = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        # The oracles' answers are kept in the work folder: the inputs of a
        # seed are the same from run to run, and asking ffmpeg again about
        # each costs more than running the host.
        known_path = os.path.join(work, "oracles.json")
        try:
            with open(known_path) as f:
                known = json.load(f)
        except (OSError, ValueError):
            known = {}
        # Decoding a whole file takes ffmpeg longer than pelto's few frames.
        list(pool.map(lambda v: judge_readable(v, 4 * args.timeout, known), variants))
        with open(known_path + ".new", "w") as f:
            json.dump(known, f)
        os.replace(known_path + ".new", known_path)
        judged = time.monotonic()
        for variant in variants:
            for label, words, need in commands(variant, "@OUT@"):
                runs.append(Run(variant, label, words, need))
        list(pool.map(one, runs))
    cross_check(runs)

    failures = [r for r in runs if r.outcome in FAILURES]
    kept = set()
    for run in failures:
        variant = run.variant
        if variant.name not in kept and variant.path.startswith(cases_dir):
            shutil.copy(variant.path, os.path.join(failed_dir, variant.name))
            kept.add(variant.name)
        kept_path = os.path.join(failed_dir, variant.name) if variant.name in kept else variant.path
        words = [kept_path if w == variant.path else w for w in run.words]
        words = [re.sub(r"^/.*/run-[^/]+/", "/tmp/", w) for w in words]
        print(f"FAIL {run.outcome}: {run.label} of {variant.name} ({variant.damage}): {run.detail}")
        print(f"     {quoted([pelto] + words)}")
        last = [l for l in run.stderr.strip().splitlines() if l.strip()][-3:]
        for line in last:
            print(f"     | {line[:200]}")
    if not args.quiet:
        slow = sorted(runs, key=lambda r: r.seconds, reverse=True)[:3]
        for run in slow:
            print(f"slowest: {run.seconds:.1f} s {run.label} of {run.variant.name}")
        print(f"peak resident: {max((r.rss_mib for r in runs), default=0):.0f} MiB")

    # Counts per command and outcome.
    table = collections.Counter((r.label, r.outcome) for r in runs)
    outcomes = sorted({o for _, o in table}, key=lambda o: (o in FAILURES, o))
    labels = ["info", "frame", "decode", "play", "transcode", "convert"]
    width = max(len(o) for o in outcomes) if outcomes else 8
    print(f"{len(variants)} inputs, {len(runs)} runs, seed {args.seed}, {time.monotonic() - started:.0f} s"
          f" ({judged - started:.0f} s making them and asking ffmpeg)")
    unsure = [v.name for v in variants if v.unsure]
    if unsure:
        print(f"not judged whether anything can be read (the oracles took too long): {' '.join(unsure)}")
    print(" " * (width + 2) + "".join(f"{l:>10}" for l in labels) + f"{'all':>10}")
    for outcome in outcomes:
        counts = [table[(l, outcome)] for l in labels]
        print(f"{outcome:<{width + 2}}" + "".join(f"{c:>10}" for c in counts) + f"{sum(counts):>10}")
    if temp:
        if failures:
            print(f"(the failed inputs are gone with the temporary folder; give --work to keep them)")
        temp.cleanup()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
