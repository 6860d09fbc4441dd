#!/usr/bin/env bash
# Renders the demo patch (examples/demo.toml) to out/demo.wav, out/demo.png
# and out/demo.mid, building patchbay and the four plug-ins with the default
# preset first when they are missing or out of date.
#
#   bash tools/demo.sh                 # build/default, out/
#   KETRA_BUILD_DIR=build/mine bash tools/demo.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${KETRA_BUILD_DIR:-build/default}"

if [ ! -f "$build/build.ninja" ]; then
  cmake --preset default -B "$build" -Wno-dev
fi
cmake --build "$build" --target patchbay

mkdir -p out
"$build/patchbay" render examples/demo.toml \
  -o out/demo.wav --plot out/demo.png --midi-out out/demo.mid
