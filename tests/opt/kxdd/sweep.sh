#!/usr/bin/env bash
# Runs every cell of the sweep (tests/opt/kxdd/test_kxdd_sweep.cpp) against
# the sanitizer build: each input kind, output kind, mode and event, with
# operands drawn from the seed. Prints the seed, a line per cell, the counts
# of cells run, passed, failed, not applicable and skipped by input, output,
# mode and event, and the report of each failing cell (its folder is kept).
#
#   tests/opt/kxdd/sweep.sh [SEED]
#
# KXDD_SWEEP_JOBS sets how many cells run at once (default: the processors
# this process may use, at most 4). The whole sweep takes about half an hour
# on four processors. ./test.sh (or its cmake line) configures build/asan
# first; this builds what the sweep runs and nothing more.
set -euo pipefail
root="$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../../.." && pwd)"
build="$root/build/asan"
if [ ! -f "$build/build.ninja" ]; then
  echo "sweep.sh: $build is not configured: run ./test.sh (or its cmake line) first" >&2
  exit 2
fi
cmake --build "$build" --target kxdd test_kxdd kxdd_faultinject aff4 >&2
seed="${1:-${KXDD_SWEEP_SEED:-1}}"
KXDD_SWEEP=all KXDD_SWEEP_SEED="$seed" exec "$build/tests/opt/kxdd/test_kxdd" --gtest_filter='KxddSweep.Sample'
