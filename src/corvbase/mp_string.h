// Text helpers shared by every program: case, trimming, splitting and joining,
// path text, wiping secrets and the command-delimiter check.
#ifndef CORVBASE_MP_STRING_H_
#define CORVBASE_MP_STRING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CMpString {
 public:
  // ASCII letters to lower case; other bytes (UTF-8 included) unchanged.
  static std::string ToLower(const std::string& text);
  static std::string ToUpper(const std::string& text);
  // The local code page is UTF-8 on this platform, so both conversions hand the
  // text back unchanged; they stay so that callers mark where text crosses over.
  static std::string UTF8ToANSI(const std::string& text);
  static std::string ANSIToUTF8(const std::string& text);
  // Removes blanks, tabs, CR, LF, VT and FF from both ends.
  static std::string Trim(const std::string& text);
  // Makes a path one word of a command. Commands are argument vectors here, in
  // which every element already is one word, so the path comes back unchanged
  // (adding quotes would hand them to the child as part of the name).
  static std::string BlankComma(const std::string& path);
  // Normalises a path: "\" becomes "/", runs of "/" become one, "/./" becomes "/".
  // ".." is left alone (callers that confine a path check it themselves).
  static std::string FormattingPath(const std::string& path);
  // Splits text at every sep into parts (parts is emptied first). Empty pieces are
  // dropped: "a;;b;" gives "a", "b"; an empty text gives no part.
  static void StrSplit(std::vector<std::string>& parts, const std::string& text, char sep);
  // Joins parts with sep between them.
  static std::string StrJoin(const std::vector<std::string>& parts, const std::string& sep);
  // Percent-encodes text for a URL query value: every byte other than an ASCII
  // letter, a digit, "-", ".", "_" or "~" becomes "%" and two upper-case hexadecimal
  // digits, so that a URL decoder gives the text back byte for byte.
  static std::string UrlEncode(const std::string& text);
  // The number at the start of text, read the way atoi and atoll read one: leading
  // blanks skipped, an optional sign, the decimal digits up to the first other
  // character; no digits gives 0. A value beyond the type's range is held to it
  // (where atoi would be undefined).
  static int32_t LeadingInt32(const std::string& text);
  static int64_t LeadingInt64(const std::string& text);
};

// The last component of a path ("a/b/c.txt" gives "c.txt"; "a/b/" gives "").
std::string BaseFileName(const std::string& path);

// true for a non-empty text of the portable file-name characters only: ASCII
// letters, digits, ".", "_" and "-" (no separator, blank, quote or control byte).
// "." and ".." pass; callers that take the text as a file name refuse them.
bool IsPortableFileNameText(const std::string& text);

// Overwrites a secret in place `passes` times (at least once) in a way the compiler
// cannot drop, then empties the string. The whole capacity is overwritten, so
// text left there by earlier, longer contents goes too.
void ClearString(std::string& secret, int passes = 3);
void ClearString(char* buffer, size_t length, int passes = 3);

// A secret text (a password) that is wiped with ClearString when it goes, on
// every way out of its owner's scope, so that no early return can leave it
// behind. Neither copied nor moved: each copy would be one more to wipe. Text()
// is the string itself, for the readers that fill it and the calls that take it.
class CSecretString {
 public:
  CSecretString() = default;
  ~CSecretString() { ClearString(m_text); }
  CSecretString(const CSecretString&) = delete;
  CSecretString& operator=(const CSecretString&) = delete;
  std::string& Text() { return m_text; }
  const std::string& Text() const { return m_text; }

 private:
  std::string m_text;
};

// A field that comes from outside (a user name, a client address, a service name)
// as a log line shows it: at most maxBytes bytes of it, every byte outside printable
// ASCII written as \xHH and the backslash as \\, so that no control sequence or
// forged text reaches the log; a longer text ends with "...(N bytes)", N its length.
constexpr size_t kLogFieldMaxBytes = 128;
std::string LogField(const std::string& text, size_t maxBytes = kLogFieldMaxBytes);

// 0 when text holds none of the characters that separate or redirect commands
// (; | & $ ` < > ( ) CR LF and NUL), else -1.
int CheckCmdDelimiter(const std::string& text);

#endif  // CORVBASE_MP_STRING_H_
