"""Trains the learned stereo model (:mod:`lumora_ops.stereo.model`).

One process::

    python -m lumora_ops.stereo.train --steps 2000 --out runs/default

Data-parallel, the same command under torchrun (gloo on CPU, NCCL on GPUs);
the batch is split between the processes and the model's batch norms become
:class:`lumora_ops.nn.SyncBatchNorm`::

    torchrun --nproc_per_node=2 -m lumora_ops.stereo.train --steps 2000

Without ``--data`` the pairs are procedural scenes drawn from ``--seed``;
``--data FOLDER`` reads ``FOLDER/left``, ``FOLDER/right`` and
``FOLDER/disparity`` (PFM or 16-bit PNG x 256) with random crops and a
validation split. The batch of step ``s`` depends only on the seed and ``s``,
not on the number of processes, so a run resumed from a checkpoint
(``--resume``) continues exactly as the run that did not stop.

Writes into ``--out``: ``last.pt`` (everything needed to resume), ``model.pt``
(the weights and configuration only, what ``--model`` of the stereo tool
takes), ``train.log``, ``loss.png`` and, at the last step, ``pretrained/``
(``config.json`` and ``model.safetensors``: what
:meth:`LearnedStereo.from_pretrained` reads and the package ships).

``--recipe recipes/NAME.json`` takes the model and training options from a
file; the shipped model's two stages are ``recipes/learned_stereo_volume.json``
and ``recipes/learned_stereo_correction.json``.
A folder that holds a run already is refused unless ``--resume`` continues
it or ``--overwrite`` replaces it; ``--timeout`` bounds how long a process of
a multi-process run waits for the others at a collective.
"""
from __future__ import annotations

import argparse
import ctypes
import dataclasses
import datetime
import json
import math
import os
import sys
import time
from typing import Dict, List, Optional

import torch
import torch.distributed as dist
import torch.nn.functional as F

from . import checks
from .checks import Bound
from .data import FolderPairs, random_crop, split
from .errors import StereoError
from .metrics import score
from .checkpoint import (CHECKPOINT_FORMAT, CHECKPOINT_VERSION, load_state, plain_state_dict,
                         read_checkpoint, read_pretrained, unwrap,
                         write_pretrained)
from .model import LearnedStereo, ModelConfig, count_parameters
from .scenes import TEXTURELESS_SHARE, ProceduralScenes, make_scene
from .textures import TextureBank

# The model options the training command takes: every field of ModelConfig.
TRAINED_OPTIONS = tuple(dataclasses.fields(ModelConfig))
# Validation scenes are the same for every training seed, so that runs of
# different seeds compare; training seed s draws scenes s * 1_000_003 + g.
VALIDATION_SEED = 999
# The files of a run in --out.
RUN_FILES = ("model.pt", "last.pt", "train.log", "loss.png")
# Seconds a process waits for the others at a collective: a CPU step of the
# default model takes seconds, a validation on rank 0 (which the others wait
# for at the next step) well under a minute.
DEFAULT_TIMEOUT = 300.0
# Every numeric option: finite and within these bounds, checked before any work.
OPTION_BOUNDS = {
    "disparity_scale": Bound(0, lo_open=True), "val_fraction": Bound(0, 1, hi_open=True),
    "steps": Bound(1, 10 ** 8), "batch_size": Bound(1, 4096), "crop": Bound(8, 8192),
    "lr": Bound(0, 1, lo_open=True), "warmup": Bound(0, 10 ** 8), "seed": checks.SEED,
    "width": Bound(1, 1024), "max_disparity": Bound(1, 1024), "sga_layers": Bound(0, 64),
    "lga_radius": Bound(0, 16), "refine_radius": Bound(0, 64),
    "feature_dilation": Bound(1, 64),
    "subpixel_beta": Bound(0, 100, lo_open=True), "textureless": Bound(0, 1),
    "backbone_lr_scale": Bound(0, 1000, lo_open=True),
    "census_lr_scale": Bound(0, 1000, lo_open=True),
    "photo": Bound(0, 1), "photo_share": Bound(0, 1), "data_share": Bound(0, 1),
    "stop_at": Bound(1, 10 ** 8), "save_every": Bound(1), "val_every": Bound(0),
    "val_scenes": Bound(0, 10 ** 5), "val_size": Bound(8, 8192), "log_every": Bound(1),
    "threads": checks.THREADS, "workers": checks.WORKERS, "timeout": Bound(0, 10 ** 6,
                                                                          lo_open=True),
}


# --- setup ------------------------------------------------------------------------------

def _size(text: str):
    try:
        h, w = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected HEIGHTxWIDTH, got {text!r}") from None
    if h < 8 or w < 8:
        raise argparse.ArgumentTypeError(f"crop {text!r} is too small (at least 8x8)")
    return h, w


def parse_args(argv: Optional[List[str]] = None) -> argparse.Namespace:
    ap = checks.OneLineParser(
        prog="python -m lumora_ops.stereo.train",
        description="Trains the learned SGA/LGA stereo model on procedural scenes or on a "
                    "folder of rectified pairs with ground truth; under torchrun it runs "
                    "DistributedDataParallel with synchronized batch norm.")
    ap.add_argument("--data", help="folder with left/, right/ and disparity/ subfolders "
                                   "(default: procedural scenes)")
    ap.add_argument("--disparity-scale", type=float, default=None,
                    help="divisor of the stored disparity values (default: 256 for 16-bit "
                         "PNG, 1 otherwise)")
    ap.add_argument("--val-fraction", type=float, default=0.1,
                    help="share of a --data folder held out for validation (default 0.1)")
    ap.add_argument("--steps", type=int, default=2000, help="training steps (default 2000)")
    ap.add_argument("--batch-size", type=int, default=8,
                    help="pairs per step over all processes (default 8)")
    ap.add_argument("--crop", type=_size, default=(64, 128),
                    help="training crop HEIGHTxWIDTH (default 64x128)")
    ap.add_argument("--lr", type=float, default=2e-3, help="peak learning rate (default 2e-3)")
    ap.add_argument("--warmup", type=int, default=100, help="warm-up steps (default 100)")
    ap.add_argument("--seed", type=int, default=0, help="seed of weights and data (default 0)")
    ap.add_argument("--recipe", metavar="FILE",
                    help="a recipe: a JSON file of a model configuration and training options "
                         "(recipes/*.json); options given on the command line win over it")
    model = ap.add_argument_group("model (the fields of lumora_ops.stereo.model.ModelConfig)")
    for f in TRAINED_OPTIONS:
        flag = "--" + f.name.replace("_", "-")
        if f.type in (bool, "bool"):
            model.add_argument(flag, action=argparse.BooleanOptionalAction, default=f.default,
                               help=f.metadata["help"])
        elif f.type in (str, "str"):
            model.add_argument(flag, default=f.default, help=f.metadata["help"])
        else:
            model.add_argument(flag, type=int, default=f.default,
                               choices=f.metadata["choices"],
                               help=f"{f.metadata['help']} (default {f.default})")
    model.add_argument("--backbone-dir", metavar="DIR", default=None,
                       help="folder holding the files of the --backbone model, used instead "
                            "of the model hub (default: $LUMORA_STEREO_BACKBONE_DIR)")
    model.add_argument("--backbone-lr-scale", type=float, default=1.0,
                       help="learning-rate factor of the layers that project the backbone's "
                            "features onto the matching features (default 1)")
    model.add_argument("--census-lr-scale", type=float, default=1.0,
                       help="learning-rate factor of the layers that bring the census cost "
                            "into the volume (--census-cost; default 1)")
    ap.add_argument("--subpixel-beta", type=float, default=1.0,
                    help="threshold of the smooth L1 loss of the final disparity, in px; "
                         "smaller values weigh small errors more (default 1)")
    ap.add_argument("--textureless", type=float, default=TEXTURELESS_SHARE,
                    help="share of the procedural training surfaces without texture "
                         f"(default {TEXTURELESS_SHARE}; validation keeps the default)")
    ap.add_argument("--photo", type=float, default=0.0,
                    help="share of the procedural pairs that look photographed: photographs "
                         "as textures, objects of many sizes, thin structures at any angle, "
                         "camera effects (default 0; 1: all)")
    ap.add_argument("--textures", default="builtin",
                    help="with --photo: the photographs that texture the surfaces: "
                         "'builtin' (scikit-image's sample images), a folder whose images "
                         "join them, or 'none' (default builtin)")
    ap.add_argument("--photo-share", type=float, default=0.8,
                    help="with --photo: share of the textured surfaces of a photographic "
                         "pair that wear a photograph (default 0.8)")
    ap.add_argument("--data-share", type=float, default=1.0,
                    help="with --data: share of the training pairs taken from the folder, "
                         "the rest procedural (default 1: the folder only)")
    ap.add_argument("--init-from",
                    help="checkpoint whose weights start the run where names and shapes fit "
                         "(the rest starts at random)")
    ap.add_argument("--freeze-volume", action=argparse.BooleanOptionalAction, default=False,
                    help="take everything but the corrections from --init-from and keep "
                         "it fixed; the corrections train from their start")
    ap.add_argument("--init-corrections", action=argparse.BooleanOptionalAction, default=False,
                    help="with --freeze-volume, the corrections too start from "
                         "--init-from (inputs that new options add start at zero weight)")
    ap.add_argument("--out", default="runs/default", help="output folder (default runs/default)")
    ap.add_argument("--resume", help="checkpoint (last.pt) to continue from")
    ap.add_argument("--overwrite", action=argparse.BooleanOptionalAction, default=False,
                    help="replace the run that --out holds (without it such a folder is "
                         "refused unless --resume continues it)")
    ap.add_argument("--stop-at", type=int, default=None,
                    help="stop after this step with a checkpoint, as if interrupted; "
                         "--resume continues (the schedule still ends at --steps)")
    ap.add_argument("--optimizer", choices=("adamw", "sgd"), default="adamw",
                    help="AdamW (default) or SGD with momentum 0.9")
    ap.add_argument("--save-every", type=int, default=200,
                    help="steps between checkpoints (default 200)")
    ap.add_argument("--val-every", type=int, default=500,
                    help="steps between validations, 0 for none but the last (default 500)")
    ap.add_argument("--val-scenes", type=int, default=16,
                    help="procedural validation scenes (default 16)")
    ap.add_argument("--val-size", type=_size, default=(96, 160),
                    help="size of the procedural validation scenes (default 96x160)")
    ap.add_argument("--log-every", type=int, default=20,
                    help="steps between log lines (default 20)")
    ap.add_argument("--threads", type=int, default=None,
                    help="threads per process (default: OMP_NUM_THREADS, which torchrun sets, "
                         "else the cores less one and the data workers, divided by the "
                         "processes on this machine)")
    ap.add_argument("--workers", type=int, default=1,
                    help="data-loading processes per training process (default 1; 0 makes "
                         "the data in the training process)")
    ap.add_argument("--device", default=None,
                    help="cpu or cuda (default: cuda when present, one GPU per process)")
    ap.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT,
                    help="seconds a process of a multi-process run waits for the others at a "
                         f"collective before it stops with an error (default {DEFAULT_TIMEOUT:g})")
    ap.add_argument("--dist-init", default="env://",
                    help="rendezvous of a multi-process run (default env://, as torchrun sets "
                         "it up; file:///path works too)")
    ap.add_argument("--quiet", action=argparse.BooleanOptionalAction, default=False,
                    help="no progress bar")
    argv = list(sys.argv[1:] if argv is None else argv)
    args = ap.parse_args(recipe_arguments(ap, argv) + argv)
    try:
        checks.check_options(args, OPTION_BOUNDS)
        checks.check_device(args.device)
    except StereoError as e:
        ap.error(str(e))
    if args.freeze_volume and not args.init_from:
        ap.error("--freeze-volume needs --init-from")
    if args.init_corrections and not args.freeze_volume:
        ap.error("--init-corrections needs --freeze-volume")
    return args


def recipe_arguments(ap: argparse.ArgumentParser, argv: List[str]) -> List[str]:
    """The command-line arguments that the ``--recipe`` in ``argv`` stands
    for (none without one): its ``model`` and ``training`` options as flags,
    so the parser checks them as it checks typed ones, and flags typed after
    them win."""
    pre = argparse.ArgumentParser(add_help=False)
    pre.add_argument("--recipe")
    path = pre.parse_known_args(argv)[0].recipe
    if path is None:
        return []
    try:
        with open(path) as f:
            recipe = json.load(f)
    except (OSError, ValueError) as e:
        ap.error(f"cannot read the recipe {path!r}: {e}")
    if not isinstance(recipe, dict) or set(recipe) - {"description", "model", "training"}:
        ap.error(f"the recipe {path!r} must be a JSON object with 'model' and 'training' "
                 f"sections (and a 'description')")
    options = dict(recipe.get("model", {}), **recipe.get("training", {}))
    known = {a.dest: a for a in ap._actions}
    out: List[str] = []
    for key, value in options.items():
        action = known.get(key)
        if action is None or key in ("help", "recipe"):
            ap.error(f"the recipe {path!r} names an unknown option {key!r}")
        flag = action.option_strings[0]
        if isinstance(action, argparse.BooleanOptionalAction):
            out += [flag if value else action.option_strings[1]]
        elif isinstance(value, list):
            out += [flag, "x".join(str(v) for v in value)]
        else:
            out += [flag, str(int(value) if isinstance(value, bool) else value)]
    return out


def _recipe_name(path: Optional[str]) -> Optional[str]:
    """The recipe as a pretrained folder names it: relative to the working
    folder when inside it (recipes/x.json), else the file name alone."""
    if path is None:
        return None
    rel = os.path.relpath(path)
    return rel if not rel.startswith("..") else os.path.basename(path)


def model_config(args: argparse.Namespace) -> ModelConfig:
    """The model configuration that the parsed options ``args`` name."""
    return ModelConfig(**{f.name: getattr(args, f.name) for f in TRAINED_OPTIONS})


def default_threads(processes: int = 1, workers: int = 1) -> int:
    """Threads per training process when --threads is not given: the cores
    left after each process's data workers and one for the rest of the
    system, split between the processes on this machine. A step's threads
    wait for each other at every operator, so one that shares its core with
    a busy data worker holds all of them back: on 15 cores, 13 threads and a
    worker train 1.25 times as many pairs per second as 15 threads."""
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        cores = os.cpu_count() or 1
    processes = max(1, processes)
    return max(1, (cores - 1 - processes * max(0, workers)) // processes)


def process_threads(given: Optional[int], processes: int = 1, workers: int = 1) -> int:
    """Threads of this training process: ``--threads`` when given, else
    OMP_NUM_THREADS when set (torchrun sets it for each of several processes),
    else :func:`default_threads`."""
    if given is not None:
        return given
    omp = os.environ.get("OMP_NUM_THREADS", "").strip()
    if omp.isdigit() and int(omp) > 0:
        return int(omp)
    return default_threads(processes, workers)


def keep_freed_memory() -> bool:
    """Asks the C library's allocator to keep freed blocks of up to 32 MB for
    reuse instead of handing them back to the system. A training step frees
    and allocates the same large tensors every step; handed back and fetched
    anew, their pages fault in again on first touch, and those faults hold
    up every thread of the step. The setting holds for the whole process.
    Returns False where the allocator has no such settings (not glibc)."""
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (AttributeError, OSError):
        return False
    m_trim_threshold, m_top_pad, m_mmap_threshold = -1, -2, -3
    return all(mallopt(option, value) == 1 for option, value in (
        (m_mmap_threshold, 32 << 20), (m_trim_threshold, 1 << 30), (m_top_pad, 256 << 20)))


class _Context:
    """Rank, world size and device of this process."""

    def __init__(self, args: argparse.Namespace):
        world = int(os.environ.get("WORLD_SIZE", "1"))
        self.rank = int(os.environ.get("RANK", "0"))
        self.local_rank = int(os.environ.get("LOCAL_RANK", str(self.rank)))
        local_world = int(os.environ.get("LOCAL_WORLD_SIZE", str(world)))
        want = args.device or ("cuda" if torch.cuda.is_available() else "cpu")
        checks.check_device(want)
        chosen = torch.device(want)
        if chosen.type == "cuda" and chosen.index is None:
            chosen = torch.device("cuda", self.local_rank % torch.cuda.device_count())
        self.device = chosen
        self.timeout = args.timeout
        self.world = world
        self.distributed = world > 1
        if self.distributed and not dist.is_initialized():
            backend = "nccl" if self.device.type == "cuda" else "gloo"
            if self.device.type == "cuda":
                torch.cuda.set_device(self.device)
            dist.init_process_group(backend, init_method=args.dist_init, rank=self.rank,
                                    world_size=world,
                                    timeout=datetime.timedelta(seconds=args.timeout))
        self.threads = process_threads(args.threads, local_world, args.workers)
        torch.set_num_threads(self.threads)

    @property
    def main(self) -> bool:
        return self.rank == 0

    def all_sum(self, value: torch.Tensor) -> torch.Tensor:
        if self.distributed:
            value = value.clone()
            with collective_errors("the all-reduce of the loss", self.timeout):
                dist.all_reduce(value)
        return value


class collective_errors:
    """Turns a failed or timed-out collective into a one-line error that
    names it, this process's rank, the timeout and the ranks it waited for."""

    sequence = 0  # blocks entered by this process, alike on every rank

    def __init__(self, what: str, timeout: float):
        self.what, self.timeout = what, timeout

    def __enter__(self):
        collective_errors.sequence += 1
        self.number = collective_errors.sequence
        return self

    def __exit__(self, kind, error, tb):
        if kind is None or not issubclass(kind, RuntimeError) or issubclass(kind, StereoError):
            return False
        if not (dist.is_available() and dist.is_initialized()):
            return False
        from lumora_ops.nn._sync_batchnorm_function import absent_ranks
        rank, world = dist.get_rank(), dist.get_world_size()
        detail = checks.one_line(error, 300)
        waited = ""
        if "waited for rank" not in detail:  # a synchronized batch norm has told already
            absent = absent_ranks("train", self.number, list(range(world)))
            if absent:
                waited = (f"; it waited for rank{'s' if len(absent) > 1 else ''} "
                          f"{', '.join(map(str, absent))}, which did not reach it")
        if "timed out" in str(error).lower() or "timeout" in str(error).lower():
            raise StereoError(f"rank {rank} of {world}: {self.what} timed out after "
                              f"{self.timeout:g} s{waited} (--timeout sets the wait): "
                              f"{detail}") from None
        raise StereoError(f"rank {rank} of {world}: {self.what} failed{waited} (another rank "
                          f"stopped?): {detail}") from None


# --- data -----------------------------------------------------------------------------

class StepBatches(torch.utils.data.Dataset):
    """Item ``s``: this process's share of the batch of step ``s`` (pairs
    ``rank*b .. rank*b + b - 1`` of the step's global batch), stacked."""

    def __init__(self, args: argparse.Namespace, rank: int, world: int,
                 pairs: Optional[FolderPairs] = None, indices: Optional[List[int]] = None):
        self.args, self.rank, self.per_process = args, rank, args.batch_size // world
        self.pairs, self.indices = pairs, indices
        self._bank: Optional[TextureBank] = None   # loaded where the pairs are made

    def __len__(self) -> int:
        return self.args.steps

    def textures(self) -> Optional[TextureBank]:
        a = self.args
        if a.photo and self._bank is None and a.textures != "none":
            self._bank = TextureBank.from_spec(a.textures)
        return self._bank

    def _pair(self, step: int, j: int) -> Dict[str, torch.Tensor]:
        a = self.args
        g = a.batch_size * step + j
        h, w = a.crop
        # Two draws of the pair's own generator: from the folder or not, photographic or not.
        draws = torch.rand(2, generator=torch.Generator().manual_seed(a.seed * 31 + g)).tolist()
        if self.pairs is None or draws[0] >= a.data_share:
            photo = draws[1] < a.photo
            return make_scene(h, w, a.max_disparity, a.seed * 1_000_003 + g,
                              textureless=a.textureless, photo=photo,
                              textures=self.textures() if photo else None,
                              photo_share=a.photo_share)
        n = len(self.indices)
        epoch, pos = divmod(g, n)
        order = torch.randperm(n, generator=torch.Generator().manual_seed(a.seed * 7919 + epoch))
        sample = self.pairs[self.indices[int(order[pos])]]
        return random_crop(sample, h, w, torch.Generator().manual_seed(a.seed * 104729 + g))

    def __getitem__(self, step: int) -> Dict[str, torch.Tensor]:
        first = self.rank * self.per_process
        items = [self._pair(step, first + j) for j in range(self.per_process)]
        return {k: torch.stack([it[k] for it in items]) for k in items[0]}


def _worker_init(_):
    torch.set_num_threads(1)


def _loader(dataset: StepBatches, start: int, end: int, workers: int):
    sampler = range(start, end)
    return torch.utils.data.DataLoader(dataset, batch_size=None, sampler=sampler,
                                       num_workers=workers, worker_init_fn=_worker_init,
                                       prefetch_factor=4 if workers else None,
                                       persistent_workers=False)


# --- checkpoints ----------------------------------------------------------------------

def _config_of(ckpt: dict, path: str) -> ModelConfig:
    try:
        return ModelConfig.from_dict(ckpt.get("config", {}))
    except (TypeError, ValueError) as e:
        raise StereoError(f"checkpoint {path!r} has an unusable model configuration: "
                          f"{e}") from None


def _widened(own: torch.Tensor, theirs: torch.Tensor) -> Optional[torch.Tensor]:
    """``theirs`` in a layer weight that takes more inputs: theirs in the first
    input channels, zeros in the added ones (None when it does not fit so)."""
    if (own.dim() < 2 or own.dim() != theirs.dim() or own.shape[0] != theirs.shape[0]
            or own.shape[2:] != theirs.shape[2:] or own.shape[1] <= theirs.shape[1]):
        return None
    wide = torch.zeros_like(own)
    wide[:, :theirs.shape[1]] = theirs
    return wide


def _init_from(model: LearnedStereo, path: str, volume_only: bool,
               corrections: bool = False) -> None:
    """Copies the weights of checkpoint ``path`` (a training checkpoint or a
    pretrained folder, such as the shipped model's) whose names and shapes fit
    ``model``; with ``volume_only`` only those outside the corrections, which
    must all fit, unless ``corrections`` also takes those of the corrections.
    A correction layer that gets more inputs keeps its weights, with zeros for
    the new inputs, so the correction starts as it was."""
    if os.path.isdir(path):
        config, theirs, _ = read_pretrained(path)
        ckpt = {"config": config, "model": theirs}
    else:
        ckpt = read_checkpoint(path)
        theirs = ckpt["model"]
    own = model.state_dict()
    if volume_only:
        # Options that change the volume without changing its weights' names
        # or shapes (a dilation, an SGA layer fewer) would load silently.
        trained = _config_of(ckpt, path).volume_options()
        asked = model.config.volume_options()
        diff = [f"{k}={trained[k]} (asked {asked[k]})" for k in asked if trained[k] != asked[k]]
        if diff:
            raise StereoError(f"checkpoint {path!r} does not fit the model: its volume was "
                              f"trained with {', '.join(diff)}")
    fits = {k: v for k, v in theirs.items() if k in own and own[k].shape == v.shape}
    if corrections or not volume_only:
        for k, v in theirs.items():
            if k in own and k not in fits and k.startswith(LearnedStereo.CORRECTION_PREFIXES):
                wide = _widened(own[k], v)
                if wide is not None:
                    fits[k] = wide
    if volume_only and not corrections:
        fits = {k: v for k, v in fits.items()
                if not k.startswith(LearnedStereo.CORRECTION_PREFIXES)}
    if volume_only:
        missing = [k for k in own if k not in fits
                   and not k.startswith(LearnedStereo.CORRECTION_PREFIXES)]
        if missing:
            raise StereoError(f"checkpoint {path!r} does not fit the model outside the "
                              f"corrections: {', '.join(missing[:4])}"
                              f"{' ...' if len(missing) > 4 else ''}")
    if not fits:
        raise StereoError(f"no weight of checkpoint {path!r} fits the model (names or shapes "
                          f"differ everywhere); nothing to start from")
    model.load_state_dict(fits, strict=False)


def _save_pair(folder: str, weights: dict, full: dict) -> None:
    """Writes ``model.pt`` (weights) and ``last.pt`` (everything to resume)
    of one step: both complete as ``.tmp`` files first, then put in place,
    so that a stopped run never leaves half a checkpoint. Of the two
    replacements last.pt goes first; a run stopped between them has its
    model.pt redone from last.pt when it is resumed (:func:`_repair_pair`)."""
    names = [(os.path.join(folder, "last.pt"), full), (os.path.join(folder, "model.pt"), weights)]
    for path, payload in names:
        torch.save(payload, path + ".tmp")
    for path, _ in names:
        os.replace(path + ".tmp", path)


def _weights_only(payload: dict) -> dict:
    """The model.pt payload of a last.pt payload."""
    weights = {k: v for k, v in payload.items() if k != "optimizer"}
    return dict(weights, history=[], validations=payload.get("validations", [])[-1:])


def _repair_pair(folder: str) -> None:
    """Makes ``model.pt`` describe the step of ``last.pt`` where a stopped run
    left them apart."""
    last, weights = os.path.join(folder, "last.pt"), os.path.join(folder, "model.pt")
    if not os.path.isfile(last):
        return
    full = read_checkpoint(last)
    step = None
    if os.path.isfile(weights):
        try:
            step = read_checkpoint(weights).get("step")
        except StereoError:
            step = None
    if step != full.get("step"):
        torch.save(_weights_only(full), weights + ".tmp")
        os.replace(weights + ".tmp", weights)


def _check_out(args: argparse.Namespace) -> None:
    """Before any work, without changing anything: --out is a folder (or
    none yet) that does not hold a run, unless --resume continues one or
    --overwrite replaces it, and no file the run writes is one it reads."""
    if os.path.exists(args.out) and not os.path.isdir(args.out):
        raise StereoError(f"--out {args.out!r} is an existing file; give a folder")
    held = [os.path.join(args.out, n) for n in RUN_FILES
            if os.path.lexists(os.path.join(args.out, n))]
    if args.resume is None and not args.overwrite and held:
        raise StereoError(f"--out {args.out!r} holds a run already ({held[0]!r}); continue it "
                          f"with --resume {os.path.join(args.out, 'last.pt')!r} or replace it "
                          f"with --overwrite")
    for option in ("resume", "init_from", "data"):
        source = getattr(args, option)
        if source and os.path.isfile(source) and args.resume is None:
            checks.check_writes([os.path.join(args.out, n) for n in RUN_FILES],
                                {checks.flag(option): source}, True)


def _prepare_out(args: argparse.Namespace) -> None:
    """Makes --out; removes the .tmp files a stopped run left there and
    brings a resumed folder's model.pt to its last.pt's step (rank 0)."""
    checks.prepare_folder(args.out)
    if int(os.environ.get("RANK", "0")) == 0:
        checks.remove_stale(args.out)
        if args.resume is not None:
            _repair_pair(args.out)


# --- schedule, loss, validation -------------------------------------------------------------

def learning_rate(args: argparse.Namespace, step: int) -> float:
    """Linear warm-up, then a cosine down to 5 % of the peak at the last step."""
    if step < args.warmup:
        return args.lr * (step + 1) / args.warmup
    span = max(1, args.steps - args.warmup)
    t = min(1.0, (step - args.warmup) / span)
    return args.lr * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * t)))


def two_hot(truth: torch.Tensor, levels: int, scale: float = 1.0) -> torch.Tensor:
    """(N, levels, H, W) target distribution whose expectation is truth / scale:
    the weight split between the two nearest levels."""
    t = (truth / scale).clamp(0, levels - 1)
    lo = t.floor().clamp(max=levels - 2).long() if levels > 1 else t.floor().long()
    frac = (t - lo.to(t.dtype)).unsqueeze(1)
    target = torch.zeros(truth.shape[0], levels, *truth.shape[1:], dtype=truth.dtype,
                         device=truth.device)
    target.scatter_(1, lo.unsqueeze(1), 1 - frac)
    if levels > 1:
        target.scatter_add_(1, (lo + 1).unsqueeze(1), frac)
    return target


def _offset_cross_entropy(passes, truth: torch.Tensor, valid: torch.Tensor) -> torch.Tensor:
    """Cross-entropy of each correction pass's offsets (logits, base) against
    the two-hot target of truth - base, where that lies within its reach."""
    total = truth.new_zeros(())
    for logits, base in passes:
        r = (logits.shape[1] - 1) // 2
        rel = truth - base.detach() + r
        near = (valid & (rel >= 0) & (rel <= 2 * r)).unsqueeze(1).to(truth.dtype)
        total = total - (two_hot(rel, logits.shape[1]) * F.log_softmax(logits, 1)
                         * near).sum()
    return total


def loss_terms(out: Dict[str, torch.Tensor], truth: torch.Tensor, levels: int, ds: int,
               beta: float = 1.0):
    """Sum of the losses over the pixels with truth inside the model's range,
    and the number of those pixels: smooth L1 of the final, the LGA and the
    coarse disparities plus the cross-entropy of both level distributions
    against the two-hot target (this gives every level a gradient and keeps
    the distributions single-peaked, which the 1 px error rate needs) and,
    with the full-resolution correction, the cross-entropy of its offsets
    where the truth lies within its reach."""
    valid = (truth > 0) & (truth < levels - 1)
    final = F.smooth_l1_loss(out["disparity"][valid], truth[valid], reduction="sum",
                             beta=beta)
    total = final
    if "offset_logits" in out:
        total = total + 0.5 * F.smooth_l1_loss(out["lga_disparity"][valid], truth[valid],
                                               reduction="sum")
        total = total + _offset_cross_entropy([(out["offset_logits"], out["lga_disparity"])],
                                              truth, valid)
    coarse = F.smooth_l1_loss(out["coarse"][valid], truth[valid], reduction="sum")
    m = valid.unsqueeze(1).to(truth.dtype)
    p = out["probability"]
    ce = -(two_hot(truth, p.shape[1]) * torch.log(p.clamp_min(1e-6)) * m).sum()
    cp = out["coarse_probability"]
    ce_coarse = -(two_hot(truth, cp.shape[1], ds) * torch.log(cp.clamp_min(1e-6)) * m).sum()
    return total + 0.5 * coarse + ce + 0.5 * ce_coarse, valid.sum()


@torch.no_grad()
def validate(model: LearnedStereo, scenes, device, max_batch: int = 4) -> Dict[str, float]:
    """Mean scores (bad-pixel rates, mean error) over ``scenes`` with :meth:`predict`."""
    was_training = model.training
    model.eval()
    totals: Dict[str, float] = {}
    for i in range(len(scenes)):
        s = scenes[i]
        disp = model.predict(s["left"][None].to(device), s["right"][None].to(device))[0]
        truth = s["disparity"]
        valid = (truth < model.max_disparity) & ~s["occluded"]
        sc = score(disp.cpu(), truth, valid)
        for k in ("bad1", "bad2", "bad4", "mae"):
            if not math.isnan(sc[k]):
                totals[k] = totals.get(k, 0.0) + sc[k] / len(scenes)
    model.train(was_training)
    return totals


# --- output -------------------------------------------------------------------------------

class _Progress:
    """One-line progress bar on a terminal, a plain line per log interval otherwise."""

    def __init__(self, total: int, enabled: bool):
        self.total, self.enabled = total, enabled
        self.tty = enabled and sys.stderr.isatty()

    def update(self, step: int, loss: float, rate: float, eta: float, force: bool = False):
        if not self.enabled:
            return
        frac = step / self.total
        bar = "#" * int(24 * frac)
        text = (f"step {step:>6}/{self.total} [{bar:<24}] loss {loss:7.4f} "
                f"{rate:6.2f} pairs/s  eta {int(eta) // 60:d}:{int(eta) % 60:02d}")
        if self.tty:
            sys.stderr.write("\r" + text)
            sys.stderr.flush()
        elif force:
            print(text, file=sys.stderr, flush=True)

    def close(self):
        if self.tty:
            sys.stderr.write("\n")
            sys.stderr.flush()


def plot_history(history: List[dict], validations: List[dict], path: str) -> None:
    """Loss per step (and its moving average) with the validation bad-pixel rate."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    if not history:
        return
    steps = [h["step"] for h in history]
    loss = [h["loss"] for h in history]
    fig, ax = plt.subplots(figsize=(7, 4))
    ax.plot(steps, loss, color="tab:blue", alpha=0.35, lw=0.8, label="training loss")
    k = max(1, len(loss) // 40)
    avg = [sum(loss[max(0, i - k):i + 1]) / len(loss[max(0, i - k):i + 1])
           for i in range(len(loss))]
    ax.plot(steps, avg, color="tab:blue", lw=1.8, label="moving average")
    ax.set_xlabel("step")
    ax.set_ylabel("loss per pixel (smooth L1 + cross-entropy)")
    ax.set_yscale("log")
    if validations:
        ax2 = ax.twinx()
        ax2.plot([v["step"] for v in validations], [100 * v["bad1"] for v in validations],
                 "o-", color="tab:red", label="validation > 1 px (%)")
        ax2.set_ylabel("validation pixels off by > 1 px (%)", color="tab:red")
        ax2.set_ylim(bottom=0)
    ax.legend(loc="upper right")
    ax.set_title("training of the learned SGA/LGA stereo model")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


# --- training -----------------------------------------------------------------------------

def _convert_sync(model: torch.nn.Module) -> torch.nn.Module:
    from lumora_ops import nn as lnn
    sync = getattr(lnn, "SyncBatchNorm", None)
    if sync is None:
        raise StereoError("a multi-process run needs lumora_ops.nn.SyncBatchNorm, which this "
                          "build of lumora_ops does not have")
    return sync.convert_sync_batchnorm(model)


def train(args: argparse.Namespace) -> dict:
    """Runs the training that ``args`` describe; returns a summary
    (steps, final loss, seconds, pairs per second, last validation)."""
    world = int(os.environ.get("WORLD_SIZE", "1"))
    if args.batch_size % world:
        raise StereoError(f"--batch-size {args.batch_size} does not split evenly over "
                          f"{world} processes")
    end = args.steps if args.stop_at is None else min(args.steps, args.stop_at)
    if args.crop[0] % args.downsample or args.crop[1] % args.downsample:
        raise StereoError(f"--crop {args.crop[0]}x{args.crop[1]} must be a multiple of "
                          f"--downsample {args.downsample}")
    if not args.data and args.val_scenes > 0 and args.seed == VALIDATION_SEED:
        raise StereoError(f"--seed {VALIDATION_SEED} would train on the validation scenes; "
                          f"choose another seed")
    _check_train_memory(args, world)
    _check_out(args)
    pairs = indices = val_indices = None
    if args.data:
        pairs = FolderPairs(args.data, args.disparity_scale)
        indices, val_indices = split(len(pairs), args.val_fraction, args.seed)
        if not indices:
            raise StereoError(f"data folder {args.data!r} has no pair left for training")
    if args.photo and args.textures != "none":
        TextureBank.from_spec(args.textures)   # a bad --textures fails here, not in a worker
    ctx = _Context(args)
    keep_freed_memory()

    torch.manual_seed(args.seed)
    config = model_config(args)
    model = LearnedStereo(config, backbone_dir=args.backbone_dir)
    start, history, validations, elapsed = 0, [], [], 0.0
    ckpt = None
    if args.resume:
        ckpt = read_checkpoint(args.resume)
        theirs, asked = _config_of(ckpt, args.resume).to_dict(), config.to_dict()
        diff = [f"{k}={theirs[k]} (asked {asked[k]})" for k in asked if theirs[k] != asked[k]]
        if diff:
            raise StereoError(f"checkpoint {args.resume!r} does not fit the model: it was "
                              f"trained with {', '.join(diff)}")
        if "optimizer" not in ckpt:
            raise StereoError(f"{args.resume!r} holds weights only; resume needs a last.pt")
        load_state(model, ckpt["model"], args.resume)
        start, history = ckpt["step"], ckpt.get("history", [])
        validations, elapsed = ckpt.get("validations", []), ckpt.get("seconds", 0.0)
        if start >= end:
            raise StereoError(f"checkpoint {args.resume!r} is at step {start}; --steps "
                              f"{args.steps} leaves nothing to do")
        if ckpt.get("training", {}).get("optimizer", "adamw") != args.optimizer:
            raise StereoError(f"checkpoint {args.resume!r} was trained with --optimizer "
                              f"{ckpt['training'].get('optimizer')}, not {args.optimizer}")
    elif args.init_from:
        _init_from(model, args.init_from, args.freeze_volume, args.init_corrections)
    if args.freeze_volume:
        model.freeze_volume()
    net: torch.nn.Module = model
    if ctx.distributed:
        net = _convert_sync(model)
    net.to(ctx.device)
    # The layers that bring the pretrained backbone's features in start at
    # zero in a trained network, and may learn faster than the rest.
    # So do the layers of the census cost.
    scales = {"backbone_proj.": args.backbone_lr_scale, "census_": args.census_lr_scale}
    groups: Dict[str, list] = {k: [] for k in ("", *scales)}
    for n, p in net.named_parameters():
        if p.requires_grad:
            groups[next((k for k in scales if n.startswith(k)), "")].append(p)
    trained = [{"params": ps, "lr_scale": scales.get(k, 1.0)} for k, ps in groups.items() if ps]
    if args.optimizer == "sgd":
        optimizer = torch.optim.SGD(trained, lr=args.lr, momentum=0.9)
    else:
        optimizer = torch.optim.AdamW(trained, lr=args.lr, weight_decay=1e-4)
    if ckpt is not None:
        optimizer.load_state_dict(ckpt["optimizer"])  # moves the state to the parameters' device
    if ctx.distributed:
        net = torch.nn.parallel.DistributedDataParallel(
            net, device_ids=[ctx.device.index] if ctx.device.type == "cuda" else None)
    net.train()

    _prepare_out(args)
    progress = _Progress(args.steps, ctx.main and not args.quiet)
    # A new run (--overwrite) starts its own log; a resumed one adds to it.
    log = (open(os.path.join(args.out, "train.log"), "a" if args.resume else "w")
           if ctx.main else None)

    def say(text: str, echo: bool = False) -> None:
        if log:
            log.write(text + "\n")
            log.flush()
        if echo and ctx.main and not args.quiet:
            progress.close()
            print(text, file=sys.stderr, flush=True)

    val_scenes = None
    if ctx.main:
        if pairs is not None:
            val_scenes = torch.utils.data.Subset(pairs, val_indices) if val_indices else None
        elif args.val_scenes > 0:
            val_scenes = ProceduralScenes(args.val_scenes, *args.val_size, args.max_disparity,
                                          VALIDATION_SEED)
        say(f"# {datetime.datetime.now().isoformat(timespec='seconds')} "
            f"{'resume from ' + args.resume + ' at step ' + str(start) if args.resume else 'start'}"
            f"; {ctx.world} process(es) x {ctx.threads} threads on {ctx.device}; model "
            f"{config.to_dict()} with {count_parameters(model)} parameters; data "
            f"{args.data or 'procedural (seed ' + str(args.seed) + ')'}"
            f"{f'; {args.photo:.0%} photographic, textures ' + args.textures if args.photo else ''}"
            f"; batch "
            f"{args.batch_size}, crop {args.crop[0]}x{args.crop[1]}, lr {args.lr}, "
            f"steps {args.steps}")

    def checkpoint(step: int, seconds: float) -> None:
        if not ctx.main:
            return
        payload = {"format": CHECKPOINT_FORMAT, "version": CHECKPOINT_VERSION,
                   "config": config.to_dict(), "model": plain_state_dict(net),
                   "step": step, "seconds": seconds, "history": history,
                   "validations": validations,
                   "training": {k: (list(v) if isinstance(v, tuple) else v)
                                for k, v in vars(args).items()}}
        weights = _weights_only(payload)
        payload["optimizer"] = optimizer.state_dict()
        _save_pair(args.out, weights, payload)
        if step == end:
            options = {f.name for f in TRAINED_OPTIONS}
            score = {k: v for k, v in validations[-1].items() if k != "step"} if validations \
                else None
            write_pretrained(os.path.join(args.out, "pretrained"), payload["config"],
                             payload["model"], {
                                 "recipe": _recipe_name(args.recipe),
                                 "training": {k: v for k, v in payload["training"].items()
                                              if k not in options}, "steps": step,
                                 "validation": score})

    dataset = StepBatches(args, ctx.rank, ctx.world, pairs, indices)
    levels = args.max_disparity
    t_start = time.perf_counter()
    t_last, steps_since, ema = t_start, 0, None
    t_steady = None
    step = start
    loss_value = float("nan")
    for step, batch in enumerate(_loader(dataset, start, end, args.workers), start):
        for group in optimizer.param_groups:
            group["lr"] = learning_rate(args, step) * group["lr_scale"]
        left = batch["left"].to(ctx.device, non_blocking=True)
        right = batch["right"].to(ctx.device, non_blocking=True)
        truth = batch["disparity"].to(ctx.device, non_blocking=True)
        with collective_errors(f"step {step + 1} (SyncBatchNorm statistics)", args.timeout):
            out = net(left, right)
        total, count = loss_terms(out, truth, levels, args.downsample, args.subpixel_beta)
        # Each process divides by the pixel count of the whole batch and DDP
        # averages over the processes, so the step is that of one process on
        # the whole batch.
        n_all = ctx.all_sum(count.detach().to(torch.float64)).clamp_min(1)
        loss = total * (ctx.world / n_all.to(total.dtype))
        optimizer.zero_grad(set_to_none=True)
        with collective_errors(f"step {step + 1} (gradient all-reduce)", args.timeout):
            loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
        optimizer.step()

        loss_value = float(ctx.all_sum(total.detach().to(torch.float64)) / n_all)
        if not math.isfinite(loss_value):
            raise StereoError(f"the loss became {loss_value} at step {step}; lower --lr")
        ema = loss_value if ema is None else 0.95 * ema + 0.05 * loss_value
        done = step + 1
        steps_since += 1
        now = time.perf_counter()
        if done == start + 2:
            t_steady = now  # the first two steps include warm-up work
        rate = steps_since * args.batch_size / max(now - t_last, 1e-9)
        history.append({"step": done, "loss": loss_value})
        eta = (args.steps - done) * args.batch_size / max(rate, 1e-9)
        progress.update(done, ema, rate, eta, force=done % args.log_every == 0)
        last = done == end
        if done % args.log_every == 0 or last:
            say(f"step {done} loss {loss_value:.4f} avg {ema:.4f} lr "
                f"{learning_rate(args, step):.2e} {rate:.2f} pairs/s")
            t_last, steps_since = now, 0
        if ctx.main and val_scenes is not None and (
                last or (args.val_every and done % args.val_every == 0)):
            v = validate(unwrap(net), val_scenes, ctx.device)
            v["step"] = done
            validations.append(v)
            say(f"validation at step {done}: " + ", ".join(
                f"{k} {v[k]:.4f}" for k in ("bad1", "bad2", "bad4", "mae") if k in v),
                echo=True)
        if done % args.save_every == 0 or last:
            checkpoint(done, elapsed + now - t_start)
            if ctx.main:
                plot_history(history, validations, os.path.join(args.out, "loss.png"))
    progress.close()
    seconds = elapsed + time.perf_counter() - t_start
    summary = {"steps": end, "loss": loss_value, "seconds": seconds,
               "pairs_per_second": (end - start) * args.batch_size /
               max(time.perf_counter() - t_start, 1e-9),
               "steady_pairs_per_second": (
                   (end - start - 2) * args.batch_size / max(time.perf_counter() - t_steady, 1e-9)
                   if t_steady is not None and end - start > 2 else float("nan")),
               "validation": validations[-1] if validations else None,
               "parameters": count_parameters(model)}
    say(f"# done: {end} steps, {seconds:.0f} s in all; last loss {loss_value:.4f}")
    if log:
        log.close()
    if ctx.distributed:
        dist.barrier()
    return summary


def _check_train_memory(args: argparse.Namespace, world: int) -> None:
    """Refuses, before any allocation, a model or batch that would not fit:
    the parameters (with gradients and optimiser state) from a model built
    without memory, and a bound on the activations a step keeps."""
    try:
        with torch.device("meta"):
            planned = LearnedStereo(model_config(args))
    except (TypeError, ValueError, RuntimeError) as e:
        raise StereoError(f"the model options do not make a model: {checks.one_line(e, 200)}"
                          ) from None
    params = count_parameters(planned) * 4 * 4
    h, w = args.crop
    per_process = max(1, args.batch_size // max(1, world))
    # The volume (width x levels at 1/downsample) and its copies through the
    # layers, kept for the backward pass.
    volume = (per_process * args.width * args.max_disparity * h * w * 4.0
              / args.downsample ** 3)
    checks.check_memory(f"training a width-{args.width} model over {args.max_disparity} levels "
                        f"on {per_process} crops of {h}x{w} per process",
                        params + volume * 8 * (args.sga_layers + 4))


def main(argv: Optional[List[str]] = None) -> int:
    def body() -> int:
        args = parse_args(argv)
        try:
            summary = train(args)
        finally:
            if dist.is_initialized():
                dist.destroy_process_group()
        _report(args, summary)
        return 0
    return checks.run_main("train", body)


def _report(args: argparse.Namespace, summary: dict) -> None:
    if int(os.environ.get("RANK", "0")) == 0 and not args.quiet:
        v = summary["validation"]
        extra = (f"; validation: {v['bad1']:.1%} of pixels off by > 1 px, mean error "
                 f"{v['mae']:.2f} px" if v else "")
        print(f"trained {summary['steps']} steps in {summary['seconds']:.0f} s "
              f"({summary['pairs_per_second']:.2f} pairs/s){extra}; weights in "
              f"{os.path.join(args.out, 'model.pt')}")


if __name__ == "__main__":
    sys.exit(main())
