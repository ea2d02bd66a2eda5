/*
 * Pins down the hash functions and the peer order that SortNodes produces: fixed vectors check the
 * hashes, a Python script recomputes the order of 100 tied peers, and short lists mix priorities
 * with ties. Both ordering tests get their nodes from peer(), and SortNodes reorders the vector in
 * place, so the expectations read positions after the call.
 */
#include "net/traffic/traffic.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <string_view>

#include "util/cibuild/cibuild.h"

namespace hollin::traffic {
namespace {

uint64_t fnv(std::string_view s) {
  return FNV1a64({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

TEST(Traffic, HashVectors) {
  EXPECT_EQ(fnv(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(SplitMix64Mix(0x9e3779b97f4a7c15ULL), 0xe220a8397b1dcdafULL);
}

// With nullopt the Hostinfo keeps its default Location, so the peer carries no priority rather
// than an explicit one.
vellcfg::NodeView peer(int64_t id, std::optional<int64_t> priority) {
  vellcfg::Node n;
  n.ID = vellcfg::NodeID(id);
  auto hi = std::make_shared<vellcfg::Hostinfo>();
  if (priority) {
    vellcfg::Location loc;
    loc.Priority = *priority;
    hi->Location = Box<vellcfg::Location>(loc);
  }
  n.Hostinfo = vellcfg::HostinfoView(std::shared_ptr<const vellcfg::Hostinfo>(hi));
  return vellcfg::NodeView(std::make_shared<const vellcfg::Node>(std::move(n)));
}

// The rendezvous order of 100 equal-score peers against a short reference written from the rule.
TEST(Traffic, RendezvousOrderMatchesReference) {
  // The hashed key is 16 bytes, own id 7 then the peer id, both big-endian; the highest hash comes
  // first.
  const char* script =
      "import sys\n"
      "def fnv(b):\n"
      "  h=0xcbf29ce484222325\n"
      "  for c in b: h=((h^c)*0x100000001b3)&(2**64-1)\n"
      "  return h\n"
      "def mix(x):\n"
      "  M=2**64-1\n"
      "  x^=x>>30; x=(x*0xbf58476d1ce4e5b9)&M; x^=x>>27; x=(x*0x94d049bb133111eb)&M; x^=x>>31\n"
      "  return x\n"
      "s=7\n"
      "ids=list(range(1,101))\n"
      "h=lambda n: mix(fnv(s.to_bytes(8,'big')+n.to_bytes(8,'big')))\n"
      "ids.sort(key=lambda n:(h(n),n), reverse=True)\n"
      "print(','.join(map(str,ids)))\n";
  // The shell sees the script inside double quotes, so it may only use single quotes itself.
  // Stderr joins the output for the failure message.
  std::string cmd = std::string("/usr/bin/python3 -c \"") + script + "\" 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A failed popen becomes -1 and takes the same path as a nonzero exit.
  int st = p ? pclose(p) : -1;
  if (st != 0) {
    if (cibuild::On()) FAIL() << "python3 failed: " << out;
    GTEST_SKIP() << "python3 not available";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();

  std::vector<vellcfg::NodeView> peers;
  // Inserted from 100 down, while the script starts from 1 up, so a match cannot come from input
  // order.
  for (int i = 100; i >= 1; --i) peers.push_back(peer(i, std::nullopt));
  Scores sc = ScoresFor(vellcfg::NodeID(7), peers);
  sc.SortNodes(peers);
  std::string got;
  for (const auto& v : peers) got += (got.empty() ? "" : ",") + std::to_string(int64_t(v.ID()));
  EXPECT_EQ(got, out);
}

TEST(Traffic, ScoreFirstThenStableTieBreak) {
  std::vector<vellcfg::NodeView> peers = {peer(1, 3), peer(2, 5), peer(3, 5), peer(4, std::nullopt)};
  Scores sc(vellcfg::NodeID(9));
  sc.SortNodes(peers);
  ASSERT_EQ(peers.size(), 4u);
  // Ids 2 and 3 tie at 5 and the hash decides between them, so only their scores are checked here.
  EXPECT_EQ(sc.Score(peers[0]), 5);
  EXPECT_EQ(sc.Score(peers[1]), 5);
  EXPECT_EQ(peers[2].ID(), vellcfg::NodeID(1));
  EXPECT_EQ(peers[3].ID(), vellcfg::NodeID(4));
  NodeHasher h = MakeRendezvousHasher(vellcfg::NodeID(9));
  // Compare gives 1 when its first argument sorts earlier.
  EXPECT_EQ(h.Compare(peers[0].ID(), peers[1].ID()), 1);
  EXPECT_EQ(h.Compare(peers[0].ID(), peers[0].ID()), 0);
  // The same pair ranks the same way every time.
  std::vector<vellcfg::NodeView> again = {peer(3, 5), peer(2, 5)};
  // Fresh Scores and swapped input must still put the same peer first.
  Scores(vellcfg::NodeID(9)).SortNodes(again);
  EXPECT_EQ(again[0].ID(), peers[0].ID());
}

}  // namespace
}  // namespace hollin::traffic
