#!/usr/bin/env bash
# The bundle in Ardour 7, headless: ardour_session.lua builds a session on
# the dummy backend with a track for the job's mainstream plug-in and
# exports it; the export must hold sound (the oscillator, the filter and
# the crusher at the oscillator's pitch, the arpeggiator's Pulse once a
# cycle of three held notes, the demo patch). The job "cv" checks instead
# that each -cv edition is refused (Ardour takes no CV ports).
#
#   ardour_test.sh LV2_DIR SOUND_MEASURE JOB
#
# Ardour runs with a configuration and cache of the test's own, so that
# it neither reads nor changes the user's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/processes.sh"

[ $# -eq 3 ] || hosts_fail "usage: ardour_test.sh LV2_DIR SOUND_MEASURE JOB"
lv2_dir=$1
hosts_measure=$2
job=$3
[ -d "$lv2_dir/ketra.lv2" ] || hosts_fail "$lv2_dir/ketra.lv2 has not been built"
# lilv takes only absolute paths from LV2_PATH.
lv2_dir=$(cd "$lv2_dir" && pwd)
[ -x "$hosts_measure" ] || hosts_fail "$hosts_measure has not been built"
command -v ardour7-lua >/dev/null ||
  hosts_fail "ardour7-lua is not installed (tools/setup.sh installs ardour)"
work=$hosts_work

export LV2_PATH="$lv2_dir:/usr/lib/lv2"
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
mkdir -p "$XDG_CONFIG_HOME/ardour7/scripts"
cp "$here/held_chord.lua" "$XDG_CONFIG_HOME/ardour7/scripts/ketra_held_chord.lua"

# run_session: the session script once, in a fresh session folder;
# sets status. Bounded at 90 s.
run_session() {
  rm -rf "$work/session" "$work/out"
  mkdir -p "$work/out"
  hosts_start ardour ardour7-lua "$here/ardour_session.lua" "$work/session" \
    "$work/out" "$job"
  local pid=$hosts_pid tries
  for ((tries = 0; tries < 900; tries++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    hosts_fail "ardour7-lua did not finish in 90 s"
  fi
  status=0
  wait "$pid" || status=$?
}

# Whether the session script said all it had to: the export, or a verdict
# on each -cv edition.
results_complete() {
  if [ "$job" = cv ]; then
    [ "$(grep -cE '^(REFUSED|ACCEPTED) ' "$log")" -eq 4 ]
  else
    grep -q "^EXPORTED $job " "$log"
  fi
}

# Ardour 7.3 itself sometimes corrupts its heap in a scripted export and
# aborts, as it finishes the export or frees it (in ExportGraphBuilder::reset
# or PortExportChannel's destructor; with Debian's own plug-ins as well).
# A crash after the script has said all it had to is Ardour's own and
# leaves a finished file; a session that a signal ended earlier is run
# again, up to three times in all.
log="$work/ardour.log"
for attempt in 1 2 3; do
  run_session
  [ "$status" -gt 128 ] || break
  echo "ardour7-lua was ended by signal $((status - 128)) (attempt $attempt)"
  cp "$log" "$work/ardour-attempt-$attempt.log"
  if results_complete; then
    echo "ardour7-lua had finished the job; its results stand"
    status=0
    break
  fi
done
grep -E '^(EXPORTED|REFUSED|ACCEPTED|FAILED)' "$log" || true
[ "$status" -eq 0 ] || hosts_fail "ardour7-lua ended with status $status"
if grep -q '^FAILED' "$log"; then
  hosts_fail "a step of the session failed"
fi

if [ "$job" = cv ]; then
  for edition in calder rennet granor marrow; do
    uri="urn:ketra:$edition-cv"
    grep -qx "REFUSED $uri" "$log" || hosts_fail "Ardour took $uri, which has CV ports"
    grep -qF "LV2<$uri>: Port" "$log" ||
      hosts_fail "Ardour refused $uri for another reason than its CV ports"
  done
  echo "PASS ardour cv"
  exit 0
fi

file="$work/out/$job.wav"
grep -qx "EXPORTED $job $file" "$log" || hosts_fail "$job was not exported"
case $job in
  calder | granor) expect_sound "Ardour, $job" "$file" 220 0.1 ;;
  rennet) expect_sound "Ardour, $job" "$file" 220 0.05 ;;
  demo) expect_sound "Ardour, $job" "$file" - 0.01 ;;
  marrow)
    # The arpeggiator steps 8 times a second; through three held notes its
    # Pulse comes 8/3 times a second: 7 or 8 times in the 2.8 s measured.
    expect_sound "Ardour, $job" "$file" - 0.01
    expect_pulses "Ardour, $job" "$file" 7 8
    ;;
  *) hosts_fail "unknown job $job" ;;
esac
echo "PASS ardour $job"
