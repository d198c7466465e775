/*
 * Checks script names, signs product scripts and runs scripts as argument vectors. A run goes
 * through PrepareRun (vet the name, resolve its paths, make an id), then CheckExecParam or an
 * existence check, then BuildArgv, then the execution, then FinishRun, which reads and deletes the
 * result file. The ScriptRun record carries the paths, the id and whether an input file was
 * written, so each exit after that write can delete it. Signing builds the whole signature text
 * from a name list and writes it in one atomic step, and CheckScriptSign checks a script's current
 * content against its line in that file.
 */
#include "corvguard/script_exec.h"

#include "corvbase/atomic_file.h"
#include "corvbase/ipc_file.h"
#include "corvbase/logger.h"
#include "corvbase/mp_file.h"
#include "corvbase/mp_string.h"
#include "corvbase/path.h"
#include "corvbase/system_exec.h"
#include "corvbase/unique_id.h"
#include "corvguard/crypto_facade.h"
#include "corvguard/guard_text.h"
#include "corvguard/tmp_folder.h"
#include "include/corv_general.h"
#include "include/corv_script_result.h"

namespace CorvGuard {

namespace {

// The command of a run, joined with blanks, must fit this buffer with its end.
const size_t kCommandBufferSize = 1000;
// Returned by CheckExecParam when the script file is absent; SysExecScriptWithParam returns -1 in
// that case instead.
const int kScriptMissing = 255;

// A product script is named by its file name alone.
bool IsPlainScriptName(const std::string& name) {
  // Any ".." substring is refused, not only a ".." component, so "a..b.sh" is rejected as well.
  return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A name counts as a user script when THIRDPARTY_DIR_NAME appears anywhere in it, not only as a
// leading folder.
bool IsUserScriptName(const std::string& name) { return name.find(THIRDPARTY_DIR_NAME) != std::string::npos; }

// A user script's path must lie below the thirdparty folder, no component
// naming a parent folder.
bool IsInsideThirdParty(const std::string& scriptPath) {
  // The trailing separator keeps a sibling folder whose name merely starts with the same text from
  // passing the prefix test.
  std::string folder = CMpString::FormattingPath(CPath::GetInstance().GetThirdPartyPath()) + PATH_SEPARATOR;
  // Requiring a longer path rejects the thirdparty folder itself, which has no file part.
  if (scriptPath.size() <= folder.size() || scriptPath.compare(0, folder.size(), folder) != 0) return false;
  std::vector<std::string> parts;
  // Only the part below the folder is split, so a path such as thirdparty/a/../../x fails at its
  // ".." part.
  CMpString::StrSplit(parts, scriptPath.substr(folder.size()), '/');
  for (const std::string& part : parts) {
    if (part == "..") return false;
  }
  return true;
}

// The file a signed name stands for: bin/NAME, else bin/thirdparty/corv_user/NAME.
std::string SignedFileOf(const std::string& name) {
  CPath& path = CPath::GetInstance();
  std::string file = path.GetSBinFilePath(name);
  // A script in bin takes precedence; only when it is absent is the thirdparty copy signed or
  // verified.
  if (CMpFile::FileExist(file) == 1) return file;
  return path.GetThirdPartyFilePath(name, THIRDPARTY_FLAG_NOT_USER_DEFINED);
}

// What one run needs: the script, the root, the id and whether it is a user script.
struct ScriptRun {
  std::string name;
  std::string scriptPath;
  std::string rootPath;
  std::string id;
  bool user = false;
  // Set only after the input file was written, so RemoveInput never deletes a file that this run
  // did not create.
  bool inputWritten = false;
};

// Resolves name into run; false (logged) for a name that may run nothing.
bool PrepareRun(const std::string& name, ScriptRun& run) {
  run.name = name;
  run.user = IsUserScriptName(name);
  run.scriptPath = CMpString::FormattingPath(CPath::GetInstance().GetSBinFilePath(name));
  run.rootPath = CMpString::BlankComma(CPath::GetInstance().GetRootPath());
  run.id = CUniqueID::GetString();
  // The NUL check runs before the user or product branch, because the thirdparty and plain-name
  // checks work on different strings.
  if (name.find('\0') != std::string::npos) {
    COMMLOG(LOG_ERROR, "Script name is invalid.");
    return false;
  }
  if (run.user) {
    if (!IsInsideThirdParty(run.scriptPath)) {
      COMMLOG(LOG_ERROR, "ThirdPartyScript path is invalid, %s.", run.scriptPath.c_str());
      return false;
    }
  } else if (!IsPlainScriptName(name)) {
    COMMLOG(LOG_ERROR, "Script name is invalid, %s.", name.c_str());
    return false;
  }
  return true;
}

// The argument vector; false (logged) when its command line would not fit the buffer.
bool BuildArgv(const ScriptRun& run, const std::string* lines, std::vector<std::string>& argv) {
  std::string script = CMpString::BlankComma(run.scriptPath);
  if (run.user) {
    // User scripts take the id before the root, and product scripts take the root before the id.
    argv = {script, run.id, run.rootPath};
  } else {
    argv = {script, run.rootPath, run.id};
  }
  if (lines != nullptr) argv.push_back(*lines);
  size_t length = 0;
  // Each argument is counted with one separator, so arguments of 300, 10 and 20 characters total
  // 333 and pass the check.
  for (const std::string& arg : argv) length += arg.size() + 1;
  if (length > kCommandBufferSize) {
    COMMLOG(LOG_ERROR, "Call %s failed, ret %d.", lines != nullptr ? "snprintf(\"%s %s %s %d\")" : "snprintf(\"%s %s %s\")",
            -1);
    return false;
  }
  return true;
}

// The checks before a SysExecScript run; stores the parameter text.
int CheckExecParam(ScriptRun& run, const std::string& param, int checkSign, ScriptIdCallback callback) {
  // The order matters: the parameter file is written only after the existence and signature checks
  // pass, and before the callback runs.
  if (CMpFile::FileExist(run.scriptPath) != 1) {
    COMMLOG(LOG_ERROR, "Script is not exist, path is %s.", run.name.c_str());
    return kScriptMissing;
  }
  if (checkSign != 0) {
    int ret = CheckScriptSign(run.name);
    if (ret != 0) {
      COMMLOG(LOG_ERROR, "CheckScriptSign failed");
      return ret;
    }
  }
  if (!param.empty()) {
    int ret = PrepareTmpFolder();
    // When the folder or the write fails, inputWritten stays false and nothing is left to delete.
    if (ret == 0) ret = CIPCFile::WriteInput(run.id, param);
    if (ret != 0) {
      COMMLOG(LOG_ERROR, "WriteInput failed, ret %d.", ret);
      return ret;
    }
    run.inputWritten = true;
  }
  if (callback != nullptr) {
    // If the callback fails here, the input file already exists; the caller deletes it through
    // RemoveInput.
    int ret = callback(run.id);
    if (ret != 0) {
      COMMLOG(LOG_ERROR, "Update inner PID failed, ret %d.", ret);
      return ret;
    }
  }
  return 0;
}

void RemoveInput(const ScriptRun& run) {
  if (run.inputWritten) CMpFile::DelFile(CPath::GetInstance().GetTmpFilePath(CIPCFile::InputFileName(run.id)));
}

// After the script ended with exitCode: a product script's failure is returned as
// it is; otherwise the results are read and their file removed.
int FinishRun(const ScriptRun& run, int exitCode, std::vector<std::string>* results) {
  // A failing product script returns at once, so its result file is neither read nor deleted; a
  // user script's results are read whatever its exit code.
  if (!run.user && exitCode != 0) {
    COMMLOG(LOG_ERROR, "ExecSystemWithoutEcho failed.");
    return exitCode;
  }
  int readRet = 0;
  if (results != nullptr) {
    std::string resultFile;
    if (run.user) {
      readRet = CIPCFile::ReadOldResult(run.id, *results);
      resultFile = "RST" + run.id + ".txt";
    } else {
      resultFile = SCRIPT_RESULT_FILE_PREFIX + run.id;
      readRet = CIPCFile::ReadResult(resultFile, *results);
    }
    if (readRet != 0) COMMLOG(LOG_ERROR, "Read result file failed.");
    // The result file is deleted even when reading it failed.
    CMpFile::DelFile(CPath::GetInstance().GetTmpFilePath(resultFile));
  }
  // A nonzero exit code takes precedence over the read result; with a null results pointer this is
  // exitCode alone.
  return exitCode != 0 ? exitCode : readRet;
}

}  // namespace

int GenScriptSign(std::string name, std::string& hmac) {
  hmac.clear();
  // An invalid name returns -1 with hmac already empty, and ComputeHMAC is never reached.
  if (!IsPlainScriptName(name)) {
    COMMLOG(LOG_ERROR, "Script name is invalid, %s.", name.c_str());
    return -1;
  }
  int ret = ComputeHMAC(SignedFileOf(name), hmac);
  if (ret != 0) COMMLOG(LOG_ERROR, "ComputeHMAC failed, iRet = %d.", ret);
  return ret;
}

int GenSignFile() { return GenSignFileForList(SCRIPT_SIGN_LIST); }

int GenSignFileForList(const std::string& list) {
  std::vector<std::string> names;
  CMpString::StrSplit(names, list, FLAG_SEMICOLON[0]);
  std::string sigPath = CPath::GetInstance().GetConfFilePath(SCRIPT_SIGN_FILE_NAME);
  std::vector<std::string> lines;
  for (const std::string& name : names) {
    std::string hmac;
    // A name whose HMAC fails, an empty name among them, is skipped, and the other names are still
    // written.
    if (GenScriptSign(name, hmac) == 0) {
      lines.push_back(name + CHAR_SPACE + SCRIPT_SIGN_SEPARATOR + CHAR_SPACE + hmac);
    }
  }
  // The old file stays until the new one replaces it in one rename: a run that
  // ends half-way leaves the old signatures, never none.
  std::string text;
  for (const std::string& line : lines) text.append(line).append(1, '\n');
  // This write happens even when no line was made, which leaves an empty signature file.
  int ret = AtomicWriteFile(sigPath, text, 0600);
  if (ret != 0) {
    COMMLOG(LOG_ERROR, "Write script sign file failed, iRet = %d, size of vecResult is %d.", ret,
            static_cast<int>(lines.size()));
  } else {
    COMMLOG(LOG_INFO, "Generate script sign file succeeded.");
  }
  return ret;
}

int SysExecScript(std::string name, std::string param, std::vector<std::string>* results, int checkSign,
                  ScriptIdCallback callback) {
  ScriptRun run;
  if (!PrepareRun(name, run)) return -1;
  int ret = CheckExecParam(run, param, checkSign, callback);
  if (ret != 0) {
    // Each failure exit after CheckExecParam calls RemoveInput, so a parameter file never outlives
    // the run.
    RemoveInput(run);
    COMMLOG(LOG_ERROR, "Check exec param failed, ret %d.", ret);
    return ret;
  }
  std::vector<std::string> argv;
  if (!BuildArgv(run, nullptr, argv)) {
    RemoveInput(run);
    return -1;
  }
  COMMLOG(LOG_DEBUG, "Command will be executed.");
  int exitCode = CSystemExec::ExecSystemWithoutEcho(argv, 1);
  // The input file is deleted before the results are read, once the script can no longer need it.
  RemoveInput(run);
  return FinishRun(run, exitCode, results);
}

int SysExecScriptWithParam(const std::string& name, const std::string& param, std::vector<std::string>* results) {
  ScriptRun run;
  if (!PrepareRun(name, run)) return -1;
  if (CMpFile::FileExist(run.scriptPath) != 1) {
    COMMLOG(LOG_ERROR, "Script is not exist,path is %s.", name.c_str());
    return -1;
  }
  int lineCount = 0;
  // Counts the lines of param, the last line being counted without its newline: "a\nb" gives 2,
  // "a\nb\n" gives 2 and "" gives 0.
  for (char c : param) {
    if (c == '\n') ++lineCount;
  }
  if (!param.empty() && param.back() != '\n') {
    COMMLOG(LOG_DEBUG, "StrParam last char is not LF, need count one more.");
    ++lineCount;
  }
  std::vector<std::string> argv;
  std::string lines = std::to_string(lineCount);
  if (!BuildArgv(run, &lines, argv)) return -1;
  COMMLOG(LOG_DEBUG, "Command will be executed.");
  // The parameter goes to the script's standard input, so no input file is written and no callback
  // or signature check takes place.
  int exitCode = CSystemExec::ExecSystemWithStdWin(argv, param);
  return FinishRun(run, exitCode, results);
}

}  // namespace CorvGuard

int CheckScriptSign(std::string name) {
  // The CorvGuard helpers sit in an unnamed namespace but are reachable here because they are in
  // the same file.
  if (!CorvGuard::IsPlainScriptName(name)) return -1;
  std::vector<std::string> lines;
  if (CMpFile::ReadFile(CPath::GetInstance().GetConfFilePath(SCRIPT_SIGN_FILE_NAME), lines) != 0) return -1;
  std::string hmac;
  if (!CorvGuard::FindSignLine(lines, name, hmac)) return -1;
  // Any failure gives -1: a refused name, an unreadable signature file, no line for the name, or a
  // mismatch.
  return VerifyHMAC(CorvGuard::SignedFileOf(name), hmac) == 0 ? 0 : -1;
}
