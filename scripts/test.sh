#!/bin/sh
# Installs what is missing, builds everything and runs every test: once in a
# normal build with warnings as errors, once under AddressSanitizer and
# UndefinedBehaviorSanitizer; then the concurrency tests alone under
# ThreadSanitizer.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {
  dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DVORNELLE_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600)
}

echo "== Tests (RelWithDebInfo, warnings as errors)"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== Tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DVORNELLE_SANITIZE=address,undefined

# Only the tests that run calls side by side gain from ThreadSanitizer;
# building just them keeps this suite short. The system's libraries (the HTTP
# library, libarchive, glibc) are not instrumented: their own lazily built
# statics and internally locked state would be reported falsely, so races are
# looked for in our code only.
echo "== Concurrency tests (ThreadSanitizer)"
cmake -S . -B build-tsan -G Ninja -DVORNELLE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORNELLE_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target concurrency_test
(cd build-tsan &&
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1 \
    ctest -R '^ConcurrencyTest\.' --output-on-failure --timeout 600)
