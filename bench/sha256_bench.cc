/*
 * Measures SHA-256 throughput of x::crypto against OpenSSL's EVP interface on identical messages
 * from 64 bytes to 1 MiB. The registrations at the end supply the length, and each benchmark
 * builds its message before timing starts. Small sizes mostly show the fixed cost per digest,
 * large ones the hashing itself.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "x/crypto.h"

namespace {

std::vector<std::uint8_t> message_of(std::int64_t length) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  // The cast keeps the low eight bits, so the bytes run 7, 138, 13 and so on.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

// One whole digest per iteration: context set-up, one update, finish.
void BM_Sha256_Ours(benchmark::State& state) {
  const std::vector<std::uint8_t> message = message_of(state.range(0));
  for (auto _ : state) {
    x::crypto::SHA256 context;
    context.update(message);
    benchmark::DoNotOptimize(context.finalize());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Sha256_OpenSSL(benchmark::State& state) {
  const std::vector<std::uint8_t> message = message_of(state.range(0));
  // One context serves all iterations, as EVP_DigestInit_ex starts it afresh each time.
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sha256();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(context, md, nullptr);
    EVP_DigestUpdate(context, message.data(), message.size());
    EVP_DigestFinal_ex(context, digest, &digest_length);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_Sha256_Ours)->Arg(64)->Arg(1024)->Arg(16 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_Sha256_OpenSSL)->Arg(64)->Arg(1024)->Arg(16 * 1024)->Arg(1024 * 1024);
