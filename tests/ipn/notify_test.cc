/*
 * Checks the text and JSON forms of the bus notification, of its watch options and of the peer
 * WireGuard state. Two renderings are contrasted: json::Marshal writes null for a fixed group of
 * unset fields, while String names just what is set and masks the login URL. Option masks and
 * state names are also parsed back from text, including input that has to be refused.
 */
#include "ipn/notify.h"

#include <gtest/gtest.h>

namespace hollin::ipn {
namespace {

TEST(Notify, OnlyVersion) {
  Notify n;
  n.Version = "v";
  // PeerChangedPatch is unset too but has no key here: it is left out instead of written as null.
  EXPECT_EQ(*json::Marshal(n),
            R"({"Version":"v","ErrMessage":null,"LoginFinished":null,"State":null,"Prefs":null,)"
            R"("Engine":null,"BrowseToURL":null,"DriveShares":null})");
  EXPECT_EQ(n.String(), "Notify{}");
  n.State = State::Running;
  // emplace makes the list present with no elements, so String prints it with its count, 0.
  n.PeerChangedPatch.emplace();
  EXPECT_EQ(n.String(), "Notify{state=Running PeerChangedPatch(0)}");
  EXPECT_NE(json::Marshal(n)->find("\"State\":6"), std::string::npos);
}

TEST(Notify, StringHidesSecretsAndURL) {
  Notify n;
  auto p = std::make_shared<Prefs>(NewPrefs());
  p->Persist = persist::Persist{};
  // Both private keys are filled in so that the searches below would hit their prefixes if String
  // printed them.
  p->Persist->PrivateNodeKey = key::NewNode();
  p->Persist->NetworkLockKey = key::NewNLPrivate();
  n.Prefs = p;
  n.BrowseToURL = "https://login/secret-token";
  n.Engine = EngineStatus{};
  std::string s = n.String();
  EXPECT_EQ(s.find("privkey:"), std::string::npos) << s;
  EXPECT_EQ(s.find("nlpriv:"), std::string::npos) << s;
  EXPECT_EQ(s.find("secret-token"), std::string::npos) << s;
  EXPECT_NE(s.find("URL=<...>"), std::string::npos) << s;
}

TEST(Notify, WatchOpt) {
  struct Case {
    uint64_t v;
    const char* want;
  };
  // 0x3 is 0x1 and 0x2, both named. 0x80000 has no name and prints as hex; in 0x80001 it follows
  // the named bit. A single item goes without parentheses.
  for (const Case& c : {Case{0x3, "(ipn.NotifyWatchEngineUpdates | ipn.NotifyInitialState)"},
                        Case{0x80000, "ipn.NotifyWatchOpt(0x80000)"},
                        Case{0x80001, "(ipn.NotifyWatchEngineUpdates | ipn.NotifyWatchOpt(0x80000))"},
                        Case{0, "ipn.NotifyWatchOpt(0x0)"},
                        Case{0x40000, "ipn.NotifyPeerWireGuardState"}}) {
    EXPECT_EQ(NotifyWatchOpt(c.v).String(), c.want);
  }
  NotifyWatchOpt o;
  // An Error tests true when it holds a failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(o.UnmarshalText("12"));
  EXPECT_EQ(uint64_t(o), NotifyInitialPrefs | ObsoleteNotifyInitialNetMap);
  EXPECT_TRUE(o.UnmarshalText("-1"));
  EXPECT_TRUE(o.UnmarshalText("0x10"));
  // The two refused texts, a negative and a hex one, left the earlier value in place.
  EXPECT_EQ(uint64_t(o), 12u);
  EXPECT_EQ(o.MarshalText(), "12");
  // 0x108 holds 0x100 and 0x8. The second is refused by itself below, but the rate limit message
  // is the one returned.
  EXPECT_EQ(ValidateNotifyWatchOpt(0x108).Message(),
            "the NotifyRateLimit IPN bus subscription bit is no longer supported");
  EXPECT_NE(ValidateNotifyWatchOpt(0x8).Message().find("NotifyInitialNetMap"), std::string::npos);
  EXPECT_FALSE(ValidateNotifyWatchOpt(0x7));
}

TEST(Notify, PeerWireGuardState) {
  EXPECT_EQ(String(PeerWireGuardState(4)), "PeerWireGuardState(4)");
  PeerWireGuardState s{};
  EXPECT_FALSE(UnmarshalText(s, "established"));
  EXPECT_EQ(s, PeerWireGuardState::Established);
  // Matching is case-sensitive: the lower-case spelling parsed above.
  Error err = UnmarshalText(s, "Established");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unknown PeerWireGuardState \"Established\"");
  PeerState ps;
  ps.PeerWireGuardState = PeerWireGuardState::Handshake;
  // rfind from position 0 can match only at the start, so a result of 0 proves this key comes
  // first.
  EXPECT_EQ(json::Marshal(ps)->rfind(R"({"PeerWireGuardState":"handshake",)", 0), 0u);
}

TEST(Notify, EngineStatusKeyedByNodeKey) {
  EngineStatus e;
  auto k = key::NewNode().Public();
  e.LivePeers[k] = {};
  auto text = json::Marshal(e);
  ASSERT_TRUE(text.ok()) << text.err().Message();
  EXPECT_NE(text->find("\"LivePeers\":{\"nodekey:"), std::string::npos) << *text;
}

}  // namespace
}  // namespace hollin::ipn
