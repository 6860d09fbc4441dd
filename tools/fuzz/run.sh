#!/usr/bin/env bash
# Builds the fuzz targets with clang (address and undefined-behaviour
# sanitizers, libFuzzer) in build/fuzz/ and runs each for a bounded time on
# a working copy of its seed corpus.
#
#   tools/fuzz/run.sh [seconds per target] [target...]
#
# An input that makes a target fail is left in build/fuzz/artifacts/; copy
# it into tools/fuzz/regressions/<target>/ so that the replay test of every
# ordinary build runs it from then on.
set -uo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-60}
shift || true
build=build/fuzz

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is not installed (tools/setup.sh installs it)"
  exit 1
fi
CXX=clang++ CC=clang cmake -S tools/fuzz -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -Wno-dev >/dev/null || {
  echo "fuzz: configuring $build failed"
  exit 1
}
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" || {
  echo "fuzz: building the fuzz targets failed"
  exit 1
}

if [ $# -gt 0 ]; then
  targets=("$@")
else
  IFS=';' read -r -a targets <"$build/targets.txt"
fi

# A target's own budget (budgets.txt, "target=seconds") caps the time given.
budget() {
  local line
  while IFS= read -r line; do
    if [ "${line%%=*}" = "$1" ] && [ "${line#*=}" -lt "$seconds" ]; then
      echo "${line#*=}"
      return
    fi
  done <"$build/budgets.txt"
  echo "$seconds"
}

mkdir -p "$build/artifacts"

# One target's run; its exit status goes to $build/TARGET.status.
run_target() {
  local target=$1 work="$build/work/$1" target_seconds seeds=()
  mkdir -p "$work"
  target_seconds=$(budget "$target")
  # Seeds from elsewhere in the tree (the example patches), as the build
  # lists them.
  if [ -f "$build/seeds-$target.txt" ]; then
    IFS=';' read -r -a seeds <"$build/seeds-$target.txt"
  fi
  echo "fuzz: $target for $target_seconds s"
  # The time limit per input catches hangs; the outer timeout bounds the
  # whole run even if the fuzzer itself stalls.
  timeout $((target_seconds + 60)) "$build/$target" \
    -max_total_time="$target_seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=0 -artifact_prefix="$build/artifacts/$target-" \
    "$work" "tools/fuzz/corpus/$target" "${seeds[@]}" \
    >"$build/$target.log" 2>&1
  echo $? >"$build/$target.status"
}

# Each fuzzer uses one core, so as many run at once as there are cores
# (FUZZ_JOBS to choose): every target keeps its whole time, and the check
# takes a fraction of the sum of the budgets.
parallel=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n
  done
  rm -f "$build/$target.status"
  run_target "$target" &
done
wait

failed=()
for target in "${targets[@]}"; do
  status=$(cat "$build/$target.status" 2>/dev/null || echo "none")
  if [ "$status" != 0 ]; then
    failed+=("$target")
    echo "fuzz: FAIL $target (exit status $status); its log: $build/$target.log"
    grep -E "ERROR:|runtime error|SUMMARY|Test unit written" "$build/$target.log" | head -5
  else
    echo "fuzz: PASS $target ($(grep -c . <(ls "$build/work/$target")) inputs in the working corpus)"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failing targets: ${failed[*]}; inputs in $build/artifacts/"
  exit 1
fi
echo "fuzz: every target ran its time (at most $seconds s) without a failure"
