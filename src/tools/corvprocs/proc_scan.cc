#include "tools/corvprocs/proc_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "tools/corvprocs/proc_text.h"

namespace CorvProcs {

namespace {

const int kMaxAncestors = 8;                // a master, its workers; a new master below an old one
const size_t kMaxRootFolderEntries = 4096;  // bin/nginx/logs/ holds the logs and their rotations
const char kDeleted[] = " (deleted)";       // what an executable's link adds once its file is replaced or removed

// At most `most` bytes of the file at path into text. Opened without following a
// link and without blocking (a FIFO in a fake tree); false when it cannot be read
// (its process has ended, or may not be looked at).
bool ReadBounded(const std::string& path, size_t most, std::string& text) {
  text.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  char buf[4096];
  while (text.size() < most) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, most - text.size()));
    if (n <= 0) {
      ::close(fd);
      return n == 0;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool ReadLink(const std::string& path, std::string& link) {
  char buf[PATH_MAX + sizeof kDeleted];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  link.assign(buf, static_cast<size_t>(n));
  return true;
}

bool StartsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

// The role of an nginx process from its title: a head is a master unless its title
// says it is one a master forks; a process below a head is what its title says.
std::string RoleOf(const std::string& title, bool head) {
  if (StartsWith(title, "nginx: worker process")) return "worker";
  if (StartsWith(title, "nginx: master process")) return "master";
  return head && !StartsWith(title, "nginx: cache ") ? "master" : "process";
}

class CScan {
 public:
  CScan(const ScanSetup& setup, std::vector<Seen>& seen)
      : m_setup(setup), m_prefix(setup.root + "/bin/nginx"), m_seen(seen) {}

  int Run(Program program) {
    m_seen.clear();
    int ret = ListProcesses();
    if (ret == 0 && program != Program::kAgent) ret = ScanNginx(program == Program::kNginx);
    if (ret == 0 && program != Program::kNginx) ret = ScanExecutables(program == Program::kAgent);
    if (ret == 0) ret = KeepThoseStillThere();
    if (ret != 0) {
      m_seen.clear();
      return ret;
    }
    std::sort(m_seen.begin(), m_seen.end(), [](const Seen& a, const Seen& b) { return a.pid < b.pid; });
    return 0;
  }

 private:
  struct Users {
    uint32_t real = 0;
    uint32_t effective = 0;
  };
  // What a process holds among its first descriptors.
  struct Held {
    bool rootFile = false;     // a file of bin/nginx/logs/ or bin/nginx/conf/
    std::vector<int> sockets;  // the descriptors that refer to sockets
  };

  bool TimeIsUp() const { return m_setup.clock() > m_setup.deadline; }

  std::string PathOf(int64_t pid, const std::string& file) const {
    return m_setup.proc + "/" + std::to_string(pid) + "/" + file;
  }

  bool OwnUser(uint32_t user) const { return user == 0 || user == m_setup.owner; }

  bool ReadUsers(int64_t pid, Users& users) const {
    std::string text;
    return ReadBounded(PathOf(pid, "status"), kMaxStatusBytes, text) &&
           ParseStatusUsers(text, users.real, users.effective);
  }

  bool ReadStat(int64_t pid, StatFields& stat) const {
    std::string text;
    return ReadBounded(PathOf(pid, "stat"), kMaxStatBytes, text) && ParseStatLine(text, pid, stat) &&
           !StateHasEnded(stat.state);
  }

  std::string Title(int64_t pid) const {
    std::string text;
    ReadBounded(PathOf(pid, "cmdline"), kMaxCommandBytes, text);
    return CommandTitle(text);
  }

  // Every process that runs (its stat line read), by pid.
  int ListProcesses() {
    DIR* dir = ::opendir(m_setup.proc.c_str());
    if (dir == nullptr) return 2;
    std::vector<int64_t> pids;
    while (struct dirent* e = ::readdir(dir)) {
      uint64_t pid = 0;
      if (ParseDecimal(e->d_name, pid) && pid > 0 && pid <= INT32_MAX && static_cast<int64_t>(pid) != m_setup.scanner) {
        pids.push_back(static_cast<int64_t>(pid));
      }
    }
    ::closedir(dir);
    for (int64_t pid : pids) {
      if (TimeIsUp()) return kOutOfTime;
      StatFields stat;
      if (ReadStat(pid, stat)) m_all.emplace(pid, stat);
    }
    return 0;
  }

  // The files of bin/nginx/logs/ and bin/nginx/conf/ as (mount, inode), the mount of
  // each folder from the fdinfo of a descriptor of it held here; once.
  void ReadRootFiles() {
    if (m_rootFilesRead) return;
    m_rootFilesRead = true;
    for (const char* sub : {"/logs", "/conf"}) {
      const int fd = ::open((m_prefix + sub).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;
      std::string info;
      uint64_t mount = 0, inode = 0;
      DIR* dir = nullptr;
      if (ReadBounded(m_setup.self + "/fdinfo/" + std::to_string(fd), kMaxFdInfoBytes, info) &&
          ParseFdInfo(info, mount, inode)) {
        const int listing = ::dup(fd);
        dir = listing < 0 ? nullptr : ::fdopendir(listing);
        if (dir == nullptr && listing >= 0) ::close(listing);
      }
      size_t entries = 0;
      while (dir != nullptr && entries < kMaxRootFolderEntries) {
        struct dirent* e = ::readdir(dir);
        if (e == nullptr) break;
        struct stat st;
        const std::string name = e->d_name;
        if (name == "." || name == ".." || ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        m_rootFiles.emplace(mount, static_cast<uint64_t>(st.st_ino));
        ++entries;
      }
      if (dir != nullptr) ::closedir(dir);
      ::close(fd);
    }
  }

  // What process pid holds among its first kMaxDescriptors descriptors: those whose
  // links name a file inside bin/nginx/logs/ or bin/nginx/conf/ are looked up by
  // the mount and inode they were opened on.
  Held Descriptors(int64_t pid) {
    Held held;
    for (int n = 0; n < kMaxDescriptors; ++n) {
      std::string link;
      if (!ReadLink(PathOf(pid, "fd/" + std::to_string(n)), link)) continue;
      uint64_t inode = 0;
      if (ParseSocketLink(link, inode)) {
        held.sockets.push_back(n);
        continue;
      }
      if (held.rootFile || !(StartsWith(link, m_prefix + "/logs/") || StartsWith(link, m_prefix + "/conf/"))) {
        continue;
      }
      std::string info;
      uint64_t mount = 0;
      ReadRootFiles();
      if (ReadBounded(PathOf(pid, "fdinfo/" + std::to_string(n)), kMaxFdInfoBytes, info) &&
          ParseFdInfo(info, mount, inode) && m_rootFiles.count({mount, inode}) != 0) {
        held.rootFile = true;
      }
    }
    return held;
  }

  // Whether one of the descriptors (of process pid) refers to a socket that one of
  // the root's own users made.
  bool HoldsOwnSocket(int64_t pid, const std::vector<int>& descriptors) const {
    for (int n : descriptors) {
      uint32_t maker = 0;
      const std::string descriptor = PathOf(pid, "fd/" + std::to_string(n));
      const bool known =
          m_setup.socketMaker ? m_setup.socketMaker(descriptor, maker) : SocketMakerOf(descriptor, maker);
      if (known && OwnUser(maker)) return true;
    }
    return false;
  }

  bool RunsNginx(int64_t pid) const {
    std::string exe;
    const std::string& program = m_setup.nginxProgram;
    return !program.empty() && ReadLink(PathOf(pid, "exe"), exe) && (exe == program || exe == program + kDeleted);
  }

  // Whether title gives this root's bin/nginx/ as nginx's prefix literally.
  bool NamesThisPrefix(const std::string& title) const {
    const std::string padded = " " + title + " ";
    return padded.find(" -p " + m_prefix + "/ ") != std::string::npos ||
           padded.find(" -p " + m_prefix + " ") != std::string::npos;
  }

  // What the prefix on the title of one of the root's own users' processes names:
  // 1 this root's bin/nginx/ (by any path that leads there), -1 another folder
  // that exists, 0 none (or a relative one, whose base is that process's own).
  int PrefixOfOwnProcess(const std::string& title) const {
    if (NamesThisPrefix(title)) return 1;
    std::string given;
    struct stat a, b;
    if (!GivenPrefix(title, given) || given.empty() || given[0] != '/' || ::stat(given.c_str(), &a) != 0 ||
        !S_ISDIR(a.st_mode)) {
      return 0;
    }
    return ::stat(m_prefix.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino ? 1 : -1;
  }

  void Keep(int64_t pid, const std::string& role) {
    Seen s;
    s.pid = pid;
    s.ours = true;
    s.start = m_all[pid].start;
    s.role = role;
    m_seen.push_back(s);
    m_named.insert(pid);
  }

  void LeaveAlone(int64_t pid, uint32_t user, const std::string& name) {
    Seen s;
    s.pid = pid;
    s.user = user;
    s.role = name;
    m_seen.push_back(s);
    m_named.insert(pid);
  }

  int ScanNginx(bool report) {
    std::map<int64_t, Users> nginx;
    for (const auto& p : m_all) {
      if (p.second.name != "nginx") continue;
      if (TimeIsUp()) return kOutOfTime;
      Users users;
      if (ReadUsers(p.first, users)) nginx.emplace(p.first, users);
    }
    const auto isNginx = [&](int64_t pid) { return nginx.count(pid) != 0; };
    std::map<int64_t, bool> verdict;  // heads judged: ours or not
    for (const auto& p : nginx) {
      const int64_t pid = p.first;
      if (isNginx(m_all[pid].parent)) continue;
      if (TimeIsUp()) return kOutOfTime;
      if (OwnUser(p.second.real) && OwnUser(p.second.effective)) {
        const std::string title = Title(pid);
        const int prefix = PrefixOfOwnProcess(title);
        if (prefix == 1) {
          Keep(pid, "master");
        } else if (prefix == 0 && Descriptors(pid).rootFile) {
          Keep(pid, RoleOf(title, true));
        }
        verdict[pid] = prefix == 1 || m_named.count(pid) != 0;
        continue;
      }
      const Held held = Descriptors(pid);
      verdict[pid] = held.rootFile && RunsNginx(pid) && HoldsOwnSocket(pid, held.sockets);
      if (verdict[pid]) {
        Keep(pid, RoleOf(Title(pid), true));
      } else if (report && (held.rootFile || NamesThisPrefix(Title(pid)))) {
        LeaveAlone(pid, p.second.effective, "nginx");
      }
    }
    for (const auto& p : nginx) {
      const int64_t pid = p.first;
      if (verdict.count(pid) != 0) continue;
      int64_t up = m_all[pid].parent;
      for (int turn = 0; verdict.count(up) == 0 && isNginx(up) && turn < kMaxAncestors; ++turn) {
        up = m_all[up].parent;
      }
      const auto head = verdict.find(up);
      if (head == verdict.end() || !head->second) continue;
      if (TimeIsUp()) return kOutOfTime;
      Keep(pid, RoleOf(Title(pid), false));
    }
    return 0;
  }

  // The processes whose executable is the root's bin/corvagent (agentOnly) or lies
  // below the root.
  int ScanExecutables(bool agentOnly) {
    const std::string agent = m_setup.root + "/bin/corvagent";
    for (const auto& p : m_all) {
      const int64_t pid = p.first;
      if (m_named.count(pid) != 0) continue;
      if (TimeIsUp()) return kOutOfTime;
      std::string exe;
      Users users;
      if (!ReadLink(PathOf(pid, "exe"), exe)) continue;
      const bool match = agentOnly ? exe == agent || exe == agent + kDeleted : StartsWith(exe, m_setup.root + "/");
      if (!match || !ReadUsers(pid, users)) continue;
      if (OwnUser(users.real) && OwnUser(users.effective)) {
        Keep(pid, PrintableName(p.second.name));
      } else {
        LeaveAlone(pid, users.effective, PrintableName(p.second.name));
      }
    }
    return 0;
  }

  // Drops the processes seen that have ended since, or whose pid another process
  // has taken (another start time).
  int KeepThoseStillThere() {
    std::vector<Seen> kept;
    for (const Seen& s : m_seen) {
      if (TimeIsUp()) return kOutOfTime;
      StatFields now;
      if (ReadStat(s.pid, now) && now.start == m_all[s.pid].start) kept.push_back(s);
    }
    m_seen.swap(kept);
    return 0;
  }

  const ScanSetup& m_setup;
  const std::string m_prefix;  // bin/nginx
  std::vector<Seen>& m_seen;
  std::map<int64_t, StatFields> m_all;
  std::set<int64_t> m_named;
  bool m_rootFilesRead = false;
  std::set<std::pair<uint64_t, uint64_t>> m_rootFiles;
};

}  // namespace

int ScanProcesses(const ScanSetup& setup, Program program, std::vector<Seen>& seen) {
  CScan scan(setup, seen);
  return scan.Run(program);
}

bool SocketMakerOf(const std::string& descriptor, uint32_t& maker) {
  struct stat st;
  if (::stat(descriptor.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  maker = st.st_uid;
  return true;
}

std::string SeenLine(const Seen& seen) {
  if (seen.ours) return std::to_string(seen.pid) + " " + std::to_string(seen.start) + " " + seen.role;
  return "- " + std::to_string(seen.pid) + " " + std::to_string(seen.user) + " " + seen.role;
}

}  // namespace CorvProcs
