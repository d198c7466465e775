// Section and key names of the configuration file "agent_cfg.xml" (its file
// name, and the key "ssl_key_password", are in corv_general.h). Compiled into
// every deliverable. Callers always pass these constants to the configuration
// parser, section first, then subsection, then key; never a literal.
//
// Each section constant is followed by the keys defined after it. That is an
// order only: the section a key is read under is fixed by its reader
// ("taskpoll_worker_count" is read under "System").
//
// Keys in use, with their readers:
//   System/port                   FastCGI listening port, read once at agent start-up
//   System/name, System/hash      agent user and password hash: authentication, password members
//   System/sl                     salt of that hash (written before the hash)
//   System/taskpoll_worker_count  worker count of the task pool (30 when missing)
//   Monitor/nginx/ssl_key_password  encrypted nginx key password: corvcli only
//   SNMP/*                        trap sender, alarm configuration, corvshift (two passwords encrypted)
//   Backup/tmz_server_user, Backup/tmz_server_pwd  backup-server login (password encrypted)
// Every other name is vocabulary that nothing in these programs reads.
#ifndef CORV_INCLUDE_CORV_CONFIG_NAMES_H_
#define CORV_INCLUDE_CORV_CONFIG_NAMES_H_

#include <string>

// Section "System" and its keys: the agent's own settings and the agent user's login.
const std::string CFG_SECTION_SYSTEM = "System";
const std::string CFG_KEY_DRM_IP = "drm_ip";
const std::string CFG_KEY_DRM_PORT = "drm_port";
const std::string CFG_KEY_DRM_PERIOD = "drm_period";
const std::string CFG_KEY_PORT = "port";
const std::string CFG_KEY_LOG_LEVEL = "log_level";
const std::string CFG_KEY_LOG_COUNT = "log_count";
const std::string CFG_KEY_LOG_MAX_SIZE = "log_max_size";
const std::string CFG_KEY_LOG_KEEP_TIME = "log_keep_time";
const std::string CFG_KEY_LOG_CACHE_THRESHOLD = "log_cache_threshold";
const std::string CFG_KEY_NAME = "name";  // the agent user's name
const std::string CFG_KEY_SL = "sl";      // salt of the agent password hash
const std::string CFG_KEY_HASH = "hash";  // agent password hash
const std::string CFG_KEY_DOMAIN_NAME = "domain_name";
const std::string CFG_KEY_SECURE_CHANNEL = "secure_channel";
const std::string CFG_KEY_ALGORITHM_SUITE = "algorithm_suite";

// Section "Monitor", its keys and the subsection names "corvagent" and "nginx" (corvcli reads and writes
// Monitor / nginx / ssl_key_password); MONITOR_INTERVAL_2 is a second constant of the same key name.
const std::string CFG_SECTION_MONITOR = "Monitor";
const std::string CFG_KEY_RETRY_TIME = "retry_time";
const std::string CFG_KEY_MONITOR_INTERVAL = "monitor_interval";
const std::string CFG_SUBSECTION_CORVAGENT = "corvagent";
const std::string CFG_SUBSECTION_NGINX = "nginx";
const std::string CFG_KEY_MONITOR_INTERVAL_2 = "monitor_interval";
const std::string CFG_KEY_HANDLE_COUNT = "handle_count";
const std::string CFG_KEY_PM_SIZE = "pm_size";
const std::string CFG_KEY_VM_SIZE = "vm_size";
const std::string CFG_KEY_CPU_USAGE = "cpu_usage";
const std::string CFG_KEY_TMPFILE_SIZE = "tmpfile_size";

// Section "SNMP" and its keys: the SNMPv3 trap settings, read by the trap sender and alarm configuration.
const std::string CFG_SECTION_SNMP = "SNMP";
const std::string CFG_KEY_PRIVATE_PASSWORD = "private_password";  // encrypted string
const std::string CFG_KEY_PRIVATE_PROTOCOL = "private_protocol";
const std::string CFG_KEY_AUTH_PASSWORD = "auth_password";  // encrypted string
const std::string CFG_KEY_AUTH_PROTOCOL = "auth_protocol";
const std::string CFG_KEY_SECURITY_NAME = "security_name";
const std::string CFG_KEY_CONTEXT_NAME = "context_name";
const std::string CFG_KEY_ENGINE_ID = "engine_id";
const std::string CFG_KEY_SECURITY_LEVEL = "security_level";
const std::string CFG_KEY_SECURITY_MODEL = "security_model";
const std::string CFG_KEY_FREEZE_INTERVAL_TIME = "freeze_interval_time";
const std::string CFG_KEY_AUTH_TYPE = "auth_type";
const std::string CFG_KEY_SIGN_IGNORE = "sign_ignore";

// Section "Backup" and its keys; the backup-server login is read by the admin user lookup.
const std::string CFG_SECTION_BACKUP = "Backup";
const std::string CFG_KEY_LINK_TMZ_SERVER_NIC = "link_tmz_server_nic";
const std::string CFG_KEY_TMZ_SERVER_IP = "tmz_server_ip";
const std::string CFG_KEY_TMZ_SERVER_AUTH_PORT = "tmz_server_auth_port";
const std::string CFG_KEY_TMZ_SERVER_PORT = "tmz_server_port";
const std::string CFG_KEY_TMZ_SERVER_USER = "tmz_server_user";
const std::string CFG_KEY_TMZ_SERVER_PWD = "tmz_server_pwd";  // encrypted string
const std::string CFG_KEY_BACKUP_ROLE = "backup_role";
const std::string CFG_KEY_CHECK_CONN_TIME = "check_conn_time";
const std::string CFG_KEY_PROGRESS_INTERVAL = "progress_interval";
const std::string CFG_KEY_ARCHIVE_THRESHOLD = "archive_threshold";
const std::string CFG_KEY_ARCHIVE_THREAD_TIMEOUT = "archive_thread_timeout";
const std::string CFG_KEY_MAX_CHUNK_NUMBER = "max_chunk_number";
const std::string CFG_KEY_ALLOCATED_BLOCK_CHUNKSIZE = "allocated_block_chunksize";

// Section "BlockPump" and its keys; the task pool reads taskpoll_worker_count under "System".
const std::string CFG_SECTION_BLOCKPUMP = "BlockPump";
const std::string CFG_KEY_CHUNK_SIZE = "chunkSize";
const std::string CFG_KEY_IS_ENABLE_SSL = "isEnableSSL";
const std::string CFG_KEY_IS_ENABLE_ADVANCED = "isEnableAdvanced";
const std::string CFG_KEY_TASKPOLL_WORKER_COUNT = "taskpoll_worker_count";
const std::string CFG_KEY_OXU_GID = "oxu_gid";
const std::string CFG_KEY_THREAD_TIMEOUT = "thread_timeout";
const std::string CFG_KEY_THREAD_SLEEP_MILLISECONDS = "thread_sleep_milliseconds";
const std::string CFG_KEY_VDDKAPI_TIMEOUT = "vddkapi_timeout";
const std::string CFG_KEY_CHECK_CERT_CYCLE = "check_cert_cycle";
const std::string CFG_KEY_WARNING_TIME = "warning_time";

// Section "Security" and its keys. Read by nothing.
const std::string CFG_SECTION_SECURITY = "Security";
const std::string CFG_KEY_ALARM_ID = "alarm_id";
const std::string CFG_KEY_CA_INFO = "ca_info";
const std::string CFG_KEY_SSL_CERT = "ssl_cert";
const std::string CFG_KEY_SSL_KEY = "ssl_key";
const std::string CFG_KEY_CERT = "cert";
const std::string CFG_KEY_TASK_EXPIRE_DAYS = "task_expire_days";
const std::string CFG_KEY_API_INVOKING_TIME_INTERVAL = "api_invoking_time_interval";
const std::string CFG_KEY_SYSTEM_VIRT = "system_virt";
const std::string CFG_KEY_PROGRESS_QUERY_TIME_INTERVAL = "progress_query_time_interval";
const std::string CFG_KEY_VYK_CLUSTER_NAME = "vyk_cluster_name";
const std::string CFG_KEY_CREATE_SNAPSHOT_TIMEOUT = "create_snapshot_timeout";
const std::string CFG_KEY_MAX_OBJS_FOR_SNAPSHOT = "max_objs_for_snapshot";
const std::string CFG_KEY_XBSA_PROVIDER = "xbsa_provider";

// Section "Thrift" and its keys. Read by nothing.
const std::string CFG_SECTION_THRIFT = "Thrift";
const std::string CFG_KEY_THRIFT_SSL_SWITCH = "thrift_ssl_switch";
const std::string CFG_KEY_THRIFT_SERVER_PORT = "thrift_server_port";
const std::string CFG_KEY_THRIFT_MAX_THREAD_SIZE = "thrift_max_thread_size";

#endif  // CORV_INCLUDE_CORV_CONFIG_NAMES_H_
