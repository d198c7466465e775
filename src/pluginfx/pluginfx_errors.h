// Result codes of the plug-in framework and the task pool: the agent's codes.
#ifndef PLUGINFX_PLUGINFX_ERRORS_H_
#define PLUGINFX_PLUGINFX_ERRORS_H_

#include "message/rest/error_code.h"

#endif  // PLUGINFX_PLUGINFX_ERRORS_H_
