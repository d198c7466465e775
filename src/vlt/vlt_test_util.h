// Test host for the key-management component: a complete callback table over
// POSIX files, recursive mutexes, getrandom and the real clock, with seams that
// make faults controllable (failing writes, entropy, random source, clock) and a
// capture of every log line and notification.
#ifndef VLT_VLT_TEST_UTIL_H_
#define VLT_VLT_TEST_UTIL_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "pyx_callbacks.h"

namespace vlttest {

struct LogLine {
  int level;
  std::string module;
  std::string file;
  int line;
  std::string text;  // as passed, CR LF included
};

// Fault and observation switches of the test callbacks. Reset() restores
// defaults; tests set what they need before calling the component.
struct HostState {
  std::atomic<bool> clockWorks{true};
  std::atomic<long long> writeBudget{-1};  // bytes the write callback still accepts; -1 unlimited
  std::atomic<long long> bytesWritten{0};
  std::atomic<bool> entropyWorks{true};
  std::atomic<int> entropyCalls{0};
  std::atomic<uint32_t> lastEntropyLen{0};
  std::atomic<int> randomSourceAnswer{0};  // what the random source returns (1 = served)
  std::atomic<int> randomSourceCalls{0};
  std::atomic<bool> threadLockCreateWorks{true};
  std::atomic<bool> procLockCreateWorks{true};
  std::atomic<int> locksAlive{0};
  void Reset();
};

HostState& Host();

// A table with every group set except hardware; random source null.
PyxCallbacks FullTable();
// Same table with the random source set too.
PyxCallbacks TableWithRandomSource();

// Captured log lines and notifications (thread-safe copies).
std::vector<LogLine> Lines();
std::vector<uint32_t> Notifies();
void ClearCapture();
// True when a captured line's text contains fragment.
bool Logged(const std::string& fragment);

// Registers FullTable (asserting success) and clears the capture.
void RegisterFull();
// Finalises, unregisters and restores the load-time loader: the next test starts
// from a component that is loaded but not registered.
void ResetComponent();

// A fresh directory under the system's temporary folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);
std::vector<uint8_t> Hex(const std::string& hex);
std::string ToHex(const uint8_t* data, size_t length);

}  // namespace vlttest

#endif  // VLT_VLT_TEST_UTIL_H_
