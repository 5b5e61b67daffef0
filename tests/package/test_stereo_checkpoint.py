"""The learned model's files: the shipped pretrained folder, its round trip
through save_pretrained, training checkpoints of the earlier form, a model
hub id, and one-line errors for what is not a model."""
import json
import os
import sys

import pytest
import torch
from safetensors.torch import load_file

from lumora_ops.stereo import StereoError
from lumora_ops.stereo.checkpoint import DEFAULT_CHECKPOINT
from lumora_ops.stereo.model import LearnedStereo
from lumora_ops.stereo.scenes import slanted


@pytest.fixture(scope="module")
def shipped():
    return LearnedStereo.from_pretrained()


def _assert_same_weights(state, want):
    assert state.keys() == want.keys()
    for k in want:
        assert torch.equal(state[k], want[k]), k


def test_round_trip_gives_the_shipped_weights(shipped, tmp_path):
    # The oracle is the shipped file itself, read by safetensors alone.
    want = load_file(os.path.join(DEFAULT_CHECKPOINT, "model.safetensors"))
    _assert_same_weights(shipped.state_dict(), want)
    shipped.save_pretrained(tmp_path / "copy", training={"lr": 1e-3, "out": "/tmp/x"})
    again = LearnedStereo.from_pretrained(str(tmp_path / "copy"))
    _assert_same_weights(again.state_dict(), want)
    assert again.config == shipped.config and not again.training
    # The 3-D weights come back in the layout the model trains in.
    conv = next(m for m in again.modules() if isinstance(m, torch.nn.Conv3d))
    assert conv.weight.is_contiguous(memory_format=torch.channels_last_3d)
    info = json.loads((tmp_path / "copy" / "config.json").read_text())
    assert info["training"] == {"lr": 1e-3}   # the machine's path is left out


def _strings(value):
    if isinstance(value, dict):
        for v in value.values():
            yield from _strings(v)
    elif isinstance(value, list):
        for v in value:
            yield from _strings(v)
    elif isinstance(value, str):
        yield value


def test_shipped_configuration_names_no_machine_paths():
    with open(os.path.join(DEFAULT_CHECKPOINT, "config.json")) as f:
        info = json.load(f)
    assert not [s for s in _strings(info) if s.startswith(("/", "~")) or ":\\" in s]
    assert not {"out", "init_from", "data", "resume"} & set(info["training"])


def test_checkpoint_of_the_earlier_form_loads_as_the_shipped_model(shipped, tmp_path):
    # The form the package shipped before: one torch.save dict, its
    # configuration naming options removed since, at the values that meant
    # the model without them.
    config = shipped.config.to_dict()
    config.update(in_channels=3, refine_passes=1, refine_prior=False, fine_layers=2,
                  fine_width=0, mid_radius=0, hypotheses=1)
    path = tmp_path / "learned_stereo.pt"
    torch.save({"format": "lumora-stereo", "version": 1, "config": config,
                "model": shipped.state_dict(), "step": 1000, "history": [],
                "validations": [], "training": {"out": "/somewhere"}}, path)
    old = LearnedStereo.from_pretrained(str(path))
    _assert_same_weights(old.state_dict(), shipped.state_dict())
    s = slanted(40, 96, 23)
    assert torch.equal(old.match(s.left, s.right, 24), shipped.match(s.left, s.right, 24))


class _NotAWeight:
    pass


def _write_config(folder, **info):
    folder.mkdir(exist_ok=True)
    (folder / "config.json").write_text(json.dumps(info))
    return folder


@pytest.mark.parametrize("case, message", [
    ("pickled object", "cannot read checkpoint"),
    ("no config", "holds no config.json"),
    ("other format", "is not the configuration of a learned stereo model"),
    ("newer version", "has version 9, this program reads version 1"),
    ("unknown option", "unusable model configuration: unknown model option(s): depth"),
    ("broken weights", "cannot read the weights"),
])
def test_what_is_not_a_model_is_refused_in_one_line(tmp_path, case, message):
    if case == "pickled object":
        # weights_only: a checkpoint that would run code when unpickled is refused.
        source = tmp_path / "evil.pt"
        torch.save({"format": "lumora-stereo", "version": 1, "model": _NotAWeight()}, source)
    elif case == "no config":
        source = tmp_path / "empty"
        source.mkdir()
    else:
        info = {"other format": dict(format="other", version=1, config={}),
                "newer version": dict(format="lumora-stereo", version=9, config={}),
                "unknown option": dict(format="lumora-stereo", version=1,
                                       config={"depth": 3}),
                "broken weights": dict(format="lumora-stereo", version=1, config={})}[case]
        source = _write_config(tmp_path / "folder", **info)
        if case == "unknown option":
            LearnedStereo(width=8).save_pretrained(str(source))
            _write_config(source, **info)
        else:
            (source / "model.safetensors").write_bytes(b"not safetensors")
    with pytest.raises(StereoError) as e:
        LearnedStereo.from_pretrained(str(source))
    assert message in str(e.value) and "\n" not in str(e.value)


def test_a_hub_id_is_fetched_with_huggingface_hub(shipped, tmp_path, monkeypatch):
    import huggingface_hub
    shipped.save_pretrained(str(tmp_path / "snapshot"))
    calls = []
    real = huggingface_hub.snapshot_download

    def snapshot_download(repo_id, allow_patterns):
        if repo_id != "someone/learned-stereo":   # the network's pretrained backbone
            return real(repo_id, allow_patterns=allow_patterns)
        calls.append((repo_id, sorted(allow_patterns)))
        return str(tmp_path / "snapshot")

    monkeypatch.setattr(huggingface_hub, "snapshot_download", snapshot_download)
    model = LearnedStereo.from_pretrained("someone/learned-stereo")
    assert calls == [("someone/learned-stereo", ["config.json", "model.safetensors"])]
    _assert_same_weights(model.state_dict(), shipped.state_dict())


def test_a_hub_id_without_huggingface_hub_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)   # import fails
    with pytest.raises(StereoError, match="pip install huggingface_hub"):
        LearnedStereo.from_pretrained("someone/learned-stereo")
