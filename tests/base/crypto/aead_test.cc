/*
 * Checks two authenticated ciphers, ChaCha20Poly1305 with 12-byte nonces and XChaCha20Poly1305
 * with 24-byte nonces, against published answers and against misuse. Shared tables reach both
 * through AEADs(), which wraps each in plain functions taking key, output, nonce, input and
 * additional data. A sealed box is the ciphertext followed by a 16-byte tag, so sealing n bytes
 * needs n + 16 of output and opening gives back n. The last tests look at ChaCha20Poly1305 alone:
 * nonces built from a counter, one object shared by many threads, and an object that has been
 * moved.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/chacha20poly1305.h"
#include "base/crypto/random.h"
#include "base/crypto/xchacha20poly1305.h"
#include "test_util.h"

namespace hollin::crypto {
namespace {

using testing::Hex;
using testing::HexArray;
using testing::Seq;
using testing::Text;
using testing::ToHex;

// The plaintext of both published vectors. It is 114 bytes long, so it covers one full 64-byte
// cipher block and a partial one.
const char Sunscreen[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// The key of both published vectors, bytes 80 to 9f. It goes through hex because HexArray gives
// the fixed-size array that the constructors take.
std::array<uint8_t, 32> Key80() { return HexArray<32>(ToHex(Seq(32, 0x80))); }

// The two AEADs behind one interface, so the tamper and buffer tables run over both.
struct AEADUnderTest {
  std::string name;
  size_t nonceSize;
  // Both return the part of dst that holds the result, or an error. The spans have no fixed size
  // here, so a caller must pass 32 key bytes and nonceSize nonce bytes.
  std::function<Result<std::span<uint8_t>>(std::span<const uint8_t> key, std::span<uint8_t> dst,
                                           std::span<const uint8_t> nonce,
                                           std::span<const uint8_t> in,
                                           std::span<const uint8_t> ad)>
      seal, open;
};

// Builds the table. The outer lambdas fix the direction and return the function to call, and the
// object is made anew on each call, so nothing carries over from a seal to the open that follows.
std::vector<AEADUnderTest> AEADs() {
  auto chacha = [](bool sealing) {
    return [sealing](std::span<const uint8_t> key, std::span<uint8_t> dst,
                     std::span<const uint8_t> nonce, std::span<const uint8_t> in,
                     std::span<const uint8_t> ad) -> Result<std::span<uint8_t>> {
      // New can fail, for which it returns a Result, and the error is passed on to the test. The
      // constructor used for the other cipher has no such step.
      auto a = ChaCha20Poly1305::New(key.first<32>());
      if (!a) return a.err();
      return sealing ? a->Seal(dst, nonce.first<12>(), in, ad)
                     : a->Open(dst, nonce.first<12>(), in, ad);
    };
  };
  auto xchacha = [](bool sealing) {
    return [sealing](std::span<const uint8_t> key, std::span<uint8_t> dst,
                     std::span<const uint8_t> nonce, std::span<const uint8_t> in,
                     std::span<const uint8_t> ad) -> Result<std::span<uint8_t>> {
      XChaCha20Poly1305 a(key.first<32>());
      return sealing ? a.Seal(dst, nonce.first<24>(), in, ad) : a.Open(dst, nonce.first<24>(), in, ad);
    };
  };
  return {{"ChaCha20Poly1305", 12, chacha(true), chacha(false)},
          {"XChaCha20Poly1305", 24, xchacha(true), xchacha(false)}};
}

TEST(AEAD, KnownAnswers) {
  struct Case {
    const char* name;
    std::string nonce;
    std::string want;  // ciphertext then tag
  };
  const Case cases[] = {
      // RFC 8439 section 2.8.2.
      {"ChaCha20Poly1305", "070000004041424344454647",
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da9"
       "2728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585"
       "808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
       "1ae10b594f09e26a7e902ecbd0600691"},
      // draft-irtf-cfrg-xchacha appendix A.3.1.
      {"XChaCha20Poly1305", "404142434445464748494a4b4c4d4e4f5051525354555657",
       "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4ed"
       "a7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b23"
       "83565d3fff921f9664c97637da9768812f615c68b13b52e"
       "c0875924c1c7987947deafd8780acf49"},
  };
  const std::vector<uint8_t> ad = Hex("50515253c0c1c2c3c4c5c6c7");
  const std::span<const uint8_t> pt = Text(Sunscreen);
  for (const AEADUnderTest& a : AEADs()) {
    for (const Case& c : cases) {
      // Matches vectors to ciphers by the text of the name, so a name in this table must be
      // spelled as in AEADs() for its case to run.
      if (a.name != c.name) continue;
      std::vector<uint8_t> out(pt.size() + 16);
      auto sealed = a.seal(Key80(), out, Hex(c.nonce), pt, ad);
      ASSERT_TRUE(sealed.ok()) << a.name;
      EXPECT_EQ(ToHex(*sealed), c.want) << a.name;

      std::vector<uint8_t> back(pt.size());
      // Opens the published box rather than the one just sealed, so Open is checked on its own and
      // not merely as the reverse of Seal.
      auto opened = a.open(Key80(), back, Hex(c.nonce), Hex(c.want), ad);
      ASSERT_TRUE(opened.ok()) << a.name << ": " << opened.err().Message();
      EXPECT_EQ(std::string(opened->begin(), opened->end()), Sunscreen) << a.name;
    }
  }
}

TEST(AEAD, TamperingFails) {
  const std::vector<uint8_t> pt = Seq(100, 7), ad = Hex("0001020304");
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>& key, std::vector<uint8_t>& nonce,
                       std::vector<uint8_t>& box, std::vector<uint8_t>& ad)>
        change;
  };
  // The box is 100 ciphertext bytes and 16 tag bytes. Index size - 17 is thus 99, the last
  // ciphertext byte, and back() lies in the tag.
  const Case cases[] = {
      {"first ciphertext byte", [](auto&, auto&, auto& b, auto&) { b[0] ^= 1; }},
      {"last ciphertext byte", [](auto&, auto&, auto& b, auto&) { b[b.size() - 17] ^= 0x80; }},
      {"tag byte", [](auto&, auto&, auto& b, auto&) { b.back() ^= 1; }},
      {"truncated by one", [](auto&, auto&, auto& b, auto&) { b.pop_back(); }},
      {"shorter than a tag", [](auto&, auto&, auto& b, auto&) { b.resize(15); }},
      {"extended by one", [](auto&, auto&, auto& b, auto&) { b.push_back(0); }},
      {"wrong key", [](auto& k, auto&, auto&, auto&) { k[31] ^= 1; }},
      {"wrong nonce", [](auto&, auto& n, auto&, auto&) { n.back() ^= 1; }},
      {"wrong additional data", [](auto&, auto&, auto&, auto& a) { a[0] ^= 1; }},
      {"missing additional data", [](auto&, auto&, auto&, auto& a) { a.clear(); }},
  };
  for (const AEADUnderTest& a : AEADs()) {
    std::vector<uint8_t> key(32), nonce(a.nonceSize);
    RandomBytes(key);
    RandomBytes(nonce);
    std::vector<uint8_t> sealed(pt.size() + 16);
    ASSERT_TRUE(a.seal(key, sealed, nonce, pt, ad).ok());
    for (const Case& c : cases) {
      // Fresh copies for each case, so one change does not carry over into the next.
      std::vector<uint8_t> k = key, n = nonce, b = sealed, d = ad;
      c.change(k, n, b, d);
      // The sizes are unsigned, so for the 15-byte box size - 16 would wrap to a huge number; the
      // output is empty instead. The 0x55 filling makes it visible whether Open wrote anything.
      std::vector<uint8_t> out(b.size() > 16 ? b.size() - 16 : 0, 0x55);
      auto opened = a.open(k, out, n, b, d);
      // The same error is expected for each kind of damage, including a box too short to hold a
      // tag.
      EXPECT_TRUE(Is(opened.err(), ErrOpen())) << a.name << ": " << c.what;
      // Either never written or zeroed again; never unauthenticated plaintext.
      bool clean = std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0; }) ||
                   std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0x55; });
      EXPECT_TRUE(clean) << a.name << ": " << c.what << ": output holds unauthenticated bytes";
    }
  }
}

TEST(AEAD, InPlaceMatchesSeparateBuffers) {
  for (const AEADUnderTest& a : AEADs()) {
    // Empty, one byte, both sides of the 64-byte block boundary, and a length of many blocks.
    for (size_t n : {0, 1, 63, 64, 65, 1420}) {
      std::vector<uint8_t> key(32), nonce(a.nonceSize), pt = Seq(n, 3);
      RandomBytes(key);
      RandomBytes(nonce);
      std::vector<uint8_t> separate(n + 16);
      ASSERT_TRUE(a.seal(key, separate, nonce, pt, {}).ok());

      // The plaintext lies at the start of a buffer with 16 spare bytes behind it for the tag, so
      // input and output begin at the same address.
      std::vector<uint8_t> buf = pt;
      buf.resize(n + 16);
      auto sealed = a.seal(key, buf, nonce, std::span(buf).first(n), {});
      ASSERT_TRUE(sealed.ok());
      EXPECT_EQ(sealed->data(), buf.data());
      // Same key, nonce and input give the same box, so any difference comes from overwriting
      // input that had not been read yet.
      EXPECT_EQ(buf, separate) << a.name << " n=" << n;

      // The output may be larger than needed: buf holds n + 16 bytes, and the returned span covers
      // just the n bytes of plaintext.
      auto opened = a.open(key, buf, nonce, buf, {});
      ASSERT_TRUE(opened.ok()) << a.name << " n=" << n;
      EXPECT_EQ(std::vector<uint8_t>(opened->begin(), opened->end()), pt) << a.name;
    }
  }
}

// These mistakes stop the process instead of returning an error. The "threadsafe" style runs each
// death check in a freshly started copy of the test program rather than just forking this one.
TEST(AEADDeathTest, BadOutputBuffersStop) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  auto aead = ChaCha20Poly1305::New(Key80());
  ASSERT_TRUE(aead.ok());
  std::array<uint8_t, 12> nonce{};
  std::vector<uint8_t> buf(64);
  // 16 bytes of input need 16 + 16 = 32 bytes of output; 31 is one short.
  EXPECT_DEATH((void)aead->Seal(std::span(buf).first(31), nonce, std::span(buf).first(16)),
               "output buffer too small");
  // Output starting inside the input would overwrite plaintext before it is read.
  EXPECT_DEATH((void)aead->Seal(std::span(buf).subspan(1), nonce, std::span(buf).first(16)),
               "invalid buffer overlap");
  XChaCha20Poly1305 x(Key80());
  std::array<uint8_t, 24> xnonce{};
  // Opening 32 bytes gives 16, and the output has exactly that size, so its length is not the
  // reason to stop. It covers bytes 8 to 23 of an input that covers 0 to 31.
  EXPECT_DEATH((void)x.Open(std::span(buf).subspan(8, 16), xnonce, std::span(buf).first(32)),
               "invalid buffer overlap");
}

// The nonce is four zero bytes followed by the 64-bit counter, lowest byte first. Different
// counters give different nonces up to the largest value, which the last line checks.
TEST(ChaCha20Poly1305, NonceFromCounter) {
  EXPECT_EQ(ToHex(NonceFromCounter(0)), "000000000000000000000000");
  EXPECT_EQ(ToHex(NonceFromCounter(1)), "000000000100000000000000");
  EXPECT_EQ(ToHex(NonceFromCounter(0x0102030405060708)), "000000000807060504030201");
  EXPECT_EQ(ToHex(NonceFromCounter(~uint64_t(0))), "00000000ffffffffffffffff");
}

// One object used by more threads than it keeps contexts for: every result must still match a
// single-threaded seal, so contexts are never shared by two calls at once.
TEST(ChaCha20Poly1305, ConcurrentUseOfOneKey) {
  auto aead = ChaCha20Poly1305::New(Key80());
  ASSERT_TRUE(aead.ok());
  constexpr int Threads = 12, Packets = 300;
  const std::vector<uint8_t> pt = Seq(1420, 9);
  // Computed before any thread starts and only read afterwards, so the threads share it without a
  // lock.
  std::vector<std::vector<uint8_t>> want(Packets, std::vector<uint8_t>(pt.size() + 16));
  for (int i = 0; i < Packets; i++) {
    ASSERT_TRUE(aead->Seal(want[i], NonceFromCounter(i), pt).ok());
  }
  // One slot for each thread, written by that thread alone and read after join.
  std::vector<int> mismatches(Threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; t++) {
    threads.emplace_back([&, t] {
      // Each thread has its own buffers; the cipher object is the one thing they use in common
      // that may change inside.
      std::vector<uint8_t> buf(pt.size() + 16), back(pt.size());
      for (int i = 0; i < Packets; i++) {
        auto sealed = aead->Seal(buf, NonceFromCounter(i), pt);
        if (!sealed.ok() || buf != want[i]) mismatches[t]++;
        auto opened = aead->Open(back, NonceFromCounter(i), buf);
        if (!opened.ok() || back != pt) mismatches[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < Threads; t++) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(ChaCha20Poly1305, MovedObjectKeepsWorking) {
  auto made = ChaCha20Poly1305::New(Key80());
  ASSERT_TRUE(made.ok());
  // From here on just a is used. Sealing and opening with it show that the key and working state
  // came along with the move.
  ChaCha20Poly1305 a = std::move(*made);
  std::vector<uint8_t> out(16 + 5), back(5);
  ASSERT_TRUE(a.Seal(out, NonceFromCounter(5), Text("hello")).ok());
  ASSERT_TRUE(a.Open(back, NonceFromCounter(5), out).ok());
  EXPECT_EQ(std::string(back.begin(), back.end()), "hello");
}

}  // namespace
}  // namespace hollin::crypto
