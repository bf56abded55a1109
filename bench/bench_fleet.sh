#!/bin/bash
# Figures of a fleet: N in-memory virtual handhelds attached at once, and
#   - `Modhaul enum`, `Modhaul enum --long`;
#   - `Modhaul -p<last PIN> deviceinfo` next to `-p<first PIN>` (a connect
#     that had to walk the handhelds would read every one listed before);
#   - `Modhaul --all deviceinfo`, with the default --jobs and with --jobs=N
#     (every handheld at once), and how many of its children failed;
#   - the CPU the handhelds spent on each (utime + stime from /proc).
#
#   bench/bench_fleet.sh [BUILD_DIR [HANDHELDS [REPETITIONS]]]
#
# BUILD_DIR defaults to build/release, HANDHELDS to 200, REPETITIONS (the
# median of which is shown) to 5. Everything runs in a private
# XDG_RUNTIME_DIR under $TMPDIR (default /tmp).
set -euo pipefail

build=${1:-build/release}
count=${2:-200}
reps=${3:-5}
tool=$build/cli/Modhaul
handheld=$build/handheld/modhaul-handheld
for program in "$tool" "$handheld"; do
  if [ ! -x "$program" ]; then
    echo "bench_fleet.sh: $program is missing; build the release preset first" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/modhaul-fleet-bench-XXXXXX")
source "$(dirname "$0")/bench_lib.sh"
trap end_background EXIT
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
export LD_LIBRARY_PATH=$build/api${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

first=$(( 0x30000001 ))
last=$(( first + count - 1 ))
for pin in $(seq "$first" "$last"); do
  "$handheld" --pin "$pin" --store :memory: -q >/dev/null 2>&1 &
  bench_pids+=($!)
done
for _ in $(seq 100); do
  [ "$(ls "$XDG_RUNTIME_DIR/modhaul" 2>/dev/null | wc -l)" -ge "$count" ] && break
  sleep 0.1
done
listed=$("$tool" enum | wc -l)
if [ "$listed" -ne "$count" ]; then
  echo "bench_fleet.sh: $listed of $count handhelds listed" >&2
  exit 1
fi

# CPU of all handhelds so far, in clock ticks.
handheld_ticks() {
  local total=0 fields
  for pid in "${bench_pids[@]}"; do
    read -r -a fields <"/proc/$pid/stat"
    total=$(( total + fields[13] + fields[14] ))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# Prints: label, median and minimum wall time, handheld CPU per run.
row() {
  local label=$1
  shift
  local before after times
  before=$(handheld_ticks)
  times=$(for _ in $(seq "$reps"); do run_us "$@"; done)
  after=$(handheld_ticks)
  awk -v label="$label" -v med="$(median <<<"$times")" -v min="$(minimum <<<"$times")" \
      -v cpu="$(( (after - before) * 1000 / hz / reps ))" \
      'BEGIN { printf "%-34s %9.1f %9.1f %9d\n", label, med / 1000, min / 1000, cpu }'
}

# --all: the same, and how many children failed in the last run (a failed
# child does not end the script here: counting them is the point).
all_row() {
  local label=$1
  shift
  local before after times failed
  before=$(handheld_ticks)
  times=$(for _ in $(seq "$reps"); do
    start=${EPOCHREALTIME/./}
    "$tool" --all "$@" deviceinfo >"$work/out" 2>"$work/err" || true
    end=${EPOCHREALTIME/./}
    echo $(( end - start ))
  done)
  after=$(handheld_ticks)
  failed=$(tail -1 "$work/err" | sed -n 's/.* \([0-9]*\) failed.*/\1/p')
  awk -v label="$label" -v med="$(median <<<"$times")" -v min="$(minimum <<<"$times")" \
      -v cpu="$(( (after - before) * 1000 / hz / reps ))" -v failed="${failed:-?}" \
      'BEGIN { printf "%-34s %9.1f %9.1f %9d   %s failed\n", label, med / 1000, min / 1000, cpu, failed }'
}

echo "$count handhelds; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-34s %9s %9s %9s\n" "" "median ms" "min ms" "hh CPU ms"
row "enum" "$tool" enum
row "enum --long" "$tool" enum --long
row "deviceinfo, first handheld" "$tool" -p"$(printf '0x%x' "$first")" deviceinfo
row "deviceinfo, last handheld" "$tool" -p"$(printf '0x%x' "$last")" deviceinfo
all_row "--all deviceinfo"
all_row "--all --jobs=$count deviceinfo" --jobs="$count"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
