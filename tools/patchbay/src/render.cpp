#include "render.h"

#include <emmintrin.h>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/builtins.h"
#include "engine/patch.h"
#include "midifile/midi_file.h"
#include "pending_file.h"
#include "plot.h"
#include "sound_format.h"
#include "sound_writer.h"
#include "stop_requests.h"

namespace patchbay {

namespace {

std::string seconds(double value, int decimals) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(decimals) << value;
  return text.str();
}

// What the summary says of the samples written: the largest finite
// magnitude, and how many are not a number or infinite (a module gone
// wrong), which the peak leaves out.
struct Levels {
  float peak = 0.0f;
  uint64_t nonFinite = 0;
};

// Writes n samples of a block, times gain, to out[0], out[stride], ... and
// answers their levels, in one pass: four running maxima and counts in one
// SSE register each, so that no sample waits for the comparison of the one
// before.
Levels scaleAndMeasure(const float* block, float gain, float* out,
                       size_t stride, size_t n) {
  constexpr float kLargest = std::numeric_limits<float>::max();
  const __m128 magnitudeMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 largest = _mm_set1_ps(kLargest);
  const __m128 gains = _mm_set1_ps(gain);
  __m128 peaks = _mm_setzero_ps();
  __m128i bad = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 scaled = _mm_mul_ps(_mm_loadu_ps(block + i), gains);
    if (stride == 1) {
      _mm_storeu_ps(out + i, scaled);
    } else {
      float lanes[4];
      _mm_storeu_ps(lanes, scaled);
      for (size_t k = 0; k < 4; ++k) out[(i + k) * stride] = lanes[k];
    }
    const __m128 magnitude = _mm_and_ps(scaled, magnitudeMask);
    // All ones where the sample is infinite or not a number.
    const __m128 notFinite = _mm_cmpnle_ps(magnitude, largest);
    peaks = _mm_max_ps(peaks, _mm_andnot_ps(notFinite, magnitude));
    bad = _mm_sub_epi32(bad, _mm_castps_si128(notFinite));
  }
  float lanePeaks[4];
  uint32_t laneBad[4];
  _mm_storeu_ps(lanePeaks, peaks);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(laneBad), bad);
  Levels levels;
  levels.peak = std::max(std::max(lanePeaks[0], lanePeaks[1]),
                         std::max(lanePeaks[2], lanePeaks[3]));
  levels.nonFinite =
      uint64_t{laneBad[0]} + laneBad[1] + laneBad[2] + laneBad[3];
  for (; i < n; ++i) {
    const float scaled = block[i] * gain;
    out[i * stride] = scaled;
    const float magnitude = std::fabs(scaled);
    const bool finite = magnitude <= kLargest;  // false for NaN too
    levels.peak = std::max(levels.peak, finite ? magnitude : 0.0f);
    levels.nonFinite += finite ? 0u : 1u;
  }
  return levels;
}

Levels combined(const Levels& a, const Levels& b) {
  return {std::max(a.peak, b.peak), a.nonFinite + b.nonFinite};
}

#if defined(__x86_64__) && defined(__GNUC__)
#define PATCHBAY_WIDE_LEVELS 1
// scaleAndMeasure for consecutive samples, sixteen at a time: a lane whose
// sample is infinite or not a number keeps its peak and is counted.
[[gnu::target("avx512f")]] Levels scaleAndMeasureAvx512(const float* block,
                                                        float gain, float* out,
                                                        size_t n) {
  const __m512 largest = _mm512_set1_ps(std::numeric_limits<float>::max());
  const __m512 gains = _mm512_set1_ps(gain);
  __m512 peaks = _mm512_setzero_ps();
  uint64_t bad = 0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 scaled = _mm512_mul_ps(_mm512_loadu_ps(block + i), gains);
    _mm512_storeu_ps(out + i, scaled);
    const __m512 magnitude = _mm512_abs_ps(scaled);
    const __mmask16 notFinite =
        _mm512_cmp_ps_mask(magnitude, largest, _CMP_NLE_UQ);
    peaks = _mm512_mask_max_ps(peaks, static_cast<__mmask16>(~notFinite), peaks,
                               magnitude);
    bad += static_cast<uint64_t>(__builtin_popcount(notFinite));
  }
  float lanePeaks[16];
  _mm512_storeu_ps(lanePeaks, peaks);
  const Levels wide{*std::max_element(lanePeaks, lanePeaks + 16), bad};
  return combined(wide, scaleAndMeasure(block + i, gain, out + i, 1, n - i));
}

bool hasAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}
#endif

// scaleAndMeasure on the widest registers the processor has.
Levels scaleAndMeasureFastest(const float* block, float gain, float* out,
                              size_t stride, size_t n) {
#ifdef PATCHBAY_WIDE_LEVELS
  static const bool wide = hasAvx512();
  if (wide && stride == 1) return scaleAndMeasureAvx512(block, gain, out, n);
#endif
  return scaleAndMeasure(block, gain, out, stride, n);
}

std::string decibels(float peak) {
  if (peak <= 0.0f) return "-inf dBFS";
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << 20.0 * std::log10(peak)
       << " dBFS";
  return text.str();
}

class ProgressBar {
 public:
  ProgressBar(std::ostream& errors, bool shown, double totalSeconds)
      : errors_(errors), shown_(shown), total_(totalSeconds) {}

  void update(double renderedSeconds, double elapsed) {
    if (!shown_ || elapsed - lastDrawn_ < 0.1) return;
    lastDrawn_ = elapsed;
    const double share = std::min(1.0, renderedSeconds / total_);
    const int filled = static_cast<int>(share * 30.0);
    errors_ << "\r[" << std::string(static_cast<size_t>(filled), '#')
            << std::string(static_cast<size_t>(30 - filled), '.') << "] "
            << std::setw(3) << static_cast<int>(share * 100.0) << "%  "
            << seconds(renderedSeconds, 1) << " / " << seconds(total_, 1)
            << " s  "
            << seconds(elapsed > 0 ? renderedSeconds / elapsed : 0.0, 1)
            << "x realtime" << std::flush;
    drawn_ = true;
  }

  void clear() {
    if (drawn_) errors_ << "\r" << std::string(70, ' ') << "\r" << std::flush;
    drawn_ = false;
  }

 private:
  std::ostream& errors_;
  bool shown_;
  double total_;
  double lastDrawn_ = -1.0;
  bool drawn_ = false;
};

// The tempo a DAW should show: the first clock's or sequence's in the
// patch, else the players' default of 120 a minute.
double patchTempo(engine::Engine& engine) {
  for (int32_t module = 0; module < engine.moduleCount(); ++module) {
    engine::Node& node = engine.node(module);
    if (const auto* clock = dynamic_cast<const engine::ClockNode*>(&node)) {
      return clock->tempo();
    }
    if (const auto* notes = dynamic_cast<const engine::SequenceNode*>(&node)) {
      return notes->tempo();
    }
  }
  return 120.0;
}

// The MIDI file of the messages that fall within the rendered samples; the
// engine renders whole blocks, and what it recorded past the end is not
// part of the render. 960 ticks a quarter note at the patch's tempo,
// written at the start; the track ends where the render does, and a note
// still sounding there is released there.
std::string midiFileOf(std::vector<engine::RecordedMidi> messages,
                       uint64_t renderedSamples, double sampleRate,
                       double tempo) {
  constexpr uint16_t kTicksPerQuarter = 960;
  midifile::TrackOptions track;
  track.microsecondsPerQuarter = midifile::microsecondsPerQuarter(tempo);
  track.releaseSoundingNotes = true;
  const auto rate = static_cast<uint32_t>(sampleRate);
  auto tickOf = [&](uint64_t sample) {
    return midifile::tickOfSample(sample, rate, kTicksPerQuarter,
                                  track.microsecondsPerQuarter);
  };
  track.endTick = tickOf(renderedSamples);
  std::stable_sort(
      messages.begin(), messages.end(),
      [](const auto& a, const auto& b) { return a.time < b.time; });
  std::vector<midifile::ChannelMessage> channel;
  channel.reserve(messages.size());
  for (const engine::RecordedMidi& message : messages) {
    if (message.time >= renderedSamples) break;  // sorted by time
    const int status = message.message & 0xff;
    if (status < 0x80 || status >= 0xf0) continue;  // channel messages only
    channel.push_back({tickOf(message.time), static_cast<uint8_t>(status),
                       static_cast<uint8_t>((message.message >> 8) & 0x7f),
                       static_cast<uint8_t>((message.message >> 16) & 0x7f)});
  }
  const std::vector<uint8_t> bytes =
      midifile::encode(channel, kTicksPerQuarter, track);
  return std::string(bytes.begin(), bytes.end());
}

// What a file name stands for when outputs are compared: standard output
// for "-"; false when it names nothing there is.
bool identityOf(const std::string& name, struct stat& status) {
  if (name == "-") return ::fstat(STDOUT_FILENO, &status) == 0;
  return ::stat(name.c_str(), &status) == 0;
}

// Whether two names are one file: the same device and inode where both
// exist (whatever links lead there, standard output included), otherwise
// the same resolved path (a link that leads nowhere: where it points).
bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  const bool firstExists = identityOf(a, first);
  const bool secondExists = identityOf(b, second);
  if (firstExists || secondExists) {
    return firstExists && secondExists && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
  }
  std::error_code error;
  auto resolve = [&](const std::string& name) {
    const std::string written = endOfLinks(name);  // a link leading nowhere
    auto path = std::filesystem::weakly_canonical(written, error);
    return error ? std::filesystem::path(written).lexically_normal() : path;
  };
  return resolve(a) == resolve(b);
}

struct NamedFile {
  std::string role;  // "the WAV file", "--plot", ...
  std::string path;
};

// No output may be another output, the patch or a file the patch reads:
// the render would destroy what it reads, or one output another. Answers
// what clashes, or nothing.
std::optional<std::string> clashingFiles(const std::vector<NamedFile>& outputs,
                                         const std::vector<NamedFile>& read) {
  std::vector<NamedFile> files = outputs;
  files.insert(files.end(), read.begin(), read.end());
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t j = 0; j < files.size(); ++j) {
      if (j <= i) continue;  // each pair of outputs once
      if (sameFile(files[i].path, files[j].path)) {
        // What is read is named first, then the output over it.
        const bool read = j >= outputs.size();
        const NamedFile& first = read ? files[j] : files[i];
        const NamedFile& second = read ? files[i] : files[j];
        return first.role + " and " + second.role + " are the same file, \"" +
               outputs[i].path + "\"";
      }
    }
  }
  return std::nullopt;
}

constexpr int kUsageError = 2;

// The name whose extension picks an output's format: the one given, else
// the file its links lead to; standard output, a pipe or a device named
// without one has `fallback`'s format.
std::string formatNameOf(const PendingFile& file, const char* fallback) {
  namespace fs = std::filesystem;
  if (fs::path(file.path()).has_extension()) return file.path();
  if (fs::path(file.target()).has_extension()) return file.target();
  return file.streamed() ? file.path() + fallback : file.path();
}

// The patch with the request's overrides, refused when it has nothing to
// send to the outputs asked for.
engine::Patch loadRenderPatch(const RenderRequest& request,
                              std::ostream& errors) {
  engine::PatchOptions options;
  options.sampleRate = request.sampleRate;
  options.blockSize = request.blockSize;
  options.seconds = request.seconds;
  options.pluginFolders = engine::defaultPluginFolders();
  // MODULE=FILE, split at the first '=' (checked by the option).
  auto inputFiles = [](const std::vector<std::string>& given) {
    std::vector<engine::PatchOptions::InputFile> files;
    for (const std::string& text : given) {
      const size_t equals = text.find('=');
      files.push_back({text.substr(0, equals), text.substr(equals + 1)});
    }
    return files;
  };
  options.midiInFiles = inputFiles(request.midiInputs);
  options.audioInFiles = inputFiles(request.audioInputs);
  options.settings = request.settings;
  options.seed = request.seed;
  engine::Patch patch = engine::loadPatch(request.patch, options);
  for (const std::string& warning : patch.warnings) {
    errors << "patchbay: warning: " << warning << "\n";
  }
  if (patch.audioOutputs.empty()) {
    throw engine::PatchError(
        {patch.path, 0, 0},
        "the patch sends nothing to the WAV file; add [output] with "
        "wav = [\"module.Output\"]");
  }
  return patch;
}

// The files the patch reads, each named by where the patch names it.
std::vector<NamedFile> filesRead(const engine::Patch& patch) {
  std::vector<NamedFile> read;
  for (const engine::PatchInput& input : patch.inputs) {
    // A file of the command line (--midi-in) has no place in the patch.
    read.push_back({input.place.line == 0
                        ? "the " + input.what
                        : "the " + input.what + " at " + input.place.file +
                              ":" + std::to_string(input.place.line) + ":" +
                              std::to_string(input.place.column),
                    input.path});
  }
  return read;
}

// The files a render writes, pending until they are committed together.
// How each is written is known first; the files are made, or the streams
// opened, once every output's format is known to be fine.
struct RenderFiles {
  RenderFiles(const RenderRequest& request, const std::string& wavPath)
      : wav(wavPath) {
    if (request.midiPath)
      midi = std::make_unique<PendingFile>(*request.midiPath);
    if (request.plotPath)
      plot = std::make_unique<PendingFile>(*request.plotPath);
  }
  void open() {
    wav.open();
    if (midi) midi->open();
    if (plot) plot->open();
  }
  // Each output, the sound file first.
  std::vector<const PendingFile*> all() const {
    std::vector<const PendingFile*> files = {&wav};
    for (const PendingFile* file : {midi.get(), plot.get()}) {
      if (file != nullptr) files.push_back(file);
    }
    return files;
  }
  PendingFile wav;
  std::unique_ptr<PendingFile> midi;
  std::unique_ptr<PendingFile> plot;
};

// --normalize needs the peak of the whole render before the first sample is
// written: the render goes to a float file beside the output first (in the
// temporary folder when the output is a stream), and is scaled from there.
class UnscaledCopy {
 public:
  explicit UnscaledCopy(const PendingFile& output)
      : wavPath_(output.path()),
        pending_(PendingFile::scratchFor(output, ".unscaled")) {
    pending_->open();
    // A stream of its own on the open scratch file, which stays the
    // pending file's to remove.
    const int own = fcntl(pending_->descriptor(), F_DUPFD_CLOEXEC, 0);
    if (own >= 0) file_.reset(fdopen(own, "w+b"));
    if (!file_) {
      const std::runtime_error error = failure("cannot write beside");
      if (own >= 0) close(own);
      throw error;
    }
  }
  void write(const float* samples, size_t n) {
    if (std::fwrite(samples, sizeof(float), n, file_.get()) != n) {
      throw failure("cannot write beside");
    }
  }
  void rewind() { std::rewind(file_.get()); }
  void read(float* samples, size_t n) {
    if (std::fread(samples, sizeof(float), n, file_.get()) != n) {
      throw std::runtime_error("cannot read back the render of \"" + wavPath_ +
                               "\"");
    }
  }

 private:
  std::runtime_error failure(const char* what) const {
    return std::runtime_error(std::string(what) + " \"" + wavPath_ +
                              "\": " + std::strerror(errno));
  }

  std::string wavPath_;
  std::unique_ptr<PendingFile> pending_;  // closed before it is removed
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{nullptr, std::fclose};
};

// What the render measured of the samples it wrote.
struct Measured {
  float peak = 0.0f;
  uint64_t nonFinite = 0;  // samples not a number or infinite
  uint64_t peakFrame = 0;  // where the peak is first reached
  float gain = 1.0f;       // the gain --normalize applied
  double renderTime = 0.0;
};

// One render from its first block to the summary, each step a method. A
// step begins with a look for a stop asked for, which throws Stopped.
class RenderJob {
 public:
  RenderJob(const RenderRequest& request, engine::Patch& patch,
            const SoundFormat& format, StopRequests& stop, RenderFiles& files,
            std::ostream& errors)
      : request_(request),
        patch_(patch),
        format_(format),
        stop_(stop),
        files_(files),
        channels_(static_cast<int>(patch.audioOutputs.size())),
        total_(patch.totalSamples()),
        blockSize_(static_cast<size_t>(patch.blockSize)),
        // Whole blocks of frames go to the file some 64 KB at a time: a
        // write for each block would cost more than rendering it.
        chunk_(blockSize_ * std::max<size_t>(1, 16384 / blockSize_)),
        sound_(files.wav, format, patch.sampleRate, channels_, total_),
        progress_(errors, request.progress, patch.seconds) {
    if (request.normalize) unscaled_.emplace(files.wav);
    // A started patch's buffers stay where they are.
    for (const engine::PinRef& output : patch.audioOutputs) {
      outputs_.push_back(patch.engine->outputBuffer(output));
    }
    interleaved_.resize(chunk_ * static_cast<size_t>(channels_));
    if (files.plot) {
      plotted_.resize(static_cast<size_t>(channels_));
      for (auto& channel : plotted_)
        channel.reserve(static_cast<size_t>(total_));
    }
  }

  // Renders and writes everything, commits the files and prints the
  // summary on `out`; throws Stopped, or std::runtime_error on a failure.
  void run(std::ostream& out) {
    renderBlocks();
    progress_.clear();
    if (unscaled_) scaleToPeak();
    sound_.close();
    writeMidiAndPlot();
    stop_.stepsOver();
    summarize(out, commitFiles());
  }

  // A render that ends early leaves no progress bar behind its message.
  ~RenderJob() { progress_.clear(); }
  RenderJob(const RenderJob&) = delete;
  RenderJob& operator=(const RenderJob&) = delete;

 private:
  void beginStep() {
    if (stop_.requested()) throw Stopped{};
    stop_.stepBegins();
  }

  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                         began_)
        .count();
  }

  void renderBlocks() {
    engine::Engine& engine = *patch_.engine;
    uint64_t written = 0;
    while (written < total_) {
      beginStep();
      engine.renderBlock();
      const size_t frames =
          static_cast<size_t>(std::min<uint64_t>(blockSize_, total_ - written));
      float* frame =
          interleaved_.data() + buffered_ * static_cast<size_t>(channels_);
      measure(frame, frames, written, interleave(frame, frames));
      buffered_ += frames;
      written += frames;
      if (buffered_ + blockSize_ > chunk_ || written >= total_) {
        const size_t samples = buffered_ * static_cast<size_t>(channels_);
        if (unscaled_) {
          unscaled_->write(interleaved_.data(), samples);
        } else {
          sound_.write(interleaved_.data(), buffered_);
        }
        buffered_ = 0;
      }
      if (request_.progress) {  // the clock is read only for the bar
        progress_.update(static_cast<double>(written) / patch_.sampleRate,
                         elapsed());
      }
    }
    measured_.renderTime = elapsed();
  }

  // The block's outputs, scaled by the patch's gain, as interleaved frames;
  // answers their levels.
  Levels interleave(float* frame, size_t frames) {
    const auto stride = static_cast<size_t>(channels_);
    Levels levels;
    for (int c = 0; c < channels_; ++c) {
      levels = combined(levels, scaleAndMeasureFastest(
                                    outputs_[static_cast<size_t>(c)],
                                    patch_.gain, frame + c, stride, frames));
    }
    return levels;
  }

  // The levels of `frames` frames that begin at frame `at` of the render,
  // and their samples for the plot.
  void measure(const float* frame, size_t frames, uint64_t at,
               const Levels& block) {
    const auto stride = static_cast<size_t>(channels_);
    const size_t samples = frames * stride;
    measured_.nonFinite += block.nonFinite;
    if (block.peak > measured_.peak) {  // rare after the first blocks
      const auto where = static_cast<size_t>(
          std::find_if(frame, frame + samples,
                       [&](float v) { return std::fabs(v) == block.peak; }) -
          frame);
      measured_.peakFrame = at + where / stride;
      measured_.peak = block.peak;
    }
    if (plotted_.empty()) return;
    for (size_t i = 0; i < frames; ++i) {
      for (size_t c = 0; c < stride; ++c) {
        plotted_[c].push_back(frame[i * stride + c]);
      }
    }
  }

  // The unscaled copy, brought to the peak asked for and written chunk by
  // chunk; a silent render stays as it is.
  void scaleToPeak() {
    if (measured_.peak > 0.0f) {
      measured_.gain =
          static_cast<float>(std::pow(10.0, *request_.normalize / 20.0) /
                             static_cast<double>(measured_.peak));
    }
    const float gain = measured_.gain;
    unscaled_->rewind();
    for (uint64_t done = 0; done < total_;) {
      beginStep();
      const size_t frames =
          static_cast<size_t>(std::min<uint64_t>(chunk_, total_ - done));
      const size_t samples = frames * static_cast<size_t>(channels_);
      unscaled_->read(interleaved_.data(), samples);
      for (size_t i = 0; i < samples; ++i) interleaved_[i] *= gain;
      sound_.write(interleaved_.data(), frames);
      done += frames;
    }
    unscaled_.reset();
    for (auto& channel : plotted_) {
      for (float& sample : channel) sample *= gain;
    }
  }

  // A stop asked for while the MIDI file or the plot is written stops the
  // render before anything is committed.
  void writeMidiAndPlot() {
    engine::Engine& engine = *patch_.engine;
    if (files_.midi) {
      beginStep();
      files_.midi->write(midiFileOf(engine.recordedMidi(), total_,
                                    patch_.sampleRate, patchTempo(engine)));
    }
    if (files_.plot) {
      beginStep();
      files_.plot->write(
          plotPicture(patch_.name, plotted_, patch_.sampleRate,
                      *plotFormatFor(formatNameOf(*files_.plot, ".png"))));
    }
  }

  // The files are committed together, or not at all; answers what the
  // summary says was written.
  std::string commitFiles() {
    SignalsHeld held;
    if (stop_.requested()) throw Stopped{};
    files_.wav.commit();
    std::string written =
        files_.wav.path() + " (" + format_.name +
        (format_.sample.empty() ? "" : ", " + format_.sample) +
        (format_.dither ? ", dithered" : "") + ")";
    for (PendingFile* file : {files_.midi.get(), files_.plot.get()}) {
      if (file == nullptr) continue;
      file->commit();
      written += ", " + file->path();
    }
    return written;
  }

  void summarize(std::ostream& out, const std::string& files) const {
    if (request_.quiet) return;
    const double sampleRate = patch_.sampleRate;
    const float peak = measured_.peak;
    const double rendered = static_cast<double>(total_) / sampleRate;
    const double took = measured_.renderTime;
    out << "rendered " << seconds(rendered, 2) << " s of \"" << patch_.name
        << "\" in " << seconds(took, 3) << " s ("
        << seconds(took > 0 ? rendered / took : 0.0, 1) << "x realtime), peak "
        << decibels(peak) << " (" << seconds(peak, 3) << ")";
    if (request_.normalize) {
      const float scaled = peak * measured_.gain;
      out << (peak > 0.0f ? ", normalized by " +
                                seconds(20.0 * std::log10(measured_.gain), 1) +
                                " dB to " + decibels(scaled) + " (" +
                                seconds(scaled, 3) + ")"
                          : ", silent: nothing to normalize");
    } else if (peak > 1.0f) {
      out << ", " << seconds(20.0 * std::log10(peak), 1)
          << " dB over full scale at "
          << seconds(static_cast<double>(measured_.peakFrame) / sampleRate, 3)
          << " s";
      if (format_.bits != 0)
        out << ", clipped in the " << format_.sample << " file";
    }
    if (measured_.nonFinite > 0) {
      out << ", and " << measured_.nonFinite << " of "
          << total_ * static_cast<uint64_t>(channels_)
          << " samples not a number or infinite";
    }
    out << "; wrote " << files << "\n";
  }

  const RenderRequest& request_;
  engine::Patch& patch_;
  SoundFormat format_;
  StopRequests& stop_;
  RenderFiles& files_;
  int channels_;
  uint64_t total_;
  size_t blockSize_;
  size_t chunk_;
  SoundWriter sound_;  // closed before its pending file goes
  std::optional<UnscaledCopy> unscaled_;
  std::vector<const float*> outputs_;  // each channel's block
  std::vector<float> interleaved_;
  size_t buffered_ = 0;  // frames in `interleaved_`
  std::vector<std::vector<float>> plotted_;
  Measured measured_;
  ProgressBar progress_;
  std::chrono::steady_clock::time_point began_ =
      std::chrono::steady_clock::now();
};

// The format of each output by its extension (and --bits); throws
// FormatError, a usage error, for one that cannot be written.
SoundFormat chooseFormats(const RenderRequest& request,
                          const RenderFiles& files,
                          const engine::Patch& patch) {
  const SoundFormat chosen = soundFormatFor(
      formatNameOf(files.wav, ".wav"), request.bits, request.dither,
      patch.totalSamples(), static_cast<int>(patch.audioOutputs.size()));
  if (files.plot && !plotFormatFor(formatNameOf(*files.plot, ".png"))) {
    throw FormatError("cannot tell the picture format of \"" +
                      files.plot->path() +
                      "\"; end its name in .png, .svg or .pdf");
  }
  return chosen;
}

// What the message of a stopped render adds: that no file was written, and
// which streams have only part of what they were to get.
std::string leftAfterAStop(const RenderFiles& files) {
  std::string streams;
  for (const PendingFile* file : files.all()) {
    if (!file->sentAny()) continue;
    streams += (streams.empty() ? "\"" : ", \"") + file->path() + "\"";
  }
  return streams.empty() ? "no file written"
                         : "no file written, and what went to " + streams +
                               " is incomplete";
}

}  // namespace

int renderPatch(const RenderRequest& request, std::ostream& out,
                std::ostream& errors) {
  const std::string wavPath = request.wavPath.value_or(
      std::filesystem::path(request.patch).stem().string() + ".wav");
  std::vector<NamedFile> outputs = {{"the WAV file", wavPath}};
  if (request.plotPath) outputs.push_back({"--plot", *request.plotPath});
  if (request.midiPath) outputs.push_back({"--midi-out", *request.midiPath});
  auto usageError = [&](const std::string& message) {
    errors << "patchbay: error: " << message << "\n";
    return kUsageError;
  };
  if (const auto clash =
          clashingFiles(outputs, {{"the patch", request.patch}})) {
    return usageError(*clash);
  }
  try {
    engine::Patch patch = loadRenderPatch(request, errors);
    if (request.midiPath && patch.midiOutputs.empty()) {
      return usageError(
          engine::PatchError({patch.path, 0, 0},
                             "--midi-out needs a MIDI output in the patch; "
                             "add midi = \"module.MIDI Out\" to [output]")
              .what());
    }
    // What the patch reads is known once it is loaded.
    if (const auto clash = clashingFiles(outputs, filesRead(patch))) {
      return usageError(*clash);
    }
    if (request.plotPath && !canPlot()) {
      throw std::runtime_error(
          "--plot needs PLplot's cairo driver (Debian package "
          "plplot-driver-cairo)");
    }
    // In force while the pending files exist, which go before it does.
    StopRequests stop;
    RenderFiles files(request, wavPath);
    SoundFormat chosen;
    try {
      chosen = chooseFormats(request, files, patch);
    } catch (const FormatError& error) {
      return usageError(error.what());
    }
    // Sound on standard output: the summary goes with the messages.
    bool onStandardOutput = false;
    for (const PendingFile* file : files.all()) {
      onStandardOutput |= file->standardOutput();
    }
    try {
      files.open();
      RenderJob(request, patch, chosen, stop, files, errors)
          .run(onStandardOutput ? errors : out);
    } catch (const Stopped&) {
      errors << "patchbay: render interrupted; " << leftAfterAStop(files)
             << "\n";
      return stop.status();
    }
    return 0;
  } catch (const std::exception& error) {
    errors << "patchbay: error: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace patchbay
