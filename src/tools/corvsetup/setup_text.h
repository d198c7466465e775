// The text corvsetup reads and writes itself: its command-line numbers and user
// name, and the lines of nginx.conf that the configure step of an installation
// lays down (the ports of the listen and fastcgi_pass directives, the key
// password file named after the certificate key). Lines are found and split by
// the readers of corvbase/nginx_conf.h, the ones chgbindip and the agent's tools
// use, so that every form of the listen line those write is read here as well.
// Pure functions on strings, safe on any input (fuzzed by corvsetup_text_fuzz).
#ifndef CORVSETUP_SETUP_TEXT_H_
#define CORVSETUP_SETUP_TEXT_H_

#include <string>
#include <vector>

namespace CorvSetup {

extern const char kFastcgiPassDirective[];  // "fastcgi_pass"
extern const char kKeyDirective[];           // "ssl_certificate_key"
extern const char kPasswordFileDirective[];  // "ssl_password_file"
// The file the start script writes the key password into while nginx loads its
// configuration (relative to nginx's conf folder, which is owner-only).
extern const char kPasswordFileName[];  // "key.pass"

// Worker count of the task pool written into a new configuration, and the range
// the task pool takes (TaskPool's own default and bounds).
constexpr int kDefaultWorkers = 30;
constexpr int kMinWorkers = 1;
constexpr int kMaxWorkers = 1024;

// value = text read as a decimal number from low to high: digits only, no sign
// or blank, at most 9 of them. false (value untouched) otherwise.
bool ParseBoundedNumber(const std::string& text, int low, int high, int& value);

// true for an agent user name: 1 to 64 printable ASCII characters without blanks
// (the name a client sends in its X-Auth-User head).
bool IsUserNameText(const std::string& name);

// line with the port of its address token replaced by port, everything else byte
// for byte, when its first word is directive and ParseNginxAddress reads it;
// false (out untouched) otherwise or when port is no port.
bool NginxLineWithPort(const std::string& line, const std::string& directive, const std::string& port,
                       std::string& out);

// The lines of nginx.conf with the HTTPS port laid into the first listen line and
// the agent's FastCGI port into the first fastcgi_pass line. false (lines
// untouched) when either line is missing or holds no port.
bool NginxConfWithPorts(std::vector<std::string>& lines, const std::string& httpsPort, const std::string& agentPort);

// Names the key password file: after every line whose first word is
// ssl_certificate_key, a line with its indentation and
// "ssl_password_file  key.pass;", unless a line's first word is ssl_password_file
// already. The count of lines added (0 when one names it already); -1 (lines
// untouched) when there is no ssl_certificate_key line either.
int NamePasswordFile(std::vector<std::string>& lines);

}  // namespace CorvSetup

#endif  // CORVSETUP_SETUP_TEXT_H_
