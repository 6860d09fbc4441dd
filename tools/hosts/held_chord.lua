ardour {
  ["type"] = "dsp",
  name = "Ketra Held Chord",
  category = "Utility",
  license = "MIT",
  description = [[Holds C4, E4 and G4 from the start of every roll, for the
arpeggiator's test in a session without MIDI regions. Passes its input on.]]
}

function dsp_ioconfig ()
  return { { midi_in = 1, midi_out = 1, audio_in = 0, audio_out = 0 } }
end

local held = false

function dsp_run (_, _, n_samples)
  local out = 1
  for _, event in ipairs (midiin) do
    midiout[out] = event
    out = out + 1
  end
  -- A stop or a locate may release what the track's plug-ins hold, so the
  -- chord is pressed again at every start.
  if not Session:transport_rolling () then
    held = false
  elseif not held then
    for _, note in ipairs ({ 60, 64, 67 }) do
      midiout[out] = { time = 1, data = { 0x90, note, 100 } }
      out = out + 1
    end
    held = true
  end
end
