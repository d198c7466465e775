// Encryption facade of the security library: start-up of the key management.
#ifndef CORVGUARD_CRYPTO_FACADE_H_
#define CORVGUARD_CRYPTO_FACADE_H_

// Starts the security library for the calling program (role 1 for every program
// of the product). 0 on success.
//
// Interim: the key-management component is not built yet, so this does nothing
// and answers 0. Nothing in the agent encrypts or decrypts until it is.
int InitCrypt(unsigned int role);

#endif  // CORVGUARD_CRYPTO_FACADE_H_
