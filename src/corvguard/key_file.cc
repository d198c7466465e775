#include "corvguard/key_file.h"

#include <cerrno>

#include "corvbase/file_lines.h"
#include "corvbase/mp_string.h"

namespace CorvGuard {

namespace {

const char kBegin[] = "-----BEGIN ";
const char kDashes[] = "-----";
const char kPrivateKey[] = "PRIVATE KEY";
const char kEncryptedPkcs8[] = "ENCRYPTED PRIVATE KEY";
const char kEncryptedHeader[] = "Proc-Type: 4,ENCRYPTED";

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The line of text that starts at pos, without its "\n" or "\r\n"; pos moves past it.
std::string NextLine(const std::string& text, std::string::size_type& pos) {
  std::string::size_type end = text.find('\n', pos);
  if (end == std::string::npos) end = text.size();
  std::string line = text.substr(pos, end - pos);
  pos = end < text.size() ? end + 1 : end;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

bool IsEncryptedKeyText(const std::string& text) {
  int keys = 0;
  std::string::size_type pos = 0;
  while (pos < text.size()) {
    const std::string line = NextLine(text, pos);
    const size_t begin = sizeof(kBegin) - 1;
    const size_t dashes = sizeof(kDashes) - 1;
    if (line.size() < begin + dashes || line.compare(0, begin, kBegin) != 0 || !EndsWith(line, kDashes)) continue;
    const std::string label = line.substr(begin, line.size() - begin - dashes);
    if (!EndsWith(label, kPrivateKey)) continue;
    ++keys;
    if (label == kEncryptedPkcs8) continue;
    // A traditional key: encrypted when its first header line says so.
    std::string::size_type next = pos;
    if (NextLine(text, next) != kEncryptedHeader) return false;
  }
  return keys > 0;
}

int IsEncryptedKeyFile(const std::string& path) {
  std::string data;
  if (ReadWholeFile(path, data) != 0) return errno == ENOENT ? 0 : -1;
  const bool encrypted = IsEncryptedKeyText(data);
  ClearString(data);
  return encrypted ? 1 : 0;
}

}  // namespace CorvGuard
