#!/usr/bin/env bash
# Builds what is needed, then runs every test: the Python tests and the native ones.
set -euo pipefail
cd "$(dirname "$0")/.."
source dev/venv.sh
bash dev/build.sh
# The tests compile thousands of programs: they write to a cache of their own, emptied first,
# so they neither fill the user's cache nor pay for evicting what an earlier run left there.
export XDG_CACHE_HOME=$PWD/build/py/test-cache
rm -rf "$XDG_CACHE_HOME"
# shellcheck disable=SC2086  # one option per word
.venv/bin/python -m pytest -q $WUNA_PYTEST_PARALLEL tests "$@"
ctest --test-dir build/py --output-on-failure -j "$(nproc)"
