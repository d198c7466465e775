// A library without the plug-in entry point.
#include "test_plugin_base.h"

TP_EXPORT int NotTheEntryPoint() { return 1; }
