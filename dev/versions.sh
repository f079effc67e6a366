#!/usr/bin/env bash
# Builds and tests the package on each supported Python (3.10 to 3.13, from pyenv or the
# system), each in its own .venv-<version> and build/py-<version>, so the main .venv is left
# alone. Arguments are the versions to run (default: all four). With --share first, the runs
# split the compiled Lua programs between them (WUNA_TEST_SHARE, tests/support/lua.py): CI
# compiles every one on 3.11 and under the sanitizers, and each once more on one of the
# others. Exits non-zero when any fails.
set -uo pipefail
cd "$(dirname "$0")/.."
bash dev/build.sh >/dev/null || exit 1   # the Debian packages and the main build
source dev/venv.sh

share=false
if [ "${1:-}" = --share ]; then share=true; shift; fi
versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.10 3.11 3.12 3.13)
failed=()
for i in "${!versions[@]}"; do
  v=${versions[$i]}
  if $share; then export WUNA_TEST_SHARE="$i/${#versions[@]}"; fi
  if ! find_python "$v" >/dev/null; then echo "python$v: not found"; failed+=("$v"); continue; fi
  venv=.venv-$v
  tools_venv $venv "$v" || { failed+=("$v"); continue; }
  echo "== Python $v${WUNA_TEST_SHARE:+ (its share of the compiled Lua programs: $WUNA_TEST_SHARE)}"
  if ! $venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation \
       -Cbuild-dir=build/py-$v -Ccmake.define.WUNA_TESTS=ON -Cbuild.verbose=false . ; then
    failed+=("$v"); continue
  fi
  # A cache of this run's own, as in dev/test.sh.
  cache=$PWD/build/py-$v/test-cache
  rm -rf "$cache"
  XDG_CACHE_HOME=$cache WUNA_BUILD_DIR=$PWD/build/py-$v \
    $venv/bin/python -m pytest -q -p no:cacheprovider $WUNA_PYTEST_PARALLEL tests || failed+=("$v")
  XDG_CACHE_HOME=$cache ctest --test-dir build/py-$v --output-on-failure -j "$(nproc)" | tail -n 3 \
    || failed+=("$v")
done
if [ ${#failed[@]} -gt 0 ]; then echo "failed on: ${failed[*]}"; exit 1; fi
echo "passed on: ${versions[*]}"
