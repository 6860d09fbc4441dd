// A file's bytes, for tests that take a real plug-in file apart and change
// it: the whole file as a string, and plain values read from or written
// into it at a byte offset (unaligned, in the machine's byte order).
#ifndef HOST_TESTING_FILE_BYTES_H
#define HOST_TESTING_FILE_BYTES_H

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace host_testing {

// The whole file; empty when it cannot be read.
inline std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

// The value of type T at `offset`; the caller keeps it inside `bytes`.
template <class T>
T valueAt(const std::string& bytes, uint64_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Writes `value` at `offset`; the caller keeps it inside `bytes`.
template <class T>
void setValueAt(std::string& bytes, uint64_t offset, const T& value) {
  std::memcpy(&bytes[offset], &value, sizeof value);
}

}  // namespace host_testing

#endif  // HOST_TESTING_FILE_BYTES_H
