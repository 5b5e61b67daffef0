#!/usr/bin/env bash
# Installs the package as a user does and checks that it works, with no step
# by hand: in a fresh virtual environment that has only torch (the version of
# requirements.txt), `pip install CLONE` (a clone of this repository's HEAD,
# built in isolation from pyproject.toml's build requirements), then
# `pip install SDIST` (the source distribution of that clone, unpacked and
# built by pip); after each install `lumora-stereo --version`, `lumora-stereo`
# on the built-in pair (also with the shipped trained model) and
# `import lumora_ops; lumora_ops.nn.SGA` must work,
# the metadata's version must be lumora_ops.__version__ and the wheel at most
# 4 MB. The build is the default one: FORCE_CUDA and USE_CUDA are cleared, so
# with no GPU visible only the CPU modules compile.
#
#   bash scripts/check_install.sh     (make install-check; .ci/run runs it)
#
# Needs the project's environment (.venv, `make env`) for the sdist's build
# tool. Ends with "install check: N passed, N failed" and exits non-zero on a
# failure. INSTALL_CHECK_DIR names the scratch folder (default: a new one in
# /tmp, removed at the end: the two torch installs take about 10 GB).
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
PYTHON="${PYTHON:-python3}"
WORK="${INSTALL_CHECK_DIR:-$(mktemp -d /tmp/lumora-install-check.XXXXXX)}"
mkdir -p "$WORK/logs"
if [ -z "${INSTALL_CHECK_DIR:-}" ]; then
    trap 'rm -rf "$WORK"' EXIT
fi
trap 'exit 143' TERM INT   # the cleanup above runs under `timeout` too
unset FORCE_CUDA USE_CUDA LUMORA_BUILD PYTHONPATH
export MAX_JOBS="${MAX_JOBS:-4}" OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-PASSIVE}"
MAX_WHEEL_BYTES=$((4 * 1024 * 1024))
passed=0
failed=0

# step NAME COMMAND...: runs COMMAND with its output in logs/NAME.log and says
# how it went and how long it took.
step() {
    local name="$1" t0=$SECONDS
    shift
    if "$@" > "$WORK/logs/$name.log" 2>&1; then
        passed=$((passed + 1))
        echo "ok    $name ($((SECONDS - t0)) s)"
        return 0
    fi
    failed=$((failed + 1))
    echo "FAIL  $name ($((SECONDS - t0)) s); the end of logs/$name.log:"
    tail -n 15 "$WORK/logs/$name.log" | sed 's/^/      /'
    return 1
}

finish() {
    echo "install check: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit $?
}

torch_pin="$(grep -E '^torch==' "$ROOT/requirements.txt")"
build_pin() {  # the torch of pyproject.toml's build requirements
    "$ROOT/.venv/bin/python" -c "import tomllib; print(*[r for r in tomllib.load(open('$ROOT/pyproject.toml', 'rb'))['build-system']['requires'] if r.startswith('torch')])"
}
same_torch() {
    local b
    b="$(build_pin)" || return 1
    echo "requirements.txt: $torch_pin, pyproject.toml builds against: $b"
    [ "$b" = "$torch_pin" ]
}
VENV="$WORK/venv"

# The version that `lumora-stereo --version` names, the metadata's and
# lumora_ops.__version__ agree.
one_version() {
    local out
    out="$("$VENV/bin/lumora-stereo" --version)" || return 1
    echo "$out"
    "$VENV/bin/python" - "$out" <<'EOF'
import importlib.metadata, sys
import lumora_ops
meta = importlib.metadata.version("lumora-ops")
print(f"metadata {meta}, lumora_ops.__version__ {lumora_ops.__version__}")
assert meta == lumora_ops.__version__ and sys.argv[1].startswith(f"lumora-stereo {meta} ")
EOF
}

match_builtin_pair() {
    rm -rf "$WORK/out"
    "$VENV/bin/lumora-stereo" --out "$WORK/out" && test -s "$WORK/out/disparity.pfm" &&
        test -s "$WORK/out/overview.png"
}

# The trained network shipped in the package, on the same pair.
match_with_the_shipped_model() {
    rm -rf "$WORK/out-learned"
    "$VENV/bin/lumora-stereo" --model default --out "$WORK/out-learned" &&
        test -s "$WORK/out-learned/disparity.pfm"
}

# A forward and backward pass of lumora_ops.nn.SGA, from the installed copy.
use_nn() {
    "$VENV/bin/python" - "$VENV" <<'EOF'
import sys
import torch
import lumora_ops
sga = lumora_ops.nn.SGA()
x = torch.rand(1, 2, 3, 4, 5, requires_grad=True)
y = sga(x, torch.rand(1, 2, 20, 4, 5))
y.sum().backward()
print(sga, tuple(y.shape), lumora_ops.__file__)
assert lumora_ops.__file__.startswith(sys.argv[1] + "/") and x.grad.isfinite().all()
EOF
}

# works LABEL: the three uses, from a folder that holds no source.
works() {
    cd "$WORK" || return 1
    step "$1-version" one_version
    step "$1-match-the-built-in-pair" match_builtin_pair
    step "$1-match-with-the-shipped-model" match_with_the_shipped_model
    step "$1-import-nn" use_nn
}

# wheel_size LOG: the size pip gave the wheel it built, at most 4 MB.
wheel_size() {
    local size
    size="$(grep -o 'Created wheel for lumora-ops: .* size=[0-9]*' "$1" | grep -o '[0-9]*$')"
    echo "wheel: ${size:-none} bytes (at most $MAX_WHEEL_BYTES)"
    [ -n "$size" ] && [ "$size" -le "$MAX_WHEEL_BYTES" ]
}

# The whole run is one function, read before it starts, so that an edit of
# this file during a run does not change the run.
main() {
    step "build-requirements-pin-the-environment-torch" same_torch
    step "fresh-venv-with-only-torch" bash -c \
        "'$PYTHON' -m venv '$VENV' && '$VENV/bin/pip' install --quiet '$torch_pin'" || finish
    step "clone" git clone --quiet "$ROOT" "$WORK/clone" || finish

    cd "$WORK" || finish
    step "pip-install-the-clone" "$VENV/bin/pip" install "$WORK/clone" || finish
    step "clone-wheel-size" wheel_size "$WORK/logs/pip-install-the-clone.log"
    sed 's/^/      /' "$WORK/logs/clone-wheel-size.log"
    works "clone"

    step "sdist" "$ROOT/.venv/bin/python" -m build --sdist --no-isolation --outdir "$WORK/dist" \
        "$WORK/clone" || finish
    sdist="$(ls "$WORK"/dist/*.tar.gz)"
    # pip unpacks the sdist in a folder of its own and builds it there, so the
    # build sees only what the sdist holds.
    step "pip-install-the-sdist" "$VENV/bin/pip" install --force-reinstall --no-deps "$sdist" || finish
    step "sdist-wheel-size" wheel_size "$WORK/logs/pip-install-the-sdist.log"
    sed 's/^/      /' "$WORK/logs/sdist-wheel-size.log"
    works "sdist"
    finish
}

main "$@"
