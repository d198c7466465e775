// Cipher text and HMAC blocks of the key-management component (prefix Xap).
//
// A cipher blob is self-describing: a 68-byte header (version, HMAC flag, domain,
// cipher algorithm, key id, KDF iterations, salt, IV, cipher length, reserved),
// the cipher data, and, when the flag is 1, an HMAC block (a 44-byte HMAC header
// and the MAC of the plaintext). Every integer is big-endian. Work keys are never
// stored: each is PBKDF2-SHA-256 of the master key's bytes with the header's salt
// and iteration count, and lives on the stack only while it is used.
//
//   offset  0 version          4 HMAC flag   8 domain   12 algorithm  16 key id
//          20 iterations      24 salt[16]   40 IV[16]  56 cipher length
//          60 reserved[8]     68 cipher data, then the HMAC block
//   HMAC header: 0 version  4 domain  8 algorithm  12 key id  16 iterations
//                20 salt[16]  36 reserved[8]  44 MAC
//
// A blob decrypts only when it is whole: the cipher data end where the HMAC
// block begins (or where the blob ends when there is none), and the HMAC block
// holds exactly one MAC. Reserved bytes are written as zeros and never read.
#ifndef VLT_XAP_CIPHER_H_
#define VLT_XAP_CIPHER_H_

#include <cstdint>

struct PyxContext;
struct XapKeyTypeList;

enum {
  XAP_VERSION_1 = 1,
  XAP_VERSION_2 = 2,
  XAP_CIPHER_HEADER_LEN = 68,
  XAP_CIPHER_HEADER_USED_LEN = 60,  // without the reserved bytes
  XAP_HMAC_HEADER_V1_LEN = 44,
  XAP_HMAC_HEADER_V1_USED_LEN = 36,
  XAP_HMAC_HEADER_V2_LEN = 70,
  XAP_HMAC_HEADER_V2_MAX_LEN = 582,  // with its salt extension
  XAP_SALT_LEN = 16,
  XAP_IV_ROOM = 16,
  XAP_MAX_MAC_LEN = 64,
  XAP_MAX_HMAC_BLOCK_LEN = 44 + 576,
  XAP_WORK_KEY_ROOM = 164,
  XAP_MAX_KDF_ITERATIONS = 100000,
  XAP_CIPHER_LEN_CONST_V1 = 84,
  XAP_CIPHER_LEN_CONST_V2 = 88,
  XAP_MK_HASH_LEN = 8,
  XAP_V2_SALT_TLV_TAG = 2,
};

#pragma pack(push, 1)
struct XapCipherHeader {
  uint32_t version;
  uint32_t hmacFlag;
  uint32_t domainId;
  uint32_t algId;
  uint32_t keyId;
  uint32_t iterations;
  uint8_t salt[XAP_SALT_LEN];
  uint8_t iv[XAP_IV_ROOM];
  uint32_t cipherLen;
  uint8_t reserve[8];
};
static_assert(sizeof(XapCipherHeader) == XAP_CIPHER_HEADER_LEN, "cipher header is 68 bytes");

struct XapHmacHeader {
  uint32_t version;
  uint32_t domainId;
  uint32_t algId;
  uint32_t keyId;
  uint32_t iterations;
  uint8_t salt[XAP_SALT_LEN];
  uint8_t reserve[8];
};
static_assert(sizeof(XapHmacHeader) == XAP_HMAC_HEADER_V1_LEN, "HMAC header is 44 bytes");

// Version 2: produced and read by no entry; only the file HMAC routines know it.
// A salt longer than 16 bytes continues in one TLV (tag 2, big-endian 32-bit
// length, value) right after the 70 bytes; extLen is that TLV's length.
struct XapHmacHeaderV2 {
  uint32_t version;
  uint32_t domainId;
  uint32_t algId;
  uint32_t keyId;
  uint32_t iterations;
  uint32_t kdfAlgId;
  uint8_t salt[XAP_SALT_LEN];
  uint8_t mkHash[XAP_MK_HASH_LEN];
  uint32_t extLen;
  uint8_t reserve[18];
};
static_assert(sizeof(XapHmacHeaderV2) == XAP_HMAC_HEADER_V2_LEN, "version-2 HMAC header is 70 bytes");
#pragma pack(pop)

// What one encryption uses.
struct XapEncryptParam {
  uint32_t domainId;
  uint32_t algId;
  uint32_t hmacFlag;  // 1 exactly when hmacAlgId != 0
  uint32_t hmacAlgId;
};

// Reverse every integer field while the byte-order flag is 0 (host order <->
// big-endian). Each is its own inverse.
void XapCipherHeaderByteOrder(XapCipherHeader* header);
void XapHmacHeaderByteOrder(XapHmacHeader* header);
void XapHmacHeaderV2ByteOrder(XapHmacHeaderV2* header);

// Length of a version's HMAC header; 0 when the component is not usable or the
// version is unknown.
uint32_t XapGetHmacLen(PyxContext* ctx, uint32_t version);
// Buffer that XapEncryptEx needs for plainLen bytes. 151 when the component is
// not usable ("XapGetHmacLen()=%lu"), the sum wraps, or cipherLen is null.
uint32_t XapGetCipherDataLen(PyxContext* ctx, uint32_t version, uint32_t plainLen, uint32_t* cipherLen);
// Kind, work-key length, IV length and MAC length of an algorithm; any out
// pointer may be null. 355 unknown id; 151 a length above its limit.
uint32_t XapGetAlgPropertyEx(PyxContext* ctx, uint32_t algId, uint32_t* kind, uint32_t* workKeyLen, uint32_t* ivLen,
                             uint32_t* macLen);

// A work key for a new header: the domain's active master key of the first key
// type of types that has one, fresh salt bytes (16) into salt, ivLen fresh bytes
// into iv (when ivLen > 0), PBKDF2-SHA-256 with 1 iteration into workKey
// (*workKeyLen bytes). keyId gets the master key's id.
uint32_t XapGetNewWorkKey(PyxContext* ctx, uint32_t domainId, const XapKeyTypeList* types, uint8_t* salt,
                          uint8_t* iv, uint32_t ivLen, uint8_t* workKey, uint32_t workKeyLen, uint32_t* keyId);
// The work key of an existing header: master key (domain, keyId), or by keyId and
// its 8-byte hash when hash is given; PBKDF2 with the algorithm that kdfIndex
// names (the KDF index byte of the algorithm tables: 1 = PBKDF2-SHA-256).
uint32_t GetWorkKeyByIDEx(PyxContext* ctx, uint32_t domainId, uint32_t keyId, uint32_t algId, const uint8_t* hash,
                          uint32_t hashLen, const uint8_t* salt, uint32_t saltLen, uint8_t* workKey,
                          uint32_t* workKeyLen, uint32_t iterations, uint8_t kdfIndex);

// Fills a header (host order) for a new blob and derives its cipher work key.
uint32_t XapFillCipherTextHeader(PyxContext* ctx, const XapEncryptParam* param, XapCipherHeader* header,
                                 uint8_t* workKey, uint32_t* workKeyLen, uint32_t* ivLen);
// Fills an HMAC header (host order, version 1) for the domain's active key and
// derives its 128-byte work key.
uint32_t XapFillHmacHeader(PyxContext* ctx, uint32_t domainId, uint32_t hmacAlgId, XapHmacHeader* header,
                           uint8_t* workKey, uint32_t* workKeyLen);
// HMAC block (header + MAC of data) into out; *outLen in: room, out: block length.
uint32_t XapComputeHmac(PyxContext* ctx, uint32_t domainId, uint32_t hmacAlgId, const uint8_t* data,
                        uint32_t dataLen, uint32_t version, uint8_t* out, uint32_t* outLen);
// Checks the HMAC block against the plaintext; 0 when it matches.
uint32_t XapVerifyHmac(PyxContext* ctx, uint32_t domainId, const uint8_t* plain, uint32_t plainLen,
                       const uint8_t* block, uint32_t blockLen);
// Decrypts a blob in the given domain (which its header must name).
uint32_t XapDecryptInternal(PyxContext* ctx, uint32_t domainId, const uint8_t* cipher, uint32_t cipherLen,
                            uint8_t* plain, uint32_t* plainLen);

// ---- file HMAC ----

// The HMAC attribute of a version: fills header[0, *length) (44 bytes for version
// 1) for the domain's active key, big-endian.
uint32_t XapGetHmacAlgAttrInternal(PyxContext* ctx, uint32_t domainId, uint32_t hmacAlgId, uint32_t version,
                                   uint8_t* header, uint32_t* length);
// MAC of the file under the work key the header names; header is a version-1
// attribute (headerLen 44) or a version-2 header with its extension.
uint32_t XapFileHmac(PyxContext* ctx, uint32_t domainId, const char* path, const uint8_t* header,
                     uint32_t headerLen, uint8_t* mac, uint32_t* macLen);
uint32_t XapVerifyFileHmacInternal(PyxContext* ctx, uint32_t domainId, const char* path, const uint8_t* header,
                                   uint32_t headerLen, const uint8_t* mac, uint32_t macLen);

#endif  // VLT_XAP_CIPHER_H_
