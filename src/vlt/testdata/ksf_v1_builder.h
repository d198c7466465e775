// Builds a version-1 key-store file byte by byte, independently of the
// component's writer (which never creates version 1): fixed materials, salt,
// IVs, dates and keys, so that the result is the same on every run and can be
// compared with the committed fixture.
#ifndef VLT_TESTDATA_KSF_V1_BUILDER_H_
#define VLT_TESTDATA_KSF_V1_BUILDER_H_

#include <cstdint>
#include <vector>

namespace ksffixture {

// Keys of the version-1 fixture: domain 0 key 1 (32 bytes, cipher algorithm
// stored as 0, cipher length in host order) and domain 2 key 0 (48 bytes,
// algorithm 7, cipher length stored big-endian, as some writers did).
std::vector<uint8_t> V1Key0();
std::vector<uint8_t> V1Key1();
constexpr uint32_t kV1UpdateCounter = 7;
constexpr uint32_t kV1SharedUpdateCounter = 5;
constexpr uint32_t kV1RmkIter = 1000;

std::vector<uint8_t> BuildV1Store();

// The key of the version-2 fixture's registered key (domain 2, key id 0).
std::vector<uint8_t> V2RegisteredKey();

}  // namespace ksffixture

#endif  // VLT_TESTDATA_KSF_V1_BUILDER_H_
