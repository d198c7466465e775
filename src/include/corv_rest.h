// The REST interface of corvagent: HTTP methods, every REST path by service,
// the error key, the FastCGI parameter names under which request heads and
// CGI variables arrive, reply head names and the keys of scripted-application
// freezes. Compiled into corvagent only.
//
// A path constant reads as the request path after "/agent/": it begins with
// "/", holds no query and has no trailing "/"; its first segment is the
// service name. The agent compares request paths with these constants byte for
// byte (same length, same bytes; no prefix match, no case folding beyond the
// lower-casing of the request path). It tests 29 of them itself:
//   - the dispatcher hands the ten shadow-copy paths (SQL Server, Exchange and
//     file-system freeze and thaw, the four application paths with end of
//     backup) to the one shadow-copy worker;
//   - the freeze supervision starts a watch on each freeze path, ends it on a
//     successful thaw, queries the freeze-state path ("GET") and thaws through
//     the thaw path ("PUT"; "/app/action/unfreezeex" for applications).
// The other paths are served by the plug-ins; the agent only passes them on.
//
// Path constants are named after their value: REST_PATH_ and the segments in
// upper case joined by "_" ("/host/disks/action/scan" is
// REST_PATH_HOST_DISKS_ACTION_SCAN).
#ifndef CORV_INCLUDE_CORV_REST_H_
#define CORV_INCLUDE_CORV_REST_H_

#include <string>

// HTTP methods; the freeze supervision's internal freeze-state queries carry GET, its thaws PUT.
const std::string REST_METHOD_GET = "GET";
const std::string REST_METHOD_PUT = "PUT";
const std::string REST_METHOD_POST = "POST";
const std::string REST_METHOD_DELETE = "DELETE";

// Service "host"; its thirdparty freeze, thaw and freeze-state paths are read by the freeze supervision.
const std::string REST_PATH_HOST_INITIATORS = "/host/initiators";
const std::string REST_PATH_HOST_ZELMSERVER_ACTION_CONNECT = "/host/zelmserver/action/connect";
const std::string REST_PATH_HOST = "/host";
const std::string REST_PATH_HOST_AGENT = "/host/agent";
const std::string REST_PATH_HOST_LUMENSTORE = "/host/lumenstore";
const std::string REST_PATH_HOST_DISKS = "/host/disks";
const std::string REST_PATH_HOST_DISKS_ACTION_SCAN = "/host/disks/action/scan";
const std::string REST_PATH_HOST_DISKS_PARTITIONS = "/host/disks/partitions";
const std::string REST_PATH_HOST_TIMEZONE = "/host/timezone";
const std::string REST_PATH_HOST_AGENT_SYSTEMINFO = "/host/agent/systeminfo";
const std::string REST_PATH_HOST_AGENT_ACTION_COLLECTSYSTEMINFO = "/host/agent/action/collectsysteminfo";
const std::string REST_PATH_HOST_THIRDPARTY_FILES = "/host/thirdparty/files";
const std::string REST_PATH_HOST_THIRDPARTY_ACTION_EXCUTE = "/host/thirdparty/action/excute";
const std::string REST_PATH_HOST_TRAPSERVER_UPDATE = "/host/trapserver/update";
const std::string REST_PATH_HOST_TRAPSERVER_REGISTER = "/host/trapserver/register";
const std::string REST_PATH_HOST_TRAPSERVER_UNREGISTER = "/host/trapserver/unregister";
const std::string REST_PATH_HOST_SNMP_PARAMS_ACTION_VERIFY = "/host/snmp/params/action/verify";
const std::string REST_PATH_HOST_DISKS_ACTION_ONLINE = "/host/disks/action/online";
const std::string REST_PATH_HOST_DISKS_ACTION_BATCHONLINE = "/host/disks/action/batchonline";
const std::string REST_PATH_HOST_THIRDPARTY_ACTION_FREEZE = "/host/thirdparty/action/freeze";
const std::string REST_PATH_HOST_THIRDPARTY_ACTION_UNFREEZE = "/host/thirdparty/action/unfreeze";
const std::string REST_PATH_HOST_THIRDPARTY_FREEZESTATE = "/host/thirdparty/freezestate";

// Service "device"; file-system freeze, thaw, freeze state: freeze supervision (freeze, thaw: shadow-copy worker).
const std::string REST_PATH_DEVICE_FILESYSTEMS = "/device/filesystems";
const std::string REST_PATH_DEVICE_FILESYSTEMS_ACTION_MOUNT = "/device/filesystems/action/mount";
const std::string REST_PATH_DEVICE_FILESYSTEMS_ACTION_BATCHMOUNT = "/device/filesystems/action/batchmount";
const std::string REST_PATH_DEVICE_FILESYSTEMS_ACTION_UNMOUNT = "/device/filesystems/action/unmount";
const std::string REST_PATH_DEVICE_FILESYSTEMS_ACTION_BATCHUNMOUNT = "/device/filesystems/action/batchunmount";
const std::string REST_PATH_DEVICE_FILESYSTEMS_ACTION_FREEZE = "/device/filesystems/action/freeze";
const std::string REST_PATH_DEVICE_FILESYSTEMS_ACTION_UNFREEZE = "/device/filesystems/action/unfreeze";
const std::string REST_PATH_DEVICE_FILESYSTEMS_FREEZESTATE = "/device/filesystems/freezestate";
const std::string REST_PATH_DEVICE_DRIVELETTER_ACTION_BATCHDEL = "/device/driveletter/action/batchdel";
const std::string REST_PATH_DEVICE_LVM_VGS = "/device/lvm/vgs";
const std::string REST_PATH_DEVICE_LVM_VGS_ACTION_EXPORT = "/device/lvm/vgs/action/export";
const std::string REST_PATH_DEVICE_LVM_VGS_ACTION_IMPORT = "/device/lvm/vgs/action/import";
const std::string REST_PATH_DEVICE_LVM_VGS_ACTION_ACTIVATE = "/device/lvm/vgs/action/activate";
const std::string REST_PATH_DEVICE_LVM_VGS_ACTION_DEACTIVATE = "/device/lvm/vgs/action/deactivate";
const std::string REST_PATH_DEVICE_LVM_VGS_LVS = "/device/lvm/vgs/lvs";
const std::string REST_PATH_DEVICE_LVM_ACTION_SCANDISKS = "/device/lvm/action/scandisks";
const std::string REST_PATH_DEVICE_ASMLIB = "/device/asmlib";
const std::string REST_PATH_DEVICE_UDEV_RULE = "/device/udev/rule";
const std::string REST_PATH_DEVICE_UDEV_BATCHRULES = "/device/udev/batchrules";
const std::string REST_PATH_DEVICE_RAW = "/device/raw";
const std::string REST_PATH_DEVICE_BATCHRAWS = "/device/batchraws";
const std::string REST_PATH_DEVICE_LINK = "/device/link";
const std::string REST_PATH_DEVICE_BATCHLINKS = "/device/batchlinks";
const std::string REST_PATH_DEVICE_PERMISSION = "/device/permission";
const std::string REST_PATH_DEVICE_MULTIPATH_BATCHRULES = "/device/multipath/batchrules";

// Service "oracle" (freeze, thaw, freeze state: freeze supervision), then a second "/cluster/action/start".
const std::string REST_PATH_ORACLE_DATABASES = "/oracle/databases";
const std::string REST_PATH_ORACLE_DATABASES_ACTION_START = "/oracle/databases/action/start";
const std::string REST_PATH_ORACLE_DATABASES_ACTION_STOP = "/oracle/databases/action/stop";
const std::string REST_PATH_ORACLE_ASM = "/oracle/asm";
const std::string REST_PATH_ORACLE_DATABASES_ACTION_TESTCONNECTION = "/oracle/databases/action/testconnection";
const std::string REST_PATH_ORACLE_TABLESPACE = "/oracle/tablespace";
const std::string REST_PATH_ORACLE_CLUSTERINFO = "/oracle/clusterinfo";
const std::string REST_PATH_ORACLE_PDBS = "/oracle/pdbs";
const std::string REST_PATH_ORACLE_PDBS_ACTION_START = "/oracle/pdbs/action/start";
const std::string REST_PATH_ORACLE_DATABASES_ACTION_GETLUNS = "/oracle/databases/action/getluns";
const std::string REST_PATH_ORACLE_DATABASES_ACTION_CHECKTHRESHOLD = "/oracle/databases/action/checkthreshold";
const std::string REST_PATH_ORACLE_DATABASES_ACTION_FREEZE = "/oracle/databases/action/freeze";
const std::string REST_PATH_ORACLE_DATABASES_ACTION_UNFREEZE = "/oracle/databases/action/unfreeze";
const std::string REST_PATH_ORACLE_DATABASES_ACTION_ARCHIVELOG = "/oracle/databases/action/archivelog";
const std::string REST_PATH_ORACLE_ACTION_STARTASMINSTANCE = "/oracle/action/startasminstance";
const std::string REST_PATH_ORACLE_ACTION_STOPASMINSTANCE = "/oracle/action/stopasminstance";
const std::string REST_PATH_ORACLE_DATABASES_FREEZESTATE = "/oracle/databases/freezestate";
const std::string REST_PATH_ORACLE_CLUSTER_ACTION_START = "/cluster/action/start";

// Service "exchange" ("dabases" as written); freeze, thaw, freeze state as for "sqlserver".
const std::string REST_PATH_EXCHANGE_DATABASES = "/exchange/databases";
const std::string REST_PATH_EXCHANGE_DATABASES_ACTION_GETLUNS = "/exchange/databases/action/getluns";
const std::string REST_PATH_EXCHANGE_DATABASES_ACTION_LOAD = "/exchange/databases/action/load";
const std::string REST_PATH_EXCHANGE_DATABASES_ACTION_DISMOUNT = "/exchange/databases/action/dismount";
const std::string REST_PATH_EXCHANGE_DATABASES_ACTION_CLEAR = "/exchange/databases/action/clear";
const std::string REST_PATH_EXCHANGE_DABASES_COPIES_STATES = "/exchange/dabases/copies/states";
const std::string REST_PATH_EXCHANGE_DABASES_COPIES_STATES_ACTION_SUSPEND = "/exchange/dabases/copies/states/action/suspend";
const std::string REST_PATH_EXCHANGE_DABASES_COPIES_STATES_ACTION_UPDATE = "/exchange/dabases/copies/states/action/update";
const std::string REST_PATH_EXCHANGE_DATABASES_COPIES_ACTION_TRANSLATE = "/exchange/databases/copies/action/translate";
const std::string REST_PATH_EXCHANGE_HOSTCONTROLLER_ACTION_START = "/exchange/hostcontroller/action/start";
const std::string REST_PATH_EXCHANGE_HOSTCONTROLLER_ACTION_STOP = "/exchange/hostcontroller/action/stop";
const std::string REST_PATH_EXCHANGE_DATABASES_ACTION_FREEZE = "/exchange/databases/action/freeze";
const std::string REST_PATH_EXCHANGE_DATABASES_ACTION_UNFREEZE = "/exchange/databases/action/unfreeze";
const std::string REST_PATH_EXCHANGE_DATABASES_FREEZESTATE = "/exchange/databases/freezestate";

// Service "vorn": replication pairs.
const std::string REST_PATH_VORN_DISCOVER = "/vorn/discover";
const std::string REST_PATH_VORN_CREATEPAIR = "/vorn/createpair";
const std::string REST_PATH_VORN_DELETEPAIR = "/vorn/deletepair";
const std::string REST_PATH_VORN_RESYNC = "/vorn/resync";
const std::string REST_PATH_VORN_CONFIGURE = "/vorn/configure";
const std::string REST_PATH_VORN_FAILOVER = "/vorn/failover";
const std::string REST_PATH_VORN_PAUSE = "/vorn/pause";
const std::string REST_PATH_VORN_RESUME = "/vorn/resume";
const std::string REST_PATH_VORN_QUERYPAIR = "/vorn/querypair";
const std::string REST_PATH_VORN_REPORT = "/vorn/report";
const std::string REST_PATH_VORN_DELETE = "/vorn/delete";
const std::string REST_PATH_VORN_ADD = "/vorn/add";

// Service "sqlserver"; freeze, thaw, freeze state: freeze supervision (freeze, thaw: shadow-copy worker).
const std::string REST_PATH_SQLSERVER_DATABASES = "/sqlserver/databases";
const std::string REST_PATH_SQLSERVER_DATABASES_ACTION_GETLUNS = "/sqlserver/databases/action/getluns";
const std::string REST_PATH_SQLSERVER_DATABASES_ACTION_START = "/sqlserver/databases/action/start";
const std::string REST_PATH_SQLSERVER_DATABASES_ACTION_STOP = "/sqlserver/databases/action/stop";
const std::string REST_PATH_SQLSERVER_DATABASES_ACTION_TESTCONNECTION = "/sqlserver/databases/action/testconnection";
const std::string REST_PATH_SQLSERVER_DATABASES_ACTION_FREEZE = "/sqlserver/databases/action/freeze";
const std::string REST_PATH_SQLSERVER_DATABASES_ACTION_UNFREEZE = "/sqlserver/databases/action/unfreeze";
const std::string REST_PATH_SQLSERVER_DATABASES_FREEZESTATE = "/sqlserver/databases/freezestate";

// Service "hana"; freeze, thaw, freeze state: freeze supervision.
const std::string REST_PATH_HANA_DATABASES = "/hana/databases";
const std::string REST_PATH_HANA_DATABASES_ACTION_START = "/hana/databases/action/start";
const std::string REST_PATH_HANA_DATABASES_ACTION_STOP = "/hana/databases/action/stop";
const std::string REST_PATH_HANA_DATABASES_ACTION_TESTCONNECTION = "/hana/databases/action/testconnection";
const std::string REST_PATH_HANA_DATABASES_ACTION_FREEZE = "/hana/databases/action/freeze";
const std::string REST_PATH_HANA_DATABASES_ACTION_UNFREEZE = "/hana/databases/action/unfreeze";
const std::string REST_PATH_HANA_DATABASES_FREEZESTATE = "/hana/databases/freezestate";
const std::string REST_PATH_HANA_DATABASES_ACTION_GETLUNS = "/hana/databases/action/getluns";

// Service "db2" (freeze, thaw, freeze state: freeze supervision), then "/cluster/resourceGroup/start",
// whose capital letter no lower-cased request path matches.
const std::string REST_PATH_DB2_DATABASES = "/db2/databases";
const std::string REST_PATH_DB2_DATABASES_ACTION_GETLUNS = "/db2/databases/action/getluns";
const std::string REST_PATH_DB2_DATABASES_ACTION_START = "/db2/databases/action/start";
const std::string REST_PATH_DB2_DATABASES_ACTION_STOP = "/db2/databases/action/stop";
const std::string REST_PATH_DB2_DATABASES_ACTION_TESTCONNECTION = "/db2/databases/action/testconnection";
const std::string REST_PATH_DB2_DATABASES_ACTION_FREEZE = "/db2/databases/action/freeze";
const std::string REST_PATH_DB2_DATABASES_ACTION_UNFREEZE = "/db2/databases/action/unfreeze";
const std::string REST_PATH_DB2_DATABASES_FREEZESTATE = "/db2/databases/freezestate";
const std::string REST_PATH_CLUSTER_RESOURCEGROUP_START = "/cluster/resourceGroup/start";

// Service "app"; freeze, unfreeze, unfreezeex and freeze state: freeze supervision (its own thaws use
// unfreezeex); freeze, unfreeze, unfreezeex and endbackup: shadow-copy worker.
const std::string REST_PATH_APP_APPLICATION = "/app/application";
const std::string REST_PATH_APP_ACTION_FREEZE = "/app/action/freeze";
const std::string REST_PATH_APP_ACTION_UNFREEZE = "/app/action/unfreeze";
const std::string REST_PATH_APP_ACTION_ENDBACKUP = "/app/action/endbackup";
const std::string REST_PATH_APP_ACTION_TRUNCATELOG = "/app/action/truncatelog";
const std::string REST_PATH_APP_FREEZESTATE = "/app/freezestate";
const std::string REST_PATH_APP_ACTION_UNFREEZEEX = "/app/action/unfreezeex";

// Service "sybase"; freeze, thaw, freeze state: freeze supervision.
const std::string REST_PATH_SYBASE_DATABASES_ACTION_START = "/sybase/databases/action/start";
const std::string REST_PATH_SYBASE_DATABASES_ACTION_STOP = "/sybase/databases/action/stop";
const std::string REST_PATH_SYBASE_DATABASES_ACTION_TESTCONNECTION = "/sybase/databases/action/testconnection";
const std::string REST_PATH_SYBASE_DATABASES_ACTION_FREEZE = "/sybase/databases/action/freeze";
const std::string REST_PATH_SYBASE_DATABASES_ACTION_UNFREEZE = "/sybase/databases/action/unfreeze";
const std::string REST_PATH_SYBASE_DATABASES_FREEZESTATE = "/sybase/databases/freezestate";

// Service "cluster".
const std::string REST_PATH_CLUSTER_ACTIVEHOST = "/cluster/activehost";
const std::string REST_PATH_CLUSTER_SERVICES = "/cluster/services";
const std::string REST_PATH_CLUSTER_ACTION_START = "/cluster/action/start";
const std::string REST_PATH_CLUSTER_RESOURCEGROUP_ACTION_START = "/cluster/resourcegroup/action/start";
const std::string REST_PATH_CLUSTER_RESOURCEGROUP_ACTION_STOP = "/cluster/resourcegroup/action/stop";

// Service "cache".
const std::string REST_PATH_CACHE_INSTANCES = "/cache/instances";
const std::string REST_PATH_CACHE_INSTANCES_ACTION_GETLUNS = "/cache/instances/action/getluns";
const std::string REST_PATH_CACHE_INSTANCES_ACTION_TESTCONNECTION = "/cache/instances/action/testconnection";

// Service "v1": alarms.
const std::string REST_PATH_V1_ALARMS_AGENT = "/v1/alarms/agent";
const std::string REST_PATH_V1_ALARMS_AGENT_ACTION_CLEAR = "/v1/alarms/agent/action/clear";

// Service "restore".
const std::string REST_PATH_RESTORE_BOOTDISK_X2C = "/restore/bootdisk/x2c";

// Key of the error code (a decimal string) in an error reply body, written by the error replies.
const std::string REST_KEY_ERROR_CODE = "errorCode";

// Secret-carrying request heads. The freeze supervision keeps the database user and password of a freeze
// with its watch (stored encrypted) and replays them to its internal requests; the others are not read.
const std::string FCGI_PARAM_HTTP_DBUSERNAME = "HTTP_DBUSERNAME";
const std::string FCGI_PARAM_HTTP_DBPASSWORD = "HTTP_DBPASSWORD";
const std::string FCGI_PARAM_HTTP_ASMUSERNAME = "HTTP_ASMUSERNAME";
const std::string FCGI_PARAM_HTTP_ASMPASSWORD = "HTTP_ASMPASSWORD";
const std::string FCGI_PARAM_HTTP_AUTHPASSWORD = "HTTP_AUTHPASSWORD";
const std::string FCGI_PARAM_HTTP_ENCRYPTPASSWORD = "HTTP_ENCRYPTPASSWORD";

// What an absent FastCGI parameter reads as (request wrapper getters), and the agent address of a trap
// receiver that means "send from any local address" (trap sender).
const std::string REST_VALUE_UNKNOWN = "Unknown";

// CGI parameters: the intake reads the client address, the request wrapper the URI and method, the body
// reader the length; CONTENT_LENGTH is also the length head of a JSON reply. QUERY_STRING is not read.
const std::string FCGI_PARAM_REMOTE_ADDR = "REMOTE_ADDR";
const std::string FCGI_PARAM_REQUEST_URI = "REQUEST_URI";
const std::string FCGI_PARAM_REQUEST_METHOD = "REQUEST_METHOD";
const std::string FCGI_PARAM_CONTENT_LENGTH = "CONTENT_LENGTH";
const std::string FCGI_PARAM_QUERY_STRING = "QUERY_STRING";

// Reply heads written by the response writer, and the request's content type (a request wrapper getter).
const std::string REST_HEAD_STATUS = "Status";
const std::string FCGI_PARAM_CONTENT_TYPE = "CONTENT_TYPE";
const std::string REST_HEAD_CONTENT_TYPE = "Content-Type";
const std::string REST_HEAD_CACHE_CONTROL = "Cache-Control";
const std::string REST_HEAD_CONTENT_ENCODING = "Content-Encoding";

// Authentication heads, read by the intake's authentication check (the key is a secret: wipe the copy).
const std::string FCGI_PARAM_HTTP_X_AUTH_USER = "HTTP_X_AUTH_USER";
const std::string FCGI_PARAM_HTTP_X_AUTH_KEY = "HTTP_X_AUTH_KEY";

// Further CGI parameters; the intake passes the client certificate's subject to the authentication check.
const std::string FCGI_PARAM_SERVER_ADDR = "SERVER_ADDR";
const std::string FCGI_PARAM_CLIENT_CERT_DN = "CLIENT_CERT_DN";

// Keys of scripted-application ("thirdparty") freeze bodies, read by the freeze supervision (the thaw
// script keys by nothing); the query keys also name the internal freeze-state query's parameters.
const std::string REST_PARAM_HOST_FREEZE_SCRIPT_FILENAME = "freezeFile";
const std::string REST_PARAM_HOST_FREEZE_SCRIPT_PARAM = "freezeParams";
const std::string REST_PARAM_HOST_UNFREEZE_SCRIPT_FILENAME = "unfreezeFile";
const std::string REST_PARAM_HOST_UNFREEZE_SCRIPT_PARAM = "unfreezeParam";
const std::string REST_PARAM_HOST_QUERY_SCRIPT_FILENAME = "queryFile";
const std::string REST_PARAM_HOST_QUERY_SCRIPT_PARAM = "queryParam";
const std::string REST_PARAM_HOST_FREEZE_TIMEOUT = "freezeTimeOut";
const std::string REST_ISUSERDEFINED_SCRIPT = "isUserDefined";

#endif  // CORV_INCLUDE_CORV_REST_H_
