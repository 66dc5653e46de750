#!/usr/bin/env bash
# Times GNU dd and the release kxdd copying the same file of random bytes from
# /dev/shm to /dev/shm with the same block size, in alternating runs, and prints
# the minimum and median wall time of each and the ratio of the medians.
#
#   bench/copy_vs_dd.sh [-n RUNS] [--bs SIZE] [--obs SIZE] [--conv WORDS] [--size-mib MIB] [--keep-input]
#
# --obs gives both programs output blocks of their own, --conv the same conv=
# words (--conv fsync: the output flushed before the end; KXDD_BENCH_DIR on a
# disk rather than /dev/shm makes the flush cost what it costs there).
#
# The input (/dev/shm/kxdd-bench-in-<MIB>M.bin) is made once and reused while it
# has the right size; it is removed at the end unless --keep-input is given.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/lib.sh"

runs=9
bs=2M
obs=""
conv=""
size_mib=1024
keep_input=0
while [ $# -gt 0 ]; do
  case "$1" in
    -n) runs="$2"; shift 2 ;;
    --bs) bs="$2"; shift 2 ;;
    --obs) obs="$2"; shift 2 ;;
    --conv) conv="$2"; shift 2 ;;
    --size-mib) size_mib="$2"; shift 2 ;;
    --keep-input) keep_input=1; shift ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
bench_need_number -n "$runs"
bench_need_number --size-mib "$size_mib"

bench_cleanup_hook() { [ "$keep_input" -eq 1 ] || rm -f "${bench_in:-}"; }
bench_setup
bench_input "$size_mib"
out="$bench_tmp/out"

# The operands both programs take besides if= and of=.
ops=()
if [ -n "$obs" ]; then ops+=("ibs=$bs" "obs=$obs"); else ops+=("bs=$bs"); fi
[ -z "$conv" ] || ops+=("conv=$conv")
run_dd() { dd if="$bench_in" of="$out.dd" "${ops[@]}" 2>"$bench_tmp/dd.log" || { cat "$bench_tmp/dd.log" >&2; return 1; }; }
run_kxdd() { "$bench_kxdd" if="$bench_in" of="$out.kx" "${ops[@]}" 2>"$bench_tmp/kx.log" || { cat "$bench_tmp/kx.log" >&2; return 1; }; }
# Each run starts without the output it is about to write.
remove_out() { if [ "$1" = run_dd ]; then rm -f "$out.dd"; else rm -f "$out.kx"; fi; }
checked=0
check_once() {
  [ "$checked" -eq 0 ] || return 0
  cmp -s "$bench_in" "$out.kx" || { echo "kxdd's output differs from its input" >&2; exit 1; }
  checked=1
}

bench_alternate "$runs" run_dd run_kxdd check_once remove_out
for ((i = 0; i < runs; i++)); do
  printf 'run %d: dd %ss  kxdd %ss\n' $((i + 1)) "${bench_times_a[i]}" "${bench_times_b[i]}"
done

dd_min=$(printf '%s\n' "${bench_times_a[@]}" | bench_min)
kx_min=$(printf '%s\n' "${bench_times_b[@]}" | bench_min)
mib_s() { awk -v s="$1" -v m="$size_mib" 'BEGIN { printf "%.0f", m / s }'; }
printf 'input %d MiB, %s, %d runs each\n' "$size_mib" "${ops[*]}" "$runs"
printf 'dd:   min %ss  median %ss  (%s MiB/s at the median)\n' "$dd_min" "$bench_med_a" "$(mib_s "$bench_med_a")"
printf 'kxdd: min %ss  median %ss  (%s MiB/s at the median)\n' "$kx_min" "$bench_med_b" "$(mib_s "$bench_med_b")"
printf 'kxdd/dd median ratio: %s\n' "$(bench_ratio "$bench_med_b" "$bench_med_a")"
