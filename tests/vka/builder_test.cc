/*
 * Tests an update builder and a deeplink validator against small authorities. The builder tests
 * stage key changes on a builder made from an authority, then call Finalize to get the run of
 * updates; one test feeds that run back through Inform. A builder is tied to the head it was made
 * from, so the order of NewUpdater, Inform and Finalize matters. The deeplink test gets a good
 * link from a Python script, changes one part at a time and compares the exact error text.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "base/json/json.h"
#include "fixture.h"
#include "support/vkatest/vkatest.h"
#include "vka/builder.h"

namespace hollin::vka {
namespace {

using namespace test;

// An Error is true when it holds a failure, so ASSERT_FALSE on a call means it succeeded.
std::string Msg(const Error& e) { return e ? e.Message() : ""; }

struct Fixture {
  key::NLPrivate k = key::NewNLPrivate();
  Mem st;
  std::optional<Authority> a;
  // A genesis and then `stored` signed updates above it.
  explicit Fixture(int stored, size_t keys = 1) {
    std::vector<Key> ks{KeyOf(k)};
    // The signing key k counts toward `keys`: 511 means k and 510 fresh keys.
    for (size_t i = 1; i < keys; i++) ks.push_back(KeyOf(key::NewNLPrivate()));
    AUM g = Genesis(ks);
    Sign(g, k);
    a = Authority::Bootstrap(st, g).value();
    std::vector<AUM> run;
    AUM prev = g;
    for (int i = 0; i < stored; i++) {
      AUM u = Child(prev, AUMKind::UpdateKey);
      u.KeyID = k.KeyID();
      // Votes cycle through 1 to 7, so neighbouring updates differ: i = 6 gives 7, i = 7 gives 1.
      u.Votes = static_cast<uint64_t>(i % 7 + 1);
      Sign(u, k);
      run.push_back(u);
      prev = u;
    }
    // With `stored` at 0 the genesis stays the head. ASSERT macros cannot be used in a
    // constructor, hence EXPECT.
    if (!run.empty()) {
      EXPECT_FALSE(a->Inform(st, run));
    }
  }
};

TEST(UpdateBuilder, CheckpointsAt50) {
  for (int stored : {48, 49}) {
    Fixture f(stored);
    UpdateBuilder b = NewUpdater(*f.a, SignerOf(f.k));
    const key::NLPrivate added = key::NewNLPrivate();
    ASSERT_FALSE(b.AddKey(KeyOf(added)));
    std::vector<AUM> out = b.Finalize(f.st).value();
    // With 48 stored, the added key is update 49 and comes out alone. With 49 stored it is update
    // 50, and Finalize appends a checkpoint whose state already holds that key.
    ASSERT_EQ(out.size(), stored == 48 ? 1u : 2u) << stored;
    if (stored == 49) {
      EXPECT_EQ(out[1].MessageKind, AUMKind::Checkpoint);
      EXPECT_FALSE(out[1].State->LastAUMHash.has_value());
      EXPECT_TRUE(out[1].State->GetKey(added.KeyID()));
    }
    ASSERT_FALSE(f.a->Inform(f.st, out)) << "the run applies to the head";
    EXPECT_TRUE(f.a->KeyTrusted(added.KeyID()));
  }

  Fixture f(0);
  vkatest::CountingStore counting(f.st);
  UpdateBuilder b = NewUpdater(*f.a, SignerOf(f.k));
  for (int i = 0; i < 50; i++) ASSERT_FALSE(b.AddKey(KeyOf(key::NewNLPrivate())));
  std::vector<AUM> out = b.Finalize(counting).value();
  // Fifty added keys and the checkpoint they trigger. The zero reads below pin that Finalize
  // settles this without reading updates back from the store.
  EXPECT_EQ(out.size(), 51u);
  EXPECT_EQ(counting.reads, 0);

  Mem empty;
  // A builder with nothing staged yields an empty run, not an error, even for a store that lacks
  // the authority's genesis.
  UpdateBuilder none = NewUpdater(*f.a, SignerOf(f.k));
  EXPECT_TRUE(none.Finalize(empty).value().empty());
}

TEST(UpdateBuilder, Errors) {
  // One key below the limit: adding `one` brings the state to 512 keys, so `two` is refused.
  // Staged keys count too, for the limit and for duplicates.
  Fixture f(0, 511);
  UpdateBuilder b = NewUpdater(*f.a, SignerOf(f.k));
  const Key trusted = KeyOf(f.k);
  EXPECT_EQ(Msg(b.AddKey(trusted)),
            "cannot add key vlpub:" + HexEncode(trusted.Public) + ": already exists");
  const Key one = KeyOf(key::NewNLPrivate()), two = KeyOf(key::NewNLPrivate());
  ASSERT_FALSE(b.AddKey(one));
  EXPECT_EQ(Msg(b.AddKey(one)), "cannot add key vlpub:" + HexEncode(one.Public) + ": already exists");
  EXPECT_EQ(Msg(b.AddKey(two)),
            "cannot add key vlpub:" + HexEncode(two.Public) + ": maximum number of keys reached");
  ASSERT_FALSE(b.RemoveKey(one.Public)) << "a key added in the same builder can be removed";
  const Bytes stranger(32, 3);
  EXPECT_EQ(Msg(b.RemoveKey(stranger)), "failed reading key " + HexEncode(stranger) + ": key not found");

  // Without a signer the updates are unsigned but still checked and applied.
  Fixture g(0);
  UpdateBuilder unsigned_ = NewUpdater(*g.a);
  ASSERT_FALSE(unsigned_.AddKey(one));
  std::vector<AUM> out = unsigned_.Finalize(g.st).value();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].Signatures.empty());

  // The authority moves under the builder: the head check sees it.
  Fixture h(0);
  UpdateBuilder moved = NewUpdater(*h.a, SignerOf(h.k));
  ASSERT_FALSE(moved.AddKey(one));
  const AUMHash base = h.a->Head();
  AUM noop = Child(h.a->HeadAUM(), AUMKind::NoOp);
  Sign(noop, h.k);
  // The head is now `noop`, while the builder still holds `base`. Finalize must refuse, and its
  // message names both hashes.
  ASSERT_FALSE(h.a->Inform(h.st, std::vector<AUM>{noop}));
  EXPECT_EQ(Msg(moved.Finalize(h.st).err()),
            Sprintf("updates no longer apply to head: based on %x but head is %x", base, noop.Hash()));
}

TEST(Deeplink, Validate) {
  Fixture f(0);
  const Authority& a = *f.a;  // StateID1 is 1
  const std::string nk = key::NewNode().Public().String(), vp = f.k.Public().CLIString();
  // Runs the script through the shell. The single quotes keep 'my phone' one argument and let an
  // empty os through as an argument of its own. If popen fails, the result is an empty string.
  auto link = [&](uint64_t stateID, const std::string& os) {
    const std::string cmd = std::string(Python) + " '" + SourcePath("tests/vka/deeplink.py").string() +
                            "' " + std::to_string(stateID) + " '" + nk + "' '" + vp +
                            "' 'my phone' '" + os + "' 'me@example.com'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  const std::string good = link(1, "Linux");
  DeeplinkValidationResult r = ValidateDeeplink(a, good);
  EXPECT_TRUE(r.IsValid) << r.Error << " " << good;
  EXPECT_EQ(r.NodeKey, nk);
  EXPECT_EQ(r.DeviceName, "my phone");
  EXPECT_EQ(r.OSName, "Linux");
  EXPECT_EQ(r.Version, 0);
  EXPECT_TRUE(ValidateDeeplink(a, link(1, "")).IsValid) << "os may be empty";

  // Changes the first match only. If `from` is missing, find returns npos and std::string::replace
  // throws, so a stale pattern cannot pass as an unchanged link.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string hm = good.substr(good.find("hm=") + 3, 64);
  std::string flipped = hm;
  // Picks a digit that surely differs: '0' becomes '1', anything else becomes '0'. The text stays
  // valid hex, so the failure comes from the comparison, not the decoding.
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  std::string upper = hm;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string url, err;
  };
  // An empty err marks a link that must still validate. Cutting the hmac to 62 digits leaves 31
  // decodable bytes, so it fails authentication; "zz" fails earlier, in the hex decoding.
  const std::vector<Case> cases = {
      {replace(good, "corvane://", "CORVANE://"), ""},
      {replace(good, hm, upper), ""},
      {replace(good, "sign-device", "SIGN-DEVICE"), "unhandled host SIGN-DEVICE, expected sign-device"},
      {replace(good, "corvane://", "https://"), "unhandled scheme https, expected corvane"},
      {replace(good, "/v1/", "/v1"), "invalid path components number found"},
      {replace(good, "/v1/", "/v2/"), "expected v1 deeplink version, found something else: v2"},
      {replace(good, "/v1/", "/v1/extra"), ""},
      {replace(good, "nk=", "xx="), "missing nk (NodeKey) query parameter"},
      {replace(good, "vp=", "xx="), "missing vp (VLPub) query parameter"},
      {replace(good, "dn=", "xx="), "missing dn (DeviceName) query parameter"},
      {replace(good, "em=", "xx="), "missing em (EmailAddress) query parameter"},
      {replace(good, "hm=", "xx="), "missing hm (HMAC) query parameter"},
      {replace(good, hm, hm.substr(0, 62)), "hmac authentication failed"},
      {replace(good, hm, flipped), "hmac authentication failed"},
      {replace(good, hm, "zz" + hm.substr(2)), "could not hex-decode hmac"},
      {link(2, "Linux"), "hmac authentication failed"},
  };
  for (const Case& c : cases) {
    DeeplinkValidationResult got = ValidateDeeplink(a, c.url);
    EXPECT_EQ(got.Error, c.err) << c.url;
    EXPECT_EQ(got.IsValid, c.err.empty()) << c.url;
    if (!got.IsValid) {
      EXPECT_TRUE(got.NodeKey.empty());
    }
  }
  // A rejected link still marshals every field, in this order, with empty strings for the values.
  EXPECT_EQ(json::Marshal(ValidateDeeplink(a, "corvane://x")).value(),
            "{\"IsValid\":false,\"Error\":\"unhandled host x, expected sign-device\",\"Version\":0,"
            "\"NodeKey\":\"\",\"VLPub\":\"\",\"DeviceName\":\"\",\"OSName\":\"\",\"EmailAddress\":\"\"}");
}

}  // namespace
}  // namespace hollin::vka
