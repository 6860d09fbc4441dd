// How a module of the plug-in format, or a patch, shows itself as an LV2
// plug-in: its ports in index order, what each one drives, and the words of
// its description. The TTL generator writes the description from this map
// and the wrapper runs the plug-in by the same map, so the two never differ
// on an index, a symbol or a conversion.
//
// A module's map comes from its pins and, optionally, an overlay (a small
// TOML file per module) that says what the pins cannot: symbols, names,
// units, ranges, conversions, the clock of a gate input and the treatment of
// MIDI. Without an overlay every pin gets a plain port: audio pins audio
// ports, lists enumerations, switches toggles, whole numbers integers and
// MIDI pins atom sequences.
//
//   ketra_lv2::Overlay overlay = ketra_lv2::readOverlay("calder.toml");
//   ketra_lv2::PluginMap map = ketra_lv2::mapModule(
//       "urn:ketra:calder", host::describeModule(file), pins, &overlay);
#ifndef KETRA_LV2_PORT_MAP_H
#define KETRA_LV2_PORT_MAP_H

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"

namespace ketra_lv2 {

// An overlay, a bundle index or a patch that cannot be mapped; the message
// names the file and what is wrong.
class MapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class PortType { Audio, Cv, Control, Atom };

// What a port stands for.
enum class Role {
  Pin,            // a pin of the module (Port::pin)
  ClockSource,    // 0: the host's tempo and transport drive the clocked pin,
                  // 1: the gate input does
  ClockDivision,  // steps of the host's clock: 4, 8, 16 or 32 a whole note
  Latency,        // output: the samples a patch delays its inputs by
  PatchAudio,     // an audio input or output of a patch (Port::pin: which)
  PatchMidi,      // the MIDI input of a patch
};

// How a control value becomes the value a pin holds.
enum class Conversion {
  None,    // as it is (a list value, a sample)
  Tenths,  // a tenth of it: bits 16 are the sample 1.6
  Pitch,   // Hz to the oscillator's pitch: 0.5 + log2(f / 440) / 10
  Cutoff,  // Hz to the filter's pitch: f / (sample rate x 0.33333334)
};

struct ScalePoint {
  std::string label;
  float value = 0.0f;
};

struct Port {
  uint32_t index = 0;
  std::string symbol;
  std::string name;
  PortType type = PortType::Audio;
  bool input = true;
  Role role = Role::Pin;
  int32_t pin = -1;       // Role::Pin: the pin; Patch*: the channel
  int32_t datatype = -1;  // the pin's datatype (Role::Pin)
  Conversion conversion = Conversion::None;
  // Control ports; hints of CV ports.
  std::optional<float> minimum;
  std::optional<float> maximum;
  std::optional<float> defaultValue;
  bool integer = false;
  bool toggled = false;
  bool enumeration = false;
  bool logarithmic = false;
  std::string unit;  // a unit of the LV2 units vocabulary: "hz", "s" ...
  std::vector<ScalePoint> scalePoints;
  // The host may leave the port unconnected.
  bool optional = false;
  // A MIDI input of the mainstream edition: note-offs arrive as note-ons of
  // velocity 0, and channel messages other than notes go straight to the
  // plug-in's MIDI output without reaching the module.
  bool midiNotes = false;
  // An audio pin that the host's clock drives (ClockSource).
  bool clocked = false;
};

struct Preset {
  std::string uri;
  std::string label;
  std::vector<std::pair<std::string, float>> values;  // by port symbol
};

struct PluginMap {
  std::string uri;
  std::string name;
  std::string about;
  std::string pluginClass;  // of the LV2 core vocabulary: "FilterPlugin" ...
  std::vector<Port> ports;
  std::vector<Preset> presets;
  // Declared lv2:hardRTCapable (run() allocates and locks nothing).
  bool hardRealTime = false;

  const Port* find(const std::string& symbol) const;
  // Any atom port: the plug-in needs the host's URID map.
  bool needsUridMap() const;
};

// What an overlay says about one pin; everything is optional.
struct PinOverlay {
  std::optional<std::string> symbol;
  std::optional<std::string> name;
  std::optional<std::string> port;  // "audio", "cv" or "control"
  std::optional<std::string> unit;
  std::optional<float> minimum;
  std::optional<float> maximum;
  std::optional<float> defaultValue;
  std::optional<Conversion> conversion;
  bool logarithmic = false;
  bool integer = false;
  bool toggled = false;
  bool optional = false;
  bool midiNotes = false;
  bool clocked = false;
};

struct Overlay {
  std::string path;
  std::optional<std::string> name;
  std::optional<std::string> pluginClass;
  // How the audio pins that the overlay does not name show: "audio" or "cv".
  std::string signals = "audio";
  bool hardRealTime = false;
  std::map<std::string, PinOverlay> pins;  // by pin name
  struct PresetText {
    std::string id;
    std::string label;
    std::vector<std::pair<std::string, float>> values;
  };
  std::vector<PresetText> presets;
};

// Reads an overlay file (TOML); throws MapError naming the file, the line
// and the key that is wrong.
Overlay readOverlay(const std::string& path);
Overlay parseOverlay(const std::string& text, const std::string& path);

// The map of a module: one port per pin, in pin order, then the ports the
// wrapper adds (a clock's source and division). Throws MapError when the
// overlay names a pin the module lacks or asks what the pin cannot do.
PluginMap mapModule(const std::string& uri, const host::ModuleText& text,
                    const std::vector<host::PinDescription>& pins,
                    const Overlay* overlay);

// A valid LV2 symbol made from a pin or channel name: lower case letters,
// digits and underscores, not starting with a digit.
std::string symbolFor(const std::string& name);

// The pin value a control value stands for (a sample for audio pins, a
// list, switch or whole-number value otherwise).
float convertToSample(Conversion conversion, float value, float sampleRate);
int32_t convertToControl(const Port& port, float value);

}  // namespace ketra_lv2

#endif  // KETRA_LV2_PORT_MAP_H
