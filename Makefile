# Entry points: `make demo` (main job) and `make test` (build and run all tests).
PY      := .venv/bin/python
BUILD   := build
JOBS    ?= $(shell nproc)
export MAX_JOBS ?= $(JOBS)

.PHONY: env system-deps build dist install-check emulated emulated-asan host-asan emulated-model layer-tests test test-sanitize demo bench gpu-model train clean

env:
	bash scripts/setup_env.sh

# Debian packages the emulated build and its tests need (installed when missing).
system-deps:
	bash scripts/install_system_deps.sh

# Lumora_cpu, pelnorm_cpu and lumora_ops._C, plus Lumora and pelnorm_gpu through
# nvcc where a GPU is visible (FORCE_CUDA=1: without one too), installed into the
# project's environment in editable mode: the tests and benchmarks import this
# checkout's lumora_ops (and the modules built beside it) without touching sys.path.
build: env
	@# A module of an earlier build that a rename left beside the sources would
	@# still be imported; the objects stay for reuse, so this costs a relink.
	rm -f *.so lumora_ops/*.so
	$(PY) -m pip install --quiet --no-build-isolation --no-deps --editable . \
	    --config-settings editable_mode=strict
	$(PY) scripts/check_imports.py

# The source distribution and the wheel in dist/, built against the
# environment's torch (the CPU modules only unless FORCE_CUDA=1 or a GPU is visible).
dist: env
	rm -rf dist
	$(PY) -m build --no-isolation --outdir dist .

# A clone and the sdist installed into a fresh venv with only torch, then the
# lumora-stereo command and lumora_ops.nn from each (a few minutes, ~10 GB in /tmp).
install-check: env
	bash scripts/check_install.sh

# Lumora and pelnorm_gpu compiled for the host emulation of CUDA (what the tests import).
emulated: env system-deps
	LUMORA_BUILD=emulated $(PY) setup.py --quiet build_ext \
	    --build-lib $(BUILD)/emulated --build-temp $(BUILD)/emulated-tmp

emulated-asan: env system-deps
	LUMORA_BUILD=emulated LUMORA_SANITIZE=1 $(PY) setup.py --quiet build_ext \
	    --build-lib $(BUILD)/emulated-asan --build-temp $(BUILD)/emulated-asan-tmp

# The emulated modules with every memory access instrumented: shared-memory race
# reports and the GPU model's access recording (src/emu/gpu_model.cpp).
emulated-model: env system-deps
	LUMORA_BUILD=emulated LUMORA_GPU_MODEL=1 $(PY) setup.py --quiet build_ext \
	    --build-lib $(BUILD)/emulated-model --build-temp $(BUILD)/emulated-model-tmp

# Lumora_cpu and pelnorm_cpu with ASan/UBSan, for test-sanitize.
host-asan: env
	LUMORA_BUILD=host-sanitized $(PY) setup.py --quiet build_ext \
	    --build-lib $(BUILD)/host-asan --build-temp $(BUILD)/host-asan-tmp

# C++ tests of the CUDA host emulation (GoogleTest, CTest); SANITIZE=1 for ASan/UBSan.
layer-tests: system-deps
	cmake -S tests/emu -B $(BUILD)/layer-tests$(if $(SANITIZE),-asan) -DSANITIZE=$(if $(SANITIZE),ON,OFF) >/dev/null
	cmake --build $(BUILD)/layer-tests$(if $(SANITIZE),-asan) -j $(JOBS) >/dev/null
	ctest --test-dir $(BUILD)/layer-tests$(if $(SANITIZE),-asan) --output-on-failure

# The emulated GPU modules' tests, run again with the lanes of every block in
# reversed and in seeded random order (src/emu/cuda_emu.h) on the instrumented
# build, which also stops at shared-memory races; with them the GPU model's
# tests (tests/model, skipped on the plain build).
EMULATED_GPU_TESTS := tests/native/test_lumora_gpu.py tests/native/test_pelnorm_gpu.py tests/model
LANE_SEED ?= 20261231

test: build emulated emulated-model layer-tests
	$(PY) -m pytest tests
	LUMORA_EMULATED_DIR=$(BUILD)/emulated-model LUMORA_EMU_LANE_ORDER=reversed \
	    $(PY) -m pytest -q $(EMULATED_GPU_TESTS)
	LUMORA_EMULATED_DIR=$(BUILD)/emulated-model LUMORA_EMU_LANE_ORDER=random:$(LANE_SEED) \
	    $(PY) -m pytest -q $(EMULATED_GPU_TESTS)

# The native modules' tests (emulated GPU modules and CPU modules) and the
# layer tests under ASan and UBSan. `python -P` keeps the current folder off
# sys.path, so the sanitized modules on PYTHONPATH come before the ones that
# `make build` compiled beside the sources.
test-sanitize: env emulated-asan host-asan
	$(MAKE) layer-tests SANITIZE=1
	PYTHONPATH=$(BUILD)/host-asan scripts/run_sanitized.sh $(PY) -P -c "import torch, Lumora_cpu, \
	    pelnorm_cpu; assert all('/host-asan/' in m.__file__ for m in (Lumora_cpu, pelnorm_cpu))"
	PYTHONPATH=$(BUILD)/host-asan LUMORA_EMULATED_DIR=$(BUILD)/emulated-asan \
	    scripts/run_sanitized.sh $(PY) -P -m pytest -q tests/native

# The GPU memory-transaction model of every kernel -> benchmarks/gpu_model.md.
gpu-model: emulated-model
	$(PY) benchmarks/gpu_model.py

# With no GPU visible and FORCE_CUDA unset, the build makes the CPU modules
# only; `FORCE_CUDA=1 make demo` builds the CUDA ones too. The hand-set
# pipeline writes to out/demo, the shipped trained network on the same pair to
# out/demo/learned.
demo: build
	@# Idle OpenMP threads sleep instead of spinning: on a busy machine spinning
	@# threads make the run many times slower.
	OMP_WAIT_POLICY=$${OMP_WAIT_POLICY:-PASSIVE} $(PY) -m lumora_ops.stereo --out out/demo --overwrite $(DEMO_ARGS)
	@echo "[lumora] the same pair with the shipped trained network (out/demo/learned):"
	OMP_WAIT_POLICY=$${OMP_WAIT_POLICY:-PASSIVE} $(PY) -m lumora_ops.stereo --model default --out out/demo/learned --overwrite $(DEMO_ARGS)

# Idle OpenMP threads sleep here too, as the benchmark tables were measured.
bench: build
	OMP_WAIT_POLICY=$${OMP_WAIT_POLICY:-PASSIVE} $(PY) benchmarks/run_all.py

# Trains the learned stereo model into runs/default (TRAIN_ARGS adds options,
# e.g. TRAIN_ARGS="--steps 200"). The shipped weights come from four runs of
# recipes: TRAIN_ARGS="--recipe recipes/learned_stereo_volume.json", then
# learned_stereo_correction.json, learned_stereo_photo.json and
# learned_stereo_backbone.json (the volume, its correction, the whole network
# on photographic pairs, then with a pretrained backbone added). Idle OpenMP
# threads sleep, as in the demo: on a shared machine spinning ones slow every step.
train: build
	OMP_WAIT_POLICY=$${OMP_WAIT_POLICY:-PASSIVE} $(PY) -m lumora_ops.stereo.train $(TRAIN_ARGS)

clean:
	rm -rf $(BUILD) dist *.egg-info *.so lumora_ops/*.so
