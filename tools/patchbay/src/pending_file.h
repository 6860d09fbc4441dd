// An output file, written so that nothing that was there is destroyed on
// the way:
// - a regular file, or a name that does not exist yet, is written under a
//   hidden temporary name in the same folder and renamed over the name by
//   commit(); without commit the temporary file is removed, so a failed or
//   interrupted render leaves nothing behind;
// - a symbolic link is followed, through every link it leads to, and the
//   file at its end written the same way, so that the link stays a link; a
//   link that leads nowhere gets its file made where it points;
// - standard output ("-"), a pipe, a device or a terminal is written
//   directly and in order, as a stream: it is not a file to be replaced.
#ifndef PATCHBAY_PENDING_FILE_H
#define PATCHBAY_PENDING_FILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace patchbay {

class PendingFile {
 public:
  // Works out how `path` is written, without touching it; throws
  // std::runtime_error naming the path when it names a folder or a loop of
  // links.
  explicit PendingFile(std::string path);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // A scratch file for a copy that is never committed: beside the file
  // `output` writes, or in the temporary folder when `output` is a stream.
  static std::unique_ptr<PendingFile> scratchFor(const PendingFile& output,
                                                 const std::string& suffix);

  // Makes the temporary file, or opens the stream (a pipe waits here for
  // its reader); throws naming the path, or Stopped when a stop is asked
  // for while it waits.
  void open();

  // The name asked for, as given.
  const std::string& path() const { return path_; }
  // The file written: the name, or the file its links lead to; empty for
  // standard output.
  const std::string& target() const { return target_; }
  // Whether this output is a stream, written in order as it comes.
  bool streamed() const { return streamed_; }
  // Whether the stream is standard output, by "-" or another name.
  bool standardOutput() const { return standardOutput_; }
  // Whether any bytes went down the stream.
  bool sentAny() const { return sentAny_; }
  // Where to write until commit; a file's only.
  const std::string& temporaryPath() const { return temporary_; }
  // The temporary file, open for writing from open() until commit; a
  // file's only. Writers write through it rather than opening the name
  // again, which would truncate the file (and, on ext4, make its close
  // start writing the whole file out).
  int descriptor() const { return descriptor_; }

  // Gives the temporary file its space for `bytes` before it is written,
  // where the file system can, without changing its length: a disk too
  // full for the whole file fails here, naming the path, rather than after
  // the render; the file gets its space in one piece, and the file system
  // has none left to allocate when the file is renamed into place. A file
  // system that cannot reserve space writes the file as it comes.
  void reserve(uint64_t bytes);
  // The whole file: the temporary file's contents, every write and the
  // close checked (a full disk, a file size limit), or the bytes sent down
  // the stream; throws naming the path.
  void write(const std::string& bytes);
  // The next bytes of a stream, in order; throws naming the path, or
  // Stopped when a stop is asked for while a slow reader holds the write.
  void send(const char* bytes, size_t n);
  // Renames the temporary file to the file's name, or closes the stream;
  // throws on failure.
  void commit();

 private:
  struct Scratch {};
  PendingFile(Scratch, std::string path, std::string target);
  std::runtime_error failure(int error) const;
  void makeTemporary();
  void openStream();
  int closeStream();

  std::string path_;
  std::string target_;
  bool streamed_ = false;
  bool standardOutput_ = false;
  std::string temporary_;
  int descriptor_ = -1;  // the stream's, or the temporary file's
  bool sentAny_ = false;
  bool committed_ = false;
};

// The name at the end of a chain of links (each link's text read against
// the folder it is in), or `path` itself when it is no link: where a link
// that leads nowhere would have its file made.
std::string endOfLinks(const std::string& path);

}  // namespace patchbay

#endif  // PATCHBAY_PENDING_FILE_H
