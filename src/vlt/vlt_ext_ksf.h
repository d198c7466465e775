// The extended key-pair part of a store, as far as the rest of the component
// needs it: freeing and copying it with its store, the key-pair count that the
// key limit includes, the checks the domain operations make, and the reader,
// writer and import hooks of the key-store file. A store carries key pairs only
// when they were imported from an extended key-store file, which this system
// never configures: every store here has an empty extended part.
#ifndef VLT_VLT_EXT_KSF_H_
#define VLT_VLT_EXT_KSF_H_

#include <cstdint>

#include "vlt_ksf_mem.h"

struct PyxContext;
struct VltKsfStream;

void FreeExtPart(PyxContext* ctx, VltKsfExtPart* part);
// Deep copy; 0 or 51.
uint32_t CloneExtKsfMem(PyxContext* ctx, const VltKsfExtPart* source, VltKsfExtPart* copy);
// Key pairs of the key-pair file with tag 4 (counted against the key limit).
int32_t VltLumoKeyCount(const VltKsfMem* store);
// 1 when a key-pair file of the store holds at least one key pair (the store is
// then written with an extended part).
int VltExtPartHasKeyPair(const VltKsfMem* store);
// Master keys + key pairs + addCount must not exceed the maximum key count; 0 or
// 267 ("mkCount(%d) + lumoKeyCount(%d) + addCount(%d) cannot over %d").
uint32_t MkCountCheck(PyxContext* ctx, const VltKsfMem* store, int32_t addCount);
// Key pairs of a domain left in the store must have its domainKeyFrom; 0 or 276.
uint32_t CheckResidualLumoKeyInDomain(PyxContext* ctx, const VltKsfMem* store, const VltDomainCfg* domain);
// 1 with the key class of the first key pair of the domain (1 for type 4, 2
// otherwise) when the store holds one; 0 when it holds none.
int FindLumoKeyClass(const VltKsfMem* store, uint32_t domainId, int* keyClass);

// Start-up import from the extended key-store files; none are configured here.
uint32_t VltImportExtKsf(PyxContext* ctx, VltKsfMem* store, uint32_t* changed);
// Reads the extended part after the body (second running digest only). Nothing
// when hasExtKsf is not 1 or no bytes follow the body.
uint32_t VltReadExtKsf(PyxContext* ctx, VltKsfStream* stream, const VltKsfRk* rk, const uint8_t* rmk,
                       VltKsfMem* target, int* extRead, const char* label);
// Writes the extended part when the record being written has hasExtKsf 1.
uint32_t VltWriteExtKsf(PyxContext* ctx, VltKsfStream* stream, VltKsfMem* store, const VltKsfRk* rk,
                        const uint8_t* rmk, const char* caller);

#endif  // VLT_VLT_EXT_KSF_H_
