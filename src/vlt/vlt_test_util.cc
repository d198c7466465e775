#include "vlt_test_util.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "pyx_api.h"
#include "pyx_context.h"
#include "vlt_state.h"

namespace vlttest {

namespace {

HostState g_host;
std::mutex g_captureMutex;
std::vector<LogLine> g_lines;
std::vector<uint32_t> g_notifies;

struct FileCell {
  int fd;
};

void* OpenCb(const char* path, int mode) {
  int flags;
  switch (mode) {
    case 0: flags = O_RDONLY; break;
    case 1: flags = O_WRONLY | O_CREAT; break;
    case 2: flags = O_RDWR | O_CREAT; break;
    default: return nullptr;
  }
  int fd = open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  return new FileCell{fd};
}

int CloseCb(void* stream) {
  FileCell* cell = static_cast<FileCell*>(stream);
  int r = close(cell->fd);
  delete cell;
  return r == 0 ? 0 : -1;
}

bool ReadCb(void* buffer, size_t length, void* stream) {
  int fd = static_cast<FileCell*>(stream)->fd;
  size_t done = 0;
  while (done < length) {
    ssize_t n = read(fd, static_cast<char*>(buffer) + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteCb(const void* buffer, size_t length, void* stream) {
  long long budget = g_host.writeBudget.load();
  if (budget >= 0) {
    if (static_cast<long long>(length) > budget) {
      errno = ENOSPC;
      return false;
    }
    g_host.writeBudget = budget - static_cast<long long>(length);
  }
  int fd = static_cast<FileCell*>(stream)->fd;
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, static_cast<const char*>(buffer) + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  g_host.bytesWritten += static_cast<long long>(length);
  return true;
}

int FlushCb(void* stream) { return fsync(static_cast<FileCell*>(stream)->fd) == 0 ? 0 : -1; }
int RemoveCb(const char* path) { return unlink(path) == 0 ? 0 : -1; }
long TellCb(void* stream) { return static_cast<long>(lseek(static_cast<FileCell*>(stream)->fd, 0, SEEK_CUR)); }
int SeekCb(void* stream, long offset, int origin) {
  if (origin < 0 || origin > 2) return -1;
  static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  return lseek(static_cast<FileCell*>(stream)->fd, offset, kWhence[origin]) < 0 ? -1 : 0;
}
int EofCb(void* stream) { return 0; }
int ErrnoCb(void* stream) { return errno; }
int AccessCb(const char* path) { return access(path, F_OK) == 0 ? 1 : 0; }

int LockCreateCb(void** handle) {
  if (!g_host.threadLockCreateWorks) return 0;
  *handle = new std::recursive_mutex;
  ++g_host.locksAlive;
  return 1;
}
int ProcLockCreateCb(void** handle) {
  if (!g_host.procLockCreateWorks) return 0;
  *handle = new std::recursive_mutex;
  ++g_host.locksAlive;
  return 1;
}
void LockDestroyCb(void* handle) {
  delete static_cast<std::recursive_mutex*>(handle);
  --g_host.locksAlive;
}
void LockCb(void* handle) { static_cast<std::recursive_mutex*>(handle)->lock(); }
void UnlockCb(void* handle) { static_cast<std::recursive_mutex*>(handle)->unlock(); }

void LogCb(int level, const char* module, const char* file, int line, const char* message) {
  std::lock_guard<std::mutex> guard(g_captureMutex);
  g_lines.push_back(LogLine{level, module, file, line, message});
}
void NotifyCb(uint32_t code, const void* data, uint32_t length) {
  std::lock_guard<std::mutex> guard(g_captureMutex);
  g_notifies.push_back(code);
}
void DoEventsCb(void* context, uint32_t count) {}

int RandomSourceCb(uint8_t* buffer, uint32_t length) {
  ++g_host.randomSourceCalls;
  int answer = g_host.randomSourceAnswer;
  if (answer == 1) memset(buffer, 0xA5, length);
  return answer;
}

bool GetEntropyCb(uint8_t** buffer, uint32_t length) {
  ++g_host.entropyCalls;
  g_host.lastEntropyLen = length;
  if (!g_host.entropyWorks || buffer == nullptr || length == 0) return false;
  *buffer = static_cast<uint8_t*>(malloc(length));
  if (*buffer == nullptr) return false;
  if (getrandom(*buffer, length, 0) != static_cast<ssize_t>(length)) {
    free(*buffer);
    *buffer = nullptr;
    return false;
  }
  return true;
}
void CleanupEntropyCb(uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr) return;
  memset_s(buffer, length, 0, length);
  free(buffer);
}

int UtcTimeCb(const int64_t* seconds, struct tm* out) {
  if (!g_host.clockWorks) return 0;
  time_t t = static_cast<time_t>(*seconds);
  return gmtime_r(&t, out) != nullptr ? 1 : 0;
}

}  // namespace

void HostState::Reset() {
  clockWorks = true;
  writeBudget = -1;
  bytesWritten = 0;
  entropyWorks = true;
  entropyCalls = 0;
  lastEntropyLen = 0;
  randomSourceAnswer = 0;
  randomSourceCalls = 0;
  threadLockCreateWorks = true;
  procLockCreateWorks = true;
}

HostState& Host() { return g_host; }

PyxCallbacks FullTable() {
  PyxCallbacks t;
  memset(&t, 0, sizeof(t));
  t.file = {OpenCb, CloseCb, ReadCb, WriteCb, FlushCb, RemoveCb, TellCb, SeekCb, EofCb, ErrnoCb, AccessCb};
  t.threadLock = {LockCreateCb, LockDestroyCb, LockCb, UnlockCb};
  t.procLock = {ProcLockCreateCb, LockDestroyCb, LockCb, UnlockCb};
  t.basic = {LogCb, NotifyCb, DoEventsCb};
  t.random = {nullptr, GetEntropyCb, CleanupEntropyCb};
  t.utcTime = UtcTimeCb;
  return t;
}

PyxCallbacks TableWithRandomSource() {
  PyxCallbacks t = FullTable();
  t.random.randomSource = RandomSourceCb;
  return t;
}

std::vector<LogLine> Lines() {
  std::lock_guard<std::mutex> guard(g_captureMutex);
  return g_lines;
}

std::vector<uint32_t> Notifies() {
  std::lock_guard<std::mutex> guard(g_captureMutex);
  return g_notifies;
}

void ClearCapture() {
  std::lock_guard<std::mutex> guard(g_captureMutex);
  g_lines.clear();
  g_notifies.clear();
}

bool Logged(const std::string& fragment) {
  for (const LogLine& l : Lines()) {
    if (l.text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void RegisterFull() {
  g_host.Reset();
  PyxCallbacks t = FullTable();
  ASSERT_EQ(PyxRegFuncEx(&t), 0u);
  ClearCapture();
}

void ResetComponent() {
  (void)PyxFinalizeEx();
  (void)VltSetKsfLoader(nullptr);
  PyxContext* ctx = PyxGetContext();
  ctx->vltState = VLT_STATE_NONE;
  (void)PyxRegFuncEx(nullptr);
  g_host.Reset();
  ClearCapture();
}

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/vlt_test_XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  char* made = mkdtemp(buf.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << strerror(errno);
    return;
  }
  m_path = made;
}

TempDir::~TempDir() {
  if (m_path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (!isspace(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string ToHex(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

}  // namespace vlttest
