#!/bin/sh
# Builds the project and passes every test, then builds and runs the whole
# test suite once more with AddressSanitizer and UndefinedBehaviorSanitizer,
# and the threaded tests with ThreadSanitizer. Exits nonzero on any failure.
#
# For each stage it says what it built and ran, how many tests passed and how
# long it took. The full output of a stage is kept in its build folder
# (build.log, test.log); what is printed is what failed: compiler messages,
# the output of failing tests, and the summary. TOLVAR_TEST_JOBS sets how many
# tests run at once (default: one per processor).
#
# test.sh [STAGE...] runs only the stages named: plain, asan, tsan (default
# all three, in that order). TOLVAR_TEST_LABEL=threads runs only the threaded
# tests in each stage.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TOLVAR_TEST_JOBS:-$(nproc)}
stages=${*:-plain asan tsan}
for stage in $stages; do
	case $stage in
	plain | asan | tsan) ;;
	*)
		echo "test.sh: unknown stage $stage (plain, asan or tsan)" >&2
		exit 2
		;;
	esac
done
label=${TOLVAR_TEST_LABEL:+-L $TOLVAR_TEST_LABEL}

# build FOLDER CMAKE-OPTION...: builds FOLDER with scripts/build.sh.
build() {
	folder=$1
	shift
	mkdir -p "$top/$folder"
	log=$top/$folder/build.log
	echo "build: $folder ${*:-(base options)}"
	if ! "$top/scripts/build.sh" "$folder" "$@" >"$log" 2>&1; then
		# Everything but the progress lines: the messages that stopped it.
		grep -v '^\[[0-9]*/[0-9]*\] ' "$log" >&2 || true
		echo "build: $folder failed (full output: $log)" >&2
		exit 1
	fi
}

# run_tests FOLDER CTEST-OPTION...: runs the tests of FOLDER.
run_tests() {
	folder=$1
	shift
	log=$top/$folder/test.log
	echo "test: $folder ctest --parallel $jobs $*"
	start=$(date +%s)
	status=0
	(cd "$top/$folder" && ctest --output-on-failure --parallel "$jobs" "$@") >"$log" 2>&1 || status=$?
	# Everything but the lines of tests that started or passed.
	grep -v -E '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$|^$' "$log" |
		sed 's/^/    /' || true
	echo "test: $folder took $(($(date +%s) - start)) s (full output: $log)"
	if [ "$status" -ne 0 ]; then
		echo "test: $folder failed" >&2
		exit "$status"
	fi
}

for stage in $stages; do
	case $stage in
	plain)
		echo "== build and test"
		build build
		run_tests build $label
		;;
	asan)
		echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
		build build-asan -DTOLVAR_SANITIZE=address,undefined -DTOLVAR_BENCH=OFF
		ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan $label
		;;
	tsan)
		echo "== ThreadSanitizer (threaded tests)"
		build build-tsan -DTOLVAR_SANITIZE=thread -DTOLVAR_BENCH=OFF "-DTOLVAR_TEST_AREAS=library;channel"
		# A sanitized process waits a second at exit by default
		# (atexit_sleep_ms) for other threads to report; the tests' many
		# short children need no such wait.
		TSAN_OPTIONS=halt_on_error=1:atexit_sleep_ms=0 run_tests build-tsan -L threads
		;;
	esac
done

echo "== all tests passed: $stages"
