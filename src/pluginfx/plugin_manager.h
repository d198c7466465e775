// Loads service plug-ins on first use and keeps them for the life of the process.
//
// One CModule per loaded library, one plug-in object per module, handed to every
// worker. The version of a library comes from the manifest through the callback
// (the task pool).
//
// Loads. No lock is held while a plug-in's code runs (its entry point, SetOption,
// Initialize): a plug-in that hangs in its load holds up no load of another
// plug-in. A second thread that asks for a plug-in whose load is in progress
// waits for that load and shares its outcome (the same object, or the failure);
// the next request after a failed load tries again from the start. The callback
// is asked for the version before any code of the plug-in runs, so a load that
// hangs there reads nothing of its owner afterwards.
//
// Locks: m_reloadLock, then m_loadLock, then m_moduleLock, then (through the
// callback) the manifest reader's lock; never the other way. m_loadLock guards
// the loads in progress and is held only to look at them, never across a load;
// m_moduleLock guards the loaded modules. m_reloadLock only keeps reload passes
// apart (nothing in the agent runs one) and is the one lock held while a
// plug-in's code runs, in such a pass.
#ifndef PLUGINFX_PLUGIN_MANAGER_H_
#define PLUGINFX_PLUGIN_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvbase/dlib.h"
#include "corvbase/mp_file.h"
#include "corvbase/thread_annotations.h"
#include "pluginfx/plugin.h"

// One plug-in library and its object.
class CModule {
 public:
  CModule(CFileSearcher* searcher, const std::string& name, const std::string& version);
  virtual ~CModule();
  CModule(const CModule&) = delete;
  CModule& operator=(const CModule&) = delete;

  // Opens "<name>-<version>.so" ("<name>.so" with an empty version) from the
  // searcher's folder and takes the object from QueryInterface. 0,
  // ERR_PLUGIN_LOAD_FAILED, or -1 when the file name is too long.
  int Load();
  // Asks the object to uninitialise and closes the library. 0, or the plug-in's
  // non-zero Uninitialize result (the library then stays open).
  int Unload();

  IPlugin* GetPlugin() const { return m_plugin; }
  const std::string& GetName() const { return m_Name; }
  const std::string& GetVersion() const { return m_Version; }
  int64_t GetLoadTime() const { return m_loadTime; }

 private:
  int64_t m_loadTime;
  dlib_t m_handle;
  IPlugin* m_plugin;
  CFileSearcher* m_fileSearcher;  // not owned
  std::string m_Name;
  std::string m_Version;
};

class CPluginManager {
 public:
  CPluginManager();
  virtual ~CPluginManager();
  CPluginManager(const CPluginManager&) = delete;
  CPluginManager& operator=(const CPluginManager&) = delete;

  // The callback's version of the named plug-in ("" when none).
  virtual std::string GetReleaseVersion(std::string name, std::string version);

  // Keeps the callback and makes the file searcher. 0, or -1.
  int Initialize(IPluginCallback* callback);
  // The searcher whose folder holds the libraries (set by the owner after Initialize).
  CFileSearcher* GetFileSearcher() { return m_fileSearcher; }

  // The loaded object of that name, null when not loaded. Never loads.
  IPlugin* GetPlugin(const std::string& name);
  // The loaded object, loading it when needed; null on failure. While another
  // thread loads the same plug-in, waits for that load and gives its outcome.
  IPlugin* LoadPlugin(const std::string& name) EXCLUDES(m_loadLock, m_moduleLock);
  // Change count: raised by every load, unload and replacement.
  uint64_t GetScn() const { return m_scn.load(std::memory_order_acquire); }

  // Not called by the agent.
  IPlugin* GetPlugin(unsigned int cmd);
  CModule* GetModule(unsigned int cmd);
  int LoadPreLoadPlugins(const std::vector<std::string>& names);
  int UnloadPlugin(const std::string& name) EXCLUDES(m_loadLock, m_moduleLock);
  // Replaces every loaded plug-in whose manifest version changed; the number replaced.
  int ReloadModules() EXCLUDES(m_reloadLock, m_loadLock, m_moduleLock);

 private:
  // A load in progress: its outcome once done.
  struct PendingLoad {
    bool done = false;
    IPlugin* plugin = nullptr;
  };

  CModule* Load(const std::string& name);
  CModule* Load(const std::string& name, const std::string& version);
  // Loads the module, initialises it and stores it; the object or null. No lock
  // is held while the plug-in's code runs.
  IPlugin* LoadAndStore(const std::string& name) EXCLUDES(m_loadLock, m_moduleLock);
  bool InitModule(CModule* module) EXCLUDES(m_moduleLock);
  CModule* FindModule(const std::string& name) EXCLUDES(m_moduleLock);
  // Steps of the reload pass (ReloadModules).
  bool NeedReload(CModule* module) REQUIRES(m_reloadLock);
  bool ReloadModule(CModule* module) REQUIRES(m_reloadLock) EXCLUDES(m_loadLock, m_moduleLock);
  void UnloadOldModules() REQUIRES(m_reloadLock);
  void PrintModules();
  void PrintCmdModules() EXCLUDES(m_moduleLock);

  std::atomic<uint64_t> m_scn;  // only raised; read by workers without a lock
  CMutex m_reloadLock;
  CMutex m_loadLock ACQUIRED_AFTER(m_reloadLock);
  CMutex m_moduleLock ACQUIRED_AFTER(m_loadLock);
  std::map<std::string, std::shared_ptr<PendingLoad>> m_loading GUARDED_BY(m_loadLock);
  CCondVar m_loadEnded;  // a load in m_loading is done
  std::map<std::string, CModule*> m_modules GUARDED_BY(m_moduleLock);  // owned
  // Replaced modules waiting to be unloaded (owned). Nothing in the agent reloads.
  std::map<std::string, CModule*> m_oldModules GUARDED_BY(m_reloadLock);
  CFileSearcher* m_fileSearcher;  // owned
  IPluginCallback* m_callback;    // not owned
  std::map<unsigned int, CModule*> m_cmdModules GUARDED_BY(m_moduleLock);
};

#endif  // PLUGINFX_PLUGIN_MANAGER_H_
