// Sealing and signing with the key types against an independent peer: PyNaCl under Debian's
// Python. The peer opens what we seal and we open what it seals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "key_test_util.h"
#include "types/key/key.h"

namespace hollin::key {
namespace {

using testing::Hex;
using testing::Seq;
using testing::Text;
using testing::Unhex;

namespace fs = std::filesystem;

// Makes fresh keys, seals and signs with them, and has a Python script repeat the work from the
// other side. The two processes talk through text files of "name hex" lines in a temporary
// directory: one is written before the script runs, the other is read after it ends. The values
// read back are then compared with ours or opened with our keys. If this interpreter cannot import
// nacl, the test is skipped and does not fail.
constexpr const char* Python = "/usr/bin/python3";

// A missing interpreter and a failed import both give a nonzero status, so either one leads to the
// skip.
bool PythonHasNaCl() {
  std::string cmd = std::string(Python) +
                    " -c 'import nacl.public, nacl.secret, nacl.signing' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

fs::path TempDir() {
  const char* t = std::getenv("HOLLIN_TEST_TMP");
  fs::path dir = t != nullptr ? fs::path(t) : fs::temp_directory_path();
  // The process id keeps test processes that run at the same time out of each other's files.
  dir /= "key-nacl-" + std::to_string(getpid());
  fs::create_directories(dir);
  return dir;
}

fs::path Script() {
  const char* src = std::getenv("HOLLIN_SOURCE_DIR");
  // Without the variable, the root is found from this source file's own path, three directories up
  // from tests/types/key.
  fs::path root = src != nullptr ? fs::path(src) : fs::path(__FILE__).parent_path() / "../../..";
  return root / "tests/types/key/nacl_keys_peer.py";
}

// Reads pairs separated by whitespace, so each name needs a non-empty value or the next name would
// be taken for it. A missing file gives an empty map, and a repeated name keeps its last value.
std::map<std::string, Bytes> ReadLines(const fs::path& p) {
  std::map<std::string, Bytes> v;
  std::ifstream f(p);
  std::string name, hex;
  while (f >> name >> hex) v[name] = Unhex(hex);
  return v;
}

// Takes the buffer by value, so the caller's copy stays intact. XOR with a nonzero mask always
// changes the byte; i must be below the size.
Bytes Flip(Bytes b, size_t i) {
  b[i] ^= 0x20;
  return b;
}

TEST(KeyNaClInterop, SealOpenAndSignWithPyNaCl) {
  if (!PythonHasNaCl()) {
    GTEST_SKIP() << Python << " cannot import nacl (Debian package python3-nacl); "
                 << "skipping the interoperability test";
  }
  NodePrivate mine = NewNode(), peer = NewNode();
  DiscoPrivate myDisco = NewDisco(), peerDisco = NewDisco();
  NLPrivate nl = NewNLPrivate();
  // Our half of the agreement uses our private and the peer's public key. The script gets the
  // peer's private key and our public key, and must reach the same secret.
  Result<DiscoShared> shared = myDisco.Shared(peerDisco.Public());
  ASSERT_TRUE(shared.ok());

  Bytes nodeSealed = *mine.SealTo(peer.Public(), Text("hello over box"));
  Bytes discoSealed = *shared->Seal(Text("hello over secretbox"));
  Bytes hash = Seq(32, 0x42);
  // The fixed-extent span only refers to hash, which must hold exactly 32 bytes and outlive it.
  std::span<const uint8_t, 32> h(hash.data(), 32);
  Bytes nks = *nl.SignNKS(h);
  // SignAUM returns a list of signatures; the first entry is the one compared below.
  Bytes aum = (*nl.SignAUM(h))[0].Signature;

  fs::path dir = TempDir();
  fs::path in = dir / "to_python.txt", out = dir / "from_python.txt";
  {
    // The inner scope closes the file, which flushes it before the script starts to read.
    std::ofstream f(in);
    // The tampered copies are hit in different places: the box in its last ciphertext byte, the
    // secretbox at index 30, inside the tag that follows the 24-byte nonce.
    f << "peer_node_private " << Hex(peer.Raw32()) << "\n"
      << "peer_disco_private " << Hex(peerDisco.Raw32()) << "\n"
      << "cxx_node_public " << Hex(mine.Public().Raw32()) << "\n"
      << "cxx_disco_public " << Hex(myDisco.Public().Raw32()) << "\n"
      << "node_sealed " << Hex(nodeSealed) << "\n"
      << "node_tampered " << Hex(Flip(nodeSealed, nodeSealed.size() - 1)) << "\n"
      << "disco_sealed " << Hex(discoSealed) << "\n"
      << "disco_tampered " << Hex(Flip(discoSealed, 30)) << "\n"
      << "cxx_nl_private " << Hex(nl.Raw64()) << "\n"
      << "sig_hash " << Hex(hash) << "\n"
      << "nks_signature " << Hex(nks) << "\n"
      << "aum_signature " << Hex(aum) << "\n";
  }
  std::string cmd = std::string(Python) + " " + Script().string() + " " + in.string() + " " +
                    out.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // Read into memory before the directory is removed. A name the script did not write yields an
  // empty buffer through operator[], so its check fails.
  std::map<std::string, Bytes> got = ReadLines(out);
  fs::remove_all(dir);

  // The peer derives the same public keys from the private keys.
  EXPECT_EQ(Hex(got["peer_node_public"]), Hex(peer.Public().Raw32()));
  EXPECT_EQ(Hex(got["peer_disco_public"]), Hex(peerDisco.Public().Raw32()));

  // It opens what we sealed, and refuses what was tampered with.
  auto opened = [](const Bytes& b) { return b.size() >= 1 && b[0] == 1; };
  // Drops the leading status byte, where 1 means opened. An empty buffer would make substr throw,
  // so opened is asserted before each use.
  auto text = [](const Bytes& b) { return std::string(AsText(b).substr(1)); };
  ASSERT_TRUE(opened(got["node_opened"]));
  EXPECT_EQ(text(got["node_opened"]), "hello over box");
  ASSERT_TRUE(opened(got["disco_opened"]));
  EXPECT_EQ(text(got["disco_opened"]), "hello over secretbox");
  EXPECT_FALSE(opened(got["node_tampered_opened"]));
  EXPECT_FALSE(opened(got["disco_tampered_opened"]));

  // We open what it sealed, on both paths; a flipped bit still fails here.
  std::optional<Bytes> nodeReply = mine.OpenFrom(peer.Public(), got["node_reply"]);
  ASSERT_TRUE(nodeReply.has_value());
  EXPECT_EQ(std::string(AsText(*nodeReply)), "reply over box");
  std::optional<Bytes> discoReply = shared->Open(got["disco_reply"]);
  ASSERT_TRUE(discoReply.has_value());
  EXPECT_EQ(std::string(AsText(*discoReply)), "reply over secretbox");
  // Index 5 lies in the nonce. The reply opened unchanged just above, so the flipped bit is what
  // makes this fail.
  EXPECT_FALSE(shared->Open(Flip(got["disco_reply"], 5)).has_value());
  // The box key depends on both parties, so naming another sender fails even with the right
  // recipient.
  EXPECT_FALSE(mine.OpenFrom(NewNode().Public(), got["node_reply"]).has_value());

  // Ed25519: same public key from the seed, the same deterministic signature, and ours verify.
  EXPECT_EQ(Hex(got["nl_public"]), Hex(nl.Public().Raw32()));
  // Ed25519 signatures are deterministic, so the same key and message must give identical bytes,
  // not merely a signature that verifies.
  EXPECT_EQ(Hex(got["nl_signature"]), Hex(nks));
  EXPECT_EQ(aum, nks);
  EXPECT_TRUE(opened(got["nks_signature_valid"]));
  EXPECT_TRUE(opened(got["aum_signature_valid"]));
}

}  // namespace
}  // namespace hollin::key
