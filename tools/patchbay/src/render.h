// patchbay render: a patch rendered offline to a sound file (WAV, FLAC,
// Ogg Vorbis or AIFF, by its extension), and on request to a MIDI file and
// a PNG plot.
#ifndef PATCHBAY_RENDER_H
#define PATCHBAY_RENDER_H

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace patchbay {

struct RenderRequest {
  std::string patch;
  std::optional<std::string> wavPath;  // the patch's name + ".wav" if unset
  std::optional<std::string> plotPath;
  std::optional<std::string> midiPath;
  std::optional<double> seconds;
  std::optional<double> sampleRate;
  std::optional<int32_t> blockSize;
  std::optional<std::string> bits;  // "16", "24", "32", "float"
  bool dither = true;               // TPDF dither below 24 bits
  std::optional<double> normalize;  // the peak wanted, in dBFS
  // Files played into the patch's midi-in and audio-in modules, each
  // "MODULE=FILE".
  std::vector<std::string> midiInputs;
  std::vector<std::string> audioInputs;
  bool progress = false;  // a progress bar on `errors`
  bool quiet = false;     // no summary line and no progress bar
  // "module.Pin=value" each, over the patch's own settings.
  std::vector<std::string> settings;
  std::optional<uint32_t> seed;  // over the patch's `seed`
};

// Renders; the summary line goes to `out`, errors, warnings and progress to
// `errors`. Returns 0 on success, 1 when the patch or the render failed, 2
// when two of the files named (the patch and the outputs) are one file, the
// sound file's format cannot be written as asked or --midi-out has no MIDI
// output to write, and 128 + the signal's number when a signal stopped it;
// but for success no output file is left behind.
int renderPatch(const RenderRequest& request, std::ostream& out,
                std::ostream& errors);

}  // namespace patchbay

#endif  // PATCHBAY_RENDER_H
