"""Image and disparity files: every format round-trips, hand-built files read
as their bytes say, and broken files give one-line errors."""
import struct
import zlib

import numpy as np
import pytest
import torch
from PIL import Image

from lumora_ops.stereo import StereoError
from lumora_ops.stereo import io as sio


def _png16_rgb(path, arr):
    """A 16-bit RGB PNG written by hand (Pillow cannot write one)."""
    h, w, _ = arr.shape
    raw = b"".join(b"\x00" + arr[y].astype(">u2").tobytes() for y in range(h))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


MAP = np.array([[0.5, 1.25, np.inf], [7.0, -3.5, 250.0]], np.float32)


@pytest.mark.parametrize("scale_line, dtype", [(b"-1.0", "<f4"), (b"-0.5", "<f4"),
                                                (b"1.0", ">f4"), (b"2", ">f4")])
def test_pfm_hand_built_file(tmp_path, scale_line, dtype):
    # Rows are stored bottom to top; the sign of the scale gives the byte order.
    path = tmp_path / "d.pfm"
    path.write_bytes(b"Pf\n3 2\n" + scale_line + b"\n" + np.flipud(MAP).astype(dtype).tobytes())
    got = sio.read_pfm(path)
    assert got.dtype == np.float32 and got.shape == (2, 3)
    np.testing.assert_array_equal(got, MAP)


@pytest.mark.parametrize("little", [True, False])
def test_pfm_round_trip_and_header(tmp_path, little):
    path = tmp_path / "d.pfm"
    sio.write_pfm(path, MAP, little_endian=little)
    header = b"Pf\n3 2\n-1\n" if little else b"Pf\n3 2\n1\n"
    assert path.read_bytes() == header + np.flipud(MAP).astype("<f4" if little else ">f4").tobytes()
    np.testing.assert_array_equal(sio.read_pfm(path), MAP)
    colour = np.arange(2 * 3 * 3, dtype=np.float32).reshape(2, 3, 3)
    sio.write_pfm(path, colour, little_endian=little)
    assert path.read_bytes()[:2] == b"PF"
    np.testing.assert_array_equal(sio.read_pfm(path), colour)


def test_png_disparity_scaled_by_256(tmp_path):
    path = tmp_path / "d.png"
    d = np.array([[0.5, 1.25, np.nan], [7.0, 100.3, 255.99]], np.float32)
    sio.write_disparity(path, d)
    raw = np.asarray(Image.open(path))
    assert raw.dtype == np.uint16
    np.testing.assert_array_equal(raw, [[128, 320, 0], [1792, 25677, 65533]])
    back = sio.read_disparity(path)
    np.testing.assert_allclose(back, np.nan_to_num(d, nan=0.0), atol=1 / 512)
    # An explicit scale replaces the default 256 (some datasets store x64).
    np.testing.assert_allclose(sio.read_disparity(path, scale=64), raw / 64.0)
    with pytest.raises(StereoError, match="save it as .pfm or .npy"):
        sio.write_disparity(path, np.array([[300.0]], np.float32))


def test_npy_and_pfm_disparity_round_trip(tmp_path):
    for name in ("d.npy", "d.pfm"):
        sio.write_disparity(tmp_path / name, torch.from_numpy(MAP))
        np.testing.assert_array_equal(sio.read_disparity(tmp_path / name), MAP)
    np.save(tmp_path / "i.npy", np.array([[4, 8]], np.int16))
    np.testing.assert_array_equal(sio.read_disparity(tmp_path / "i.npy", scale=4), [[1.0, 2.0]])


@pytest.mark.parametrize("kind", ["L", "I;16", "RGB", "RGBA", "RGB16", "JPEG"])
def test_read_image_scales_every_depth(tmp_path, kind):
    ramp = np.linspace(0, 1, 12).reshape(3, 4)
    path = tmp_path / ("im.jpg" if kind == "JPEG" else "im.png")
    channels, atol = 3, 0.5 / 255
    if kind == "L":
        Image.fromarray((ramp * 255).round().astype(np.uint8)).save(path)
        channels = 1
    elif kind == "I;16":
        Image.fromarray((ramp * 65535).round().astype(np.uint16)).save(path)
        channels, atol = 1, 1e-5
    elif kind == "RGB16":
        _png16_rgb(path, (np.stack([ramp] * 3, -1) * 65535).round().astype(np.uint16))
        atol = 1 / 255      # Pillow keeps the top byte of 16-bit colour
    else:
        rgb = np.stack([ramp] * 3, -1)
        if kind == "RGBA":
            rgb = np.concatenate([rgb, np.zeros((3, 4, 1))], -1)
        Image.fromarray((rgb * 255).round().astype(np.uint8), "RGBA" if kind == "RGBA" else "RGB").save(path)
        if kind == "JPEG":
            atol = 0.05
    img = sio.read_image(path)
    assert img.dtype == torch.float32 and img.shape == (channels, 3, 4)
    for c in range(channels):
        np.testing.assert_allclose(img[c].numpy(), ramp, atol=atol)


def test_broken_files_give_one_line_errors(tmp_path):
    (tmp_path / "bad.png").write_text("not a picture")
    (tmp_path / "short.pfm").write_bytes(b"Pf\n4 4\n-1\n" + b"\0" * 12)
    (tmp_path / "bad.pfm").write_bytes(b"P6\n4 4\n255\n")
    cases = [
        (lambda: sio.read_image(tmp_path / "missing.png"), "no such file"),
        (lambda: sio.read_image(tmp_path / "bad.png"), "cannot read image"),
        (lambda: sio.read_disparity(tmp_path / "short.pfm"), "12 bytes of data for 4x4x1"),
        (lambda: sio.read_disparity(tmp_path / "bad.pfm"), "not a PFM header"),
        (lambda: sio.read_disparity(tmp_path / "d.tiff"), "unknown disparity format"),
        (lambda: sio.read_disparity(tmp_path / "short.pfm", scale=0), "positive"),
        (lambda: sio.write_disparity(tmp_path / "d.npy", np.zeros((2, 2, 2))), "2-D"),
    ]
    for call, text in cases:
        with pytest.raises(StereoError, match=text) as info:
            call()
        assert "\n" not in str(info.value)
