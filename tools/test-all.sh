#!/usr/bin/env bash
# Builds every preset and runs every test: native, 32-bit Linux, 32-bit
# Windows under Wine, and the sanitizer build. Extra checks (validator,
# fuzzers, memcheck, cross-target comparison) run from tools/checks.d/ when
# present. Prints the time of each step and one closing line "N passed, N
# failed".
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
presets=(${KETRA_PRESETS:-default linux-x86 win32 sanitize})
passed=0
failed=0
failures=()

timings=()
run_step() {
  local name=$1
  shift
  echo "==== $name"
  local began=$SECONDS
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$name")
  fi
  timings+=("$(printf '%5d s  %s' $((SECONDS - began)) "$name")")
}

# The failed tests' own output, the last lines of each for a few tests of a
# preset: shown again at the end, where a log's tail has it.
show_failed_tests() {
  local preset=$1
  local dir="build/$preset/Testing/Temporary"
  [ -s "$dir/LastTestsFailed.log" ] || return 0
  echo "==== failed tests of $preset"
  local shown=0 number name
  while IFS=: read -r number name; do
    if [ "$shown" -ge 4 ]; then
      echo "--- (and more: $dir/LastTestsFailed.log)"
      break
    fi
    echo "--- $name"
    awk -v n="$number" '
      $0 ~ "^" n "/[0-9]+ Test: " { inside = 1; next }
      inside && /^<end of output>/ { exit }
      inside && printing { print }
      inside && /^Output:/ { getline; printing = 1 }
    ' "$dir/LastTest.log" | tail -n 25
    shown=$((shown + 1))
  done < "$dir/LastTestsFailed.log"
}

# The tests labelled jack or hosts play in real time against a server on a
# machine that other work may hold up. Where only such tests fail, they run
# once more; their first failures stay in the log (and are named again at
# the end), and the step fails if they fail again. A failure of any other
# test fails the step at once.
reruns=()
run_tests() {
  local preset=$1
  # Listed first: a listing leaves an empty log of its own behind.
  local realtime
  realtime=$(ctest --preset "$preset" -N -L '^(jack|hosts)$' |
    sed -n 's/^ *Test *#\([0-9]*\):.*/\1/p')
  ctest --preset "$preset" && return 0
  local failed_log="build/$preset/Testing/Temporary/LastTestsFailed.log"
  [ -s "$failed_log" ] || return 1
  local number name
  while IFS=: read -r number name; do
    grep -qx "$number" <<<"$realtime" || return 1
  done <"$failed_log"
  show_failed_tests "$preset"
  while IFS=: read -r number name; do
    reruns+=("$preset: $name")
  done <"$failed_log"
  echo "==== test $preset: only tests that play in real time failed; once more"
  ctest --preset "$preset" --rerun-failed
}

for preset in "${presets[@]}"; do
  run_step "configure $preset" cmake --preset "$preset" -Wno-dev
  run_step "build $preset" cmake --build --preset "$preset" -j "$jobs"
  run_step "test $preset" run_tests "$preset"
done

if [ -d tools/checks.d ]; then
  for check in tools/checks.d/*.sh; do
    [ -e "$check" ] || continue
    run_step "check $(basename "$check" .sh)" bash "$check"
  done
fi

echo "==== time of each step"
printf '%s\n' "${timings[@]}"
if [ ${#reruns[@]} -gt 0 ]; then
  echo "==== run a second time, after failing once:"
  printf '  %s\n' "${reruns[@]}"
fi
if [ ${#failures[@]} -gt 0 ]; then
  for preset in "${presets[@]}"; do
    case " ${failures[*]} " in
      *" test $preset "*) show_failed_tests "$preset" ;;
    esac
  done
  echo "failed steps: ${failures[*]}"
fi
echo "test-all: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
