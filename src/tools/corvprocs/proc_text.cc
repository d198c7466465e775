/*
 * Parses the text of a process's /proc files (stat line, status, command line, fdinfo, descriptor
 * links) into fields, and refuses anything that does not have the expected shape. Two private
 * helpers split blank-separated words up to a cap and find a line's value by its key. The public
 * parsers build on them and on ParseDecimal, which every numeric field passes through. Each parser
 * that returns bool writes its outputs only once every check has passed, so false leaves them as
 * they were. No state is kept between calls.
 */
#include "tools/corvprocs/proc_text.h"

#include <cctype>
#include <vector>

namespace CorvProcs {

namespace {

// The largest 19-digit number, 9999999999999999999, is under 2^64, so number * 10 + digit in
// ParseDecimal never wraps.
const size_t kMaxDecimalDigits = 19;  // below 2^64 whatever the digits
// Fields are counted after the ")" that closes the name: the state is [0], the parent [1] and the
// start [19], so 20 is the fewest that reach the start.
const size_t kStatFieldsAfterName = 20;

// The words of text separated by blanks (spaces and tabs), at most `most`.
std::vector<std::string> Words(const std::string& text, size_t most) {
  std::vector<std::string> words;
  size_t at = 0;
  // Stops once `most` words are held, so the rest of a long text is never scanned; for example
  // Words("a  b\tc", 2) gives {"a", "b"}.
  while (words.size() < most) {
    at = text.find_first_not_of(" \t", at);
    if (at == std::string::npos) break;
    size_t end = text.find_first_of(" \t", at);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// The value of the line of text that begins with key (at the start or after a
// line end), up to its line end; false when there is none.
bool LineValue(const std::string& text, const std::string& key, std::string& value) {
  // The key counts only at offset 0 or right after a "\n", so the same text inside another line's
  // value is not taken; the first such line wins.
  size_t at = text.compare(0, key.size(), key) == 0 ? 0 : text.find("\n" + key);
  if (at == std::string::npos) return false;
  if (text[at] == '\n') ++at;
  at += key.size();
  size_t end = text.find('\n', at);
  if (end == std::string::npos) end = text.size();
  // The value keeps everything after the key, including the tab that follows it, which Words later
  // skips.
  value = text.substr(at, end - at);
  return true;
}

}  // namespace

bool ParseDecimal(const std::string& text, uint64_t& value) {
  // Empty text and more than 19 characters are refused before any digit is read; a sign or blank
  // fails the digit test, and "007" gives 7.
  if (text.empty() || text.size() > kMaxDecimalDigits) return false;
  uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  value = number;
  return true;
}

bool ParseStatLine(const std::string& text, int64_t pid, StatFields& out) {
  // For pid 42 the head is "42 (", so a line of pid 420 does not match it.
  const std::string head = std::to_string(pid) + " (";
  if (pid <= 0 || text.compare(0, head.size(), head) != 0) return false;
  // The last ")" is taken, so for "7 (a) b) S 1 ..." the name is "a) b"; close equal to
  // head.size() allows an empty name.
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close < head.size()) return false;
  const std::string rest = text.substr(close + 1);
  if (rest.empty() || rest[0] != ' ') return false;
  // Only the text up to the first line end after the name is split, so later lines cannot supply
  // fields.
  const std::vector<std::string> fields = Words(rest.substr(0, rest.find('\n')), kStatFieldsAfterName);
  uint64_t parent = 0, start = 0;
  if (fields.size() < kStatFieldsAfterName || fields[0].size() != 1 ||
      !std::isalpha(static_cast<unsigned char>(fields[0][0])) || !ParseDecimal(fields[1], parent) ||
      !ParseDecimal(fields[19], start)) {
    return false;
  }
  out.name = text.substr(head.size(), close - head.size());
  out.state = fields[0][0];
  out.parent = static_cast<int64_t>(parent);
  out.start = start;
  return true;
}

bool StateHasEnded(char state) { return state == 'Z' || state == 'X'; }

bool ParseStatusUsers(const std::string& text, uint32_t& real, uint32_t& effective) {
  std::string value;
  if (!LineValue(text, "Uid:", value)) return false;
  // The first two words after "Uid:" are the real and effective ids; values above UINT32_MAX are
  // refused, so the casts below lose nothing.
  const std::vector<std::string> ids = Words(value, 2);
  uint64_t r = 0, e = 0;
  if (ids.size() < 2 || !ParseDecimal(ids[0], r) || !ParseDecimal(ids[1], e) || r > UINT32_MAX || e > UINT32_MAX) {
    return false;
  }
  real = static_cast<uint32_t>(r);
  effective = static_cast<uint32_t>(e);
  return true;
}

std::string CommandTitle(const std::string& cmdline) {
  const std::string text = cmdline.substr(0, kMaxCommandBytes);
  std::vector<std::string> args;
  size_t at = 0;
  // Each NUL ends an argument and `at` moves past it; a final NUL leaves `at` at the end, so
  // "a\0b\0" gives {"a", "b"}, while "a\0\0\0" gives {"a", "", ""} before the trim below.
  while (args.size() < kMaxCommandArguments && at < text.size()) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // The empty ones at the end are what is left of the arguments nginx wrote its title over.
  while (!args.empty() && args.back().empty()) args.pop_back();
  std::string title;
  // Empty arguments in the middle remain, so they show up as doubled blanks in the title.
  for (size_t i = 0; i < args.size(); ++i) title += (i == 0 ? "" : " ") + args[i];
  return title;
}

bool GivenPrefix(const std::string& title, std::string& prefix) {
  // The leading blank lets a title that begins with "-p " match " -p ".
  const std::string padded = " " + title;
  const size_t at = padded.find(" -p ");
  if (at == std::string::npos) return false;
  std::string given = padded.substr(at + 4);
  // For "x -p /opt/c/ -c f" this gives "/opt/c/"; a prefix of only blanks becomes empty, yet true
  // is still returned.
  given = given.substr(0, given.find(" -"));
  const size_t last = given.find_last_not_of(' ');
  given.resize(last == std::string::npos ? 0 : last + 1);
  prefix = given;
  return true;
}

bool ParseFdInfo(const std::string& text, uint64_t& mount, uint64_t& inode) {
  std::string m, i;
  uint64_t mv = 0, iv = 0;
  if (!LineValue(text, "mnt_id:", m) || !LineValue(text, "ino:", i)) return false;
  const std::vector<std::string> mw = Words(m, 2), iw = Words(i, 2);
  // Words(…, 2) returning two words means text follows the number, and that is refused.
  if (mw.size() != 1 || iw.size() != 1 || !ParseDecimal(mw[0], mv) || !ParseDecimal(iw[0], iv)) return false;
  mount = mv;
  inode = iv;
  return true;
}

bool ParseSocketLink(const std::string& link, uint64_t& inode) {
  const std::string head = "socket:[";
  // The size check needs at least one byte between "[" and "]"; for example "socket:[1234]" passes
  // "1234" to ParseDecimal.
  if (link.size() < head.size() + 2 || link.compare(0, head.size(), head) != 0 || link.back() != ']') return false;
  return ParseDecimal(link.substr(head.size(), link.size() - head.size() - 1), inode);
}

std::string PrintableName(const std::string& name) {
  if (name.empty()) return "process";
  std::string out = name;
  for (char& c : out) {
    // Each byte is tested by its ASCII range and replaced in place, so the result has the input's
    // length, and a blank, tab or line end becomes "?".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '+' || c == '-';
    if (!plain) c = '?';
  }
  return out;
}

}  // namespace CorvProcs
