/*
 * Checks the disco message codec against fixed tables, exact bytes and a separate Python
 * implementation. Messages are compared as text: Canonical turns one into a single line, and
 * ParseText runs Parse and gives that line or the error. The table feeds hand-built bytes through
 * ParseText, while the size and byte tests start from messages and go through Marshal. The oracle
 * tests send seeded random messages both ways, so Canonical and the Python script must print the
 * same format. A change to either one's text has to be made in both.
 */
#include "disco/disco.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/fmt.h"
#include "support/python_cases.h"

namespace hollin::disco {
namespace {

// Reads two digits per byte and skips spaces between pairs. A single digit left at the end is
// ignored, and characters that are not hex are not rejected.
Bytes Unhex(std::string_view s) {
  Bytes out;
  // Setting bit 0x20 folds upper case into lower: 'F' becomes 'f', and 'f' - 'a' + 10 is 15.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    if (s[i] == ' ') {
      // Together with the loop's += 2 this moves on by one character. At i = 0 the unsigned index
      // wraps around and comes back to 1.
      --i;
      continue;
    }
    out.push_back(uint8_t(nib(s[i]) << 4 | nib(s[i + 1])));
  }
  return out;
}

std::string Hex(std::span<const uint8_t> b) { return Sprintf("%x", b); }

// bodyLen leaves out the two header bytes, so Msg(1, 0, 12) is 14 bytes long. fill applies to the
// body only, as type and version are written over it.
Bytes Msg(uint8_t type, uint8_t ver, size_t bodyLen, uint8_t fill = 0) {
  Bytes b(2 + bodyLen, fill);
  b[0] = type;
  b[1] = ver;
  return b;
}

// Both families print their 16-byte form, so the leading 4 or 6 is what tells an IPv4 address from
// an IPv6 one. A zone is not printed.
std::string AddrText(const netip::AddrPort& ap) {
  return Sprintf("%s:%x:%d", ap.Addr().Is4() ? "4" : "6", ap.Addr().As16(), ap.Port());
}

std::string AddrsText(const std::vector<netip::AddrPort>& aps) {
  std::string s = "[";
  for (size_t i = 0; i < aps.size(); ++i) s += (i ? "," : "") + AddrText(aps[i]);
  return s + "]";
}

std::string EpText(const UDPRelayEndpoint& e) {
  // The lifetimes print as raw counts, which compares them exactly and without a unit format to
  // agree on.
  return Sprintf("ep server=%x c0=%x c1=%x lamport=%d vni=%d bind=%d steady=%d eps=%s",
                 e.ServerDisco.Raw32(), e.ClientDisco[0].Raw32(), e.ClientDisco[1].Raw32(),
                 e.LamportID, e.VNI, e.BindLifetime.count(), e.SteadyStateLifetime.count(),
                 AddrsText(e.AddrPorts));
}

// The text the oracle prints for the same message.
std::string Canonical(const Message& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Ping>) {
          // A zero key prints as a lone 0, the mark for a ping without a key.
          return Sprintf("ping tx=%x nodekey=%s padding=%d", v.TxID,
                         v.NodeKey.IsZero() ? "0" : Hex(v.NodeKey.Raw32()), v.Padding);
        } else if constexpr (std::is_same_v<T, Pong>) {
          return Sprintf("pong tx=%x src=%s", v.TxID, AddrText(v.Src));
        } else if constexpr (std::is_same_v<T, CallMeMaybe>) {
          return "cmm eps=" + AddrsText(v.MyNumber);
        } else if constexpr (std::is_base_of_v<BindUDPRelayEndpointCommon, T>) {
          // The three bind messages share their fields through a common base, so the printed
          // number, which is the wire type, is what tells them apart.
          int t = std::is_same_v<T, BindUDPRelayEndpoint>            ? 4
                  : std::is_same_v<T, BindUDPRelayEndpointChallenge> ? 5
                                                                     : 6;
          return Sprintf("bind%d vni=%d gen=%d remote=%x challenge=%x", t, v.VNI, v.Generation,
                         v.RemoteKey.Raw32(), v.Challenge);
        } else if constexpr (std::is_same_v<T, CallMeMaybeVia>) {
          return "via " + EpText(v.UDPRelayEndpoint);
        } else if constexpr (std::is_same_v<T, AllocateUDPRelayEndpointRequest>) {
          return Sprintf("allocreq c0=%x c1=%x gen=%d", v.ClientDisco[0].Raw32(),
                         v.ClientDisco[1].Raw32(), v.Generation);
        } else {
          // What remains is AllocateUDPRelayEndpointResponse. A new message type would also land
          // here, and would not compile without these two fields.
          return Sprintf("allocresp gen=%d %s", v.Generation, EpText(v.UDPRelayEndpoint));
        }
      },
      m);
}

// Errors get a prefix, so a table row can expect a failure and a message in the same string.
std::string ParseText(std::span<const uint8_t> p) {
  auto r = Parse(p);
  if (!r.ok()) return "error " + r.err().Message();
  return Canonical(*r);
}

TEST(Disco, ParseTable) {
  // The 44 bytes are a 12-byte transaction ID and a 32-byte key. Offset 2 + 12 is the first key
  // byte, and setting it makes the key nonzero.
  Bytes pingKey = Msg(1, 0, 44);
  pingKey[2 + 12] = 7;
  const auto key7 = Hex(std::span<const uint8_t>(pingKey).subspan(14, 32));
  struct Case {
    const char* name;
    Bytes in;
    std::string want;
  };
  // 64 digits are a 32-byte key or challenge; the 24 of tx0 below are a 12-byte transaction ID.
  const std::string zero = std::string(64, '0');
  const std::string zeroEp = "ep server=" + zero + " c0=" + zero + " c1=" + zero +
                             " lamport=0 vni=0 bind=0 steady=0 eps=[]";
  const std::string tx0 = std::string(24, '0');
  // The numbers in the names are mostly body lengths, set around the limits. A ping body of 43 is
  // one byte short of holding a key, so 43 - 12 = 31 bytes count as padding. With 44 bytes a key
  // fits, but an all-zero one still counts as padding, 32 bytes of it. Addresses take 18 bytes
  // each, and a call-me-maybe of 17 or 19 bytes gives an empty list and no error. The rows with
  // another version and a nonzero fill show that such a body leaves the fields at zero.
  const Case cases[] = {
      {"empty", {}, "error short message"},
      {"one byte", {1}, "error short message"},
      {"type 0", {0, 0}, "error unknown message type 0x00"},
      {"type ff", {0xff, 0}, "error unknown message type 0xff"},
      {"type 10", {10, 0, 1, 2}, "error unknown message type 0x0a"},
      {"ping 11", Msg(1, 0, 11), "error short message"},
      {"ping 12", Msg(1, 0, 12), "ping tx=" + tx0 + " nodekey=0 padding=0"},
      {"ping 43", Msg(1, 0, 43), "ping tx=" + tx0 + " nodekey=0 padding=31"},
      {"ping 44 key", pingKey, "ping tx=" + tx0 + " nodekey=" + key7 + " padding=0"},
      {"ping 44 zero", Msg(1, 0, 44), "ping tx=" + tx0 + " nodekey=0 padding=32"},
      {"ping version 5", Msg(1, 5, 12), "ping tx=" + tx0 + " nodekey=0 padding=0"},
      {"pong 29", Msg(2, 0, 29), "error short message"},
      {"pong 40", Msg(2, 0, 40), "pong tx=" + tx0 + " src=6:" + std::string(32, '0') + ":0"},
      {"cmm version 1", Msg(3, 1, 18, 1), "cmm eps=[]"},
      {"cmm 17", Msg(3, 0, 17, 1), "cmm eps=[]"},
      {"cmm 19", Msg(3, 0, 19, 1), "cmm eps=[]"},
      {"cmm empty", Msg(3, 0, 0), "cmm eps=[]"},
      {"bind 71", Msg(4, 0, 71), "error short message"},
      {"challenge 71", Msg(5, 0, 71), "error short message"},
      {"answer 71", Msg(6, 0, 71), "error short message"},
      {"bind 80", Msg(4, 1, 80),
       "bind4 vni=0 gen=0 remote=" + zero + " challenge=" + zero},
      {"via 124", Msg(7, 0, 124), "error short message"},
      {"via 143", Msg(7, 0, 143), "error short message"},
      {"via version 1", Msg(7, 1, 160), "via " + zeroEp},
      {"alloc req 67", Msg(8, 0, 67), "error short message"},
      {"alloc req version 2", Msg(8, 2, 68, 9),
       "allocreq c0=" + zero + " c1=" + zero + " gen=0"},
      {"alloc resp 3", Msg(9, 0, 3), "error short message"},
      {"alloc resp 128", Msg(9, 0, 128), "error short message"},
      {"alloc resp version 1", Msg(9, 1, 146, 3), "allocresp gen=0 " + zeroEp},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseText(c.in), c.want) << c.name;

  // Two addresses in 160 bytes.
  auto via = Parse(Msg(7, 0, 160));
  ASSERT_TRUE(via.ok());
  // The fixed part of the body takes 124 bytes, and the other 36 are two addresses of 18.
  EXPECT_EQ(std::get<CallMeMaybeVia>(*via).UDPRelayEndpoint.AddrPorts.size(), 2u);
  // The table compares only the text; this checks that a caller can also match the error with Is.
  EXPECT_TRUE(Is(Parse(Msg(2, 0, 1)).err(), ErrShortMessage()));
}

TEST(Disco, SizesAndRoundTrips) {
  const netip::AddrPort a4 = netip::MustParseAddrPort("192.0.2.1:41641");
  const netip::AddrPort a6 = netip::MustParseAddrPort("[fe80::1%eth0]:7");
  UDPRelayEndpoint ep;
  ep.AddrPorts = {a4};
  Bytes k(32, 5);
  const auto nk = key::NodePublicFromRaw32(k);
  struct Case {
    Message m;
    size_t packetLen;  // sealed, without a Geneve header
  };
  // Overhead comes to 78 here: an empty ping marshals to 2 + 12 = 14 bytes and is expected at 92.
  // A node key adds 32, padding its own length and each address 18, so two addresses take a
  // call-me-maybe from 80 to 116.
  const Case cases[] = {
      {Ping{}, 92},
      {Ping{.NodeKey = nk}, 124},
      {Ping{.NodeKey = nk, .Padding = 100}, 224},
      {Pong{.Src = a4}, 110},
      {CallMeMaybe{}, 80},
      {CallMeMaybe{.MyNumber = {a4, a4}}, 116},
      {BindUDPRelayEndpoint{}, 152},
      {BindUDPRelayEndpointChallenge{}, 152},
      {BindUDPRelayEndpointAnswer{}, 152},
      {CallMeMaybeVia{.UDPRelayEndpoint = ep}, 222},
      {AllocateUDPRelayEndpointRequest{}, 148},
      {AllocateUDPRelayEndpointResponse{.Generation = 3, .UDPRelayEndpoint = ep}, 226},
  };
  for (const auto& c : cases) {
    Bytes b = Marshal(c.m);
    // Checks the length apart from the round trip, which would still pass if Marshal and Parse
    // agreed on a wrong layout.
    EXPECT_EQ(b.size() + Overhead, c.packetLen) << Canonical(c.m);
    auto back = Parse(b);
    ASSERT_TRUE(back.ok()) << Canonical(c.m);
    EXPECT_TRUE(*back == c.m) << Canonical(c.m);
  }

  // A zone does not travel; an IPv4 source comes back as IPv4.
  auto pong = Parse(Marshal(Pong{.Src = a6}));
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(std::get<Pong>(*pong).Src.String(), "[fe80::1]:7");

  // An endpoint without addresses encodes to bytes its reader refuses.
  EXPECT_EQ(Parse(Marshal(CallMeMaybeVia{})).err().Message(), "short message");

  // Appending keeps what the buffer held.
  Bytes pre = {9, 9};
  AppendMarshal(Message(Ping{}), pre);
  EXPECT_EQ(pre.size(), 2u + 14u);
  EXPECT_EQ(pre[0], 9);
  EXPECT_EQ(pre[2], 1);
}

TEST(Disco, ExactBytesAndSummaries) {
  Pong pong{.Src = netip::MustParseAddrPort("192.0.2.1:41641")};
  for (int i = 0; i < 12; ++i) pong.TxID[i] = uint8_t(i + 1);
  EXPECT_EQ(Hex(Marshal(pong)),
            "0200" "0102030405060708090a0b0c" "00000000000000000000ffffc0000201" "a2a9");
  // The summary shows the first 6 of the 12 transaction ID bytes.
  EXPECT_EQ(MessageSummary(pong), "pong tx=010203040506");

  CallMeMaybe cmm{.MyNumber = {netip::MustParseAddrPort("[2001:db8::1]:443")}};
  EXPECT_EQ(Hex(Marshal(cmm)), "0300" "20010db8000000000000000000000001" "01bb");

  Ping ping{.TxID = pong.TxID, .NodeKey = {}, .Padding = 7};
  EXPECT_EQ(MessageSummary(ping), "ping tx=010203040506 padding=7");
  EXPECT_EQ(MessageSummary(CallMeMaybe{}), "call-me-maybe");
  EXPECT_EQ(MessageSummary(BindUDPRelayEndpoint{}), "bind-udp-relay-endpoint");
  EXPECT_EQ(MessageSummary(BindUDPRelayEndpointChallenge{}), "bind-udp-relay-endpoint-challenge");
  EXPECT_EQ(MessageSummary(BindUDPRelayEndpointAnswer{}), "bind-udp-relay-endpoint-answer");
  EXPECT_EQ(MessageSummary(CallMeMaybeVia{}), "call-me-maybe-via");
  EXPECT_EQ(MessageSummary(AllocateUDPRelayEndpointRequest{}),
            "allocate-udp-relay-endpoint-request");
  EXPECT_EQ(MessageSummary(AllocateUDPRelayEndpointResponse{}),
            "allocate-udp-relay-endpoint-response");

  const Bytes payload = {2, 0, 0xab};
  // Unlike the messages, the frame is little-endian: port 41641 gives a9a2 and the address length
  // 4 gives 0400. The order is a flag byte, the 32-byte key, port, address length, address,
  // payload length and payload.
  EXPECT_EQ(Hex(ToPCAPFrame(netip::MustParseAddrPort("10.0.0.1:41641"), {}, payload)),
            "00" + std::string(64, '0') + "a9a2" "0400" "0a000001" "0300" "0200ab");
  Bytes k(32, 0x11);
  const Bytes viaRelay =
      ToPCAPFrame(netip::MustParseAddrPort("127.3.3.40:2"), key::NodePublicFromRaw32(k), {});
  // Here the flag byte is 01 and the key is filled in. The empty payload still writes its length,
  // 0000.
  EXPECT_EQ(Hex(viaRelay), "01" + std::string(64, '1') +
                               "0200" "0400" "7f030328" "0000");
  const Bytes zoned = ToPCAPFrame(netip::MustParseAddrPort("[fe80::1%ab]:1"), {}, {});
  // The address length sits at 1 + 32 + 2 = 35. It is 0x12, or 18: 16 address bytes and the 2 of
  // the zone "ab", which follows the address at 37 + 16. The frame keeps the zone, which a
  // marshaled Pong drops.
  EXPECT_EQ(Hex(std::span<const uint8_t>(zoned).subspan(35, 2)), "1200");
  EXPECT_EQ(zoned[37 + 16], 'a');
}

TEST(Disco, Wrapper) {
  // 62 bytes is the shortest wrapper accepted, as the check with 61 shows. The sender's key starts
  // at offset 6, right after the magic.
  Bytes p(62, 0);
  std::copy(Magic.begin(), Magic.end(), p.begin());
  p[6] = 0x42;
  EXPECT_TRUE(LooksLikeDiscoWrapper(p));
  EXPECT_EQ(Source(p).Raw32()[0], 0x42);
  EXPECT_FALSE(LooksLikeDiscoWrapper(std::span<const uint8_t>(p).first(61)));
  EXPECT_TRUE(Source(std::span<const uint8_t>(p).first(61)).IsZero());
  p[0] = 'X';
  // Without the magic, as with too few bytes, Source gives a zero key, so a caller has to check
  // for that.
  EXPECT_TRUE(Source(p).IsZero());
}

// Random messages of all nine types built by this codec and by the independent oracle, each
// parsed by the other side.
class Oracle : public ::testing::Test {
 protected:
  static netip::AddrPort RandAddr(std::mt19937_64& r) {
    std::array<uint8_t, 16> a;
    for (auto& x : a) x = uint8_t(r());
    // Unmap turns a random IPv4-mapped address into plain IPv4. Parse returns IPv4 for those
    // bytes, so a mapped one would not compare equal after the trip.
    netip::Addr ip = r() & 1 ? netip::AddrFrom4({a[0], a[1], a[2], a[3]})
                             : netip::AddrFrom16(a).Unmap();
    return netip::AddrPortFrom(ip, uint16_t(r()));
  }
  static key::DiscoPublic RandDisco(std::mt19937_64& r) {
    Bytes b(32);
    for (auto& x : b) x = uint8_t(r());
    return key::DiscoPublicFromRaw32(b);
  }
  static UDPRelayEndpoint RandEp(std::mt19937_64& r) {
    // Braced initializers are evaluated from left to right, so a seed gives the same endpoint each
    // time. The same calls as plain function arguments would have no fixed order.
    UDPRelayEndpoint e{.ServerDisco = RandDisco(r),
                       .ClientDisco = {RandDisco(r), RandDisco(r)},
                       .LamportID = r(),
                       .VNI = uint32_t(r()),
                       .BindLifetime = Duration(int64_t(r())),
                       .SteadyStateLifetime = Duration(int64_t(r())),
                       .AddrPorts = {}};
    // Between 1 and 4 addresses. Zero is left out because Parse refuses an endpoint without any.
    for (size_t n = 1 + r() % 4; n > 0; --n) e.AddrPorts.push_back(RandAddr(r));
    return e;
  }
  // type is the wire type, 1 to 9. The transaction ID and the bind fields are drawn for all types,
  // used or not, so changing these draws changes the later messages of a seed.
  static Message Rand(std::mt19937_64& r, int type) {
    std::array<uint8_t, 12> tx;
    for (auto& x : tx) x = uint8_t(r());
    BindUDPRelayEndpointCommon c{.VNI = uint32_t(r()), .Generation = uint32_t(r()),
                                 .RemoteKey = RandDisco(r)};
    for (auto& x : c.Challenge) x = uint8_t(r());
    switch (type) {
      case 1: {
        Ping p{.TxID = tx, .NodeKey = {}, .Padding = int(r() % 65)};
        if (r() & 1) {
          Bytes k(32);
          // Setting the low bit keeps each byte nonzero. An all-zero key would be read back as
          // padding.
          for (auto& x : k) x = uint8_t(r() | 1);
          p.NodeKey = key::NodePublicFromRaw32(k);
        }
        return p;
      }
      case 2:
        return Pong{.TxID = tx, .Src = RandAddr(r)};
      case 3: {
        CallMeMaybe m;
        // Zero to five addresses; an empty list is valid for this message.
        for (size_t n = r() % 6; n > 0; --n) m.MyNumber.push_back(RandAddr(r));
        return m;
      }
      case 4:
        return BindUDPRelayEndpoint{c};
      case 5:
        return BindUDPRelayEndpointChallenge{c};
      case 6:
        return BindUDPRelayEndpointAnswer{c};
      case 7:
        return CallMeMaybeVia{RandEp(r)};
      case 8:
        return AllocateUDPRelayEndpointRequest{{RandDisco(r), RandDisco(r)}, uint32_t(r())};
      // Type 9 comes here.
      default:
        return AllocateUDPRelayEndpointResponse{uint32_t(r()), RandEp(r)};
    }
  }
};

TEST_F(Oracle, OursParsedByOracle) {
  namespace fs = std::filesystem;
  const char* t = std::getenv("HOLLIN_TEST_TMP");
  const fs::path dir = (t ? fs::path(t) : fs::temp_directory_path()) /
                       ("discooracle-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // A fixed seed makes a failing index point to the same message on the next run.
  std::mt19937_64 r(29);
  std::vector<std::string> want;
  {
    // The inner block closes the file before the script reads it. Otherwise the last lines could
    // still sit in the stream's buffer.
    std::ofstream f(dir / "in.txt");
    for (int i = 0; i < 450; ++i) {
      // i % 9 + 1 runs through types 1 to 9, so 450 messages make 50 of each.
      Message m = Rand(r, i % 9 + 1);
      f << Hex(Marshal(m)) << "\n";
      want.push_back(Canonical(m));
    }
  }
  bool ok = false;
  auto got = testsupport::PythonLines(
      "tests/support/discooracle/discooracle.py parse < " + (dir / "in.txt").string(), &ok);
  ASSERT_TRUE(ok);
  // Lines are matched by position, so the counts must agree before got[i] is read.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
}

TEST_F(Oracle, OracleParsedByUs) {
  bool ok = false;
  // The script takes the seed and the number of messages. Its random messages need not equal those
  // of Rand, since each line brings its own expected text.
  auto lines = testsupport::PythonLines("tests/support/discooracle/discooracle.py gen 29 450", &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(lines.size(), 450u);
  for (const auto& line : lines) {
    // A line is the message in hex, a space and the expected text. Only the first space separates,
    // as the text has spaces of its own.
    const size_t sp = line.find(' ');
    const Bytes b = Unhex(std::string_view(line).substr(0, sp));
    EXPECT_EQ(ParseText(b), line.substr(sp + 1));
    // What we parse we write back byte for byte.
    auto m = Parse(b);
    // Stops here on a failed parse, because the next line reads the message out of m.
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(Hex(Marshal(*m)), Hex(b));
  }
}

}  // namespace
}  // namespace hollin::disco
