// Whole-buffer reads and writes on a file descriptor, resumed after a signal
// interrupted them.
#ifndef PLATFORM_FD_IO_H_
#define PLATFORM_FD_IO_H_

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace corv {

// True only when exactly length bytes were read; false at the end of the file or
// on an error (errno then tells which).
inline bool ReadFull(int fd, void* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// True only when all length bytes were written.
inline bool WriteFull(int fd, const void* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, static_cast<const char*>(buffer) + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace corv

#endif  // PLATFORM_FD_IO_H_
