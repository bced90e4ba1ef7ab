#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test.
#   scripts/test.sh            every stage below
#   TS_QUICK=1 scripts/test.sh the main build and its tests only
#
# Stages, each timed (the times are listed at the end):
#   deps         the Debian packages (scripts/install-deps.sh)
#   build        the main build: gcc, RelWithDebInfo, in build/
#   tests        every ctest test in build/
#   clang-build  one clang build in build-clang/: everything with the address
#                and undefined-behaviour sanitizers, plus the fuzz targets,
#                and the locking checked: a field read or written without the
#                lock that guards it, or a function that needs a lock called
#                without it, fails the build (-Wthread-safety as errors)
#   asan-tests   every ctest test again in build-clang/, every program the
#                tests run a sanitized one
#   tsan-build   gcc with the thread sanitizer, the threaded suites only, in build-tsan/
#   tsan-tests   the threaded suites under the thread sanitizer
#   fuzz-smoke   a short run of each fuzz target from its seed corpus
#
# Two cores: the tests mostly wait on simulators and time-outs while a build
# keeps the cores busy, so the main tests run in the background while the
# two sanitizer builds compile and then beside the thread-sanitized tests
# (the tests hold with every core loaded); the address-sanitized tests and
# the fuzzing run alone. The sanitizer builds leave the
# benchmarks out and build at -O0 (clang) or -O1 (the thread sanitizer) with
# line tables only, which is what costs least in all.
#
# Another check that needs a build adds a stage with run_stage, or with
# start_stage and finish_stage to run in the background; a clang warnings
# check (such as -Wthread-safety) belongs in clang-build's flags.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
build=${BUILD_DIR:-build}
logs=$(mktemp -d)
timings=()
declare -A stage_pid stage_start

# On any exit, a stage still running in the background is stopped with
# everything it started.
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
cleanup() {
  local pid
  for pid in "${stage_pid[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then kill_tree "$pid"; fi
  done
  wait 2>/dev/null || true
  rm -rf "$logs"
}
trap cleanup EXIT

# run_stage NAME CMD...: runs in the foreground and notes how long it took.
run_stage() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  timings+=("$(printf '%-12s %5d s' "$name" $((SECONDS - start)))")
}

# start_stage NAME CMD...: runs in the background with its output in a log;
# finish_stage NAME waits for it, shows the log and stops the run when it failed.
start_stage() {
  local name=$1
  shift
  echo "== $name (in the background)"
  stage_start[$name]=$SECONDS
  "$@" >"$logs/$name.log" 2>&1 &
  stage_pid[$name]=$!
}
finish_stage() {
  local name=$1 status=0
  wait "${stage_pid[$name]}" || status=$?
  echo "== $name (output)"
  cat "$logs/$name.log"
  timings+=("$(printf '%-12s %5d s  (in the background)' "$name" $((SECONDS - stage_start[$name])))")
  if [ "$status" -ne 0 ]; then
    echo "== $name FAILED (status $status)"
    summary
    exit "$status"
  fi
}

summary() {
  echo "== stage times"
  printf '   %s\n' "${timings[@]}"
  echo "   total        $SECONDS s"
}

# configure DIR CMAKE-ARGS...: configures a build, with Ninja when it is
# installed (a build folder keeps the generator it was made with).
configure() {
  local dir=$1
  shift
  local generator=()
  if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
  cmake -S . -B "$dir" "${generator[@]}" "$@" >/dev/null
}

# ctest_in DIR [CTEST-ARGS...]: the tests of a build, two per core: most of
# a test's time is spent waiting on a simulator's pace or a time-out, and
# every test holds with the cores loaded.
ctest_in() {
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure -j"$((2 * jobs))" --timeout 600 "$@")
}

main_build() {
  configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j"$jobs"
}

run_stage deps bash scripts/install-deps.sh
run_stage build main_build
if [ "${TS_QUICK:-0}" = 1 ]; then
  run_stage tests ctest_in "$build"
  summary
  echo "== all tests passed"
  exit 0
fi
start_stage tests ctest_in "$build"

# The one clang build: the address and undefined-behaviour sanitizers on
# everything (every report ends the process that made it), and the fuzz
# targets over the same libraries. Clang's thread-safety analysis runs in the
# same compile, at no cost worth a build of its own: the marks are in
# platform/aStdMutex.h, and the lock order is in aLinkManagerInternal.h.
clang=${build}-clang
clang_build() {
  CC=clang CXX=clang++ configure "$clang" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g1" \
    -DTS_SANITIZE=address,undefined -DTS_FUZZ=ON -DTS_BUILD_BENCH=OFF
  cmake --build "$clang" -j"$jobs"
}
run_stage clang-build clang_build

# The threaded suites: FIFOs, the link engine, the link server, the client
# stream and the USB link (test_common), the module interface (test_module),
# threads and locks (test_platform) and the update flow (test_app).
tsan=${build}-tsan
tsan_labels='^(common|module|platform|app)$'
tsan_build() {
  configure "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" \
    -DTS_SANITIZE=thread -DTS_BUILD_BENCH=OFF
  cmake --build "$tsan" -j"$jobs" --target test_common test_module test_platform test_app
}
run_stage tsan-build tsan_build

# The threaded suites under the thread sanitizer run beside the rest of the
# main tests, which mostly wait on simulators, instead of the builds.
tsan_tests() {
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest_in "$tsan" -L "$tsan_labels"
}
start_stage tsan-tests tsan_tests
finish_stage tests
finish_stage tsan-tests

# The programs under the address sanitizer are slower, and some tests bound
# how long a peer may take: this stage runs with nothing of this run beside it.
# Reports go to files, so that one made by a program whose failure no test
# looks at (a simulator, at its exit) is seen too: any file there fails the
# run. (usb-sim sends the reports of what runs under it to standard error.)
reports=$logs/sanitizer-reports
asan_tests() {
  mkdir -p "$reports"
  local status=0
  ASAN_OPTIONS="log_path=$reports/asan" \
  UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1" \
    ctest_in "$clang" || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "-- sanitizer reports:"
    for f in "$reports"/*; do
      echo "-- $f"
      cat "$f"
    done
    return 1
  fi
  return "$status"
}
run_stage asan-tests asan_tests

# Last: fuzzing keeps both cores busy.
run_stage fuzz-smoke bash scripts/fuzz-smoke.sh "$clang/bin" "${TS_FUZZ_SECONDS:-10}" 2

summary
echo "== all tests passed"
