// An output file that appears only once it is complete: it is written under
// a hidden temporary name in the same folder and renamed over the wanted
// name by commit(). Without commit the temporary file is removed, so a
// failed or interrupted render leaves nothing behind.
#ifndef PATCHBAY_PENDING_FILE_H
#define PATCHBAY_PENDING_FILE_H

#include <string>

namespace patchbay {

class PendingFile {
 public:
  // Creates the temporary file; throws std::runtime_error naming the path
  // when it names a folder or its folder cannot be written.
  explicit PendingFile(std::string path);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Where to write until commit.
  const std::string& temporaryPath() const { return temporary_; }
  const std::string& path() const { return path_; }
  // Writes `bytes` as the whole temporary file, every write and the close
  // checked (a full disk, a file size limit); throws naming the wanted path.
  void write(const std::string& bytes);
  // Renames the temporary file to the wanted name; throws on failure.
  void commit();

 private:
  std::string path_;
  std::string temporary_;
  bool committed_ = false;
};

}  // namespace patchbay

#endif  // PATCHBAY_PENDING_FILE_H
