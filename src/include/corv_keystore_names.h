// File names of the key-management component's key stores. Compiled into
// libcorvguard and corvcli.
#ifndef CORV_INCLUDE_CORV_KEYSTORE_NAMES_H_
#define CORV_INCLUDE_CORV_KEYSTORE_NAMES_H_

#include <string>

// Key-store file names, read by the key-management start-up: the master store in the configuration
// folder, its backup and the third store name (unused by the component) in the nginx configuration folder.
const std::string KEYSTORE_FILE_NAME = "vlt_store.txt";
const std::string KEYSTORE_BAK_FILE_NAME = "vlt_store_bak.txt";
const std::string KEYSTORE_CONFIG_FILE_NAME = "vlt_config.txt";
const std::string KEYSTORE_CONFIG_BAK_FILE_NAME = "vlt_config_bak.txt";

#endif  // CORV_INCLUDE_CORV_KEYSTORE_NAMES_H_
