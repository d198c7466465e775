// corvsetup: what the configure step of an installation root (scripts/lay_root.py)
// needs of the product's own files, done by the product's own readers and writers,
// so that each of those formats has one reader and one writer:
//   nginx.conf      ports of the listen and fastcgi_pass lines, the key password
//                   file (corvbase/nginx_conf.h; read in every form chgbindip
//                   writes), replaced atomically keeping its mode (CIPCFile)
//   agent_cfg.xml   CConfigXmlParser: atomic, owner-only
//   the agent password   a fresh one the password policy accepts
//                   (CPassword::CheckCommon), stored only as salt and PBKDF2 hash
//                   (CPassword::AdminPwdValues)
//   the key password     a fresh one the policy accepts, stored only encrypted
//                   under the root's key store (CPassword::EncCertKey) in
//                   agent_cfg.xml and bin/nginx/conf/pkt_en.dat (owner-only)
// Commands (the installation root is CPath's, from CORV_ROOT or the program's place):
//   show                        prints "https_port=N", "agent_port=N", "user=NAME" and
//                               "key_password=stored" or "key_password=none", a line each
//   ports HTTPS AGENT           lays the ports into nginx.conf and agent_cfg.xml
//   init HTTPS AGENT USER [WORKERS]
//                               a new configuration: the ports into nginx.conf, then
//                               agent_cfg.xml created in one write with the port, USER,
//                               WORKERS (30) task workers and a fresh password, which
//                               is printed (its only copy); refused when agent_cfg.xml exists
//   keypass                     a fresh key password stored encrypted, nginx.conf naming
//                               the password file; the password is printed (its only copy)
// Every step writes whole files atomically, so a crash leaves each file old or new;
// "init" writes agent_cfg.xml last, so that its presence marks a configured root,
// and a second run completes what a crash cut short.
// Results of Run (the exit code): 0 done, 1 failed (out empty, err says why; the log
// has the details), 2 usage.
#ifndef CORVSETUP_SETUP_H_
#define CORVSETUP_SETUP_H_

#include <string>
#include <vector>

namespace CorvSetup {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

extern const char kLogFileName[];  // "corvsetup.log"

// Runs the command args (without the program's name) on the root CPath points at.
// out gets what the command prints on standard output (the caller wipes it: it may
// hold a password), err the message of a failure or the usage text.
int Run(const std::vector<std::string>& args, std::string& out, std::string& err);

// A fresh password of 16 characters, every character class present, that
// CPassword::CheckCommon accepts. 0, or -1 (pwd empty) when no random bytes could be had.
int GenPassword(std::string& pwd);

}  // namespace CorvSetup

#endif  // CORVSETUP_SETUP_H_
