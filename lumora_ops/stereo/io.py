"""Reading and writing the files a stereo user has.

Images: PNG (8- or 16-bit), JPEG and whatever else Pillow opens, grey or colour,
returned as float tensors (C, H, W) in [0, 1] with 16-bit data scaled by 65535.

Disparity maps, chosen by extension:

``.pfm``
    32-bit floats, grey (``Pf``) or colour (``PF``); the sign of the scale line
    gives the byte order (negative: little-endian), rows are stored bottom to
    top. Invalid pixels are usually ``inf``; they are returned as stored.
``.png``
    16-bit integers holding disparity × 256, 0 meaning "no value" (the common
    driving benchmark's format). 8-bit PNGs are read unscaled unless a scale is
    given.
``.npy``
    any float or integer array, returned as float32.
"""
from __future__ import annotations

import os
import re
import warnings
from typing import Optional, Union

import numpy as np
import torch

from .checks import check_memory
from .errors import StereoError

PathLike = Union[str, "os.PathLike[str]"]
DISPARITY_FORMATS = (".pfm", ".png", ".npy")
PNG_DISPARITY_SCALE = 256.0
# Bytes a read holds per stored value at once: the decoded raster and the
# float copies made from it.
READ_BYTES_PER_VALUE = 16


def _ext(path: PathLike) -> str:
    return os.path.splitext(os.fspath(path))[1].lower()


# --- images ---------------------------------------------------------------------

def read_image(path: PathLike) -> torch.Tensor:
    """Reads a grey or colour image as a float32 tensor (C, H, W) in [0, 1],
    C = 1 or 3. 16-bit greyscale is divided by 65535 (not clipped), an alpha
    channel is dropped, palette images are expanded to colour."""
    from PIL import Image, UnidentifiedImageError
    try:
        with _open_picture(path, "image") as im:
            mode = im.mode
            if mode in ("I;16", "I;16B", "I;16L", "I;16N"):
                arr = np.asarray(im, dtype=np.float32) / 65535.0
            elif mode == "I":
                # 32-bit integer greyscale: 16-bit PNGs open like this on some builds.
                arr = np.asarray(im, dtype=np.float64)
                top = 65535.0 if arr.max(initial=0) > 255 else 255.0
                arr = np.clip(arr / top, 0, 1).astype(np.float32)
            elif mode == "F":
                arr = np.asarray(im, dtype=np.float32)
                top = float(np.nanmax(arr)) if arr.size else 1.0
                arr = np.clip(arr / top if top > 1 else arr, 0, 1)
            elif mode in ("L", "1"):
                arr = np.asarray(im.convert("L"), dtype=np.float32) / 255.0
            elif mode == "LA":
                arr = np.asarray(im.convert("L"), dtype=np.float32) / 255.0
            else:
                arr = np.asarray(im.convert("RGB"), dtype=np.float32) / 255.0
    except FileNotFoundError:
        raise StereoError(f"cannot read image {os.fspath(path)!r}: no such file") from None
    except (OSError, UnidentifiedImageError, ValueError, Image.DecompressionBombError) as e:
        raise StereoError(f"cannot read image {os.fspath(path)!r}: {e}") from None
    t = torch.from_numpy(np.ascontiguousarray(arr))
    return t.unsqueeze(0) if t.dim() == 2 else t.permute(2, 0, 1).contiguous()


def _open_picture(path: PathLike, what: str):
    """Opens a picture file and decodes it after checking, from its header,
    that the decoded raster fits the memory limit. Pillow's own guard against
    decompression bombs gives way to that check (its error is still caught)."""
    from PIL import Image
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", Image.DecompressionBombWarning)
        im = Image.open(path)
        try:
            w, h = im.size
            check_memory(f"the {w}x{h} {what} {os.fspath(path)!r}",
                         float(w) * h * len(im.getbands()) * READ_BYTES_PER_VALUE)
            im.load()
        except BaseException:
            im.close()
            raise
    return im


def write_image(path: PathLike, image: Union[torch.Tensor, np.ndarray]) -> None:
    """Writes a (C, H, W) or (H, W) image in [0, 1] as an 8-bit PNG/JPEG."""
    from PIL import Image
    a = image.detach().cpu().numpy() if isinstance(image, torch.Tensor) else np.asarray(image)
    if a.ndim == 3:
        a = a[0] if a.shape[0] == 1 else np.moveaxis(a, 0, -1)
    Image.fromarray((np.clip(a, 0, 1) * 255 + 0.5).astype(np.uint8)).save(path)


# --- PFM ------------------------------------------------------------------------

def read_pfm(path: PathLike) -> np.ndarray:
    """Reads a PFM file: float32 (H, W) for ``Pf`` or (H, W, 3) for ``PF``,
    rows top to bottom. The magnitude of the scale line is ignored, as the
    common benchmarks store disparities in pixels already."""
    name = os.fspath(path)
    try:
        with open(name, "rb") as f:
            head = f.read(256)
            m = re.match(rb"(P[Ff])\s+(\d+)\s+(\d+)\s", head)
            if m:
                count = int(m.group(2)) * int(m.group(3)) * (3 if m.group(1) == b"PF" else 1)
                check_memory(f"the {int(m.group(2))}x{int(m.group(3))} PFM {name!r}",
                             float(count) * READ_BYTES_PER_VALUE)
            data = head + f.read()
    except FileNotFoundError:
        raise StereoError(f"cannot read PFM {name!r}: no such file") from None
    except OSError as e:
        raise StereoError(f"cannot read PFM {name!r}: {e.strerror or e}") from None
    # Three header tokens separated by whitespace; the raster starts after the
    # single whitespace byte that ends the scale line.
    m = re.match(rb"(P[Ff])\s+(\d+)\s+(\d+)\s+([-+0-9.eE]+)\s", data)
    if not m:
        raise StereoError(f"cannot read PFM {name!r}: not a PFM header")
    channels = 3 if m.group(1) == b"PF" else 1
    width, height = int(m.group(2)), int(m.group(3))
    try:
        scale = float(m.group(4))
    except ValueError:
        raise StereoError(f"cannot read PFM {name!r}: bad scale {m.group(4)!r}") from None
    if scale == 0:
        raise StereoError(f"cannot read PFM {name!r}: scale 0 gives no byte order")
    dtype = np.dtype("<f4") if scale < 0 else np.dtype(">f4")
    count = width * height * channels
    raster = data[m.end():]
    if len(raster) < count * 4:
        raise StereoError(f"cannot read PFM {name!r}: {len(raster)} bytes of data for "
                          f"{width}x{height}x{channels} floats ({count * 4} bytes)")
    arr = np.frombuffer(raster, dtype=dtype, count=count).astype(np.float32)
    shape = (height, width, 3) if channels == 3 else (height, width)
    return np.ascontiguousarray(np.flipud(arr.reshape(shape)))


def write_pfm(path: PathLike, array: np.ndarray, little_endian: bool = True) -> None:
    """Writes float32 (H, W) as ``Pf`` or (H, W, 3) as ``PF``, rows bottom to top,
    scale -1 (little-endian) or 1 (big-endian)."""
    a = np.asarray(array, dtype=np.float32)
    if a.ndim == 3 and a.shape[2] == 3:
        kind = b"PF"
    elif a.ndim == 2:
        kind = b"Pf"
    else:
        raise StereoError(f"write_pfm: expected an array (H, W) or (H, W, 3), got shape {a.shape}")
    dtype = "<f4" if little_endian else ">f4"
    header = b"%s\n%d %d\n%s\n" % (kind, a.shape[1], a.shape[0], b"-1" if little_endian else b"1")
    with open(path, "wb") as f:
        f.write(header)
        f.write(np.ascontiguousarray(np.flipud(a)).astype(dtype).tobytes())


# --- disparity maps -------------------------------------------------------------

def _drop_channel(a: np.ndarray) -> np.ndarray:
    """(1, H, W) or (H, W, 1) to (H, W); other shapes stay as they are."""
    if a.ndim == 3 and a.shape[0] == 1:
        return a[0]
    if a.ndim == 3 and a.shape[2] == 1:
        return a[..., 0]
    return a


def _check_format(path: PathLike) -> str:
    ext = _ext(path)
    if ext not in DISPARITY_FORMATS:
        raise StereoError(f"unknown disparity format {ext or '(no extension)'!r} of "
                          f"{os.fspath(path)!r}: use one of {', '.join(DISPARITY_FORMATS)}")
    return ext


def read_disparity(path: PathLike, scale: Optional[float] = None) -> np.ndarray:
    """Reads a disparity map as float32 (H, W), by extension (.pfm, .png, .npy).

    Invalid pixels stay as the format marks them: ``inf``/NaN in PFM and .npy,
    0 in PNG. ``scale`` divides the stored values; by default 256 for 16-bit
    PNG and 1 for everything else."""
    name = os.fspath(path)
    ext = _check_format(path)
    if scale is not None and not (np.isfinite(scale) and scale > 0):
        raise StereoError(f"disparity scale must be a positive number, got {scale}")
    if ext == ".pfm":
        arr = read_pfm(path)
        if arr.ndim != 2:
            raise StereoError(f"{name!r} is a colour PFM; a disparity map has one channel")
    elif ext == ".npy":
        arr = _read_npy(name)
        if np.iscomplexobj(arr):
            raise StereoError(f"{name!r} holds complex numbers; a disparity map is real")
        arr = _drop_channel(arr)
        if arr.ndim != 2 or not (np.issubdtype(arr.dtype, np.number) or arr.dtype == bool):
            raise StereoError(f"{name!r} holds an array of shape {arr.shape} and type "
                              f"{arr.dtype}; a disparity map is a 2-D number array")
        arr = arr.astype(np.float32)
    else:
        from PIL import Image, UnidentifiedImageError
        try:
            with _open_picture(name, "disparity picture") as im:
                mode = im.mode
                if mode not in ("I;16", "I;16B", "I;16L", "I;16N", "I", "L"):
                    raise StereoError(f"{name!r} is a {mode} picture; a PNG disparity map is "
                                      f"a single-channel 8- or 16-bit image")
                raw = np.asarray(im)
        except FileNotFoundError:
            raise StereoError(f"cannot read disparity {name!r}: no such file") from None
        except (OSError, UnidentifiedImageError, Image.DecompressionBombError) as e:
            raise StereoError(f"cannot read disparity {name!r}: {e}") from None
        if scale is None:
            scale = 1.0 if mode == "L" else PNG_DISPARITY_SCALE
        arr = raw.astype(np.float32)
    if scale is not None and scale != 1.0:
        arr = arr / np.float32(scale)
    return np.ascontiguousarray(arr, dtype=np.float32)


def _read_npy(name: str) -> np.ndarray:
    """An .npy array, its header checked first: a number type, a size that
    the file holds and that fits the memory limit."""
    try:
        with open(name, "rb") as f:
            version = np.lib.format.read_magic(f)
            read_header = (np.lib.format.read_array_header_1_0 if version == (1, 0)
                           else np.lib.format.read_array_header_2_0)
            shape, _, dtype = read_header(f)
            stored = os.fstat(f.fileno()).st_size - f.tell()
            if dtype.hasobject or not (np.issubdtype(dtype, np.number) or dtype == bool):
                raise StereoError(f"{name!r} holds an array of type {dtype}; a disparity map "
                                  f"is a number array")
            if np.issubdtype(dtype, np.complexfloating):
                raise StereoError(f"{name!r} holds complex numbers; a disparity map is real")
            count = 1
            for n in shape:
                count *= int(n)
            if count * dtype.itemsize > stored:
                raise StereoError(f"cannot read disparity {name!r}: its header claims "
                                  f"{'x'.join(map(str, shape))} values of {dtype} "
                                  f"({count * dtype.itemsize} bytes), the file holds {stored}")
            check_memory(f"the {'x'.join(map(str, shape))} array {name!r}",
                         float(count) * max(dtype.itemsize, 4) * 3)
            f.seek(0)
            return np.load(f, allow_pickle=False)
    except FileNotFoundError:
        raise StereoError(f"cannot read disparity {name!r}: no such file") from None
    except (OSError, ValueError, EOFError) as e:
        raise StereoError(f"cannot read disparity {name!r}: {e}") from None


def write_disparity(path: PathLike, array: Union[np.ndarray, torch.Tensor]) -> None:
    """Writes a disparity map (H, W) by extension: .pfm (float32, little-endian),
    .png (16-bit, disparity × 256 rounded; NaN/inf written as 0, the format's
    "no value"), .npy (float32)."""
    ext = _check_format(path)
    a = array.detach().cpu().numpy() if isinstance(array, torch.Tensor) else np.asarray(array)
    a = _drop_channel(a).astype(np.float32)
    if a.ndim != 2:
        raise StereoError(f"a disparity map is 2-D, got shape {a.shape}")
    if ext == ".pfm":
        write_pfm(path, a)
    elif ext == ".npy":
        np.save(os.fspath(path), a)
    else:
        from PIL import Image
        finite = np.isfinite(a)
        top = 65535 / PNG_DISPARITY_SCALE
        if finite.any() and (a[finite].min() < 0 or a[finite].max() > top):
            raise StereoError(
                f"16-bit PNG holds disparities from 0 to {top:.3f} px; this map spans "
                f"{a[finite].min():.3f} to {a[finite].max():.3f}: save it as .pfm or .npy")
        stored = np.where(finite, np.round(np.where(finite, a, 0) * PNG_DISPARITY_SCALE), 0)
        Image.fromarray(stored.astype(np.uint16)).save(path)
