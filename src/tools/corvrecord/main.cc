// corvrecord: the installation's record of what `cmake --install` laid out in a
// root, its checks, and the removal by it (record.h, install.h, removal.h).
//
//   corvrecord install prepare|begin|end --root ROOT --prefix PREFIX [--staged]
//       [--script CMAKE_INSTALL] [--writes REL]... [--keeps REL]...
//       [--made-for-lock LIST] [--installed PATH...]
//     The install's steps, which packaging/install_manifest.cmake runs from the
//     build tree: prepare (the checks, then the lock's folders and file; prints the
//     folders it made, joined by ","), begin (under the lock cmake holds,
//     its parent: the checks again, the record, the folders) and end (the files the
//     rules wrote, PATH as cmake gives them, added). ROOT: DESTDIR and the prefix;
//     --staged: a DESTDIR install. CMAKE_INSTALL: the build's top-level
//     cmake_install.cmake, whose rules name the files it writes; REL: a file the
//     install writes itself (--keeps: only where missing).
//     CORV_INSTALL_FAULT=STEP (tests only: begin:written, begin:done, end:written)
//     ends it at that step as a kill would.
//     Exit codes: 0 done; 1 refused (the lines say why; nothing was changed) or
//     failed; 2 usage; 75 the lock cmake holds is on a file removed meanwhile (take
//     it again).
//
//   corvrecord remove --root ROOT --named PATH
//     The removal bin/svc_remove.sh runs: ROOT the root's real path, PATH the path
//     the script was run by. It stops the root's programs by running
//     ROOT/bin/svc_remove.sh --stop, and says what it does as that script does.
//     CORV_REMOVE_FAULT=N (tests only) ends it as a kill would once it has made N
//     file steps (what it hands the script's last steps: N less those).
//     Exit codes: 0 removed (what stays is named), or removed meanwhile by another
//     run; 1 not removed, or not wholly (the line says why); 2 usage.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/corvrecord/install.h"
#include "tools/corvrecord/layout.h"
#include "tools/corvrecord/removal.h"

namespace {

int64_t NowMs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int Usage(const char* why) {
  std::fprintf(stderr,
               "corvrecord: %s\nusage: corvrecord install prepare|begin|end --root ROOT --prefix PREFIX [--staged] "
               "[--script FILE] [--writes REL]... [--keeps REL]... [--made-for-lock LIST] [--installed PATH...]\n"
               "       corvrecord remove --root ROOT --named PATH\n",
               why);
  return 2;
}

void Line(FILE* to, const std::string& text) {
  std::fputs(text.c_str(), to);
  std::fflush(to);
}

// Ends this process as a kill would end it, once what it wrote is out.
[[noreturn]] void EndAsKilled() {
  std::fflush(stdout);
  std::fflush(stderr);
  ::raise(SIGKILL);
  ::_exit(137);
}

// The digits of an environment variable as a count, -1 when it is not set or not one.
int64_t CountFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || std::string(v).find_first_not_of("0123456789") != std::string::npos ||
      std::string(v).size() > 12) {
    return -1;
  }
  return std::stoll(v);
}

std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = list.find(',', start);
    const std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!item.empty()) items.push_back(item);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return items;
}

int Install(const std::string& step, CorvRecord::InstallSetup& setup, const std::string& script,
            const std::vector<std::string>& installed) {
  if (setup.root.empty() || setup.prefix.empty()) return Usage("install takes --root and --prefix");
  setup.clock = NowMs;
  const char* fault = std::getenv("CORV_INSTALL_FAULT");
  setup.fault = fault != nullptr ? fault : "";
  setup.lockHolder = ::getppid();
  CorvRecord::InstallResult result;
  int ret;
  if (step == "prepare" || step == "begin") {
    std::string why;
    std::vector<std::string> ruled;
    if (script.empty()) return Usage("prepare and begin take --script");
    if (CorvRecord::PlanFromScripts(script, ruled, why) != 0) {
      Line(stderr, "Not installed: " + why + ". Nothing was changed.\n");
      return 1;
    }
    // The files the install writes itself (--writes) come after those of its rules.
    ruled.insert(ruled.end(), setup.planned.begin(), setup.planned.end());
    setup.planned = ruled;
    ret = step == "prepare" ? CorvRecord::Prepare(setup, result) : CorvRecord::Begin(setup, result);
  } else if (step == "end") {
    ret = CorvRecord::End(setup, installed, result);
  } else {
    return Usage(("unknown install step \"" + step + "\"").c_str());
  }
  for (const std::string& warning : result.warnings) Line(stderr, warning + "\n");
  if (ret == CorvRecord::kStopped) {
    Line(stderr, "Stopped at " + setup.fault + " (CORV_INSTALL_FAULT)\n");
    EndAsKilled();
  }
  if (!result.refusals.empty()) Line(stderr, CorvRecord::RefusalText(setup, result.refusals));
  if (!result.error.empty()) Line(stderr, "Not installed into " + setup.prefix + ": " + result.error + ".\n");
  if (ret == 0 && step == "prepare") {
    std::string made;
    for (const std::string& m : result.made) made += (made.empty() ? "" : ",") + m;
    Line(stdout, made);
  }
  return ret;
}

// The stop: the script run with --stop, which says what it stopped and what still runs.
int Stop(const std::string& script) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::execl(script.c_str(), script.c_str(), "--stop", static_cast<char*>(nullptr));
    std::perror(script.c_str());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

int Remove(CorvRecord::RemovalSetup& setup) {
  if (setup.root.empty() || setup.named.empty()) return Usage("remove takes --root and --named");
  if (::chdir("/") != 0) return 1;
  const std::string script = setup.root + "/" + CorvRecord::kScript;
  setup.stop = [&script] { return Stop(script); };
  setup.say = [](const std::string& line) { Line(stdout, "svc_remove.sh: " + line + "\n"); };
  setup.fail = [](const std::string& line) { Line(stderr, "svc_remove.sh: " + line + "\n"); };
  setup.clock = NowMs;
  setup.fault = CountFromEnv("CORV_REMOVE_FAULT");
  int64_t steps = 0;
  const int ret = CorvRecord::Remove(setup, steps);
  if (ret == CorvRecord::kStoppedAtFault) EndAsKilled();
  return ret;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) return Usage("which: install or remove");
  const std::string what = argv[1];
  std::string step, script;
  int first = 2;
  if (what == "install") {
    if (argc < 3) return Usage("which install step: prepare, begin or end");
    step = argv[2];
    first = 3;
  } else if (what != "remove") {
    return Usage(("unknown command \"" + what + "\"").c_str());
  }
  CorvRecord::InstallSetup install;
  CorvRecord::RemovalSetup removal;
  std::vector<std::string> installed;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--staged" && what == "install") {
      install.staged = true;
      continue;
    }
    if (arg == "--installed" && what == "install") {  // the rest: the paths the rules wrote
      installed.assign(argv + i + 1, argv + argc);
      break;
    }
    if (i + 1 >= argc) return Usage(("no value after " + arg).c_str());
    const std::string value = argv[++i];
    if (arg == "--root") {
      install.root = removal.root = value;
    } else if (arg == "--prefix" && what == "install") {
      install.prefix = value;
    } else if (arg == "--script" && what == "install") {
      script = value;
    } else if (arg == "--writes" && what == "install") {
      install.planned.push_back(value);
    } else if (arg == "--keeps" && what == "install") {
      install.kept.push_back(value);
    } else if (arg == "--made-for-lock" && what == "install") {
      install.madeForLock = SplitList(value);
    } else if (arg == "--named" && what == "remove") {
      removal.named = value;
    } else {
      return Usage(("unknown argument \"" + arg + "\"").c_str());
    }
  }
  if (what == "remove") return Remove(removal);
  return Install(step, install, script, installed);
}
