// Readers of the outside input that corvcli parses itself: the numbers of the
// "secrandom" command line and of the key validity period of "regmk", the listen
// line of nginx.conf that "chgbindip" rewrites, the certificate and key lines
// that "chgkey" rewrites (they are read by NginxDirectiveArgument,
// corvbase/nginx_conf.h, the one reader of every program), the file names an
// operator types and the time text of a log archive's name. Pure functions on strings, safe on
// any input (fuzzed by corvcli_text_fuzz).
#ifndef CORVCLI_CLI_TEXT_H_
#define CORVCLI_CLI_TEXT_H_

#include <string>
#include <vector>

namespace CorvCli {

enum class NumberText {
  kNumber = 0,      // value set
  kNotNumber = 1,   // no digit where the number should begin
  kOutOfRange = 2,  // beyond the signed 32-bit range
};

// Reads a base-10 int the way std::stoi does: leading white space (blank, \t,
// \n, \v, \f, \r) skipped, an optional "+" or "-", then digits up to the first
// other character, which ends the number ("12ab" is 12). value is set only for
// kNumber.
NumberText ParseIntText(const std::string& text, int& value);

// The listen line (its first word "listen", see corvbase/nginx_conf.h) with its
// address replaced by ip: eight blanks, "listen", one blank, ip in the form a
// listen directive wants (an IPv6 address in brackets), ":", the line's port and
// everything that followed the old address token (";" and the directive's
// parameters). false, out untouched, when line is no well-formed listen line.
bool ListenLineWith(const std::string& line, const std::string& ip, std::string& out);

// Reads an unsigned number as stream extraction does: leading white space
// skipped, then the decimal digits up to the first other character; 0 when no
// digit comes first ("-5" and "abc" give 0). A value beyond 32 bits is held to
// the largest one.
unsigned LeadingUnsigned(const std::string& text);

// nginx.conf's certificate and key lines. kCertMarker and kKeyMarker end with a
// blank, so "ssl_certificate_key_password" matches neither.
extern const char kCertMarker[];  // "ssl_certificate "
extern const char kKeyMarker[];   // "ssl_certificate_key "
// Marks of RewriteCertLines: a certificate line, a key line was rewritten.
constexpr int kCertLineMark = 1;
constexpr int kKeyLineMark = 2;
// Rewrites every line (comments included) that holds a marker: the line is kept
// up to and including the directive's name, and "   NAME;" follows (cert for the
// certificate, key for the key). A line holding both markers gets the key. The
// marks of what was rewritten (kCertLineMark | kKeyLineMark when both were).
int RewriteCertLines(std::vector<std::string>& lines, const std::string& cert, const std::string& key);

// true for a name that may stand for a file of the nginx configuration folder:
// portable file-name characters only (letters, digits, ".", "_", "-"), neither
// "." nor "..".
bool IsConfFolderFileName(const std::string& name);

// A log archive's name: "sysinfo", the decimal digits of timeText in their
// order, ".zip" ("2024-03-05 14:07:09" gives "sysinfo20240305140709.zip").
std::string ArchiveNameOf(const std::string& timeText);

}  // namespace CorvCli

#endif  // CORVCLI_CLI_TEXT_H_
