#!/usr/bin/env bash
# The same output on every target: renders the fixed scenarios with the
# default, linux-x86 and win32 builds (win32 under Wine) and compares the
# two 32-bit renderings with the native one, which must match to the bit.
set -uo pipefail
cd "$(dirname "$0")/../.."

reference_preset=${CROSSTARGET_REFERENCE:-default}
compare="build/$reference_preset/tools/crosstarget/crosstarget-compare"
status=0

render() {  # preset, output
  local preset=$1 output=$2 renderer
  renderer="build/$preset/tools/crosstarget/crosstarget-render"
  local windows=0
  if [ -f "$renderer.exe" ]; then
    renderer="$renderer.exe"
    windows=1
  fi
  if [ ! -f "$renderer" ]; then
    echo "crosstarget: FAIL $preset: $renderer was not built"
    return 1
  fi
  if [ $windows = 1 ]; then
    timeout 600 bash cmake/wine-run.sh "$renderer" "build/$preset/plugins" "$output"
  else
    timeout 600 "$renderer" "build/$preset/plugins" "$output"
  fi || {
    echo "crosstarget: FAIL $preset: rendering the scenarios failed"
    return 1
  }
}

reference="build/$reference_preset/crosstarget-rendering.txt"
if ! render "$reference_preset" "$reference"; then
  exit 1
fi
if [ ! -x "$compare" ]; then
  echo "crosstarget: FAIL $compare was not built"
  exit 1
fi
for preset in ${CROSSTARGET_PRESETS:-linux-x86 win32}; do
  output="build/$preset/crosstarget-rendering.txt"
  if ! render "$preset" "$output"; then
    status=1
    continue
  fi
  if ! "$compare" "$reference" "$output"; then
    echo "crosstarget: FAIL $preset differs from $reference_preset"
    status=1
  fi
done
exit $status
