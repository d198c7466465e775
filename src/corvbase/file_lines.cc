#include "corvbase/file_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "corvbase/mp_string.h"

CFileReader::~CFileReader() { Close(); }

int CFileReader::Open(const std::string& path) {
  Close();
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  // O_NONBLOCK: a FIFO at path must not hang the reader; it is refused below (and
  // the flag changes nothing for a regular file).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  int refused = 0;
  if (::fstat(fd, &st) != 0) {
    refused = errno;
  } else if (!S_ISREG(st.st_mode)) {
    refused = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (refused != 0) {
    ::close(fd);
    errno = refused;
    return -1;
  }
  m_fd = fd;
  m_status = st;
  return 0;
}

ssize_t CFileReader::Read(void* buffer, size_t length) {
  if (m_fd < 0) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    const ssize_t n = ::read(m_fd, buffer, length);
    if (n >= 0 || errno != EINTR) return n;
  }
}

void CFileReader::Close() {
  const int saved = errno;  // a reader closed on an error path keeps that error
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_status = {};
  errno = saved;
}


int ReadWholeFile(const std::string& path, std::string& data, struct stat* info) {
  data.clear();
  CFileReader file;
  if (file.Open(path) != 0) return -1;
  if (static_cast<unsigned long long>(file.Size()) > kMaxLineFileBytes) {
    errno = EFBIG;
    return -1;
  }
  // Room for the whole file at once, so that a file that does not grow meanwhile
  // is never copied on a reallocation; the read buffer is wiped: a caller may read
  // a secret (a key file) and wipe data afterwards.
  data.reserve(static_cast<size_t>(file.Size()));
  char buf[65536];
  size_t used = 0;  // the most of buf that a read filled
  int ret = 0;
  for (;;) {
    const ssize_t n = file.Read(buf, sizeof(buf));
    if (n < 0) {
      ret = -1;
      break;
    }
    if (n == 0) break;
    used = std::max(used, static_cast<size_t>(n));
    if (data.size() + static_cast<size_t>(n) > kMaxLineFileBytes) {
      errno = EFBIG;
      ret = -1;
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  const int saved = errno;
  ClearString(buf, used, 1);
  errno = saved;
  if (ret != 0) {
    ClearString(data);
    return -1;
  }
  if (info != nullptr) *info = file.Status();
  return 0;
}

int ReadFileLines(const std::string& path, std::vector<std::string>& lines) {
  lines.clear();
  std::string data;
  if (ReadWholeFile(path, data) != 0) return -1;
  return SplitLines(data, lines);
}

int SplitLines(const std::string& data, std::vector<std::string>& lines) {
  // The count first: a refused text allocates nothing.
  size_t count = static_cast<size_t>(std::count(data.begin(), data.end(), '\n'));
  if (!data.empty() && data.back() != '\n') ++count;
  if (count > kMaxLineFileLines) {
    errno = EFBIG;
    return -1;
  }
  lines.reserve(lines.size() + count);
  std::string::size_type start = 0;
  while (start < data.size()) {
    std::string::size_type end = data.find('\n', start);
    std::string::size_type next = (end == std::string::npos) ? data.size() : end + 1;
    if (end == std::string::npos) end = data.size();
    std::string::size_type stop = end;
    if (stop > start && data[stop - 1] == '\r') --stop;
    lines.push_back(data.substr(start, stop - start));
    start = next;
  }
  return 0;
}
