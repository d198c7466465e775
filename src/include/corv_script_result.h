// Names of the temporary files through which product scripts hand back their
// results. Every unit of every deliverable includes this header; constants
// are namespace-scope const objects with internal linkage (see corv_general.h).
#ifndef CORV_INCLUDE_CORV_SCRIPT_RESULT_H_
#define CORV_INCLUDE_CORV_SCRIPT_RESULT_H_

#include <string>

// Script result and work files in the tmp folder. Script execution names a run's result file
// SCRIPT_RESULT_FILE_PREFIX followed by the run's unique id; the others are read by nothing.
const std::string SCRIPT_RESULT_ERRORDETAIL = "result_errordetail";
const std::string SCRIPT_RESULT_WARNINGINFO = "result_warninginfo";
const std::string SCRIPT_RESULT_FILE_PREFIX = "result_tmp";
const std::string SCRIPT_INPUT_TMP = "input_tmp";
const std::string SCRIPT_TOP_TMP = "top_tmp";
const std::string SCRIPT_EN_TMP = "en_tmp";
const std::string SCRIPT_PROGRESS_TMP = "progress_tmp";

#endif  // CORV_INCLUDE_CORV_SCRIPT_RESULT_H_
