#include "tools/corvrecord/layout.h"

#include <fnmatch.h>

namespace CorvRecord {

const char kScript[] = "bin/svc_remove.sh";
const char kRemover[] = "bin/corvrecord";
const char kStopTool[] = "bin/svc_halt.sh";
const char kProcsTool[] = "bin/corvprocs";

const std::vector<LayoutFolder>& Layout() {
  static const std::vector<LayoutFolder> layout = {
      {".", false, 0, ""},
      {"bin", false, 0, ""},
      {"bin/plugins", true, 0, "its plug-ins"},
      {"bin/nginx", true, 0, "nginx's files"},
      {"bin/nginx/conf", true, 0700, "nginx's configuration, certificate and key"},
      {"bin/nginx/logs", true, 0700, "nginx's logs"},
      {"bin/thirdparty", true, 0, "the scripts of third-party freezes"},
      {"bin/thirdparty/corv_user", true, 0, "the scripts of third-party freezes"},
      {"conf", true, 0700, "its configuration, password hash and key store"},
      {"log", true, 0700, "its logs"},
      {"db", true, 0700, "its database"},
      {"tmp", true, 0700, "its scratch files"},
      {"lib", false, 0, ""},
      {"lib/systemd", false, 0, ""},
      {"lib/systemd/system", false, 0, ""},
      {"lib/logrotate.d", false, 0, ""},
      {"lib/corvagent", true, 0, "its installation record"},
  };
  return layout;
}

// conf/: the configuration with the password hash, the plug-in manifest, the key store and its lock, the script
// signatures, the serial number and key passwords. bin/nginx/conf/: nginx's configuration, certificate, key (and
// the new key of a password change), key password, the password file of its start and the key store's backups.
// db/: the database with SQLite's journals. bin/nginx/logs/: nginx's logs with the rotation's copies and its pid
// file. bin/nginx/: nginx's temporary folders. log/: the programs' logs with their rotated copies and the log
// bundles. tmp/: the operator lock, the scripts' input and result files and a log bundle in the making. The root:
// the run command's marks.
const std::vector<RuntimeNames>& Runtime() {
  static const std::vector<RuntimeNames> runtime = {
      {"conf",
       "agent_cfg.xml|alarm_info.xml|pluginmgr.xml|script.sig|vlt_store.txt|vlt_store.txt.lock|vlt_config.txt|HostSN|"
       "cakey|openssl.cnf|HostAgentUser.key|HostAgentUser.pem|blockpump_cfg.xml"},
      {"bin/nginx/conf",
       "nginx.conf|server.crt|server.key|server_new.key|pkt_en.dat|key.pass|vlt_store_bak.txt|vlt_config_bak.txt"},
      {"db", "corvagent.db?(-journal|-wal|-shm)"},
      {"bin/nginx/logs", "@(access|error).log?(.+([0-9]))?(.gz)|nginx.pid"},
      {"bin/nginx", "@(client_body|fastcgi|proxy|uwsgi|scgi)_temp"},
      {"log",
       "@(corvagent|corvcli|corvsetup|corvsign|corvshft|corvvss|corvsvc|corvinput|privrun|crypto|monitor|keyedit|"
       "tallyview|coreswap|tapebridge).log?(.+([0-9]))|*.zip"},
      {"tmp", "corvadmin|input_tmp*|result_tmp*|RST*.txt|logbundle.??????"},
      {".", ".corvagent-run-root*"},
  };
  return runtime;
}

bool IsRuntimeName(const RuntimeNames& runtime, const std::string& name) {
  const std::string any = std::string("@(") + runtime.names + ")";
  for (const std::string& pattern : {any, "." + any + ".tmp??????", any + ".tmp"}) {
    if (::fnmatch(pattern.c_str(), name.c_str(), FNM_EXTMATCH) == 0) return true;
  }
  return false;
}

}  // namespace CorvRecord
