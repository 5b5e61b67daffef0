#!/usr/bin/env bash
# Creates the project's virtual environment (.venv) with the pinned dependencies.
# Re-running it is cheap: pip skips what is already installed at the pinned versions.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
if [ ! -x .venv/bin/python ]; then
    "$PYTHON" -m venv .venv || {
        echo "cannot create .venv with $PYTHON (on Debian: apt-get install python3-venv)" >&2
        rm -rf .venv
        exit 1
    }
fi
stamp=.venv/.requirements.sha
want="$(sha256sum requirements.txt | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    .venv/bin/python -m pip install --quiet --upgrade pip
    .venv/bin/python -m pip install --quiet -r requirements.txt
    echo "$want" > "$stamp"
fi
