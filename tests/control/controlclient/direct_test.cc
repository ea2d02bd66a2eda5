/*
 * Exercises Direct and its helper functions one call at a time, without the automatic client's
 * routines. Fixture supplies valid options and a live test server; tests then spoil an option,
 * change the served key or repeat a setter and check the exact error or the changed/unchanged
 * result. The Retry-After cases need no server: they build responses by hand against a fixed time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/task.h"
#include "fixture.h"

namespace hollin::controlclient::test {
namespace {

using testing::HasSubstr;

TEST(Direct, OptionErrors) {
  Fixture f;
  struct tc {
    std::function<void(Options&)> mutate;
    std::string want;
  };
  const tc cases[] = {
      {[](Options& o) { o.ServerURL.clear(); }, "controlclient.New: no server URL specified"},
      {[](Options& o) { o.GetMachinePrivateKey = nullptr; }, "controlclient.New: no GetMachinePrivateKey specified"},
      {[](Options& o) { o.Dialer = nullptr; }, "controlclient.New: no Dialer specified"},
      {[](Options& o) { o.Dialer = std::make_shared<cvdial::Dialer>(); }, "controlclient.New: Dialer has nil NetMon"},
  };
  for (const tc& c : cases) {
    // Fresh options for each case, so one case's damage cannot cause the next one's error.
    Options o = f.options();
    c.mutate(o);
    auto d = Direct::NewDirect(o);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.err().Message(), c.want);
  }
}

// Each setter returns true only when the value differs from what is held, so repeating a call
// returns false.
TEST(Direct, Setters) {
  Fixture f;
  Options o = f.options();
  // Extra trailing slashes on the server URL must not make construction fail.
  o.ServerURL += "//";
  auto d = f.direct(o);
  // Only the network conditions differ: nothing changes and nothing is logged.
  vellcfg::Hostinfo hi = *o.Hostinfo;
  hi.NetInfo.emplace();
  hi.NetInfo->PreferredDERP = vellcfg::DERPRegionID(3);
  const int before = f.log.Count("HostInfo:");
  EXPECT_FALSE(d->SetHostinfo(&hi));
  EXPECT_EQ(f.log.Count("HostInfo:"), before);
  hi.Hostname = "other";
  EXPECT_TRUE(d->SetHostinfo(&hi));

  std::vector<vellcfg::Endpoint> none;
  // An empty list and a null one both equal the initial state of having no endpoints.
  EXPECT_FALSE(d->newEndpoints(&none));
  EXPECT_FALSE(d->newEndpoints(nullptr));
  std::vector<vellcfg::Endpoint> one{{netip::MustParseAddrPort("192.0.2.1:1"), vellcfg::EndpointType::Local}};
  EXPECT_TRUE(d->newEndpoints(&one));
  EXPECT_FALSE(d->newEndpoints(&one));
  EXPECT_TRUE(d->SetVKAHead("h"));
  EXPECT_FALSE(d->SetVKAHead("h"));
  EXPECT_TRUE(d->SetIPForwardingBroken(true));
  EXPECT_FALSE(d->SetIPForwardingBroken(true));
  // The death check runs the call in a child process, so d is still usable afterwards.
  EXPECT_DEATH(d->SetHostinfo(nullptr), "nil Hostinfo");
  (void)d->Close();
}

TEST(Direct, KeyFetch) {
  Fixture f;
  http::Client hc;
  const std::string url = "http://" + f.server.Addr();
  // The result is a pair: the legacy key first, the noise key second.
  auto keys = loadServerPubKeys(Background(), hc, url);
  ASSERT_TRUE(keys.ok()) << keys.err().Message();
  EXPECT_EQ(keys->second, f.server.PublicKey());

  // A bare key: legacy only.
  f.server.bareKey = true;
  keys = loadServerPubKeys(Background(), hc, url);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->first, f.server.PublicKey());
  EXPECT_TRUE(keys->second.IsZero());
  // With no noise key on offer, login stops with its own error, and a noise client cannot be made
  // from the zero key.
  auto d = f.direct();
  auto r = d->TryLogin(Background(), LoginDefault);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "control server is too old; no noise key");
  EXPECT_EQ(d->getNoiseClient().err().Message(), "zero serverNoiseKey");
  f.server.bareKey = false;

  // Exactly the limit is read (and fails as neither form); one byte more fails the read.
  f.server.SetKeyBody(std::string(65536, ' '));
  keys = loadServerPubKeys(Background(), hc, url);
  ASSERT_FALSE(keys.ok());
  EXPECT_THAT(keys.err().Message(), testing::Not(HasSubstr("fetch control key response")));
  f.server.SetKeyBody(std::string(65537, ' '));
  keys = loadServerPubKeys(Background(), hc, url);
  ASSERT_FALSE(keys.ok());
  EXPECT_THAT(keys.err().Message(), HasSubstr("fetch control key response: "));

  f.server.SetKeyBody("hello");
  keys = loadServerPubKeys(Background(), hc, url);
  ASSERT_FALSE(keys.ok());
  auto lines = keys.err().Message();
  EXPECT_NE(lines.find('\n'), std::string::npos) << lines;  // the JSON error, then the hex error
  (void)d->Close();
}

TEST(Direct, RetryAfter) {
  // This is 22:13:20 GMT on 14 November 2023, so the dates below, at 22:23:20, lie exactly ten
  // minutes ahead.
  const Time now = Time::Unix(1700000000, 0);
  // Also checks on each call that the response counts as rate limited and that the body is trimmed
  // to "slow down".
  auto parse = [&](std::optional<std::string> ra, int status = 429) {
    http::Response r;
    r.StatusCode = status;
    if (ra) r.Header.Set("Retry-After", *ra);
    r.Body = http::StringBody(" slow down \n");
    EXPECT_TRUE(isRateLimitedResponse(r));
    auto e = parseRateLimitError(r, now);
    EXPECT_EQ(e->msg, "slow down");
    return e->retryAfter;
  };
  // Zero, negative, unreadable or missing values fall back to a random wait of at least 5 s and
  // under 10 s.
  auto random = [](Duration d) { return d >= std::chrono::seconds(5) && d < std::chrono::seconds(10); };
  EXPECT_EQ(parse("30"), std::chrono::seconds(30));
  EXPECT_EQ(parse("3600"), std::chrono::hours(1));
  EXPECT_EQ(parse("3601"), std::chrono::hours(1));  // held to an hour
  EXPECT_EQ(parse("86400"), std::chrono::hours(1));
  EXPECT_TRUE(random(parse("0")));
  EXPECT_TRUE(random(parse("-4")));
  EXPECT_TRUE(random(parse("soon")));
  EXPECT_TRUE(random(parse(std::nullopt)));
  // The three accepted HTTP date forms. The 503 here counts as rate limiting because it carries
  // Retry-After; the bare 503 below does not, while a 429 does even without the header.
  EXPECT_EQ(parse("Tue, 14 Nov 2023 22:23:20 GMT", 503), std::chrono::minutes(10));
  EXPECT_EQ(parse("Tuesday, 14-Nov-23 22:23:20 GMT"), std::chrono::minutes(10));
  EXPECT_EQ(parse("Tue Nov 14 22:23:20 2023"), std::chrono::minutes(10));

  http::Response r;
  r.StatusCode = 503;
  EXPECT_FALSE(isRateLimitedResponse(r));
  rateLimitError e("m", std::chrono::seconds(90));
  EXPECT_EQ(e.Message(), "rate limited: m (retry after 1m30s)");
}

TEST(Direct, OneNoiseClientForConcurrentCallers) {
  Fixture f;
  auto d = f.direct();
  // Sets the keys up front, so both callers go straight to creating the client instead of fetching
  // keys first.
  d->setServerKeysForTest(f.server.PublicKey(), f.server.PublicKey());
  std::shared_ptr<cv2021::Client> a, b;
  WaitGroup wg;
  // A failure becomes null, which the check after the wait catches; comparing the two pointers
  // alone would pass if both had failed.
  wg.Go("a", [&] { a = d->getNoiseClient().value_or(nullptr); });
  wg.Go("b", [&] { b = d->getNoiseClient().value_or(nullptr); });
  wg.Wait();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  // One creation line means the second caller got the first one's client rather than building its
  // own and dropping it.
  EXPECT_EQ(f.log.Count("creating new noise client"), 1);
  (void)d->Close();
}

}  // namespace
}  // namespace hollin::controlclient::test
