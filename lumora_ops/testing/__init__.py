"""What the tests and the benchmarks share: plain references of the
operators written from their formulas (:mod:`.reference`) and the GPU
model's access recording on the instrumented emulated build
(:mod:`.gpu_model`)."""
