/*
 * Plays the host's part for the wrapper's tests: it loads a bundle's binary, finds a plug-in by
 * URI, gives its ports memory and runs it block by block. The port map built from the bundle's
 * index sizes the buffers, and port.index picks a port's buffer, forge and frame. Atom inputs stay
 * open as growing sequences between runs: sendMidi and sendPosition append to them, and run hands
 * them over and then empties them. A Plugin keeps references to its Wrapper and UridMap, so both
 * must outlive it.
 */
#include "lv2_host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/time/time.h>

#include <cstring>
#include <stdexcept>

#include "ketra_lv2/bundle.h"
#include "ketra_lv2/patch_map.h"

#if defined(__SANITIZE_ADDRESS__)
// The wrapper, loaded at run time, keeps one pointer in thread-local
// storage (the instance in a call, never the owner of memory). This
// toolchain's leak checker misreads such a block of a library loaded at run
// time and its tracer crashes when it scans the threads at exit, failing a
// test that passed; the leak check here leaves thread-local storage out.
extern "C" __attribute__((visibility("default"), used)) const char*
__lsan_default_options() {
  return "use_tls=0";
}
#endif

namespace lv2_test {

std::string bundleDir() { return KETRA_LV2_BUNDLE_DIR; }

UridMap::UridMap() {
  // The C callback gets only this handle, so the object must stay at its address while a plug-in
  // may still map URIs.
  map_.handle = this;
  map_.map = &UridMap::mapUri;
}

LV2_URID UridMap::urid(const std::string& uri) {
  auto found = ids_.find(uri);
  if (found != ids_.end()) return found->second;
  // Ids count from 1 because LV2 reserves 0 for "no URID". Entries are never removed, so size + 1
  // is always unused: the first URI gets 1, the second 2.
  const auto id = static_cast<LV2_URID>(ids_.size() + 1);
  ids_.emplace(uri, id);
  return id;
}

LV2_URID UridMap::mapUri(LV2_URID_Map_Handle handle, const char* uri) {
  return static_cast<UridMap*>(handle)->urid(uri);
}

Wrapper::Wrapper(const std::string& bundle) : bundle_(bundle) {
  const std::string path = bundle + "/" + ketra_lv2::kWrapperFile;
  // Kept loaded to the end of the test program, as hosts keep theirs: the
  // host library's registries live as long as the binary they are in.
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library_ == nullptr) {
    throw std::runtime_error("cannot load " + path + ": " + dlerror());
  }
  entry_ = reinterpret_cast<const LV2_Descriptor* (*)(uint32_t)>(
      dlsym(library_, "lv2_descriptor"));
  if (entry_ == nullptr) {
    throw std::runtime_error(path + " exports no lv2_descriptor");
  }
}

Wrapper::~Wrapper() {
  // With RTLD_NODELETE this gives back the handle but leaves the binary mapped.
  if (library_ != nullptr) dlclose(library_);
}

const LV2_Descriptor* Wrapper::descriptor(const std::string& uri) const {
  // LV2 numbers descriptors from 0 without gaps, and the first null ends the list.
  for (uint32_t k = 0;; ++k) {
    const LV2_Descriptor* found = entry_(k);
    if (found == nullptr) return nullptr;
    if (uri == found->URI) return found;
  }
}

std::vector<std::string> Wrapper::uris() const {
  std::vector<std::string> list;
  for (uint32_t k = 0; const LV2_Descriptor* found = entry_(k); ++k) {
    list.emplace_back(found->URI);
  }
  return list;
}

namespace {

constexpr uint32_t kAtomRoom = 65536;

// Throws for a URI the index lacks, so the Plugin constructor fails there; a URI that is indexed
// but has no descriptor gives a Plugin whose valid() is false.
ketra_lv2::PluginMap mapOf(const std::string& bundle, const std::string& uri) {
  for (const ketra_lv2::BundleEntry& entry :
       ketra_lv2::readBundleIndex(bundle)) {
    if (entry.uri != uri) continue;
    return entry.patch.empty() ? ketra_lv2::mapModuleEntry(bundle, entry)
                               : ketra_lv2::mapPatchEntry(bundle, entry);
  }
  throw std::runtime_error(uri + " is not in " + bundle);
}

}  // namespace

Plugin::Plugin(const Wrapper& wrapper, const std::string& uri,
               double sampleRate, UridMap& urids, uint32_t room, bool offerMap)
    : wrapper_(wrapper), urids_(urids), map_(mapOf(wrapper.bundle(), uri)) {
  descriptor_ = wrapper.descriptor(uri);
  if (descriptor_ == nullptr) return;
  // Sized once, before any address is taken: the plug-in keeps pointers into buffers_ and the
  // forges keep pointers into frames_, so none of these may be resized later.
  buffers_.resize(map_.ports.size());
  forges_.resize(map_.ports.size());
  frames_.resize(map_.ports.size());
  for (const ketra_lv2::Port& port : map_.ports) {
    Buffer& buffer = buffers_[port.index];
    // run does not check its sample count against room, so callers must keep each block within it.
    buffer.samples.assign(room, 0.0f);
    buffer.value = port.defaultValue.value_or(0.0f);
    buffer.atom.assign(kAtomRoom / sizeof(uint64_t), 0);
    lv2_atom_forge_init(&forges_[port.index], urids_.map());
  }
  LV2_Feature mapFeature{LV2_URID__map, urids_.map()};
  // The list ends at the first null, so without offerMap the plug-in sees no features at all.
  const LV2_Feature* features[] = {offerMap ? &mapFeature : nullptr, nullptr};
  const std::string bundlePath = wrapper.bundle() + "/";
  handle_ = descriptor_->instantiate(descriptor_, sampleRate,
                                     bundlePath.c_str(), features);
  if (handle_ == nullptr) return;
  clearInputs();
  connectAll();
}

Plugin::~Plugin() {
  if (handle_ == nullptr) return;
  if (active_) descriptor_->deactivate(handle_);
  descriptor_->cleanup(handle_);
}

uint32_t Plugin::index(const std::string& symbol) const {
  const ketra_lv2::Port* port = map_.find(symbol);
  if (port == nullptr) {
    throw std::runtime_error(map_.uri + " has no port " + symbol);
  }
  return port->index;
}

void Plugin::set(const std::string& symbol, float value) {
  buffers_[index(symbol)].value = value;
}

float Plugin::value(const std::string& symbol) const {
  return buffers_[index(symbol)].value;
}

float* Plugin::audio(const std::string& symbol) {
  return buffers_[index(symbol)].samples.data();
}

void Plugin::disconnect(const std::string& symbol) {
  buffers_[index(symbol)].connected = false;
  // Connects every port again; the others get the same addresses as before, this one null.
  connectAll();
}

void Plugin::connectAll() {
  for (const ketra_lv2::Port& port : map_.ports) {
    Buffer& buffer = buffers_[port.index];
    void* data = nullptr;
    if (buffer.connected) {
      switch (port.type) {
        case ketra_lv2::PortType::Audio:
        case ketra_lv2::PortType::Cv:
          data = buffer.samples.data();
          break;
        case ketra_lv2::PortType::Control:
          data = &buffer.value;
          break;
        case ketra_lv2::PortType::Atom:
          data = buffer.atom.data();
          break;
      }
    }
    descriptor_->connect_port(handle_, port.index, data);
  }
}

void Plugin::clearInputs() {
  for (const ketra_lv2::Port& port : map_.ports) {
    if (port.type != ketra_lv2::PortType::Atom) continue;
    Buffer& buffer = buffers_[port.index];
    LV2_Atom_Forge& forge = forges_[port.index];
    // Setting the buffer also clears the forge's stack of open frames, which is why the sequence
    // frame is never popped.
    lv2_atom_forge_set_buffer(
        &forge, reinterpret_cast<uint8_t*>(buffer.atom.data()), kAtomRoom);
    if (port.input) {
      // The frame stays open, so each event written later also adds to the sequence's size. The
      // forge keeps a pointer to it, hence a member and not a local. Unit 0 means times count in
      // frames.
      lv2_atom_forge_sequence_head(&forge, &frames_[port.index], 0);
    } else {
      // An output: the room the plug-in may fill, as hosts give it.
      auto* atom = reinterpret_cast<LV2_Atom*>(buffer.atom.data());
      atom->type = 0;
      // Here size is capacity, not content: 65536 bytes less the 8-byte header leaves 65528.
      atom->size = kAtomRoom - sizeof(LV2_Atom);
    }
  }
}

// Appends one event to an atom input. Nothing sorts the events, so callers send them in frame
// order. The atom's size stays the true length while the forge pads the body to 8 bytes: a 3-byte
// note takes 8 for the time, 8 for the header and 8 for the body, 24 in all.
void Plugin::sendMidi(const std::string& symbol, uint32_t frame,
                      std::vector<uint8_t> bytes) {
  LV2_Atom_Forge& forge = forges_[index(symbol)];
  lv2_atom_forge_frame_time(&forge, frame);
  lv2_atom_forge_atom(&forge, static_cast<uint32_t>(bytes.size()),
                      urids_.urid(LV2_MIDI__MidiEvent));
  lv2_atom_forge_write(&forge, bytes.data(),
                       static_cast<uint32_t>(bytes.size()));
}

void Plugin::sendPosition(const std::string& symbol, uint32_t frame, double bar,
                          double barBeat, double beatsPerMinute, double speed) {
  LV2_Atom_Forge& forge = forges_[index(symbol)];
  lv2_atom_forge_frame_time(&forge, frame);
  LV2_Atom_Forge_Frame object;
  lv2_atom_forge_object(&forge, &object, 0, urids_.urid(LV2_TIME__Position));
  lv2_atom_forge_key(&forge, urids_.urid(LV2_TIME__bar));
  // The bar goes out as a whole number, its fraction cut off: 2.7 becomes 2. The metre is always
  // 4/4.
  lv2_atom_forge_long(&forge, static_cast<int64_t>(bar));
  lv2_atom_forge_key(&forge, urids_.urid(LV2_TIME__barBeat));
  lv2_atom_forge_float(&forge, static_cast<float>(barBeat));
  lv2_atom_forge_key(&forge, urids_.urid(LV2_TIME__beatsPerBar));
  lv2_atom_forge_float(&forge, 4.0f);
  lv2_atom_forge_key(&forge, urids_.urid(LV2_TIME__beatUnit));
  lv2_atom_forge_int(&forge, 4);
  lv2_atom_forge_key(&forge, urids_.urid(LV2_TIME__beatsPerMinute));
  lv2_atom_forge_float(&forge, static_cast<float>(beatsPerMinute));
  lv2_atom_forge_key(&forge, urids_.urid(LV2_TIME__speed));
  lv2_atom_forge_float(&forge, static_cast<float>(speed));
  // Closes the object only; the sequence's frame stays open beneath it, so more events can follow.
  lv2_atom_forge_pop(&forge, &object);
}

// Call after a run in which the plug-in wrote its sequence; before that the header holds the room,
// not a length. Events are not filtered by type, and frames count from the start of the last run,
// so a caller joining blocks adds the block's start.
std::vector<Midi> Plugin::receivedMidi(const std::string& symbol) const {
  std::vector<Midi> messages;
  const auto* sequence = reinterpret_cast<const LV2_Atom_Sequence*>(
      buffers_[index(symbol)].atom.data());
  LV2_ATOM_SEQUENCE_FOREACH(sequence, event) {
    // The raw bytes start just past the event's atom header.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&event->body + 1);
    messages.push_back({static_cast<uint32_t>(event->time.frames),
                        std::vector<uint8_t>(bytes, bytes + event->body.size)});
  }
  return messages;
}

void Plugin::activate() {
  descriptor_->activate(handle_);
  active_ = true;
}

void Plugin::deactivate() {
  descriptor_->deactivate(handle_);
  active_ = false;
}

void Plugin::run(uint32_t samples) {
  for (const ketra_lv2::Port& port : map_.ports) {
    if (port.type == ketra_lv2::PortType::Atom && !port.input) {
      auto* atom =
          reinterpret_cast<LV2_Atom*>(buffers_[port.index].atom.data());
      // The plug-in replaced the capacity with the size of what it wrote, so it is restored before
      // each run; otherwise an empty sequence would leave the next run almost no room.
      atom->type = 0;
      atom->size = kAtomRoom - sizeof(LV2_Atom);
    }
  }
  descriptor_->run(handle_, samples);
  // What came in is used; outputs are read before the next run.
  for (const ketra_lv2::Port& port : map_.ports) {
    if (port.type != ketra_lv2::PortType::Atom || !port.input) continue;
    LV2_Atom_Forge& forge = forges_[port.index];
    lv2_atom_forge_set_buffer(
        &forge, reinterpret_cast<uint8_t*>(buffers_[port.index].atom.data()),
        kAtomRoom);
    // Starts an empty sequence so that no event is delivered twice. Control values and audio
    // samples are not reset and carry over to the next run.
    lv2_atom_forge_sequence_head(&forge, &frames_[port.index], 0);
  }
}

}  // namespace lv2_test
