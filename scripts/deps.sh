#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. As root it
# installs what is missing; otherwise it prints the one apt-get line.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
          libsqlite3-dev libssl-dev zlib1g-dev zip unzip python3
          pkg-config man-db dpkg-dev file lintian)
missing=()
# PNG screenshots and --json output of the tool.
packages+=(libpng-dev nlohmann-json3-dev)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "Missing packages. Run:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
