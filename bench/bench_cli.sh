#!/bin/bash
# Command-line figures of the release build:
#   - start-up: `Modhaul info` on one small module file;
#   - `Modhaul dir` on a virtual handheld that holds 4000 modules (loaded
#     before with one `Modhaul load @manifest`, whose time is shown too),
#     and with FULL_STORE=path on a copy of that store of 16000 modules;
#   - `Modhaul load` of the 8 MiB set of bench_transfer_e2e (16 sibling
#     archives of four modules), its printed rate and its wall-clock rate,
#     against the raw socketpair piece rate measured in the same run.
#
#   bench/bench_cli.sh [BUILD_DIR [REPETITIONS]]
#
# BUILD_DIR defaults to build/release (cmake --preset release && cmake
# --build --preset release). Each figure is the median of REPETITIONS runs
# (default 10; 5 for the 8 MiB load). Everything runs in a private
# XDG_RUNTIME_DIR against one `modhaul-handheld --store :memory:`; the files
# go to $TMPDIR (default /tmp), so TMPDIR=/dev/shm keeps the disk out.
set -euo pipefail

build=${1:-build/release}
reps=${2:-10}
load_reps=$(( reps < 5 ? reps : 5 ))
tool=$build/cli/Modhaul
handheld=$build/handheld/modhaul-handheld
bench=$build/bench/bench_transfer_e2e
for program in "$tool" "$handheld" "$bench"; do
  if [ ! -x "$program" ]; then
    echo "bench_cli.sh: $program is missing; build the release preset first" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/modhaul-cli-bench-XXXXXX")
source "$(dirname "$0")/bench_lib.sh"
trap end_background EXIT
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"

# Median wall-clock time in microseconds of `count` runs of "$@".
median_us() {
  local count=$1
  shift
  for _ in $(seq "$count"); do run_us "$@"; done | median
}

ms() { awk -v us="$1" 'BEGIN { printf "%.1f ms", us / 1000 }'; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

"$bench" --write-files "$work/files" 4000 >/dev/null

"$handheld" --pin 0x2a00b1c1 --store :memory: -q >"$work/handheld.out" 2>"$work/handheld.err" &
bench_pids+=($!)
for _ in $(seq 200); do
  grep -q ready "$work/handheld.out" 2>/dev/null && break
  sleep 0.1
done
if ! grep -q ready "$work/handheld.out"; then
  echo "bench_cli.sh: the handheld did not get ready" >&2
  cat "$work/handheld.err" >&2
  exit 1
fi

module=$work/files/many/m0000.cod
info_us=$(median_us "$reps" "$tool" info "$module")
info_kib=$(/usr/bin/time -f %M "$tool" info "$module" 2>&1 >/dev/null | tail -1)
echo "Modhaul info (one module file):        median $(ms "$info_us") of $reps runs, peak RSS ${info_kib} KiB"

many_us=$(run_us "$tool" load "@$work/files/many.txt")
echo "Modhaul load @manifest of 4000 modules: $(ms "$many_us") (one run; $(( many_us / 4000 )) us a module)"

dir_us=$(median_us "$reps" "$tool" dir)
if ! grep -q "^4000 modules" "$work/out"; then
  echo "bench_cli.sh: dir did not list 4000 modules:" >&2
  tail -2 "$work/out" >&2
  exit 1
fi
echo "Modhaul dir (4000 modules):             median $(ms "$dir_us") of $reps runs ($(( dir_us / 4000 )) us a module)"

# With FULL_STORE (a store file of 16000 modules, as bench_transfers.sh keeps
# one): `dir` from a second handheld on a copy of it, in $STORE_DIR (default
# /var/tmp, the disk), on the machine as it is and with a nice'd busy loop on
# the other core.
if [ -n "${FULL_STORE:-}" ] && [ -s "$FULL_STORE" ]; then
  store=$(mktemp "${STORE_DIR:-/var/tmp}/modhaul-cli-bench-XXXXXX.db")
  cp "$FULL_STORE" "$store"
  "$handheld" --pin 0x2a00b1c2 --store "$store" -q >"$work/full.out" 2>"$work/full.err" &
  bench_pids+=($!)
  for _ in $(seq 200); do
    grep -q ready "$work/full.out" 2>/dev/null && break
    sleep 0.1
  done
  full_count=$("$tool" -p0x2a00b1c2 dir -1 2>/dev/null | wc -l)
  full_idle_us=$(median_us "$reps" "$tool" -p0x2a00b1c2 dir)
  nice -n 19 sh -c 'while :; do :; done' &
  busy=$!
  full_busy_us=$(median_us "$reps" "$tool" -p0x2a00b1c2 dir)
  kill "$busy"
  rm -f "$store" "$store-wal" "$store-shm"
  echo "Modhaul dir ($full_count modules, file store): median $(ms "$full_idle_us"), $(ms "$full_busy_us") with the other core busy, of $reps runs"
fi

set_bytes=$(cat "$work"/files/set/*.cod | wc -c)
: >"$work/rates"
load_us=$(for _ in $(seq "$load_reps"); do
  run_us "$tool" load "@$work/files/set.txt"
  sed -n 's/.*bytes sent at ~\([0-9]*\) bps.*/\1/p' "$work/err" >>"$work/rates"
done | median)
printed_bps=$( (cat "$work/rates"; [ -s "$work/rates" ] || echo 0) | median)
wall_bytes_per_s=$(awk -v b="$set_bytes" -v us="$load_us" 'BEGIN { printf "%.0f", b / (us / 1e6) }')

raw_bytes_per_s=$("$bench" --benchmark_filter='BM_RawUploadPiece' --benchmark_min_time=0.5 \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
  awk -F, '/_median"/ { printf "%.0f", $6 }')

echo "Modhaul load @manifest of the 8 MiB set ($set_bytes bytes in 16 archives):"
echo "  wall clock:    median $(ms "$load_us") of $load_reps runs = $(awk -v r="$wall_bytes_per_s" 'BEGIN { printf "%.1f MB/s", r / 1e6 }')"
echo "  printed rate:  median ~$printed_bps bps = $(awk -v r="$printed_bps" 'BEGIN { printf "%.1f MB/s", r / 8e6 }') (whole seconds: coarse)"
echo "  raw baseline:  $(awk -v r="$raw_bytes_per_s" 'BEGIN { printf "%.1f MB/s", r / 1e6 }') (BM_RawUploadPiece, median of 3)"
echo "  wall / raw:    $(awk -v a="$wall_bytes_per_s" -v b="$raw_bytes_per_s" 'BEGIN { printf "%.2fx", a / b }')"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
