// Element and attribute names of the plug-in manifest "pluginmgr.xml".
// Compiled into corvagent. The manifest reader finds the list and its entries
// by position; the two element names only appear in its log line.
#ifndef CORV_INCLUDE_CORV_PLUGIN_NAMES_H_
#define CORV_INCLUDE_CORV_PLUGIN_NAMES_H_

#include <string>

// Manifest element names, shown in the manifest reader's "start load <%s><%s>" log line.
const std::string PLUGIN_CFG_ELEM_LIST = "PluginList";
const std::string PLUGIN_CFG_ELEM_PLUGIN = "Plugin";

// Attributes of one plug-in entry, read by the manifest reader; an entry needs all four, each non-empty.
const std::string PLUGIN_CFG_ATTR_NAME = "name";
const std::string PLUGIN_CFG_ATTR_VERSION = "version";
const std::string PLUGIN_CFG_ATTR_SERVICE = "service";    // REST service: the first path segment after "/agent/"
const std::string PLUGIN_CFG_ATTR_LAZYLOAD = "lazyload";  // decimal integer; nonzero: lazy-load list

#endif  // CORV_INCLUDE_CORV_PLUGIN_NAMES_H_
