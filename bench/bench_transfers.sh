#!/bin/bash
# Transfers at the limit, in one run: every row as a ratio to the raw
# socketpair figure measured in the same rounds, first on the machine as it
# is ("idle"), then with a nice'd busy loop taking the other core ("busy").
#
#   bench/bench_transfers.sh [BUILD_DIR [ROUNDS]]
#   MODES="idle busy pinned" bench/bench_transfers.sh ...
#
# MODES (default "idle busy") may add "pinned": every process of the mode
# (raw's pair, the servers, the tool) on CPU 0. Which of its two states a
# stop-and-wait pair lands in is the scheduler's choice (see the note at the
# end of each mode); pinned, every row runs in the same one, so that two
# builds compare by their code.
#
# BUILD_DIR defaults to build/release; it needs cli/Modhaul, api/libmodhaul.so,
# handheld/modhaul-handheld, bench/bench_transfer_e2e and bench/transfer_peer:
#   cmake --preset release
#   cmake --build --preset release --target Modhaul modhaul-handheld \
#       bench_transfer_e2e transfer_peer
# ROUNDS (default 5, at least 5) rounds per mode; each round runs every row
# once, so that the raw figure and the rows share the machine's state. Shown:
# median and minimum over the rounds, the ratio of the medians and of the
# minima to raw, the load average at the start and end of each mode.
#
# Rows (the module set is the 8 MiB one of bench_transfer_e2e: 16 sibling
# archives of four modules, 4160 pieces of at most 2040 bytes):
#   raw upload / download   transfer_peer raw: two processes on a socketpair
#                           exchange the set's number of pieces, stop and wait
#   load, minimal endpoint  `Modhaul load @set.txt` against transfer_peer's
#                           plain-C endpoint (the tool, the library and its
#                           component are all that is measured)
#   load, handheld memory   the same against `modhaul-handheld --store :memory:`
#   load, handheld file     the same against a store file in $STORE_DIR
#   save, handheld memory   `Modhaul save` of the 16 applications (against raw
#                           download)
#   1000 into 16000         `Modhaul load` of 1000 small modules into a file
#                           store that holds 16000, per module, against the
#                           same load into an empty file store (the 1000 are
#                           erased again between rounds, untimed)
#   info -s                 `Modhaul info -s` on a 255-member sibling archive
#                           whose members all name the 255 as siblings, and
#                           plain `Modhaul info` on it
# and once per mode the peak resident size of the tool for the 8 MiB load and
# save (/usr/bin/time).
#
# Files go to $TMPDIR (default /tmp; TMPDIR=/dev/shm keeps the saves off the
# disk); store files to $STORE_DIR (default /var/tmp, a disk, so that syncs
# cost what they cost). Times are wall clock, taken with bash's EPOCHREALTIME
# (no clock program in the measured time).
set -euo pipefail

build=$(cd "${1:-build/release}" && pwd)
rounds=${2:-5}
if [ "$rounds" -lt 5 ]; then rounds=5; fi
tool=$build/cli/Modhaul
handheld=$build/handheld/modhaul-handheld
files_bench=$build/bench/bench_transfer_e2e
peer=$build/bench/transfer_peer
for program in "$tool" "$handheld" "$files_bench" "$peer"; do
  if [ ! -x "$program" ]; then
    echo "bench_transfers.sh: $program is missing; build the release preset first" >&2
    exit 2
  fi
done
# The tool finds the library of its own build directory.
export LD_LIBRARY_PATH=$build/api${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

work=$(mktemp -d "${TMPDIR:-/tmp}/modhaul-transfers-XXXXXX")
stores=$(mktemp -d "${STORE_DIR:-/var/tmp}/modhaul-stores-XXXXXX")
server_pids=()
busy_pid=
stop_servers() {
  local pid
  for pid in "${server_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  server_pids=()
}
stop_busy() {
  if [ -n "$busy_pid" ]; then
    kill "$busy_pid" 2>/dev/null || true
    wait "$busy_pid" 2>/dev/null || true
    busy_pid=
  fi
}
cleanup() {
  stop_busy
  stop_servers
  rm -rf "$work" "$stores"
}
trap cleanup EXIT

fail() {
  echo "bench_transfers.sh: $*" >&2
  exit 1
}

source "$(dirname "$0")/bench_lib.sh"
median_of() { median <"$1"; }
min_of() { minimum <"$1"; }

# Each server gets its own runtime directory, so that the tool's enumeration
# meets only the endpoint under test.
# start_server NAME PIN COMMAND...: starts it and waits for its ready line.
start_server() {
  local name=$1 pin=$2
  shift 2
  local run=$work/run-$name
  mkdir -p -m 700 "$run"
  mkdir -p -m 700 "$run/modhaul"
  XDG_RUNTIME_DIR=$run "$@" >"$work/$name.out" 2>"$work/$name.err" &
  server_pids+=($!)
  for _ in $(seq 300); do
    grep -q ready "$work/$name.out" 2>/dev/null && return 0
    sleep 0.05
  done
  cat "$work/$name.err" >&2
  fail "$name did not get ready"
}

# tool NAME PIN ARGS...: the tool against server NAME.
tool() {
  local name=$1 pin=$2
  shift 2
  XDG_RUNTIME_DIR=$work/run-$name "$tool" "-p$pin" "$@"
}

echo "bench_transfers.sh: $(nproc) cores, build $build, $rounds rounds per mode"
"$files_bench" --write-files "$work/files" 17000 >/dev/null
files=$work/files
pieces=$(cat "$files/set-pieces.txt")
head -16000 "$files/many.txt" >"$files/fill.txt"
tail -1000 "$files/many.txt" >"$files/thousand.txt"
thousand_names=()
for i in $(seq 16000 16999); do thousand_names+=("m$i"); done
save_names=()
for a in $(seq 0 15); do save_names+=("app$a-part0"); done

# The store of 16000 modules is filled once and copied for each mode. With
# FULL_STORE set, a store file there is used instead of filling one (and a
# store filled here is kept there for the next run).
if [ -n "${FULL_STORE:-}" ] && [ -s "$FULL_STORE" ]; then
  cp "$FULL_STORE" "$stores/full-template.db"
  echo "the store of 16000 modules: a copy of $FULL_STORE"
else
  fill_start=${EPOCHREALTIME/./}
  start_server fill 0x2a000010 "$handheld" --pin 0x2a000010 --store "$stores/full-template.db" -q
  run_us tool fill 0x2a000010 load "@$files/fill.txt" >/dev/null
  stop_servers
  fill_end=${EPOCHREALTIME/./}
  echo "filling a store with 16000 modules: $(( (fill_end - fill_start) / 1000000 )) s (one load @manifest)"
  if [ -n "${FULL_STORE:-}" ]; then cp "$stores/full-template.db" "$FULL_STORE"; fi
fi

# ms TIME_US: a time in milliseconds.
ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }

# row LABEL FILE [RAW_FILE GOAL]: median, minimum, and the ratios to raw.
row() {
  local label=$1 file=$2 raw=${3:-} goal=${4:-}
  local med min
  med=$(median_of "$file")
  min=$(min_of "$file")
  if [ -n "$raw" ]; then
    local raw_med raw_min
    raw_med=$(median_of "$raw")
    raw_min=$(min_of "$raw")
    printf "%-44s %9s %9s %8s %8s  %s\n" "$label" "$(ms "$med")" "$(ms "$min")" \
      "$(awk -v r="$raw_med" -v t="$med" 'BEGIN { printf "%.2f", r / t }')" \
      "$(awk -v r="$raw_min" -v t="$min" 'BEGIN { printf "%.2f", r / t }')" "$goal"
  else
    printf "%-44s %9s %9s %8s %8s  %s\n" "$label" "$(ms "$med")" "$(ms "$min")" "" "" "$goal"
  fi
}

run_mode() {
  local mode=$1
  local d=$work/$mode
  mkdir -p "$d/saved"
  # Children inherit the script's CPU affinity: pinning the script pins
  # everything the mode starts, with no wrapper in the measured time.
  if [ "$mode" = pinned ]; then taskset -pc 0 $$ >/dev/null; fi
  cp "$stores/full-template.db" "$stores/full-$mode.db"
  # The copy goes to the disk now, not at the store's first checkpoint.
  sync "$stores/full-$mode.db"
  start_server minimal 0x2a000020 "$peer" endpoint 0x2a000020
  start_server memory 0x2a000021 "$handheld" --pin 0x2a000021 --store :memory: -q
  start_server file 0x2a000022 "$handheld" --pin 0x2a000022 --store "$stores/set-$mode.db" -q
  start_server full 0x2a000023 "$handheld" --pin 0x2a000023 --store "$stores/full-$mode.db" -q
  start_server empty 0x2a000024 "$handheld" --pin 0x2a000024 --store "$stores/empty-$mode.db" -q
  if [ "$mode" = busy ]; then
    nice -n 19 bash -c 'while :; do :; done' &
    busy_pid=$!
    sleep 1
  fi
  local load_start
  load_start=$(cut -d' ' -f1-3 /proc/loadavg)
  # The save needs the set on the handheld.
  run_us tool memory 0x2a000021 load "@$files/set.txt" >/dev/null
  for _ in $(seq "$rounds"); do
    "$peer" raw upload "$pieces" >>"$d/raw-up"
    "$peer" raw download "$pieces" >>"$d/raw-down"
    run_us tool minimal 0x2a000020 load "@$files/set.txt" >>"$d/load-minimal"
    run_us tool memory 0x2a000021 load "@$files/set.txt" >>"$d/load-memory"
    run_us tool file 0x2a000022 load "@$files/set.txt" >>"$d/load-file"
    (cd "$d/saved" && run_us tool memory 0x2a000021 save "${save_names[@]}") >>"$d/save-memory"
    for store in full empty; do
      local pin=0x2a000023
      [ "$store" = empty ] && pin=0x2a000024
      run_us tool "$store" "$pin" load "@$files/thousand.txt" | awk '{ print $1 / 1000 }' >>"$d/thousand-$store"
      run_us tool "$store" "$pin" erase "${thousand_names[@]}" >/dev/null
    done
    run_us "$tool" info -s "$files/sibling255.cod" >>"$d/info-s"
    run_us "$tool" info "$files/sibling255.cod" >>"$d/info"
  done
  local load_kib save_kib
  load_kib=$( { XDG_RUNTIME_DIR=$work/run-minimal /usr/bin/time -f %M "$tool" -p0x2a000020 load \
    "@$files/set.txt" >/dev/null 2>"$d/time-load"; } ; tail -1 "$d/time-load")
  save_kib=$( { cd "$d/saved" && XDG_RUNTIME_DIR=$work/run-memory /usr/bin/time -f %M "$tool" -p0x2a000021 \
    save "${save_names[@]}" >/dev/null 2>"$d/time-save"; } ; tail -1 "$d/time-save")
  for a in $(seq 0 15); do
    cmp -s "$d/saved/app$a-part0.cod" "$files/set/app$a.cod" ||
      [ "$(stat -c %s "$d/saved/app$a-part0.cod")" = "$(stat -c %s "$files/set/app$a.cod")" ] ||
      fail "saved app$a differs in size from the loaded archive"
  done
  local load_end
  load_end=$(cut -d' ' -f1-3 /proc/loadavg)
  stop_busy
  stop_servers
  if [ "$mode" = pinned ]; then taskset -pc "0-$(( $(nproc) - 1 ))" $$ >/dev/null; fi

  echo
  echo "== $mode: load average $load_start at the start, $load_end at the end"
  printf "%-44s %9s %9s %8s %8s  %s\n" "row" "median" "min" "x raw" "x raw" "goal"
  printf "%-44s %9s %9s %8s %8s  %s\n" "" "ms" "ms" "(median)" "(min)" ""
  row "raw upload: $pieces pieces" "$d/raw-up"
  row "raw download: $pieces pieces" "$d/raw-down"
  row "load 8 MiB, minimal C endpoint" "$d/load-minimal" "$d/raw-up" ">= 0.80"
  row "load 8 MiB, handheld --store :memory:" "$d/load-memory" "$d/raw-up" ">= 0.60"
  row "load 8 MiB, handheld file store" "$d/load-file" "$d/raw-up" ">= 0.50"
  row "save 8 MiB, handheld --store :memory:" "$d/save-memory" "$d/raw-down" ">= 0.60"
  printf "%-44s %9s %9s %8s %8s  %s\n" "1000 modules into 16000, per module" \
    "$(awk -v v="$(median_of "$d/thousand-full")" 'BEGIN { printf "%.3f", v / 1000 }')" \
    "$(awk -v v="$(min_of "$d/thousand-full")" 'BEGIN { printf "%.3f", v / 1000 }')" \
    "$(awk -v f="$(median_of "$d/thousand-full")" -v e="$(median_of "$d/thousand-empty")" \
      'BEGIN { printf "%.2fx", f / e }')" \
    "$(awk -v f="$(min_of "$d/thousand-full")" -v e="$(min_of "$d/thousand-empty")" \
      'BEGIN { printf "%.2fx", f / e }')" "<= 1.2x empty"
  printf "%-44s %9s %9s %8s %8s  %s\n" "1000 modules into empty, per module" \
    "$(awk -v v="$(median_of "$d/thousand-empty")" 'BEGIN { printf "%.3f", v / 1000 }')" \
    "$(awk -v v="$(min_of "$d/thousand-empty")" 'BEGIN { printf "%.3f", v / 1000 }')" "" "" ""
  row "info -s, 255-member sibling archive" "$d/info-s" "" "<= 5 ms"
  row "info, the same archive" "$d/info"
  echo "peak RSS of the tool: load 8 MiB ${load_kib} KiB, save 8 MiB ${save_kib} KiB"
  # On a virtual machine the raw pair itself runs either on one CPU (fast) or
  # on two whose wake-ups cost tens of microseconds (several times slower);
  # a median between those says little, and the minima compare better.
  local raw
  for raw in raw-up raw-down; do
    if awk -v m="$(median_of "$d/$raw")" -v n="$(min_of "$d/$raw")" 'BEGIN { exit !(m > 1.5 * n) }'; then
      echo "note: the $raw median is over 1.5 times its minimum: raw was slow in some rounds;" \
        "compare the minima"
    fi
  done
}

for mode in ${MODES:-idle busy}; do
  case $mode in
    idle | busy | pinned) run_mode "$mode" ;;
    *) fail "unknown mode $mode (idle, busy or pinned)" ;;
  esac
done
