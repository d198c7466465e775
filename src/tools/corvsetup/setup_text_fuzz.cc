// The text corvsetup reads and writes itself: nginx.conf taken as lines (the
// ports of the listen and fastcgi_pass lines laid down, the key password file
// named), and the first line read as a number and as a user name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corvbase/file_lines.h"
#include "corvbase/nginx_conf.h"
#include "tools/corvsetup/setup_text.h"

namespace {

// Each line rewritten with a new port is again its directive's line, with the same
// address and rest and the new port.
void PortLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    for (const char* directive : {kNginxListenDirective, CorvSetup::kFastcgiPassDirective}) {
      std::string ip, port;
      std::string::size_type end = 0;
      const bool wellFormed = ParseNginxAddress(line, directive, ip, port, end);
      std::string out = "untouched";
      if (CorvSetup::NginxLineWithPort(line, directive, "8443", out) != wellFormed) __builtin_trap();
      if (CorvSetup::NginxLineWithPort(line, directive, "0", out) || (!wellFormed && out != "untouched")) {
        __builtin_trap();
      }
      if (!wellFormed) continue;
      std::string newIp, newPort;
      std::string::size_type newEnd = 0;
      if (!ParseNginxAddress(out, directive, newIp, newPort, newEnd)) __builtin_trap();
      if (newIp != ip || newPort != "8443" || out.substr(newEnd) != line.substr(end)) __builtin_trap();
    }
  }
  std::vector<std::string> laid = lines;
  if (CorvSetup::NginxConfWithPorts(laid, "443", "9000")) {
    if (laid.size() != lines.size()) __builtin_trap();
    std::string ip, port;
    std::string::size_type end = 0;
    const int listen = FindNginxDirectiveLine(laid, kNginxListenDirective);
    const int pass = FindNginxDirectiveLine(laid, CorvSetup::kFastcgiPassDirective);
    if (listen < 0 || pass < 0 || !ParseNginxListen(laid[static_cast<size_t>(listen)], ip, port, end) ||
        port != "443" ||
        !ParseNginxAddress(laid[static_cast<size_t>(pass)], CorvSetup::kFastcgiPassDirective, ip, port, end) ||
        port != "9000") {
      __builtin_trap();
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      if (static_cast<int>(i) != listen && static_cast<int>(i) != pass && laid[i] != lines[i]) __builtin_trap();
    }
  } else if (laid != lines) {
    __builtin_trap();
  }
}

// The password file named once: a second call adds nothing.
void PasswordFileLines(const std::vector<std::string>& lines) {
  std::vector<std::string> named = lines;
  const int added = CorvSetup::NamePasswordFile(named);
  if (added <= 0 && named != lines) __builtin_trap();
  if (added > 0 && named.size() != lines.size() + static_cast<size_t>(added)) __builtin_trap();
  if (added >= 0 && FindNginxDirectiveLine(named, CorvSetup::kPasswordFileDirective) < 0) __builtin_trap();
  if (added >= 0) {
    std::vector<std::string> again = named;
    if (CorvSetup::NamePasswordFile(again) != 0 || again != named) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  SplitLines(text, lines);
  if (!lines.empty()) {
    int value = -7;
    if (CorvSetup::ParseBoundedNumber(lines[0], 1, 1024, value)) {
      if (value < 1 || value > 1024 || lines[0].find_first_not_of("0123456789") != std::string::npos) {
        __builtin_trap();
      }
    } else if (value != -7) {
      __builtin_trap();
    }
    if (CorvSetup::IsUserNameText(lines[0])) {
      if (lines[0].empty() || lines[0].size() > 64) __builtin_trap();
      for (char c : lines[0]) {
        if (c < 0x21 || c > 0x7E) __builtin_trap();
      }
    }
  }
  PortLines(lines);
  PasswordFileLines(lines);
  return 0;
}
