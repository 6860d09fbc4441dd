#!/usr/bin/env bash
# The bundle's plug-ins run in jalv, each as a JACK client of a server of
# this test's own (the dummy backend, 48 kHz), wired with jack_connect and
# heard through jack_rec; the arpeggiator is played with jack_midiseq and
# heard with jack_midi_dump.
#
#   jalv_test.sh LV2_DIR SOUND_MEASURE CASE
#
# LV2_DIR holds ketra.lv2; CASE is calder, rennet, granor, marrow, cv (the
# four -cv editions) or patch (urn:ketra:patch:demo). The arpeggiator's
# gate and the -cv editions' constant control voltages come from LSP's
# mono oscillator (tools/setup.sh installs it with the benchmark's peers).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/processes.sh"

[ $# -eq 3 ] || hosts_fail "usage: jalv_test.sh LV2_DIR SOUND_MEASURE CASE"
lv2_dir=$1
hosts_measure=$2
case_name=$3
[ -d "$lv2_dir/ketra.lv2" ] || hosts_fail "$lv2_dir/ketra.lv2 has not been built"
# lilv takes only absolute paths from LV2_PATH.
lv2_dir=$(cd "$lv2_dir" && pwd)
[ -x "$hosts_measure" ] || hosts_fail "$hosts_measure has not been built"
export LV2_PATH="$lv2_dir:/usr/lib/lv2"
work=$hosts_work
lsp_oscillator=http://lsp-plug.in/plugins/lv2/oscillator_mono

# A saw at 220 Hz, the source of the audio plug-ins' input.
start_source() {
  jalv_start source urn:ketra:calder out -- -c frequency=220 -c wave=2
}

# A constant control voltage VALUE as the JACK port NAME:out.
start_voltage() {
  jalv_start "$1" "$lsp_oscillator" out -- -c gain=0 -c dcoff="$2"
}

# A gate for the arpeggiator as gate:out: a sine of amplitude 1 at 20 Hz,
# at 0.5 or more for a third of each cycle (Ketra Calder's level stays
# below 0.5).
start_gate() {
  jalv_start gate "$lsp_oscillator" out -- -c freq=20
}

# The MIDI that reaches a dump: jack_midi_dump as the client "dump", its
# input connected to PORT; stop_dump ends it and leaves its log.
start_dump() {
  hosts_start dump jack_midi_dump -a dump
  dump_pid=$hosts_pid
  jack_wait_ports "$dump_pid" jack_midi_dump dump:input
  jack_wire "$1" dump:input
}
stop_dump() {
  hosts_stop "$dump_pid"
}

# The chord C4, E4, G4 from the client "chord", pressed 1 s after it starts
# (once it is connected) and held 8 s, longer than any case listens: the
# -cv edition hands the module note-offs as they come, and the module takes
# only a velocity of 0 as a release.
start_chord() {
  hosts_start chord jack_midiseq chord 480000 48000 60 384000 48000 64 384000 48000 67 384000
  jack_wait_ports "$hosts_pid" jack_midiseq chord:out
}

# expect_arpeggio WHAT LOG: the dump holds at least six notes, one sounding
# at a time, cycling upwards through 60, 64 and 67 (a note-off and a
# note-on of velocity 0 both end a note). A cycle the server skipped on a
# loaded machine loses what was sent in it, so one note in ten may break
# the pattern; a chord passed through or another order breaks every one.
expect_arpeggio() {
  local what=$1 log=$2 verdict
  verdict=$(awk '
    $2 ~ /^[89][0-9a-f]$/ {
      status = substr($2, 1, 1); note = hex($3); velocity = hex($4)
      if (status == "9" && velocity > 0) {
        if (!(note in next_of)) { verdict = "note " note " is not held"; exit }
        if (sounding != "") {
          bad++; why = "two notes at once: " sounding " and " note
        } else if (count > 0 && note != next_of[last]) {
          bad++; why = "note " note " after " last ", not " next_of[last]
        }
        sounding = note; last = note; count++
      } else if (note == sounding) {
        sounding = ""
      }
    }
    function hex(text,   value, i) {
      value = 0
      for (i = 1; i <= length(text); i++)
        value = value * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
      return value
    }
    BEGIN { next_of[60] = 64; next_of[64] = 67; next_of[67] = 60; sounding = "" }
    END {
      if (verdict == "" && count < 6) verdict = "only " count + 0 " notes"
      if (verdict == "" && bad * 10 > count)
        verdict = bad " of " count " notes out of place, e.g. " why
      if (verdict == "") verdict = "ok " count " notes, " bad + 0 " out of place"
      print verdict
    }
  ' "$log")
  echo "$what: $verdict"
  [[ $verdict == ok* ]] || hosts_fail "$what is not arpeggiated: $verdict"
}

# The transport rolling at 120 beats a minute, with jack_transport as the
# timebase master (jalv passes its position to the plug-in).
start_transport() {
  local fifo="$work/transport.stdin"
  mkfifo "$fifo"
  sleep 3600 >"$fifo" &
  hosts_pids+=("$!")
  hosts_stdin=$fifo hosts_start transport jack_transport
  printf 'master\ntempo 120\nplay\n' >"$fifo"
}

case_calder() {
  jalv_start calder urn:ketra:calder out -- -c frequency=220 -c wave=2
  jack_record "$work/calder-220.wav" 1 calder:out
  expect_sound "calder, saw at 220 Hz" "$work/calder-220.wav" 220 0.1
  jalv_send calder "frequency = 330"
  sleep 0.3
  jack_record "$work/calder-330.wav" 1 calder:out
  expect_sound "calder, set to 330 Hz while running" "$work/calder-330.wav" 330 0.1
  jalv_send calder "wave = 1"
  jalv_send calder "frequency = 1000"
  sleep 0.3
  jack_record "$work/calder-sine.wav" 1 calder:out
  expect_sound "calder, sine at 1000 Hz" "$work/calder-sine.wav" 1000 0.1
  jalv_send calder "on = 0"
  sleep 0.3
  jack_record "$work/calder-off.wav" 1 calder:out
  "$hosts_measure" --skip 0.2 "$work/calder-off.wav" |
    awk '$1 == "peak" { exit !($2 == 0) }' ||
    hosts_fail "calder, switched off: not silent"
  echo "calder, switched off: silent"
}

case_rennet() {
  start_source
  jalv_start rennet urn:ketra:rennet in out -- -c cutoff=1000 -c type=1
  jack_wire source:out rennet:in
  jack_record "$work/low-pass.wav" 1 rennet:out
  expect_sound "rennet, low pass at 1000 Hz" "$work/low-pass.wav" 220 0.05
  local low_pass=$measured_rms
  jalv_send rennet "type = 2"
  jalv_send rennet "cutoff = 5000"
  sleep 0.3
  jack_record "$work/high-pass.wav" 1 rennet:out
  expect_sound "rennet, high pass at 5000 Hz" "$work/high-pass.wav" - 0.001
  awk -v high="$measured_rms" -v low="$low_pass" 'BEGIN { exit !(high < low / 2) }' ||
    hosts_fail "rennet: the high pass at 5000 Hz (rms $measured_rms) keeps as much of a 220 Hz saw as the low pass at 1000 Hz (rms $low_pass)"
}

case_granor() {
  start_source
  jalv_start granor urn:ketra:granor in out -- -c bits=4 -c downsample=2
  jack_wire source:out granor:in
  jack_record "$work/granor.wav" 1 granor:out
  expect_sound "granor, 4 bits, 2 samples held" "$work/granor.wav" 220 0.1
}

case_marrow() {
  start_transport
  jalv_start marrow urn:ketra:marrow midi_in midi_out pulse -- -c mode=1
  start_chord
  start_dump marrow:midi_out
  jack_wire chord:out marrow:midi_in
  sleep 4
  stop_dump
  expect_arpeggio "marrow on the host's tempo" "$work/dump.log"
}

case_marrow_gate() {
  start_gate
  jalv_start marrow urn:ketra:marrow midi_in midi_out gate -- -c mode=1 -c clock=1
  start_chord
  start_dump marrow:midi_out
  jack_wire gate:out marrow:gate
  jack_wire chord:out marrow:midi_in
  sleep 3
  stop_dump
  expect_arpeggio "marrow on its gate input" "$work/dump.log"
}

case_cv() {
  jalv_start calder_cv urn:ketra:calder-cv output
  jack_record "$work/calder-cv.wav" 2 calder_cv:output
  expect_sound "calder-cv, Pitch 0 (13.75 Hz)" "$work/calder-cv.wav" 13.75 0.1

  start_source
  start_voltage half 0.5
  jalv_start rennet_cv urn:ketra:rennet-cv signal pitch resonance output
  jack_wire source:out rennet_cv:signal
  jack_wire half:out rennet_cv:pitch
  jack_record "$work/rennet-cv.wav" 1 rennet_cv:output
  expect_sound "rennet-cv, Pitch 0.5" "$work/rennet-cv.wav" 220 0.05

  jalv_start granor_cv urn:ketra:granor-cv signal bits downsample output
  jack_wire source:out granor_cv:signal
  jack_wire half:out granor_cv:bits
  jack_wire half:out granor_cv:downsample
  jack_record "$work/granor-cv.wav" 1 granor_cv:output
  expect_sound "granor-cv, Bits and Downsample 0.5" "$work/granor-cv.wav" 220 0.05

  start_gate
  jalv_start marrow_cv urn:ketra:marrow-cv midi_in gate midi_out pulse_out -- -c on_off=1
  start_chord
  start_dump marrow_cv:midi_out
  jack_wire gate:out marrow_cv:gate
  jack_wire chord:out marrow_cv:midi_in
  sleep 3
  stop_dump
  expect_arpeggio "marrow-cv on its Gate" "$work/dump.log"
}

case_patch() {
  jalv_start demo urn:ketra:patch:demo out midi_out
  jack_record "$work/demo.wav" 2 demo:out
  expect_sound "the demo patch" "$work/demo.wav" - 0.01
}

jack_start
case "$case_name" in
  calder | rennet | granor | marrow | cv | patch) "case_$case_name" ;;
  marrow-gate) case_marrow_gate ;;
  *) hosts_fail "unknown case $case_name" ;;
esac
echo "PASS $case_name"
