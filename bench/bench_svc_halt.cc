// What the stop of an installation's nginx costs on a host running many other
// nginx processes: svc_halt.sh nginx (and svc_halt.sh agent) of a root where
// nothing runs, timed beside 200 nginx processes that hold 1 000 open files each
// below another root (whose path begins with this root's). Four shapes:
//   - no known root: workers whose master has ended ("nginx: worker process", of
//     user www-data when the bench runs as root, as nginx's workers run):
//     corvprocs reads the first descriptors of every one;
//   - the workers' user holding this root's log: the first shape's processes
//     holding this root's access.log too (as a rotation lets that user): each is
//     looked into further (its executable, its sockets) and named as left alone;
//   - other roots: 40 masters started with their root's prefix, 4 workers each;
//   - long command lines: 12 processes named nginx with 100 000 arguments each,
//     of another user (nobody) when the bench runs as root: corvprocs reads at
//     most the first 16 arguments (4 KiB) of a command line.
// Goal: the stop with nothing to stop within 1 s in each shape. Prints each run's
// time, their median and the host's load before and after the runs (the figures
// depend on it).
//
//   build/<tree>/bench/bench_svc_halt [--script PATH] [--runs N] [--processes N] [--files N]
//                                     [--long N] [--arguments N]
// --script times another svc_halt.sh (an older one, to compare); the default is
// the source tree's packaging/scripts/svc_halt.sh. The build's corvprocs lies
// beside it.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

const double kGoalSeconds = 1.0;
const int kWorkersPerMaster = 4;

struct Options {
  std::string script = CORV_SOURCE_DIR "/packaging/scripts/svc_halt.sh";
  int runs = 10;
  int processes = 200;
  int files = 1000;
  int longCount = 12;
  int arguments = 100000;
};

bool Copy(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) return false;
  out << in.rdbuf();
  out.close();
  return out.good() && ::chmod(to.c_str(), mode) == 0;
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

// The text of a /proc file, or "" when it cannot be read (its process has ended).
std::string ReadProcFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : text;
}

// In a child: raises its open-file limit, opens every file (kept open across the
// exec), becomes `user` (when not null), then becomes `program` with argv[0]
// title: its name is nginx (the file's), its command line the title. Never returns.
[[noreturn]] void BecomeNginx(const std::string& program, const std::string& title,
                              const std::vector<std::string>& files, const struct passwd* user = nullptr) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < files.size() + 64) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, files.size() + 64);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  for (const std::string& f : files) {
    if (::open(f.c_str(), O_RDONLY) < 0) ::_exit(3);
  }
  if (user != nullptr &&
      (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0)) {
    ::_exit(6);
  }
  const char* argv[] = {title.c_str(), "3600", nullptr};
  ::execv(program.c_str(), const_cast<char* const*>(argv));
  ::_exit(4);
}

// In a child: becomes the shell script `script` (named nginx) with `arguments`
// arguments, as user nobody when it may. Never returns.
// Its standard input is a pipe no one writes to, on which the script waits for good.
[[noreturn]] void BecomeLongNginx(const std::string& script, int arguments) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int never[2];
  if (::pipe(never) != 0 || ::dup2(never[0], 0) < 0) ::_exit(7);
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    ::_exit(6);
  }
  std::vector<const char*> argv = {script.c_str()};
  for (int i = 0; i < arguments; ++i) argv.push_back("x");
  argv.push_back(nullptr);
  ::execv(script.c_str(), const_cast<char* const*>(argv.data()));
  ::_exit(4);
}

// The processes of one shape, all in one process group (ended together).
class Crowd {
 public:
  ~Crowd() { End(); }

  // count workers whose master has ended, of `user` (null: this one).
  bool StartLoose(const std::string& program, int count, const std::vector<std::string>& files,
                  const struct passwd* user) {
    for (int i = 0; i < count; ++i) {
      pid_t pid = Fork();
      if (pid < 0) return false;
      if (pid == 0) BecomeNginx(program, "nginx: worker process", files, user);
    }
    return WaitForAll(count);
  }

  // count processes as masters started with prefix, each with its workers.
  bool StartRoots(const std::string& program, const std::string& prefix, int count,
                  const std::vector<std::string>& files) {
    const int masters = std::max(1, count / (1 + kWorkersPerMaster));
    for (int m = 0; m < masters; ++m) {
      pid_t pid = Fork();
      if (pid < 0) return false;
      if (pid != 0) continue;
      for (int w = 0; w < kWorkersPerMaster; ++w) {
        pid_t worker = ::fork();
        if (worker < 0) ::_exit(5);
        if (worker == 0) BecomeNginx(program, "nginx: worker process", files);
      }
      BecomeNginx(program, "nginx: master process nginx -p " + prefix + "/ -c conf/nginx.conf", files);
    }
    return WaitForAll(masters * (1 + kWorkersPerMaster));
  }

  // count processes of another user (when root) with long command lines.
  bool StartLong(const std::string& script, int count, int arguments) {
    for (int i = 0; i < count; ++i) {
      pid_t pid = Fork();
      if (pid < 0) return false;
      if (pid == 0) BecomeLongNginx(script, arguments);
    }
    return WaitForAll(count);
  }

  void End() {
    if (m_group <= 0) return;
    ::kill(-m_group, SIGKILL);
    while (::waitpid(-m_group, nullptr, 0) > 0 || errno == EINTR) {
    }
    m_group = 0;
  }

 private:
  pid_t Fork() {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, m_group);
    } else if (pid > 0) {
      ::setpgid(pid, m_group == 0 ? pid : m_group);
      if (m_group == 0) m_group = pid;
    }
    return pid;
  }

  // Until count processes of the group are named nginx (every one has exec'd with its
  // files open); false after 60 s.
  bool WaitForAll(int count) {
    for (int turn = 0; turn < 6000; ++turn) {
      if (Named() >= count) return true;
      ::usleep(10000);
    }
    return false;
  }

  int Named() const {
    int named = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    while (struct dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      const std::string text = ReadProcFile(std::string("/proc/") + e->d_name + "/stat");
      const size_t open = text.find('('), close = text.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string state, ppid, group;
      rest >> state >> ppid >> group;
      if (group == std::to_string(m_group) && text.substr(open + 1, close - open - 1) == "nginx") ++named;
    }
    ::closedir(proc);
    return named;
  }

  pid_t m_group = 0;
};

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// One run of the script with its argument: its exit code and seconds.
int RunScript(const std::string& script, const char* what, double& seconds) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"/bin/bash", script.c_str(), what, nullptr};
  const auto began = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/bash", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Times runs of the script; true when each ended with 0 and the median is within the goal. A run that
// ends otherwise (5: the bound ran out) is timed all the same and marked with its exit code.
bool Time(const Options& o, const std::string& script, const char* what, const char* shape) {
  const std::string loadBefore = Load();
  std::vector<double> times;
  std::string marks;
  int failed = 0;
  for (int i = 0; i < o.runs; ++i) {
    double s = 0;
    const int rc = RunScript(script, what, s);
    times.push_back(s);
    char mark[32];
    std::snprintf(mark, sizeof mark, rc == 0 ? " %.2f" : " %.2f(exit %d)", s, rc);
    marks += mark;
    if (rc != 0) ++failed;
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  std::printf("%-30s %-6s median %.3f s, min %.3f s, max %.3f s (load %s before, %s after):%s\n", shape, what,
              median, sorted.front(), sorted.back(), loadBefore.c_str(), Load().c_str(), marks.c_str());
  return failed == 0 && median <= kGoalSeconds;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--script") {
      o.script = argv[i + 1];
    } else if (name == "--runs") {
      o.runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (name == "--processes") {
      o.processes = std::max(1, std::atoi(argv[i + 1]));
    } else if (name == "--files") {
      o.files = std::max(1, std::atoi(argv[i + 1]));
    } else if (name == "--long") {
      o.longCount = std::max(0, std::atoi(argv[i + 1]));
    } else if (name == "--arguments") {
      o.arguments = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_max < static_cast<rlim_t>(o.files) + 64) {
    std::fprintf(stderr, "open files are limited to %lu here: fewer --files\n",
                 static_cast<unsigned long>(lim.rlim_max));
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/bench_svc_halt-XXXXXX";
  if (::mkdtemp(&base[0]) == nullptr) return 1;
  const char* folder = base.c_str();
  // Other users run the programs in it.
  ::chmod(folder, 0755);
  // This root (nothing of it runs), and another whose path begins with this one's.
  const std::string root = base + "/corv";
  const std::string other = base + "/corv2";
  for (const std::string& dir : {root, root + "/bin", root + "/bin/nginx", root + "/bin/nginx/logs", other,
                                 other + "/bin", other + "/bin/nginx", other + "/bin/nginx/logs"}) {
    ::mkdir(dir.c_str(), 0755);
  }
  const std::string rootLog = root + "/bin/nginx/logs/access.log";
  std::ofstream(rootLog).close();
  const std::string script = root + "/bin/svc_halt.sh";
  const std::string program = base + "/nginx";
  if (!Copy(o.script, script, 0755) || !Copy(CORV_PROCS_PROGRAM, root + "/bin/corvprocs", 0755) ||
      !Copy("/bin/sleep", program, 0755)) {
    std::fprintf(stderr, "cannot copy %s, %s or /bin/sleep into %s\n", o.script.c_str(), CORV_PROCS_PROGRAM, folder);
    return 1;
  }
  std::vector<std::string> files;
  for (int i = 0; i < o.files; ++i) {
    files.push_back(other + "/bin/nginx/logs/f" + std::to_string(i));
    std::ofstream(files.back()).close();
  }

  std::printf("svc_halt.sh with nothing to stop beside %d other nginx processes holding %d open files each "
              "(%s); goal: within %.0f s\n", o.processes, o.files, o.script.c_str(), kGoalSeconds);
  bool met = true;
  {
    // nginx's workers' user (www-data) when the bench runs as root.
    struct passwd* workers = ::geteuid() == 0 ? ::getpwnam("www-data") : nullptr;
    Crowd crowd;
    if (!crowd.StartLoose(program, o.processes, files, workers)) {
      std::fprintf(stderr, "the nginx processes did not start\n");
      return 1;
    }
    met = Time(o, script, "nginx", "no known root") && met;
    met = Time(o, script, "agent", "no known root") && met;
  }
  {
    // nginx's workers' user (www-data) when the bench runs as root; this root's log first among their files.
    struct passwd* workers = ::geteuid() == 0 ? ::getpwnam("www-data") : nullptr;
    std::vector<std::string> held = {rootLog};
    held.insert(held.end(), files.begin(), files.end());
    Crowd crowd;
    if (!crowd.StartLoose(program, o.processes, held, workers)) {
      std::fprintf(stderr, "the nginx processes did not start\n");
      return 1;
    }
    met = Time(o, script, "nginx", "workers' user holding the log") && met;
  }
  {
    Crowd crowd;
    if (!crowd.StartRoots(program, other + "/bin/nginx", o.processes, files)) {
      std::fprintf(stderr, "the nginx processes did not start\n");
      return 1;
    }
    met = Time(o, script, "nginx", "other roots") && met;
  }
  if (o.longCount > 0) {
    // The shell script, where another user may run it (this folder is the bench's own).
    const std::string longScript = base + "/long/nginx";
    ::mkdir((base + "/long").c_str(), 0755);
    std::ofstream(longScript) << "#!/bin/sh\nread -r line\n";
    ::chmod(longScript.c_str(), 0755);
    Crowd crowd;
    if (!crowd.StartLong(longScript, o.longCount, o.arguments)) {
      std::fprintf(stderr, "the processes with long command lines did not start (as user nobody they need to "
                   "reach %s)\n", longScript.c_str());
      return 1;
    }
    char shape[64];
    std::snprintf(shape, sizeof shape, "%d x %d arguments%s", o.longCount, o.arguments,
                  ::geteuid() == 0 ? " (nobody)" : "");
    met = Time(o, script, "nginx", shape) && met;
  }
  std::printf("goal %s\n", met ? "met" : "missed");
  ::nftw(folder, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  return met ? 0 : 1;
}
