// Placeholder until the logger lands.
#include "logger.h"
