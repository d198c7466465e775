// A library whose entry point hands back no object.
#include "test_plugin_base.h"

TP_EXPORT IPlugin* QueryInterface() { return nullptr; }
