#include "corvguard/key_file.h"

#include <cerrno>
#include <string_view>

#include "corvbase/file_lines.h"
#include "corvbase/mp_string.h"

namespace CorvGuard {

namespace {

const char kBegin[] = "-----BEGIN ";
const char kDashes[] = "-----";
const char kPrivateKey[] = "PRIVATE KEY";
const char kEncryptedPkcs8[] = "ENCRYPTED PRIVATE KEY";
const char kEncryptedHeader[] = "Proc-Type: 4,ENCRYPTED";

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The line of text that starts at pos, without its "\n" or "\r\n"; pos moves past
// it. A view into text: a plain key's lines are never copied into memory that is
// not wiped.
std::string_view NextLine(std::string_view text, std::string_view::size_type& pos) {
  std::string_view::size_type end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(pos, end - pos);
  pos = end < text.size() ? end + 1 : end;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool IsEncryptedKeyText(const std::string& text) {
  const std::string_view all(text);
  int keys = 0;
  std::string_view::size_type pos = 0;
  while (pos < all.size()) {
    const std::string_view line = NextLine(all, pos);
    const std::string_view begin(kBegin);
    const std::string_view dashes(kDashes);
    if (line.size() < begin.size() + dashes.size() || line.compare(0, begin.size(), begin) != 0 ||
        !EndsWith(line, dashes)) {
      continue;
    }
    const std::string_view label = line.substr(begin.size(), line.size() - begin.size() - dashes.size());
    if (!EndsWith(label, kPrivateKey)) continue;
    ++keys;
    if (label == kEncryptedPkcs8) continue;
    // A traditional key: encrypted when its first header line says so.
    std::string_view::size_type next = pos;
    if (NextLine(all, next) != kEncryptedHeader) return false;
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
