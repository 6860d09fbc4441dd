#!/usr/bin/env bash
# The validator on the four plug-ins, with the 64-bit and the 32-bit Linux
# builds: no check may FAIL.
set -uo pipefail
cd "$(dirname "$0")/../.."

plugins=("Ketra Calder.sem" "Ketra Rennet.sem" "Ketra Marrow Arpeggiator.sem"
         "Dorn-Granor.sep")
status=0
for preset in ${VALIDATE_PRESETS:-default linux-x86}; do
  validate="build/$preset/tools/validator/ketra-validate"
  if [ ! -x "$validate" ]; then
    echo "validate: FAIL $preset: $validate was not built"
    status=1
    continue
  fi
  files=()
  for plugin in "${plugins[@]}"; do
    if [ -f "build/$preset/plugins/$plugin" ]; then
      files+=("build/$preset/plugins/$plugin")
    else
      echo "validate: FAIL $preset: build/$preset/plugins/$plugin is missing"
      status=1
    fi
  done
  [ ${#files[@]} -gt 0 ] || continue
  log="build/$preset/validate.log"
  if timeout 900 "$validate" "${files[@]}" >"$log" 2>&1; then
    echo "validate: PASS $preset ($(grep -c '  WARN  ' "$log") warnings; report in $log)"
  else
    echo "validate: FAIL $preset; report in $log:"
    grep -E "^[^ ]|  FAIL  " "$log"
    status=1
  fi
done
exit $status
