"""lumora_ops.nn.SyncBatchNorm against torch.nn.BatchNorm*d on the whole batch.

Multi-process cases run once, in one job of 4 gloo processes over loopback
(syncbn_workers.run, bounded by a timeout); each test below checks its part of
the results. The pelnorm_gpu path runs on the host-emulated build.
"""

import pytest
import torch
import torch.distributed as dist

import syncbn_workers as W
from helpers import num_threads
from lumora_ops.nn import SyncBatchNorm, revert_sync_batchnorm

F64 = torch.float64
HAVE_EMULATED = W.emulated_available()
KERNELS = ["torch", "pelnorm_gpu"] if HAVE_EMULATED else ["torch"]
TOL = dict(rtol=1e-12, atol=1e-12)

BATCHNORM = {1: torch.nn.BatchNorm1d, 2: torch.nn.BatchNorm1d, 3: torch.nn.BatchNorm2d,
             4: torch.nn.BatchNorm3d}

# (ranks, samples per rank): even, uneven, a rank without samples, a subgroup.
SPLITS = [((0, 1), (2, 2)), ((2, 3), (1, 5)), ((1, 2, 3), (3, 0, 4)), ((0, 1, 2, 3), (2, 1, 0, 3))]
# (C, *spatial): (N, C), images (N, C, H, W), cost volumes (N, C, D, H, W).
TAILS = [(3,), (3, 4, 5), (2, 3, 4, 5)]
OPTIONS = [dict(momentum=None), dict(affine=False), dict(track_running_stats=False)]

CASES = []
for kernels in KERNELS:
    for ranks, splits in SPLITS:
        for tail in TAILS:
            CASES.append(W.Case(f"{kernels}/{splits}/{len(tail) + 1}d", ranks, splits, tail,
                                kernels=kernels, seed=len(CASES)))
    for options in OPTIONS:
        CASES.append(W.Case(f"{kernels}/{options}", (2, 3), (1, 5), (3, 4, 5), kernels=kernels,
                            seed=len(CASES), **options))
EDGE = {k: [W.Case(f"{k}/one value", (0, 1), (1, 0), (3,), kernels=k),
            W.Case(f"{k}/no values", (2, 3), (0, 0), (3, 4, 5), kernels=k)] for k in KERNELS}


@pytest.fixture(scope="module", autouse=True)
def one_thread():
    """The tensors here are tiny: more intra-op threads only contend with the
    worker processes (and anything else on the machine)."""
    with num_threads(1):
        yield


@pytest.fixture(scope="module")
def job(tmp_path_factory):
    """Results of every rank of one 4-process run of all cases."""
    cases = CASES + [c for k in KERNELS for c in EDGE[k]]
    results = W.run(4, str(tmp_path_factory.mktemp("syncbn")), cases, net_kernels=KERNELS,
                    timeout=150.0)
    return results


def oracle(case: W.Case):
    """torch.nn.BatchNorm*d in float64 on the concatenated batch of every step."""
    ref = BATCHNORM[len(case.tail)](case.tail[0], momentum=case.momentum, affine=case.affine,
                                    track_running_stats=case.track_running_stats).double()
    W.init_parameters(ref, case.seed)
    steps = []
    for step in range(case.steps):
        x, r = W.case_data(case, step)
        x.requires_grad_()
        y = ref(x)
        (y * r).sum().backward()
        steps.append(dict(y=y.detach(), grad=x.grad,
                          weight_grad=ref.weight.grad.clone() if case.affine else None,
                          bias_grad=ref.bias.grad.clone() if case.affine else None))
        ref.zero_grad(set_to_none=True)
    return ref, steps


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_matches_batchnorm_on_whole_batch(job, case):
    ref, steps = oracle(case)
    group_size = len(case.ranks)
    for rank in case.ranks:
        seen = job[rank][case.name]
        assert "error" not in seen, seen.get("error")
        for step, want in enumerate(steps):
            torch.testing.assert_close(seen["y"][step], W.local_slice(case, rank, want["y"]),
                                       **TOL)
            torch.testing.assert_close(seen["grad"][step],
                                       W.local_slice(case, rank, want["grad"]), **TOL)
            if case.affine:
                # DDP averages the local gradients over the group.
                torch.testing.assert_close(seen["weight_grad"][step] * group_size,
                                           want["weight_grad"], **TOL)
                torch.testing.assert_close(seen["bias_grad"][step] * group_size,
                                           want["bias_grad"], **TOL)
        if case.track_running_stats:
            torch.testing.assert_close(seen["running_mean"], ref.running_mean, **TOL)
            torch.testing.assert_close(seen["running_var"], ref.running_var, **TOL)
            assert seen["num_batches_tracked"] == case.steps


@pytest.mark.parametrize("kernels", KERNELS)
def test_global_count_of_one_raises_on_every_rank(job, kernels):
    case = EDGE[kernels][0]
    for rank, local in zip(case.ranks, ((1, 3), (0, 3))):
        assert job[rank][case.name]["error"] == (
            "Expected more than 1 value per channel when training, got input size "
            f"torch.Size({list(local)})")
        assert torch.equal(job[rank][case.name]["running_var"], torch.ones(3, dtype=F64))


@pytest.fixture(scope="module")
def disagreement(tmp_path_factory):
    """Each rank's error in three runs of 3 processes whose ranks disagree."""
    return W.spawn(W.disagreement_worker, 3, str(tmp_path_factory.mktemp("disagree")),
                   timeout=90.0)


@pytest.mark.parametrize("case, text", [
    ("channels", "ranks 0, 1: 4 channels of float64; rank 2: 3 channels of float64"),
    ("dtype", "ranks 0, 1: 4 channels of float64; rank 2: 4 channels of float32"),
])
def test_ranks_that_disagree_all_raise_the_same_error(disagreement, case, text):
    errors = [disagreement[rank][case] for rank in range(3)]
    assert len(set(errors)) == 1
    assert errors[0].startswith("ValueError: SyncBatchNorm: the ranks of the process group "
                                "disagree") and text in errors[0]


def test_a_stalled_rank_is_named_by_the_ranks_that_waited(disagreement):
    for rank in (0, 1):
        error = disagreement[rank]["stall"]
        assert error.startswith(f"RuntimeError: SyncBatchNorm: the forward all-gather of "
                                f"element counts, channel counts and dtypes timed out on rank "
                                f"{rank} (group of ranks 0, 1, 2); it waited for rank 2, "
                                f"which did not reach it"), error
        assert "\n" not in error
    assert "SyncBatchNorm: the forward all-gather" in disagreement[2]["stall"]


@pytest.mark.parametrize("kernels", KERNELS)
def test_batch_without_values_leaves_running_statistics(job, kernels):
    case = EDGE[kernels][1]
    for rank in case.ranks:
        seen = job[rank][case.name]
        assert "error" not in seen
        assert seen["y"][0].shape == (0,) + case.tail and seen["grad"][0].shape == (0,) + case.tail
        assert torch.equal(seen["weight_grad"][0], torch.zeros(3, dtype=F64))
        assert torch.equal(seen["running_mean"], torch.zeros(3, dtype=F64))
        assert torch.equal(seen["running_var"], torch.ones(3, dtype=F64))
        assert seen["num_batches_tracked"] == case.steps


@pytest.mark.parametrize("kernels", KERNELS)
def test_ddp_step_of_converted_net_matches_one_process(job, kernels):
    net = W.small_net()
    opt = torch.optim.SGD(net.parameters(), lr=0.5)
    net(W.net_batch(8)).backward()
    opt.step()
    want = dict(net.named_parameters())
    for rank in range(4):
        seen = job[rank][f"net/{kernels}"]
        assert seen.keys() == want.keys()
        for name, p in want.items():
            torch.testing.assert_close(seen[name], p.detach(), rtol=1e-10, atol=1e-12,
                                       msg=lambda m: f"rank {rank}, {name}: {m}")


def test_eval_and_group_of_one_use_no_collective(job):
    seen = job[0]["alone"]
    x = seen["x"]
    mean, var = seen["running"]
    torch.testing.assert_close(seen["eval"], torch.nn.functional.batch_norm(
        x, mean, var, torch.ones(4, dtype=F64), torch.zeros(4, dtype=F64), False, 0.0, 1e-5),
        **TOL)
    xr = x.clone().requires_grad_()
    y = torch.nn.BatchNorm2d(4).double()(xr)
    y.backward(torch.ones_like(y))
    torch.testing.assert_close(seen["solo"][0], y.detach(), **TOL)
    torch.testing.assert_close(seen["solo"][1], xr.grad, **TOL)


# --- one process, no torch.distributed -------------------------------------------

@pytest.fixture
def kernels(request, monkeypatch):
    if request.param == "pelnorm_gpu":
        monkeypatch.setenv("LUMORA_EMULATED_DIR", W.EMULATED_DIR)
    return request.param


with_kernels = pytest.mark.parametrize("kernels", KERNELS, indirect=True)


@pytest.fixture
def no_collectives(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("a collective was called")
    for name in ("all_reduce", "all_gather_into_tensor", "all_gather"):
        monkeypatch.setattr(dist, name, refuse)


@with_kernels
@pytest.mark.parametrize("tail", [(3, 7), (3, 4, 5), (3, 2, 3, 4)])
def test_without_process_group_is_plain_batchnorm(kernels, tail, no_collectives):
    assert not dist.is_initialized()
    layer = SyncBatchNorm(3, momentum=None, kernels=kernels).double()
    ref = BATCHNORM[len(tail)](3, momentum=None).double()
    W.init_parameters(layer, 1)
    W.init_parameters(ref, 1)
    gen = torch.Generator().manual_seed(3)
    for _ in range(2):
        x = torch.randn((4,) + tail, generator=gen, dtype=F64) + 5.0
        r = torch.randn(x.shape, generator=gen, dtype=F64)
        outs = []
        for m in (layer, ref):
            xr = x.clone().requires_grad_()
            y = m(xr)
            (y * r).sum().backward()
            outs.append((y, xr.grad, m.weight.grad, m.bias.grad))
        for got, want in zip(*outs):
            torch.testing.assert_close(got, want, **TOL)
        layer.zero_grad(), ref.zero_grad()
    for name in ("running_mean", "running_var", "num_batches_tracked"):
        torch.testing.assert_close(getattr(layer, name), getattr(ref, name), **TOL)


@with_kernels
def test_precision_at_large_mean_side_by_side_with_batchnorm2d(kernels):
    """float32, mean 1000, std 1: E[x^2] - E[x]^2 in float32 would lose the
    variance entirely; the error must stay within 10x that of BatchNorm2d."""
    gen = torch.Generator().manual_seed(0)
    x = torch.randn(4, 8, 24, 24, generator=gen) + 1000.0
    exact = torch.nn.BatchNorm2d(8).double()(x.double())
    torch_error = (torch.nn.BatchNorm2d(8)(x).double() - exact).abs().max()
    ours = SyncBatchNorm(8, kernels=kernels)(x)
    assert ours.dtype == torch.float32
    assert (ours.double() - exact).abs().max() <= 10 * torch_error


@with_kernels
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_half_inputs_keep_float32_statistics(kernels, dtype):
    gen = torch.Generator().manual_seed(4)
    x = (torch.randn(3, 4, 5, 6, generator=gen) * 2 + 50).to(dtype)
    layer = SyncBatchNorm(4, kernels=kernels)
    xr = x.clone().requires_grad_()
    y = layer(xr)
    y.float().pow(2).sum().backward()
    assert y.dtype == dtype and xr.grad.dtype == dtype and layer.running_mean.dtype == torch.float32
    ref = torch.nn.BatchNorm2d(4).double()
    xd = x.double().requires_grad_()
    yd = ref(xd)
    yd.pow(2).sum().backward()
    # Only the rounding of the output (and its gradient) to `dtype`.
    torch.testing.assert_close(y, yd.to(dtype), rtol=0, atol=4 * float(torch.finfo(dtype).eps))
    torch.testing.assert_close(layer.running_var, ref.running_var.float(), rtol=1e-5, atol=0)
    torch.testing.assert_close(xr.grad.double(), xd.grad, rtol=2e-2, atol=2e-2)


@with_kernels
@pytest.mark.parametrize("shape, fmt", [((2, 3, 4, 5), torch.channels_last),
                                        ((2, 3, 2, 4, 5), torch.channels_last_3d)])
def test_channels_last_stays_channels_last(kernels, shape, fmt):
    x = torch.randn(shape, dtype=F64).contiguous(memory_format=fmt).requires_grad_()
    y = SyncBatchNorm(3, kernels=kernels).double()(x)
    y.backward(torch.randn_like(y))
    assert y.is_contiguous(memory_format=fmt) and x.grad.is_contiguous(memory_format=fmt)
    torch.testing.assert_close(y, BATCHNORM[len(shape) - 1](3).double()(x.detach()), **TOL)


def test_state_dict_round_trip_with_torch_syncbatchnorm():
    ours = SyncBatchNorm(5, momentum=0.3).double()
    ours.train()(torch.randn(4, 5, 3, dtype=F64) * 3 + 1)
    theirs = torch.nn.SyncBatchNorm(5, momentum=0.3).double()
    theirs.load_state_dict(ours.state_dict())
    back = SyncBatchNorm(5).double()
    back.load_state_dict(theirs.state_dict())
    assert list(back.state_dict()) == list(theirs.state_dict())
    for key, value in ours.state_dict().items():
        assert torch.equal(back.state_dict()[key], value), key


def test_convert_and_revert_keep_parameters_and_classes():
    net = torch.nn.Sequential(torch.nn.Conv2d(2, 3, 1), torch.nn.BatchNorm2d(3),
                              torch.nn.Sequential(torch.nn.BatchNorm3d(3, affine=False)),
                              torch.nn.SyncBatchNorm(3, momentum=None))
    net[1].running_mean.fill_(2.0)
    net.eval()
    weight = net[1].weight
    conv = SyncBatchNorm.convert_sync_batchnorm(net)
    assert [type(m) for m in (conv[1], conv[2][0], conv[3])] == [SyncBatchNorm] * 3
    assert conv[1].weight is weight and not conv[1].training and conv[3].momentum is None
    assert conv[2][0].weight is None and conv[1].running_mean[0] == 2.0
    plain = revert_sync_batchnorm(conv)
    assert [type(m) for m in (plain[1], plain[2][0], plain[3])] == [
        torch.nn.BatchNorm2d, torch.nn.BatchNorm3d, torch.nn.SyncBatchNorm]
    assert plain[1].weight is weight
    # The dimension a torch.nn.SyncBatchNorm had is unknown; given a class, it is plain too.
    again = revert_sync_batchnorm(SyncBatchNorm.convert_sync_batchnorm(plain),
                                  torch.nn.BatchNorm1d)
    assert [type(m) for m in (again[1], again[2][0], again[3])] == [
        torch.nn.BatchNorm2d, torch.nn.BatchNorm3d, torch.nn.BatchNorm1d]
    assert again[3].momentum is None and again[1].weight is weight
    made = torch.nn.Sequential(SyncBatchNorm(3))
    with pytest.raises(ValueError, match="pass batchnorm_class"):
        revert_sync_batchnorm(made)
    assert type(revert_sync_batchnorm(made, torch.nn.BatchNorm3d)[0]) is torch.nn.BatchNorm3d


@pytest.mark.parametrize("make, x, error, message", [
    (lambda: SyncBatchNorm(3), torch.randn(3), ValueError, "expected at least 2D input"),
    (lambda: SyncBatchNorm(3), torch.randn(2, 4, 5), ValueError, "expected 3 channels"),
    (lambda: SyncBatchNorm(0), torch.randn(2, 0, 5), ValueError, "should be non-zero"),
    (lambda: SyncBatchNorm(3), torch.ones(2, 3, dtype=torch.int64), TypeError, "floating-point"),
    (lambda: SyncBatchNorm(3, kernels="cuda"), None, ValueError, "kernels must be one of"),
])
def test_argument_errors(make, x, error, message):
    with pytest.raises(error, match=message):
        make()(x)


def test_second_derivative_is_refused():
    x = torch.randn(4, 3, dtype=F64, requires_grad=True)
    y = SyncBatchNorm(3).double()(x)
    (g,) = torch.autograd.grad(y.pow(2).sum(), x, create_graph=True)
    with pytest.raises(RuntimeError, match="once_differentiable|twice"):
        g.sum().backward()


@pytest.mark.skipif(not HAVE_EMULATED, reason="the emulated pelnorm_gpu is not built")
def test_emulated_cpu_backend_routes_host_tensors_to_the_kernels(monkeypatch):
    import lumora_ops
    monkeypatch.setenv("LUMORA_EMULATED_DIR", W.EMULATED_DIR)
    x = torch.randn(4, 3, 5, dtype=F64) + 2.0
    layer = SyncBatchNorm(3).double()
    calls = []
    emulated = lumora_ops._ext.pelnorm_emulated()
    real = emulated.expectation_forward
    monkeypatch.setattr(emulated, "expectation_forward", lambda t: calls.append(1) or real(t))
    layer(x)
    assert calls == []
    with lumora_ops.cpu_backend("emulated"):
        y = layer(x)
    assert len(calls) == 2   # the shift, then the shifted statistics
    torch.testing.assert_close(y, torch.nn.BatchNorm1d(3).double()(x), **TOL)
