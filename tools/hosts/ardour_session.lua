-- Run by ardour7-lua: a session on the dummy backend with one track for a
-- job, exported as JOB.wav into OUT_DIR; or, for the job "cv", each -cv
-- edition offered to the session's plug-in manager. One job a session:
-- Ardour 7.3 does not always survive several exports of one session from
-- a script.
--
--   ardour7-lua ardour_session.lua SESSION_DIR OUT_DIR JOB
--
-- Prints one line a result: "EXPORTED JOB FILE", "REFUSED URI" or
-- "ACCEPTED URI", and "FAILED JOB: WHY" when a step did not work.

local session_dir, out_dir, job_name = arg[1], arg[2], arg[3]
local rate = 48000

-- Each job's track holds its chain, in order; a step names an LV2 plug-in
-- with control values by parameter name, or the held chord (a Lua DSP
-- processor of this folder, found through XDG_CONFIG_HOME).
local saw = { uri = "urn:ketra:calder", controls = { Frequency = 220, Wave = 2 } }
local jobs = {
  calder = { track = "audio", seconds = 1, chain = { saw } },
  rennet = { track = "audio", seconds = 1, chain = {
      saw, { uri = "urn:ketra:rennet", controls = { Cutoff = 2000, Type = 1 } } } },
  granor = { track = "audio", seconds = 1, chain = {
      saw, { uri = "urn:ketra:granor", controls = { Bits = 4, Downsample = 2 } } } },
  -- The arpeggiator on the session's tempo (120 a minute) in sixteenths;
  -- its Pulse output is what the track plays.
  marrow = { track = "midi", seconds = 3, chain = {
      { lua = "Ketra Held Chord" },
      { uri = "urn:ketra:marrow", controls = { Mode = 1, Clock = 0, Division = 16 } } } },
  -- The demo patch, a generator of its own.
  demo = { track = "audio", seconds = 2, chain = { { uri = "urn:ketra:patch:demo" } } },
}
local cv_editions = {
  "urn:ketra:calder-cv", "urn:ketra:rennet-cv", "urn:ketra:granor-cv",
  "urn:ketra:marrow-cv",
}

-- One line of the results, written at once: Ardour may crash later.
local function say (text)
  io.stdout:write (text, "\n")
  io.stdout:flush ()
end

local function failed (why)
  say ("FAILED " .. job_name .. ": " .. why)
end

-- The index among the plug-in's control inputs of the parameter LABEL.
local function control_index (processor, label)
  local plugin = processor:to_insert ():plugin (0)
  local input = 0
  for n = 0, plugin:parameter_count () - 1 do
    local which = plugin:nth_parameter (n, true)
    if plugin:parameter_is_input (which) and plugin:parameter_is_control (which) then
      if plugin:parameter_label (which) == label then
        return input
      end
      input = input + 1
    end
  end
  return nil
end

local function new_track (session, job)
  local list
  if job.track == "midi" then
    list = session:new_midi_track (
      ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1),
      ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2), true,
      ARDOUR.PluginInfo (), nil, nil, 1, job_name,
      ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
  else
    list = session:new_audio_track (1, 2, nil, 1, job_name,
      ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
  end
  if list:size () ~= 1 then
    return nil
  end
  return list:front ()
end

-- Builds the job's track; answers false (after saying why) when a step fails.
local function build (session, job)
  local track = new_track (session, job)
  if not track then
    failed ("no " .. job.track .. " track")
    return false
  end
  -- A MIDI track keeps to its MIDI input unless told otherwise, which would
  -- leave out the arpeggiator's audio output.
  if job.track == "midi" then
    track:to_route ():set_strict_io (false)
  end
  for position, step in ipairs (job.chain) do
    local processor
    if step.lua then
      processor = ARDOUR.LuaAPI.new_luaproc (session, step.lua)
    else
      processor = ARDOUR.LuaAPI.new_plugin (session, step.uri, ARDOUR.PluginType.LV2, "")
    end
    local what = step.lua or step.uri
    if processor:isnil () then
      failed (what .. " could not be made")
      return false
    end
    if track:add_processor_by_index (processor, position - 1, nil, true) ~= 0 then
      failed (what .. " could not be added to the track")
      return false
    end
    for label, value in pairs (step.controls or {}) do
      local index = control_index (processor, label)
      if not index or not ARDOUR.LuaAPI.set_processor_param (processor, index, value) then
        failed (what .. " has no control " .. label)
        return false
      end
    end
  end
  return true
end

-- The exporter lives to the end of the script: Ardour 7.3 frees its
-- export channels twice when the Lua collector takes it while the engine
-- runs (a crash in PortExportChannel's destructor).
local exporter

local function export (session, job)
  exporter = session:simple_export ()
  exporter:set_folder (out_dir)
  exporter:set_name (job_name)
  exporter:set_range (0, job.seconds * rate)
  -- The WAV preset of Ardour's own export formats.
  if not exporter:set_preset ("75969a1c-3133-4694-864b-a1fa50e43348") then
    failed ("no WAV export preset")
  elseif not exporter:run_export () then
    failed ("the export did not run")
  else
    say ("EXPORTED " .. job_name .. " " .. out_dir .. "/" .. job_name .. ".wav")
  end
end

local job = jobs[job_name]
if not job and job_name ~= "cv" then
  say ("FAILED " .. tostring (job_name) .. ": no such job")
  return
end
AudioEngine:set_backend ("None (Dummy)", "", "")
local session = create_session (session_dir, "ketra-hosts", rate)
if not session then
  failed ("could not create a session in " .. session_dir)
  return
end
if job then
  if build (session, job) then
    export (session, job)
  end
else
  for _, uri in ipairs (cv_editions) do
    local processor = ARDOUR.LuaAPI.new_plugin (session, uri, ARDOUR.PluginType.LV2, "")
    say ((processor:isnil () and "REFUSED " or "ACCEPTED ") .. uri)
  end
end

close_session ()
-- Leave without collecting what the script held (the exporter above).
os.exit (0)
