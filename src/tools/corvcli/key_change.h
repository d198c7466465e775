// nginx's certificate key as the commands meet it: the key file and the
// certificate file that nginx.conf names, the openssl checks of a key (it opens
// with a password, it is the certificate's), the steps of a change of the key's
// password that "chgcrtpwd" makes, and the settling of one that a run left
// unfinished, for the commands that meet them: "chgcrtpwd" (before it changes
// anything, and after a failed step), "startnginx" (before nginx reads the key) and
// "chgkey" (which checks the pair it is given and removes a copy left behind).
// This unit depends on none of the commands; they use it.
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
// Settling, under the nginx configuration folder's lock (CNginxConfLock), in steps:
//   1. what the copy is, before any password is read:
//      - no copy: nothing to do;
//      - a copy that is no regular file of a key's size (a symbolic link, a
//        folder, a FIFO, a device, more than kMaxKeyFileBytes), that holds more PEM
//        objects than a key file may, or that holds no encrypted key as nginx reads
//        it (CorvGuard::KeyFileKindAt: "chgcrtpwd" writes only encrypted ones,
//        one object each, and a plain key would open with any password): stale. It
//        is left alone at once, never handed to the tool nor put in place, and
//        logged at error level with what it is. The key in use stays as it is, and
//        encrypted;
//      - a copy whose key asks for more key derivation rounds than the check takes
//        (CorvGuard::kMaxKeyDerivationRounds; "chgcrtpwd"'s copies ask for the
//        tool's default, a few thousand): nothing is known of it and it is never
//        handed to the tool, which would not read it within its bound either. It
//        is left alone and settling fails at once, with a line that says how many
//        rounds it asks for and names the file to remove;
//   2. the copy beside the key file:
//      - the copy is the key file itself (the same file: a hard link, or a key file
//        name that leads to it): nothing is unfinished. It is left alone, never
//        removed (which could take the key in use with it) nor put in place, and
//        logged;
//      - the copy holds the key file's bytes: the key file is that key already (a
//        change ended after the key file was replaced, or a copy made by hand), so
//        the copy is removed and the key file is not written;
//   3. the stored password decides:
//      - the tool does not finish reading the copy within its bound: nothing is
//        known of it. It is left alone, the key file stays in use, and settling
//        fails with a line that says so and which file to remove; no other run
//        follows, so settling ends within that one bound;
//      - the copy opens with the stored password and holds the key of the
//        certificate that nginx.conf names: the new password was stored, so the key
//        file is replaced with the copy and the copy is removed (the change is
//        finished);
//      - the copy opens with the stored password but holds another key: it is
//        stale. The key file stays as it is, the copy stays too (for "chgkey" or the
//        next "chgcrtpwd" to remove), and both names are logged at error level;
//      - otherwise, when the key file opens with the stored password, the copy is
//        an unfinished one and is removed (the change is undone);
//      - otherwise (or when the certificate's key cannot be read) nothing is touched
//        and settling fails.
// So a key whose public key is not the certificate's, or that is not encrypted, is
// never put in place. A log line says what was done, never more: a removal that
// failed is logged as such. The stored password is held in a CSecretString, wiped
// whichever step ends the settling.
//
// A key file that is a symbolic link: the key is written where the link leads
// (InstallKey), so a key kept elsewhere stays there and the link stays a link. A
// key file whose name, or a link on its way, is the copy's name (server.key a link
// to server_new.key) cannot go with a change of its password, which writes and
// removes that name: "chgcrtpwd" refuses it before anything is changed and "chgkey"
// refuses such a key file (PassesThroughCopy); the settling finds the copy to be
// the key file itself, or a symbolic link, and leaves it alone.
//
// Files in nginx.conf: the first ssl_certificate and ssl_certificate_key lines, read
// by NginxDirectiveArgument and placed by NginxConfNamedFilePath
// (corvbase/nginx_conf.h), as corvsetup "keypass" reads them.
//
// The openssl tool: the system's (kDefaultOpenssl), or the program that
// CORV_OPENSSL names (tests put a recording wrapper there). It runs with
// OPENSSL_CONF set to conf/openssl.cnf; passwords reach it on its standard input
// only, never on its command line; what it writes is owner-only. Each run is
// bounded (kOpensslBound, which tests shorten: it is ended then), and a file is
// handed to it only when it is a regular file of at most kMaxKeyFileBytes.
//
// Lock order: the nginx configuration folder's lock before the configuration
// folder's (which CConfigXmlParser takes for each write). A process holds it once
// (corvbase/nginx_conf_lock.h): the operations that take it are never called with
// it held.
#ifndef CORVCLI_KEY_CHANGE_H_
#define CORVCLI_KEY_CHANGE_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvguard/key_file.h"

constexpr char kOpensslEnv[] = "CORV_OPENSSL";
constexpr char kDefaultOpenssl[] = "/usr/bin/openssl";
// The longest one run of the openssl tool may take: a check of a key takes
// milliseconds; a key that asks for a great many key derivation rounds, or a file
// the tool cannot make sense of, can keep it busy for minutes.
constexpr std::chrono::seconds kOpensslBound{10};
// The largest file handed to the tool as a key or a certificate: the largest key
// file the encrypted-key check reads.
constexpr off_t kMaxKeyFileBytes = static_cast<off_t>(CorvGuard::kMaxKeyFileBytes);
// KeyChange::UnfitFileKind of a path where nothing is.
constexpr char kUnfitMissing[] = "missing";

class KeyChange {
 public:
  // The copy's path.
  static std::string NewKeyPath();
  // Removes the copy (a file step; a missing copy is no failure). 0, or -1 logged.
  static int RemoveNewKey();

  // The key file's name from nginx.conf (its first ssl_certificate_key line). 0,
  // or -1 logged.
  static int KeyFileName(std::string& name);
  // The certificate file's name from nginx.conf (its first ssl_certificate line).
  // 0, or -1 logged.
  static int CertificateFileName(std::string& name);
  // Replaces the key file name (NginxConfNamedFilePath) with key, owner-only, in one
  // rename; where name is a symbolic link, the file it leads to is replaced (the
  // link stays). 0; -1; or CheckCmdDelimiter's code. placed, when given, tells
  // whether the key file holds key (as AtomicWriteFile's).
  static int InstallKey(const std::string& name, const std::string& key, bool* placed = nullptr);
  // Whether the key file at path is the copy's name, or a symbolic link on its way
  // to its file is (server.key a link to server_new.key, or to a link by that
  // name): writing or removing the copy would take the key file with it. A hard
  // link by the copy's name is another name of the file, which stays.
  static bool PassesThroughCopy(const std::string& path);

  // "" when the file at path may be handed to the tool: a regular file of at most
  // kMaxKeyFileBytes (a symbolic link is followed when followLinks, else it is
  // refused). Otherwise what it is, for a line after "is": kUnfitMissing, "a
  // symbolic link", "a symbolic link to a file that is not there", "a loop of
  // symbolic links", "a folder", "a FIFO", "a socket", "a device", "a file of N
  // bytes, more than a key or certificate file may hold", or "unreadable (errno N)".
  // Nothing is opened: a FIFO is never waited on.
  static std::string UnfitFileKind(const std::string& path, bool followLinks);

  // The openssl program to run: CORV_OPENSSL when set and not empty, else kDefaultOpenssl.
  static std::string OpensslProgram();
  // Runs the tool (argv[0]) with input on its standard input, then wipes input;
  // its output lines go into output when given, else they are discarded. Its exit
  // code; kExecTimedOut (system_exec.h) when it ran past its bound.
  static int RunOpenssl(const std::vector<std::string>& argv, std::string& input,
                        std::vector<std::string>* output = nullptr);
  // Sets the bound of each run (kOpensslBound unless set; tests shorten it).
  static void SetOpensslBound(std::chrono::milliseconds bound);
  // Whether the key file at path opens with password. A plain key opens with any
  // password: callers that need an encrypted one ask CorvGuard::IsEncryptedKeyFile.
  static bool OpensWith(const std::string& path, const std::string& password);

  // The key file and the certificate file as a pair (CheckPair).
  enum PairCheck {
    kPairMatches = 0,     // the key opens with the password and is the certificate's
    kPairKeyShut = 1,     // the key does not open with the password (or is unfit)
    kPairOtherKey = 2,    // the key opens, but the certificate holds another public key
    kPairCertUnread = 3,  // the key opens; the certificate's public key cannot be read
    kPairUnchecked = 4,   // the tool ran past its bound on the key: nothing is known of it
  };
  // Opens the key file at keyPath with password and compares its public key with
  // that of the certificate file at certPath ("" for an unknown certificate).
  static PairCheck CheckPair(const std::string& keyPath, const std::string& password, const std::string& certPath);

  // 0 with the stored key password decrypted into plain; -1 (logged) when it is
  // missing or does not decrypt (an empty result is never a password).
  static int StoredKeyPassword(std::string& plain);

  // What the caller does when the settling fails, for the operator's line: stops
  // with nothing changed (a change of the password), or goes on with the key in use
  // (a start of nginx).
  enum class IfUnsettled { kStop, kGoOn };
  // Settles what a change left (see above), taking the lock. 0 when no copy is
  // left, when it has been settled, and when a stale copy or the key file itself is
  // left alone; -1 (logged) when the stored password is unreadable, opens neither
  // file, the certificate's key cannot be read, the copy asks for more key
  // derivation rounds than the check takes or is not read within the tool's bound,
  // or a step fails. operatorLine, when given, gets a line for the console (no line
  // end) where the operator can mend what stopped the settling (the two copies that
  // are not read: what the caller does now, as then says, and which file to
  // remove); else it is emptied.
  static int Settle(std::string* operatorLine = nullptr, IfUnsettled then = IfUnsettled::kStop);
  // The same, for a caller that holds the lock.
  static int SettleHeld(std::string* operatorLine = nullptr, IfUnsettled then = IfUnsettled::kStop);

  // Removes a copy left behind, for a caller that holds the lock: after "chgkey"
  // has switched nginx to another certificate and key, a copy of the earlier key
  // is stale. A copy that the key file nginx.conf names passes through
  // (PassesThroughCopy) is the key in use: it stays, logged. 0 (also when there is
  // none or it stays), or -1 logged.
  static int RemoveLeftoverHeld();

 private:
  KeyChange() = delete;
};

#endif  // CORVCLI_KEY_CHANGE_H_
