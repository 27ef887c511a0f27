#!/usr/bin/env bash
# The whole test suite from a fresh machine: installs what is needed, builds
# with warnings as errors and runs every test.
#
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#
# FLASHMERE_SKIP_INSTALL=1 skips the package installation (already done).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=OFF
build=build
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=ON
  build=build-asan
fi

if [ "${FLASHMERE_SKIP_INSTALL:-0}" != 1 ]; then
  bash scripts/install-deps.sh
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFLASHMERE_WERROR=ON -DFLASHMERE_SANITIZE=$sanitize
cmake --build "$build" -j"$(nproc)"

if [ "$sanitize" = ON ]; then
  # Full unwinding at allocations, so leak reports (and their suppressions)
  # see through Qt libraries built without frame pointers.
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:fast_unwind_on_malloc=0
  export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
cd "$build"
ctest --output-on-failure --no-tests=error --parallel "${FLASHMERE_TEST_JOBS:-2}"
