#!/usr/bin/env bash
# Fails when a source file includes a project header from a floor above its
# own. Floors, lowest first: base; files and platform; link; api; cli.
# handheld/ stands apart: base, files and the endpoint protocol's shared
# pieces (frame codec, socket and directory helpers). tests/, bench/ and
# fuzz/ may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."

allowed() {  # allowed <folder of the including file> <included path>
  local from=$1 inc=$2 to=${2%%/*}
  [ "$from" = "$to" ] && return 0
  case "$from:$to" in
    *:base) return 0 ;;
    link:platform) return 0 ;;
    api:files | api:platform | api:link) return 0 ;;
    cli:api) return 0 ;;
    handheld:files) return 0 ;;
  esac
  case "$from:$inc" in
    handheld:platform/frame.h | handheld:platform/endpoint/endpoint_socket.h | handheld:platform/endpoint/endpoint_dir.h) return 0 ;;
  esac
  return 1
}

bad=0
while IFS= read -r file; do
  from=${file%%/*}
  while IFS= read -r inc; do
    [ -e "$inc" ] || continue  # a system header or one beside the file
    if ! allowed "$from" "$inc"; then
      echo "$file includes $inc: $from/ may not include from ${inc%%/*}/" >&2
      bad=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files -co --exclude-standard -- 'base/*' 'files/*' 'platform/*' 'link/*' 'api/*' 'cli/*' 'handheld/*' |
         grep -E '\.(c|cc|cpp|h)$')
[ "$bad" -eq 0 ] && echo "includes: every include runs down the floors"
exit "$bad"
