#!/usr/bin/env bash
# A first session with Modhaul: builds the tool, the library, the virtual
# handheld and the sample maker (not the tests), makes sample
# applications, starts a virtual handheld on a throwaway store and runs the
# real tool against it, then stops the handheld. What you see is the tool's
# own output (results on standard output, progress on standard error).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target Modhaul modhaul-handheld modhaul-make-samples

build=$root/build/dev
tool=$build/cli/Modhaul
handheld=$build/handheld/modhaul-handheld

# Samples, saved modules and the screenshot stay in $out; the endpoint
# directory and the handheld's store go away at the end.
out=$(mktemp -d /tmp/modhaul-demo.XXXXXX)
runtime=$(mktemp -d /tmp/modhaul-demo-run.XXXXXX)
chmod 700 "$runtime"
handheld_pid=
cleanup() {
  if [ -n "$handheld_pid" ]; then
    kill -TERM "$handheld_pid" 2>/dev/null || true
    wait "$handheld_pid" 2>/dev/null || true
  fi
  rm -rf "$runtime"
}
trap cleanup EXIT

"$build/files/modhaul-make-samples" "$out/samples"

export XDG_RUNTIME_DIR=$runtime
"$handheld" --store "$runtime/handheld.db" >"$runtime/ready" 2>"$out/handheld.log" &
handheld_pid=$!
for _ in $(seq 100); do
  grep -q ready "$runtime/ready" 2>/dev/null && break
  kill -0 "$handheld_pid" 2>/dev/null || { echo "the virtual handheld did not start:" >&2; cat "$out/handheld.log" >&2; exit 1; }
  sleep 0.1
done
grep -q ready "$runtime/ready" || { echo "the virtual handheld is not ready" >&2; exit 1; }
echo
cat "$runtime/ready"

# Runs the tool as a user would and shows its exit status when not 0.
run() {
  echo
  echo "\$ Modhaul $*"
  local status=0
  "$tool" "$@" || status=$?
  [ "$status" -eq 0 ] || echo "(exit status $status)"
}

cd "$out/samples"
run enum
run deviceinfo
run load hello.cod netlib.cod
run load game.cod
run load game.jad
run load --changed hello.cod netlib.cod game.cod
run dir -s -d
run info -d -s hello.cod game.cod
run siblinginfo game.cod hello.cod
mkdir -p "$out/saved"
cd "$out/saved"
run save game
echo "(the sibling set was saved as $out/saved/game.cod)"
unzip -l game.cod
cd "$out/samples"
run eventlog
run screenshot "$out/screen.bmp"
echo "(the screenshot is $out/screen.bmp)"
run erase hello
run wipe -a
run dir

echo
echo "Samples, the saved module and the screenshot are in $out"
echo "The programs are $tool and $handheld;"
echo "README.md (Install) tells how to install them or put them on your PATH."
