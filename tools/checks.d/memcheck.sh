#!/usr/bin/env bash
# The native test suite once under valgrind's memcheck: every test
# executable of the default build, with no leak and no invalid access.
# Each executable is bounded in time. Left out are the executables that
# replace the allocator themselves (the validator's tests, which count
# allocations, and the *_allocation_test suites, which make allocations
# fail): memcheck puts its own allocator in place of theirs, so they could
# not test what they test. Left out too are the player's tests: they run
# JACK clients of their own in the test process, and valgrind slows those
# callbacks past the server's deadlines, so the server drops them and the
# test fails for a reason that is not the code under test (the player
# itself runs in a child process, outside valgrind, in those tests).
set -uo pipefail
cd "$(dirname "$0")/../.."

build=build/${MEMCHECK_PRESET:-default}
if ! command -v valgrind >/dev/null; then
  echo "memcheck: FAIL valgrind is not installed (tools/setup.sh installs it)"
  exit 1
fi
if [ ! -d "$build" ]; then
  echo "memcheck: FAIL $build has not been built"
  exit 1
fi

mapfile -t tests < <(find "$build" -path "$build/_googletest" -prune -o \
  -type f -executable \( -name '*_test' -o -name '*_tests' \) -print | sort)
if [ ${#tests[@]} -eq 0 ]; then
  echo "memcheck: FAIL no test executables in $build"
  exit 1
fi

logs="$build/memcheck"
mkdir -p "$logs"

# valgrind runs a program on one core, so as many run at once as there are
# cores (MEMCHECK_JOBS to choose). Each run leaves its exit status in
# $logs/NAME.status and its report in $logs/NAME.log.
parallel=${MEMCHECK_JOBS:-$(nproc 2>/dev/null || echo 2)}
start_run() {
  local name=$1
  shift
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n
  done
  rm -f "$logs/$name.status"
  "$@" &
}

# A test executable, run from its own folder as ctest does: the tests find
# their plug-ins by absolute path.
run_test() {
  local name=$1 test=$2
  (cd "$(dirname "$test")" &&
    timeout "${MEMCHECK_SECONDS:-600}" valgrind --tool=memcheck \
      --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
      --show-leak-kinds=definite,indirect --track-origins=no \
      --suppressions="$OLDPWD/tools/checks.d/memcheck.supp" \
      --log-file="$OLDPWD/$logs/$name.log" "./$name" --gtest_brief=1 >/dev/null 2>&1)
  echo $? >"$logs/$name.status"
}

# A fuzz target's replay of its seed corpus and regression inputs.
run_replay() {
  local name=$1 target=$2
  timeout "${MEMCHECK_SECONDS:-600}" valgrind --tool=memcheck \
    --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect \
    --log-file="$logs/$name.log" "$target" "tools/fuzz/corpus/$name" \
    "tools/fuzz/regressions/$name" >/dev/null 2>&1
  echo $? >"$logs/$name.status"
}

runs=()
for test in "${tests[@]}"; do
  name=$(basename "$test")
  case "$name" in
    validator_test | *_allocation_test | patchbay_play_tests) continue ;;
  esac
  runs+=("$name")
  start_run "$name" run_test "$name" "$test"
done
replays=()
for target in "$build"/tools/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  replays+=("$name")
  start_run "$name" run_replay "$name" "$target"
done
wait

failed=()
report() {
  local name=$1 what=$2 status
  status=$(cat "$logs/$name.status" 2>/dev/null || echo "none")
  if [ "$status" = 0 ]; then
    echo "memcheck: PASS $name$what"
  else
    failed+=("$name")
    echo "memcheck: FAIL $name$what (exit status $status); log: $logs/$name.log"
    grep -E "Invalid|uninitialised|definitely lost|indirectly lost|Process terminating" \
      "$logs/$name.log" | head -5
  fi
}
for name in "${runs[@]}"; do report "$name" ""; done
for name in "${replays[@]}"; do report "$name" " (replay)"; done

if [ ${#failed[@]} -gt 0 ]; then
  echo "memcheck: failing: ${failed[*]}"
  exit 1
fi
echo "memcheck: every test executable run is clean under memcheck"
