#include "logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

std::string GetLogFuncName(const std::string& funcName) {
  std::string::size_type paren = funcName.find('(');
  if (paren == std::string::npos) {
    return funcName;
  }
  std::string head = funcName.substr(0, paren);
  std::string::size_type blank = head.rfind(' ');
  std::string name = (blank == std::string::npos) ? head : head.substr(blank + 1);
  return name + "()";
}

namespace {

const char* LevelName(int level) {
  switch (level) {
    case LOG_DEBUG: return "DEBUG";
    case LOG_INFO: return "INFO";
    case LOG_WARN: return "WARN";
    case LOG_ERROR: return "ERROR";
    case LOG_CRIT: return "CRIT";
    default: return "?";
  }
}

const char* BaseName(const char* path) {
  if (path == nullptr) return "";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Writes all of buf to fd; a short write is retried, an error gives up.
void WriteAll(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

struct CLogger::Impl {
  std::mutex mu;            // guards everything below but level
  std::atomic<int> level{LOG_INFO};
  std::string fileName;
  std::string logDir;
  int fd = -1;
  long long size = 0;
  long long maxBytes = 10LL * 1024 * 1024;
  int keepCount = 5;

  std::string Path() const {
    if (fileName.empty()) return std::string();
    if (logDir.empty()) return fileName;
    return logDir + "/" + fileName;
  }

  // Opens the file when it is not open yet. Requires mu.
  bool OpenLocked() {
    if (fd >= 0) return true;
    std::string path = Path();
    if (path.empty()) return false;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) return false;
    struct stat st;
    size = (::fstat(fd, &st) == 0) ? st.st_size : 0;
    return true;
  }

  // Moves name -> name.1 -> ... -> name.keepCount and starts a fresh file. Requires mu.
  void RotateLocked() {
    std::string path = Path();
    ::close(fd);
    fd = -1;
    for (int i = keepCount - 1; i >= 1; --i) {
      std::string from = path + "." + std::to_string(i);
      std::string to = path + "." + std::to_string(i + 1);
      ::rename(from.c_str(), to.c_str());
    }
    if (keepCount > 0) {
      ::rename(path.c_str(), (path + ".1").c_str());
    } else {
      ::unlink(path.c_str());
    }
    OpenLocked();
  }
};

CLogger::CLogger() : m_impl(new Impl) {}

// Never runs while threads may still log: the instance lives for the whole process.
CLogger::~CLogger() {}

CLogger& CLogger::GetInstance() {
  // Deliberately leaked: threads that are never joined may log while the process exits.
  static CLogger* instance = new CLogger();
  return *instance;
}

int CLogger::Init(const char* fileName, std::string logDir) {
  if (fileName == nullptr) return -1;
  std::lock_guard<std::mutex> lock(m_impl->mu);
  if (m_impl->fd >= 0) {
    ::close(m_impl->fd);
    m_impl->fd = -1;
  }
  m_impl->fileName = fileName;
  m_impl->logDir = std::move(logDir);
  m_impl->size = 0;
  return 0;
}

bool CLogger::IsEnabled(int level) const { return level >= m_impl->level.load(std::memory_order_relaxed); }

void CLogger::SetLevel(int level) { m_impl->level.store(level, std::memory_order_relaxed); }

int CLogger::GetLevel() const { return m_impl->level.load(std::memory_order_relaxed); }

void CLogger::SetRotation(long long maxBytes, int keepCount) {
  std::lock_guard<std::mutex> lock(m_impl->mu);
  m_impl->maxBytes = maxBytes > 0 ? maxBytes : 1;
  m_impl->keepCount = keepCount >= 0 ? keepCount : 0;
}

std::string CLogger::GetLogFilePath() const {
  std::lock_guard<std::mutex> lock(m_impl->mu);
  return m_impl->Path();
}

void CLogger::Log(int level, int line, const char* file, const std::string& func, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  LogV(level, line, file, func, fmt, ap);
  va_end(ap);
}

void CLogger::LogV(int level, int line, const char* file, const std::string& func, const char* fmt, va_list ap) {
  if (!IsEnabled(level) || fmt == nullptr) return;

  // Message first, so the lock is held only for the write.
  char stackBuf[1024];
  std::vector<char> heapBuf;
  const char* msg = stackBuf;
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(stackBuf, sizeof(stackBuf), fmt, copy);
  va_end(copy);
  if (n < 0) {
    msg = "(unformattable log message)";
  } else if (static_cast<size_t>(n) >= sizeof(stackBuf)) {
    heapBuf.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(heapBuf.data(), heapBuf.size(), fmt, ap);
    msg = heapBuf.data();
  }

  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  struct tm tmv;
  ::localtime_r(&tv.tv_sec, &tmv);
  char head[160];
  int h = std::snprintf(head, sizeof(head), "%04d-%02d-%02d %02d:%02d:%02d.%03ld [%s] [%ld] %s:%d ",
                        tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                        static_cast<long>(tv.tv_usec / 1000), LevelName(level), static_cast<long>(::syscall(SYS_gettid)),
                        BaseName(file), line);
  if (h < 0) h = 0;
  if (static_cast<size_t>(h) >= sizeof(head)) h = sizeof(head) - 1;

  std::string text;
  text.reserve(static_cast<size_t>(h) + func.size() + std::strlen(msg) + 4);
  text.append(head, static_cast<size_t>(h));
  text.append(func);
  text.append(": ");
  // One entry, one line: line breaks inside the message (from request data, for
  // instance) would let text pass for entries of its own.
  std::string::size_type msgStart = text.size();
  text.append(msg);
  for (std::string::size_type i = msgStart; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') text[i] = ' ';
  }
  text.push_back('\n');

  std::lock_guard<std::mutex> lock(m_impl->mu);
  if (!m_impl->OpenLocked()) {
    // No log file yet (before Init) or it cannot be opened: errors still reach someone.
    if (level >= LOG_ERROR) WriteAll(STDERR_FILENO, text.data(), text.size());
    return;
  }
  if (m_impl->size > 0 && m_impl->size + static_cast<long long>(text.size()) > m_impl->maxBytes) {
    m_impl->RotateLocked();
    if (m_impl->fd < 0) return;
  }
  WriteAll(m_impl->fd, text.data(), text.size());
  m_impl->size += static_cast<long long>(text.size());
}

CLogGuard::CLogGuard(int line, const std::string& func, const char* file, const char* fmt, ...)
    : m_line(line), m_func(func), m_file(file) {
  CLogger& logger = CLogger::GetInstance();
  if (!logger.IsEnabled(LOG_DEBUG)) return;
  std::string what = "Enter";
  if (fmt != nullptr && fmt[0] != '\0') {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    what += " ";
    what += buf;
  }
  logger.Log(LOG_DEBUG, m_line, m_file, m_func, "%s", what.c_str());
}

CLogGuard::~CLogGuard() {
  CLogger& logger = CLogger::GetInstance();
  if (logger.IsEnabled(LOG_DEBUG)) logger.Log(LOG_DEBUG, m_line, m_file, m_func, "Leave");
}
