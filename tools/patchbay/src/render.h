// patchbay render: a patch rendered offline to a WAV file, and on request
// to a MIDI file and a PNG plot.
#ifndef PATCHBAY_RENDER_H
#define PATCHBAY_RENDER_H

#include <optional>
#include <ostream>
#include <string>

namespace patchbay {

struct RenderRequest {
  std::string patch;
  std::optional<std::string> wavPath;  // the patch's name + ".wav" if unset
  std::optional<std::string> plotPath;
  std::optional<std::string> midiPath;
  std::optional<double> seconds;
  std::optional<double> sampleRate;
  std::optional<int32_t> blockSize;
  bool progress = false;  // a progress bar on `errors`
};

// Renders; the summary line goes to `out`, errors and progress to
// `errors`. Returns 0 on success, 1 when the patch or the render failed, and
// 2 when two of the files named (the patch and the outputs) are one file;
// but for success no output file is left behind.
int renderPatch(const RenderRequest& request, std::ostream& out,
                std::ostream& errors);

}  // namespace patchbay

#endif  // PATCHBAY_RENDER_H
