#include "message/rest/message.h"

// Out of line so that the tables and type information of the message classes live
// in one place (the agent), from which dynamically loaded plug-ins resolve them.
CMessage::~CMessage() {}

CBasicReqMsg::~CBasicReqMsg() {}

CBasicRspMsg::~CBasicRspMsg() {}
