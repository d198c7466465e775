// corvprocs: its readers of /proc text against the kernel's own (this process's
// files), its judgement on fake /proc trees beside scratch roots (one row for each
// kind of process the stop meets, a fake clock), and the staged program on a fake
// tree and on this host's /proc.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvbase/system_exec.h"
#include "corvbase/test_util.h"
#include "tools/corvprocs/proc_scan.h"
#include "tools/corvprocs/proc_text.h"

namespace {

using CorvProcs::Program;
using namespace std::string_literals;

std::string RealPathOf(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  std::string out = real != nullptr ? real : "";
  ::free(real);
  return out;
}

// The kernel's fdinfo text of a descriptor of the file at path (its mount and inode).
std::string FdInfoOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  const std::string text = corvtest::ReadText("/proc/self/fdinfo/" + std::to_string(fd));
  ::close(fd);
  return text;
}

// The exit code of program argv; out: its standard output (its error output dropped).
int RunProgram(const std::vector<std::string>& argv, std::string& out) {
  std::vector<std::string> lines;
  ExecOptions options;
  options.output = &lines;
  options.discardStderr = true;
  const int ret = CSystemExec::Exec(argv, options);
  out.clear();
  for (const std::string& line : lines) out += line + "\n";
  return ret;
}

std::string StagedProgram() { return corvtest::BuildDir() + "/stage/bin/corvprocs"; }

// ---- the readers, against the kernel's text ----

TEST(ProcTextTest, ReadsThisProcessAsTheKernelWritesIt) {
  CorvProcs::StatFields stat;
  ASSERT_TRUE(CorvProcs::ParseStatLine(corvtest::ReadText("/proc/self/stat"), ::getpid(), stat));
  EXPECT_EQ(::getppid(), stat.parent);
  EXPECT_EQ('R', stat.state);
  EXPECT_GT(stat.start, 0u);
  EXPECT_FALSE(CorvProcs::ParseStatLine(corvtest::ReadText("/proc/self/stat"), ::getpid() + 1, stat))
      << "another process's line";

  uint32_t real = 7, effective = 7;
  ASSERT_TRUE(CorvProcs::ParseStatusUsers(corvtest::ReadText("/proc/self/status"), real, effective));
  EXPECT_EQ(::getuid(), real);
  EXPECT_EQ(::geteuid(), effective);

  corvtest::TempDir tmp;
  corvtest::WriteText(tmp.Sub("f"), "x");
  struct stat st;
  ASSERT_EQ(0, ::stat(tmp.Sub("f").c_str(), &st));
  uint64_t mount = 0, inode = 0;
  ASSERT_TRUE(CorvProcs::ParseFdInfo(FdInfoOf(tmp.Sub("f")), mount, inode));
  EXPECT_EQ(st.st_ino, inode);

  // A socket of this process: its link, and its maker through it; a file is no socket.
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  ASSERT_EQ(0, ::fstat(sock, &st));
  const std::string descriptor = "/proc/self/fd/" + std::to_string(sock);
  char link[256] = {0};
  ASSERT_GT(::readlink(descriptor.c_str(), link, sizeof link - 1), 0);
  ASSERT_TRUE(CorvProcs::ParseSocketLink(link, inode));
  EXPECT_EQ(st.st_ino, inode);
  uint32_t maker = 7;
  ASSERT_TRUE(CorvProcs::SocketMakerOf(descriptor, maker));
  EXPECT_EQ(::geteuid(), maker);
  const int file = ::open(tmp.Sub("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  EXPECT_FALSE(CorvProcs::SocketMakerOf("/proc/self/fd/" + std::to_string(file), maker));
  ::close(file);
  ::close(sock);
}

TEST(ProcTextTest, StatLinesWhoseNameHoldsWhatFollowsIt) {
  const std::string rest = " S 1 7 7 0 -1 4194560 99 0 0 0 0 0 0 0 20 0 1 0 4242 1000 10\n";
  const struct {
    const char* label;
    std::string line;
    bool read;
    std::string name;
  } cases[] = {
      {"plain", "300 (nginx)" + rest, true, "nginx"},
      {"a name with \") \" and fields", "300 (x) R 9 9 9) " + rest, true, "x) R 9 9 9"},
      {"a name with a line end", "300 (a\nb)" + rest, true, "a\nb"},
      {"an empty name", "300 ()" + rest, true, ""},
      {"fields cut short", "300 (nginx) S 1 7 7 0\n", false, ""},
      {"no parenthesis", "300 nginx S 1" + rest, false, ""},
      {"a parent that is no number", "300 (nginx) S x 7 7 0 -1 4194560 99 0 0 0 0 0 0 0 20 0 1 0 4242 1\n", false, ""},
      {"another pid", "3000 (nginx)" + rest, false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CorvProcs::StatFields stat;
    ASSERT_EQ(c.read, CorvProcs::ParseStatLine(c.line, 300, stat));
    if (!c.read) continue;
    EXPECT_EQ(c.name, stat.name);
    EXPECT_EQ('S', stat.state);
    EXPECT_EQ(1, stat.parent);
    EXPECT_EQ(4242u, stat.start);
  }
}

TEST(ProcTextTest, CommandTitleIsTheStartOfTheCommandLine) {
  std::string many;
  for (int i = 0; i < 20; ++i) many += "a" + std::to_string(i) + std::string(1, '\0');
  const std::string longArg(5000, 'x');
  const struct {
    const char* label;
    std::string cmdline;
    std::string title;
  } cases[] = {
      {"nginx's title", "nginx: master process nginx -p /r/bin/nginx/\0\0\0"s,
       "nginx: master process nginx -p /r/bin/nginx/"},
      {"arguments", "nginx\0-p\0/r/bin/nginx/\0"s, "nginx -p /r/bin/nginx/"},
      {"no end", "nginx", "nginx"},
      {"the first 16 arguments", many, "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 a12 a13 a14 a15"},
      {"the first 4096 bytes", longArg + std::string(1, '\0') + "-p", longArg.substr(0, 4096)},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.title, CorvProcs::CommandTitle(c.cmdline));
  }
  std::string prefix;
  EXPECT_TRUE(CorvProcs::GivenPrefix("nginx: master process nginx -p /r/bin/nginx/  -c conf", prefix));
  EXPECT_EQ("/r/bin/nginx/", prefix);
  EXPECT_FALSE(CorvProcs::GivenPrefix("nginx -c /r/bin/nginx/conf/nginx.conf", prefix));
}

TEST(ProcTextTest, SocketLinksAndNames) {
  uint64_t inode = 0;
  EXPECT_FALSE(CorvProcs::ParseSocketLink("socket:[]", inode));
  EXPECT_FALSE(CorvProcs::ParseSocketLink("/tmp/socket:[12]", inode));
  EXPECT_FALSE(CorvProcs::ParseSocketLink("pipe:[12]", inode));

  EXPECT_EQ("corvagent", CorvProcs::PrintableName("corvagent"));
  EXPECT_EQ("a?b?1?2", CorvProcs::PrintableName("a b\n1\t2"));
  EXPECT_EQ("process", CorvProcs::PrintableName(""));
}

// ---- the judgement on a fake /proc ----

// One process of a fake /proc tree.
struct FakeProcess {
  int64_t pid = 0;
  std::string name = "nginx";
  char state = 'S';
  int64_t parent = 1;
  uint64_t start = 0;  // 0: 1000 + pid
  uint32_t real = 0;
  uint32_t effective = 0;
  std::string cmdline;                // as /proc/PID/cmdline
  std::string exe;                    // its link, "" none (a kernel thread, or not to be looked at)
  std::map<int, std::string> fds;     // descriptor -> its link
  std::map<int, std::string> fdinfo;  // descriptor -> its fdinfo text
  std::map<int, uint32_t> makers;     // descriptor -> the user that made the socket it refers to
  bool statOnly = false;              // its other files gone (it ended while it was listed)
};

std::string Args(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += a + std::string(1, '\0');
  return out;
}

class FakeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_tmp.path().empty());
    // Another root whose path begins with this one's.
    for (const char* r : {"corv", "corv2"}) {
      for (const char* sub : {"bin/nginx/logs", "bin/nginx/conf", "conf"}) m_tmp.MakeDir(std::string(r) + "/" + sub);
      for (const char* f : {"bin/svc_halt.sh", "bin/corvagent", "bin/corvcli", "bin/nginx/logs/access.log",
                            "bin/nginx/logs/error.log", "bin/nginx/conf/nginx.conf"}) {
        corvtest::WriteText(m_tmp.Sub(std::string(r) + "/" + f), "x");
      }
    }
    m_root = RealPathOf(m_tmp.Sub("corv"));
    m_other = RealPathOf(m_tmp.Sub("corv2"));
    ASSERT_EQ(0, ::symlink(m_root.c_str(), m_tmp.Sub("link").c_str()));
    corvtest::WriteText(m_tmp.Sub("elsewhere"), "x");
    m_own = ::getuid();
    m_workers = m_own == 33 ? 34 : 33;  // nginx's workers' user
    m_another = m_own == 4242 ? 4243 : 4242;
  }

  std::string Logs(const char* file) const { return m_root + "/bin/nginx/logs/" + file; }

  // A process of the root's own users.
  FakeProcess Own(int64_t pid, int64_t parent, const std::string& cmdline) const {
    FakeProcess p;
    p.pid = pid;
    p.parent = parent;
    p.real = p.effective = m_own;
    p.cmdline = cmdline;
    p.exe = kNginx;
    return p;
  }
  FakeProcess Other(int64_t pid, int64_t parent, uint32_t user, const std::string& cmdline) const {
    FakeProcess p = Own(pid, parent, cmdline);
    p.real = p.effective = user;
    return p;
  }
  // What a worker of nginx holds: its error log (standard error), its channel to its master and the
  // listening sockets the master made (made by maker), the access log.
  void HoldsWhatAWorkerHolds(FakeProcess& p, const std::string& root, uint32_t maker) const {
    const std::string channel = "socket:[" + std::to_string(9000 + p.pid) + "]";
    p.fds = {{0, "/dev/null"},
             {1, "/dev/null"},
             {2, root + "/bin/nginx/logs/error.log"},
             {3, channel},
             {5, root + "/bin/nginx/logs/access.log"},
             {6, "socket:[9001]"}};
    p.fdinfo = {{2, FdInfoOf(root + "/bin/nginx/logs/error.log")}, {5, FdInfoOf(root + "/bin/nginx/logs/access.log")}};
    p.makers = {{3, maker}, {6, maker}};
  }
  // A master started with prefix (as svc_launch.sh starts it, its title written) and two workers of the
  // workers' user, all holding the logs of root (by its real path, as the kernel's links read).
  std::vector<FakeProcess> MasterAndWorkers(int64_t pid, const std::string& prefix, const std::string& root) const {
    std::vector<FakeProcess> ps = {
        Own(pid, 1, Args({"nginx: master process /usr/sbin/nginx -p " + prefix + "/ -c conf/nginx.conf"})),
        Other(pid + 1, pid, m_workers, Args({"nginx: worker process"})),
        Other(pid + 2, pid, m_workers, Args({"nginx: worker process"}))};
    for (FakeProcess& p : ps) HoldsWhatAWorkerHolds(p, root, 0);
    return ps;
  }
  std::vector<FakeProcess> MasterAndWorkers(int64_t pid) const {
    return MasterAndWorkers(pid, m_root + "/bin/nginx", m_root);
  }

  void Write(const FakeProcess& p) const {
    const std::string dir = m_tmp.MakeDir("proc/" + std::to_string(p.pid));
    const uint64_t start = p.start != 0 ? p.start : 1000 + static_cast<uint64_t>(p.pid);
    corvtest::WriteText(dir + "/stat", std::to_string(p.pid) + " (" + p.name + ") " + std::string(1, p.state) + " " +
                                           std::to_string(p.parent) + " 7 7 0 -1 4194560 99 0 0 0 0 0 0 0 20 0 1 0 " +
                                           std::to_string(start) + " 1000 10\n");
    if (p.statOnly) return;
    corvtest::WriteText(dir + "/status", "Name:\t" + p.name + "\nUmask:\t0022\nState:\tS (sleeping)\nPPid:\t" +
                                             std::to_string(p.parent) + "\nUid:\t" + std::to_string(p.real) + "\t" +
                                             std::to_string(p.effective) + "\t" + std::to_string(p.effective) + "\t" +
                                             std::to_string(p.effective) + "\nGid:\t0\t0\t0\t0\n");
    corvtest::WriteText(dir + "/cmdline", p.cmdline);
    if (!p.exe.empty()) ::symlink(p.exe.c_str(), (dir + "/exe").c_str());
    m_tmp.MakeDir("proc/" + std::to_string(p.pid) + "/fd");
    m_tmp.MakeDir("proc/" + std::to_string(p.pid) + "/fdinfo");
    for (const auto& fd : p.fds) ::symlink(fd.second.c_str(), (dir + "/fd/" + std::to_string(fd.first)).c_str());
    for (const auto& info : p.fdinfo) corvtest::WriteText(dir + "/fdinfo/" + std::to_string(info.first), info.second);
  }

  CorvProcs::ScanSetup FakeSetup() const {
    CorvProcs::ScanSetup s;
    s.proc = m_tmp.Sub("proc");
    s.root = m_root;
    s.owner = m_own;
    s.nginxProgram = kNginx;
    // Who made a socket, as the kernel keeps it: here by the descriptor's link.
    s.socketMaker = [this](const std::string& descriptor, uint32_t& maker) {
      const auto known = m_makers.find(descriptor);
      if (known == m_makers.end()) return false;
      maker = known->second;
      return true;
    };
    s.clock = [] { return int64_t{0}; };
    s.deadline = 1;
    return s;
  }

  // The lines a scan of the processes prints (its result first).
  std::vector<std::string> Scan(const std::vector<FakeProcess>& ps, Program program, int* ret = nullptr,
                                const CorvProcs::ScanSetup* given = nullptr) {
    corvtest::TempDir::RemoveTree(m_tmp.Sub("proc"));
    m_tmp.MakeDir("proc");
    m_makers.clear();
    for (const FakeProcess& p : ps) {
      Write(p);
      for (const auto& m : p.makers)
        m_makers[m_tmp.Sub("proc/" + std::to_string(p.pid) + "/fd/" + std::to_string(m.first))] = m.second;
    }
    std::vector<CorvProcs::Seen> seen;
    const int r = CorvProcs::ScanProcesses(given != nullptr ? *given : FakeSetup(), program, seen);
    if (ret != nullptr) *ret = r;
    std::vector<std::string> lines;
    for (const CorvProcs::Seen& s : seen) lines.push_back(CorvProcs::SeenLine(s));
    return lines;
  }

  static constexpr const char* kNginx = "/usr/sbin/nginx";
  corvtest::TempDir m_tmp;
  std::string m_root, m_other;
  uint32_t m_own = 0, m_workers = 0, m_another = 0;
  std::map<std::string, uint32_t> m_makers;  // a descriptor of the fake tree -> the user that made its socket
};

std::string Ours(int64_t pid, const char* role) {
  return std::to_string(pid) + " " + std::to_string(1000 + pid) + " " + role;
}
std::string LeftAlone(int64_t pid, uint32_t user, const char* name) {
  return "- " + std::to_string(pid) + " " + std::to_string(user) + " " + name;
}

TEST_F(FakeHostTest, WhoseNginxProcessesAre) {
  struct Row {
    const char* label;
    std::vector<FakeProcess> processes;
    std::vector<std::string> lines;
  };
  std::vector<Row> rows;
  const std::string prefix = m_root + "/bin/nginx";
  rows.push_back({"the root's master and its workers of the workers' user",
                  MasterAndWorkers(100),
                  {Ours(100, "master"), Ours(101, "worker"), Ours(102, "worker")}});
  rows.push_back({"a master started through a link to the root",
                  MasterAndWorkers(100, m_tmp.Sub("link/bin/nginx"), m_root),
                  {Ours(100, "master"), Ours(101, "worker"), Ours(102, "worker")}});
  {
    // As svc_launch.sh starts it, before nginx writes its title; held stopped.
    FakeProcess master = Own(100, 1, Args({"nginx", "-p", prefix + "/", "-c", "conf/nginx.conf"}));
    master.state = 'T';
    rows.push_back({"a master before its title, held stopped", {master}, {Ours(100, "master")}});
  }
  rows.push_back(
      {"another root whose path begins with this root's", MasterAndWorkers(100, m_other + "/bin/nginx", m_other), {}});
  {
    // The system's nginx: a master without a prefix, workers holding its own logs and sockets.
    std::vector<FakeProcess> ps = MasterAndWorkers(100);
    ps[0].cmdline = Args({"nginx: master process /usr/sbin/nginx -g daemon on; master_process on;"});
    for (FakeProcess& p : ps) {
      p.fds = {{2, "/var/log/nginx/error.log"}, {6, "socket:[9001]"}};
      p.fdinfo = {{2, FdInfoOf(m_tmp.Sub("elsewhere"))}};
    }
    rows.push_back({"the system's nginx", ps, {}});
  }
  {
    // Long command lines: this root's prefix past the first 4 096 bytes, and past the first 16 arguments;
    // another user's with 100 000 arguments.
    FakeProcess late = Own(100, 1, Args({"nginx", std::string(5000, 'x'), "-p", prefix + "/"}));
    std::vector<std::string> args(17, "x");
    args.insert(args.end(), {"-p", prefix + "/"});
    FakeProcess many = Own(110, 1, Args(args));
    FakeProcess other = Other(120, 1, m_another, Args(std::vector<std::string>(100000, "x")));
    rows.push_back({"long command lines", {late, many, other}, {}});
  }
  {
    // Another user's process claiming this root's prefix (deaf to SIGQUIT, say), with a child; held traced.
    FakeProcess claim = Other(100, 1, m_another, Args({"nginx", "-p", prefix + "/", "-c", "conf/nginx.conf"}));
    claim.exe = "/usr/bin/dash";
    FakeProcess child = Other(101, 100, m_another, Args({"nginx: worker process"}));
    FakeProcess traced = Other(110, 1, m_another, Args({"nginx: master process nginx -p " + prefix + "/"}));
    traced.state = 't';
    rows.push_back({"another user's forged prefix",
                    {claim, child, traced},
                    {LeftAlone(100, m_another, "nginx"), LeftAlone(110, m_another, "nginx")}});
  }
  {
    // A link that reads like the root's error log (another mount namespace may make it so) on another file.
    FakeProcess own = Own(100, 1, Args({"nginx: worker process"}));
    FakeProcess other = Other(110, 1, m_workers, Args({"nginx: worker process"}));
    for (FakeProcess* p : {&own, &other}) {
      HoldsWhatAWorkerHolds(*p, m_root, 0);
      p->fdinfo = {{2, FdInfoOf(m_tmp.Sub("elsewhere"))}, {5, FdInfoOf(m_tmp.Sub("elsewhere"))}};
    }
    rows.push_back({"a descriptor whose link reads like the root's log", {own, other}, {}});
  }
  {
    // The master killed (SIGKILL, the OOM killer): its workers, now below init or a subreaper, serve on.
    std::vector<FakeProcess> ps = MasterAndWorkers(100);
    ps.erase(ps.begin());
    ps[0].parent = 1;
    FakeProcess reaper = Own(50, 1, Args({"/lib/systemd/systemd", "--user"}));
    reaper.name = "systemd";
    ps[1].parent = 50;
    ps.push_back(reaper);
    rows.push_back(
        {"the workers of a killed master, of the workers' user", ps, {Ours(101, "worker"), Ours(102, "worker")}});
  }
  {
    // One of them asked to quit while it finishes a request: its listening sockets closed, its channel kept.
    std::vector<FakeProcess> ps = MasterAndWorkers(100);
    ps[1].parent = 1;
    ps[1].fds.erase(6);
    rows.push_back({"a worker of a killed master finishing its requests", {ps[1]}, {Ours(101, "worker")}});
  }
  {
    // Its master a zombie: reparented already; and a master started by the root's owner, workers of the owner.
    std::vector<FakeProcess> ps = MasterAndWorkers(100);
    ps[0].state = 'Z';
    ps[1].parent = ps[2].parent = 1;
    FakeProcess ownWorker = Own(110, 1, Args({"nginx: worker process"}));
    HoldsWhatAWorkerHolds(ownWorker, m_root, m_another);
    ps.push_back(ownWorker);
    rows.push_back({"workers of a zombie master, and the owner's own workers",
                    ps,
                    {Ours(101, "worker"), Ours(102, "worker"), Ours(110, "worker")}});
  }
  {
    // A process of the workers' user that holds the root's access.log (handed to that user by the rotation).
    FakeProcess holder = Other(100, 1, m_workers, Args({"/srv/app/nginx"}));
    holder.exe = "/usr/bin/dash";
    holder.fds = {{3, Logs("access.log")}};
    holder.fdinfo = {{3, FdInfoOf(Logs("access.log"))}};
    // The same running the nginx program; beside a socket of its own; running another program beside a socket
    // root made (a web application's server hands its workers its listening socket).
    FakeProcess program = holder;
    program.pid = 110;
    program.exe = kNginx;
    FakeProcess ownSocket = program;
    ownSocket.pid = 120;
    ownSocket.fds[6] = "socket:[9001]";
    ownSocket.makers[6] = m_workers;
    FakeProcess another = ownSocket;
    another.pid = 130;
    another.exe = "/usr/sbin/php-fpm8.2";
    another.makers[6] = 0;
    rows.push_back({"the workers' user's processes holding the root's log",
                    {holder, program, ownSocket, another},
                    {LeftAlone(100, m_workers, "nginx"), LeftAlone(110, m_workers, "nginx"),
                     LeftAlone(120, m_workers, "nginx"), LeftAlone(130, m_workers, "nginx")}});
  }
  {
    FakeProcess gone = Own(100, 1, Args({"nginx: master process nginx -p " + prefix + "/"}));
    gone.statOnly = true;
    FakeProcess zombie = Own(110, 1, Args({"nginx: master process nginx -p " + prefix + "/"}));
    zombie.state = 'Z';
    rows.push_back({"a process ended while listed, and a zombie", {gone, zombie}, {}});
  }
  {
    FakeProcess other = Other(100, 1, m_another, Args({"nginx: worker process"}));
    other.exe = "/usr/sbin/nginx (deleted)";
    rows.push_back({"another user's nginx holding nothing of the root", {other}, {}});
  }

  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    int ret = -1;
    EXPECT_EQ(row.lines, Scan(row.processes, Program::kNginx, &ret));
    EXPECT_EQ(0, ret);
  }
}

TEST_F(FakeHostTest, WhoseAgentsAndProgramsAre) {
  const std::string agent = m_root + "/bin/corvagent";
  // Its name the program's (the kernel keeps it when the file is replaced).
  auto running = [&](int64_t pid, uint32_t user, const std::string& exe, char state = 'S') {
    FakeProcess p = Other(pid, 1, user, Args({exe}));
    const std::string program = exe.substr(0, exe.find(" (deleted)"));
    p.name = program.substr(program.rfind('/') + 1, 15);
    p.exe = exe;
    p.state = state;
    return p;
  };
  FakeProcess crafted = running(150, m_own, agent);
  crafted.name = "corv agent\n1 2";
  const std::vector<FakeProcess> processes = {
      running(100, m_own, agent),
      running(110, m_own, agent + " (deleted)"),
      running(120, m_own, m_other + "/bin/corvagent"),
      running(130, m_another, agent, 't'),  // held by a debugger
      running(140, m_another, agent, 'T'),  // held by SIGSTOP
      crafted,
      running(160, m_own, agent, 'T'),
      running(170, m_own, m_root + "/bin/corvcli"),
  };
  int ret = -1;
  EXPECT_EQ((std::vector<std::string>{Ours(100, "corvagent"), Ours(110, "corvagent"),
                                      LeftAlone(130, m_another, "corvagent"), LeftAlone(140, m_another, "corvagent"),
                                      Ours(150, "corv?agent?1?2"), Ours(160, "corvagent")}),
            Scan(processes, Program::kAgent, &ret));
  EXPECT_EQ(0, ret);

  // All: the root's nginx, and every program below the root; another user's nginx look-alike is not named.
  std::vector<FakeProcess> all = MasterAndWorkers(200);
  FakeProcess claim = Other(300, 1, m_another, Args({"nginx", "-p", m_root + "/bin/nginx/"}));
  all.insert(all.end(),
             {running(170, m_own, m_root + "/bin/corvcli"), running(180, m_another, m_root + "/bin/corvshift"), claim});
  EXPECT_EQ((std::vector<std::string>{Ours(170, "corvcli"), LeftAlone(180, m_another, "corvshift"), Ours(200, "master"),
                                      Ours(201, "worker"), Ours(202, "worker")}),
            Scan(all, Program::kAll, &ret));
  EXPECT_EQ(0, ret);
}

TEST_F(FakeHostTest, ProcessesThatChangeWhileLookedAtAndTheBound) {
  const std::vector<FakeProcess> ps = MasterAndWorkers(100);
  const std::string masterDir = m_tmp.Sub("proc/100");
  // The clock is asked once for each process listed, then as the judgement goes; the change comes right
  // after the listing, before the master is looked at again.
  const struct {
    const char* label;
    std::function<void()> change;
    std::vector<std::string> lines;
  } rows[] = {
      {"the master ends: its workers are judged as those of a killed master",
       [&] { corvtest::TempDir::RemoveTree(masterDir); },
       {Ours(101, "worker"), Ours(102, "worker")}},
      {"another process takes the master's pid",
       [&] {
         FakeProcess later = ps[0];
         later.start = 99999;
         Write(later);
       },
       {Ours(101, "worker"), Ours(102, "worker")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    CorvProcs::ScanSetup setup = FakeSetup();
    int calls = 0;
    setup.clock = [&] {
      if (++calls == static_cast<int>(ps.size()) + 1) row.change();
      return int64_t{0};
    };
    int ret = -1;
    EXPECT_EQ(row.lines, Scan(ps, Program::kNginx, &ret, &setup));
    EXPECT_EQ(0, ret);
  }

  // The deadline passes while the processes are listed, or while they are judged: nothing is named.
  for (int after : {1, static_cast<int>(ps.size()) + 2}) {
    SCOPED_TRACE(after);
    CorvProcs::ScanSetup setup = FakeSetup();
    int64_t now = 0;
    setup.clock = [&] { return ++now; };
    setup.deadline = after;
    int ret = -1;
    EXPECT_EQ(std::vector<std::string>{}, Scan(ps, Program::kNginx, &ret, &setup));
    EXPECT_EQ(CorvProcs::kOutOfTime, ret);
  }
}

// ---- the staged program ----

TEST_F(FakeHostTest, ProgramPrintsItsLinesAndTheEndOfTheScan) {
  std::vector<FakeProcess> ps = MasterAndWorkers(100);
  FakeProcess claim = Other(300, 1, m_another, Args({"nginx", "-p", m_root + "/bin/nginx/"}));
  ps.push_back(claim);
  Scan(ps, Program::kNginx);
  std::string out;
  EXPECT_EQ(0, RunProgram({StagedProgram(), "--root", m_tmp.Sub("link"), "--proc", m_tmp.Sub("proc"), "--within", "9.5",
                           "--done", "nginx"},
                          out));
  EXPECT_EQ(Ours(100, "master") + "\n" + Ours(101, "worker") + "\n" + Ours(102, "worker") + "\n" +
                LeftAlone(300, m_another, "nginx") + "\n.\n",
            out);
  EXPECT_EQ(0, RunProgram({StagedProgram(), "--root", m_root, "--proc", m_tmp.Sub("proc"), "agent"}, out));
  EXPECT_EQ("", out);
  for (const std::vector<std::string>& wrong :
       std::vector<std::vector<std::string>>{{"--root", m_root, "nginx", "agent"},
                                             {"--root", m_root, "other"},
                                             {"--root", m_root, "--within", "1.5s", "nginx"},
                                             {"--root", m_root, "--within", "3601", "nginx"},
                                             {"--root", m_root, "--proc"},
                                             {"--root", m_tmp.Sub("elsewhere"), "nginx"}}) {
    std::vector<std::string> argv = {StagedProgram()};
    argv.insert(argv.end(), wrong.begin(), wrong.end());
    EXPECT_EQ(2, RunProgram(argv, out)) << wrong[wrong.size() - 1];
    EXPECT_EQ("", out);
  }
}

// On this host's /proc: a process of this user named nginx that holds the root's error log (a master
// started without a prefix), one running the root's bin/corvagent, and one named nginx holding another file
// by the same name elsewhere; the program run from the root's bin/ (its root by default).
TEST_F(FakeHostTest, ProgramOnThisHostsProc) {
  ASSERT_EQ(0, ::chmod((m_root + "/bin/corvagent").c_str(), 0755));
  std::string sleepProgram = RealPathOf("/bin/sleep");
  ASSERT_FALSE(sleepProgram.empty());
  m_tmp.MakeDir("other");
  const std::string copies[] = {m_root + "/bin/corvagent", m_tmp.Sub("other/nginx")};
  for (const std::string& c : copies) {
    corvtest::WriteText(c, corvtest::ReadText(sleepProgram));
    ASSERT_EQ(0, ::chmod(c.c_str(), 0755));
  }
  auto start = [&](const std::string& program, const std::string& held) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!held.empty() && ::open(held.c_str(), O_RDONLY) < 0) ::_exit(126);
      ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  const pid_t nginx = start(copies[1], Logs("error.log"));
  const pid_t agent = start(copies[0], "");
  const pid_t elsewhere = start(copies[1], m_other + "/bin/nginx/logs/error.log");
  // Once each runs its program (its name the program's).
  for (pid_t pid : {nginx, agent, elsewhere}) {
    for (int i = 0; i < 3000; ++i) {
      CorvProcs::StatFields stat;
      if (CorvProcs::ParseStatLine(corvtest::ReadText("/proc/" + std::to_string(pid) + "/stat"), pid, stat) &&
          (stat.name == "nginx" || stat.name == "corvagent")) {
        break;
      }
      ::usleep(10000);
    }
  }
  // The program installed into the root, as svc_halt.sh runs it: it lies below the root itself.
  const std::string installed = m_root + "/bin/corvprocs";
  corvtest::WriteText(installed, corvtest::ReadText(StagedProgram()));
  ASSERT_EQ(0, ::chmod(installed.c_str(), 0755));
  std::string nginxOut, agentOut, allOut;
  const int nginxRet = RunProgram({StagedProgram(), "--root", m_root, "nginx"}, nginxOut);
  const int agentRet = RunProgram({StagedProgram(), "--root", m_root, "agent"}, agentOut);
  const int allRet = RunProgram({installed, "all"}, allOut);
  for (pid_t pid : {nginx, agent, elsewhere}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(0, nginxRet);
  EXPECT_EQ(0, agentRet);
  const std::string nginxHead = std::to_string(nginx) + " ";
  EXPECT_EQ(1, corvtest::Count(nginxOut, "\n")) << nginxOut;
  EXPECT_EQ(0u, nginxOut.find(nginxHead)) << nginxOut;
  EXPECT_NE(std::string::npos, nginxOut.find(" master\n")) << nginxOut;
  EXPECT_EQ(1, corvtest::Count(agentOut, "\n")) << agentOut;
  EXPECT_EQ(0u, agentOut.find(std::to_string(agent) + " ")) << agentOut;
  EXPECT_NE(std::string::npos, agentOut.find(" corvagent\n")) << agentOut;
  EXPECT_EQ(0, allRet);
  EXPECT_EQ(nginx < agent ? nginxOut + agentOut : agentOut + nginxOut, allOut) << "the scan names not itself";
}

// On this host's /proc, as root: two processes of nginx's workers' user running the nginx program (here a
// copy of sleep, titled as a worker) that hold the root's access log: one also holds a socket root made before
// it became that user (as a worker of a killed master holds its channel), the other a socket of its own.
TEST_F(FakeHostTest, WorkersUsersProcessesOnThisHostsProc) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to start processes as another user";
  ASSERT_EQ(0, ::chmod(m_tmp.path().c_str(), 0755));
  m_tmp.MakeDir("other");
  const std::string program = m_tmp.Sub("other/nginx");
  corvtest::WriteText(program, corvtest::ReadText(RealPathOf("/bin/sleep")));
  ASSERT_EQ(0, ::chmod(program.c_str(), 0755));
  const std::string log = Logs("access.log");
  auto start = [&](bool socketFirst) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int pair[2];
      if (::open(log.c_str(), O_RDONLY) < 0 || (socketFirst && ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ||
          ::setgroups(0, nullptr) != 0 || ::setgid(m_workers) != 0 || ::setuid(m_workers) != 0 ||
          (!socketFirst && ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)) {
        ::_exit(126);
      }
      ::execl(program.c_str(), "nginx: worker process", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  const pid_t worker = start(true);
  const pid_t holder = start(false);
  auto end = [&] {
    for (pid_t pid : {worker, holder}) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  };
  for (pid_t pid : {worker, holder}) {
    CorvProcs::StatFields stat;
    for (int i = 0; i < 3000 && stat.name != "nginx" && stat.state != 'Z'; ++i) {
      ::usleep(10000);
      if (!CorvProcs::ParseStatLine(corvtest::ReadText("/proc/" + std::to_string(pid) + "/stat"), pid, stat)) break;
    }
    if (stat.name != "nginx") {
      end();
      GTEST_SKIP() << "user " << m_workers << " cannot run " << program << " (a folder above it closed to it)";
    }
  }
  CorvProcs::ScanSetup setup;
  setup.root = m_root;
  setup.owner = 0;
  setup.nginxProgram = program;
  setup.clock = [] { return int64_t{0}; };
  setup.deadline = 1;
  std::vector<CorvProcs::Seen> seen;
  const int ret = CorvProcs::ScanProcesses(setup, Program::kNginx, seen);
  end();
  EXPECT_EQ(0, ret);
  ASSERT_EQ(2u, seen.size());
  const bool workerFirst = worker < holder;
  const CorvProcs::Seen& w = seen[workerFirst ? 0 : 1];
  const CorvProcs::Seen& h = seen[workerFirst ? 1 : 0];
  EXPECT_EQ(worker, w.pid);
  EXPECT_TRUE(w.ours);
  EXPECT_EQ("worker", w.role);
  EXPECT_EQ(holder, h.pid);
  EXPECT_FALSE(h.ours);
  EXPECT_EQ(m_workers, h.user);
}

}  // namespace
