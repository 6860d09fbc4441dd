// Patches: TOML files that name module instances (plug-in files or
// built-ins), set their inputs, wire outputs to inputs and choose what goes
// to the WAV and MIDI files. loadPatch turns one into a started Engine, or
// throws PatchError naming the file, the line and what was expected.
//
//   name = "Filter sweep"          # title of plots; the file name otherwise
//   sample_rate = 44100
//   block_size = 256
//   seconds = 4.0
//   seed = 7                       # srand(7) before the modules are made
//
//   [modules.osc]
//   plugin = "Ketra Calder.sem"   # searched beside the patch, then on the
//   Wave = "Saw"                  # plug-in search path; or the file's stem
//                                 # ("Ketra Calder") or the module's name
//   Pitch = 4                     # audio inputs in tenths: sample 0.4
//
//   [modules.sweep]
//   builtin = "lfo"
//   rate = 0.5
//
//   [cables]
//   "sweep.Output" = "filter.Pitch"    # or a list of inputs
//
//   [output]
//   wav = ["filter.Output"]            # one or two channels
//   midi = "arp.MIDI Out"              # optional
//
//   [midi_map]                         # controllers at the midi-in modules
//   "cc 74" = "filter.Pitch"           # 0 to 127 over the pin's range
#ifndef ENGINE_PATCH_H
#define ENGINE_PATCH_H

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/names.h"
#include "engine/search_path.h"

namespace engine {

// Where in a patch file something was written; line 0 when not known.
struct SourcePlace {
  std::string file;
  int line = 0;
  int column = 0;
};

// A patch that cannot be loaded. what() reads "FILE:LINE:COLUMN: message".
class PatchError : public std::runtime_error {
 public:
  PatchError(const SourcePlace& place, const std::string& message);
  const SourcePlace& place() const { return place_; }
  const std::string& message() const { return message_; }

 private:
  SourcePlace place_;
  std::string message_;
};

// What a patch, and the command line that overrides it, may ask for.
struct PatchLimits {
  static constexpr double kLowestRate = 1000.0;  // whole Hz, inclusive
  static constexpr double kHighestRate = 768000.0;
  static constexpr int32_t kSmallestBlock = 1;  // samples, inclusive
  static constexpr int32_t kLargestBlock = 65536;
  static constexpr double kLongestSeconds = 86400.0;  // above 0, up to this
};

struct PatchOptions {
  // Replace what the patch says.
  std::optional<double> sampleRate;
  std::optional<int32_t> blockSize;
  std::optional<double> seconds;
  // Folders searched for plug-in files after the patch's own folder.
  std::vector<std::string> pluginFolders;
  // Files played into the patch's live inputs, for an offline render of
  // what is played live: a MIDI file into a midi-in module, a sound file
  // into an audio-in module, by the module's name.
  struct InputFile {
    std::string module;
    std::string path;
  };
  std::vector<InputFile> midiInFiles;   // --midi-in NAME=FILE.mid
  std::vector<InputFile> audioInFiles;  // --audio-in NAME=FILE.wav
  // Module settings over the patch's own, each "module.Pin=value" with the
  // value written as in the patch ("osc.Wave=Saw", "lfo.rate=0.5"); errors
  // name the setting as "--set module.Pin=value".
  std::vector<std::string> settings;
  // Replaces the patch's `seed`.
  std::optional<uint32_t> seed;
};

// A file a patch reads (besides itself), and where the patch names it.
struct PatchInput {
  std::string what;  // "plug-in file", "sound file", "MIDI file"
  std::string path;  // as found
  SourcePlace place;
};

struct Patch {
  std::string path;
  std::string name;
  double sampleRate = 44100.0;
  int32_t blockSize = 256;
  double seconds = 4.0;
  float gain = 1.0f;  // applied to the WAV channels
  std::unique_ptr<Engine> engine;
  std::vector<PinRef> audioOutputs;      // the WAV file's channels
  std::vector<std::string> audioLabels;  // "module.Pin" of each
  std::vector<PinRef> midiOutputs;       // recorded for the MIDI file
  std::vector<std::string> midiLabels;
  std::vector<PatchInput> inputs;  // every file the patch reads
  // What the C library's generator was seeded with before the modules were
  // made (the plug-ins' noise and random orders draw from it); unseeded, it
  // runs as it does in any program that never seeds it.
  std::optional<uint32_t> seed;
  // Settings the modules take but do not document, "FILE:LINE:COLUMN: what"
  // each: a list value none of the choices has, a number outside a pin's
  // range.
  std::vector<std::string> warnings;

  // Samples to render: seconds at the sample rate, rounded to the nearest.
  uint64_t totalSamples() const;
};

// Reads, checks, builds and starts the patch.
Patch loadPatch(const std::string& path, const PatchOptions& options = {});
// The same for patch text; `path` names it in messages and its folder is
// searched for files.
Patch loadPatchText(std::string_view text, const std::string& path,
                    const PatchOptions& options = {});

// A line "set MODULE.PIN VALUE" of a live session: the change it asks of
// the patch's engine, read with the names, values and messages of the
// patch file's settings (a PatchError placed at `source`:`line` and the
// column of the name or value). VALUE is written as in a patch file
// (5, 0.5, "Saw", true) or as a bare word (Saw); a pin name with spaces is
// quoted with its module: set "mix.Input 1" 5. Apply the change with
// Engine::applyChange between blocks.
SettingChange parseSetLine(const Engine& engine, std::string_view text,
                           const std::string& source = "set",
                           int lineNumber = 1);

}  // namespace engine

#endif  // ENGINE_PATCH_H
