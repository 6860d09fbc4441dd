#!/usr/bin/env bash
# The bundle in Ardour 7, headless: ardour_session.lua builds a session on
# the dummy backend with a track for each mainstream plug-in and exports
# each track; every export must hold sound (the oscillator, the filter and
# the crusher at the oscillator's pitch), and each -cv edition must be
# refused (Ardour takes no CV ports).
#
#   ardour_test.sh LV2_DIR SOUND_MEASURE
#
# Ardour runs with a configuration and cache of the test's own, so that
# it neither reads nor changes the user's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/processes.sh"

[ $# -eq 2 ] || hosts_fail "usage: ardour_test.sh LV2_DIR SOUND_MEASURE"
lv2_dir=$1
hosts_measure=$2
[ -d "$lv2_dir/ketra.lv2" ] || hosts_fail "$lv2_dir/ketra.lv2 has not been built"
[ -x "$hosts_measure" ] || hosts_fail "$hosts_measure has not been built"
command -v ardour7-lua >/dev/null ||
  hosts_fail "ardour7-lua is not installed (tools/setup.sh installs ardour)"
work=$hosts_work

export LV2_PATH="$lv2_dir:/usr/lib/lv2"
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
mkdir -p "$XDG_CONFIG_HOME/ardour7/scripts" "$work/out"
cp "$here/held_chord.lua" "$XDG_CONFIG_HOME/ardour7/scripts/ketra_held_chord.lua"

hosts_start ardour ardour7-lua "$here/ardour_session.lua" "$work/session" "$work/out"
ardour_pid=$hosts_pid
for ((tries = 0; tries < 1200; tries++)); do
  kill -0 "$ardour_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$ardour_pid" 2>/dev/null && hosts_fail "ardour7-lua did not finish in 120 s"
status=0
wait "$ardour_pid" || status=$?
log="$work/ardour.log"
grep -E '^(EXPORTED|REFUSED|ACCEPTED|FAILED)' "$log" || true
[ "$status" -eq 0 ] || hosts_fail "ardour7-lua ended with status $status"
if grep -q '^FAILED' "$log"; then
  hosts_fail "a step of the session failed"
fi

# JOB FREQUENCY MIN_RMS: what each export must hold.
expectations=(
  "calder 220 0.1"
  "rennet 220 0.05"
  "granor 220 0.1"
  "marrow - 0.005"
  "demo - 0.01"
)
for expectation in "${expectations[@]}"; do
  read -r job frequency min_rms <<<"$expectation"
  grep -qx "EXPORTED $job $work/out/$job.wav" "$log" ||
    hosts_fail "$job was not exported"
  expect_sound "Ardour, $job" "$work/out/$job.wav" "$frequency" "$min_rms"
done

for edition in calder rennet granor marrow; do
  uri="urn:ketra:$edition-cv"
  grep -qx "REFUSED $uri" "$log" || hosts_fail "Ardour took $uri, which has CV ports"
  grep -qF "LV2<$uri>: Port" "$log" ||
    hosts_fail "Ardour refused $uri for another reason than its CV ports"
done
echo "PASS ardour"
