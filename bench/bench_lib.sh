# Helpers shared by the command-line benchmark scripts; source it after
# setting `work` (a scratch directory of the script).

# Programs the script starts in the background (bench_pids+=($!)).
bench_pids=()
# Ends them and removes $work: `trap end_background EXIT` in scripts that
# have nothing else to clean up.
end_background() {
  if [ ${#bench_pids[@]} -gt 0 ]; then
    kill -TERM "${bench_pids[@]}" 2>/dev/null || true
    wait "${bench_pids[@]}" 2>/dev/null || true
  fi
  rm -rf "$work"
}

# Runs "$@" once with its output in $work/out and $work/err, and prints its
# wall-clock time in microseconds. A failing command ends the script: its
# time would mean nothing. (EPOCHREALTIME: no clock program is started
# around the command.)
run_us() {
  local start end
  start=${EPOCHREALTIME/./}
  if ! "$@" >"$work/out" 2>"$work/err"; then
    echo "$(basename "$0"): failed: $*" >&2
    tail -5 "$work/err" >&2
    exit 1
  fi
  end=${EPOCHREALTIME/./}
  echo $(( end - start ))
}

# Median and minimum of the numbers on standard input.
median() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
minimum() { sort -n | head -1; }
