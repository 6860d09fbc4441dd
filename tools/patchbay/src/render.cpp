#include "render.h"

#include <sndfile.h>
#include <sys/stat.h>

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
#include "stop_requests.h"

namespace patchbay {

namespace {

struct SoundFileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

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

// The levels of n samples. Four running maxima and counts, so that no
// sample waits for the comparison of the one before.
Levels levelsOf(const float* samples, size_t n) {
  constexpr float kLargest = std::numeric_limits<float>::max();
  float peaks[4] = {};
  uint32_t bad[4] = {};
  size_t i = 0;
  auto take = [&](int lane, float sample) {
    const float magnitude = std::fabs(sample);
    const bool finite = magnitude <= kLargest;  // false for NaN too
    peaks[lane] = std::max(peaks[lane], finite ? magnitude : 0.0f);
    bad[lane] += finite ? 0u : 1u;
  };
  for (; i + 4 <= n; i += 4) {
    take(0, samples[i]);
    take(1, samples[i + 1]);
    take(2, samples[i + 2]);
    take(3, samples[i + 3]);
  }
  for (; i < n; ++i) take(0, samples[i]);
  Levels levels;
  levels.peak =
      std::max(std::max(peaks[0], peaks[1]), std::max(peaks[2], peaks[3]));
  levels.nonFinite = uint64_t{bad[0]} + bad[1] + bad[2] + bad[3];
  return levels;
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

// Writes the messages that fall within the rendered samples; the engine
// renders whole blocks, and what it recorded past the end is not part of the
// render. 960 ticks a quarter note at the patch's tempo, written at the
// start; the track ends where the render does, and a note still sounding
// there is released there. Errors name `shownPath`, the file asked for, not
// the temporary one.
void writeMidiFile(const std::string& path, const std::string& shownPath,
                   std::vector<engine::RecordedMidi> messages,
                   uint64_t renderedSamples, double sampleRate, double tempo) {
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
  try {
    midifile::writeBytes(
        path, midifile::encode(channel, kTicksPerQuarter, track), shownPath);
  } catch (const midifile::Error& error) {
    throw std::runtime_error(error.what());
  }
}

// Whether two names are one file: the same device and inode where both
// exist (whatever links lead there), otherwise the same resolved path.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  const bool firstExists = ::stat(a.c_str(), &first) == 0;
  const bool secondExists = ::stat(b.c_str(), &second) == 0;
  if (firstExists || secondExists) {
    return firstExists && secondExists && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
  }
  std::error_code error;
  auto resolve = [&](const std::string& name) {
    auto path = std::filesystem::weakly_canonical(name, error);
    return error ? std::filesystem::path(name).lexically_normal() : path;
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

}  // namespace

// Over the size limit (its steps belong in functions of their own); left
// whole while the render's options are still being added.
// NOLINTNEXTLINE(readability-function-size)
int renderPatch(const RenderRequest& request, std::ostream& out,
                std::ostream& errors) {
  const std::string wavPath = request.wavPath.value_or(
      std::filesystem::path(request.patch).stem().string() + ".wav");
  std::vector<NamedFile> outputs = {{"the WAV file", wavPath}};
  if (request.plotPath) outputs.push_back({"--plot", *request.plotPath});
  if (request.midiPath) outputs.push_back({"--midi-out", *request.midiPath});
  if (const auto clash =
          clashingFiles(outputs, {{"the patch", request.patch}})) {
    errors << "patchbay: error: " << *clash << "\n";
    return kUsageError;
  }
  try {
    engine::PatchOptions options;
    options.sampleRate = request.sampleRate;
    options.blockSize = request.blockSize;
    options.seconds = request.seconds;
    options.pluginFolders = engine::defaultPluginFolders();
    engine::Patch patch = engine::loadPatch(request.patch, options);
    if (patch.audioOutputs.empty()) {
      throw engine::PatchError(
          {patch.path, 0, 0},
          "the patch sends nothing to the WAV file; add [output] with "
          "wav = [\"module.Output\"]");
    }
    if (request.midiPath && patch.midiOutputs.empty()) {
      throw engine::PatchError(
          {patch.path, 0, 0},
          "--midi-out needs a MIDI output in the patch; add midi = "
          "\"module.MIDI Out\" to [output]");
    }
    // What the patch reads is known once it is loaded.
    std::vector<NamedFile> read;
    for (const engine::PatchInput& input : patch.inputs) {
      read.push_back({"the " + input.what + " at " + input.place.file + ":" +
                          std::to_string(input.place.line) + ":" +
                          std::to_string(input.place.column),
                      input.path});
    }
    if (const auto clash = clashingFiles(outputs, read)) {
      errors << "patchbay: error: " << *clash << "\n";
      return kUsageError;
    }
    if (request.plotPath && !canPlot()) {
      throw std::runtime_error(
          "--plot needs PLplot's cairo driver (Debian package "
          "plplot-driver-cairo)");
    }

    // In force while the pending files exist, which go before it does.
    StopRequests stop;
    PendingFile wav(wavPath);
    std::unique_ptr<PendingFile> midi;
    std::unique_ptr<PendingFile> plot;
    if (request.midiPath)
      midi = std::make_unique<PendingFile>(*request.midiPath);
    if (request.plotPath)
      plot = std::make_unique<PendingFile>(*request.plotPath);

    // The format, by the extension and --bits, and the size once the patch
    // is known.
    const int channels = static_cast<int>(patch.audioOutputs.size());
    const uint64_t total = patch.totalSamples();
    SoundFormat chosen;
    try {
      chosen = soundFormatFor(wavPath, request.bits, request.dither, total,
                              channels);
    } catch (const FormatError& error) {
      errors << "patchbay: error: " << error.what() << "\n";
      return kUsageError;
    }
    if (request.plotPath && !plotFormatFor(*request.plotPath)) {
      errors << "patchbay: error: cannot tell the picture format of \""
             << *request.plotPath << "\"; end its name in .png, .svg or .pdf\n";
      return kUsageError;
    }

    SF_INFO format{};
    format.samplerate = static_cast<int>(patch.sampleRate);
    format.channels = channels;
    format.format = chosen.sndfileFormat;
    std::unique_ptr<SNDFILE, SoundFileCloser> sound(
        sf_open(wav.temporaryPath().c_str(), SFM_WRITE, &format));
    if (!sound) {
      throw std::runtime_error("cannot write \"" + wavPath +
                               "\": " + sf_strerror(nullptr));
    }

    // No PEAK chunk: the summary has the peak, and without the chunk's time
    // stamp the same render writes the same file.
    sf_command(sound.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // Integer samples past full scale are held there, not wrapped around.
    if (chosen.bits != 0) {
      sf_command(sound.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    }
    std::optional<Dither> dither;
    if (chosen.dither) dither.emplace(chosen.bits);
    // Dithered and written, `frames` of `samples` at a time.
    auto writeFrames = [&](float* samples, size_t frames) {
      if (dither)
        dither->apply(samples, frames * static_cast<size_t>(channels));
      if (sf_writef_float(sound.get(), samples,
                          static_cast<sf_count_t>(frames)) !=
          static_cast<sf_count_t>(frames)) {
        throw std::runtime_error("cannot write \"" + wavPath +
                                 "\": " + sf_strerror(sound.get()));
      }
    };
    // --normalize needs the peak of the whole render before the first
    // sample is written: the render goes to a float file beside the output
    // first, and is scaled from there.
    std::unique_ptr<PendingFile> unscaled;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> unscaledFile(nullptr,
                                                                 std::fclose);
    if (request.normalize) {
      unscaled = std::make_unique<PendingFile>(wavPath + ".unscaled");
      unscaledFile.reset(std::fopen(unscaled->temporaryPath().c_str(), "w+b"));
      if (!unscaledFile) {
        throw std::runtime_error("cannot write beside \"" + wavPath +
                                 "\": " + std::strerror(errno));
      }
    }

    engine::Engine& engine = *patch.engine;
    const auto blockSize = static_cast<size_t>(patch.blockSize);
    // Whole blocks of frames go to the file some 64 KB at a time: a write
    // for each block would cost more than rendering it.
    const size_t chunk = blockSize * std::max<size_t>(1, 16384 / blockSize);
    std::vector<float> interleaved(chunk * static_cast<size_t>(channels));
    size_t buffered = 0;  // frames in `interleaved`
    std::vector<std::vector<float>> plotted;
    if (plot) {
      plotted.resize(static_cast<size_t>(channels));
      for (auto& channel : plotted) channel.reserve(static_cast<size_t>(total));
    }
    float peak = 0.0f;
    uint64_t nonFinite = 0;  // samples not a number or infinite
    uint64_t peakFrame = 0;  // where the peak is first reached
    ProgressBar progress(errors, request.progress, patch.seconds);
    const auto began = std::chrono::steady_clock::now();
    auto elapsed = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                           began)
          .count();
    };

    auto stopped = [&] {
      progress.clear();
      errors << "patchbay: render interrupted; no file written\n";
      return kStoppedStatus;
    };

    uint64_t written = 0;
    while (written < total) {
      if (stop.requested()) return stopped();
      stop.stepBegins();
      engine.renderBlock();
      const size_t frames =
          static_cast<size_t>(std::min<uint64_t>(blockSize, total - written));
      float* frame =
          interleaved.data() + buffered * static_cast<size_t>(channels);
      const float gain = patch.gain;
      for (int c = 0; c < channels; ++c) {
        const float* block = engine.outputBuffer(patch.audioOutputs[c]);
        if (channels == 1) {  // a plain copy, several samples at once
          for (size_t i = 0; i < frames; ++i) frame[i] = block[i] * gain;
          continue;
        }
        for (size_t i = 0; i < frames; ++i) {
          frame[i * static_cast<size_t>(channels) + c] = block[i] * gain;
        }
      }
      const Levels block =
          levelsOf(frame, frames * static_cast<size_t>(channels));
      nonFinite += block.nonFinite;
      if (block.peak > peak) {  // rare after the first blocks
        const size_t samples = frames * static_cast<size_t>(channels);
        const size_t at = static_cast<size_t>(
            std::find_if(frame, frame + samples,
                         [&](float v) { return std::fabs(v) == block.peak; }) -
            frame);
        peakFrame = written + at / static_cast<size_t>(channels);
      }
      peak = std::max(peak, block.peak);
      if (plot) {
        for (size_t i = 0; i < frames; ++i) {
          for (int c = 0; c < channels; ++c) {
            plotted[static_cast<size_t>(c)].push_back(
                frame[i * static_cast<size_t>(channels) + c]);
          }
        }
      }
      buffered += frames;
      written += frames;
      if (buffered + blockSize > chunk || written >= total) {
        if (unscaledFile) {
          const size_t samples = buffered * static_cast<size_t>(channels);
          if (std::fwrite(interleaved.data(), sizeof(float), samples,
                          unscaledFile.get()) != samples) {
            throw std::runtime_error("cannot write beside \"" + wavPath +
                                     "\": " + std::strerror(errno));
          }
        } else {
          writeFrames(interleaved.data(), buffered);
        }
        buffered = 0;
      }
      if (request.progress) {  // the clock is read only for the bar
        progress.update(static_cast<double>(written) / patch.sampleRate,
                        elapsed());
      }
    }
    const double renderTime = elapsed();
    progress.clear();
    // The gain that brings the peak to the one asked for; a silent render
    // stays as it is.
    float normalized = 1.0f;
    if (unscaledFile) {
      if (peak > 0.0f) {
        normalized =
            static_cast<float>(std::pow(10.0, *request.normalize / 20.0) /
                               static_cast<double>(peak));
      }
      std::rewind(unscaledFile.get());
      for (uint64_t done = 0; done < total;) {
        if (stop.requested()) return stopped();
        stop.stepBegins();
        const size_t frames =
            static_cast<size_t>(std::min<uint64_t>(chunk, total - done));
        const size_t samples = frames * static_cast<size_t>(channels);
        if (std::fread(interleaved.data(), sizeof(float), samples,
                       unscaledFile.get()) != samples) {
          throw std::runtime_error("cannot read back the render of \"" +
                                   wavPath + "\"");
        }
        for (size_t i = 0; i < samples; ++i) interleaved[i] *= normalized;
        writeFrames(interleaved.data(), frames);
        done += frames;
      }
      unscaledFile.reset();
      unscaled.reset();
      for (auto& channel : plotted) {
        for (float& sample : channel) sample *= normalized;
      }
    }
    if (sf_close(sound.release()) != 0) {
      throw std::runtime_error("cannot finish \"" + wavPath + "\"");
    }
    // A stop asked for while the MIDI file or the plot is written stops
    // the render before anything is committed.
    if (midi && !stop.requested()) {
      stop.stepBegins();
      writeMidiFile(midi->temporaryPath(), *request.midiPath,
                    engine.recordedMidi(), total, patch.sampleRate,
                    patchTempo(engine));
    }
    if (plot && !stop.requested()) {
      stop.stepBegins();
      plot->write(plotPicture(patch.name, plotted, patch.sampleRate,
                              *plotFormatFor(*request.plotPath)));
    }
    stop.stepsOver();

    // The files are committed together, or not at all.
    SignalsHeld held;
    if (stop.requested()) return stopped();
    wav.commit();
    std::string files = wav.path() + " (" + chosen.name +
                        (chosen.sample.empty() ? "" : ", " + chosen.sample) +
                        (chosen.dither ? ", dithered" : "") + ")";
    if (midi) {
      midi->commit();
      files += ", " + midi->path();
    }
    if (plot) {
      plot->commit();
      files += ", " + plot->path();
    }
    const double rendered = static_cast<double>(total) / patch.sampleRate;
    out << "rendered " << seconds(rendered, 2) << " s of \"" << patch.name
        << "\" in " << seconds(renderTime, 3) << " s ("
        << seconds(renderTime > 0 ? rendered / renderTime : 0.0, 1)
        << "x realtime), peak " << decibels(peak) << " (" << seconds(peak, 3)
        << ")";
    if (request.normalize) {
      const float scaled = peak * normalized;
      out << (peak > 0.0f
                  ? ", normalized by " +
                        seconds(20.0 * std::log10(normalized), 1) + " dB to " +
                        decibels(scaled) + " (" + seconds(scaled, 3) + ")"
                  : ", silent: nothing to normalize");
    } else if (peak > 1.0f) {
      out << ", " << seconds(20.0 * std::log10(peak), 1)
          << " dB over full scale at "
          << seconds(static_cast<double>(peakFrame) / patch.sampleRate, 3)
          << " s";
      if (chosen.bits != 0)
        out << ", clipped in the " << chosen.sample << " file";
    }
    if (nonFinite > 0) {
      out << ", and " << nonFinite << " of "
          << total * static_cast<uint64_t>(channels)
          << " samples not a number or infinite";
    }
    out << "; wrote " << files << "\n";
    return 0;
  } catch (const std::exception& error) {
    errors << "patchbay: error: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace patchbay
