#!/bin/sh
# Builds the project and passes every test, then builds and runs the whole
# test suite once more with AddressSanitizer and UndefinedBehaviorSanitizer,
# and the threaded tests with ThreadSanitizer. Exits nonzero on any failure.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

run_tests() {
	folder=$1
	shift
	(cd "$top/$folder" && ctest --output-on-failure --parallel "$jobs" "$@")
}

echo "== build and test"
"$top/scripts/build.sh" build -DTOLVAR_WERROR=ON
run_tests build

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
"$top/scripts/build.sh" build-asan -DTOLVAR_SANITIZE=address,undefined -DTOLVAR_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan

echo "== ThreadSanitizer (threaded tests)"
"$top/scripts/build.sh" build-tsan -DTOLVAR_SANITIZE=thread -DTOLVAR_BENCH=OFF "-DTOLVAR_TEST_AREAS=library"
TSAN_OPTIONS=halt_on_error=1 run_tests build-tsan -L threads

echo "== all tests passed"
