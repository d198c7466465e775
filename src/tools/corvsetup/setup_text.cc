/*
 * Implements the text helpers declared in setup_text.h: bounded decimal numbers, agent user names,
 * the port inside nginx listen and fastcgi_pass lines, and a password-file line after each
 * certificate key line. Finding directive lines and splitting address tokens is left to
 * corvbase/nginx_conf.h, so these functions only splice strings at the positions those readers
 * return. Each function builds its result aside and writes its output only once every check has
 * passed.
 */
#include "tools/corvsetup/setup_text.h"

#include "corvbase/nginx_conf.h"

namespace CorvSetup {

const char kFastcgiPassDirective[] = "fastcgi_pass";
const char kKeyDirective[] = "ssl_certificate_key";
const char kPasswordFileDirective[] = "ssl_password_file";
const char kPasswordFileName[] = "key.pass";

namespace {

const size_t kMaxNumberDigits = 9;  // below 2^31 whatever the digits
const size_t kMaxUserNameLength = 64;

}  // namespace

bool ParseBoundedNumber(const std::string& text, int low, int high, int& value) {
  if (text.empty() || text.size() > kMaxNumberDigits) return false;
  int number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  // The range is checked after the whole text is read, so leading zeros pass: "0042" with 1..1024
  // gives 42.
  if (number < low || number > high) return false;
  value = number;
  return true;
}

bool IsUserNameText(const std::string& name) {
  if (name.empty() || name.size() > kMaxUserNameLength) return false;
  for (char c : name) {
    // This range excludes space, control characters and every byte of non-ASCII text.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

bool NginxLineWithPort(const std::string& line, const std::string& directive, const std::string& port,
                       std::string& out) {
  std::string ip;
  std::string oldPort;
  std::string::size_type tokenEnd = 0;
  if (!IsNginxPortText(port) || !ParseNginxAddress(line, directive, ip, oldPort, tokenEnd)) return false;
  // The port is the last part of the address token.
  out = line.substr(0, tokenEnd - oldPort.size()) + port + line.substr(tokenEnd);
  return true;
}

bool NginxConfWithPorts(std::vector<std::string>& lines, const std::string& httpsPort, const std::string& agentPort) {
  const int listen = FindNginxDirectiveLine(lines, kNginxListenDirective);
  const int pass = FindNginxDirectiveLine(lines, kFastcgiPassDirective);
  if (listen < 0 || pass < 0) return false;
  std::string listenLine;
  std::string passLine;
  // Both new lines are built before either is stored, so a failure on the second leaves lines
  // unchanged.
  if (!NginxLineWithPort(lines[static_cast<size_t>(listen)], kNginxListenDirective, httpsPort, listenLine) ||
      !NginxLineWithPort(lines[static_cast<size_t>(pass)], kFastcgiPassDirective, agentPort, passLine)) {
    return false;
  }
  lines[static_cast<size_t>(listen)] = listenLine;
  lines[static_cast<size_t>(pass)] = passLine;
  return true;
}

int NamePasswordFile(std::vector<std::string>& lines) {
  // Any existing ssl_password_file line stops the insert, so a second run adds nothing.
  if (FindNginxDirectiveLine(lines, kPasswordFileDirective) >= 0) return 0;
  std::vector<std::string> named;
  named.reserve(lines.size() + 1);
  int added = 0;
  for (const std::string& line : lines) {
    named.push_back(line);
    if (NginxDirectiveEnd(line, kKeyDirective) == std::string::npos) continue;
    const std::string indent = line.substr(0, line.find_first_not_of(" \t"));
    named.push_back(indent + kPasswordFileDirective + "  " + kPasswordFileName + ";");
    ++added;
  }
  // The swap happens only when a key line was found, so lines stays as it was on -1.
  if (added == 0) return -1;
  lines.swap(named);
  return added;
}

}  // namespace CorvSetup
