#include "pending_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace patchbay {

PendingFile::PendingFile(std::string path) : path_(std::move(path)) {
  const fs::path wanted(path_);
  std::error_code error;
  if (!wanted.has_filename() || fs::is_directory(wanted, error)) {
    throw std::runtime_error("cannot write \"" + path_ +
                             "\": it names a folder, not a file");
  }
  fs::path folder = wanted.parent_path();
  if (folder.empty()) folder = ".";
  const std::string pattern =
      (folder / ("." + wanted.filename().string() + ".partial-XXXXXX"))
          .string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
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
}

PendingFile::~PendingFile() {
  if (!committed_) std::remove(temporary_.c_str());
}

void PendingFile::commit() {
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    throw std::runtime_error("cannot write \"" + path_ + "\": " + reason);
  }
  committed_ = true;
}

}  // namespace patchbay
