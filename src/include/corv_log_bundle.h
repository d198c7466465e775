// Log bundle script and its parameter. Compiled into corvagent, libcorvguard
// and corvcli.
#ifndef CORV_INCLUDE_CORV_LOG_BUNDLE_H_
#define CORV_INCLUDE_CORV_LOG_BUNDLE_H_

#include <string>

// Log packaging runs LOG_BUNDLE_SCRIPT (a product script in the bin folder) with the parameter
// LOG_BUNDLE_PARAM_LOG_NAME followed by the archive name without ".zip".
const std::string LOG_BUNDLE_SCRIPT = "logbundle.sh";
const std::string LOG_BUNDLE_PARAM_LOG_NAME = "LogName=";

#endif  // CORV_INCLUDE_CORV_LOG_BUNDLE_H_
