#!/usr/bin/env bash
# Every fuzz target for about a minute (FUZZ_SECONDS) on its seed corpus.
set -uo pipefail
cd "$(dirname "$0")/../.."
exec bash tools/fuzz/run.sh "${FUZZ_SECONDS:-60}"
