// The text of a process's /proc files that tells whose the process is, read as the
// kernel writes it but taken as outside input: any user's process chooses its own
// name (blanks, parentheses and line ends included) and command line, and a file
// may end anywhere (a process that ends while it is read, a read cut at its
// bound). Pure functions on strings, safe on any input (fuzzed by
// corvprocs_text_fuzz).
#ifndef CORVPROCS_PROC_TEXT_H_
#define CORVPROCS_PROC_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace CorvProcs {

// What is read of one process, at most (however long the rest is).
constexpr size_t kMaxStatBytes = 4096;     // a stat line; the kernel writes under 1 KiB
constexpr size_t kMaxStatusBytes = 4096;   // status up to its Uid line, which comes early
constexpr size_t kMaxCommandBytes = 4096;  // the start of a command line
constexpr size_t kMaxCommandArguments = 16;
constexpr int kMaxDescriptors = 16;  // fd/0 to fd/15 (nginx opens its logs and sockets first)
constexpr size_t kMaxFdInfoBytes = 4096;

// The fields of a stat line (/proc/PID/stat) the judgement reads.
struct StatFields {
  std::string name;  // between the first "(" and the last ")": the kernel's name, at most 15 bytes
  char state = '?';  // R, S, D, T (stopped), t (traced), Z (zombie), X (dead), ...
  int64_t parent = 0;
  uint64_t start = 0;  // start time since boot in clock ticks: tells a process from a later one of its pid
};

// out from the stat line of process pid: "PID (NAME) STATE PPID ..." with at least
// 20 fields after the name, the state a letter, the start the 20th. The name runs
// to the last ")", so a name holding ") " cannot shift the fields. false (out
// untouched) when text is no such line.
bool ParseStatLine(const std::string& text, int64_t pid, StatFields& out);

// true for a state in which a process runs nothing: a zombie (ended, not yet
// reaped) or dead.
bool StateHasEnded(char state);

// The real and effective user from a status text (/proc/PID/status): its line
// "Uid:\tREAL\tEFFECTIVE\t...". The kernel escapes line ends in the Name line, so
// no other line can pose as it. false (untouched) when there is none.
bool ParseStatusUsers(const std::string& text, uint32_t& real, uint32_t& effective);

// The start of a command line (/proc/PID/cmdline, arguments ended by NUL) as one
// text: its first kMaxCommandArguments arguments within its first
// kMaxCommandBytes bytes, joined by blanks. nginx writes its title into the first
// argument ("nginx: master process nginx -p PREFIX ...").
std::string CommandTitle(const std::string& cmdline);

// The prefix a title gives nginx ("-p PREFIX"): the text after the first " -p "
// up to the next " -", blanks at its end dropped, into prefix. false (untouched)
// when the title gives none.
bool GivenPrefix(const std::string& title, std::string& prefix);

// The mount and inode of a descriptor's fdinfo text ("mnt_id:\tN", "ino:\tN"
// lines): which file the descriptor was opened on, whatever its link reads. false
// (untouched) unless both are there.
bool ParseFdInfo(const std::string& text, uint64_t& mount, uint64_t& inode);

// The inode of a descriptor link naming a socket ("socket:[N]"). false otherwise.
bool ParseSocketLink(const std::string& link, uint64_t& inode);

// name as one word of the lines the scan prints: every byte but a letter, digit,
// ".", "_", "+" or "-" becomes "?"; "process" for an empty name.
std::string PrintableName(const std::string& name);

// value from text: decimal digits only, at most 19 of them. false (untouched)
// otherwise.
bool ParseDecimal(const std::string& text, uint64_t& value);

}  // namespace CorvProcs

#endif  // CORVPROCS_PROC_TEXT_H_
