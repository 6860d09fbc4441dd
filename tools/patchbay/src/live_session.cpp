#include "live_session.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace patchbay {

LiveLink::LiveLink(size_t recordChannels, size_t recordFrames)
    : recording(recordChannels > 0 ? recordFrames : 1,
                std::max<size_t>(1, recordChannels)),
      recorded(recordChannels > 0) {}

void LiveLink::note(LiveNote::Kind kind, uint64_t count) {
  if (!notes.push({kind, count})) {
    notesLost.fetch_add(1, std::memory_order_relaxed);
  }
}

namespace {

engine::PatchOptions liveOptions(engine::PatchOptions options,
                                 double sampleRate, int32_t blockSize) {
  options.sampleRate = sampleRate;
  options.blockSize = blockSize;
  return options;
}

// JACK port names hold anything but the colon between client and port; a
// patch that sends one pin to both channels gets "name" and "name 2".
std::vector<std::string> uniqueNames(const std::vector<std::string>& labels) {
  std::vector<std::string> names;
  for (const std::string& label : labels) {
    std::string name = label;
    std::replace(name.begin(), name.end(), ':', '_');
    const std::string base = name;
    for (int n = 2; std::find(names.begin(), names.end(), name) != names.end();
         ++n) {
      name = base + " " + std::to_string(n);
    }
    names.push_back(name);
  }
  return names;
}

// Raises `slot` to `value` unless it holds more already; answers whether
// it did. One writer, so a load and a store are enough.
bool raise(std::atomic<uint64_t>& slot, uint64_t value) {
  if (value <= slot.load(std::memory_order_relaxed)) return false;
  slot.store(value, std::memory_order_relaxed);
  return true;
}

}  // namespace

LiveSession::LiveSession(const std::string& patchPath, double sampleRate,
                         int32_t blockSize, const engine::PatchOptions& options)
    : patch_(engine::loadPatch(patchPath,
                               liveOptions(options, sampleRate, blockSize))),
      sampleRate_(sampleRate),
      blockSize_(blockSize),
      outputNames_(uniqueNames(patch_.audioLabels)) {
  engine::Engine& patch = *patch_.engine;
  for (int32_t module = 0; module < patch.moduleCount(); ++module) {
    const std::string& name = patch.moduleName(module);
    if (engine::MidiInNode* keys = engine::findMidiIn(patch, name)) {
      midiIns_.push_back(keys);
      midiInputNames_.push_back(name);
    } else if (engine::AudioInNode* line = engine::findAudioIn(patch, name)) {
      audioIns_.push_back(line);
      audioInputNames_.push_back(name);
    }
  }
  midiInputNames_ = uniqueNames(midiInputNames_);
  audioInputNames_ = uniqueNames(audioInputNames_);
}

void LiveSession::pushMidi(size_t port, uint32_t frame, const uint8_t* bytes,
                           size_t size) {
  if (port >= midiIns_.size() || size == 0) return;
  const uint8_t status = bytes[0];
  if (status < 0x80 || status >= 0xf0) return;  // channel messages only
  midiIns_[port]->push(static_cast<int32_t>(frame), bytes, size);
}

void LiveSession::process(uint32_t frames, const float* const* audioInputs,
                          float* const* outputs, LiveLink& link) {
  const auto began = std::chrono::steady_clock::now();
  engine::Engine& patch = *patch_.engine;
  const size_t channels = patch_.audioOutputs.size();
  const bool rightSize = frames == static_cast<uint32_t>(blockSize_);
  if (!rightSize) link.note(LiveNote::kWrongBlockSize, frames);

  engine::SettingChange change;
  while (link.changes.pop(change)) {
    if (!patch.applyChange(change)) link.note(LiveNote::kChangeIgnored, 1);
  }
  if (rightSize && !failed_) {
    for (size_t k = 0; k < audioIns_.size(); ++k) {
      audioIns_[k]->write(audioInputs[k], static_cast<int32_t>(frames));
    }
    try {
      patch.renderBlock();
    } catch (const std::exception&) {
      // A module that throws is stopped here: the patch goes silent and the
      // main thread says so.
      failed_ = true;
      link.note(LiveNote::kRenderFailed, 1);
    }
    // What a render would keep for its MIDI file is of no use here.
    patch.clearRecordedMidi();
  }
  uint64_t dropped = 0;
  for (const engine::MidiInNode* keys : midiIns_) dropped += keys->dropped();
  if (dropped != midiDropped_) {
    link.note(LiveNote::kMidiDropped, dropped - midiDropped_);
    midiDropped_ = dropped;
  }

  for (size_t c = 0; c < channels; ++c) {
    float* out = outputs[c];
    if (!rightSize || failed_) {
      std::fill(out, out + frames, 0.0f);
      continue;
    }
    const float* block = patch.outputBuffer(patch_.audioOutputs[c]);
    for (uint32_t i = 0; i < frames; ++i) out[i] = block[i] * patch_.gain;
  }

  // Every cycle is recorded, silent ones too, so that the file keeps the
  // time of what was heard.
  if (link.recorded &&
      link.recording.writeChannels(outputs, frames) != frames) {
    link.note(LiveNote::kRecordingLost, frames);
  }
  link.framesPlayed.fetch_add(frames, std::memory_order_relaxed);

  const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - began)
                         .count();
  if (raise(link.worstNanoseconds, static_cast<uint64_t>(spent))) {
    link.worstPeriodNanoseconds.store(
        static_cast<uint64_t>(1e9 * frames / sampleRate_),
        std::memory_order_relaxed);
  }
}

}  // namespace patchbay
