#include "pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <vector>

#include "stop_requests.h"

namespace fs = std::filesystem;

namespace patchbay {

namespace {

// ".NAME.partial-XXXXXX", with NAME cut short (at a character's start)
// where the whole would be longer than the folder's file system allows.
std::string temporaryName(const fs::path& folder, const std::string& name) {
  const std::string suffix = ".partial-XXXXXX";
  long limit = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = NAME_MAX;
  if (limit <= static_cast<long>(suffix.size()) + 8) limit = NAME_MAX;
  const size_t room = static_cast<size_t>(limit) - 1 - suffix.size();
  size_t length = std::min(name.size(), room);
  while (length > 0 && length < name.size() &&
         (static_cast<unsigned char>(name[length]) & 0xc0) == 0x80) {
    --length;
  }
  return "." + name.substr(0, length) + suffix;
}

std::runtime_error namesAFolder(const std::string& path) {
  return std::runtime_error("cannot write \"" + path +
                            "\": it names a folder, not a file");
}

}  // namespace

std::string endOfLinks(const std::string& path) {
  constexpr int kMostLinks = 40;  // as many as the system follows
  fs::path current(path);
  for (int hop = 0; hop < kMostLinks; ++hop) {
    std::error_code error;
    const fs::path next = fs::read_symlink(current, error);
    if (error) break;  // not a link: the end
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return current.string();
}

PendingFile::PendingFile(std::string path)
    : path_(std::move(path)), target_(path_) {
  if (path_ == "-") {
    streamed_ = true;
    standardOutput_ = true;
    target_.clear();
    return;
  }
  if (!fs::path(path_).has_filename()) throw namesAFolder(path_);
  struct stat named {};
  if (lstat(path_.c_str(), &named) != 0) return;  // a new file
  struct stat followed = named;
  if (S_ISLNK(named.st_mode) && stat(path_.c_str(), &followed) != 0) {
    if (errno != ENOENT) {
      throw std::runtime_error("cannot write \"" + path_ +
                               "\": " + std::strerror(errno));
    }
    target_ = endOfLinks(path_);  // made where the last link points
    return;
  }
  if (S_ISDIR(followed.st_mode)) throw namesAFolder(path_);
  if (!S_ISREG(followed.st_mode)) {
    streamed_ = true;  // a pipe, a device, a terminal: opened as named
    // Standard output by another name (/dev/stdout, /dev/fd/1) is written
    // as "-" is, so that nothing else goes into it.
    struct stat out {};
    standardOutput_ = fstat(STDOUT_FILENO, &out) == 0 &&
                      out.st_dev == followed.st_dev &&
                      out.st_ino == followed.st_ino;
    return;
  }
  if (S_ISLNK(named.st_mode)) {
    std::error_code error;
    const fs::path resolved = fs::canonical(path_, error);
    if (!error) target_ = resolved.string();
  }
}

PendingFile::PendingFile(Scratch, std::string path, std::string target)
    : path_(std::move(path)), target_(std::move(target)) {}

std::unique_ptr<PendingFile> PendingFile::scratchFor(
    const PendingFile& output, const std::string& suffix) {
  fs::path beside = output.target_ + suffix;
  if (output.streamed_) {
    std::error_code error;
    beside = fs::temp_directory_path(error) / ("patchbay" + suffix);
    if (error) beside = fs::path("/tmp") / ("patchbay" + suffix);
  }
  return std::unique_ptr<PendingFile>(
      new PendingFile(Scratch{}, output.path_, beside.string()));
}

PendingFile::~PendingFile() {
  if (streamed_) {
    closeStream();
    return;
  }
  if (descriptor_ >= 0) close(descriptor_);
  if (temporary_.empty()) return;
  // Removed before it is forgotten: a signal in between finds nothing left.
  if (!committed_) std::remove(temporary_.c_str());
  forgetPendingFile(temporary_.c_str());
}

std::runtime_error PendingFile::failure(int error) const {
  return std::runtime_error("cannot write \"" + path_ +
                            "\": " + std::strerror(error));
}

void PendingFile::open() {
  if (streamed_) {
    openStream();
  } else {
    makeTemporary();
  }
}

void PendingFile::makeTemporary() {
  const fs::path wanted(target_);
  fs::path folder = wanted.parent_path();
  if (folder.empty()) folder = ".";
  const std::string pattern =
      (folder / temporaryName(folder, wanted.filename().string())).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // Made and watched as one step, so that no signal comes in between.
  SignalsHeld held;
  const int descriptor = mkostemp(name.data(), O_CLOEXEC);
  if (descriptor < 0) throw failure(errno);
  // mkostemp makes the file private; the finished file gets the usual mode.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(descriptor, 0666 & ~mask);
  descriptor_ = descriptor;
  temporary_ = name.data();
  watchPendingFile(temporary_.c_str());
}

void PendingFile::openStream() {
  if (standardOutput_) {
    descriptor_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (descriptor_ < 0) throw failure(errno);
    // Whatever else writes to standard output meanwhile (a module's own
    // messages, say) goes to standard error instead of into the stream.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    return;
  }
  // No O_CREAT: what is there is written, never a file made in its place.
  while ((descriptor_ =
              ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)) < 0) {
    if (errno != EINTR) throw failure(errno);
    if (stopAsked()) throw Stopped{};  // no reader came
  }
}

// Standard output back where it was; answers close's error, or 0.
int PendingFile::closeStream() {
  if (descriptor_ < 0) return 0;
  if (standardOutput_) dup2(descriptor_, STDOUT_FILENO);
  const int closed = close(descriptor_);
  descriptor_ = -1;
  return closed != 0 && errno != EINTR ? errno : 0;
}

void PendingFile::send(const char* bytes, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t count = ::write(descriptor_, bytes + done, n - done);
    if (count > 0) {
      done += static_cast<size_t>(count);
      sentAny_ = true;
    } else if (count == 0 || errno != EINTR) {
      throw failure(count < 0 ? errno : EIO);
    }
    // A signal cuts a write to a reader that does not read short.
    if (done < n && stopAsked()) throw Stopped{};
  }
}

void PendingFile::reserve(uint64_t bytes) {
  if (streamed_ || descriptor_ < 0 || bytes == 0 ||
      bytes > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return;
  }
  int reserved;
  do {
    reserved = fallocate(descriptor_, FALLOC_FL_KEEP_SIZE, 0,
                         static_cast<off_t>(bytes));
  } while (reserved != 0 && errno == EINTR);
  // Only a lack of room is the render's failure; anything else (no such
  // operation here, a size limit the writes meet later) leaves the file to
  // be written as it comes.
  if (reserved != 0 && (errno == ENOSPC || errno == EDQUOT)) {
    throw failure(errno);
  }
}

void PendingFile::write(const std::string& bytes) {
  if (streamed_) {
    send(bytes.data(), bytes.size());
    return;
  }
  // The whole file: whatever an earlier write left is cut off first.
  const off_t earlier = lseek(descriptor_, 0, SEEK_END);
  if (earlier < 0) throw failure(errno);
  if (earlier > 0 && (ftruncate(descriptor_, 0) != 0 ||
                      lseek(descriptor_, 0, SEEK_SET) != 0)) {
    throw failure(errno);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count =
        ::write(descriptor_, bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) throw failure(count < 0 ? errno : EIO);
    done += static_cast<size_t>(count);
  }
}

void PendingFile::commit() {
  if (streamed_) {
    committed_ = true;
    if (const int error = closeStream()) throw failure(error);
    return;
  }
  // The close is checked: a file system may report a failed write only
  // there.
  const int closed = close(descriptor_);
  descriptor_ = -1;
  if (closed != 0 && errno != EINTR) throw failure(errno);
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    throw failure(errno);
  }
  committed_ = true;
  forgetPendingFile(temporary_.c_str());
}

}  // namespace patchbay
