// Which of a host's processes are an installation root's own, judged from a
// /proc-like folder (the host's /proc; tests give a tree of their own): the
// judgement bin/svc_halt.sh stops by and bin/svc_remove.sh keeps a root by.
//
// A process is judged by what no other user can forge: its real and effective
// user (the kernel's, from status), its parent, its executable, and the files and
// sockets it holds (which file a descriptor is comes from the mount and inode of
// its fdinfo, not from the path its link reads, which another user may make read
// like any path in a mount namespace of its own); never by what another user's
// command line or name claims. The root's own users are root and the owner of
// bin/svc_halt.sh (who installed the root); every other user is "another user".
//
// nginx, among the processes named nginx:
//   - a head (a process whose parent is no process named nginx) of the root's own
//     users whose command line gives this root's bin/nginx/ as its prefix ("-p",
//     as svc_launch.sh starts it; by any path that leads there) is this root's
//     master; one giving another folder that exists is another installation's or
//     the system's, and so are the processes below it;
//   - a process below a head is judged with that head (a master's workers, its
//     cache processes, a new master below an old one: whatever their user);
//   - any other head (a master's workers once their master has ended, a master
//     started without a prefix, another user's process) is this root's when it
//     holds a file of bin/nginx/logs/ or bin/nginx/conf/ among its first 16
//     descriptors, and, when it is another user's, also runs the nginx program the
//     start script runs and holds a socket among them that one of the root's own
//     users made. The master makes its listening sockets and the channel to each
//     worker before it forks the worker, and the kernel keeps a socket's maker
//     however the socket is handed on; a worker keeps its channel to its end (a
//     graceful quit closes its listening sockets first). A log proves nothing of
//     another user's process alone: the rotation hands the logs to nginx's workers'
//     user, who opens them anew, and any process of that user (a web application)
//     may open them too.
// agent: a process whose executable is bin/corvagent (also when that file was
//   replaced or removed while it runs) is this root's when it is the root's own
//   users'.
// all: the nginx of the root, and every process whose executable lies below the
//   root.
// Another user's process that looks like the root's is left alone and named: one
// named nginx whose head claims this root's prefix or holds one of the root's
// files, and one running a program of the root.
//
// What is read of each process is bounded (proc_text.h: the start of a stat line,
// status and command line, 16 descriptors), and so is the whole scan, by a clock:
// a scan whose deadline passes gives up, saying so. A process that ends while it
// is looked at is left out, and so is a pid that another process took meanwhile
// (its start time differs from the one first read).
#ifndef CORVPROCS_PROC_SCAN_H_
#define CORVPROCS_PROC_SCAN_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace CorvProcs {

enum class Program { kNginx, kAgent, kAll };

// Exit code and result of a scan whose deadline passed.
constexpr int kOutOfTime = 5;

// One process a scan names.
struct Seen {
  int64_t pid = 0;
  bool ours = false;   // this root's, or another user's that is left alone
  uint64_t start = 0;  // this root's: its start time since boot
  uint32_t user = 0;   // another user's: its effective user
  std::string role;    // this root's nginx: master, worker or process; else the process's name
};

struct ScanSetup {
  std::string proc = "/proc";       // the processes' folder
  std::string self = "/proc/self";  // this process's own, for the mounts of the root's folders
  std::string root;                 // the installation root, by its real path
  uint32_t owner = 0;               // the user who installed the root
  std::string nginxProgram;         // the real path of the nginx program the start script runs ("" none)
  int64_t scanner = 0;              // the scan's own process, never named (its executable lies below the root)
  // The user that made the socket the descriptor (a PROC/PID/fd/N path) refers to;
  // false when it refers to none or may not be looked at. SocketMakerOf by default.
  std::function<bool(const std::string& descriptor, uint32_t& maker)> socketMaker;
  std::function<int64_t()> clock;  // milliseconds, never going back
  int64_t deadline = 0;            // on clock: the scan gives up past it
};

// The processes of program, this root's and those left alone, in the order of
// their pids, into seen. 0, or kOutOfTime (seen empty) when the deadline passed.
int ScanProcesses(const ScanSetup& setup, Program program, std::vector<Seen>& seen);

// The user that made the socket a descriptor of /proc refers to: the owner of the
// socket's inode, set to its maker when it is made and kept however it is handed
// on (read through the descriptor's link). false when it is no socket.
bool SocketMakerOf(const std::string& descriptor, uint32_t& maker);

// The line svc_halt.sh and svc_remove.sh read for a process seen: "PID START ROLE"
// for this root's, "- PID USER NAME" for another user's left alone.
std::string SeenLine(const Seen& seen);

}  // namespace CorvProcs

#endif  // CORVPROCS_PROC_SCAN_H_
