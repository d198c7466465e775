// The /proc text corvprocs reads of other users' processes: stat lines, status,
// command lines, fdinfo and descriptor links, each taken from the
// same input, with the properties the judgement relies on.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/corvprocs/proc_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace CorvProcs;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // A stat line read as the line of the pid it begins with: the name is what lies between.
  const size_t digits = text.find_first_not_of("0123456789");
  uint64_t pid = 0;
  StatFields stat;
  if (digits != std::string::npos && ParseDecimal(text.substr(0, digits), pid) && pid <= INT32_MAX &&
      ParseStatLine(text, static_cast<int64_t>(pid), stat)) {
    const std::string head = std::to_string(pid) + " (" + stat.name + ")";
    if (text.compare(0, head.size(), head) != 0 || stat.parent < 0 ||
        !std::isalpha(static_cast<unsigned char>(stat.state)))
      __builtin_trap();
  }

  uint32_t real = 0, effective = 0;
  ParseStatusUsers(text, real, effective);

  // The start of a command line: within its bound, and a prefix given in it ends at no blank or option.
  const std::string title = CommandTitle(text);
  if (title.size() > kMaxCommandBytes) __builtin_trap();
  std::string prefix;
  if (GivenPrefix(title, prefix) &&
      (prefix.find(" -") != std::string::npos || (!prefix.empty() && prefix.back() == ' '))) {
    __builtin_trap();
  }

  uint64_t mount = 0, inode = 0;
  ParseFdInfo(text, mount, inode);
  if (ParseSocketLink(text, inode) && (text.compare(0, 8, "socket:[") != 0 || text.back() != ']')) __builtin_trap();

  // A name printed is one word of plain characters.
  const std::string name = PrintableName(text);
  if (name.empty() || (!text.empty() && name.size() != text.size())) __builtin_trap();
  for (char c : name) {
    if (c <= ' ' || c > '~') __builtin_trap();
  }
  return 0;
}
