// Component state: the start-up, release and reset steps behind the life-cycle
// entries, and the checks every entry makes. Internal to the component.
#ifndef VLT_VLT_STATE_H_
#define VLT_VLT_STATE_H_

#include <cstdint>

#include "pyx_context.h"

// 0 when an entry may run; 151 no context, 156 not registered, 155 ("VLT not
// running.") no locks, 157 multi-instance flag of 2 or more.
uint32_t PyxCheckUsable(PyxContext* ctx);
// 1 when the component's locks exist, else "VLT not running." and 0.
int CheckVltInitialized(PyxContext* ctx);
// 0 when running with a key store and a configuration; 270, 283, 284 otherwise.
uint32_t CheckMemRunning(PyxContext* ctx);

// Checks the initialise record: 0, 151, 254 or 279.
uint32_t CheckKsfFilePathName(PyxContext* ctx, const PyxInitParam* param);
// Records role, options and own copies of the key-store names; sets the state.
uint32_t PriVltSysInit(PyxContext* ctx, uint32_t state, const PyxInitParam* param);
// Start-up under thread locks 0, 1 and 3 when takeLocks is 1. State 2 on success;
// on a failure after the record check everything is released and the state is 1.
uint32_t VltInitializeEx(PyxContext* ctx, const PyxInitParam* param, uint32_t takeLocks);
// Release under all locks (no force).
uint32_t VltFinalizeEx(PyxContext* ctx);
// Releases and starts again with the saved parameters; overrides (may be null)
// replace the hardware options.
uint32_t VltResetEx(PyxContext* ctx, const PyxInitParam* overrides);
// Releases the key store, configuration and system state, wipes the process mask.
// Does nothing more than take and release the locks unless running or forced.
uint32_t VltReleaseAll(PyxContext* ctx, uint32_t lockFlag, uint32_t forceFlag, uint32_t removeHardKey);
// Copies of the key-store names for a reset; 51 when a copy fails.
uint32_t CopyKsfNamesForReset(PyxContext* ctx, char* names[PYX_KSF_COUNT]);
void FreeKsfNames(PyxContext* ctx, char* names[PYX_KSF_COUNT]);

// Builds the configuration and loads the current key store (the last start-up
// step). The key-store layer is not part of this build: the step answers 283.
uint32_t MemLoadDataEx(PyxContext* ctx, uint32_t role, const PyxInitParam* param);

// The load step that start-up runs, MemLoadDataEx by default. Tests put their own
// in place to drive the life cycle; null restores the default. Returns the
// previous one.
typedef uint32_t (*VltKsfLoaderFn)(PyxContext* ctx, uint32_t role, const PyxInitParam* param);
VltKsfLoaderFn VltSetKsfLoader(VltKsfLoaderFn loader);

#endif  // VLT_VLT_STATE_H_
