// The installation's directory layout below one root. Every program sets the root
// once at start-up (CPath::Init) and finds its files through the getters.
//
// The root is used exactly as set: no normalisation, no check that it exists, no
// separator added or removed. Getters join with "/"; only GetSBinPath looks at the
// root's last character. With root R:
//   GetBinPath R/bin            GetConfPath R/conf         GetDbPath R/db
//   GetLibPath R/lib            GetLogPath = GetSlogPath R/log
//   GetTmpPath = GetStmpPath R/tmp                          GetNginxPath R/bin/nginx
//   GetPluginsPath R/bin/plugins
//   GetSBinPath R/bin, or Rbin when R ends with "/"
//   GetThirdPartyPath  GetSBinPath()/thirdparty
//   GetTmzUserPath     GetSBinPath()/thirdparty/tmz_user
//   GetBackupConfPath "./conf" and GetDatamoverLibPath "./lib", whatever R is.
// File getters add "/" and the name to their folder; GetNginxConfFilePath and
// GetNginxLogsFilePath use R/bin/nginx/conf and R/bin/nginx/logs.
#ifndef CORVBASE_PATH_H_
#define CORVBASE_PATH_H_

#include <mutex>
#include <string>

// Finds the installation root, in this order:
//   1. envRoot (the value of CORV_ROOT) when it is set and not empty;
//   2. the parent of the executable's folder when that folder is named "bin";
//   3. the nearest folder holding conf/agent_cfg.xml, looking from the executable's
//      folder upwards through at most 4 folders;
//   4. defaultRoot.
// exePath is the executable's absolute path ("" when unknown: rules 2 and 3 are skipped).
std::string DiscoverRootPath(const char* envRoot, const std::string& exePath, const std::string& defaultRoot);

class CPath {
 public:
  static CPath& GetInstance();

  // Sets the root by DiscoverRootPath from CORV_ROOT, the running executable
  // (/proc/self/exe, else programPath made absolute) and the build's default root.
  // Always 0: every way ends with a root.
  int Init(const std::string& programPath);
  void SetRootPath(const std::string& root);

  std::string GetRootPath() const;
  std::string GetBinPath() const;
  std::string GetSBinPath() const;
  std::string GetConfPath() const;
  std::string GetDbPath() const;
  std::string GetLibPath() const;
  std::string GetLogPath() const;
  std::string GetSlogPath() const;
  std::string GetTmpPath() const;
  std::string GetStmpPath() const;
  std::string GetNginxPath() const;
  std::string GetPluginsPath() const;
  std::string GetThirdPartyPath() const;
  std::string GetTmzUserPath() const;
  std::string GetBackupConfPath() const;
  std::string GetDatamoverLibPath() const;

  std::string GetBinFilePath(std::string name) const;
  std::string GetSBinFilePath(std::string name) const;
  std::string GetConfFilePath(std::string name) const;
  std::string GetDbFilePath(std::string name) const;
  std::string GetLogFilePath(std::string name) const;
  std::string GetSlogFilePath(std::string name) const;
  std::string GetTmpFilePath(std::string name) const;
  std::string GetStmpFilePath(std::string name) const;
  std::string GetNginxFilePath(std::string name) const;
  std::string GetNginxConfFilePath(std::string name) const;
  std::string GetNginxLogsFilePath(std::string name) const;
  std::string GetThirdPartyFilePath(std::string name) const;
  // flag "1": a user-defined script, GetThirdPartyPath()/NAME; flag "0": a product
  // script, GetThirdPartyPath()/corv_user/NAME; any other flag: "".
  std::string GetThirdPartyFilePath(std::string name, std::string flag) const;

  CPath(const CPath&) = delete;
  CPath& operator=(const CPath&) = delete;

 private:
  CPath() = default;
  mutable std::mutex m_lock;  // the root may be set while other threads read it
  std::string m_rootPath;
};

#endif  // CORVBASE_PATH_H_
