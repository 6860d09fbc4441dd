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

}  // namespace

PendingFile::PendingFile(std::string path) : path_(std::move(path)) {
  const fs::path wanted(path_);
  std::error_code error;
  if (!wanted.has_filename() || fs::is_directory(wanted, error)) {
    throw std::runtime_error("cannot write \"" + path_ +
                             "\": it names a folder, not a file");
  }
  // The finished file is renamed over the name, which would replace a
  // device, a pipe or a socket there (/dev/null, say) by a regular file.
  const fs::file_status status = fs::status(wanted, error);
  if (!error && fs::exists(status) && !fs::is_regular_file(status)) {
    throw std::runtime_error("cannot write \"" + path_ +
                             "\": it is not a regular file");
  }
  fs::path folder = wanted.parent_path();
  if (folder.empty()) folder = ".";
  const std::string pattern =
      (folder / temporaryName(folder, wanted.filename().string())).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // Made and watched as one step, so that no signal comes in between.
  SignalsHeld held;
  const int descriptor = mkstemp(name.data());
  if (descriptor < 0) {
    throw std::runtime_error("cannot write \"" + path_ +
                             "\": " + std::strerror(errno));
  }
  // mkstemp makes the file private; the finished file gets the usual mode.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(descriptor, 0666 & ~mask);
  close(descriptor);
  temporary_ = name.data();
  watchPendingFile(temporary_.c_str());
}

PendingFile::~PendingFile() {
  // Removed before it is forgotten: a signal in between finds nothing left.
  if (!committed_) std::remove(temporary_.c_str());
  forgetPendingFile(temporary_.c_str());
}

void PendingFile::write(const std::string& bytes) {
  auto failed = [&](int error) {
    return std::runtime_error("cannot write \"" + path_ +
                              "\": " + std::strerror(error));
  };
  const int descriptor = open(temporary_.c_str(), O_WRONLY | O_TRUNC);
  if (descriptor < 0) throw failed(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count =
        ::write(descriptor, bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      const int error = count < 0 ? errno : EIO;
      close(descriptor);
      throw failed(error);
    }
    done += static_cast<size_t>(count);
  }
  if (close(descriptor) != 0) throw failed(errno);
}

void PendingFile::commit() {
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    throw std::runtime_error("cannot write \"" + path_ + "\": " + reason);
  }
  committed_ = true;
  forgetPendingFile(temporary_.c_str());
}

}  // namespace patchbay
