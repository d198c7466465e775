// Keys typed at the console, one at a time, and what the dialogues write back.
//
// On a terminal, standard input is switched to deliver every key at once and to
// echo nothing while at least one ConsoleKeyScope lives; the settings found
// before come back when the outermost scope ends, and also when SIGINT, SIGTERM,
// SIGHUP or SIGQUIT arrives meanwhile (the signal is then handed on to whatever
// the program had installed, so Ctrl-C still ends it, with the terminal as it
// was). Signals stay enabled: Ctrl-C is a signal, never a key.
//
// From a pipe or a file the bytes are read as they come; the end of input reads
// as -1 (what a reader makes of it: CPassword::InputEnded). A line feed straight
// after a carriage return is skipped, so a CR LF line end is one Enter.
//
// Console use belongs to one thread (the program's main thread); nothing here is
// meant for several threads at once.
#ifndef CORVGUARD_CONSOLE_KEYS_H_
#define CORVGUARD_CONSOLE_KEYS_H_

namespace CorvGuard {

class ConsoleKeyScope {
 public:
  ConsoleKeyScope();
  ~ConsoleKeyScope();
  ConsoleKeyScope(const ConsoleKeyScope&) = delete;
  ConsoleKeyScope& operator=(const ConsoleKeyScope&) = delete;
};

// The next key from standard input: 0 to 255, or -1 at the end of input or on a
// read error. Reads one byte at a time, so what follows stays for later readers.
int ReadConsoleKey();

// printf to standard output, flushed at once (prompts end without a line feed).
void ConsoleWrite(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace CorvGuard

#endif  // CORVGUARD_CONSOLE_KEYS_H_
