// nginx.conf as the product's tools read and change it.
//
// Directives: a directive's line is the first line whose first word (after blanks
// and tabs) is the directive's name, the word ending at a blank, a tab, ";" or the
// end of the line: comment lines ("#" first) and lines that merely contain the
// name never match. Pure functions on strings, safe on any input.
//
// The file: every program that changes nginx.conf (corvsetup; corvcli's chgbindip
// and chgkey; CPassword::SaveNginxPwd) reads, changes and replaces it through
// RewriteNginxConf, under the exclusive lock of the nginx configuration folder
// (CFolderLock, atomic_file.h), so that two writers never lose each other's
// change. The file is replaced whole and atomically (CIPCFile::WriteFile, keeping
// its permission bits), so readers need no lock: they see the old file or the new.
#ifndef CORVBASE_NGINX_CONF_H_
#define CORVBASE_NGINX_CONF_H_

#include <functional>
#include <string>
#include <vector>

class CFolderLock;

// Position right after the directive's name when line's first word is it, else npos.
std::string::size_type NginxDirectiveEnd(const std::string& line, const std::string& directive);

// Index of the first line whose first word is the directive, or -1.
int FindNginxDirectiveLine(const std::vector<std::string>& lines, const std::string& directive);

// The listen directive's name.
extern const char kNginxListenDirective[];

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

// A change of nginx.conf's lines (read without line ends, bounded as every line
// file: file_lines.h): it edits lines in place and answers true to have them
// written, false to leave the file as it is. It runs under the folder's lock.
using NginxConfChange = std::function<bool(std::vector<std::string>& lines)>;

// Results of RewriteNginxConf.
enum NginxConfResult {
  kNginxConfDone = 0,
  kNginxConfUnreadable = 1,  // the folder not locked or the file not read (errno); nothing changed
  kNginxConfRefused = 2,     // the change answered false; nothing changed
  kNginxConfUnwritable = 3,  // the replacement failed (errno); the file is old or new (atomic_file.h)
};

// Takes the lock of path's folder, reads the lines of the nginx.conf at path,
// applies change and replaces the file with the changed lines.
int RewriteNginxConf(const std::string& path, const NginxConfChange& change);
// The same for a caller that holds folderLock, the lock of path's folder, already
// (it changes other files under the same hold; CFolderLock is not re-entrant).
// kNginxConfUnreadable when folderLock is not held.
int RewriteNginxConfHeld(const CFolderLock& folderLock, const std::string& path, const NginxConfChange& change);

#endif  // CORVBASE_NGINX_CONF_H_
