// Script signing and runs with real scripts in a scratch installation: the
// product's own scripts signed by corvsign, test scripts that record what they
// were given, log packaging checked with unzip, nginx started and stopped by the
// product's start and stop scripts.
#include "corvguard/script_exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corvbase/atomic_file.h"
#include "corvbase/mp_file.h"
#include "corvguard/guard_test_util.h"
#include "corvguard/host_info.h"

namespace {

using guardtest::GuardRootTest;

const std::vector<std::string> kProductScripts = {"svc_launch.sh", "svc_halt.sh", "logbundle.sh"};

// Records its arguments, its input file and its standard input in tmp/seen,
// writes two result lines and exits with the code in tmp/exit_code (0 without).
// ROOT and ID are the arguments the product form gives; the user form swaps them.
const char kProductProbe[] =
    "#!/bin/sh\n"
    "set -eu\n"
    "root=$1; id=$2\n"
    "tmp=$root/tmp\n"
    "{ printf 'args:'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'\n"
    "  if [ -f \"$tmp/input_tmp$id\" ]; then printf 'input:'; cat \"$tmp/input_tmp$id\"; printf '\\n'; fi\n"
    "  if [ \"$#\" -ge 3 ]; then printf 'stdin:'; cat; printf '\\n'; fi\n"
    "} >\"$tmp/seen\"\n"
    "printf 'r1\\nr2\\n' >\"$tmp/result_tmp$id\"\n"
    "code=0; [ -f \"$tmp/exit_code\" ] && code=$(cat \"$tmp/exit_code\")\n"
    "exit \"$code\"\n";
const char kUserProbe[] =
    "#!/bin/sh\n"
    "set -eu\n"
    "id=$1; root=$2\n"
    "tmp=$root/tmp\n"
    "{ printf 'args:'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'\n"
    "  if [ \"$#\" -ge 3 ]; then printf 'stdin:'; cat; printf '\\n'; fi\n"
    "} >\"$tmp/seen\"\n"
    "printf 'u1\\n' >\"$tmp/RST$id.txt\"\n"
    "code=0; [ -f \"$tmp/exit_code\" ] && code=$(cat \"$tmp/exit_code\")\n"
    "exit \"$code\"\n";

class ScriptTest : public GuardRootTest {
 protected:
  void SetUp() override {
    GuardRootTest::SetUp();
    ASSERT_EQ(0, InitCrypt(1));
  }
  void WriteScript(const std::string& rel, const std::string& text) {
    corvtest::WriteText(Path(rel), text);
    ::chmod(Path(rel).c_str(), 0755);
  }
  void CopyProductScripts() {
    for (const std::string& s : kProductScripts) {
      WriteScript("bin/" + s, corvtest::ReadText(guardtest::SourceDir() + "/packaging/scripts/" + s));
    }
  }
  std::string Seen() const { return corvtest::ReadText(Path("tmp/seen")); }
  // The bracketed arguments on the first line of what a probe script saw.
  static std::vector<std::string> Args(const std::string& seen) {
    std::vector<std::string> args;
    std::string first = seen.substr(0, seen.find('\n'));
    for (size_t open = first.find(" ["); open != std::string::npos; open = first.find(" [", open + 1)) {
      size_t close = first.find("]", open);
      args.push_back(first.substr(open + 2, close - open - 2));
    }
    return args;
  }
  // A script that leaves tmp/pwned in the root when it runs.
  std::string Evil() const { return "#!/bin/sh\ntouch '" + Path("tmp/pwned") + "'\n"; }
  // Names left in the tmp folder, the test's own files aside.
  std::vector<std::string> TmpLeftovers() const {
    std::vector<std::string> left;
    for (const std::string& n : corvtest::ListDir(Path("tmp"))) {
      if (n != "seen" && n != "exit_code") left.push_back(n);
    }
    return left;
  }
};

TEST_F(ScriptTest, FreshInstallationSignedByCorvsign) {
  CopyProductScripts();
  std::vector<std::string> out;
  ASSERT_EQ(0, guardtest::Run({guardtest::BuildDir() + "/stage/bin/corvsign"}, &out, nullptr,
                              {"CORV_ROOT=" + Root()}));
  std::vector<std::string> lines;
  ASSERT_EQ(0, CMpFile::ReadFile(Path("conf/script.sig"), lines));
  ASSERT_EQ(kProductScripts.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::string head = kProductScripts[i] + " = ";
    ASSERT_EQ(0u, lines[i].find(head));
    std::string hmac = lines[i].substr(head.size());
    EXPECT_EQ(152u, hmac.size());
    EXPECT_EQ(std::string::npos, hmac.find_first_not_of("0123456789abcdef"));
    EXPECT_EQ(0, CheckScriptSign(kProductScripts[i]));
  }
  EXPECT_TRUE(corvtest::ReadText(Path("log/corvsign.log")).find("Generate script sign file succeeded.") !=
              std::string::npos);
  // corvsign takes no arguments.
  EXPECT_EQ(2, guardtest::Run({guardtest::BuildDir() + "/stage/bin/corvsign", "x"}, nullptr, nullptr,
                              {"CORV_ROOT=" + Root()}));
}

TEST_F(ScriptTest, EveryChangedByteIsRefused) {
  CopyProductScripts();
  ASSERT_EQ(0, CorvGuard::GenSignFile());
  const std::string path = Path("bin/svc_halt.sh");
  const std::string original = corvtest::ReadText(path);
  ASSERT_FALSE(original.empty());
  for (size_t i = 0; i < original.size(); ++i) {
    std::string changed = original;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    corvtest::WriteText(path, changed);
    ASSERT_NE(0, CheckScriptSign("svc_halt.sh")) << "byte " << i;
  }
  corvtest::WriteText(path, original + "\n");
  EXPECT_NE(0, CheckScriptSign("svc_halt.sh")) << "a byte added";
  corvtest::WriteText(path, original.substr(0, original.size() - 1));
  EXPECT_NE(0, CheckScriptSign("svc_halt.sh")) << "a byte cut";
  corvtest::WriteText(path, original);
  EXPECT_EQ(0, CheckScriptSign("svc_halt.sh"));
  EXPECT_EQ(0, CheckScriptSign("logbundle.sh"));
}

TEST_F(ScriptTest, SignatureChecksRefused) {
  CopyProductScripts();
  WriteScript("evil.sh", Evil());
  WriteScript("bin/other.sh", Evil());
  ASSERT_EQ(0, CorvGuard::GenSignFile());
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"not in the list", "other.sh"},
      {"parent folder", "../evil.sh"},
      {"a path", "thirdparty/../svc_launch.sh"},
      {"empty", ""},
      {"a name followed by more", "svc_launch.sh "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(0, CheckScriptSign(c.script));
  }
  // A line for the name does not help another file: the HMAC is of the content.
  corvtest::WriteText(Path("conf/script.sig"), corvtest::ReadText(Path("conf/script.sig")) + "evil.sh = " +
                                                   std::string(152, 'a') + "\n");
  EXPECT_NE(0, CheckScriptSign("evil.sh"));
  // Without the signature file every check fails.
  ::unlink(Path("conf/script.sig").c_str());
  for (const std::string& s : kProductScripts) EXPECT_NE(0, CheckScriptSign(s)) << s;
  // So does a check before the key store is open.
  ASSERT_EQ(0, CorvGuard::GenSignFile());
  FinalizeCrypt();
  EXPECT_NE(0, CheckScriptSign("svc_launch.sh"));
}

TEST_F(ScriptTest, SignatureFileWriting) {
  WriteScript("bin/a.sh", "#!/bin/sh\nexit 0\n");
  WriteScript("bin/thirdparty/corv_user/b.sh", "#!/bin/sh\nexit 1\n");
  corvtest::WriteText(Path("conf/script.sig"), "stale = line\nmore = lines\n");
  // Missing and unfit names get no line; the others are written in list order.
  ASSERT_EQ(0, CorvGuard::GenSignFileForList("missing.sh;b.sh;;../a.sh;a.sh;"));
  std::vector<std::string> lines;
  ASSERT_EQ(0, CMpFile::ReadFile(Path("conf/script.sig"), lines));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(0u, lines[0].find("b.sh = "));
  EXPECT_EQ(0u, lines[1].find("a.sh = "));
  EXPECT_EQ(0600u, corvtest::FileMode(Path("conf/script.sig")));
  EXPECT_EQ(0, CheckScriptSign("a.sh"));
  EXPECT_EQ(0, CheckScriptSign("b.sh"));
  // A write that fails keeps the old file whole: it is replaced only in one step.
  const std::string signedBefore = corvtest::ReadText(Path("conf/script.sig"));
  SetAtomicWriteFaultHook([](AtomicWriteStep step) { return step == kAtomicRename; });
  EXPECT_NE(0, CorvGuard::GenSignFileForList("a.sh;"));
  SetAtomicWriteFaultHook(nullptr);
  EXPECT_TRUE(Logged("Write script sign file failed, iRet = -1, size of vecResult is 1."));
  EXPECT_EQ(signedBefore, corvtest::ReadText(Path("conf/script.sig")));
  // A folder in the way: nothing is written.
  ::unlink(Path("conf/script.sig").c_str());
  m_dir.MakeDir("conf/script.sig/blocker");
  EXPECT_NE(0, CorvGuard::GenSignFileForList("a.sh;"));
  EXPECT_EQ(std::vector<std::string>{"blocker"}, corvtest::ListDir(Path("conf/script.sig")));
}

std::string g_callbackId;
int RecordId(std::string id) {
  g_callbackId = id;
  return 0;
}
int RefuseRun(std::string id) {
  g_callbackId = id;
  return 7;
}

TEST_F(ScriptTest, RunsAndTheirResults) {
  WriteScript("bin/probe.sh", kProductProbe);
  WriteScript("bin/thirdparty/user.sh", kUserProbe);
  ASSERT_EQ(0, CorvGuard::GenSignFileForList("probe.sh;"));
  struct Case {
    const char* name;
    std::string script;
    std::string param;
    bool withResults;
    int checkSign;
    CorvGuard::ScriptIdCallback callback;
    int exitCode;       // what the script exits with
    int result;
    bool ran;
    std::vector<std::string> results;
    bool resultFileLeft;
  } cases[] = {
      {"product script with results", "probe.sh", "p1=a b\np2=$(x);", true, 0, RecordId, 0, 0, true, {"r1", "r2"}, false},
      {"no parameter", "probe.sh", "", true, 0, nullptr, 0, 0, true, {"r1", "r2"}, false},
      {"no results vector: nothing read or removed", "probe.sh", "x", false, 0, nullptr, 0, 0, true, {}, true},
      {"signature checked", "probe.sh", "x", true, 1, nullptr, 0, 0, true, {"r1", "r2"}, false},
      {"product script fails: results left alone", "probe.sh", "x", true, 0, nullptr, 2, 2, true, {"stale"}, true},
      {"user script fails: results read and removed", "thirdparty/user.sh", "", true, 0, nullptr, 2, 2, true, {"u1"},
       false},
      {"user script", "thirdparty/user.sh", "", true, 0, nullptr, 0, 0, true, {"u1"}, false},
      {"user script not signed", "thirdparty/user.sh", "", true, 1, nullptr, 0, -1, false, {}, false},
      {"callback refuses", "probe.sh", "x", true, 0, RefuseRun, 0, 7, false, {}, false},
      {"missing script", "absent.sh", "x", true, 0, nullptr, 0, 255, false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Path("tmp/seen").c_str());
    corvtest::WriteText(Path("tmp/exit_code"), std::to_string(c.exitCode));
    g_callbackId.clear();
    std::vector<std::string> results = {"stale"};
    int ret = CorvGuard::SysExecScript(c.script, c.param, c.withResults ? &results : nullptr, c.checkSign, c.callback);
    EXPECT_EQ(c.result, ret);
    EXPECT_EQ(c.ran, Exists("tmp/seen"));
    if (c.withResults && c.ran) {
      EXPECT_EQ(c.results, results);
    }
    std::vector<std::string> left = TmpLeftovers();
    // The parameter file never outlives the run.
    for (const std::string& n : left) EXPECT_NE(0u, n.find("input_tmp")) << n;
    EXPECT_EQ(c.resultFileLeft ? 1u : 0u, left.size());
    for (const std::string& n : left) ::unlink(Path("tmp/" + n).c_str());
    if (!c.ran) continue;
    // The arguments: product ROOT ID, user ID ROOT; the parameter in the input file.
    std::vector<std::string> args = Args(Seen());
    ASSERT_EQ(2u, args.size());
    bool user = c.script != "probe.sh";
    const std::string& id = args[user ? 0 : 1];
    EXPECT_EQ(Root(), args[user ? 1 : 0]);
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789abcdef_")) << id;
    if (!c.param.empty()) {
      EXPECT_NE(std::string::npos, Seen().find("input:" + c.param + "\n")) << Seen();
    }
    if (c.callback != nullptr) {
      EXPECT_EQ(id, g_callbackId);
    }
  }
  // Each run has its own id.
  ::unlink(Path("tmp/exit_code").c_str());
  ASSERT_EQ(0, CorvGuard::SysExecScript("probe.sh", "", nullptr, 0, RecordId));
  std::string first = g_callbackId;
  ASSERT_EQ(0, CorvGuard::SysExecScript("probe.sh", "", nullptr, 0, RecordId));
  EXPECT_NE(first, g_callbackId);
  // The tmp folder the parameter files go to is owner-only.
  EXPECT_EQ(0700u, corvtest::FileMode(Path("tmp")));
  EXPECT_FALSE(Logged("p1=a b"));
}

TEST_F(ScriptTest, NamesThatRunNothing) {
  WriteScript("evil.sh", Evil());
  WriteScript("bin/evil.sh;touch pwned", Evil());  // a file of that very name runs as itself, nothing more
  std::string deep = "thirdparty";
  for (int i = 0; i < 4; ++i) deep += "/" + std::string(250, 'd');
  m_dir.MakeDir("bin/" + deep);
  WriteScript("bin/" + deep + "/long.sh", Evil());
  WriteScript("bin/thirdparty_evil.sh", Evil());
  struct Case {
    const char* name;
    std::string script;
    int result;  // of SysExecScript; SysExecScriptWithParam gives -1 throughout
  } cases[] = {
      {"a command after ';'", "x.sh;touch pwned", 255},
      {"parent folder", "../evil.sh", -1},
      {"a path", "sub/evil.sh", -1},
      {"out of the thirdparty folder", "thirdparty/../../evil.sh", -1},
      {"thirdparty as a prefix", "thirdparty_evil.sh", -1},
      {"thirdparty in a parent component", "../thirdparty/../evil.sh", -1},
      {"a command line over 999 characters", deep + "/long.sh", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> results;
    EXPECT_EQ(c.result, CorvGuard::SysExecScript(c.script, "param", &results, 0, RecordId));
    EXPECT_EQ(-1, CorvGuard::SysExecScriptWithParam(c.script, "param", &results));
    EXPECT_FALSE(Exists("tmp/pwned"));
    EXPECT_NE(0, ::access("pwned", F_OK));
    EXPECT_TRUE(TmpLeftovers().empty());
  }
  // The ";" name, which exists as a file: its own name is all that ever ran.
  EXPECT_EQ(0, CorvGuard::SysExecScript("evil.sh;touch pwned", "", nullptr, 0, nullptr));
  EXPECT_TRUE(Exists("tmp/pwned"));
  EXPECT_NE(0, ::access("pwned", F_OK));
  EXPECT_FALSE(Exists("bin/pwned"));
}

TEST_F(ScriptTest, ParameterOnStandardInput) {
  WriteScript("bin/probe.sh", kProductProbe);
  WriteScript("bin/thirdparty/user.sh", kUserProbe);
  struct Case {
    const char* name;
    std::string script;
    std::string param;
    std::string lines;
  } cases[] = {
      {"one line without line feed", "probe.sh", "LogName=a", "1"},
      {"two lines with line feed", "probe.sh", "a=1\nb=2\n", "2"},
      {"two lines, the last without", "probe.sh", "a=1\nb=2", "2"},
      {"empty", "probe.sh", "", "0"},
      {"user script", "thirdparty/user.sh", "u=1\n", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> results;
    EXPECT_EQ(0, CorvGuard::SysExecScriptWithParam(c.script, c.param, &results));
    std::string seen = Seen();
    EXPECT_NE(std::string::npos, seen.find("] [" + c.lines + "]\n")) << seen;
    EXPECT_NE(std::string::npos, seen.find("stdin:" + c.param + "\n")) << seen;
    EXPECT_EQ(0u, seen.find(c.script == "probe.sh" ? "args: [" + Root() + "]" : "args: [")) << seen;
    EXPECT_TRUE(TmpLeftovers().empty());
  }
  EXPECT_EQ(-1, CorvGuard::SysExecScriptWithParam("absent.sh", "x", nullptr));
  EXPECT_TRUE(Logged("Script is not exist,path is absent.sh."));
}

TEST_F(ScriptTest, LogBundleListedByUnzip) {
  CopyProductScripts();
  corvtest::WriteText(Path("log/agent.log"), "agent line\n");
  m_dir.MakeDir("log/old");
  corvtest::WriteText(Path("log/old/agent.log.1"), "rotated\n");
  corvtest::WriteText(Path("log/earlier.zip"), "an earlier bundle");
  ASSERT_EQ(0, ::symlink("/etc/hostname", Path("log/link").c_str()));
  struct Case {
    const char* name;
    std::string archive;
    int result;
    const char* file;  // the archive made, or null
  } cases[] = {
      {"plain name", "sysinfo20240305140709.zip", 0, "sysinfo20240305140709.zip"},
      {"\".zip\" twice", "twice.zip.zip", 0, "twice.zip"},
      {"\".zip\" in the middle", "mid.zipped", 0, "mid.zip"},
      {"no \".zip\"", "plain", -1, nullptr},
      {"nothing before \".zip\"", ".zip", -1, nullptr},
      {"a path", "../escape.zip", -1, nullptr},
      {"a blank", "a b.zip", -1, nullptr},
      {"a command", "x;touch pwned.zip", -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> before = corvtest::ListDir(Path("log"));
    EXPECT_EQ(c.result, CorvGuard::PackageLog(c.archive));
    EXPECT_TRUE(TmpLeftovers().empty());
    std::vector<std::string> after = corvtest::ListDir(Path("log"));
    if (c.file == nullptr) {
      EXPECT_EQ(before.size(), after.size());
      continue;
    }
    std::string zip = Path(std::string("log/") + c.file);
    EXPECT_EQ(0600u, corvtest::FileMode(zip));
    std::vector<std::string> listing;
    ASSERT_EQ(0, guardtest::Run({"unzip", "-l", zip}, &listing));
    std::string text;
    for (const std::string& l : listing) text += l + "\n";
    EXPECT_NE(std::string::npos, text.find(" agent.log\n")) << text;
    EXPECT_NE(std::string::npos, text.find(" old/agent.log.1\n")) << text;
    // Earlier archives stay out (the first line names the archive itself).
    for (size_t i = 1; i < listing.size(); ++i) {
      const std::string& l = listing[i];
      EXPECT_FALSE(l.size() >= 4 && l.compare(l.size() - 4, 4, ".zip") == 0) << l;
    }
    // The link is kept as a link: its target's content is not in the archive.
    std::vector<std::string> link;
    ASSERT_EQ(0, guardtest::Run({"unzip", "-p", zip, "link"}, &link));
    ASSERT_EQ(1u, link.size());
    EXPECT_EQ("/etc/hostname", link[0]);
    std::vector<std::string> content;
    ASSERT_EQ(0, guardtest::Run({"unzip", "-p", zip, "agent.log"}, &content));
    EXPECT_EQ(std::vector<std::string>{"agent line"}, content);
  }
  EXPECT_FALSE(Exists("escape.zip"));
  EXPECT_TRUE(Logged("strLogName is invalid."));
  // Without the script nothing can be packed.
  ::unlink(Path("bin/logbundle.sh").c_str());
  EXPECT_EQ(-1, CorvGuard::PackageLog("gone.zip"));
}

TEST_F(ScriptTest, BundleScriptRefusesBadInput) {
  CopyProductScripts();
  const std::string script = Path("bin/logbundle.sh");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int code;
  } cases[] = {
      {"no arguments", {}, "LogName=a\n", 2},
      {"line count not a number", {Root(), "id", "1x"}, "LogName=a\n", 2},
      {"no LogName", {Root(), "id", "1"}, "Other=a\n", 2},
      {"a slash in the name", {Root(), "id", "1"}, "LogName=../a\n", 2},
      {"LogName beyond the line count", {Root(), "id", "1"}, "First=1\nLogName=a\n", 2},
      {"no log folder", {Path("bin"), "id", "1"}, "LogName=a\n", 3},
      {"good", {Root(), "id", "2"}, "First=1\nLogName=good\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {script};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(c.code, guardtest::Run(argv, nullptr, &c.input));
  }
  EXPECT_TRUE(Exists("log/good.zip"));
}

// nginx with a certificate key under a password, started by svc_launch.sh with
// the password on its standard input and stopped by svc_halt.sh.
class NginxScriptTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    CopyProductScripts();
    // svc_halt.sh judges whose a process is by the program beside it.
    ASSERT_EQ(0, ::symlink((guardtest::BuildDir() + "/stage/bin/corvprocs").c_str(), Path("bin/corvprocs").c_str()));
    m_port = guardtest::FreePort();
    ASSERT_GT(m_port, 0);
    MakeKey(true);
    WriteConf(true);
  }
  // A certificate and its key, under the password "Key@Pass1" or none.
  void MakeKey(bool withPassword) {
    const std::string conf = Path("bin/nginx/conf");
    std::vector<std::string> argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "2",
                                     "-subj", "/CN=localhost", "-keyout", conf + "/server.key", "-out",
                                     conf + "/server.crt"};
    std::string pass = "Key@Pass1\n";
    if (withPassword) {
      argv.insert(argv.end(), {"-passout", "stdin"});
    } else {
      argv.push_back("-nodes");
    }
    ASSERT_EQ(0, guardtest::Run(argv, nullptr, &pass));
    EXPECT_EQ(withPassword, corvtest::ReadText(conf + "/server.key").find("ENCRYPTED") != std::string::npos);
  }
  // nginx.conf on the free port; with or without a password file.
  void WriteConf(bool withPasswordFile) {
    corvtest::WriteText(Path("bin/nginx/conf/nginx.conf"),
                        "pid logs/nginx.pid;\n"
                        "events { worker_connections 64; }\n"
                        "http {\n"
                        "    access_log off;\n"
                        "    client_body_temp_path client_body_temp;\n"
                        "    proxy_temp_path proxy_temp;\n"
                        "    fastcgi_temp_path fastcgi_temp;\n"
                        "    uwsgi_temp_path uwsgi_temp;\n"
                        "    scgi_temp_path scgi_temp;\n"
                        "    server {\n"
                        "        listen 127.0.0.1:" + std::to_string(m_port) + " ssl;\n"
                        "        ssl_certificate server.crt;\n"
                        "        ssl_certificate_key server.key;\n" +
                            std::string(withPasswordFile ? "        ssl_password_file ../../../tmp/nginx_key_pass;\n"
                                                         : "") +
                            "        location / { return 200 \"up\\n\"; }\n"
                            "    }\n"
                            "}\n");
  }
  void TearDown() override {
    guardtest::Run({Path("bin/svc_halt.sh"), "nginx"});
    ScriptTest::TearDown();
  }
  int Launch(const std::string& password) {
    return guardtest::Run({Path("bin/svc_launch.sh"), "nginx"}, nullptr, &password);
  }
  // The body nginx answers over HTTPS, or "" when it does not.
  std::string Get() {
    std::vector<std::string> out;
    guardtest::Run({"curl", "-sk", "--max-time", "5", "https://127.0.0.1:" + std::to_string(m_port) + "/"}, &out);
    return out.empty() ? "" : out[0];
  }
  int m_port = 0;
};

TEST_F(NginxScriptTest, StartWithKeyPasswordOnStandardInput) {
  ASSERT_EQ(0, Launch("Key@Pass1\n"));
  EXPECT_EQ("up", Get());
  // The password file lived only while nginx started.
  EXPECT_FALSE(Exists("tmp/nginx_key_pass"));
  EXPECT_EQ(0, guardtest::Run({Path("bin/svc_halt.sh"), "nginx"}));
  EXPECT_EQ("", Get());
  EXPECT_EQ(0, guardtest::Run({Path("bin/svc_halt.sh"), "nginx"})) << "stopping a stopped nginx";
}

TEST_F(NginxScriptTest, StartWithAKeyWithoutPassword) {
  MakeKey(false);
  WriteConf(false);
  ASSERT_EQ(0, Launch(""));
  EXPECT_EQ("up", Get());
  EXPECT_EQ(0, guardtest::Run({Path("bin/svc_halt.sh"), "nginx"}));
  EXPECT_EQ("", Get());
}

// The stop waits a bounded time for nginx to quit; past it, it says so with 5 and
// leaves the process as it is.
TEST_F(NginxScriptTest, StopGivesUpOnAnNginxThatDoesNotQuit) {
  // Named nginx and started with this root's prefix, as svc_launch.sh starts nginx:
  // what the stop script takes for this root's nginx.
  const std::string fake = Path("tmp/nginx");
  corvtest::WriteText(fake, "#!/bin/sh\ntrap '' QUIT\nwhile :; do sleep 1; done\n");
  ASSERT_EQ(0, ::chmod(fake.c_str(), 0755));
  char* real = ::realpath(Path("bin/nginx").c_str(), nullptr);
  ASSERT_NE(nullptr, real);
  const std::string prefix = std::string(real) + "/";
  ::free(real);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(fake.c_str(), fake.c_str(), "-p", prefix.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Once it runs under its name (after its exec).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string comm;
  while (comm != "nginx\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    comm = corvtest::ReadText("/proc/" + std::to_string(pid) + "/comm");
  }
  EXPECT_EQ("nginx\n", comm);

  // The whole command ends at its bound of 10 s by the clock (a generous margin for a loaded host).
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(5, guardtest::Run({Path("bin/svc_halt.sh"), "nginx"}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10 + 20));
  EXPECT_EQ(0, ::kill(pid, 0)) << "left running";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(NginxScriptTest, RefusedStarts) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    bool zeroCode;
  } cases[] = {
      {"wrong password", {"nginx"}, "Key@Pass2\n", false},
      {"no password", {"nginx"}, "", false},
      {"unknown component", {"other"}, "Key@Pass1\n", false},
      {"no component", {}, "Key@Pass1\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {Path("bin/svc_launch.sh")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_NE(0, guardtest::Run(argv, nullptr, &c.input));
    EXPECT_EQ("", Get());
    EXPECT_FALSE(Exists("tmp/nginx_key_pass"));
  }
  // A file slipped in where the password goes is never written through.
  ASSERT_EQ(0, ::symlink(Path("tmp/target").c_str(), Path("tmp/nginx_key_pass").c_str()));
  ASSERT_EQ(0, Launch("Key@Pass1\n"));
  EXPECT_FALSE(Exists("tmp/target"));
  EXPECT_EQ("up", Get());
}

}  // namespace
