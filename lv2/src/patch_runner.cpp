// A patch behind an LV2 instance: the engine renders it in whole blocks of
// the patch's block size, whatever the host's run() asks for.
//
// A patch that takes nothing from outside (a generator) renders a block as
// soon as the host reaches it and adds no latency. A patch with an audio-in
// or midi-in built-in gathers one block of what comes in before rendering
// it, so that every sample and every message keeps its place in time, and
// reports that block as its latency.
#include <lv2/atom/util.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "engine/live_inputs.h"
#include "engine/patch.h"
#include "ketra_lv2/patch_map.h"
#include "runner.h"

namespace ketra_lv2 {

namespace {

// The bundle is the only plug-in folder given, unlike in the export, which starts from the default
// search path. The runner passes the host's sample rate, mapPatchEntry() none.
engine::Patch loadBundlePatch(const std::string& bundleDir,
                              const BundleEntry& entry,
                              std::optional<double> sampleRate) {
  engine::PatchOptions options;
  options.sampleRate = sampleRate;
  options.pluginFolders = {bundleDir};
  return engine::loadPatch(bundleDir + "/" + entry.patch, options);
}

// Module names of the patch's midi-in and audio-in built-ins, in module
// order.
struct LiveInputs {
  std::vector<std::string> midi;
  std::vector<std::string> audio;
};

// The order of these lists is a contract: mapPatch() stores a module's place in its list as the
// port's pin, and PatchRunner::load() builds its node lists in the same order, so that the pin
// indexes them.
LiveInputs liveInputsOf(engine::Engine& patch) {
  LiveInputs inputs;
  for (int32_t module = 0; module < patch.moduleCount(); ++module) {
    const std::string& name = patch.moduleName(module);
    if (engine::findMidiIn(patch, name) != nullptr) inputs.midi.push_back(name);
    if (engine::findAudioIn(patch, name) != nullptr) {
      inputs.audio.push_back(name);
    }
  }
  return inputs;
}

// Opens each plug-in file the patch reads to ask its edition; a patch without any passes.
bool allFirstEdition(const engine::Patch& patch) {
  for (const engine::PatchInput& input : patch.inputs) {
    if (input.what != "plug-in file") continue;
    host::PluginFile file(input.path);
    if (file.edition() != host::Edition::Module) return false;
  }
  return true;
}

// Builds the port list for both the exported description and the running instance. Since the two
// come from the same code, the indices a host reads in the bundle match those PatchRunner expects
// in connect().
PluginMap mapPatch(const std::string& uri, engine::Patch& patch) {
  PluginMap map;
  map.uri = uri;
  map.name = patch.name;
  const LiveInputs inputs = liveInputsOf(*patch.engine);
  const bool takesInput = !inputs.midi.empty() || !inputs.audio.empty();
  // MIDI input decides first: a patch with both MIDI and audio inputs is an instrument.
  map.pluginClass = !inputs.midi.empty() ? "InstrumentPlugin"
                    : takesInput         ? "Plugin"
                                         : "GeneratorPlugin";
  map.about = "A patch of Ketra modules, rendered in blocks of " +
              std::to_string(patch.blockSize) + " samples.";
  // The event-queue edition allocates every event queued to it; a patch
  // without such a module renders its blocks without allocating.
  map.hardRealTime = allFirstEdition(patch);

  std::set<std::string> taken;
  auto add = [&](Port port) {
    std::string symbol = port.symbol;
    // Symbols have to be unique within a plug-in. The suffix is added to the original symbol each
    // time, so a third "osc" becomes osc_3 and not osc_2_3.
    for (int k = 2; taken.count(port.symbol) != 0; ++k) {
      port.symbol = symbol + "_" + std::to_string(k);
    }
    taken.insert(port.symbol);
    // The index is the port's place in the list, which is also its slot in PatchRunner's data_.
    port.index = static_cast<uint32_t>(map.ports.size());
    map.ports.push_back(std::move(port));
  };
  // An input port for each midi-in and audio-in module, named after it.
  auto addInputs = [&](const std::vector<std::string>& modules, PortType type,
                       Role role) {
    for (size_t k = 0; k < modules.size(); ++k) {
      Port port;
      port.symbol = symbolFor(modules[k]);
      port.name = modules[k];
      port.type = type;
      port.role = role;
      port.pin = static_cast<int32_t>(k);
      add(port);
    }
  };
  // Inputs are added before outputs, and PatchRunner::run() relies on it: walking the ports in
  // this order, it reads the input audio before it writes output, which matters if the host shares
  // a buffer between them.
  addInputs(inputs.midi, PortType::Atom, Role::PatchMidi);
  addInputs(inputs.audio, PortType::Audio, Role::PatchAudio);
  const size_t channels = patch.audioOutputs.size();
  for (size_t k = 0; k < channels; ++k) {
    Port port;
    port.symbol = channels == 1 ? "out" : k == 0 ? "left" : "right";
    port.name = channels == 1 ? "Out" : k == 0 ? "Left" : "Right";
    port.type = PortType::Audio;
    port.input = false;
    port.role = Role::PatchAudio;
    port.pin = static_cast<int32_t>(k);
    add(port);
  }
  // One port carries the MIDI of all the patch's MIDI outputs.
  if (!patch.midiOutputs.empty()) {
    Port port;
    port.symbol = "midi_out";
    port.name = "MIDI Out";
    port.type = PortType::Atom;
    port.input = false;
    port.role = Role::PatchMidi;
    add(port);
  }
  // Only a patch with inputs gathers a block before rendering, so only then is there a latency to
  // report.
  if (takesInput) {
    Port port;
    port.symbol = "latency";
    port.name = "Latency";
    port.type = PortType::Control;
    port.input = false;
    port.role = Role::Latency;
    port.integer = true;
    port.minimum = 0.0f;
    port.maximum = static_cast<float>(engine::PatchLimits::kLargestBlock);
    add(port);
  }
  return map;
}

// position_ drives everything here: it is the place in the current block for playing and, with
// inputs, for gathering as well. It survives from one run() to the next, so the host's run lengths
// need not match the block size.
class PatchRunner final : public Runner {
 public:
  PatchRunner(std::string bundleDir, BundleEntry entry, double sampleRate,
              LV2_URID_Map* uridMap)
      : bundleDir_(std::move(bundleDir)),
        entry_(std::move(entry)),
        sampleRate_(sampleRate),
        urids_(uridMap),
        incoming_(kMidiRoom),
        pending_(kMidiRoom),
        outgoing_(kMidiRoom) {
    if (uridMap != nullptr) lv2_atom_forge_init(&forge_, uridMap);
    // The patch has to be loaded before mapPatch() can look at its modules, and data_ is sized
    // from the resulting map.
    load();
    map_ = mapPatch(entry_.uri, patch_);
    data_.assign(map_.ports.size(), nullptr);
    if (map_.needsUridMap() && uridMap == nullptr) {
      throw MapError(entry_.uri + " needs the host's urid:map feature");
    }
  }

  void connect(uint32_t port, void* data) override {
    if (port < data_.size()) data_[port] = data;
  }

  void activate() override {
    // Loading again clears the state of all modules. The port map and the host's connections are
    // kept, as the same patch gives the same ports.
    if (ran_) load();
    ran_ = false;
  }

  void run(uint32_t samples) override;

 private:
  void load() {
    // Replaces the engine, so the node pointers kept from the old one are dead from here on and
    // both lists are rebuilt below.
    patch_ = loadBundlePatch(bundleDir_, entry_, sampleRate_);
    engine::Engine& patch = *patch_.engine;
    block_ = patch.blockSize();
    const LiveInputs inputs = liveInputsOf(patch);
    midiIns_.clear();
    audioIns_.clear();
    for (const std::string& name : inputs.midi) {
      midiIns_.push_back(engine::findMidiIn(patch, name));
    }
    for (const std::string& name : inputs.audio) {
      audioIns_.push_back(engine::findAudioIn(patch, name));
    }
    latent_ = !midiIns_.empty() || !audioIns_.empty();
    // Starts with silence. With inputs, this block is what plays while the first one is being
    // gathered, and so makes up the reported latency.
    rendered_.assign(patch_.audioOutputs.size(),
                     std::vector<float>(static_cast<size_t>(block_), 0.0f));
    position_ = 0;
    pendingCount_ = 0;
  }

  void renderBlock();
  void readMidiIn(uint32_t samples);

  std::string bundleDir_;
  BundleEntry entry_;
  double sampleRate_;
  Urids urids_;
  LV2_Atom_Forge forge_{};
  engine::Patch patch_;
  PluginMap map_;
  std::vector<void*> data_;
  std::vector<engine::MidiInNode*> midiIns_;
  std::vector<engine::AudioInNode*> audioIns_;
  bool latent_ = false;
  int32_t block_ = 0;
  // The block being played out, per output channel, and where in it the
  // next sample is (with inputs, also where the next input sample goes in
  // the block being gathered).
  std::vector<std::vector<float>> rendered_;
  int32_t position_ = 0;
  struct Incoming {
    uint32_t frame;
    int32_t input;
    TimedMidi midi;
  };
  std::vector<Incoming> incoming_;
  size_t incomingCount_ = 0;
  std::vector<TimedMidi> pending_;  // the rendered block's MIDI, by position
  size_t pendingCount_ = 0;
  std::vector<TimedMidi> outgoing_;
  bool ran_ = false;
};

// Renders one block and replaces rendered_ and pending_, so it may run only when the previous
// block has been played to its end.
void PatchRunner::renderBlock() {
  engine::Engine& patch = *patch_.engine;
  // Read before rendering, which moves the counter on. Recorded times count from the engine's
  // start: with start 640, a message at 650 lands on sample 10 of the block.
  const uint64_t start = patch.samplesRendered();
  patch.renderBlock();
  for (size_t channel = 0; channel < rendered_.size(); ++channel) {
    const float* output = patch.outputBuffer(patch_.audioOutputs[channel]);
    const float gain = patch_.gain;
    std::vector<float>& block = rendered_[channel];
    for (int32_t k = 0; k < block_; ++k)
      block[static_cast<size_t>(k)] = output[k] * gain;
  }
  pendingCount_ = 0;
  for (const engine::RecordedMidi& recorded : patch.recordedMidi()) {
    if (pendingCount_ >= pending_.size()) break;
    const uint64_t at = recorded.time >= start ? recorded.time - start : 0;
    // Kept within the block, since a message placed at block_ or later would match no stretch in
    // run() and never be sent.
    pending_[pendingCount_++] =
        unpackMidi(static_cast<uint32_t>(std::min<uint64_t>(
                       at, static_cast<uint64_t>(block_ - 1))),
                   recorded.message);
  }
  // Without this the next block would find these messages again and send them twice.
  patch.clearRecordedMidi();
}

void PatchRunner::readMidiIn(uint32_t samples) {
  incomingCount_ = 0;
  for (const Port& port : map_.ports) {
    if (port.type != PortType::Atom || !port.input) continue;
    const auto* sequence =
        static_cast<const LV2_Atom_Sequence*>(data_[port.index]);
    if (sequence == nullptr) continue;
    LV2_ATOM_SEQUENCE_FOREACH(sequence, event) {
      if (event->body.type != urids_.midiEvent) continue;
      const auto* bytes = reinterpret_cast<const uint8_t*>(&event->body + 1);
      const uint32_t size = event->body.size;
      // Longer messages, such as system exclusive ones, are skipped whole, as are any that come
      // once the list is full.
      if (size == 0 || size > 3 || incomingCount_ >= incoming_.size()) continue;
      Incoming& in = incoming_[incomingCount_++];
      // As samples itself is allowed, an event at the very end stays beyond the loop in run() and
      // is handled after it.
      in.frame = static_cast<uint32_t>(std::clamp<int64_t>(
          event->time.frames, 0, static_cast<int64_t>(samples)));
      in.input = port.pin;
      in.midi.size = static_cast<uint8_t>(size);
      std::copy(bytes, bytes + size, in.midi.bytes);
    }
  }
  // Several inputs: one time order.
  sortByFrame(incoming_.data(), incomingCount_);
}

// Splits the run wherever a block ends. With a block of 64 and runs of 100, the first run takes 64
// and 36 samples, and the next starts with the 28 that complete the second block.
void PatchRunner::run(uint32_t samples) {
  ran_ = true;
  readMidiIn(samples);
  size_t nextIncoming = 0;
  size_t outgoingCount = 0;
  uint32_t at = 0;
  while (at < samples) {
    // Without inputs a block is rendered only when its first sample is due, which is why such a
    // patch adds no delay.
    if (!latent_ && position_ == 0) renderBlock();
    const uint32_t count = std::min<uint32_t>(
        samples - at, static_cast<uint32_t>(block_ - position_));
    const uint32_t end = at + count;
    for (const Port& port : map_.ports) {
      if (port.role != Role::PatchAudio) continue;
      auto* data = static_cast<float*>(data_[port.index]);
      if (port.input) {
        // Writes straight into the node's block at the same position that is being played from
        // rendered_, so input comes out exactly one block later.
        float* fill =
            audioIns_[static_cast<size_t>(port.pin)]->fill() + position_;
        if (data != nullptr) {
          std::copy(data + at, data + end, fill);
        } else {
          std::fill(fill, fill + count, 0.0f);
        }
      } else if (data != nullptr) {
        const float* block = rendered_[static_cast<size_t>(port.pin)].data();
        std::copy(block + position_, block + position_ + count, data + at);
      }
    }
    while (nextIncoming < incomingCount_ &&
           incoming_[nextIncoming].frame < end) {
      const Incoming& in = incoming_[nextIncoming++];
      // Turns a frame of the run into a place in the block: with position_ 36 and at 0, a message
      // at frame 10 goes to sample 46.
      midiIns_[static_cast<size_t>(in.input)]->push(
          position_ + static_cast<int32_t>(in.frame - at), in.midi.bytes,
          in.midi.size);
    }
    // Sends the part of the block's MIDI that falls in this stretch. It has to come before
    // position_ moves and before renderBlock() below, which replaces pending_.
    for (size_t k = 0; k < pendingCount_ && outgoingCount < outgoing_.size();
         ++k) {
      const auto frame = static_cast<int32_t>(pending_[k].frame);
      if (frame < position_ ||
          frame >= position_ + static_cast<int32_t>(count)) {
        continue;
      }
      TimedMidi midi = pending_[k];
      // The reverse step, from block to run: with position_ 36 and at 0, a message at block sample
      // 40 leaves at frame 4.
      midi.frame = at + static_cast<uint32_t>(frame - position_);
      outgoing_[outgoingCount++] = midi;
    }
    position_ += static_cast<int32_t>(count);
    at = end;
    if (position_ == block_) {
      position_ = 0;
      // Rendered as soon as the last input sample is in, so that the next stretch can play it from
      // position 0.
      if (latent_) renderBlock();
    }
  }
  // Messages at the very end of the run go to the last block gathered.
  while (nextIncoming < incomingCount_) {
    // position_ is now where the next run's first sample will go, which is the same moment as the
    // end of this run. A run of 0 samples skips the loop above and delivers its messages here too.
    const Incoming& in = incoming_[nextIncoming++];
    midiIns_[static_cast<size_t>(in.input)]->push(position_, in.midi.bytes,
                                                  in.midi.size);
  }
  for (const Port& port : map_.ports) {
    if (port.role == Role::Latency && data_[port.index] != nullptr) {
      *static_cast<float*>(data_[port.index]) = static_cast<float>(block_);
    }
    if (port.type == PortType::Atom && !port.input) {
      // Written on each run, also with a count of 0, so the host does not find the last run's
      // events in the buffer.
      writeMidiSequence(static_cast<LV2_Atom_Sequence*>(data_[port.index]),
                        forge_, urids_.midiEvent, outgoing_.data(),
                        outgoingCount);
    }
  }
}

}  // namespace

std::unique_ptr<Runner> makePatchRunner(const std::string& bundleDir,
                                        const BundleEntry& entry,
                                        double sampleRate, LV2_URID_Map* map) {
  return std::make_unique<PatchRunner>(bundleDir, entry, sampleRate, map);
}

PluginMap mapPatchEntry(const std::string& bundleDir,
                        const BundleEntry& entry) {
  // Loaded only to be described: the engine is dropped on return and nothing is rendered.
  engine::Patch patch = loadBundlePatch(bundleDir, entry, std::nullopt);
  return mapPatch(entry.uri, patch);
}

}  // namespace ketra_lv2
