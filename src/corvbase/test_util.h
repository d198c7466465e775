// Helpers of the utility library's tests: a scratch folder removed afterwards, and
// small file helpers.
#ifndef CORVBASE_TEST_UTIL_H_
#define CORVBASE_TEST_UTIL_H_

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvtest {

// A fresh folder below $TMPDIR (or /tmp), removed with its content at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/corvbase-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* made = ::mkdtemp(buf.data());
    if (made != nullptr) m_path = made;
  }
  ~TempDir() {
    if (!m_path.empty()) RemoveTree(m_path);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }
  std::string Sub(const std::string& rel) const { return m_path + "/" + rel; }

  // Creates the folder rel (and its parents) inside.
  std::string MakeDir(const std::string& rel) const {
    std::string p = m_path;
    std::stringstream ss(rel);
    std::string part;
    while (std::getline(ss, part, '/')) {
      if (part.empty()) continue;
      p += "/" + part;
      ::mkdir(p.c_str(), 0755);
    }
    return p;
  }

  static void RemoveTree(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      DIR* d = ::opendir(path.c_str());
      if (d != nullptr) {
        while (struct dirent* e = ::readdir(d)) {
          std::string n = e->d_name;
          if (n != "." && n != "..") RemoveTree(path + "/" + n);
        }
        ::closedir(d);
      }
      ::rmdir(path.c_str());
    } else {
      ::unlink(path.c_str());
    }
  }

 private:
  std::string m_path;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of text (split at "\n") that hold fragment.
inline std::vector<std::string> LinesHolding(const std::string& text, const std::string& fragment) {
  std::vector<std::string> found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(fragment) != std::string::npos) found.push_back(line);
    start = end + 1;
  }
  return found;
}

// The pieces of text between the separators, empty ones included ("a||b|" gives
// "a", "", "b", "").
inline std::vector<std::string> SplitKeepingEmpty(const std::string& text, const std::string& sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + sep.size();
  }
}

// Names in a folder, "." and ".." left out.
inline std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// How often needle occurs in text (occurrences do not overlap).
inline int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

inline mode_t FileMode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The rows of a table test that cannot run here (those that need root, say). The
// test passes over each with Add and ends with
//   if (skipped.Any()) GTEST_SKIP() << skipped.Text();
// so that CTest shows it as Skipped when every row that ran passed, and as Failed
// when one failed: CTest takes a test whose output holds GoogleTest's skip mark as
// Skipped whatever its exit code, so no row may print that mark itself.
class SkippedRows {
 public:
  void Add(const std::string& row, const std::string& why) {
    m_text += (m_text.empty() ? "row \"" : "; row \"") + row + "\" cannot run here: " + why;
  }
  bool Any() const { return !m_text.empty(); }
  const std::string& Text() const { return m_text; }

 private:
  std::string m_text;
};

// Names a parameterised test after its case's label, which GoogleTest accepts once
// every character but letters and digits is "_":
//   INSTANTIATE_TEST_SUITE_P(Suite, Test, ::testing::ValuesIn(kCases), corvtest::LabelName());
struct LabelName {
  template <typename ParamInfo>
  std::string operator()(const ParamInfo& info) const {
    std::string n;
    for (const char* p = info.param.label; *p != '\0'; ++p) {
      bool plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9');
      n += plain ? *p : '_';
    }
    return n;
  }
};

// Whether process pid (a process, or this process for a lock one of its threads
// asks for) waits for an flock of the file or folder at path: the kernel lists
// such a blocked request in /proc/locks as "N: -> FLOCK ... PID MAJ:MIN:INODE ...".
inline bool WaitsForFlock(pid_t pid, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino);
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, mode, owner, device;
    fields >> number >> arrow >> kind >> advisory >> mode >> owner >> device;
    if (arrow == "->" && kind == "FLOCK" && owner == std::to_string(pid) && device.size() > inode.size() &&
        device.compare(device.size() - inode.size(), inode.size(), inode) == 0) {
      return true;
    }
  }
  return false;
}

// The path of a program the host's packages install (nginx, snmptrapd) for a test
// to start: the first folder of PATH that holds it, else the system folders that
// only root's PATH has on Debian (/usr/local/sbin, /usr/sbin, /sbin), since a user
// who is not root runs the tests with a PATH without them. name itself when none
// holds it, so that the start fails naming the program.
inline std::string SystemProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "";
  folders += ":/usr/local/sbin:/usr/sbin:/sbin";
  std::stringstream ss(folders);
  for (std::string folder; std::getline(ss, folder, ':');) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return name;
}

// The source tree and the build tree of the test (CORV_TEST_SRC / CORV_BUILD_DIR when
// set, else the folders the test was built from).
inline std::string SourceDir() {
  const char* src = std::getenv("CORV_TEST_SRC");
  if (src != nullptr && src[0] != '\0') return src;
#ifdef CORV_TEST_SRC_DIR
  return CORV_TEST_SRC_DIR;
#else
  return ".";
#endif
}

inline std::string BuildDir() {
  const char* build = std::getenv("CORV_BUILD_DIR");
  if (build != nullptr && build[0] != '\0') return build;
#ifdef CORV_TEST_BUILD_DIR
  return CORV_TEST_BUILD_DIR;
#else
  return ".";
#endif
}

// A loopback port that nothing holds right now, for a test server to listen on.
//
// Drawn at random from below the kernel's ephemeral range (the ports outgoing
// connections take their local port from): a port the kernel hands out for "any
// port" can be taken by some other test's client connection in the moment between
// this check and the server's bind, which a port outside that range cannot. type
// is SOCK_STREAM or SOCK_DGRAM; with both6 the port is free on ::1 too. 0 when no
// free port was found.
//
// Tests of this host's other test processes (the two suites at once, a second
// checkout's, another user's) draw from the same range, and one of them could
// draw the same port and bind it first. So each drawn port is also reserved, for
// the life of this process, under a name in the abstract Unix socket namespace
// that the Python end-to-end helpers (corv_e2e.free_port) reserve under too: a
// name held by another process is passed over. The kernel frees the name when
// the process ends, whatever way it ends; no file is left and none is read.
inline bool ReserveTestPort(uint16_t port) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // no reservation possible: the bind check alone decides
  sockaddr_un name;
  std::memset(&name, 0, sizeof(name));
  name.sun_family = AF_UNIX;
  const int length = std::snprintf(name.sun_path + 1, sizeof(name.sun_path) - 1, "corv-test-port-%u",
                                   static_cast<unsigned>(port));
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&name), size) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // fd stays open until the process ends: that is the reservation
}

inline uint16_t FreeLoopbackPort(int type = SOCK_STREAM, bool both6 = false) {
  int low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low;
  if (low <= 10000) low = 60999;  // an unusual range: stay below 61000 and hope
  static thread_local std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(10000, low - 1);
  for (int tries = 0; tries < 200; ++tries) {
    const uint16_t port = static_cast<uint16_t>(pick(rng));
    if (!ReserveTestPort(port)) continue;  // another test process drew it
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return 0;
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool free4 = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    if (!free4) continue;
    if (!both6) return port;
    int fd6 = ::socket(AF_INET6, type, 0);
    if (fd6 < 0) return 0;
    sockaddr_in6 b;
    std::memset(&b, 0, sizeof(b));
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    b.sin6_port = htons(port);
    bool free6 = ::bind(fd6, reinterpret_cast<sockaddr*>(&b), sizeof(b)) == 0;
    ::close(fd6);
    if (free6) return port;
  }
  return 0;
}

}  // namespace corvtest

#endif  // CORVBASE_TEST_UTIL_H_
