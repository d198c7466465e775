// General names shared by every program and library of the product: files,
// folders, programs, services, scripts, events and separators.
//
// Every unit of every deliverable includes this header. Each constant is a
// namespace-scope const object, so it has internal linkage: every unit holds
// its own copy, built from its literal before the unit's own globals (include
// the constants headers before defining globals that read them) and never
// changed. Read a constant only from the unit that built it while start-up
// runs; the order between units is not fixed.
//
// Several constants share a value (two "tmp", two "=", three "blockpump"):
// each stands for its own role, so code reads the constant of its role.
// Constants without a reader are still part of the vocabulary: the header is
// delivered whole, and every program holds the same values.
//
// Linux values: "/" separates paths, plug-ins end in ".so", product scripts
// are ".sh" files with the base names of the other platform's batch scripts,
// programs carry no ".exe". Windows-only paths ("C:\") are kept as words.
#ifndef CORV_INCLUDE_CORV_GENERAL_H_
#define CORV_INCLUDE_CORV_GENERAL_H_

#include <string>

// Script parameter prefixes: "NAME=" in front of a value on a script's command line. Read by nothing.
const std::string SCRIPT_PARAM_INSTNAME = "INSTNAME=";
const std::string SCRIPT_PARAM_DBNAME = "DBNAME=";
const std::string SCRIPT_PARAM_DBUSERNAME = "DBUSERNAME=";
const std::string SCRIPT_PARAM_DBPASSWORD = "DBPASSWORD=";
const std::string SCRIPT_PARAM_CLUSTERTYPE = "CLUSTERTYPE=";
const std::string SCRIPT_PARAM_RESGRPNAME = "RESGRPNAME=";
const std::string SCRIPT_PARAM_DEVGRPNAME = "DEVGRPNAME=";
const std::string SCRIPT_PARAM_TABLESPACENAME = "TABLESPACENAME=";
const std::string SCRIPT_PARAM_ISCLUSTER = "ISCLUSTER=";
const std::string SCRIPT_PARAM_CHECKTYPE = "CHECKTYPE=";
const std::string SCRIPT_PARAM_CLUSTERNAME = "CLUSTERNAME=";

// Shadow-copy writer names, each narrow and then UTF-16 (_W) with the same characters. Read by nothing.
const std::string VSS_WRITER_SQLSERVER = "SqlServerWriter";
const std::u16string VSS_WRITER_SQLSERVER_W = u"SqlServerWriter";
const std::string VSS_WRITER_EXCHANGE = "Microsoft Exchange Writer";
const std::u16string VSS_WRITER_EXCHANGE_W = u"Microsoft Exchange Writer";
const std::string VSS_WRITER_FILESYSTEM = "File System Writer";
const std::u16string VSS_WRITER_FILESYSTEM_W = u"File System Writer";

// Named events of the shadow-copy hand-over (UTF-16): the snapshot provider opens the first three during a commit.
const std::u16string VSS_EVENT_FROZEN_W = u"Global\\CORVVSSEvent-frozen";
const std::u16string VSS_EVENT_THAW_W = u"Global\\CORVVSSEvent-thaw";
const std::u16string VSS_EVENT_TIMEOUT_W = u"Global\\CORVVSSEvent-timeout";
const std::u16string VSS_EVENT_ENDBACKUP_W = u"Global\\CORVVSSEvent-endbackup";

// Display name of the agent (UTF-16). Read by nothing.
const std::u16string AGENT_DISPLAY_NAME_W = u"Corvane Agent";

// Separators and special characters. The trap-server list separator is read by the alarm records, the
// directive end by the nginx key-password update and corvcli, the signature separator by script signing.
const std::string WINDOWS_SYSTEM_DRIVE = "C:\\";
const std::string ALARM_TRAPSERVER_SEPARATOR = ",";
const std::string NGINX_DIRECTIVE_END = ";";
const std::string CHAR_COLON = ":";
const std::string CHAR_HYPHEN = "-";
const std::string CHAR_PLUS = "+";
const std::string CHAR_VERTICAL_LINE = "|";
const std::string CHAR_DOUBLE_VERTICAL_LINE = "||";
const std::string CHAR_AMPERSAND = "&";
const std::string CHAR_DOUBLE_AMPERSAND = "&&";
const std::string CHAR_SPACE = " ";
const std::string CHAR_EQUALS = "=";
const std::string CHAR_EQUALS_ENCODED = "%3D";
const std::string CHAR_LINE_FEED = "\n";
const std::string CHAR_QUOTE = "\"";
const std::string SCRIPT_SIGN_SEPARATOR = "=";  // between a script name and its HMAC in the signature file
const std::string CHAR_LESS_THAN = "<";
const std::string CHAR_GREATER_THAN = ">";
const std::string CHAR_GRAVE_ACCENT = "`";
const std::string CHAR_EXCLAMATION = "!";
const std::string CHAR_DOLLAR = "$";
const std::string CHAR_BACKSLASH = "\\";

// Log file names, one per program in the log folder. corvcli and corvshift read their own; corvcli names
// its collected log archives "sysinfo" + digits of the time + ".zip". The agent's log is set up elsewhere.
const std::string LOG_FILE_CORVAGENT = "corvagent.log";
const std::string LOG_FILE_PRIVRUN = "privrun.log";
const std::string LOG_FILE_CRYPTO = "crypto.log";
const std::string LOG_FILE_CORVVSS = "corvvss.log";
const std::string LOG_FILE_MONITOR = "monitor.log";
const std::string LOG_FILE_SERVICE_WRAPPER = "corvsvc.log";
const std::string LOG_FILE_KEYEDIT = "keyedit.log";
const std::string LOG_FILE_CORVCLI = "corvcli.log";
const std::string LOG_FILE_CONSOLE_INPUT = "corvinput.log";
const std::string LOG_FILE_SCRIPT_SIGN = "corvsign.log";
const std::string LOG_FILE_CORVSHIFT = "corvshft.log";
const std::string LOG_ARCHIVE_PREFIX = "sysinfo";
const std::string LOG_FILE_TALLYVIEW = "tallyview.log";
const std::string LOG_FILE_CORESWAP = "coreswap.log";
const std::string LOG_FILE_TAPEBRIDGE = "tapebridge.log";

// Program names and related words. corvcli passes COMPONENT_NAME_NGINX to the component start script.
const std::string PROGRAM_CORVAGENT = "corvagent";
const std::string PROGRAM_PRIVRUN = "privrun";
const std::string PROGRAM_CRYPTO = "crypto";
const std::string PROGRAM_MONITOR = "monitor";
const std::string PROGRAM_CORVNGINX = "corvnginx";
const std::string PROGRAM_SERVICE_WRAPPER = "corvsvc";
const std::string PROGRAM_KEYEDIT = "keyedit";
const std::string PROGRAM_CONSOLE_INPUT = "corvinput";
const std::string PROGRAM_BLOCKPUMP = "blockpump";
const std::string PROGRAM_SERVICE_TYPE = "serviceType";
const std::string COMPONENT_NAME_NGINX = "nginx";
const std::string IP_VERSION_IPV4_OR_IPV6 = "IP4ORIPV6";
const std::string IP_VERSION_IPV6 = "IPV6";

// Configuration and data file names. The configuration file is read by corvcli and corvshift, the plug-in
// manifest by the task pool, nginx.conf by the nginx password members and corvcli, the signature file by
// script signing, the two key-password files by corvcli (cakey also by corvshift).
const std::string AGENT_CFG_FILE_NAME = "agent_cfg.xml";
const std::string ALARM_INFO_FILE_NAME = "alarm_info.xml";
const std::string PLUGIN_CFG_FILE_NAME = "pluginmgr.xml";
const std::string NGINX_CONF_FILE_NAME = "nginx.conf";
const std::string SCRIPT_SIGN_FILE_NAME = "script.sig";
const std::string NGINX_KEY_PWD_FILE_NAME = "pkt_en.dat";  // in the nginx configuration folder
const std::string CA_KEY_PWD_FILE_NAME = "cakey";          // in the configuration folder
const std::string CA_CERT_FILE_NAME = "Quelon_Cloud_CA.cer";
const std::string AGENT_USER_KEY_FILE_NAME = "HostAgentUser.key";
const std::string AGENT_USER_CERT_FILE_NAME = "HostAgentUser.pem";
const std::string CFG_KEY_SSL_KEY_PASSWORD = "ssl_key_password";  // key under "Monitor" / "nginx"

// Commands, scripts and executables. corvcli runs the component start script to start nginx; log
// packaging and corvcli end archive names with LOG_ARCHIVE_SUFFIX.
const std::string CMD_START_NGINX = "startnginx";
const std::string CMD_CORVCLI = "corvcli";
const std::string SCRIPT_FIRSTBOOT = "firstboot.sh";
const std::string SCRIPT_DB2_PROBE = "Db2_probe.sh";
const std::string SCRIPT_COMPONENT_START = "svc_launch.sh";
const std::string SCRIPT_COMPONENT_STOP = "svc_halt.sh";
const std::string SCRIPT_ADDR_KIND = "addrkind.sh";
const std::string LOG_ARCHIVE_SUFFIX = ".zip";
const std::string EXE_CORVCLI = "corvcli";

// Directory names below the installation root, read by the installation-path getters (and the nginx
// configuration folder by corvcli, the third-party folder by script execution). The S* getters read
// constants of their own with the same values.
const std::string TMP_DIR_NAME = "tmp";
const std::string CONF_DIR_NAME = "conf";
const std::string BIN_DIR_NAME = "bin";
const std::string LIB_DIR_NAME = "lib";
const std::string PLUGINS_DIR_NAME = "plugins";
const std::string LOG_DIR_NAME = "log";
const std::string STMP_DIR_NAME = "tmp";
const std::string SBIN_DIR_NAME = "bin";
const std::string SLOG_DIR_NAME = "log";
const std::string TMZ_USER_DIR_NAME = "tmz_user";
const std::string THIRDPARTY_DIR_NAME = "thirdparty";
const std::string DB_DIR_NAME = "db";
const std::string NGINX_DIR_NAME = "nginx";
const std::string NGINX_LOGS_DIR_NAME = "logs";
const std::string NGINX_CONF_DIR_NAME = "conf";
const std::string CORV_USER_DIR_NAME = "corv_user";
const std::string SAMPLE_DIR_NAME = "sample";

// Flags. The third-party file-path getter takes "1" for a user-defined script (the third-party folder
// itself) and "0" for a product script (its corv_user folder); script signing passes "0".
const std::string THIRDPARTY_FLAG_NOT_USER_DEFINED = "0";
const std::string THIRDPARTY_FLAG_USER_DEFINED = "1";
const std::string FLAG_LINE_FEED = "\n";
const std::string FLAG_SEMICOLON = ";";

// Service names and service verbs. The agent runs under SERVICE_NAME_AGENT (also read by the agent restart
// and corvcli); corvcli queries and controls the monitor and nginx services. The verbs are read by nothing.
const std::string SERVICE_NAME_MONITOR = "CorvMonitor";
const std::string SERVICE_NAME_AGENT = "CorvAgent";
const std::string SERVICE_NAME_NGINX = "CorvNginx";
const std::string SERVICE_VERB_INSTALL = "install";
const std::string SERVICE_VERB_UNINSTALL = "uninstall";
const std::string SERVICE_VERB_RUN = "run";

// Process identifier files. Read by nothing.
const std::string PID_FILE_CORVAGENT = "corvagent.pid";
const std::string PID_FILE_NGINX = "nginx.pid";
const std::string PID_FILE_MONITOR = "monitor.pid";

// Further names. The host serial number file (configuration folder) is written by corvcli and read by the
// trap senders; the attachment keys by the attachment reply; the loopback address by corvcli's listen
// address change; PATH_SEPARATOR by every installation-path getter and corvcli; LIB_SUFFIX by the plug-in
// loader ("<name>-<version>.so", or "<name>.so" for an empty version).
const std::string HOST_SN_FILE_NAME = "HostSN";
const std::string WINDOWS_DEFAULT_USER_DIR = "C:\\Users\\Default\\";
const std::string REST_PARAM_ATTACHMENT_NAME = "attachmentName";
const std::string REST_PARAM_ATTACHMENT_PATH = "attachmentPath";
const std::string DIGIT_ONE = "1";
const std::string DIGIT_TWO = "2";
const std::string CERT_SUBJECT_CN_PREFIX = "CN=";
const std::string CLIENT_CERT_NAME = "Halvard Tamsin Client Cert";
const std::string BLOCKPUMP_NAME = "blockpump";
const std::string BLOCKPUMP_CFG_FILE_NAME = "blockpump_cfg.xml";
const std::string BLOCKPUMP_PROCESS_NAME = "blockpump";
const std::string LOOPBACK_IPV4_ADDR = "127.0.0.1";
const std::string PATH_SEPARATOR = "/";
const std::string LIB_SUFFIX = ".so";
const std::string TRELK_DEVICE_PATH = "\\\\.\\TrelkDev";

#endif  // CORV_INCLUDE_CORV_GENERAL_H_
