// corvprocs: which of this host's processes are an installation root's own (the
// judgement, proc_scan.h), for bin/svc_halt.sh, which stops them, and
// bin/svc_remove.sh, which keeps the root while they run.
//
//   corvprocs [--root ROOT] [--proc DIR] [--within SECONDS] [--done] nginx|agent|all
// Prints this root's processes of the program, one "PID START ROLE" a line, and
// another user's that look alike and are left alone, one "- PID USER NAME" a line,
// in the order of their pids; with --done a last line "." says the scan is whole.
// ROOT: the folder above the one this program lies in, by default (its real path);
// the root's own users are root and the owner of ROOT/bin/svc_halt.sh. The nginx
// program is the first "nginx" on the path svc_launch.sh starts it by. DIR: the
// processes' folder (/proc). The scan is bounded by the clock: SECONDS from the
// start (at most 3600; 10 by default).
// Exit codes: 0 looked through; 2 usage, or no root; 5 not looked through within
// the bound (nothing is printed).
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/corvprocs/proc_scan.h"
#include "tools/corvprocs/proc_text.h"

namespace {

const int64_t kDefaultWithinMs = 10 * 1000;
const int64_t kMostWithinMs = 3600 * 1000;
// The path svc_launch.sh sets before it starts nginx by name.
const char* const kStartPath[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};

int64_t NowMs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool RealPath(const std::string& path, std::string& real) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return false;
  real = buf;
  return true;
}

// "SECONDS" or "SECONDS.FRACTION" (up to milliseconds) as milliseconds, at most kMostWithinMs.
bool ParseSeconds(const std::string& text, int64_t& ms) {
  const size_t dot = text.find('.');
  std::string fraction = dot == std::string::npos ? "0" : text.substr(dot + 1);
  uint64_t s = 0, f = 0;
  if (fraction.empty() || fraction.size() > 3) return false;
  fraction.resize(3, '0');
  if (!CorvProcs::ParseDecimal(text.substr(0, dot), s) || !CorvProcs::ParseDecimal(fraction, f) ||
      s > static_cast<uint64_t>(kMostWithinMs / 1000)) {
    return false;
  }
  ms = static_cast<int64_t>(s * 1000 + f);
  return ms <= kMostWithinMs;
}

int Usage(const char* why) {
  std::fprintf(stderr,
               "corvprocs: %s\nusage: corvprocs [--root ROOT] [--proc DIR] [--within SECONDS] [--done] "
               "nginx|agent|all\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  const int64_t began = NowMs();
  CorvProcs::ScanSetup setup;
  std::string root;
  int64_t within = kDefaultWithinMs;
  bool done = false;
  std::string what;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool valued = arg == "--root" || arg == "--proc" || arg == "--within";
    if (valued && i + 1 >= argc) return Usage(("no value after " + arg).c_str());
    if (arg == "--root") {
      root = argv[++i];
    } else if (arg == "--proc") {
      setup.proc = argv[++i];
    } else if (arg == "--within") {
      if (!ParseSeconds(argv[++i], within)) return Usage("--within takes seconds, 0 to 3600");
    } else if (arg == "--done") {
      done = true;
    } else if (what.empty() && arg[0] != '-') {
      what = arg;
    } else {
      return Usage(("unknown argument \"" + arg + "\"").c_str());
    }
  }
  CorvProcs::Program program;
  if (what == "nginx") {
    program = CorvProcs::Program::kNginx;
  } else if (what == "agent") {
    program = CorvProcs::Program::kAgent;
  } else if (what == "all") {
    program = CorvProcs::Program::kAll;
  } else {
    return Usage(what.empty() ? "which processes: nginx, agent or all" : ("unknown program \"" + what + "\"").c_str());
  }
  std::string self;
  if (root.empty() && RealPath("/proc/self/exe", self)) root = self.substr(0, self.rfind('/')) + "/..";
  struct stat st;
  if (root.empty() || !RealPath(root, setup.root) || ::stat((setup.root + "/bin/svc_halt.sh").c_str(), &st) != 0) {
    std::fprintf(stderr, "corvprocs: %s is no installation root (it has no bin/svc_halt.sh)\n", root.c_str());
    return 2;
  }
  setup.owner = st.st_uid;
  for (const char* dir : kStartPath) {
    const std::string nginx = std::string(dir) + "/nginx";
    struct stat found;
    if (::stat(nginx.c_str(), &found) == 0 && S_ISREG(found.st_mode) && ::access(nginx.c_str(), X_OK) == 0) {
      RealPath(nginx, setup.nginxProgram);
      break;
    }
  }
  setup.scanner = ::getpid();
  setup.clock = NowMs;
  setup.deadline = began + within;

  std::vector<CorvProcs::Seen> seen;
  const int ret = CorvProcs::ScanProcesses(setup, program, seen);
  if (ret != 0) return ret;
  std::string out;
  for (const CorvProcs::Seen& s : seen) out += CorvProcs::SeenLine(s) + "\n";
  if (done) out += ".\n";
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) return 2;
  return 0;
}
