// Loads service plug-ins on first use and keeps them for the life of the process.
//
// One CModule per loaded library, one plug-in object per module, handed to every
// worker. The version of a library comes from the manifest through the callback
// (the task pool). Lock order: m_reloadLock, then m_loadLock, then m_moduleLock,
// then (through the callback) the manifest reader's lock; never the other way.
#ifndef PLUGINFX_PLUGIN_MANAGER_H_
#define PLUGINFX_PLUGIN_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "corvbase/dlib.h"
#include "corvbase/mp_file.h"
#include "corvbase/mp_thread.h"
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
  // The loaded object, loading it when needed; null on failure.
  IPlugin* LoadPlugin(const std::string& name);
  // Change count: raised by every load, unload and replacement.
  uint64_t GetScn() const { return m_scn.load(std::memory_order_acquire); }

  // Not called by the agent.
  IPlugin* GetPlugin(unsigned int cmd);
  CModule* GetModule(unsigned int cmd);
  int LoadPreLoadPlugins(const std::vector<std::string>& names);
  int UnloadPlugin(const std::string& name);
  bool NeedReload(CModule* module);
  bool ReloadModule(CModule* module);
  void UnloadOldModules();
  int ReloadModules();

 private:
  CModule* Load(const std::string& name);
  CModule* Load(const std::string& name, const std::string& version);
  bool InitModule(CModule* module);
  CModule* FindModule(const std::string& name);
  void PrintModules();
  void PrintCmdModules();

  std::atomic<uint64_t> m_scn;  // only raised under m_loadLock; read by workers without a lock
  thread_lock_t m_moduleLock;
  thread_lock_t m_loadLock;
  thread_lock_t m_reloadLock;
  std::map<std::string, CModule*> m_modules;     // owned
  std::map<std::string, CModule*> m_oldModules;  // owned
  CFileSearcher* m_fileSearcher;                 // owned
  IPluginCallback* m_callback;                   // not owned
  std::map<unsigned int, CModule*> m_cmdModules;
};

#endif  // PLUGINFX_PLUGIN_MANAGER_H_
