// corvsetup: the configure step's access to the product's own files (see setup.h).
//
//   corvsetup show | ports HTTPS AGENT | init HTTPS AGENT USER [WORKERS] | keypass
//           | keyfile FILE | keypair CERT KEY
// The installation root as every program finds it (CORV_ROOT, ...). Logs into
// log/corvsetup.log. A generated password is the only line on standard output;
// messages go to standard error. Exit code 0 done, 1 failed, 2 usage, 3 (keyfile,
// keypair) no file there.
#include <cstdio>
#include <string>
#include <vector>

#include "corvbase/logger.h"
#include "corvbase/path.h"
#include "corvguard/crypto_thread.h"
#include "tools/corvsetup/setup.h"

int main(int argc, char* argv[]) {
  // Unbuffered: a password leaves no copy in a stdio buffer.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  CPath& path = CPath::GetInstance();
  path.Init(argv[0]);
  CLogger::GetInstance().Init(CorvSetup::kLogFileName, path.GetLogPath());
  CorvGuard::CryptoThreadSetup();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Straight to the descriptor (unbuffered): a command that prints learns whether
  // the text got there before it goes on.
  const CorvSetup::PrintFn print = [](const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : -1;
  };
  std::string err;
  const int ret = CorvSetup::Run(args, print, err);
  std::fputs(err.c_str(), stderr);
  CorvGuard::CryptoThreadCleanup();
  return ret;
}
