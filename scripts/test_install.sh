#!/usr/bin/env bash
# The install stage of CI: builds what gets installed (package preset:
# optimised, no tests), installs it into a staging prefix and checks, from
# that prefix alone, that a C program builds with pkg-config and a C++ program
# with find_package(Modhaul), that both and the staged Modhaul work against a
# virtual handheld started from the staged modhaul-handheld, that the man
# pages format without warnings and that bash completes "Modhaul -p<TAB>".
# Then it builds the Debian packages, lists them, runs lintian (no errors
# allowed), unpacks them into a throwaway root and runs the programs from
# there, and builds a project that takes Modhaul in with add_subdirectory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/deps.sh
jobs=$(nproc)
build=$root/build/package

work=$(mktemp -d /tmp/modhaul-install.XXXXXX)
prefix=$work/prefix
runtime=$work/run
mkdir -m 700 "$runtime"
export XDG_RUNTIME_DIR=$runtime
handheld_pids=()
cleanup() {
  local pid
  for pid in "${handheld_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

step() { echo "-- $*"; }
fail() { echo "test_install: $*" >&2; exit 1; }

# start_handheld <program> <pin> [library folder]: starts a virtual handheld
# with an in-memory store and waits (up to 10 s) for its ready line.
start_handheld() {
  local program=$1 pin=$2 libs=${3:-} ready=$work/ready-$2
  LD_LIBRARY_PATH=$libs "$program" --pin "$pin" --store :memory: >"$ready" 2>"$work/handheld-$pin.log" &
  handheld_pids+=($!)
  local i
  for ((i = 0; i < 100; i++)); do
    grep -q ready "$ready" 2>/dev/null && { cat "$ready"; return 0; }
    kill -0 "${handheld_pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/handheld-$pin.log" >&2
  fail "$program did not get ready"
}

# expect <text> <command...>: runs the command and fails unless it succeeds
# and its standard output contains text.
expect() {
  local text=$1 output
  shift
  output=$("$@") || fail "$* ended with status $?"
  printf '%s\n' "$output"
  grep -qF -- "$text" <<<"$output" || fail "$* did not print \"$text\""
}

step "release build of the installed targets"
cmake --preset package -DCMAKE_INSTALL_PREFIX=/usr/local >/dev/null
cmake --build --preset package -j "$jobs"
cmake --install "$build" --prefix "$prefix" >/dev/null
find "$prefix" -type f | sed "s|^$prefix/||" | sort

step "the staged programs use the staged library"
ldd "$prefix/bin/Modhaul" | grep -F "$prefix/bin/../lib/libmodhaul.so.1" ||
  fail "Modhaul does not find libmodhaul.so.1 in the staging prefix"
start_handheld "$prefix/bin/modhaul-handheld" 0x2100000a
expect 0x2100000a "$prefix/bin/Modhaul" enum

step "a C consumer built with pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
libdir=$(pkg-config --variable=libdir modhaul)
# shellcheck disable=SC2046  # the flags are meant to split
cc -std=c11 -Wall -Werror -o "$work/c_consumer" tests/install/c_consumer.c \
  $(pkg-config --cflags --libs modhaul) -Wl,-rpath,"$libdir"
expect "PIN 0x2100000a, 0 modules" "$work/c_consumer" 0x2100000a

step "modhaul.pc with an absolute library and header folder"
cmake --preset package -DCMAKE_INSTALL_PREFIX=/usr/local -DCMAKE_INSTALL_LIBDIR="$work/abs/lib64" \
  -DCMAKE_INSTALL_INCLUDEDIR="$work/abs/include" >/dev/null
cmake --install "$build" --component dev --prefix "$work/abs" >/dev/null
pc=$work/abs/lib64/pkgconfig/modhaul.pc
grep -qxF "libdir=$work/abs/lib64" "$pc" && grep -qxF "includedir=$work/abs/include" "$pc" ||
  fail "modhaul.pc names other folders: $(grep -E '^(libdir|includedir)=' "$pc" | tr '\n' ' ')"
cmake --preset package -DCMAKE_INSTALL_PREFIX=/usr/local -UCMAKE_INSTALL_LIBDIR -UCMAKE_INSTALL_INCLUDEDIR >/dev/null

step "a C++ consumer built with find_package(Modhaul)"
cmake -S tests/install -B "$work/cxx" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cxx" >/dev/null
expect "group stored, read back and deleted" "$work/cxx/cxx_consumer" 0x2100000a

step "Modhaul --version"
version=$("$prefix/bin/Modhaul" --version 2>&1) || fail "Modhaul --version failed: $version"
printf '%s\n' "$version"
grep -qF 1.0.0 <<<"$version" || fail "Modhaul --version does not name version 1.0.0"

step "man pages format without warnings"
for page in "$prefix"/share/man/man*/*.gz; do
  warnings=$(man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l $page failed"
  [ -z "$warnings" ] || { printf '%s\n' "$warnings" >&2; fail "man warns about $page"; }
  echo "$(basename "$page"): $(man -l "$page" 2>/dev/null | wc -l) lines"
done

step "bash completion"
start_handheld "$prefix/bin/modhaul-handheld" 0x2100000b
mkdir "$work/files"
touch "$work/files/app.cod" "$work/files/app.jad" "$work/files/notes.txt" "$work/files/shot.png"
# complete_line <words...>: what bash offers for the last word.
complete_line() {
  PATH="$prefix/bin:$PATH" bash --norc --noprofile -c '
    source "$1/share/bash-completion/completions/Modhaul"
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    "$(complete -p Modhaul | sed "s/.*-F \([^ ]*\).*/\1/")" Modhaul "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort' completion "$prefix" "$@"
}
pins=$(complete_line Modhaul -p)
printf 'Modhaul -p<TAB>: %s\n' $pins
[ "$pins" = "$(printf -- '-p0x2100000a\n-p0x2100000b')" ] || fail "Modhaul -p<TAB> did not offer both PINs"
files=$(cd "$work/files" && complete_line Modhaul load '')
[ "$files" = "$(printf 'app.cod\napp.jad')" ] || fail "Modhaul load <TAB> offered: $files"
words=$(complete_line Modhaul load --c)
[ "$words" = "--changed" ] || fail "Modhaul load --c<TAB> offered: $words"
words=$(cd "$work/files" && complete_line Modhaul load --changed --)
[ "$words" = "--dry-run" ] || fail "Modhaul load --changed --<TAB> offered: $words"
words=$(complete_line Modhaul save --)
[ "$words" = "--all-modules" ] || fail "Modhaul save --<TAB> offered: $words"
words=$(cd "$work/files" && complete_line Modhaul save --all-modules '')
[ -z "$words" ] || fail "Modhaul save --all-modules <TAB> offered: $words"
files=$(cd "$work/files" && complete_line Modhaul screenshot primary '')
[ "$files" = "shot.png" ] || fail "Modhaul screenshot primary <TAB> offered: $files"
# Words as bash splits them: --wait=5 is "--wait" "=" "5".
words=$(complete_line Modhaul --wait = 5 d)
[ "$words" = "$(printf 'debugmode\ndeletegroup\ndeviceinfo\ndir')" ] || fail "Modhaul --wait=5 d<TAB> offered: $words"
mkdir "$work/names"
touch "$work/names/c d.txt" "$work/names/[x].cod"
files=$(cd "$work/names" && complete_line Modhaul load @)
[ "$files" = "$(printf '@[x].cod\n@c d.txt')" ] || fail "Modhaul load @<TAB> offered: $files"
files=$(cd "$work/names" && complete_line Modhaul --pins = @c)
[ "$files" = "@c d.txt" ] || fail "Modhaul --pins=@c<TAB> offered: $files"
mkdir -p "$work/dirs/backup" && touch "$work/dirs/notes.txt"
folders=$(cd "$work/dirs" && complete_line Modhaul --into = '')
[ "$folders" = "backup" ] || fail "Modhaul --into=<TAB> offered: $folders"
files=$(cd "$work/dirs" && complete_line Modhaul --password-file = n)
[ "$files" = "notes.txt" ] || fail "Modhaul --password-file=n<TAB> offered: $files"

step "Debian packages"
cmake --preset package -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build --preset package -j "$jobs" >/dev/null
(cd "$build" && cpack -G DEB -B "$work/debs" >/dev/null) || fail "cpack failed"
for deb in "$work"/debs/*.deb; do
  echo "$(basename "$deb"):"
  dpkg-deb --field "$deb" Package Version Depends | sed 's/^/  /'
  dpkg-deb --contents "$deb" | awk '{print "  " $1 " " $6 $7 $8}'
done
lintian --fail-on error "$work"/debs/*.deb || fail "lintian reports errors"
# Programs built against the library ask for its ABI at this version or
# later, so that a later libmodhaul1 can replace it.
dpkg-deb -e "$work"/debs/libmodhaul1_*.deb "$work/control"
grep -qx 'libmodhaul 1 libmodhaul1 (>= [0-9.-]*)' "$work/control/shlibs" ||
  fail "libmodhaul1's shlibs: $(cat "$work/control/shlibs")"

step "the packages unpacked into a throwaway root"
debroot=$work/debroot
for deb in "$work"/debs/*.deb; do dpkg -x "$deb" "$debroot"; done
debbin=$debroot/usr/bin
deblib=$(dirname "$(find "$debroot/usr/lib" -name libmodhaul.so.1 | head -1)")
start_handheld "$debbin/modhaul-handheld" 0x2100000c
expect 0x2100000c env LD_LIBRARY_PATH="$deblib" "$debbin/Modhaul" enum
expect "PIN:             0x2100000c" env LD_LIBRARY_PATH="$deblib" "$debbin/Modhaul" -p0x2100000c deviceinfo

step "a project that takes Modhaul in with add_subdirectory"
cmake -S tests/install -B "$work/sub" -G Ninja -DMODHAUL_SOURCE_DIR="$root" >/dev/null
cmake --build "$work/sub" -j "$jobs" --target cxx_consumer >/dev/null
expect "group stored, read back and deleted" "$work/sub/cxx_consumer" 0x2100000c

echo "install stage passed"
