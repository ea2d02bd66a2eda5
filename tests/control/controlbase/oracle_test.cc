// The client against an independent Noise peer: dissononce answers our initiation, and
// python3-cryptography opens and seals the records with the protocol's big-endian counter.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/net/errors.h"
#include "base/net/io.h"
#include "base/strconv.h"
#include "base/sync.h"
#include "control/controlbase/conn.h"

namespace hollin::controlbase {
namespace {

namespace fs = std::filesystem;

std::string oracle(const std::string& args) {
  const char* src = std::getenv("HOLLIN_SOURCE_DIR");
  fs::path root = src != nullptr ? fs::path(src) : fs::path(__FILE__).parent_path() / "../../..";
  std::string cmd = "/usr/bin/python3 " + (root / "tests/control/controlbase/noise_oracle.py").string() +
                    " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  return out;
}

std::map<std::string, std::string> fields(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string k, v;
  while (in >> k >> v) m[k] = v;
  return m;
}

std::string unhex(const std::string& h) {
  auto b = HexDecode(h);
  EXPECT_TRUE(b.ok()) << h;
  return b.ok() ? std::string(b->begin(), b->end()) : "";
}

// Collects writes, replays fed bytes.
class loopConn final : public net::Conn {
 public:
  Result<size_t> Read(std::span<uint8_t> p) override {
    MutexLock l(mu);
    if (in.empty()) return net::ErrEOF();
    size_t n = std::min(p.size(), in.size());
    std::memcpy(p.data(), in.data(), n);
    in.erase(0, n);
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    MutexLock l(mu);
    out.append(reinterpret_cast<const char*>(p.data()), p.size());
    return p.size();
  }
  Error Close() override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Mutex mu;
  std::string in, out;
};

TEST(ControlBaseOracle, DissononceResponderAndBigEndianRecords) {
  key::MachinePrivate serverKey = key::NewMachine();
  key::MachinePrivate machineKey = key::NewMachine();
  auto d = ClientDeferred(machineKey, serverKey.Public(), 148);
  ASSERT_TRUE(d.ok());
  auto f = fields(oracle("respond " + HexEncode(serverKey.UntypedBytes()) + " " +
                         HexEncode(d->Initiation)));
  ASSERT_EQ(f["client"], HexEncode(machineKey.Public().UntypedBytes()));
  std::string resp = unhex(f["response"]);
  ASSERT_EQ(resp.size(), 51u);

  auto raw = std::make_shared<loopConn>();
  raw->in = resp;
  auto c = d->Continue(Background(), raw);
  ASSERT_TRUE(c.ok()) << c.err().Message();
  EXPECT_EQ(HexEncode((*c)->HandshakeHash()), f["h"]);

  // Ours to theirs: 4078 bytes leave as 4077 + 1, then a short write.
  std::string big(4078, 'q');
  big.back() = 'z';
  ASSERT_TRUE((*c)->Write(AsBytes(big)).ok());
  ASSERT_TRUE((*c)->Write(AsBytes(std::string_view("hi"))).ok());
  std::istringstream opened(oracle("open " + f["c1"] + " " + HexEncode(raw->out)));
  std::string line;
  std::vector<std::string> got;
  while (opened >> line) got.push_back(line);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(unhex(got[0]), big.substr(0, 4077));
  EXPECT_EQ(unhex(got[1]), "z");
  EXPECT_EQ(unhex(got[2]), "hi");

  // Theirs to ours: an empty record is skipped, and records sharing one read are all returned.
  std::string stream = oracle("seal " + f["c2"] + " - " + HexEncode(std::string_view("abc")) +
                              " " + HexEncode(std::string_view("defg")));
  raw->in = unhex(stream.substr(0, stream.find('\n')));
  std::string all;
  while (all.size() < 7) {
    std::array<uint8_t, 16> b;
    auto n = (*c)->Read(b);
    ASSERT_TRUE(n.ok()) << n.err().Message();
    all.append(reinterpret_cast<char*>(b.data()), *n);
  }
  EXPECT_EQ(all, "abcdefg");
}

}  // namespace
}  // namespace hollin::controlbase
