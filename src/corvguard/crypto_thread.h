// Per-process set-up for cryptographic work on several threads. OpenSSL 3 needs
// no locking callbacks; the set-up only holds one lock and one counter for the
// library, from program start to program end.
#ifndef CORVGUARD_CRYPTO_THREAD_H_
#define CORVGUARD_CRYPTO_THREAD_H_

namespace CorvGuard {

// Creates the lock and the counter (0). 1 ready (also when already set up), 0
// when memory cannot be had (nothing is left allocated). Called once before
// InitCrypt; callers do not look at the result.
int CryptoThreadSetup();

// Destroys what CryptoThreadSetup created, if anything, and logs that the
// environment was cleaned up.
void CryptoThreadCleanup();

// 1 between a successful set-up and the clean-up.
int CryptoThreadIsSetUp();

}  // namespace CorvGuard

#endif  // CORVGUARD_CRYPTO_THREAD_H_
