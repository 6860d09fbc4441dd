#!/usr/bin/env bash
# Builds every preset and runs every test: native, 32-bit Linux, 32-bit
# Windows under Wine, and the sanitizer build. Extra checks (validator,
# fuzzers, memcheck, cross-target comparison) run from tools/checks.d/ when
# present. Prints one closing line "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
presets=(${KETRA_PRESETS:-default linux-x86 win32 sanitize})
passed=0
failed=0
failures=()

run_step() {
  local name=$1
  shift
  echo "==== $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$name")
  fi
}

for preset in "${presets[@]}"; do
  run_step "configure $preset" cmake --preset "$preset" -Wno-dev
  run_step "build $preset" cmake --build --preset "$preset" -j "$jobs"
  run_step "test $preset" ctest --preset "$preset"
done

if [ -d tools/checks.d ]; then
  for check in tools/checks.d/*.sh; do
    [ -e "$check" ] || continue
    run_step "check $(basename "$check" .sh)" bash "$check"
  done
fi

# The failed tests' own output, again at the end where a log's tail shows
# it: the last lines of each, for a few tests a preset.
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
