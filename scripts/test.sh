#!/usr/bin/env bash
# Builds and runs every test: the dev build with all tests, then the install
# stage (scripts/test_install.sh), the asan build with all tests, the release
# build with the benchmarks (built, not run), the tsan build with the threaded
# component tests, then each fuzz target for a bounded time on its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/check_includes.sh
jobs=$(nproc)
fuzz_seconds=${MODHAUL_FUZZ_SECONDS:-30}

for preset in dev asan; do
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
  if [ "$preset" = dev ]; then
    echo "== install (staged prefix, consumers, man pages, completion, Debian packages) =="
    bash scripts/test_install.sh
  fi
done

echo "== release (the benchmarks build; they are run by hand, see bench/README.md) =="
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target bench_files bench_link bench_transfer bench_transfer_e2e transfer_peer

echo "== tsan (threaded component tests) =="
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target platform_test link_test api_socket_test
TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan -R '^(platform|link|api_socket)_test$'

echo "== fuzz (${fuzz_seconds}s each) =="
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "-- $name"
  log="$work.log"
  if ! "$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$work" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$name failed: the crashing input is named in the lines above" >&2
    exit 1
  fi
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units)' "$log" || tail -n 3 "$log"
  rm -rf "$work" "$log"
done
echo "all test stages passed"
