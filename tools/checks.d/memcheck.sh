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
failed=()
for test in "${tests[@]}"; do
  name=$(basename "$test")
  case "$name" in
    validator_test | *_allocation_test | patchbay_play_tests) continue ;;
  esac
  log="$logs/$name.log"
  arguments=(--gtest_brief=1)
  # Test executables find their plug-ins by absolute path; run each from
  # its own folder as ctest does.
  if (cd "$(dirname "$test")" &&
      timeout "${MEMCHECK_SECONDS:-600}" valgrind --tool=memcheck \
        --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
        --show-leak-kinds=definite,indirect --track-origins=no \
        --suppressions="$OLDPWD/tools/checks.d/memcheck.supp" \
        --log-file="$OLDPWD/$log" "./$name" "${arguments[@]}" >/dev/null 2>&1); then
    echo "memcheck: PASS $name"
  else
    status=$?
    failed+=("$name")
    echo "memcheck: FAIL $name (exit status $status); log: $log"
    grep -E "Invalid|uninitialised|definitely lost|indirectly lost|Process terminating" "$log" | head -5
  fi
done
# The fuzz targets' replay of their seed corpora and regression inputs.
for target in "$build"/tools/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  log="$logs/$name.log"
  if timeout "${MEMCHECK_SECONDS:-600}" valgrind --tool=memcheck \
      --error-exitcode=99 --leak-check=full \
      --errors-for-leak-kinds=definite,indirect \
      --log-file="$log" "$target" "tools/fuzz/corpus/$name" \
      "tools/fuzz/regressions/$name" >/dev/null 2>&1; then
    echo "memcheck: PASS $name (replay)"
  else
    status=$?
    failed+=("$name")
    echo "memcheck: FAIL $name replay (exit status $status); log: $log"
    grep -E "Invalid|uninitialised|definitely lost|indirectly lost" "$log" | head -5
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "memcheck: failing: ${failed[*]}"
  exit 1
fi
echo "memcheck: every test executable run is clean under memcheck"
