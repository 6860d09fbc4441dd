/*
 * Two background threads serve a live session here: one drains the link's recording ring into a
 * sound file, the other polls standard input and turns lines into a stop request or a call of the
 * set handler. Each constructor starts its thread as its last step, when the state the thread uses
 * is ready, and each destructor raises an atomic flag and joins. The recorder's frame count and
 * failure text carry no lock: its thread writes them while it runs, and finish() reads them only
 * after the join.
 */
#include "live_threads.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "sound_format.h"

namespace patchbay {

namespace {
constexpr size_t kChunkFrames = 4096;
}

Recorder::Recorder(const std::string& path, int channels, double sampleRate,
                   LiveLink& link)
    : file_(path), link_(link), channels_(static_cast<size_t>(channels)) {
  // Its length is known only at its end, when a header must be written.
  if (file_.streamed()) {
    throw std::runtime_error("cannot record to \"" + path +
                             "\": a recording goes to a file, not a pipe "
                             "or a device");
  }
  file_.open();
  const SoundFormat format =
      soundFormatFor(path, std::nullopt, false, 0, channels);
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = static_cast<int>(sampleRate);
  info.format = format.sndfileFormat;
  // SF_FALSE leaves the descriptor open when libsndfile closes its handle, so it stays with file_,
  // which still has to commit after sf_close.
  sound_ = sf_open_fd(file_.descriptor(), SFM_WRITE, &info, SF_FALSE);
  if (sound_ == nullptr) {
    throw std::runtime_error("cannot write " + path + ": " +
                             sf_strerror(nullptr));
  }
  // Samples are interleaved, so a chunk needs room for each channel of every frame: 2 channels
  // take 2 * 4096 = 8192 floats.
  chunk_.resize(channels_ * kChunkFrames);
  thread_ = std::thread([this] { run(); });
}

Recorder::~Recorder() {
  finishing_ = true;
  if (thread_.joinable()) thread_.join();
  if (sound_ != nullptr) sf_close(sound_);
}

// The order matters: the join ends all writes, sf_close then completes the header, and the commit
// comes only after both error checks. Call it once, since it leaves sound_ null; the destructor
// then skips its own close.
uint64_t Recorder::finish() {
  finishing_ = true;
  if (thread_.joinable()) thread_.join();
  const int closed = sf_close(sound_);
  sound_ = nullptr;
  if (!failure_.empty()) throw std::runtime_error(failure_);
  if (closed != 0) {
    throw std::runtime_error("cannot finish " + file_.path() + ": " +
                             sf_error_number(closed));
  }
  file_.commit();
  return frames_;
}

void Recorder::run() {
  for (;;) {
    // What the callback wrote before the stop was asked is all read below.
    const bool last = finishing_.load();
    size_t frames;
    while ((frames = link_.recording.read(chunk_.data(), kChunkFrames)) > 0) {
      const auto count = static_cast<sf_count_t>(frames);
      // After a first failure the loop still reads, so the ring keeps emptying and the first
      // message is the one kept.
      if (failure_.empty() &&
          sf_writef_float(sound_, chunk_.data(), count) != count) {
        failure_ = "cannot write " + file_.path() + ": " + sf_strerror(sound_);
      }
      frames_ += frames;
    }
    if (last) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

CommandReader::CommandReader(SetHandler set, std::ostream& errors)
    : set_(std::move(set)), errors_(errors) {
  thread_ = std::thread([this] { run(); });
}

CommandReader::~CommandReader() {
  done_ = true;
  if (thread_.joinable()) thread_.join();
}

void CommandReader::run() {
  std::string pending;
  int lineNumber = 0;
  char bytes[4096];
  while (!done_.load()) {
    // A short wait, so that the reader sees the end of the session.
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, 50);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    // A player started in the background (`&`) leaves the terminal alone
    // until it is brought to the foreground: reading would stop the whole
    // process (SIGTTIN), and the server would drop it.
    if (::isatty(STDIN_FILENO) != 0 &&
        ::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // end of input: the patch plays on
    pending.append(bytes, static_cast<size_t>(got));
    size_t end;
    // One read may hold several lines or part of one: "set a.b 1\nqu" yields one line and leaves
    // "qu" pending for the next read.
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // Blank and comment lines are counted too, so the number in a message matches the line's
      // place in the input.
      handle(line, ++lineNumber);
    }
  }
}

void CommandReader::handle(std::string line, int lineNumber) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos || line[first] == '#') return;
  const size_t last = line.find_last_not_of(" \t");
  const std::string command = line.substr(first, last - first + 1);
  const std::string word = command.substr(0, command.find_first_of(" \t"));
  std::string error;
  if (command == "quit") {
    quit_ = true;
    return;
  }
  if (word == "set") {
    // The handler runs on this reader thread, and gets the line with its outer blanks still on it.
    error = set_(line, lineNumber);
  } else {
    error = "<stdin>:" + std::to_string(lineNumber) + ": unknown command \"" +
            word + "\"; the commands: set MODULE.PIN VALUE, quit";
  }
  if (!error.empty()) errors_ << "patchbay: error: " << error << std::endl;
}

}  // namespace patchbay
