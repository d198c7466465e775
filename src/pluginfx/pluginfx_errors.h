// Result codes of the plug-in framework and the task pool.
#ifndef PLUGINFX_PLUGINFX_ERRORS_H_
#define PLUGINFX_PLUGINFX_ERRORS_H_

#include <cstdint>

const int32_t ERR_INTERNAL = 0x40032921;
const int32_t ERR_PLUGIN_LOAD_FAILED = 0x40032924;
const int32_t ERR_PLUGIN_NOT_FOUND = 0x40032929;
const int32_t ERR_SYSTEM_BUSY = 0x40032936;

#endif  // PLUGINFX_PLUGINFX_ERRORS_H_
