#!/usr/bin/env bash
# Runs the tests that run the kxdd binary against stand-ins that do nothing
# a kxdd must do: /bin/true, /bin/false, scripts that print nothing and exit
# with each status kxdd uses (0 1 2 3 5 6 7 8), and one that copies its
# standard input to its standard output. A test that passes against one of
# them checks nothing of what kxdd produced; every test must fail (or skip,
# saying why) against every stand-in.
#
#   tests/opt/kxdd/stub_run.sh [BUILD_DIR] [-- GTEST_FILTER]
#
# BUILD_DIR is the build tree (default build/asan); the test programs must be
# built. Every test of the end-to-end program (tests/opt/kxdd) counts; of the
# library test programs whose tests run kxdd, the tests that did (each marks
# itself when KXDD_BIN_OVERRIDE is set: see kxdd_bin() in tests/support/proc.cpp).
# Prints each test that passed against a stand-in, and exits 1 when there
# was one, 2 when a test program could not be run. Takes a while (each
# program runs once per stand-in, in 4 shards at a time); not part of ctest.
set -euo pipefail
root="$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../../.." && pwd)"
build="$root/build/asan"
filter="*"
while [ $# -gt 0 ]; do
  case "$1" in
    --) filter="${2:?a filter after --}"; shift 2 ;;
    *) build="$(readlink -f "$1")"; shift ;;
  esac
done
e2e="$build/tests/opt/kxdd/test_kxdd"
[ -x "$e2e" ] || { echo "stub_run: $e2e is not built" >&2; exit 2; }

work=$(mktemp -d /tmp/kxdd-stub-run-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/stubs" "$work/xml"
stubs=(/bin/true /bin/false)
for s in 0 1 2 3 5 6 7 8; do
  printf '#!/bin/sh\nexit %s\n' "$s" >"$work/stubs/exit$s"
  stubs+=("$work/stubs/exit$s")
done
printf '#!/bin/sh\nexec cat\n' >"$work/stubs/cat"
stubs+=("$work/stubs/cat")
chmod 755 "$work"/stubs/*

# The library test programs with tests that run kxdd.
libs=()
for dir in "$root"/tests/lib/*/; do
  name=$(basename "$dir")
  grep -lqE 'run_kxdd|kxdd_bin\(' "$dir"/*.cpp "$dir"/*.h 2>/dev/null || continue
  for prog in "$build/tests/lib/$name"/test_*; do
    [ -x "$prog" ] && [ -f "$prog" ] && libs+=("$prog")
  done
done

# Runs a test program with the stand-in in 4 shards; the XML reports land
# in $work/xml/<tag>-<shard>.xml. The in-process unit tests of the option
# parser and the signal handling do not run the binary.
run_prog() {
  local stub=$1 prog=$2 tag=$3 only=$4 pids=() shard rc=0
  for shard in 0 1 2 3; do
    KXDD_BIN_OVERRIDE="$stub" GTEST_TOTAL_SHARDS=4 GTEST_SHARD_INDEX=$shard \
      timeout 3600 "$prog" --gtest_filter="$only" --gtest_output="xml:$work/xml/$tag-$shard.xml" \
      >"$work/xml/$tag-$shard.log" 2>&1 &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || true; done
  for shard in 0 1 2 3; do
    if [ ! -s "$work/xml/$tag-$shard.xml" ]; then
      echo "stub_run: $prog against $stub gave no report (see below)" >&2
      tail -20 "$work/xml/$tag-$shard.log" >&2
      rc=2
    fi
  done
  return $rc
}

# The tests of the reports. all: those that passed; marked: those that ran
# the binary and passed; marked-list: those that ran the binary.
passed() {
  /usr/bin/python3 - "$@" <<'EOF'
import sys, xml.etree.ElementTree as ET
mode, files = sys.argv[1], sys.argv[2:]
for f in files:
    for case in ET.parse(f).getroot().iter("testcase"):
        name = case.get("classname") + "." + case.get("name")
        marked = "kxdd_bin" in case.attrib or any(p.get("name") == "kxdd_bin" for p in case.iter("property"))
        if mode != "all" and not marked:
            continue
        ran = case.get("status") == "run" and case.get("result") in (None, "completed")
        if mode == "marked-list" or (ran and case.find("failure") is None and case.find("skipped") is None):
            print(name)
EOF
}

status=0
found=0
e2e_filter="$filter-KxddOpts*:KxddOptsDeath*:KxddSig*"
declare -A lib_tests
for stub in "${stubs[@]}"; do
  tag=$(basename "$stub")
  echo "stub_run: against $stub" >&2
  run_prog "$stub" "$e2e" "e2e-$tag" "$e2e_filter" || status=2
  hits=$(passed all "$work/xml/e2e-$tag"-*.xml 2>/dev/null || true)
  for prog in "${libs[@]}"; do
    pt="$(basename "$prog")-$tag"
    # After the first stand-in only the tests that ran the binary run again.
    only=$filter
    if [ -n "${lib_tests[$prog]+set}" ]; then
      only=${lib_tests[$prog]}
      [ -n "$only" ] || continue
    fi
    run_prog "$stub" "$prog" "$pt" "$only" || status=2
    if [ -z "${lib_tests[$prog]+set}" ]; then
      lib_tests[$prog]=$(passed marked-list "$work/xml/$pt"-*.xml | sort -u | paste -sd: -)
    fi
    hits+=$'\n'$(passed marked "$work/xml/$pt"-*.xml 2>/dev/null || true)
  done
  while IFS= read -r t; do
    [ -n "$t" ] || continue
    echo "passed against $stub: $t"
    found=1
  done <<<"$hits"
done
[ $found -eq 0 ] || exit 1
exit $status
