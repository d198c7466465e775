#include "crypto_facade.h"

int InitCrypt(unsigned int role) {
  (void)role;
  return 0;
}
