// JSON keys of freeze request bodies and the application kinds of the freeze
// supervision. Compiled into corvagent only.
//
// The freeze supervision finds a request's application type by seeking the
// kinds as substrings of the request path in the order oracle (1), db2 (0),
// sql (2), exchange (3), filesystems (4), thirdparty (5), app (6), sybase (7),
// hana (8); the first one found gives the type, none gives 9.
#ifndef CORV_INCLUDE_CORV_FREEZE_KEYS_H_
#define CORV_INCLUDE_CORV_FREEZE_KEYS_H_

#include <string>

// Freeze body keys, read by the freeze supervision (instName/instNum/dbName/diskNames also as query
// parameter names of its freeze-state queries; "state" in a plug-in's freeze-state answer). appType,
// frushType, error and data are read by nothing.
const std::string FREEZE_KEY_INST_NAME = "instName";
const std::string FREEZE_KEY_INST_NUM = "instNum";  // SAP HANA instance number, used where instName is absent
const std::string FREEZE_KEY_APP_TYPE = "appType";
const std::string FREEZE_KEY_FRUSH_TYPE = "frushType";
const std::string FREEZE_KEY_VSS_INST_NAME = "VSSinstName";
const std::string FREEZE_KEY_DB_NAME = "dbName";
const std::string FREEZE_KEY_VSS_DB_NAME = "VSSdbName";
const std::string FREEZE_KEY_FILE_DB_NAME = "FiledbName";
const std::string FREEZE_KEY_DISK_NAMES = "diskNames";  // JSON array: one watch per disk
const std::string FREEZE_KEY_LOOP_TIME = "loop_time";   // freeze time-out in seconds
const std::string FREEZE_KEY_ERROR = "error";
const std::string FREEZE_KEY_DATA = "data";
const std::string FREEZE_KEY_STATE = "state";

// Application kinds (path words of the application types, read by the freeze supervision; "freeze" and
// "unfreeze" by nothing), then the instance and database names of application watches.
const std::string FREEZE_APP_KIND_ORACLE = "oracle";
const std::string FREEZE_APP_KIND_DB2 = "db2";
const std::string FREEZE_APP_KIND_SQL = "sql";
const std::string FREEZE_APP_KIND_EXCHANGE = "exchange";
const std::string FREEZE_APP_KIND_SYBASE = "sybase";
const std::string FREEZE_APP_KIND_HANA = "hana";
const std::string FREEZE_APP_KIND_FREEZE = "freeze";
const std::string FREEZE_APP_KIND_UNFREEZE = "unfreeze";
const std::string FREEZE_APP_KIND_FILESYSTEMS = "filesystems";
const std::string FREEZE_APP_KIND_THIRDPARTY = "thirdparty";
const std::string FREEZE_APP_KIND_APP = "app";
const std::string FREEZE_KEY_APP_DB_NAME = "AppdbName";
const std::string FREEZE_KEY_APP_INST_NAME = "AppInstName";

#endif  // CORV_INCLUDE_CORV_FREEZE_KEYS_H_
