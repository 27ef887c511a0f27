#!/usr/bin/env bash
# Builds one benchmark driver (if needed) and runs it offscreen.
#   bench/driver.sh TARGET PATH-IN-BUILD [build-dir] [driver options...]
set -euo pipefail
cd "$(dirname "$0")/.."
target=$1
path=$2
shift 2
build=${1:-build}
shift || true
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S . -B "$build" -G Ninja -DFLASHMERE_WERROR=ON
fi
cmake --build "$build" -j2 --target "$target" >/dev/null
QT_QPA_PLATFORM=offscreen "$build/$path" "$@"
