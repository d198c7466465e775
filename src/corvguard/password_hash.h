// Password hashing, random bytes and salts for every program of the product.
//
// Stateless and reentrant; none of these needs the key-management component.
//   password hash: Base64 of PBKDF2-HMAC-SHA-256 (50000 iterations, 64 bytes), 88 characters
//   salt:          Base64 of 30 random bytes with every zero byte made 0x30, 40 characters
//   SHA-256 text:  lowercase hexadecimal of the digest, 64 characters
#ifndef CORVGUARD_PASSWORD_HASH_H_
#define CORVGUARD_PASSWORD_HASH_H_

#include <cstdint>
#include <string>

// Salts longer than this are refused by PBKDF2Hash.
constexpr size_t kMaxSaltLen = 40;
constexpr int kPbkdf2Iterations = 50000;
constexpr int kPbkdf2HashBytes = 64;
constexpr int kSaltRandomBytes = 30;

// hash = Base64(PBKDF2-HMAC-SHA-256(password, salt text as stored)). 0 ok, -1 failure
// (salt over 40 bytes, derivation failed); hash is untouched on failure.
int PBKDF2Hash(const std::string& password, const std::string& salt, std::string& hash);

// A fresh 40-character salt. 0 ok, -1 when no random bytes could be had (salt untouched).
int GenRandomSalt(std::string& salt);

// Fills buffer[0, length) with random bytes from the kernel. 0 ok, -1 failure.
int GetRandom(unsigned char* buffer, int length);

// Replaces every zero byte among the first length bytes by 0x30.
void FormatRandBytes(unsigned char* buffer, int length);

// hash = lowercase hex SHA-256 of text[0, length). room is the size granted to the
// 65-byte text (64 digits and a terminating zero): below 65 fails with -1.
int GetSha256Hash(const std::string& text, uint64_t length, std::string& hash, uint64_t room);

// The bytes as text, up to the first zero byte; empty for a null pointer, a negative
// length or a length above 128.
std::string uchar2str(const unsigned char* bytes, int length);

#endif  // CORVGUARD_PASSWORD_HASH_H_
