// Signing of the product's scripts and the one controlled way scripts are run.
//
// Product scripts are the ".sh" files of SCRIPT_SIGN_LIST in the installation's bin
// folder (or, failing that, in bin/thirdparty/corv_user). GenSignFile writes
// conf/script.sig, one line "NAME = HMAC" per script in list order, with the file
// HMAC of the installation's key store; CheckScriptSign compares a script's
// current content with its line. The key-management component must be
// initialised (InitCrypt) for both; until the file exists every check fails.
//
// Runs: always an argument vector, never a shell.
//   product script  bin/NAME  ROOT  ID  [LINES]
//   user script     bin/thirdparty/...  ID  ROOT  [LINES]
// ID is a fresh unique id (letters, digits, "_"). A product script's NAME never
// holds "/" or ".."; a user script is a name holding "thirdparty" whose path lies
// inside bin/thirdparty with no ".." component. Other names run nothing.
// Parameters: SysExecScript writes a non-empty parameter text to tmp/input_tmpID
// (owner-only, in the owner-only tmp folder) and removes it after the run;
// SysExecScriptWithParam hands it to the script's standard input, LINES being its
// number of lines. Results: a product script writes tmp/result_tmpID, a user
// script tmp/RSTID.txt; it is read into the results (when given) and removed.
// A product script's nonzero exit code is returned without reading its results.
// Command lines and parameters are never logged.
//
// Every function runs on the caller's thread and waits for the script. Runs at
// the same time stay apart through their ids; GenSignFile calls are not
// serialised with each other.
#ifndef CORVGUARD_SCRIPT_EXEC_H_
#define CORVGUARD_SCRIPT_EXEC_H_

#include <string>
#include <vector>

// The signed product scripts, ";" after each name.
const std::string SCRIPT_SIGN_LIST = "svc_launch.sh;svc_halt.sh;logbundle.sh;";

namespace CorvGuard {

// Called with a run's unique id before the script starts; a nonzero result stops
// the run and is returned.
typedef int (*ScriptIdCallback)(std::string uniqueId);

// hmac = the file HMAC of the script name stands for. 0, or ComputeHMAC's nonzero
// result (also for a name holding "/" or ".."); hmac is emptied first.
int GenScriptSign(std::string name, std::string& hmac);
// Writes conf/script.sig afresh for SCRIPT_SIGN_LIST (a script whose HMAC cannot be
// made gets no line), owner-only. The old file is replaced in one step
// (AtomicWriteFile): until then, and when the write fails, it stays as it was. 0
// written; otherwise the write's result.
int GenSignFile();
// As GenSignFile for the names of list (";"-separated).
int GenSignFileForList(const std::string& list);

// Runs script name with ROOT and ID (see above). checkSign != 0: CheckScriptSign
// must pass first. Result: 0; 255 when the script is missing; -1 for a refused
// name or a command over 999 characters; the check's, the parameter store's or
// the callback's result; the script's nonzero exit code (128 + N when signal N
// ended it); else the result of reading its results (0 when results is null).
int SysExecScript(std::string name, std::string param, std::vector<std::string>* results, int checkSign,
                  ScriptIdCallback callback);
// Runs script name with param on its standard input; no signature check. As
// SysExecScript, with -1 when the script is missing.
int SysExecScriptWithParam(const std::string& name, const std::string& param, std::vector<std::string>* results);

}  // namespace CorvGuard

// 0 when the current content of script name matches its line in conf/script.sig;
// nonzero otherwise (no file, no line, a changed script, a name holding "/" or "..").
int CheckScriptSign(std::string name);

#endif  // CORVGUARD_SCRIPT_EXEC_H_
