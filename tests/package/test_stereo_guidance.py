"""The hand-set guidance: the native weights and filters against the
whole-tensor forms, and the properties the aggregation relies on."""
import pytest
import torch

from lumora_ops.stereo.guidance import HandGuidance

GUIDANCES = [HandGuidance(), HandGuidance(same=0.8, neighbour=0.05, best=0.04, smooth=1),
             HandGuidance(smooth=7, lga_sigma=0.2, lga_side=0.5)]


@pytest.mark.parametrize("shape", [(3, 37, 53), (1, 7, 9), (3, 1, 1), (1, 2, 40)])
@pytest.mark.parametrize("guidance", GUIDANCES, ids=["defaults", "all weights", "wide"])
def test_native_guidance_equals_the_whole_tensor_form(shape, guidance):
    g = torch.Generator().manual_seed(sum(shape))
    image = torch.rand(shape, generator=g)
    full = guidance.sga_weights(image)
    for got, ref in zip(full, guidance.sga_weights_torch(image)):
        torch.testing.assert_close(got, ref, atol=1e-5, rtol=0)
    # The own-cost and same-level planes alone: the first two, bit for bit.
    for got, ref in zip(guidance.same_level_weights(image), full):
        assert torch.equal(got, ref[:, :, :2])
    for radius in (0, 1, 2):
        got = guidance.lga_filters(image, radius)
        torch.testing.assert_close(got, guidance.lga_filters_torch(image, radius),
                                   atol=1e-6, rtol=0)
        torch.testing.assert_close(got.sum(1), torch.ones(1, *shape[1:]), atol=1e-5, rtol=0)
