// The agent's test-only settings: numbers in its environment that the end-to-end
// tests set to see in seconds what takes minutes (the freeze monitor's pauses,
// the hung-call time, the interval of the limit on peers' log lines, an early
// log rotation). Built
// only into an agent configured with CORV_TEST_SETTINGS; every caller stands
// inside #ifdef CORV_TEST_SETTINGS, so any other build reads none of them.
#ifndef AGENT_TEST_SETTINGS_H_
#define AGENT_TEST_SETTINGS_H_

#ifdef CORV_TEST_SETTINGS
// The decimal number of the variable name when it lies within least to most
// (least at 1 or more); 0 when the variable is unset, empty, not a decimal number
// or out of that range, which leaves the setting as it is.
unsigned long long GetTestSetting(const char* name, unsigned long long least, unsigned long long most);
#endif

#endif  // AGENT_TEST_SETTINGS_H_
