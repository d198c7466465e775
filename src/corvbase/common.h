// Start-up of the utility library in corvagent.
#ifndef CORVBASE_COMMON_H_
#define CORVBASE_COMMON_H_

#include <string>

// Sets up, in this order: the installation root (CPath::Init with programPath), the
// agent's log "corvagent.log" in the log folder, the configuration file
// conf/agent_cfg.xml, and the agent's database db/corvagent.db. 0, or the code of
// the first step that failed, which is logged (to standard error when the log
// itself could not be set up).
int InitCommonModules(const std::string& programPath);

#endif  // CORVBASE_COMMON_H_
