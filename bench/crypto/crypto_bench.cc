// Throughput of the primitives on packet and handshake paths, next to the libraries' raw
// interfaces, to keep the wrappers honest (ChaCha20-Poly1305 must cost no more than raw EVP, whose
// per-call lookups it skips) and to justify the implementation choices (OpenSSL over libsodium for
// ChaCha20-Poly1305, libb2 over OpenSSL for BLAKE2s).
#include <benchmark/benchmark.h>
#include <blake2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "base/crypto/blake2s.h"
#include "base/crypto/chacha20poly1305.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hkdf.h"
#include "base/crypto/random.h"
#include "base/crypto/secretbox.h"
#include "base/crypto/x25519.h"
#include "base/crypto/xchacha20poly1305.h"

namespace hollin::crypto {
namespace {

// Plaintext bytes in a full-size packet. A sealed one is 16 bytes longer, 1,436 in all, because
// the Poly1305 tag follows the ciphertext.
constexpr size_t Packet = 1420;

// Draws a new random key on each call, so code that must seal and open under the same key has to
// keep the returned array, as SealedRing does.
std::array<uint8_t, 32> BenchKey() {
  std::array<uint8_t, 32> k;
  RandomBytes(k);
  return k;
}

// ---- ChaCha20-Poly1305, 1420-byte packets (and sealing a 48-byte one, a TCP ACK's) ----

void BM_ChaChaSeal_Wrapper(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  auto aead = ChaCha20Poly1305::New(BenchKey());
  // The output needs room for ciphertext and tag: 64 bytes for a 48-byte plaintext, 1,436 for
  // 1,420.
  std::vector<uint8_t> pt(size, 1), out(size + 16);
  uint64_t counter = 0;
  for (auto _ : state) {
    // The counter moves on every iteration, so setting up a new nonce is part of the timed cost,
    // as it is for real packets.
    auto r = aead->Seal(out, NonceFromCounter(counter++), pt);
    benchmark::DoNotOptimize(r);
  }
  // Only plaintext is counted, not the 16 tag bytes, and the other ChaCha20-Poly1305 benchmarks
  // count the same way, so their throughputs compare directly.
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}

void BM_ChaChaSeal_RawEVP(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  auto key = BenchKey();
  // Fetched once, outside the loop, so the search for the algorithm by name is not charged to each
  // packet.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Binds cipher and key but no nonce yet. The context keeps both, which lets the loop supply only
  // the nonce.
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  std::vector<uint8_t> pt(size, 1), out(size + 16);
  uint64_t counter = 0;
  for (auto _ : state) {
    auto nonce = NonceFromCounter(counter++);
    int len = 0;
    // Null cipher and key mean "keep the current ones"; only the nonce is replaced and the cipher
    // state restarted for the next message.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, pt.data(), int(pt.size()));
    // Final has no bytes left to emit for this cipher and sets len to 0 after its output pointer
    // has been computed. The tag offset below is therefore taken from size and not from len.
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    // The tag can be read only after Final has completed the authenticator. It goes right behind
    // the ciphertext, the layout the open benchmarks expect.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + size);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

void BM_ChaChaSeal_Sodium(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  auto key = BenchKey();
  std::vector<uint8_t> pt(size, 1), out(size + 16);
  uint64_t counter = 0;
  for (auto _ : state) {
    auto nonce = NonceFromCounter(counter++);
    unsigned long long len = 0;
    // There is no context to reuse: the key is passed on every call. The combined form appends the
    // tag itself, so len comes back as size + 16. The null arguments stand for no additional data
    // and the unused secret nonce.
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, pt.data(), pt.size(), nullptr, 0,
                                              nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}

// Opening needs valid packets: seal a ring of them once, open them over and over.
struct SealedRing {
  // Box i is sealed under nonce counter i, so one index from 0 to N - 1 selects both the box and
  // the nonce that opens it.
  static constexpr size_t N = 64;
  // Initialised before the constructor's body runs, which seals with it. Users of the ring must
  // open with this key.
  std::array<uint8_t, 32> key = BenchKey();
  std::vector<std::vector<uint8_t>> boxes;
  SealedRing() {
    auto aead = ChaCha20Poly1305::New(key);
    std::vector<uint8_t> pt(Packet, 2);
    for (size_t i = 0; i < N; i++) {
      // Each box holds 1,420 bytes of ciphertext, then the tag at offset Packet; the raw EVP code
      // relies on that offset.
      boxes.emplace_back(Packet + 16);
      (void)aead->Seal(boxes.back(), NonceFromCounter(i), pt);
    }
  }
};

void BM_ChaChaOpen_Wrapper(benchmark::State& state) {
  SealedRing ring;
  auto aead = ChaCha20Poly1305::New(ring.key);
  std::vector<uint8_t> out(Packet);
  size_t i = 0;
  for (auto _ : state) {
    // Nonce and box must come from the same index, or authentication fails.
    auto r = aead->Open(out, NonceFromCounter(i), ring.boxes[i]);
    if (!r.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(r);
    // Wraps from 63 back to 0, so nonces repeat together with the boxes they belong to.
    i = (i + 1) % SealedRing::N;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * Packet));
}

void BM_ChaChaOpen_RawEVP(benchmark::State& state) {
  SealedRing ring;
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, cipher, nullptr, ring.key.data(), nullptr);
  std::vector<uint8_t> out(Packet);
  size_t i = 0;
  for (auto _ : state) {
    auto nonce = NonceFromCounter(i);
    const std::vector<uint8_t>& box = ring.boxes[i];
    int len = 0;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    // EVP takes the expected tag separately from the ciphertext, and it must be set before Final
    // compares it. The const_cast is there only because the control call takes a non-const
    // pointer; setting a tag reads from it.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(box.data() + Packet));
    EVP_DecryptUpdate(ctx, out.data(), &len, box.data(), int(Packet));
    // Update has already written plaintext to out by now; only a return of 1 here says that the
    // tag matched.
    if (EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
    i = (i + 1) % SealedRing::N;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * Packet));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

void BM_ChaChaOpen_Sodium(benchmark::State& state) {
  SealedRing ring;
  std::vector<uint8_t> out(Packet);
  size_t i = 0;
  for (auto _ : state) {
    auto nonce = NonceFromCounter(i);
    unsigned long long len = 0;
    // Takes the whole box, tag included, and returns 0 only if the tag verifies.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ring.boxes[i].data(),
                                                  ring.boxes[i].size(), nullptr, 0, nonce.data(),
                                                  ring.key.data()) != 0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(out.data());
    i = (i + 1) % SealedRing::N;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * Packet));
}

// Several threads sealing under one key: the shared-object path of the wrapper.
void BM_ChaChaSeal_WrapperShared(benchmark::State& state) {
  // Static so that all benchmark threads see the one object that thread 0 makes.
  static ChaCha20Poly1305* aead = nullptr;
  // Runs before the timed loop, which no thread enters until all have reached it. The other
  // threads must therefore not touch aead earlier than inside the loop.
  if (state.thread_index() == 0) aead = new ChaCha20Poly1305(*ChaCha20Poly1305::New(BenchKey()));
  std::vector<uint8_t> pt(Packet, 1), out(Packet + 16);
  // The counter and the buffers belong to each thread, so the AEAD object is the only thing they
  // share and any contention measured comes from it.
  uint64_t counter = 0;
  for (auto _ : state) {
    auto r = aead->Seal(out, NonceFromCounter(counter++), pt);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * Packet));
  // The loop's end is a meeting point too: every thread has finished sealing before thread 0
  // deletes the object. Resetting the pointer lets the next run, with another thread count, start
  // afresh.
  if (state.thread_index() == 0) {
    delete aead;
    aead = nullptr;
  }
}

// The wrapper's cost over raw EVP (and libsodium for reference), measured robustly on a busy machine: blocks of raw and wrapper
// calls alternate, and the fastest block of each is compared, so load that comes and goes hits
// both sides alike.
void BM_ChaCha_WrapperOverhead(benchmark::State& state) {
  // Argument 0 measures sealing and 1 measures opening, hence the argument name "open" at
  // registration.
  const bool sealing = state.range(0) == 0;
  SealedRing ring;
  auto aead = ChaCha20Poly1305::New(ring.key);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Loads the key into a single context used for both directions. The direction given here is only
  // a start: the EncryptInit or DecryptInit call in raw sets it again for each message.
  EVP_CipherInit_ex(ctx, cipher, nullptr, ring.key.data(), nullptr, 1);
  std::vector<uint8_t> pt(Packet, 2), out(Packet + 16);
  // Calls per timed block. With 64 boxes in the ring, a block of 128 goes round it exactly twice.
  constexpr int Block = 128;
  auto raw = [&](size_t i) {
    auto nonce = NonceFromCounter(i);
    int len = 0;
    if (sealing) {
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
      EVP_EncryptUpdate(ctx, out.data(), &len, pt.data(), int(Packet));
      EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + Packet);
    } else {
      const std::vector<uint8_t>& box = ring.boxes[i];
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                          const_cast<uint8_t*>(box.data() + Packet));
      EVP_DecryptUpdate(ctx, out.data(), &len, box.data(), int(Packet));
      EVP_DecryptFinal_ex(ctx, out.data() + len, &len);
    }
    benchmark::DoNotOptimize(out.data());
  };
  auto wrapped = [&](size_t i) {
    auto r = sealing ? aead->Seal(out, NonceFromCounter(i), pt)
                     : aead->Open(out, NonceFromCounter(i), ring.boxes[i]);
    benchmark::DoNotOptimize(r);
  };
  auto sodium = [&](size_t i) {
    auto nonce = NonceFromCounter(i);
    unsigned long long len = 0;
    if (sealing) {
      crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, pt.data(), Packet, nullptr, 0,
                                                nullptr, nonce.data(), ring.key.data());
    } else if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr,
                                                         ring.boxes[i].data(), Packet + 16,
                                                         nullptr, 0, nonce.data(),
                                                         ring.key.data()) != 0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(out.data());
  };
  // Returns the mean nanoseconds per call over a block. The clock is read twice per 128 calls, so
  // its own cost is spread thin: a block of 102,400 ns gives 800.
  auto timeBlock = [&](auto&& fn) {
    auto start = std::chrono::steady_clock::now();
    for (int j = 0; j < Block; j++) fn(size_t(j) % SealedRing::N);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
               .count() /
           Block;
  };
  // Larger than any real block time, so the first measurement always replaces it.
  double bestRaw = 1e18, bestWrapped = 1e18, bestSodium = 1e18;
  for (auto _ : state) {
    // The minimum is kept because interference from other work can only slow a block down. One
    // iteration runs a block of each kind, 384 calls, so the time the framework reports mixes all
    // three; the counters below are the result to read.
    bestRaw = std::min(bestRaw, timeBlock(raw));
    bestWrapped = std::min(bestWrapped, timeBlock(wrapped));
    bestSodium = std::min(bestSodium, timeBlock(sodium));
  }
  state.counters["raw_ns"] = bestRaw;
  state.counters["wrapper_ns"] = bestWrapped;
  state.counters["sodium_ns"] = bestSodium;
  // Relative to raw EVP: 800 ns raw and 820 ns wrapped give 2.5. The figure is negative when the
  // wrapper's best block is the faster one.
  state.counters["overhead_pct"] = 100 * (bestWrapped - bestRaw) / bestRaw;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

BENCHMARK(BM_ChaChaSeal_Wrapper)->Arg(48)->Arg(Packet);
BENCHMARK(BM_ChaChaSeal_RawEVP)->Arg(48)->Arg(Packet);
BENCHMARK(BM_ChaChaSeal_Sodium)->Arg(48)->Arg(Packet);
BENCHMARK(BM_ChaChaOpen_Wrapper);
BENCHMARK(BM_ChaChaOpen_RawEVP);
BENCHMARK(BM_ChaChaOpen_Sodium);
// The fixed count gives every minimum 300 blocks to choose from, instead of a number the framework
// picks from the elapsed time.
BENCHMARK(BM_ChaCha_WrapperOverhead)->ArgName("open")->Arg(0)->Arg(1)->Iterations(300);
// Wall-clock time is what shows whether throughput grows with the number of threads.
BENCHMARK(BM_ChaChaSeal_WrapperShared)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// ---- BLAKE2s: libb2 against OpenSSL ----
// Sizes: a hash of two 32-byte values (handshake mixHash), MAC1 over a 116-byte initiation
// message, and a long input for raw speed.

void BM_Blake2s256_Libb2(benchmark::State& state) {
  std::vector<uint8_t> in(size_t(state.range(0)), 3);
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    // The arguments after the pointers are output length, input length and key length; a null key
    // of length 0 selects the plain hash.
    blake2s(out.data(), in.data(), nullptr, 32, in.size(), 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
}

void BM_Blake2s256_Wrapper(benchmark::State& state) {
  std::vector<uint8_t> in(size_t(state.range(0)), 3);
  for (auto _ : state) {
    auto out = Blake2s256(in);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
}

void BM_Blake2s256_OpenSSL(benchmark::State& state) {
  std::vector<uint8_t> in(size_t(state.range(0)), 3);
  EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();  // reused, the best case for EVP
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    unsigned int len = 0;
    // Final ends the digest, so each message needs a new Init; the context's memory is what gets
    // reused.
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

void BM_Blake2sMac128_Libb2(benchmark::State& state) {
  std::vector<uint8_t> in(size_t(state.range(0)), 3);
  auto key = BenchKey();
  std::array<uint8_t, 16> out;
  for (auto _ : state) {
    // A key makes this the keyed mode, which puts a 64-byte key block before the message: 116
    // bytes take three compressions instead of two. The output length of 16 enters the hash
    // parameters, so the result is not a shortened 32-byte hash.
    blake2s(out.data(), in.data(), key.data(), 16, in.size(), key.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
}

void BM_Blake2sMac128_OpenSSL(benchmark::State& state) {
  std::vector<uint8_t> in(size_t(state.range(0)), 3);
  auto key = BenchKey();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  size_t size = 16;
  // The parameter holds a pointer to size, not its value, so size must live as long as params is
  // used.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  std::array<uint8_t, 16> out;
  for (auto _ : state) {
    size_t len = 0;
    // Key and output length are given again for every message, so keying is part of the timed
    // cost, as it is in the libb2 version.
    EVP_MAC_init(ctx, key.data(), key.size(), params);
    EVP_MAC_update(ctx, in.data(), in.size());
    EVP_MAC_final(ctx, out.data(), &len, out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}

// BLAKE2s works in 64-byte blocks, so 64 costs one compression and 116 costs two; the larger sizes
// show the steady rate.
BENCHMARK(BM_Blake2s256_Libb2)->Arg(64)->Arg(116)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Blake2s256_Wrapper)->Arg(64)->Arg(116)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Blake2s256_OpenSSL)->Arg(64)->Arg(116)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Blake2sMac128_Libb2)->Arg(116)->Arg(1024);
BENCHMARK(BM_Blake2sMac128_OpenSSL)->Arg(116)->Arg(1024);

// ---- Handshake pieces ----

void BM_X25519(benchmark::State& state) {
  X25519PrivateKey a = NewX25519PrivateKey(), b = NewX25519PrivateKey();
  // The peer's public half is derived beforehand, leaving one variable-base multiplication per
  // iteration.
  X25519PublicKey pub = X25519Base(b);
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    Error err = X25519(out, a.span(), pub);
    benchmark::DoNotOptimize(err);
  }
}

void BM_X25519Base(benchmark::State& state) {
  X25519PrivateKey a = NewX25519PrivateKey();
  for (auto _ : state) {
    // Multiplies the fixed base point, the operation that makes a public key, as opposed to the
    // arbitrary point in BM_X25519.
    auto pub = X25519Base(a);
    benchmark::DoNotOptimize(pub);
  }
}

void BM_NoiseHkdf2(benchmark::State& state) {
  std::array<uint8_t, 32> ck = BenchKey(), ikm = BenchKey(), k;
  for (auto _ : state) {
    // ck is passed in two positions, so NoiseHkdf has to accept the same buffer for both.
    NoiseHkdf(ck, k, ck, ikm);
    benchmark::DoNotOptimize(k);
  }
}

void BM_XChaChaSeal_Cookie(benchmark::State& state) {
  XChaCha20Poly1305 aead(BenchKey());
  std::array<uint8_t, 24> nonce{};
  std::array<uint8_t, 16> cookie{}, mac1{};
  // 16 bytes of encrypted cookie and a 16-byte tag; mac1 is authenticated only and takes no room
  // in the output.
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    auto r = aead.Seal(out, nonce, cookie, mac1);
    benchmark::DoNotOptimize(r);
  }
}

void BM_SecretboxSeal_Disco(benchmark::State& state) {
  auto key = BenchKey();
  std::array<uint8_t, 24> nonce{};
  // A 110-byte message grows by the 16-byte authenticator to 126.
  std::vector<uint8_t> msg(110, 4), out(110 + 16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(SecretboxSeal(out, msg, nonce, key));
  }
}

// Network-lock signatures: libsodium's strict verifier against our permissive ones.
template <bool (*Verify)(std::span<const uint8_t, 32>, std::span<const uint8_t>,
                         std::span<const uint8_t, 64>)>
void BM_Ed25519Verify(benchmark::State& state) {
  Ed25519PrivateKey priv = NewEd25519PrivateKey();
  // BenchKey serves here just as a source of 32 random bytes, the message to be signed.
  std::array<uint8_t, 32> hash = BenchKey();
  // Signing happens once, outside the loop, so only verification is timed.
  Ed25519Signature sig = Ed25519Sign(priv, hash);
  Ed25519PublicKey pub = Ed25519Public(priv);
  for (auto _ : state) {
    // The verifier is a template argument, so each instance calls its own function directly. All
    // of them must accept this honestly made signature, whatever they differ on for unusual ones.
    if (!Verify(pub, hash, sig)) state.SkipWithError("verify failed");
  }
}
// The explicit names replace the template spelling in the report.
BENCHMARK(BM_Ed25519Verify<Ed25519VerifyStrict>)->Name("BM_Ed25519Verify_Strict");
BENCHMARK(BM_Ed25519Verify<Ed25519Verify>)->Name("BM_Ed25519Verify_RFC8032");
BENCHMARK(BM_Ed25519Verify<Ed25519VerifyZIP215>)->Name("BM_Ed25519Verify_ZIP215");

BENCHMARK(BM_X25519);
BENCHMARK(BM_X25519Base);
BENCHMARK(BM_NoiseHkdf2);
BENCHMARK(BM_XChaChaSeal_Cookie);
BENCHMARK(BM_SecretboxSeal_Disco);

}  // namespace
}  // namespace hollin::crypto

BENCHMARK_MAIN();
