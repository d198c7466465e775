// The cost every authenticated request pays: PBKDF2Hash against a direct OpenSSL
// call with the same parameters. PBKDF2Hash keeps HMAC's keyed states instead of
// re-keying per iteration, so it must never cost more than the direct call
// (time ratio PBKDF2Hash / direct at or below 1).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "corvguard/password_hash.h"

namespace {

const std::string kPassword = "Admin@123";
const std::string kSalt = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";

void BM_PBKDF2Hash(benchmark::State& state) {
  std::string hash;
  for (auto _ : state) {
    benchmark::DoNotOptimize(PBKDF2Hash(kPassword, kSalt, hash));
  }
}
BENCHMARK(BM_PBKDF2Hash)->Unit(benchmark::kMillisecond);

void BM_OpenSslPbkdf2Direct(benchmark::State& state) {
  unsigned char out[kPbkdf2HashBytes];
  for (auto _ : state) {
    benchmark::DoNotOptimize(PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()),
                                               reinterpret_cast<const unsigned char*>(kSalt.data()),
                                               static_cast<int>(kSalt.size()), kPbkdf2Iterations, EVP_sha256(),
                                               sizeof(out), out));
  }
}
BENCHMARK(BM_OpenSslPbkdf2Direct)->Unit(benchmark::kMillisecond);

}  // namespace
