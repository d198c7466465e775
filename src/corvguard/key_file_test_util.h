// Key files of every kind the encrypted-key check (corvguard/key_file.h) meets,
// made by the openssl tool from one key, for the tests of the check and of the
// programs that ask it: corvsetup "keypass" and "keyfile", corvcli's settling of a
// key-password change and "chgkey". Each kind is one row, with what the check
// answers for it: encrypted only where every private key in the file needs a
// password as nginx reads it, and the empty password opens none.
#ifndef CORVGUARD_KEY_FILE_TEST_UTIL_H_
#define CORVGUARD_KEY_FILE_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvbase/system_exec.h"
#include "corvbase/test_util.h"
#include "corvguard/key_file.h"

namespace keytest {

struct KeyText {
  std::string name;
  std::string text;             // the file's bytes
  CorvGuard::KeyFileKind kind;  // what CorvGuard::KeyFileKindAt answers
  bool emptyPassword = false;   // kPlain: its key loads only with the empty password (KeyFileDetail)
  bool opens = true;            // kEncrypted: the password opens it (else only it could tell it holds no key)
  bool legacyCipher = false;    // kNoKey: its key is encrypted with a cipher of openssl's legacy provider
  int encrypted = 0;            // what CorvGuard::IsEncryptedKeyFile answers
  std::string password = "";    // kEncrypted: the password its keys are under
};

// The password every row's openssl oracle is given: no row's key is under it.
constexpr const char* kWrongPassword = "wrong-password";

// Runs the openssl tool with args and input on its standard input, bounded in
// time (a hung tool fails the row, it does not hang the test). Its exit code.
inline int Openssl(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ExecOptions options;
  options.input = &input;
  options.discardStdout = true;
  options.discardStderr = true;
  options.timeout = std::chrono::minutes(2);
  return CSystemExec::Exec(argv, options);
}

// 0 when the openssl tool opens the key file at path given password.
inline int OpensWith(const std::string& path, const std::string& password) {
  return Openssl({"pkey", "-in", path, "-passin", "stdin", "-noout"}, password + "\n");
}

// text with every BEGIN and END line of its PEM blocks ending in tail.
inline std::string WithLineTails(const std::string& text, const std::string& tail) {
  std::string out;
  std::string::size_type pos = 0;
  while (pos < text.size()) {
    std::string::size_type end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    out += line;
    if (line.compare(0, 5, "-----") == 0) out += tail;
    out += "\n";
    pos = end + 1;
  }
  return out;
}

// text with its first "PRIVATE KEY" labels (BEGIN and END) renamed "ENCRYPTED
// PRIVATE KEY", as sed would.
inline std::string Relabelled(std::string text) {
  for (const char* line : {"-----BEGIN ", "-----END "}) {
    const std::string::size_type at = text.find(std::string(line) + "PRIVATE KEY-----");
    if (at != std::string::npos) text.insert(at + std::string(line).size(), "ENCRYPTED ");
  }
  return text;
}

// The bytes as upper-case hex digits.
inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) hex.append({kDigits[c >> 4], kDigits[c & 15]});
  return hex;
}

// The plain key in traditional PEM form (text, at plainPath) encrypted under the
// empty password as libcrypto's PEM writer encrypts one (Proc-Type and DEK-Info
// lines, AES-256-CBC under EVP_BytesToKey: MD5 over the password and the first 8
// bytes of the IV, twice), made with the openssl tool's digest and cipher: the
// tool itself refuses to write a key under the empty password, which nginx and the
// tool read all the same. In folder; "" (a test failure) when the tool fails.
inline std::string UnderEmptyPassword(const std::string& folder, const std::string& traditional,
                                      const std::string& plainPath) {
  const std::string iv = std::string("\x10\x32\x54\x76\x98\xba\xdc\xfe\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
  const std::string salt = iv.substr(0, 8);
  const std::string scratch = folder + "/keytest-empty";
  const auto md5 = [&](const std::string& bytes) {
    corvtest::WriteText(scratch, bytes);
    EXPECT_EQ(0, Openssl({"dgst", "-md5", "-binary", "-out", scratch + ".md5", scratch}));
    return corvtest::ReadText(scratch + ".md5");
  };
  const std::string first = md5(salt);
  const std::string key = first + md5(first + salt);
  EXPECT_EQ(0, Openssl({"pkey", "-in", plainPath, "-traditional", "-outform", "DER", "-out", scratch + ".der"}));
  EXPECT_EQ(0, Openssl({"enc", "-aes-256-cbc", "-a", "-K", Hex(key), "-iv", Hex(iv), "-in", scratch + ".der", "-out",
                        scratch + ".b64"}));
  const std::string body = corvtest::ReadText(scratch + ".b64");
  for (const char* suffix : {"", ".md5", ".der", ".b64"}) ::unlink((scratch + suffix).c_str());
  const std::string::size_type end = traditional.find('\n');
  const std::string begin = traditional.substr(0, end);  // "-----BEGIN EC PRIVATE KEY-----"
  if (end == std::string::npos || begin.compare(0, 11, "-----BEGIN ") != 0 || body.empty()) {
    ADD_FAILURE() << "no traditional key to encrypt";
    return "";
  }
  return begin + "\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC," + Hex(iv) + "\n\n" + body + "-----END " +
         begin.substr(11) + "\n";
}

// The password of the encrypted rows made from a plain key.
constexpr const char* kPassword = "Key@Pass123";

// The rows, made in folder (which must exist; the scratch files are removed) from
// the key at keyPath (PEM, encrypted under password, or plain when password is
// empty): its encrypted forms are under password (kPassword when empty), so they
// open with what opens keyPath, and its plain forms hold the same key. Empty, with
// a test failure, when the tool fails.
inline std::vector<KeyText> KeyTexts(const std::string& folder, const std::string& keyPath,
                                     const std::string& password) {
  const std::string under = (password.empty() ? std::string(kPassword) : password) + "\n";
  const std::string plain = folder + "/keytest-plain.pem";
  const auto made = [&](const char* name, const std::vector<std::string>& args, const std::string& input = "") {
    const std::string path = folder + "/keytest-" + name;
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-out", path});
    EXPECT_EQ(0, Openssl(all, input)) << name;
    std::string text = corvtest::ReadText(path);
    ::unlink(path.c_str());
    EXPECT_NE("", text) << name;
    return text;
  };
  std::vector<std::string> toPlain = {"pkey", "-in", keyPath};
  if (!password.empty()) toPlain.insert(toPlain.end(), {"-passin", "stdin"});
  toPlain.insert(toPlain.end(), {"-out", plain});
  if (Openssl(toPlain, password + "\n") != 0) {
    ADD_FAILURE() << "openssl cannot read " << keyPath;
    return {};
  }
  const std::string pkcs8 = corvtest::ReadText(plain);
  const std::string traditional = made("traditional", {"pkey", "-in", plain, "-traditional"});
  const std::string encPkcs8 =
      made("enc8", {"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", plain, "-passout", "stdin"}, under);
  const std::string encTraditional =
      made("enctrad", {"pkey", "-in", plain, "-traditional", "-aes256", "-passout", "stdin"}, under);
  const std::string der = made("der", {"pkey", "-in", plain, "-outform", "DER"});
  const std::string encDer =
      made("encder", {"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", plain, "-outform", "DER", "-passout", "stdin"},
           under);
  // Under the empty password: nginx opens them for an empty line of its password
  // file, the tool for "-passin pass:".
  const std::string emptyPkcs8 =
      made("empty8", {"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", plain, "-passout", "pass:"});
  const std::string traditionalPath = folder + "/keytest-traditional.pem";
  corvtest::WriteText(traditionalPath, traditional);
  const std::string emptyTraditional = UnderEmptyPassword(folder, traditional, traditionalPath);
  ::unlink(traditionalPath.c_str());
  // Ciphers of openssl's legacy provider, which nginx does not load: PBES1 with
  // RC2-40 under the password, with single DES under the empty one, and single DES
  // in a traditional key's Proc-Type header.
  const std::string legacyRc2 = made("rc2", {"pkcs8", "-topk8", "-v1", "PBE-SHA1-RC2-40", "-provider", "legacy",
                                             "-provider", "default", "-in", plain, "-passout", "stdin"},
                                     under);
  const std::string legacyDes = made("des", {"pkcs8", "-topk8", "-v1", "PBE-MD5-DES", "-provider", "legacy",
                                             "-provider", "default", "-in", plain, "-passout", "pass:"});
  const std::string legacyDesTraditional =
      made("destrad", {"pkey", "-in", plain, "-traditional", "-des", "-provider", "legacy", "-provider", "default",
                       "-passout", "stdin"},
           under);
  const std::string cert =
      made("cert", {"req", "-x509", "-new", "-key", plain, "-subj", "/CN=localhost", "-days", "2"});
  ::unlink(plain.c_str());
  const std::string ecSource = folder + "/keytest-ec.pem";
  EXPECT_EQ(0, Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ecSource}));
  const std::string ec = made("ecsec1", {"pkey", "-in", ecSource, "-traditional"});
  ::unlink(ecSource.c_str());
  // A whole encrypted header over base64 bytes that are no key (whole AES blocks).
  const std::string bytes = folder + "/keytest-bytes";
  std::string filler;
  while (filler.size() < 1200) filler += "These bytes are no key, whatever password decrypts them. ";
  corvtest::WriteText(bytes, filler.substr(0, 1200));
  const std::string noKey = made("nokey", {"base64", "-in", bytes});
  ::unlink(bytes.c_str());
  const std::string encryptedHeader =
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
      "DEK-Info: AES-256-CBC,00112233445566778899AABBCCDDEEFF\n\n";
  const std::string end = "-----END RSA PRIVATE KEY-----\n";
  using CorvGuard::KeyFileKind;
  std::vector<KeyText> rows = {
      {"an encrypted PKCS#8 key", encPkcs8, KeyFileKind::kEncrypted},
      {"an encrypted traditional key (Proc-Type: 4,ENCRYPTED)", encTraditional, KeyFileKind::kEncrypted},
      {"two encrypted keys", encPkcs8 + encTraditional, KeyFileKind::kEncrypted},
      {"a certificate, then an encrypted key", cert + encPkcs8, KeyFileKind::kEncrypted},
      // Only the password could tell that these bytes are no key; every password fails.
      {"an encrypted header over bytes that are no key", encryptedHeader + noKey + end, KeyFileKind::kEncrypted,
       false, false},
      {"a plain PKCS#8 key", pkcs8, KeyFileKind::kPlain},
      {"a plain traditional key (PKCS#1 for RSA, SEC1 for EC)", traditional, KeyFileKind::kPlain},
      {"another plain key, EC in SEC1 form", ec, KeyFileKind::kPlain},
      {"a plain PKCS#8 key under the label of an encrypted one", Relabelled(pkcs8), KeyFileKind::kPlain},
      {"a plain key whose BEGIN and END lines end in a blank, after an encrypted key",
       encPkcs8 + WithLineTails(pkcs8, " "), KeyFileKind::kPlain},
      {"a plain key whose BEGIN and END lines end in a tab, before an encrypted key",
       WithLineTails(traditional, "\t") + encTraditional, KeyFileKind::kPlain},
      {"a plain key, then an encrypted one", pkcs8 + encPkcs8, KeyFileKind::kPlain},
      {"an encrypted key, then a plain one", encTraditional + traditional, KeyFileKind::kPlain},
      {"a PKCS#8 key under the empty password", emptyPkcs8, KeyFileKind::kPlain, true},
      {"a traditional key under the empty password", emptyTraditional, KeyFileKind::kPlain, true},
      {"a certificate, then a key under the empty password", cert + emptyTraditional, KeyFileKind::kPlain, true},
      {"an encrypted key, then one under the empty password", encTraditional + emptyPkcs8, KeyFileKind::kPlain, true},
      {"a key under the empty password, then an encrypted one", emptyPkcs8 + encPkcs8, KeyFileKind::kPlain, true},
      {"an encrypted header over text that is not base64", encryptedHeader + "This is not a key.\n" + end,
       KeyFileKind::kNoKey},
      {"an empty file", "", KeyFileKind::kNoKey},
      {"a certificate only", cert, KeyFileKind::kNoKey},
      {"a plain key in DER form", der, KeyFileKind::kNoKey},
      {"an encrypted key in DER form", encDer, KeyFileKind::kNoKey},
      // Encrypted, but libcrypto as nginx loads it decrypts them under no password.
      {"a key encrypted with RC2-40 (PBES1, openssl's legacy provider)", legacyRc2, KeyFileKind::kNoKey, false, true,
       true},
      {"a key under the empty password encrypted with DES-CBC (PBES1, openssl's legacy provider)", legacyDes,
       KeyFileKind::kNoKey, false, true, true},
      {"a traditional key encrypted with DES-CBC (Proc-Type, openssl's legacy provider)", legacyDesTraditional,
       KeyFileKind::kNoKey, false, true, true},
      {"an encrypted key, then one encrypted with RC2-40", encPkcs8 + legacyRc2, KeyFileKind::kEncrypted},
  };
  for (KeyText& row : rows) {
    row.encrypted = row.kind == KeyFileKind::kEncrypted ? 1 : 0;
    row.password = under.substr(0, under.size() - 1);
  }
  return rows;
}

}  // namespace keytest

#endif  // CORVGUARD_KEY_FILE_TEST_UTIL_H_
