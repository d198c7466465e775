// corvsetup: what the configure step of an installation root (scripts/lay_root.py)
// needs of the product's own files, done by the product's own readers and writers,
// so that each of those formats has one reader and one writer:
//   nginx.conf      ports of the listen and fastcgi_pass lines, the key password
//                   file (corvbase/nginx_conf.h; read in every form chgbindip
//                   writes), changed through its one writer (RewriteNginxConf)
//   agent_cfg.xml   CConfigXmlParser: atomic, owner-only
//   the agent password   a fresh one the password policy accepts
//                   (CPassword::CheckCommon), stored only as salt and PBKDF2 hash
//                   (CPassword::AdminPwdValues)
//   the key password     a fresh one the policy accepts, stored only encrypted
//                   under the root's key store (CPassword::EncCertKey) in
//                   agent_cfg.xml and bin/nginx/conf/pkt_en.dat (owner-only)
// Commands (the installation root is CPath's, from CORV_ROOT or the program's place):
//   show                        prints "https_port=N", "agent_port=N", "user=NAME",
//                               "key_password=stored" or "key_password=none", and
//                               "certificate=PATH" (the file nginx.conf's certificate
//                               line names; "none" without one) and "key=PATH" (its key
//                               line's, likewise), a line each
//   ports HTTPS AGENT           lays the ports into nginx.conf and agent_cfg.xml
//   init HTTPS AGENT USER [WORKERS]
//                               a new configuration: the ports into nginx.conf, then
//                               agent_cfg.xml created in one write with the port, USER,
//                               WORKERS (30) task workers and a fresh password, which
//                               is printed (its only copy); refused when agent_cfg.xml exists
//   keypass                     a fresh key password stored encrypted, nginx.conf naming
//                               the password file; the password is printed (its only copy).
//                               Refused when the key file nginx.conf names is encrypted
//                               already (its password is changed with "corvcli chgcrtpwd"),
//                               or that the check does not judge (err says why); a key file
//                               not there yet, or not encrypted yet, is taken.
//   keyfile FILE                prints what FILE holds as nginx reads it
//                               (CorvGuard::KeyFileKindAt): "encrypted" (an encrypted key),
//                               "not encrypted" (a key that opens without a password, or
//                               with the empty one), "legacy cipher" (a key encrypted with
//                               a cipher of openssl's legacy provider, which nginx does not
//                               read under any password) or "no key" (no private key nginx
//                               reads: an empty file, a certificate alone, a key in DER
//                               form); changes nothing. Exit 3 (kExitMissing, "FILE is not
//                               there", or "FILE is a symbolic link to T, which is not
//                               there") when nothing is there; fails when FILE cannot be
//                               read as a key file (a folder, a FIFO, a device, larger
//                               than a key, more PEM objects or key derivation rounds than
//                               the check takes: err says which, and how many rounds).
//   keypair CERT KEY            prints whether nginx serves HTTPS with CERT and KEY as
//                               it would load them on this root (CorvGuard::
//                               ServedPairOfTexts: the pair in the TLS library nginx
//                               uses, with the protocols and ciphers the root's
//                               nginx.conf gives nginx, and a handshake in memory):
//                               KEY opened without a password (or with the empty one),
//                               or, when it is encrypted, with the key password the
//                               root stores. One line: "served"; "not the
//                               certificate's" (another key, of its type or another);
//                               "no key" (none opens without a password, and the root
//                               stores none); "not opened by the stored password";
//                               "no certificate" (CERT holds none nginx reads); or,
//                               followed by a line that says why, "key too small" (for
//                               the library's security level: nginx would not start),
//                               "no signature" (no offered protocol version can sign
//                               with the key's type or curve: every handshake would
//                               fail) or "not served" (the library refuses the pair,
//                               its chain or nginx's TLS settings otherwise). Changes
//                               nothing. Exit 3 as keyfile's when either is not there;
//                               fails as keyfile does when either cannot be read (err
//                               names which), and when nginx.conf cannot be read or
//                               the stored password cannot be decrypted.
// Writers beside each other: every command that changes nginx.conf does so under the
// lock of the nginx configuration folder (corvbase/nginx_conf_lock.h) and keeps it while it
// changes the files that go with it (ports: agent_cfg.xml's port; init: the check for
// and creation of agent_cfg.xml; keypass: pkt_en.dat and the stored key password), so
// that two commands never lose each other's change nor leave nginx.conf and
// agent_cfg.xml on different ports; "show" reads both under a shared hold of it.
// Lock order: the nginx configuration folder, then the configuration folder.
// Crash safety: every step writes a whole file atomically, so a crash leaves each file
// old or new. "init" creates agent_cfg.xml last, so that its presence marks a
// configured root, and only after its password has been printed: the file appears by
// one rename once the password is on standard output, so an init cut short leaves no
// configuration or one whose password was shown; a failed print creates none. Whether
// the configuration exists is decided under the configuration folder's lock that its
// creation takes: of two inits exactly one succeeds, and a failed init removes
// nothing but a file its own failed write put in place. A second run completes what a
// crash cut short.
// Results of Run (the exit code): 0 done, 1 failed (err says why; the log has the
// details), 2 usage, 3 (keyfile, keypair) the file is not there.
#ifndef CORVSETUP_SETUP_H_
#define CORVSETUP_SETUP_H_

#include <functional>
#include <string>
#include <vector>

namespace CorvSetup {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitMissing = 3;

extern const char kLogFileName[];  // "corvsetup.log"

// Puts text on standard output: 0 when all of it was written, else nonzero. The
// text may hold a password: the callee keeps no copy of it.
using PrintFn = std::function<int(const std::string& text)>;

// Runs the command args (without the program's name) on the root CPath points at.
// What it prints goes through print, at the moment the command decides (see
// "init"); err gets the message of a failure or the usage text.
int Run(const std::vector<std::string>& args, const PrintFn& print, std::string& err);

// A fresh password of 16 characters, every character class present, that
// CPassword::CheckCommon accepts. 0, or -1 (pwd empty) when no random bytes could be had.
int GenPassword(std::string& pwd);

}  // namespace CorvSetup

#endif  // CORVSETUP_SETUP_H_
