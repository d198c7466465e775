// The steps of a change of nginx's certificate key that "chgcrtpwd" makes, and
// the settling of one that a run left unfinished, for the commands that meet
// them: "chgcrtpwd" (before it changes anything, and after a failed step),
// "startnginx" (before nginx reads the key) and "chgkey" (which removes a copy
// left behind).
//
// The copy: server_new.key in the nginx configuration folder (bin/nginx/conf),
// the key file's key re-encrypted under a new password. "chgcrtpwd" writes it,
// stores the new password, replaces the key file with it and removes it
// (chgcrtpwd.h); a run ended between these steps leaves it behind. A copy can also
// be older than the key in use: kept by an earlier build after every change, or
// left by an ended run, and followed by "chgkey" or by a renewal of certificate
// and key that kept the password. Such a copy opens with the stored password and
// yet holds another key.
//
// Settling, under the nginx configuration folder's lock (CNginxConfLock):
//   - no copy: nothing to do;
//   - the copy opens with the stored password and holds the key of the
//     certificate that nginx.conf names (its first "ssl_certificate " line): the
//     new password was stored, so the key file is replaced with the copy and the
//     copy is removed (the change is finished);
//   - the copy opens with the stored password but holds another key: it is stale.
//     The key file stays as it is, the copy stays too (for "chgkey" or the next
//     "chgcrtpwd" to remove), and both names are logged at error level;
//   - otherwise, when the key file opens with the stored password, the copy is an
//     unfinished one and is removed (the change is undone);
//   - otherwise (or when the certificate's key cannot be read) nothing is touched
//     and settling fails.
// So a key whose public key is not the certificate's is never put in place.
//
// The openssl tool: the system's (kDefaultOpenssl), or the program that
// CORV_OPENSSL names (tests put a recording wrapper there). It runs with
// OPENSSL_CONF set to conf/openssl.cnf; passwords reach it on its standard input
// only, never on its command line; what it writes is owner-only.
//
// Lock order: the nginx configuration folder's lock before the configuration
// folder's (which CConfigXmlParser takes for each write). A process holds it once
// (corvbase/nginx_conf_lock.h): the operations that take it are never called with
// it held.
#ifndef CORVCLI_KEY_CHANGE_H_
#define CORVCLI_KEY_CHANGE_H_

#include <string>
#include <vector>

constexpr char kOpensslEnv[] = "CORV_OPENSSL";
constexpr char kDefaultOpenssl[] = "/usr/bin/openssl";

class KeyChange {
 public:
  // The copy's path.
  static std::string NewKeyPath();
  // Removes the copy (a file step; a missing copy is no failure). 0, or -1 logged.
  static int RemoveNewKey();

  // The openssl program to run: CORV_OPENSSL when set and not empty, else kDefaultOpenssl.
  static std::string OpensslProgram();
  // Runs the tool (argv[0]) with input on its standard input, then wipes input;
  // its output lines go into output when given, else they are discarded. Its exit code.
  static int RunOpenssl(const std::vector<std::string>& argv, std::string& input,
                        std::vector<std::string>* output = nullptr);
  // Whether the key file at path opens with password.
  static bool OpensWith(const std::string& path, const std::string& password);

  // 0 with the stored key password decrypted into plain; -1 (logged) when it is
  // missing or does not decrypt (an empty result is never a password).
  static int StoredKeyPassword(std::string& plain);

  // Settles what a change left (see above), taking the lock. 0 when no copy is
  // left, when it has been settled, and when a stale copy is left alone; -1
  // (logged, nothing removed) when the stored password is unreadable, opens
  // neither file, the certificate's key cannot be read, or a step fails.
  static int Settle();
  // The same, for a caller that holds the lock.
  static int SettleHeld();

  // Removes a copy left behind, for a caller that holds the lock: after "chgkey"
  // has switched nginx to another certificate and key, a copy of the earlier key
  // is stale. 0 (also when there is none), or -1 logged.
  static int RemoveLeftoverHeld();

 private:
  KeyChange() = delete;
};

#endif  // CORVCLI_KEY_CHANGE_H_
