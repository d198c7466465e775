// The contract between the agent and a service plug-in.
//
// A plug-in is a shared library "<name>-<version>.so" in the plug-ins folder that
// exports one C function, QueryInterface, returning its plug-in object. The agent
// calls the object's operations through their positions in the table of virtual
// operations, so a plug-in keeps them in exactly this order. The agent never
// deletes the object (hence no virtual destructor here: it would take a place in
// the table).
//
// Invoke runs on many worker threads at once with different requests; the plug-in
// reads the request and fills the response, both owned by the agent, and keeps
// neither after Invoke returns. A non-zero result of Invoke becomes the response's
// error code when the plug-in left that code at 0.
#ifndef PLUGINFX_PLUGIN_H_
#define PLUGINFX_PLUGIN_H_

#include <string>
#include <vector>

class CRequestMsg;
class CResponseMsg;

// Type of a REST service plug-in, the only type the workers call.
const int SERVICE_PLUGIN_TYPE = 2001;

// Options the agent sets right after QueryInterface.
const char PLUGIN_OPTION_NAME[] = "PLUGIN_NAME";
const char PLUGIN_OPTION_VERSION[] = "PLUGIN_VERSION";

// Name of the function every plug-in library exports.
const char PLUGIN_ENTRY_NAME[] = "QueryInterface";

class IPlugin {
 public:
  // 1. 0 = ready; the plug-in may add the command ids it handles.
  virtual int Initialize(std::vector<unsigned int>& cmds) = 0;
  // 2. 0 = the library may be closed.
  virtual int Uninitialize() = 0;
  // 3. Called with PLUGIN_OPTION_NAME, then PLUGIN_OPTION_VERSION.
  virtual int SetOption(std::string key, std::string value) = 0;
  // 4-6. Not called by the agent.
  virtual int GetOption(std::string key, std::string& value) = 0;
  virtual int Start() = 0;
  virtual int Stop() = 0;
  // 7. The plug-in's name.
  virtual std::string GetName() = 0;
  // 8. The plug-in's version text.
  virtual std::string GetVersion() = 0;
  // 9. Not called by the agent.
  virtual std::string GetDescription() = 0;
  // 10. SERVICE_PLUGIN_TYPE for a REST service plug-in.
  virtual int GetType() = 0;
  // 11. Not called by the agent: a request addressed by command id.
  virtual int InvokeCmd(unsigned int cmd, CRequestMsg* request, CResponseMsg* response) = 0;
  // 12. Handles one request. 0 = handled.
  virtual int Invoke(CRequestMsg* request, CResponseMsg* response) = 0;

 protected:
  ~IPlugin() = default;
};

// What a plug-in library exports under PLUGIN_ENTRY_NAME.
extern "C" {
typedef IPlugin* (*PluginQueryInterfaceFn)();
}

// How the plug-in manager asks its owner about plug-ins.
class IPluginCallback {
 public:
  // 1. May the plug-in object be unloaded now.
  virtual bool CanUnload(IPlugin* plugin) = 0;
  // 2. A plug-in has been replaced by a newer version.
  virtual void OnReload(IPlugin* oldPlugin, IPlugin* newPlugin) = 0;
  // 3. A plug-in has been loaded and initialised. Nothing calls it.
  virtual void OnLoad(IPlugin* plugin) = 0;
  // 4. The version under which the named plug-in is to be loaded; "" when none is
  // known (version then unchanged).
  virtual std::string GetReleaseVersion(std::string name, std::string& version) = 0;
  // 5.
  virtual ~IPluginCallback() = default;
};

#endif  // PLUGINFX_PLUGIN_H_
