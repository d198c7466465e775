// The texts corvcli parses itself: the numbers of the "secrandom" command line
// and of the key validity period, the listen line of nginx.conf that "chgbindip"
// rewrites, the certificate and key lines that "chgkey" rewrites and every
// program reads (NginxDirectiveArgument), typed file names and the time text of a
// log archive's name. The input is taken as lines; the first line is also read as
// a number and a name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corvbase/file_lines.h"
#include "corvbase/nginx_conf.h"
#include "tools/corvcli/cli_text.h"

namespace {

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void ListenLines(const std::vector<std::string>& lines) {
  int index = FindNginxDirectiveLine(lines, kNginxListenDirective);
  if (index < 0) return;
  const std::string& line = lines[static_cast<size_t>(index)];
  std::string ip, port;
  std::string::size_type tokenEnd = 0;
  const bool wellFormed = ParseNginxListen(line, ip, port, tokenEnd);
  for (const char* address : {"10.0.0.9", "fe80::1", "0.0.0.0"}) {
    std::string rewritten = "untouched";
    if (CorvCli::ListenLineWith(line, address, rewritten) != wellFormed) __builtin_trap();
    if (!wellFormed) {
      if (rewritten != "untouched") __builtin_trap();
      continue;
    }
    // The rewritten line is again the listen line, with the new address, the old
    // port and the old rest of the directive.
    std::string newIp, newPort;
    std::string::size_type newEnd = 0;
    if (!ParseNginxListen(rewritten, newIp, newPort, newEnd)) __builtin_trap();
    if (newIp != address || newPort != port || rewritten.substr(newEnd) != line.substr(tokenEnd)) __builtin_trap();
    std::vector<std::string> one = {rewritten};
    if (FindNginxDirectiveLine(one, kNginxListenDirective) != 0) __builtin_trap();
  }
}

// The name read from a certificate or key line (the reader every program uses): on
// the directive's line, right after the name and blanks; a quoted one is the text
// up to the same quote, a bare one holds no blank, tab or ";".
void NameOf(const std::vector<std::string>& lines, const char* directive) {
  std::string name = "untouched";
  if (!NginxDirectiveArgument(lines, directive, name)) {
    if (name != "untouched") __builtin_trap();
    return;
  }
  const int at = FindNginxDirectiveLine(lines, directive);
  if (name.empty() || at < 0) __builtin_trap();
  const std::string& line = lines[static_cast<size_t>(at)];
  const std::string::size_type start = line.find_first_not_of(" \t", NginxDirectiveEnd(line, directive));
  if (start == std::string::npos) __builtin_trap();
  const char first = line[start];
  if (first == '"' || first == '\'') {
    if (line.compare(start + 1, name.size(), name) != 0 || name.find(first) != std::string::npos ||
        line.size() <= start + 1 + name.size() || line[start + 1 + name.size()] != first) {
      __builtin_trap();
    }
  } else if (line.compare(start, name.size(), name) != 0 || name.find_first_of(" \t;") != std::string::npos) {
    __builtin_trap();
  }
}

void CertLines(const std::vector<std::string>& lines) {
  NameOf(lines, kNginxCertificateKeyDirective);
  NameOf(lines, kNginxCertificateDirective);
  std::vector<std::string> rewritten = lines;
  const int marks = CorvCli::RewriteCertLines(rewritten, "new.crt", "new.key");
  if (rewritten.size() != lines.size()) __builtin_trap();
  int seen = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(CorvCli::kCertMarker) != std::string::npos) seen |= CorvCli::kCertLineMark;
    if (lines[i].find(CorvCli::kKeyMarker) != std::string::npos) {
      seen |= CorvCli::kKeyLineMark;
      if (!EndsWith(rewritten[i], "ssl_certificate_key   new.key;")) __builtin_trap();
    } else if (lines[i].find(CorvCli::kCertMarker) != std::string::npos) {
      if (!EndsWith(rewritten[i], "ssl_certificate   new.crt;")) __builtin_trap();
    } else if (rewritten[i] != lines[i]) {
      __builtin_trap();
    }
  }
  if (seen != marks) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  int value = 7;
  if (CorvCli::ParseIntText(text, value) != CorvCli::NumberText::kNumber && value != 7) __builtin_trap();
  const unsigned days = CorvCli::LeadingUnsigned(text);
  if (days != 0 && text.find_first_of("123456789") == std::string::npos) __builtin_trap();

  const std::string archive = CorvCli::ArchiveNameOf(text);
  if (archive.compare(0, 7, "sysinfo") != 0 || !EndsWith(archive, ".zip") ||
      archive.substr(7, archive.size() - 11).find_first_not_of("0123456789") != std::string::npos) {
    __builtin_trap();
  }

  std::vector<std::string> lines;
  SplitLines(text, lines);
  if (!lines.empty() && CorvCli::IsConfFolderFileName(lines[0]) &&
      (lines[0].find('/') != std::string::npos || lines[0] == ".." || lines[0] == ".")) {
    __builtin_trap();
  }
  ListenLines(lines);
  CertLines(lines);
  return 0;
}
