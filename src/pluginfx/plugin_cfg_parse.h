// The plug-in manifest "pluginmgr.xml": which service plug-ins exist, the REST
// service each serves, and the version whose library is loaded.
//
//   <Config>
//     <PluginList>                      first child element of the root
//       <Plugin name="echo" version="1.0" service="echo" lazyload="1"/>
//     </PluginList>
//   </Config>
//
// Elements are found by position; their names are not looked at. Each entry needs
// the four attributes, each non-empty. Read once at start-up, then only looked up.
//
// Locks: m_lock guards every member (GUARDED_BY) and is a leaf: the reader calls
// nothing outside itself while it holds it (the log's aside). Workers look entries
// up; the plug-in manager's reload asks versions (through its callback) while it
// holds its reload lock.
#ifndef PLUGINFX_PLUGIN_CFG_PARSE_H_
#define PLUGINFX_PLUGIN_CFG_PARSE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "corvbase/thread_annotations.h"

namespace tinyxml2 {
class XMLElement;
}

struct PluginDef {
  std::string name;     // unique in the list; the library file name is built from it
  std::string version;  // never empty
  std::string service;  // first path segment after "/agent/" of the requests it serves
  int lazyload;         // 1 when the attribute's number is non-zero, else 0
};

class PluginCfgParse {
 public:
  PluginCfgParse();
  ~PluginCfgParse();
  PluginCfgParse(const PluginCfgParse&) = delete;
  PluginCfgParse& operator=(const PluginCfgParse&) = delete;

  // Reads the manifest at path. 0, or ERR_INTERNAL on any failure. A successful
  // read replaces the entries; a failed one leaves them as they were.
  int Init(const std::string& path) EXCLUDES(m_lock);

  // 0 with the first entry (file order) serving service copied out; -1 when none.
  int GetPluginByService(const std::string& service, PluginDef& def) EXCLUDES(m_lock);
  // 0 with the entry's version; ERR_INTERNAL when there is no such entry (version
  // unchanged).
  int GetPluginVersion(const std::string& name, std::string& version) EXCLUDES(m_lock);
  void PrintPluginDef() EXCLUDES(m_lock);

  // Not used by the agent: entries (or names) with lazyload 0, and with lazyload 1.
  void GetPreLoadPlugins(std::vector<PluginDef>& defs) EXCLUDES(m_lock);
  void GetPreLoadPlugins(std::vector<std::string>& names) EXCLUDES(m_lock);
  void GetLazyLoadPlugins(std::vector<PluginDef>& defs) EXCLUDES(m_lock);
  // Appends def unless an entry of that name exists.
  void AddPluginDef(const PluginDef& def) EXCLUDES(m_lock);

  int64_t GetLastModifyTime() EXCLUDES(m_lock);
  std::vector<PluginDef> GetPluginDefs() EXCLUDES(m_lock);

 private:
  bool LoadCfg(const std::string& path) REQUIRES(m_lock);
  bool LoadPluginDefs(tinyxml2::XMLElement* list, std::vector<PluginDef>& defs);
  bool LoadPluginDef(tinyxml2::XMLElement* elem, std::vector<PluginDef>& defs);
  static PluginDef* FindPluginDef(std::vector<PluginDef>& defs, const std::string& name);

  CMutex m_lock;
  std::string m_cfgFile GUARDED_BY(m_lock);
  int64_t m_lastModifyTime GUARDED_BY(m_lock);
  std::vector<PluginDef> m_pluginDefs GUARDED_BY(m_lock);
};

#endif  // PLUGINFX_PLUGIN_CFG_PARSE_H_
