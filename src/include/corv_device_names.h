// Device names. Compiled into corvcli only.
#ifndef CORV_INCLUDE_CORV_DEVICE_NAMES_H_
#define CORV_INCLUDE_CORV_DEVICE_NAMES_H_

#include <string>

// Device scripts, storage vendor identifiers, states and initiator names. Read by nothing.
const std::string DEVICE_SCRIPT_DISKCLASS = "diskclass.sh";
const std::string DEVICE_VENDOR_QUELON = "QUELON";
const std::string DEVICE_STATE_UP = "up";
const std::string DEVICE_VENDOR_QUELS = "QUELS";
const std::string DEVICE_VENDOR_QUELON_NAME = "Quelon";
const std::string DEVICE_VBS_FILEIO = "VBS fileIO";
const std::string DEVICE_FLAG_OFF = "0";
const std::string DEVICE_FLAG_ON = "1";
const std::string DEVICE_STATE_AVAILABLE = "Available";
const std::string DEVICE_SCRIPT_INITIATOR_SH = "initiator.sh";
const std::string DEVICE_SCRIPT_INITIATOR = "initiator.sh";  // the other platform's batch script, same base name
const std::string DEVICE_SCRIPT_ONLINE = "online.sh";
const std::string DEVICE_TYPE_FCS = "fcs";
const std::string DEVICE_TYPE_ISCSIS = "iscsis";
const std::string DEVICE_PARAM_INITIATOR_INFO = "InitiatorInfo=";

#endif  // CORV_INCLUDE_CORV_DEVICE_NAMES_H_
