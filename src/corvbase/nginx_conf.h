// nginx.conf as the product's tools read and change it.
//
// Directives: a directive's line is the first line whose first word (after blanks
// and tabs) is the directive's name, the word ending at a blank, a tab, ";" or the
// end of the line: comment lines ("#" first) and lines that merely contain the
// name never match. Pure functions on strings (but NginxConfNamedFilePath, which
// asks CPath), safe on any input.
//
// The file: every program that changes nginx.conf reads, changes and replaces it
// through RewriteNginxConf, under the nginx configuration folder's lock
// (nginx_conf_lock.h). The file is replaced whole and atomically, so readers need
// no lock: they see the old file or the new.
#ifndef CORVBASE_NGINX_CONF_H_
#define CORVBASE_NGINX_CONF_H_

#include <string>
#include <vector>

// Position right after the directive's name when line's first word is it, else npos.
std::string::size_type NginxDirectiveEnd(const std::string& line, const std::string& directive);

// Index of the first line whose first word is the directive, or -1.
int FindNginxDirectiveLine(const std::vector<std::string>& lines, const std::string& directive);

// The listen directive's name.
extern const char kNginxListenDirective[];
// The certificate's and its key's directives.
extern const char kNginxCertificateDirective[];     // "ssl_certificate"
extern const char kNginxCertificateKeyDirective[];  // "ssl_certificate_key"

// The first argument of the directive's line (FindNginxDirectiveLine: the first
// line whose first word is the directive, comment lines never): after the name and
// blanks or tabs, either a text in double or single quotes (the quotes dropped; it
// ends at the same quote) or a bare word, which ends at a blank, a tab or ";". The
// one reader of the lines that name files (the certificate and its key), so that
// every program means the same file. false (value untouched) when there is no such
// line, or no argument on it (an empty one, or a quote that is not closed).
bool NginxDirectiveArgument(const std::vector<std::string>& lines, const std::string& directive, std::string& value);

// The file that a path in nginx.conf names, as nginx takes it: an absolute path as
// it is, a relative one from the nginx configuration folder (CPath).
std::string NginxConfNamedFilePath(const std::string& name);

// true for a port as nginx.conf and the configuration write it: 1 to 5 decimal
// digits, no sign or blank, a value from 1 to 65535.
bool IsNginxPortText(const std::string& text);

// Splits a line whose first word is directive at its address token, the first
// word after the name: "ADDR:PORT", "[IPV6]:PORT" or a bare "PORT" (ip "0.0.0.0").
// The port is IsNginxPortText. tokenEnd: where the token ends in line, so that
// line.substr(tokenEnd) is the rest of the directive (";" and its parameters), and
// the port is the token's last port.size() characters. false (outputs untouched)
// for any other line.
bool ParseNginxAddress(const std::string& line, const std::string& directive, std::string& ip, std::string& port,
                       std::string::size_type& tokenEnd);
// ParseNginxAddress of the listen directive.
bool ParseNginxListen(const std::string& line, std::string& ip, std::string& port, std::string::size_type& tokenEnd);
// Address and port of nginx.conf's listen line (its first, as ParseNginxListen
// reads it). false (outputs untouched) when there is none or it holds no port.
bool NginxListenOf(const std::vector<std::string>& lines, std::string& ip, std::string& port);

#endif  // CORVBASE_NGINX_CONF_H_
