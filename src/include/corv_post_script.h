// Post-script label. Compiled into corvagent, libcorvguard and corvcli.
#ifndef CORV_INCLUDE_CORV_POST_SCRIPT_H_
#define CORV_INCLUDE_CORV_POST_SCRIPT_H_

#include <string>

// Label of a failed database post-script. Read by nothing.
const std::string POST_SCRIPT_FAILED_LABEL = "zelm_databases_post_script_failed_label";

#endif  // CORV_INCLUDE_CORV_POST_SCRIPT_H_
