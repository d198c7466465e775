// Domains and master keys of the security library.
//
// Two domains of the key-management component are used: domain 0, declared by
// the component itself, whose master keys it generates; and the private domain 2,
// declared here after every initialisation, into which the operator imports
// master keys of their own. The process's current domain is the one every new
// encryption and file HMAC uses: 0 until the library sees that domain 2 holds a
// master key, 2 from then on. It never goes back (not even at finalisation).
//
// Results: 0 success, -1 failure, unless stated.
#ifndef CORVGUARD_VLT_DOMAIN_H_
#define CORVGUARD_VLT_DOMAIN_H_

#include <cstdint>
#include <string>

constexpr uint32_t kVltDefaultDomain = 0;
constexpr uint32_t kVltPrivateDomain = 2;
constexpr uint16_t kVltPrivateKeyType = 3;
constexpr uint32_t kVltPrivateKeyLen = 111;  // governs generated keys only
constexpr uint32_t kVltPrivateKeyLifeDays = 180;
// Bounds of an operator master key.
constexpr size_t kExtMkMinLen = 32;
constexpr size_t kExtMkMaxLen = 112;
constexpr uint32_t kExtMkMinDays = 30;
constexpr uint32_t kExtMkMaxDays = 3650;

// The domain new blobs and file HMACs are made in (0 or 2).
uint32_t GetCurrentDomain();

// Declares domain 2 (keys registered by the application) and its key type
// {3, 111, 180 days} in the running component; an existing key type counts as
// success.
int RegisterPrivateDomain();

// Makes domain 2 current once it holds a master key. Always 0.
int GetExternalDomainInfo();

// 1 when domain 2 holds at least one master key, else 0. domain appears only in
// the first (debug) log line.
int CheckIfDomainExists(const uint32_t& domain);

// Registers key (32 to 112 raw bytes) as the new active master key of domain 2
// with a life of days (30 to 3650), replacing the life of key type 3, and makes
// domain 2 current. The new key id is the highest in the domain + 1, or 0 for
// the first key. -1, or the component's code when the activation fails.
int RegisterExternalMk(const std::string& key, const uint32_t& days);

// Creates and activates a new master key in every domain whose keys the
// component generates.
int CreateInternalMK();

// Tests only: puts the current domain back, as a new process would start.
void SetCurrentDomainForTest(uint32_t domain);

#endif  // CORVGUARD_VLT_DOMAIN_H_
