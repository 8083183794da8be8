"""Still pictures and movies written from arrays, judged by ImageMagick,
the written-image checkers, ffprobe and reading back."""

import subprocess

import numpy as np
import pytest

import pelto
from conftest import frame_index, make_media


def magick_rgb(path):
    out = subprocess.run(["convert", str(path), "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
    return np.frombuffer(out, np.uint8)


def test_read_image_equals_imagemagicks_pixels():
    path = make_media("gradient.png", ["-f", "lavfi", "-i", "testsrc2=s=320x240:d=1", "-frames:v", "1",
                                         "-vf", "scale=301:207", "-pix_fmt", "rgb24"])
    picture = pelto.read_image(path)
    assert picture.shape == (207, 301, 3)
    assert np.array_equal(picture.reshape(-1), magick_rgb(path))
    rgba = pelto.read_image(path, format="rgba")
    assert rgba.shape == (207, 301, 4) and np.array_equal(rgba[..., :3], picture) and (rgba[..., 3] == 255).all()


def test_read_image_shrinks_to_fit_the_box():
    path = make_media("large.jpg", ["-f", "lavfi", "-i", "testsrc2=s=1600x1200:d=1", "-frames:v", "1", "-q:v", "3"])
    small = pelto.read_image(path, size=(400, 400))
    assert small.shape[2] == 3 and max(small.shape[:2]) <= 400 and small.shape[1] >= 390
    with pytest.raises(pelto.ValueError):
        pelto.read_image(path, size=(0, 10))


@pytest.mark.parametrize("name,checker", [("out.png", ["pngcheck"]), ("out.jpg", ["djpeg", "-outfile", "/dev/null"]),
                                          ("out.webp", ["webpinfo"])])
def test_write_image_makes_valid_files(tmp_path, name, checker):
    rng = np.random.default_rng(3)
    picture = np.repeat(np.repeat(rng.integers(0, 256, (12, 20, 3), dtype=np.uint8), 8, 0), 8, 1)
    target = tmp_path / name
    pelto.write_image(target, picture[::-1])  # a view with a negative stride
    subprocess.run(checker + [str(target)], check=True, capture_output=True)
    back = magick_rgb(target).reshape(picture.shape)
    if name.endswith(".png"):
        assert np.array_equal(back, picture[::-1])
    else:
        assert np.abs(back.astype(int) - picture[::-1]).mean() < 12
    # Replacing keeps no stray temporary files.
    pelto.write_image(target, picture, quality=None)
    assert [p.name for p in tmp_path.iterdir()] == [name]


def test_transparent_png_keeps_its_alpha(tmp_path):
    picture = np.zeros((10, 10, 4), np.uint8)
    picture[..., 0] = 200
    picture[:5, :, 3] = 255
    pelto.write_image(tmp_path / "a.png", picture)
    assert np.array_equal(pelto.read_image(tmp_path / "a.png", format="rgba"), picture)


def coded(n, width=192, height=108):
    """A picture that shows the number n as the index movies do."""
    picture = np.zeros((height, width, 3), np.uint8)
    for b in range(12):
        if n >> b & 1:
            picture[:, b * width // 12:(b + 1) * width // 12] = 255
    return picture


def test_movie_writer_writes_every_picture_and_the_sound(tmp_path):
    target = tmp_path / "made.mkv"
    rate = 48000
    tone = (0.25 * np.sin(2 * np.pi * 440 * np.arange(rate * 2) / rate)).astype(np.float32)
    with pelto.MovieWriter(target, fps=25, sound_rate=rate) as writer:
        for n in range(50):
            writer.append(coded(n))
            writer.append_sound(np.stack([tone[n * 1920:(n + 1) * 1920]] * 2, axis=1))
        assert writer.frame_count == 50
    def probe(selector, entries):
        return subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", selector,
                               "-show_entries", "stream=" + entries, "-of", "csv=p=0", str(target)],
                              check=True, capture_output=True, text=True).stdout.strip()

    assert probe("v:0", "width,height,nb_read_frames") == "192,108,50"
    assert probe("a:0", "sample_rate").startswith(str(rate))
    with pelto.open(target) as movie:
        assert len(movie) == 50
        assert [frame_index(f) for f in movie] == list(range(50))
        sound, got_rate = movie.sound()
        assert got_rate == rate and abs(len(sound) - len(tone)) < 4096


def test_movie_writer_needs_something_and_reports_a_broken_target(tmp_path):
    with pytest.raises(pelto.ValueError):
        with pelto.MovieWriter(tmp_path / "empty.mp4", fps=25):
            pass
    with pytest.raises(pelto.Error):
        pelto.MovieWriter(tmp_path / "no" / "dir" / "x.mp4", fps=25, size=(64, 48))
    with pytest.raises(pelto.ValueError):
        pelto.MovieWriter(tmp_path / "x.mp4", fps=0)
