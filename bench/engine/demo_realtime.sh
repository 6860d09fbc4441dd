#!/usr/bin/env bash
# Times whole `patchbay render` runs of the demo patch on one core, as a
# user runs them, and prints the realtime factor (seconds rendered per
# second of wall time) of each kind of run:
#
#   bench/engine/demo_realtime.sh [-p PRESET] [-c CORE] [-s SECONDS] [-r RUNS]
#
#   to nothing     the sound goes to /dev/null: the render's own work
#   to a new file  the WAV file is written where no file was
#   over a file    the WAV file replaces the one the run before wrote, so
#                  the file system also frees the old file
#
# Each kind is run RUNS times (default 15) with hyperfine, pinned to CORE
# (default: the last core) with taskset, rendering SECONDS of the demo
# (default 600) at its own block size of 256; the table gives the median
# and the fastest run. The files go to a temporary folder beside the build
# (the same file system as the checkout) and are removed at the end. This
# is a benchmark: it is not run by the tests.
set -euo pipefail
cd "$(dirname "$0")/../.."

preset=default
core=$(($(nproc) - 1))
seconds=600
runs=15
while getopts "p:c:s:r:h" option; do
  case $option in
    p) preset=$OPTARG ;;
    c) core=$OPTARG ;;
    s) seconds=$OPTARG ;;
    r) runs=$OPTARG ;;
    *)
      sed -n '2,18s/^# \{0,1\}//p' "$0"
      [ "$option" = h ] && exit 0
      exit 2
      ;;
  esac
done
for value in "$core" "$seconds" "$runs"; do
  if ! [[ $value =~ ^[0-9]+$ ]]; then
    echo "demo_realtime.sh: -c, -s and -r take a whole number, not '$value'" >&2
    exit 2
  fi
done
for tool in hyperfine taskset; do
  if ! command -v "$tool" >/dev/null; then
    echo "demo_realtime.sh: $tool is missing (bash tools/setup.sh installs it)" >&2
    exit 1
  fi
done
patchbay="build/$preset/patchbay"
if [ ! -x "$patchbay" ]; then
  echo "demo_realtime.sh: $patchbay is missing; build the $preset preset first" >&2
  exit 1
fi

scratch=$(mktemp -d "build/$preset/demo-realtime.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
render="taskset -c $core $patchbay render examples/demo.toml --seconds $seconds -q -o"

# One kind of run: its name, the output file, then hyperfine's options.
time_runs() {
  local name=$1 output=$2
  shift 2
  hyperfine --shell=none --style none --warmup 2 --runs "$runs" "$@" \
    --export-csv "$scratch/times.csv" "$render $output" >/dev/null
  # command,mean,stddev,median,user,system,min,max, in seconds
  awk -F, -v name="$name" -v seconds="$seconds" 'NR == 2 {
    printf "%-14s %6.0f ms %6.0fx %8.0f ms %6.0fx\n", name,
      $4 * 1000, seconds / $4, $7 * 1000, seconds / $7 }' "$scratch/times.csv"
}

printf 'demo, %s s on core %s, %s runs each\n' "$seconds" "$core" "$runs"
printf '%-14s %9s %7s %11s %7s\n' run median "" fastest ""
time_runs "to nothing" /dev/null
time_runs "to a new file" "$scratch/new.wav" --prepare "rm -f $scratch/new.wav"
time_runs "over a file" "$scratch/over.wav"
