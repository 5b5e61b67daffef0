"""lumora_ops.nn: SGA, LGA, LGA3d modules, and a tiny network trained with them."""
import pytest
import torch
from torch import nn

import lumora_ops
from helpers import bits, lga_case, sga_case
from lumora_ops.nn import LGA, SGA, LGA3d


def test_normalised_sga_is_bounded_by_the_input():
    gen = torch.Generator().manual_seed(3)
    x = torch.randn(2, 2, 5, 9, 11, generator=gen)
    # Raw weights this large make the plain recurrence grow without bound.
    raw = torch.randn(2, 2, 20, 9, 11, generator=gen) * 10
    out = SGA()(x, raw)
    assert out.abs().max() <= x.abs().max() * (1 + 1e-6)
    assert SGA(normalize=False)(x, raw).abs().max() > 1e6 * x.abs().max()


@pytest.mark.parametrize("module,form,shape", [(LGA(2), "2d", (2, 3, 6, 7)),
                                               (LGA3d(1), "3d", (1, 2, 4, 5, 6))])
def test_normalised_lga_is_bounded_by_the_input(module, form, shape):
    x, f = lga_case(form, shape, module.radius, seed=4)
    out = module(x, f * 100)
    assert out.abs().max() <= x.abs().max() * (1 + 1e-6)


def test_unnormalised_modules_equal_the_functional_ops():
    x, g = sga_case((1, 2, 3, 4, 5), seed=6)
    want = lumora_ops.sga(x, *g)
    assert bits(SGA(normalize=False)(x, *g)) == bits(want)
    assert bits(SGA(normalize=False)(x, torch.cat(g, 2))) == bits(want)
    for module, form, shape, op in [(LGA(1, normalize=False), "2d", (1, 2, 4, 5), lumora_ops.lga),
                                    (LGA3d(1, normalize=False), "3d", (1, 2, 3, 4, 5),
                                     lumora_ops.lga3d)]:
        xl, f = lga_case(form, shape, 1)
        assert bits(module(xl, f)) == bits(op(xl, f, 1))


def test_one_guidance_tensor_is_down_up_right_left():
    x, g = sga_case((1, 1, 3, 4, 4), seed=8)
    raw = [t * 3 for t in g]
    assert bits(SGA()(x, torch.cat(raw, 2))) == bits(SGA()(x, *raw))
    # Normalisation divides each direction's five weights by their own sum.
    assert bits(SGA()(x, *raw)) == bits(lumora_ops.sga(
        x, *[t / t.abs().sum(2, keepdim=True) for t in raw]))


def test_repr_and_argument_errors():
    assert repr(SGA()) == "SGA(normalize=True)"
    assert repr(LGA(2, normalize=False)) == "LGA(radius=2, normalize=False)"
    assert repr(LGA3d(1)) == "LGA3d(radius=1, normalize=True)"
    x = torch.zeros(1, 1, 2, 3, 3)
    with pytest.raises(ValueError, match=r"\(N, C, 20, H, W\)"):
        SGA()(x, torch.zeros(1, 1, 15, 3, 3))
    with pytest.raises(TypeError, match="one .* or four"):
        SGA()(x, torch.zeros(1, 1, 5, 3, 3), torch.zeros(1, 1, 5, 3, 3))
    with pytest.raises(ValueError, match="radius"):
        LGA(-1)


class TinyNet(nn.Module):
    """Guidance and LGA weights from a convolution of an image, aggregating a
    cost volume: SGA, then LGA3d."""

    def __init__(self, depth=4):
        super().__init__()
        self.depth = depth
        self.guidance = nn.Conv2d(3, 20, 3, padding=1)
        self.filters = nn.Conv2d(3, 27, 3, padding=1)
        self.sga = SGA()
        self.lga = LGA3d(1)

    def forward(self, image, cost):
        n, _, h, w = image.shape
        g = self.guidance(image).view(n, 1, 20, h, w)
        f = self.filters(image).view(n, 1, 27, h, w)
        return self.lga(self.sga(cost, g), f)


@pytest.mark.parametrize("compiled", [False, True])
def test_tiny_network_trains(compiled):
    torch.manual_seed(0)
    net = TinyNet()
    image = torch.randn(2, 3, 8, 8)
    cost = torch.randn(2, 1, 4, 8, 8)
    target = cost.mean(2, keepdim=True).expand_as(cost).contiguous()  # smooth along depth
    model = torch.compile(net, fullgraph=True) if compiled else net
    opt = torch.optim.Adam(net.parameters(), lr=0.05)
    losses = []
    for _ in range(8):
        opt.zero_grad()
        loss = nn.functional.mse_loss(model(image, cost), target)
        loss.backward()
        opt.step()
        losses.append(loss.item())
    assert all(torch.isfinite(p.grad).all() and p.grad.abs().sum() > 0 for p in net.parameters())
    assert losses[-1] < 0.8 * losses[0], losses
