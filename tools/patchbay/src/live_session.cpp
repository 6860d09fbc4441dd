#include "live_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

namespace patchbay {

LiveLink::LiveLink(size_t channels, size_t frames)
    : recordChannels(channels), ring(channels * frames) {}

size_t LiveLink::takeRecorded(float* into, size_t capacity) {
  const size_t end = written.load(std::memory_order_acquire);
  const size_t start = read.load(std::memory_order_relaxed);
  const size_t count = std::min(end - start, capacity);
  for (size_t k = 0; k < count; ++k) into[k] = ring[(start + k) % ring.size()];
  read.store(start + count, std::memory_order_release);
  return count;
}

namespace {

engine::PatchOptions liveOptions(engine::PatchOptions options,
                                 double sampleRate, int32_t blockSize) {
  options.sampleRate = sampleRate;
  options.blockSize = blockSize;
  return options;
}

// JACK port names hold anything but the separator of client and port; a
// patch sending one pin to both channels gets "name" and "name 2".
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

// Raises `slot` to `value` unless it already holds more; answers whether it
// did. One writer, so a plain compare is enough.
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
      outputNames_(uniqueNames(patch_.audioLabels)) {}

void LiveSession::process(uint32_t frames, float* const* outputs,
                          LiveLink& link) {
  const auto began = std::chrono::steady_clock::now();
  const size_t channels = patch_.audioOutputs.size();
  const bool rightSize = frames == static_cast<uint32_t>(blockSize_);
  if (!rightSize) link.wrongSizes.fetch_add(1, std::memory_order_relaxed);
  if (rightSize && !failed_) {
    try {
      patch_.engine->renderBlock();
    } catch (const std::exception&) {
      // A module that throws is stopped here: the patch goes silent and the
      // main thread says so.
      failed_ = true;
      link.renderFailures.fetch_add(1, std::memory_order_relaxed);
    }
  }
  for (size_t c = 0; c < channels; ++c) {
    float* out = outputs[c];
    if (!rightSize || failed_) {
      std::fill(out, out + frames, 0.0f);
      continue;
    }
    const float* block = patch_.engine->outputBuffer(patch_.audioOutputs[c]);
    for (uint32_t i = 0; i < frames; ++i) out[i] = block[i] * patch_.gain;
  }

  if (link.recording()) {
    // Every cycle is recorded, silent ones too, so the file keeps the time
    // of what was heard.
    const size_t needed = size_t{frames} * link.recordChannels;
    const size_t start = link.written.load(std::memory_order_relaxed);
    const size_t waiting = start - link.read.load(std::memory_order_acquire);
    if (waiting + needed > link.ring.size()) {
      link.framesLost.fetch_add(frames, std::memory_order_relaxed);
    } else {
      size_t at = start % link.ring.size();
      for (uint32_t i = 0; i < frames; ++i) {
        for (size_t c = 0; c < link.recordChannels; ++c) {
          link.ring[at] = outputs[std::min(c, channels - 1)][i];
          if (++at == link.ring.size()) at = 0;
        }
      }
      link.written.store(start + needed, std::memory_order_release);
    }
  }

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
