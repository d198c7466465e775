// Versions of the product. Compiled into corvagent, corvcli and corvvss.
#ifndef CORV_INCLUDE_CORV_VERSION_H_
#define CORV_INCLUDE_CORV_VERSION_H_

#include <string>

// Version texts. corvcli's status display prints VERSION_DISPLAY as the version and VERSION_BUILD_NUMBER
// as the build number; the others are read by nothing.
const std::string VERSION_FILE = "8.5.1";
const std::string VERSION_PRODUCT = "8.5.1";
const std::string VERSION_DISPLAY = "8.5.1";
const std::string VERSION_COMPILE_TAG = "compile";
const std::string VERSION_BUILD_NUMBER = "1.10.1";

#endif  // CORV_INCLUDE_CORV_VERSION_H_
