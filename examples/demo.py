"""Runs SGA and both LGA forms of Lumora_cpu on small tensors and prints what they produced."""
import torch

import Lumora_cpu


def main():
    torch.manual_seed(0)
    num, channel, depth, height, width = 1, 1, 4, 3, 5
    shape = (num, channel, depth, height, width)
    x = torch.rand(shape)
    # Five non-negative weights per pixel and direction, normalised to sum 1.
    guidance = [torch.nn.functional.softmax(torch.randn(num, channel, 5, height, width), dim=2)
                for _ in range(4)]
    temp_out, output, mask = torch.empty(shape), torch.empty(shape), torch.zeros(shape)
    Lumora_cpu.sga_nocuda_forward(x, *guidance, temp_out, output, mask)
    print("SGA input, depth 0:\n", x[0, 0, 0])
    print("SGA output, depth 0:\n", output[0, 0, 0])
    print("winning direction per element (0 down, 1 up, 2 right, 3 left), depth 0:\n",
          mask[0, 0, 0].long())

    radius = 1
    x2 = torch.rand(1, 2, 4, 4)
    w2 = torch.nn.functional.softmax(torch.randn(1, 3 * (2 * radius + 1) ** 2, 4, 4), dim=1)
    out2 = torch.zeros_like(x2)
    Lumora_cpu.lga_nocuda_forward(x2, w2, out2, radius)
    print("LGA 2-D output, slice 0:\n", out2[0, 0])

    x3 = torch.rand(1, 2, 3, 4, 4)
    w3 = torch.nn.functional.softmax(torch.randn(1, 2, 27, 4, 4), dim=2)
    out3 = torch.zeros_like(x3)
    Lumora_cpu.lga3d_nocuda_forward(x3, w3, out3, radius)
    print("LGA 3-D output, group (0, 0), slice 0:\n", out3[0, 0, 0])


if __name__ == "__main__":
    main()
