// The persistent prefix table and the IP-set builder against Python's ipaddress, and the promise
// that a published version never changes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/netip/ipset.h"
#include "base/netip/prefix_table.h"
#include "support/python_cases.h"

namespace hollin::netip {
namespace {

// Follows std::getline: an empty field between two separators is kept, but a separator at the end
// adds nothing. "a,,b" gives three parts, "a," gives one and empty text gives none.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

// A lone "-" stands for an empty list, which keeps the field in its place when the line is split
// at spaces. The prefixes are masked, so that later comparisons are between networks and not
// between spellings.
std::vector<Prefix> Prefixes(const std::string& list) {
  std::vector<Prefix> out;
  if (list == "-") return out;
  for (const auto& t : Split(list, ',')) out.push_back(MustParsePrefix(t).Masked());
  return out;
}

// The first word of a line says what to do with it. SET builds the set that the OVL lines after it
// ask about, and LPM builds the two tables that the PROBE lines after it search, so the order of
// the lines matters.
TEST(Tables, AgreeWithPythonIpaddress) {
  bool ok = false;
  const auto lines = testsupport::PythonLines("tests/base/netip/ipaddress_tables.py", &ok);
  ASSERT_TRUE(ok);
  IPSet set;
  PrefixTable<int> table, indexed;
  int sets = 0, probes = 0;
  for (const auto& line : lines) {
    const auto f = Split(line, ' ');
    if (f[0] == "SET") {
      IPSetBuilder b;
      // Field 1 is added first and field 2 removed afterwards, so a removal can cut a hole in a
      // wider addition. Field 3 is the expected result.
      for (const auto& p : Prefixes(f[1])) b.AddPrefix(p);
      for (const auto& p : Prefixes(f[2])) b.RemovePrefix(p);
      auto [s, err] = b.Build();
      ASSERT_FALSE(err) << err.Message();
      ASSERT_EQ(s.Prefixes(), Prefixes(f[3])) << line;
      set = s;
      // The set's own prefixes rebuild the same set, and each address inside answers.
      IPSetBuilder again;
      for (const auto& p : s.Prefixes()) again.AddPrefix(p);
      ASSERT_EQ(again.Build().first, s);
      for (const auto& p : s.Prefixes()) {
        ASSERT_TRUE(s.Contains(p.Addr())) << p.String();
        ASSERT_TRUE(s.ContainsPrefix(p)) << p.String();
      }
      sets++;
    } else if (f[0] == "OVL") {
      const Prefix p = MustParsePrefix(f[1]);
      ASSERT_EQ(set.OverlapsPrefix(p), f[2] == "1") << line;
      // Asks the same question with a set made of that one prefix, so Overlaps and OverlapsPrefix
      // have to agree.
      IPSetBuilder one;
      one.AddPrefix(p);
      ASSERT_EQ(set.Overlaps(one.Build().first), f[2] == "1") << line;
    } else if (f[0] == "LPM") {
      const auto ps = Prefixes(f[1]);
      // Built persistently, one insert at a time, over a table that keeps older versions alive.
      std::vector<PrefixTable<int>> versions{PrefixTable<int>()};
      // The value is the position in the list, so a prefix that occurs twice ends with the later
      // position. Insert finishes its new table before push_back can move the vector's storage, so
      // calling it on back() is sound.
      for (size_t i = 0; i < ps.size(); i++) versions.push_back(versions.back().Insert(ps[i], int(i)));
      table = versions.back();
      std::vector<std::pair<Prefix, int>> es;
      for (size_t i = 0; i < ps.size(); i++) es.push_back({ps[i], int(i)});
      indexed = PrefixTable<int>(es);
      // A table built from a list in one go has an index and one grown by Insert has none, yet
      // they must compare equal. Keeping both lets the PROBE lines try lookups with and without
      // the index.
      ASSERT_TRUE(indexed.HasIndex());
      ASSERT_FALSE(table.HasIndex());
      ASSERT_EQ(indexed, table);
      // Iteration: IPv4 first, then by address, then by length; duplicates once.
      auto got = table.Prefixes();
      auto want = ps;
      std::sort(want.begin(), want.end());
      // std::unique removes only neighbouring duplicates, so it relies on the sort above.
      want.erase(std::unique(want.begin(), want.end()), want.end());
      ASSERT_EQ(got, want);
      ASSERT_EQ(table.Len(), want.size());
    } else if (f[0] == "PROBE") {
      const Addr a = MustParseAddr(f[1]);
      const int* v = table.Lookup(a);
      // A null pointer means no match and is compared as -1, which cannot be mistaken for a value
      // because the values are list positions from 0 upwards.
      ASSERT_EQ(v ? *v : -1, std::stoi(f[2])) << line;
      const int* iv = indexed.Lookup(a);
      ASSERT_EQ(iv ? *iv : -1, std::stoi(f[2])) << line;
      // A full-length prefix covers only this address, so looking it up must give the same value
      // as Lookup. The call also returns the prefix that matched, which has to contain the
      // address.
      auto [p, pv] = table.LookupPrefix(PrefixFrom(a, a.BitLen()));
      ASSERT_EQ(pv ? *pv : -1, std::stoi(f[2])) << line;
      if (pv) {
        ASSERT_TRUE(p.Contains(a));
      }
      probes++;
    }
  }
  // Without these floors, a script that printed little or nothing would let the loop above pass
  // with next to nothing checked.
  EXPECT_GT(sets, 100);
  EXPECT_GT(probes, 1000);
}

// A published version answers as before while a thousand newer versions insert and delete.
TEST(Tables, OldVersionUnchangedAfterThousandChanges) {
  std::mt19937 rng(7);
  auto randomPrefix = [&] {
    if (rng() % 2) {
      return *AddrFrom4({10, uint8_t(rng() % 4), uint8_t(rng() % 4), uint8_t(rng())})
                  .Prefix(int(8 + rng() % 25));
    }
    std::array<uint8_t, 16> b{0xfd, 0x7a, uint8_t(rng() % 4)};
    b[15] = uint8_t(rng());
    return *AddrFrom16(b).Prefix(int(16 + rng() % 113));
  };
  using Val = std::shared_ptr<const int>;
  PrefixTable<Val> old;
  std::map<Prefix, Val> model;
  for (int i = 0; i < 200; i++) {
    const Prefix p = randomPrefix();
    auto v = std::make_shared<const int>(i);
    old = old.Insert(p, v);
    // A repeated prefix replaces the earlier value here as it does in the table, so the model may
    // end with fewer than 200 entries.
    model[p] = v;
  }
  const PrefixTable<Val> frozen = old;
  auto check = [&] {
    ASSERT_EQ(old.Len(), model.size());
    for (const auto& [p, v] : model) {
      // Get takes the exact prefix and must return the very same object. Lookup by address need
      // only find something, since a longer prefix in the table may match that address better.
      ASSERT_EQ(*old.Get(p), v);  // identity
      ASSERT_NE(old.Lookup(p.Addr()), nullptr);
    }
    ASSERT_EQ(old, frozen);
  };
  check();
  PrefixTable<Val> cur = old;
  for (int i = 0; i < 1000; i++) {
    const Prefix p = randomPrefix();
    // Two draws out of three insert and the third deletes. Each insert brings a new object, so a
    // change that leaked into the old version would fail the identity check.
    cur = rng() % 3 ? cur.Insert(p, std::make_shared<const int>(-i)) : cur.Delete(p);
  }
  check();
  EXPECT_FALSE(cur == old);
  // Equality compares values by identity: an equal number in a new object differs.
  const Prefix some = model.begin()->first;
  EXPECT_FALSE(old.Insert(some, std::make_shared<const int>(*model.begin()->second)) == old);
  EXPECT_TRUE(old.Insert(some, model.begin()->second) == old);
  // Deleting everything leaves an empty table equal to a fresh one.
  PrefixTable<Val> empty = old;
  for (const auto& [p, v] : model) empty = empty.Delete(p);
  EXPECT_EQ(empty, PrefixTable<Val>());
  EXPECT_EQ(empty.Len(), 0u);
}

// Bad input does not stop the builder. The zero Prefix and the zoned address each add a line to
// the error from Build, and the set still holds all the good entries.
TEST(IPSetBuilder, RangesAddressesAndErrors) {
  IPSetBuilder b;
  b.AddRange(RangeFrom(MustParseAddr("10.0.0.5"), MustParseAddr("10.0.0.20")));
  b.Add(MustParseAddr("10.0.0.21"));  // touches: merged
  b.Add(MustParseAddr("::ffff:10.0.0.1"));  // mapped: IPv6, apart from IPv4
  b.Remove(MustParseAddr("10.0.0.10"));
  b.AddPrefix(Prefix());
  b.Add(MustParseAddr("fe80::1%eth0"));
  auto [s, err] = b.Build();
  ASSERT_TRUE(err);
  EXPECT_EQ(Split(err.Message(), '\n').size(), 2u) << err.Message();
  auto rs = s.Ranges();
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].String(), "10.0.0.5-10.0.0.9");
  EXPECT_EQ(rs[1].String(), "10.0.0.11-10.0.0.21");
  EXPECT_EQ(rs[2].String(), "::ffff:10.0.0.1-::ffff:10.0.0.1");
  EXPECT_FALSE(s.Contains(MustParseAddr("10.0.0.1")));
  EXPECT_TRUE(s.Contains(MustParseAddr("10.0.0.21")));
  // Whole families at their ends.
  IPSetBuilder all;
  all.AddPrefix(MustParsePrefix("0.0.0.0/0"));
  all.AddPrefix(MustParsePrefix("::/0"));
  all.Remove(MustParseAddr("255.255.255.255"));
  all.Remove(MustParseAddr("::"));
  auto [a, aerr] = all.Build();
  EXPECT_FALSE(aerr);
  EXPECT_EQ(a.Ranges().size(), 2u);
  // Each family loses one address at one end, so each needs one prefix of every length: 1 to 32
  // for IPv4 and 1 to 128 for IPv6.
  EXPECT_EQ(a.Prefixes().size(), 32u + 128u);
}

}  // namespace
}  // namespace hollin::netip
