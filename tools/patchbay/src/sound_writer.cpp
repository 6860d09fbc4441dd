#include "sound_writer.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include "stop_requests.h"

namespace patchbay {

namespace {

// What every sound file of a render gets before its first sample.
void configure(SNDFILE* sound, int bits) {
  // No PEAK chunk: the summary has the peak, and without the chunk's time
  // stamp the same render writes the same file.
  sf_command(sound, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  // Integer samples past full scale are held there, not wrapped around.
  if (bits != 0) sf_command(sound, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

// A file libsndfile may seek in, of which only the start is kept: enough to
// learn a header, whatever the size of the samples after it.
class HeaderMemory {
 public:
  static constexpr size_t kKept = 65536;

  static SF_VIRTUAL_IO io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* self) { return of(self).extent_; };
    io.seek = [](sf_count_t offset, int whence, void* self) {
      HeaderMemory& memory = of(self);
      const sf_count_t base = whence == SEEK_SET   ? 0
                              : whence == SEEK_CUR ? memory.position_
                                                   : memory.extent_;
      memory.position_ = base + offset;
      return memory.position_;
    };
    io.read = [](void*, sf_count_t, void*) { return sf_count_t{0}; };
    io.write = [](const void* bytes, sf_count_t n, void* self) {
      of(self).take(static_cast<const char*>(bytes), n);
      return n;
    };
    io.tell = [](void* self) { return of(self).position_; };
    return io;
  }

  sf_count_t position() const { return position_; }
  sf_count_t extent() const { return extent_; }
  std::string start(sf_count_t length) const {
    return std::string(bytes_.data(),
                       std::min(bytes_.size(), static_cast<size_t>(length)));
  }

 private:
  static HeaderMemory& of(void* self) {
    return *static_cast<HeaderMemory*>(self);
  }

  void take(const char* bytes, sf_count_t n) {
    const auto at = static_cast<size_t>(position_);
    if (at < kKept) {
      const size_t kept = std::min(static_cast<size_t>(n), kKept - at);
      if (bytes_.size() < at + kept) bytes_.resize(at + kept);
      std::memcpy(bytes_.data() + at, bytes, kept);
    }
    position_ += n;
    extent_ = std::max(extent_, position_);
  }

  std::vector<char> bytes_;
  sf_count_t position_ = 0;
  sf_count_t extent_ = 0;
};

// Where a RIFF or RF64 header's PEAK chunk is, id to end; {0, 0} if it has
// none. Its levels are known only at the end, and a stream cannot wait.
std::pair<size_t, size_t> peakChunkOf(const std::string& header) {
  if (header.compare(0, 4, "RIFF") != 0 && header.compare(0, 4, "RF64") != 0) {
    return {0, 0};
  }
  for (size_t at = 12; at + 8 <= header.size();) {
    uint32_t size = 0;
    for (int i = 3; i >= 0; --i) {
      size = size << 8 | static_cast<unsigned char>(header[at + 4 + i]);
    }
    const size_t end = at + 8 + size + (size & 1u);
    if (header.compare(at, 4, "PEAK") == 0 && end <= header.size()) {
      return {at, end};
    }
    if (header.compare(at, 4, "data") == 0) break;
    at = end;
  }
  return {0, 0};
}

// A FLAC stream's header says how many frames it holds, where the encoder
// on a file would fill it in at the end: the 36 bits of STREAMINFO after
// its sample rate, channels and bits a sample. Its checksum and frame
// sizes stay unknown (zero), as a stream's may.
void setFlacLength(std::string& header, uint64_t frames) {
  constexpr size_t kLengthAt = 21;  // "fLaC", the block's header, 13 bytes
  if (header.size() < 42 || header.compare(0, 4, "fLaC") != 0 ||
      (header[4] & 0x7f) != 0 || frames >= (uint64_t{1} << 36)) {
    return;
  }
  header[kLengthAt] = static_cast<char>(
      (static_cast<unsigned char>(header[kLengthAt]) & 0xf0u) |
      static_cast<unsigned>(frames >> 32));
  for (int i = 0; i < 4; ++i) {
    header[kLengthAt + 1 + static_cast<size_t>(i)] =
        static_cast<char>((frames >> (24 - 8 * i)) & 0xffu);
  }
}

}  // namespace

namespace {

// The file libsndfile writes for `frames` frames in `info`'s format, seen
// through a HeaderMemory: its header and its whole length in bytes.
struct ForeseenFile {
  std::string header;
  sf_count_t length;
};

ForeseenFile foreseenFile(SF_INFO info, uint64_t frames) {
  HeaderMemory memory;
  SF_VIRTUAL_IO io = HeaderMemory::io();
  SNDFILE* sound = sf_open_virtual(&io, SFM_WRITE, &info, &memory);
  if (sound == nullptr) {
    throw std::runtime_error(std::string("cannot foresee the header: ") +
                             sf_strerror(nullptr));
  }
  configure(sound, 0);  // clipping changes samples only, not the header
  const sf_count_t samplesAt = memory.position();
  // The last frame alone, where it goes: libsndfile counts the frames
  // before it as written, and writes the sizes of them all when it closes.
  bool placed = true;
  if (frames > 0) {
    const std::vector<float> frame(static_cast<size_t>(info.channels), 0.0f);
    const auto last = static_cast<sf_count_t>(frames - 1);
    placed = sf_seek(sound, last, SEEK_SET) == last &&
             sf_writef_float(sound, frame.data(), 1) == 1;
  }
  const bool closed = sf_close(sound) == 0;
  if (!placed || !closed) {
    throw std::runtime_error("cannot foresee the header of the sound file");
  }
  return {memory.start(samplesAt), memory.extent()};
}

// Whether a container's length follows from its frames alone: not so for
// the compressed ones, whose encoders decide.
bool lengthIsForeseen(int sndfileFormat) {
  const int container = sndfileFormat & SF_FORMAT_TYPEMASK;
  return container != SF_FORMAT_FLAC && container != SF_FORMAT_OGG;
}

}  // namespace

std::string foreseenHeader(SF_INFO info, uint64_t frames) {
  return foreseenFile(info, frames).header;
}

// libsndfile's view of a stream as a file it may seek in. The bytes go out
// in order as they come, 64 KB at a time. What libsndfile writes before
// the first sample is its header: for WAV, RF64 and AIFF the header with
// the final sizes goes out in its place, and the header libsndfile writes
// again when it closes the file must be that one (but for the levels of a
// PEAK chunk, which the stream's header leaves out). FLAC's encoder goes
// back to fill in the stream's length and checksum, which a stream leaves
// unknown, as a FLAC stream may.
class StreamSink {
 public:
  StreamSink(PendingFile& file, std::string header, uint64_t frames)
      : file_(file),
        header_(std::move(header)),
        checked_(!header_.empty()),
        frames_(frames) {
    const std::pair<size_t, size_t> peak = peakChunkOf(header_);
    peakFrom_ = peak.first;
    peakTo_ = peak.second;
    if (peakTo_ > peakFrom_) {  // sent as filler, which readers skip
      header_.replace(peakFrom_, 4, "JUNK");
      std::fill(header_.begin() + static_cast<std::ptrdiff_t>(peakFrom_) + 8,
                header_.begin() + static_cast<std::ptrdiff_t>(peakTo_), '\0');
    }
  }

  static SF_VIRTUAL_IO io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* self) { return of(self).extent_; };
    io.seek = [](sf_count_t offset, int whence, void* self) {
      StreamSink& sink = of(self);
      const sf_count_t base = whence == SEEK_SET   ? 0
                              : whence == SEEK_CUR ? sink.position_
                                                   : sink.extent_;
      sink.position_ = base + offset;
      return sink.position_;
    };
    io.read = [](void*, sf_count_t, void*) { return sf_count_t{0}; };
    io.write = [](const void* bytes, sf_count_t n, void* self) {
      return of(self).take(static_cast<const char*>(bytes), n);
    };
    io.tell = [](void* self) { return of(self).position_; };
    return io;
  }

  // libsndfile has opened the file and written its header: it goes out.
  void start() {
    if (checked_) {
      if (static_cast<size_t>(position_) != header_.size()) {
        fail(std::runtime_error("cannot write \"" + file_.path() +
                                "\" as a stream: its header is not the one "
                                "foreseen"));
        return;
      }
    } else {
      header_ = written_;
    }
    written_ = header_;
    sent_ = header_.size();
    started_ = true;
    pending_ = header_;
    flush();
  }

  // Sends what is left; after libsndfile has closed the file.
  void finish() {
    flush();
    if (!failure_ && checked_ && !sameHeader()) {
      fail(std::runtime_error("cannot write \"" + file_.path() +
                              "\" as a stream: its header changed at the "
                              "end"));
    }
  }

  // What went wrong in a callback, where nothing may be thrown; null if
  // nothing did.
  std::exception_ptr failure() const { return failure_; }

 private:
  static constexpr size_t kChunk = 65536;

  static StreamSink& of(void* self) { return *static_cast<StreamSink*>(self); }

  void fail(const std::runtime_error& error) {
    if (!failure_) failure_ = std::make_exception_ptr(error);
  }

  sf_count_t take(const char* bytes, sf_count_t n) {
    if (failure_) return 0;
    const auto at = static_cast<size_t>(position_);
    const auto count = static_cast<size_t>(n);
    if (!started_ || at + count <= header_.size()) {
      // The header as libsndfile writes it, at the start and at the end.
      if (written_.size() < at + count) written_.resize(at + count);
      std::memcpy(written_.data() + at, bytes, count);
    } else if (at == sent_) {
      pending_.append(bytes, count);
      sent_ += count;
      if (pending_.size() >= kChunk) flush();
    } else if (at > sent_ || checked_) {
      fail(std::runtime_error("cannot write \"" + file_.path() +
                              "\" in order, as a stream"));
      return 0;
    } else if (at + count > sent_) {  // FLAC: only what is new goes out
      const size_t fresh = at + count - sent_;
      pending_.append(bytes + count - fresh, fresh);
      sent_ += fresh;
    }
    position_ += n;
    extent_ = std::max(extent_, position_);
    return failure_ ? 0 : n;
  }

  void flush() {
    if (pending_.empty() || failure_) return;
    if (!checked_ && flushed_ == 0) setFlacLength(pending_, frames_);
    flushed_ += pending_.size();
    try {
      file_.send(pending_.data(), pending_.size());
    } catch (...) {
      failure_ = std::current_exception();
    }
    pending_.clear();
  }

  // Whether the header written at the end is the one sent, the PEAK
  // chunk's place aside.
  bool sameHeader() const {
    if (written_.size() < header_.size()) return false;
    for (size_t i = 0; i < header_.size(); ++i) {
      const bool peak = i >= peakFrom_ && i < peakTo_;
      if (!peak && written_[i] != header_[i]) return false;
    }
    return true;
  }

  PendingFile& file_;
  std::string header_;   // what goes, or went, out as the header
  bool checked_;         // the header at the end must be the one sent
  uint64_t frames_;      // the render's length
  size_t peakFrom_ = 0;  // the PEAK chunk in the header, if any
  size_t peakTo_ = 0;
  std::string written_;  // the header as libsndfile wrote it
  std::string pending_;  // bytes not yet sent
  size_t sent_ = 0;      // bytes of the file sent or pending
  size_t flushed_ = 0;   // bytes sent
  bool started_ = false;
  sf_count_t position_ = 0;
  sf_count_t extent_ = 0;
  std::exception_ptr failure_;
};

SoundWriter::SoundWriter(PendingFile& file, const SoundFormat& format,
                         double sampleRate, int channels, uint64_t frames)
    : shownPath_(file.path()), channels_(channels) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(sampleRate);
  info.channels = channels;
  info.format = format.sndfileFormat;
  if (file.streamed()) {
    const bool ownStream = !lengthIsForeseen(format.sndfileFormat);
    stream_ = std::make_unique<StreamSink>(
        file, ownStream ? std::string() : foreseenHeader(info, frames), frames);
    SF_VIRTUAL_IO io = StreamSink::io();
    sound_.reset(sf_open_virtual(&io, SFM_WRITE, &info, stream_.get()));
  } else {
    if (lengthIsForeseen(format.sndfileFormat)) {
      file.reserve(static_cast<uint64_t>(foreseenFile(info, frames).length));
    }
    sound_.reset(sf_open_fd(file.descriptor(), SFM_WRITE, &info, SF_FALSE));
  }
  if (!sound_) {
    throw std::runtime_error("cannot write \"" + shownPath_ +
                             "\": " + sf_strerror(nullptr));
  }
  configure(sound_.get(), format.bits);
  if (stream_) {
    stream_->start();
    if (const std::exception_ptr failure = stream_->failure()) {
      std::rethrow_exception(failure);
    }
  }
  if (format.dither) dither_.emplace(format.bits);
}

SoundWriter::~SoundWriter() = default;

void SoundWriter::failed(const char* what) {
  if (stream_) {
    if (const std::exception_ptr failure = stream_->failure()) {
      std::rethrow_exception(failure);
    }
  }
  throw std::runtime_error(
      std::string(what) + " \"" + shownPath_ + "\"" +
      (sound_ ? std::string(": ") + sf_strerror(sound_.get()) : std::string()));
}

void SoundWriter::write(float* samples, size_t frames) {
  if (dither_) dither_->apply(samples, frames * static_cast<size_t>(channels_));
  if (sf_writef_float(sound_.get(), samples, static_cast<sf_count_t>(frames)) !=
      static_cast<sf_count_t>(frames)) {
    failed("cannot write");
  }
  if (stream_ && stream_->failure()) failed("cannot write");
}

void SoundWriter::close() {
  const bool closed = sf_close(sound_.release()) == 0;
  if (stream_) stream_->finish();
  if (!closed || (stream_ && stream_->failure())) failed("cannot finish");
}

}  // namespace patchbay
