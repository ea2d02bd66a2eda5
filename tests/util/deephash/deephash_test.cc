/*
 * Tests Hash() mainly by spelling out, in a Stream, the bytes a value should feed to SHA-256 and
 * comparing the digests. Want() adds the common header, so a table row gives only the body of its
 * value. The seed in that header differs between processes, so expected sums are computed at run
 * time and cannot be written as constants. Further tests check properties: cycles end, map order
 * and sharing do not matter, and concurrent callers agree.
 */
#include "util/deephash/deephash.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/crypto/sha256.h"
#include "base/task.h"

namespace hollin::deephash {
namespace {

using detail::TypeID;

// The byte stream a value should produce, built by hand.
struct Stream {
  std::vector<uint8_t> b;
  Stream& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Least significant byte first, as in u32 and u64: 443 is 0x01bb and becomes bb 01.
  Stream& u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
  Stream& u32(uint32_t v) {
    for (int i = 0; i < 4; i++) u8(uint8_t(v >> (8 * i)));
    return *this;
  }
  Stream& u64(uint64_t v) {
    for (int i = 0; i < 8; i++) u8(uint8_t(v >> (8 * i)));
    return *this;
  }
  Stream& raw(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Stream& bytes(std::span<const uint8_t> s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // The length comes first as eight bytes, so neighbouring strings cannot run together: "ab","c"
  // and "a","bc" give different streams.
  Stream& str(std::string_view s) { return u64(s.size()).raw(s); }
  Stream& cat(const Stream& o) { return bytes(o.b); }
  std::array<uint8_t, 32> Digest() const { return crypto::Sha256Sum(b); }
};

// What Hash(&v) must return for a value of type T whose encoding is body.
template <class T>
Sum Want(const Stream& body) {
  // Every sum starts with the process seed and the type's ID, then 1 for a pointer that is not
  // null. A null pointer writes 0 there and no body.
  Stream s;
  s.u64(detail::Seed()).u64(TypeID<T>()).u8(1).cat(body);
  return Sum{s.Digest()};
}

Stream MapSum(const std::vector<Stream>& entries) {
  // Each entry is hashed by itself and the digests are combined with XOR, which gives the same
  // result in any order. With no entries the sum stays at 32 zero bytes.
  std::array<uint8_t, 32> x{};
  for (const Stream& e : entries) {
    auto d = e.Digest();
    for (size_t i = 0; i < 32; i++) x[i] ^= d[i];
  }
  return Stream().bytes(x);
}

// Two fields of equal size with no gap, declared in memory order, so on a little-endian machine
// its bytes are exactly its stream.
struct Pair32 {
  uint32_t a = 0;
  uint32_t b = 0;
  HOLLIN_RECORD(Pair32, "test.Pair32", HOLLIN_FIELD(a), HOLLIN_FIELD(b))
};

// Declared in the other order than it lies in memory: its bytes are not its stream.
struct Swapped {
  uint32_t a = 0;
  uint32_t b = 0;
  HOLLIN_RECORD(Swapped, "test.Swapped", HOLLIN_FIELD(b), HOLLIN_FIELD(a))
};

struct Mixed {
  // Padding has no defined content, so it must stay out of the hash or equal records could differ.
  uint8_t flag = 0;  // a gap follows
  uint64_t n = 0;
  std::string s;
  int32_t x = 0;  // x and y form one run
  int32_t y = 0;
  HOLLIN_RECORD(Mixed, "test.Mixed", HOLLIN_FIELD(flag), HOLLIN_FIELD(n), HOLLIN_FIELD(s),
                HOLLIN_FIELD(x), HOLLIN_FIELD(y))
};

struct WithFunc {
  int32_t n = 0;
  // Neither fn nor sig adds anything to the stream; only n does.
  std::function<void()> fn;
  Signal sig;
  HOLLIN_RECORD(WithFunc, "test.WithFunc", HOLLIN_FIELD(n), HOLLIN_FIELD(fn), HOLLIN_FIELD(sig))
};

struct Custom {
  int unused = 0;
  // Replaces the encoding by type, so unused never reaches the hash. HashValue adds the plain
  // encoding of the string, its length and text, without a type ID.
  void Hash(Hasher& h) const {
    h.HashUint8(42);
    h.HashValue(std::string("x"));
  }
};

struct Node {
  int64_t v = 0;
  // Can lead back to a node already being walked, so hashing needs a rule that ends the walk.
  std::shared_ptr<Node> next;
  HOLLIN_RECORD(Node, "test.Node", HOLLIN_FIELD(v), HOLLIN_FIELD(next))
};

struct Tree {
  std::string name;
  std::vector<Tree> kids;
  HOLLIN_RECORD(Tree, "test.Tree", HOLLIN_FIELD(name), HOLLIN_FIELD(kids))
};

using Var = std::variant<std::monostate, int64_t, std::string>;

// Two adjacent strings, for checking that the boundary between them is part of the hash.
struct TwoStr {
  std::string x, y;
  HOLLIN_RECORD(TwoStr, "test.TwoStr", HOLLIN_FIELD(x), HOLLIN_FIELD(y))
};

TEST(HashTest, EncodingsByType) {
  const netip::Addr v4 = netip::AddrFrom4({1, 2, 3, 4});
  const std::array<uint8_t, 16> ll = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const netip::Addr v6 = netip::AddrFrom16(ll).WithZone("eth0");
  // An IPv4 address in IPv6 form keeps its 16 bytes, so it does not hash like the plain IPv4
  // address.
  const netip::Addr mapped = netip::AddrFrom16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4});

  struct Case {
    std::string name;
    Sum got, want;
  };
  // Taking v by value gives Hash an address to work on and fixes T to the exact type of the
  // argument.
  auto one = [](auto v) { return Hash(&v); };
  // Containers write 1, the count and the elements. A plain empty vector writes just 0, whereas an
  // optional one tells null (0) from empty (1, then count 0). A variant writes 0 for monostate,
  // otherwise 1, the ID of the held type and the value. In Tree "r" the bytes after the name are 1
  // for a list, count 1, 1 for a first visit, then the child "c" and 0 for its empty list.
  const std::vector<Case> cases = {
      {"int64", one(int64_t{5}), Want<int64_t>(Stream().u64(5))},
      {"bool", one(true), Want<bool>(Stream().u8(1))},
      {"double", one(1.5), Want<double>(Stream().u64(0x3ff8000000000000))},
      {"duration", one(Duration(7)), Want<Duration>(Stream().u64(7))},
      {"string", one(std::string("hi")), Want<std::string>(Stream().str("hi"))},
      {"fixed record", one(Pair32{1, 2}), Want<Pair32>(Stream().u32(1).u32(2))},
      {"record out of memory order", one(Swapped{1, 2}), Want<Swapped>(Stream().u32(2).u32(1))},
      {"record with gap", one(Mixed{1, 2, "hi", 3, 4}),
       Want<Mixed>(Stream().u8(1).u64(2).str("hi").u32(3).u32(4))},
      {"pair", one(std::pair<uint32_t, uint32_t>{1, 2}),
       Want<std::pair<uint32_t, uint32_t>>(Stream().u32(1).u32(2))},
      {"tuple", one(std::tuple<uint32_t, uint64_t, std::string>{1, 2, "t"}),
       Want<std::tuple<uint32_t, uint64_t, std::string>>(Stream().u32(1).u64(2).str("t"))},
      {"array of text", one(std::array<std::string, 2>{"a", ""}),
       Want<std::array<std::string, 2>>(Stream().str("a").str(""))},
      {"empty list is null", one(std::vector<std::string>{}),
       Want<std::vector<std::string>>(Stream().u8(0))},
      {"list", one(std::vector<std::string>{"a", "bc"}),
       Want<std::vector<std::string>>(Stream().u8(1).u64(2).str("a").str("bc"))},
      {"fixed list", one(std::vector<uint16_t>{1, 2}),
       Want<std::vector<uint16_t>>(Stream().u8(1).u64(2).u16(1).u16(2))},
      {"bool list", one(std::vector<bool>{true, false}),
       Want<std::vector<bool>>(Stream().u8(1).u64(2).u8(1).u8(0))},
      {"null optional list", one(std::optional<std::vector<int32_t>>()),
       Want<std::optional<std::vector<int32_t>>>(Stream().u8(0))},
      {"empty optional list", one(std::optional<std::vector<int32_t>>(std::vector<int32_t>{})),
       Want<std::optional<std::vector<int32_t>>>(Stream().u8(1).u64(0))},
      {"map", one(std::map<std::string, int32_t>{{"a", 1}, {"b", 2}}),
       Want<std::map<std::string, int32_t>>(Stream().u8(1).u64(2).cat(
           MapSum({Stream().str("a").u32(1), Stream().str("b").u32(2)})))},
      {"set", one(std::set<std::string>{"k"}),
       Want<std::set<std::string>>(Stream().u8(1).u64(1).cat(MapSum({Stream().str("k")})))},
      {"null optional map", one(std::optional<std::map<int32_t, int32_t>>()),
       Want<std::optional<std::map<int32_t, int32_t>>>(Stream().u8(0))},
      {"empty optional map", one(std::optional<std::map<int32_t, int32_t>>(std::map<int32_t, int32_t>{})),
       Want<std::optional<std::map<int32_t, int32_t>>>(Stream().u8(1).u64(0).cat(MapSum({})))},
      {"null pointer", one(std::shared_ptr<int32_t>()), Want<std::shared_ptr<int32_t>>(Stream().u8(0))},
      {"pointer", one(std::make_shared<int32_t>(7)),
       Want<std::shared_ptr<int32_t>>(Stream().u8(1).u32(7))},
      {"optional", one(std::optional<int32_t>(7)), Want<std::optional<int32_t>>(Stream().u8(1).u32(7))},
      {"empty variant", one(Var()), Want<Var>(Stream().u8(0))},
      {"variant", one(Var(int64_t{5})), Want<Var>(Stream().u8(1).u64(TypeID<int64_t>()).u64(5))},
      {"time", one(Time::Unix(100, 5).In(3600, "CET")),
       Want<Time>(Stream().u64(100).u32(5).u32(3600))},
      {"zero addr", one(netip::Addr()), Want<netip::Addr>(Stream().u64(0))},
      {"ipv4", one(v4), Want<netip::Addr>(Stream().u64(4).raw("\x01\x02\x03\x04"))},
      {"ipv6 zone", one(v6), Want<netip::Addr>(Stream().u64(20).bytes(ll).raw("eth0"))},
      {"4in6", one(mapped), Want<netip::Addr>(Stream().u64(16).bytes(mapped.As16()))},
      {"prefix", one(*v4.Prefix(8)), Want<netip::Prefix>(Stream().u64(4).u8(1).u8(0).u8(0).u8(0).u8(9))},
      {"addrport", one(netip::AddrPortFrom(v4, 443)),
       Want<netip::AddrPort>(Stream().u64(4).raw("\x01\x02\x03\x04").u16(443))},
      {"function and signal fields", one(WithFunc{9, [] {}, Signal()}),
       Want<WithFunc>(Stream().u32(9))},
      {"self-hashing", one(Custom{}), Want<Custom>(Stream().u8(42).str("x"))},
      {"recursive list", one(Tree{"r", {Tree{"c", {}}}}),
       Want<Tree>(Stream().str("r").u8(1).u64(1).u8(1).str("c").u8(0))},
      // A variant makes the list type recursive: each element gets the cycle rule's marker.
      {"list of variants", one(std::vector<Var>{Var(int64_t{5})}),
       Want<std::vector<Var>>(Stream().u8(1).u64(1).u8(1).u8(1).u64(TypeID<int64_t>()).u64(5))},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  Stream nullTop;
  nullTop.u64(detail::Seed()).u64(TypeID<int32_t>()).u8(0);
  EXPECT_EQ(Hash<int32_t>(nullptr), Sum{nullTop.Digest()});
}

TEST(HashTest, CycleIsWrittenAsBackReference) {
  auto a = std::make_shared<Node>();
  a->v = 1;
  // A node that owns itself, the shortest possible cycle.
  a->next = a;
  Sum got = Hash(a.get());
  // The top value is walked without the cycle rule; its next pointer enters it at depth 0 and
  // the second visit writes 2 and that depth.
  EXPECT_EQ(got, Want<Node>(Stream().u64(1).u8(1).u64(1).u8(2).u64(0)));

  // Two nodes pointing at each other: the revisit goes to the outer one, at depth 0.
  auto b = std::make_shared<Node>();
  b->v = 2;
  a->next = b;
  b->next = a;
  // The top value is now the pointer, so the outer node itself falls under the cycle rule, at
  // depth 0. The stream is 1 and v = 1 for the outer node, 1 and v = 2 for the inner one, then 2
  // and depth 0 for the way back.
  EXPECT_EQ(Hash(&a), Want<std::shared_ptr<Node>>(
                          Stream().u8(1).u64(1).u8(1).u64(2).u8(2).u64(0)));
  // The nodes own each other, so without these resets their reference counts would never reach
  // zero.
  a->next.reset();
  b->next.reset();
}

TEST(HashTest, DistinctionsAndEqualities) {
  auto h = [](auto v) { return Hash(&v); };
  using OptMap = std::optional<std::map<std::string, int>>;
  using OptList = std::optional<std::vector<int>>;
  EXPECT_NE(Hash<int>(nullptr), h(0));
  EXPECT_NE(h(std::shared_ptr<int>()), h(std::make_shared<int>(0)));
  EXPECT_NE(h(OptMap()), h(OptMap(std::map<std::string, int>{})));
  EXPECT_NE(h(OptList()), h(OptList(std::vector<int>{})));
  EXPECT_NE(h(TwoStr{"ab", "c"}), h(TwoStr{"a", "bc"}));
  // The two compare equal with ==, but their bits differ in the sign, and the bits are what is
  // hashed.
  EXPECT_NE(h(0.0), h(-0.0));
  EXPECT_NE(h(int32_t{1}), h(uint32_t{1}));  // distinct types
  // A set and an empty function hash alike, so a change of callback goes unnoticed by design of
  // the encoding.
  EXPECT_EQ(h(WithFunc{1, [] {}, Signal()}), h(WithFunc{1, nullptr, Signal()}));

  const Time t = Time::Unix(1700000000, 123);
  // Only the offset from UTC is in the stream, not the zone's name, so CET and WAT at 3600 s agree
  // while 7200 s does not.
  EXPECT_EQ(h(t.In(3600, "CET")), h(t.In(3600, "WAT")));
  EXPECT_NE(h(t.In(3600, "CET")), h(t.In(7200, "CET")));
  Time withMono = Now();
  // A monotonic clock reading has no part in the hash either.
  EXPECT_EQ(h(withMono), h(withMono.StripMono()));
}

TEST(HashTest, MapOrderDoesNotMatter) {
  std::unordered_map<std::string, std::vector<std::string>> m1, m2;
  // More buckets here and insertion in reverse below are meant to give the two maps different
  // iteration orders. The ASSERT_NE confirms it, as otherwise equal sums would prove nothing.
  m2.reserve(1000);
  for (int i = 0; i < 100; i++) m1[std::to_string(i)] = {std::to_string(i * i)};
  for (int i = 99; i >= 0; i--) m2[std::to_string(i)] = {std::to_string(i * i)};
  std::vector<std::string> order1, order2;
  for (auto& [k, v] : m1) order1.push_back(k);
  for (auto& [k, v] : m2) order2.push_back(k);
  ASSERT_NE(order1, order2) << "the fixture needs two iteration orders";
  EXPECT_EQ(Hash(&m1), Hash(&m2));
  m2["7"].push_back("x");
  EXPECT_NE(Hash(&m1), Hash(&m2));
}

// A record graph like the ones the node compares: deep copies hash alike, any change shows.
struct Item {
  // Tells apart an absent value, a present but empty variant and the held types.
  std::optional<std::variant<std::monostate, bool, uint64_t, std::string, std::vector<std::string>>>
      value;
  std::shared_ptr<const std::string> error;
  std::map<std::string, std::shared_ptr<Item>> children;
  HOLLIN_RECORD(Item, "test.Item", HOLLIN_FIELD(value), HOLLIN_FIELD(error), HOLLIN_FIELD(children))
};

TEST(HashTest, EqualGraphsEqualSums) {
  auto leaf = std::make_shared<Item>();
  leaf->value = std::vector<std::string>{"a", "b"};
  std::map<std::string, Item> items;
  items["k1"].value = uint64_t{7};
  items["k2"].error = std::make_shared<const std::string>("not configured");
  items["k3"].children["leaf"] = leaf;
  items["k3"].children["again"] = leaf;  // shared, but no cycle

  // Copies the map but only the pointers to the children, so both maps still share leaf at this
  // point.
  std::map<std::string, Item> copy = items;
  copy["k3"].children["leaf"] = std::make_shared<Item>(*leaf);  // a separate, equal object
  // In items the two children are one object, in copy they are two equal ones. Equal sums show
  // that only content counts, not sharing.
  EXPECT_EQ(Hash(&items), Hash(&copy));
  EXPECT_EQ(Hash(&items), Hash(&items));

  // Touches only the separate object made above. Had the entry still pointed to leaf, both maps
  // would change together and the sums would stay equal.
  copy["k3"].children["leaf"]->value = std::vector<std::string>{"a", "c"};
  EXPECT_NE(Hash(&items), Hash(&copy));
  copy = items;
  // The number 7 became the text "7"; the type ID written for a variant keeps such values apart.
  copy["k1"].value = std::string("7");
  EXPECT_NE(Hash(&items), Hash(&copy));
}

TEST(HashTest, ConcurrentCallersAgree) {
  std::vector<Tree> forest;
  for (int i = 0; i < 50; i++) forest.push_back(Tree{std::to_string(i), {Tree{"leaf", {}}}});
  const Sum want = Hash(&forest);
  constexpr int kTasks = 8;
  // One slot for each task, so the tasks write without a lock; the slots are read only after
  // Wait().
  std::vector<int> mismatches(kTasks);
  WaitGroup wg;
  for (int t = 0; t < kTasks; t++) {
    wg.Go("deephash-test", [&, t] {
      for (int i = 0; i < 200; i++) {
        if (Hash(&forest) != want) mismatches[t]++;
      }
    });
  }
  // forest and mismatches are captured by reference, so every task has to finish before they are
  // read or destroyed.
  wg.Wait();
  EXPECT_EQ(mismatches, std::vector<int>(kTasks));
}

TEST(SumTest, String) {
  EXPECT_EQ(Sum{}.String(), std::string(64, '0'));
  Sum s;
  // The first byte is printed first and each byte takes two digits, so 0x01 at the end appears as
  // "01".
  s.sum[0] = 0xab;
  s.sum[31] = 0x01;
  EXPECT_EQ(s.String(), "ab" + std::string(60, '0') + "01");
}

// A constant both processes share, so a difference between their sums can come only from the seed.
const Pair32 kFixedValue{12345, 678};

// Run by SumDiffersBetweenProcesses in a child process (disabled, so a normal run leaves it out).
TEST(DeepHashChild, DISABLED_PrintSum) {
  // The SUM= mark lets the parent find the digest among gtest's own output.
  printf("SUM=%s\n", Hash(&kFixedValue).String().c_str());
}

// This program's own path. Under qemu-user /proc/<pid>/exe names the emulator, while the
// emulator answers /proc/self/exe with the program, as the kernel does natively.
std::string SelfExe() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. A failure
  // gives an empty string, which the caller checks.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(HashTest, SumDiffersBetweenProcesses) {
  std::string self = SelfExe();
  ASSERT_FALSE(self.empty());
  // The single quotes keep a path with spaces in one piece. Without the flag for disabled tests
  // the filter would match but nothing would run or be printed.
  std::string cmd = "'" + self +
                    "' --gtest_also_run_disabled_tests --gtest_filter=DeepHashChild.DISABLED_PrintSum";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // The output has been read to its end by now, and status 0 means that the child's gtest run
  // succeeded.
  ASSERT_EQ(pclose(p), 0) << out;
  size_t at = out.find("SUM=");
  ASSERT_NE(at, std::string::npos) << out;
  // Skips the four characters of SUM= and takes the 64 hex digits of a 32-byte sum.
  std::string child = out.substr(at + 4, 64);
  EXPECT_EQ(child.size(), 64u);
  EXPECT_NE(child, Hash(&kFixedValue).String());
  // Within one process the seed stays the same, so hashing again gives the same sum.
  EXPECT_EQ(Hash(&kFixedValue).String(), Hash(&kFixedValue).String());
}

}  // namespace
}  // namespace hollin::deephash
