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

if [ ${#failures[@]} -gt 0 ]; then
  echo "failed steps: ${failures[*]}"
fi
echo "test-all: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
