// Box and secretbox against an independent peer: PyNaCl under Debian's Python.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/crypto/box.h"
#include "base/crypto/random.h"
#include "base/crypto/secretbox.h"
#include "base/crypto/x25519.h"
#include "test_util.h"

namespace hollin::crypto {
namespace {

using testing::Hex;
using testing::Text;
using testing::ToHex;

namespace fs = std::filesystem;

// Fixed path, so neither the import probe nor the peer run depends on PATH.
constexpr const char* Python = "/usr/bin/python3";

// Decides whether the test can run by importing both modules in a throwaway interpreter. A missing
// interpreter and a failed import both end in a non-zero status, and the redirection keeps the
// traceback out of the test log.
bool PythonHasNaCl() {
  std::string cmd = std::string(Python) + " -c 'import nacl.public, nacl.secret' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The process id in the name keeps test processes running at the same time out of each other's
// files. create_directories also succeeds when the directory already exists.
fs::path TempDir() {
  const char* t = std::getenv("HOLLIN_TEST_TMP");
  fs::path dir = t != nullptr ? fs::path(t) : fs::temp_directory_path();
  dir /= "crypto-nacl-" + std::to_string(getpid());
  fs::create_directories(dir);
  return dir;
}

fs::path Script() {
  const char* src = std::getenv("HOLLIN_SOURCE_DIR");
  // Without the environment variable, the root is found from this file's own path: three levels up
  // from tests/base/crypto.
  fs::path root = src != nullptr ? fs::path(src) : fs::path(__FILE__).parent_path() / "../../..";
  return root / "tests/base/crypto/nacl_peer.py";
}

// nonce || sealed, the framing every caller of box and secretbox uses.
std::vector<uint8_t> Framed(const std::array<uint8_t, 24>& nonce, std::span<const uint8_t> body) {
  std::vector<uint8_t> v(nonce.begin(), nonce.end());
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

TEST(NaClInterop, BoxAndSecretboxWithPyNaCl) {
  // Skipping here, before keys or files are made, leaves nothing to clean up.
  if (!PythonHasNaCl()) {
    GTEST_SKIP() << Python << " cannot import nacl (Debian package python3-nacl); "
                 << "skipping the interoperability test";
  }
  // Both key pairs are made here and the peer's private half is handed to Python. C++ seals with
  // its own private key and the peer's public key, while Python opens with the opposite halves.
  X25519PrivateKey mine = NewX25519PrivateKey(), peer = NewX25519PrivateKey();
  const X25519PublicKey minePub = X25519Base(mine), peerPub = X25519Base(peer);
  std::array<uint8_t, 32> secretKey;
  RandomBytes(secretKey);

  const std::string boxMsg = "hello from C++ over box";
  const std::string sboxMsg = "hello from C++ over secretbox";
  std::array<uint8_t, 24> n1, n2;
  RandomBytes(n1);
  RandomBytes(n2);
  std::vector<uint8_t> box(boxMsg.size() + BoxOverhead), sbox(sboxMsg.size() + SecretboxOverhead);
  BoxSeal(box, Text(boxMsg), n1, peerPub, mine.span());
  SecretboxSeal(sbox, Text(sboxMsg), n2, secretKey);
  std::vector<uint8_t> tampered = Framed(n1, box);
  // Index 30 is past the 24 nonce bytes, at byte 6 of the sealed part, so the box itself is
  // damaged and the nonce stays right.
  tampered[30] ^= 1;

  fs::path dir = TempDir();
  fs::path in = dir / "to_python.txt", out = dir / "from_python.txt";
  {
    // The inner scope closes and flushes the stream before the other process opens the file.
    std::ofstream f(in);
    f << "cxx_public " << ToHex(minePub) << "\n"
      << "peer_private " << ToHex(peer.span()) << "\n"
      << "secret_key " << ToHex(secretKey) << "\n"
      << "box " << ToHex(Framed(n1, box)) << "\n"
      << "secretbox " << ToHex(Framed(n2, sbox)) << "\n"
      << "tampered_box " << ToHex(tampered) << "\n";
  }
  std::string cmd = std::string(Python) + " '" + Script().string() + "' '" + in.string() + "' '" +
                    out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::map<std::string, std::vector<uint8_t>> got;
  {
    // Read as pairs split by whitespace, so a name must be followed by non-empty hex or the next
    // name would be taken as its value.
    std::ifstream f(out);
    std::string name, hex;
    while (f >> name >> hex) got[name] = Hex(hex);
  }
  fs::remove_all(dir);

  // Looking up a name the peer did not write yields an empty vector, so a missing entry shows up
  // as a mismatch.
  EXPECT_EQ(ToHex(got["shared"]), ToHex(BoxBeforeNM(peerPub, mine.span()).span()));
  EXPECT_EQ(std::string(got["box_plain"].begin(), got["box_plain"].end()), boxMsg);
  EXPECT_EQ(std::string(got["secretbox_plain"].begin(), got["secretbox_plain"].end()), sboxMsg);
  EXPECT_EQ(got["tampered_opened"], std::vector<uint8_t>{0});

  const std::vector<uint8_t>& rb = got["reply_box"];
  // The sizes are unsigned: without this check, a short reply would wrap the subtraction below and
  // overrun first<24>().
  ASSERT_GE(rb.size(), 24 + BoxOverhead);
  std::vector<uint8_t> plain(rb.size() - 24 - BoxOverhead);
  // Opening the reply uses the same key pair as sealing did, since both directions of a box share
  // one key.
  auto opened = BoxOpen(plain, std::span(rb).subspan(24), std::span(rb).first<24>(), peerPub,
                        mine.span());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "reply:" + boxMsg);

  const std::vector<uint8_t>& rs = got["reply_secretbox"];
  ASSERT_GE(rs.size(), 24 + SecretboxOverhead);
  plain.assign(rs.size() - 24 - SecretboxOverhead, 0);
  ASSERT_TRUE(
      SecretboxOpen(plain, std::span(rs).subspan(24), std::span(rs).first<24>(), secretKey).ok());
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "reply:" + sboxMsg);
}

}  // namespace
}  // namespace hollin::crypto
