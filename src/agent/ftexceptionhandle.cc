#include "agent/ftexceptionhandle.h"

FTExceptionHandle g_ftExceptionHandle;

FTExceptionHandle::FTExceptionHandle() {}

FTExceptionHandle::~FTExceptionHandle() {}

// Nothing is watched yet: no recorded freezes, no monitor thread.
int FTExceptionHandle::Init() { return 0; }

void FTExceptionHandle::MonitorFreezeOper(CRequestMsg* request) { (void)request; }

void FTExceptionHandle::UpdateFreezeOper(CRequestMsg* request, CResponseMsg* response) {
  (void)request;
  (void)response;
}
