// "chgcrtpwd": the password of nginx's certificate key. After the agent user's
// password, the operator types the key's current password (it must equal the
// stored one, Monitor/nginx/ssl_key_password of agent_cfg.xml) and a new one
// twice. The openssl tool writes the key encrypted (AES-256) under the new
// password into bin/nginx/conf/server_new.key; the new password is stored,
// encrypted; the key file named by nginx.conf's first ssl_certificate_key line is
// replaced with the new key; server_new.key is removed. nginx reads the key with
// the new password at its next start.
//
// Crash safety. The files change in this order, each step atomic:
//   1. server_new.key written by the tool and flushed (the key file and the
//      stored password untouched);
//   2. the stored password replaced by the new one;
//   3. the key file replaced by server_new.key's content;
//   4. server_new.key removed.
// So server_new.key, while it exists, opens with the stored password exactly when
// step 2 was reached. A run that ends between the steps (killed) is settled by the
// next "chgcrtpwd" or "startnginx" (SettleKeyChange): when server_new.key opens
// with the stored password it replaces the key file (the change is finished);
// otherwise, when the key file opens with the stored password, server_new.key is
// an unfinished copy and is removed (the change is undone); when neither does,
// nothing is touched and the settling fails. Either way the stored password opens
// the key file afterwards and server_new.key is gone. A failed step settles the
// same way before the command returns (a failed key replacement first puts the
// previous stored password back), so server_new.key does not outlive the command;
// it stays only when settling itself cannot write, for the next run to finish.
// The steps and the settling run under the lock of the nginx configuration folder
// (CFolderLock), so that two runs never interleave them.
//
// Secrets: both passwords reach the tool on its standard input only ("-passin
// stdin -passout stdin": the first line opens the key, the second encrypts it),
// never on its command line; the typed and decrypted passwords are wiped. The key
// files are owner-only from the moment they exist. A stored password that does not
// decrypt never passes the check of the current password. The new password is
// encrypted before any file changes.
//
// The tool: the system's openssl (kDefaultOpenssl), or the program that
// CORV_OPENSSL names (tests put a recording wrapper there); it runs with
// OPENSSL_CONF set to conf/openssl.cnf.
#ifndef CORVCLI_CHGCRTPWD_H_
#define CORVCLI_CHGCRTPWD_H_

#include <string>

constexpr char kOpensslEnv[] = "CORV_OPENSSL";
constexpr char kDefaultOpenssl[] = "/usr/bin/openssl";

class ChgCrtPwd {
 public:
  // The re-encrypted key: the key file's name (in the nginx configuration folder)
  // and the content of server_new.key (wiped when the object goes).
  struct NewKey {
    std::string name;
    std::string content;
    ~NewKey();
  };

  // The command: 0, or the failing step's code (the agent password check's, -1,
  // or ChangeCrtPwd's).
  static int Handle();
  // Up to three tries until the typed password is the stored one. 0 with current
  // set, or -1 (also when the stored password is missing or does not decrypt).
  static int InputCrtOldPwd(std::string& current, const std::string& user);
  // One new password: up to three tries until one differs from current and meets
  // the password policy, then its confirmation. 0 with fresh set; -1 the
  // confirmation differed; 3 three refused tries.
  static int InputCrtNewPwd(std::string& fresh, const std::string& current);
  // Step 1: re-encrypts the key under fresh into server_new.key, flushes it and
  // reads it into newKey. 0; -1 (server_new.key removed); or CheckCmdDelimiter's
  // code for a refused path. The caller holds the nginx configuration folder's lock.
  static int ChangeCrtPwd(const std::string& fresh, const std::string& current, NewKey& newKey);
  // The key file's name from nginx.conf. 0 or -1.
  static int GetCertFileName(std::string& name);
  // Replaces the key file name (in the nginx configuration folder) with key,
  // owner-only. 0; -1; or CheckCmdDelimiter's code.
  static int BuildCertFile(const std::string& name, const std::string& key);
  // Settles a change an earlier run left unfinished (see above), under the nginx
  // configuration folder's lock. 0 when server_new.key is absent or has been
  // settled; -1 (logged, nothing removed) when the stored password is unreadable,
  // opens neither file, or a step fails.
  static int SettleKeyChange();

  // The openssl program to run: CORV_OPENSSL when set and not empty, else kDefaultOpenssl.
  static std::string OpensslProgram();

 private:
  ChgCrtPwd() = delete;
};

#endif  // CORVCLI_CHGCRTPWD_H_
