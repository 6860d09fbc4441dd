// A small LV2 host for the wrapper's tests: loads a bundle's wrapper binary
// as a host does (dlopen, lv2_descriptor), offers urid:map, connects every
// port to a buffer of its own and runs the plug-in.
#ifndef KETRA_LV2_TESTS_LV2_HOST_H
#define KETRA_LV2_TESTS_LV2_HOST_H

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ketra_lv2/port_map.h"

namespace lv2_test {

// The build's bundle (build/<preset>/lv2/ketra.lv2).
std::string bundleDir();

class UridMap {
 public:
  UridMap();
  LV2_URID_Map* map() { return &map_; }
  LV2_URID urid(const std::string& uri);

 private:
  static LV2_URID mapUri(LV2_URID_Map_Handle handle, const char* uri);
  LV2_URID_Map map_{};
  std::map<std::string, LV2_URID> ids_;
};

// A MIDI message at a frame, for the atom sequences in and out.
struct Midi {
  uint32_t frame = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const Midi& other) const {
    return frame == other.frame && bytes == other.bytes;
  }
};

// The wrapper binary of a bundle, loaded.
class Wrapper {
 public:
  explicit Wrapper(const std::string& bundle);
  ~Wrapper();
  Wrapper(const Wrapper&) = delete;
  Wrapper& operator=(const Wrapper&) = delete;

  const LV2_Descriptor* descriptor(const std::string& uri) const;
  std::vector<std::string> uris() const;
  const std::string& bundle() const { return bundle_; }

 private:
  std::string bundle_;
  void* library_ = nullptr;
  const LV2_Descriptor* (*entry_)(uint32_t) = nullptr;
};

// One instance with a buffer for every port: audio and CV ports hold
// `room` samples, control ports a value (their default at first), atom
// ports a sequence.
class Plugin {
 public:
  Plugin(const Wrapper& wrapper, const std::string& uri, double sampleRate,
         UridMap& urids, uint32_t room = 4096, bool offerMap = true);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  bool valid() const { return handle_ != nullptr; }
  const ketra_lv2::PluginMap& map() const { return map_; }
  uint32_t index(const std::string& symbol) const;

  void set(const std::string& symbol, float value);
  // A control port's value (what an output wrote there).
  float value(const std::string& symbol) const;
  float* audio(const std::string& symbol);
  // Leaves a port unconnected (null) from the next run on.
  void disconnect(const std::string& symbol);
  // The MIDI (and time:Position objects) of the next run.
  void sendMidi(const std::string& symbol, uint32_t frame,
                std::vector<uint8_t> bytes);
  void sendPosition(const std::string& symbol, uint32_t frame, double bar,
                    double barBeat, double beatsPerMinute, double speed);
  std::vector<Midi> receivedMidi(const std::string& symbol) const;

  void activate();
  void deactivate();
  void run(uint32_t samples);

 private:
  struct Buffer {
    std::vector<float> samples;
    float value = 0.0f;
    std::vector<uint64_t> atom;  // 8-byte aligned
    bool connected = true;
  };
  void connectAll();
  void clearInputs();

  const Wrapper& wrapper_;
  const LV2_Descriptor* descriptor_ = nullptr;
  UridMap& urids_;
  LV2_Handle handle_ = nullptr;
  ketra_lv2::PluginMap map_;
  std::vector<Buffer> buffers_;
  std::vector<LV2_Atom_Forge> forges_;
  std::vector<LV2_Atom_Forge_Frame> frames_;
  bool active_ = false;
};

}  // namespace lv2_test

#endif  // KETRA_LV2_TESTS_LV2_HOST_H
