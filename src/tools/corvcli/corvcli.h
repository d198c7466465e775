// corvcli, the host operator's administration tool: one command per run, a
// console dialogue where the command needs one, the command's result as the exit
// code (0 success; -1 is seen as 255).
//
// A run (RunCorvCli, all that main does):
//   1. the command line is checked against the command table (CheckParam); a
//      refused one prints the usage text and gives -1 with nothing initialised
//      (no log line either);
//   2. the installation root (CPath), agent_cfg.xml, the log "corvcli.log";
//   3. the lock-out gate: after three wrong agent passwords the security library
//      writes the lock file (tmp/corvadmin, the lock time in seconds); every
//      command is refused for 900 seconds from that time;
//   4. the security library (crypto thread set-up, InitCrypt(1));
//   5. the command (HandleCmd), then FinalizeCrypt and the clean-up.
// The password argument of "enccapass" and "encworkpass" is copied and
// overwritten in place at once, so that it no longer shows in the process's
// command line; "-" in its place reads the password from standard input.
//
// Console texts go to standard output through CorvGuard::ConsoleWrite (flushed
// at once, in order with the security library's dialogues). The tool runs on one
// thread; nothing here is meant for several.
#ifndef CORVCLI_CORVCLI_H_
#define CORVCLI_CORVCLI_H_

#include <cstdint>
#include <string>

namespace CorvCli {

// Closing lines of the commands that change the certificate's settings.
extern const char kOperationFailed[];     // "Operation processed failed."
extern const char kOperationSucceeded[];  // "Operation processed successfully."

// How long a lock holds, from the lock time on.
constexpr int64_t kLockSeconds = 900;

// The arguments after the command word; an absent one is an empty text.
struct CliArgs {
  std::string first;
  std::string second;
  std::string third;
};

// true when the argument count (the program path included) fits the word:
//   2: chgpwd show collectlog chgbindip genseconds chghostsn startnginx enccapass
//      chgkey regmk chgcrtpwd encworkpass
//   3: enccapass encworkpass (the password)
//   4: UnixTimestamp
//   5: secrandom (length, lower bound, upper bound)
// Words are matched exactly, case included.
bool CheckParam(int argc, char* argv[]);

// Runs the command of word; a word without a handler prints the usage text and
// gives -1. The command's result otherwise.
int HandleCmd(const std::string& word, CliArgs& args);

// The usage text: "usage:", then one line per listed word.
void PrintUsage();

// The whole run; main returns its result.
int RunCorvCli(int argc, char* argv[]);

// ---- lock-out gate ----
enum class LockGate {
  kOpen = 0,      // no lock (lock time 0)
  kExpired = 1,   // a lock older than kLockSeconds: lifted, the command runs
  kLocked = 2,    // locked: within kLockSeconds of the lock time, or a lock time in the future
  kTampered = 3,  // a negative lock time or clock
};
// The gate's rule on the clock and the lock file's time, both signed 64-bit
// seconds since the epoch.
LockGate CheckLockTime(int64_t now, int64_t lockTime);
// Reads the clock and the lock file, prints the refusal, lifts an expired lock.
// 0 passed, -1 refused.
int PassLockGate();

// ---- key-password files and random numbers ----
// Encrypts password (which must meet the password policy, whose text is printed
// otherwise) and replaces the file at path with the encrypted string as its only
// line, owner-only. 0, or -1 with the file untouched.
int EncCertPwd(const std::string& path, const std::string& password);
// "enccapass" (conf/cakey) and "encworkpass" (bin/nginx/conf/pkt_en.dat): "-"
// reads the password from standard input. The password is wiped. 0 or -1.
int EncCaPass(std::string& password);
int EncWorkPass(std::string& password);
// Reads one line from standard input (without echo on a terminal, no prompt):
// the keys up to Enter or the end of input, at most 511. The caller wipes it.
void ReadPasswordLine(std::string& password);

// "secrandom": prints length values drawn from [lower, upper], each followed by a
// blank, then a line end. length 1 to 256, 0 <= lower <= upper <= 255. Every
// value is one byte of the random source, drawn again while it lies outside the
// range. Prints nothing and gives -1 on any failure (the reason is logged).
int GetSecRandNum(const std::string& length, const std::string& lower, const std::string& upper);

// Test seam: the source of random bytes. Sets *byte and answers 0, or answers an
// errno value. nullptr restores the system's (getrandom).
using RandomByteFn = int (*)(uint8_t* byte);
void SetRandomByteSource(RandomByteFn fn);

}  // namespace CorvCli

#endif  // CORVCLI_CORVCLI_H_
