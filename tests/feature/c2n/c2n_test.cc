// answerC2NPing against a loopback receiver that reads the posted answer with Python's http.client.
#include "feature/c2n/c2n.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "control/controlclient/controlclient.h"
#include "feature/feature.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "../../support/script_process.h"

namespace hollin::c2n {
namespace {

struct logLines {
  Mutex mu;
  std::vector<std::string> lines HOLLIN_GUARDED_BY(mu);

  std::vector<std::string> get() {
    MutexLock l(mu);
    return lines;
  }
  void clear() {
    MutexLock l(mu);
    lines.clear();
  }
};

Logf capture(const std::shared_ptr<logLines>& ll) {
  return LineLogf([ll](std::string_view line) {
    MutexLock l(ll->mu);
    ll->lines.emplace_back(line);
  });
}

vellcfg::PingRequest ping(std::string url, std::string_view payload, bool log = false) {
  vellcfg::PingRequest pr;
  pr.URL = std::move(url);
  pr.Types = "c2n";
  pr.Log = log;
  pr.Payload.assign(payload.begin(), payload.end());
  return pr;
}

struct sink {
  std::unique_ptr<testsupport::ScriptProcess> proc;
  std::string base;  // "http://127.0.0.1:port"
};

sink startSink() {
  sink s;
  s.proc = testsupport::ScriptProcess::Start("tests/support/c2nsink/c2nsink.py", {});
  if (s.proc) s.base = "http://127.0.0.1:" + s.proc->ReadyLine().substr(6);
  return s;
}

// The backend's own dispatch, held weakly so the handler never keeps the backend alive.
http::HandlerPtr backendHandler(const std::shared_ptr<ipnlocal::LocalBackend>& b) {
  std::weak_ptr<ipnlocal::LocalBackend> weak = b;
  return http::HandlerFunc([weak](http::ResponseWriter& w, http::Request& r) {
    if (auto b = weak.lock()) b->handleC2N(w, r);
  });
}

// Writes what the handler's context looked like when it started: "ended", or the time left
// rounded to whole seconds.
http::HandlerPtr contextReporter() {
  return http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) {
    std::string s;
    if (r.Context().Err()) {
      s = "ended";
    } else if (auto d = r.Context().Deadline()) {
      s = FormatDuration(std::chrono::round<std::chrono::seconds>(d->Sub(Now())));
    } else {
      s = "no deadline";
    }
    w.WriteHeader(203);
    (void)w.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  });
}

TEST(C2NFeature, InitInstallsTheControlClientHook) {
  ASSERT_FALSE(controlclient::HookAnswerC2NPing.IsSet());
  Init();
  EXPECT_TRUE(feature::IsRegistered("c2n"));
  EXPECT_TRUE(controlclient::HookAnswerC2NPing.IsSet());
}

TEST(AnswerC2NPing, RoundTripThroughTheBackend) {
  auto s = startSink();
  ASSERT_TRUE(s.proc) << "c2nsink.py did not start";
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b);
  http::HandlerPtr h = backendHandler(t->b);
  struct {
    std::string payload, want;
  } cases[] = {
      {"GET /echo HTTP/1.1\r\nHost: node\r\nContent-Length: 5\r\n\r\nhello",
       "REPLY /r 200 5 \"OK\" \"hello\""},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "REPLY /r 200 5 \"OK\" \"abcde\""},
      {"GET /echo HTTP/1.1\r\n\r\n", "REPLY /r 200 0 \"OK\" \"\""},
      {"GET /logvell/flush HTTP/1.1\r\n\r\n",
       "REPLY /r 405 11 \"Method Not Allowed\" \"bad method\\n\""},
      {"POST /tls-cert-status HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "REPLY /r 400 17 \"Bad Request\" \"unknown c2n path\\n\""},
  };
  for (const auto& c : cases) {
    answerC2NPing(Discard(), h, http::Client{}, ping(s.base + "/r", c.payload));
    auto ev = s.proc->NextEvent();
    ASSERT_TRUE(ev) << c.payload;
    EXPECT_EQ(*ev, c.want) << c.payload;
  }
}

TEST(AnswerC2NPing, HandlerTimeoutHeader) {
  auto s = startSink();
  ASSERT_TRUE(s.proc) << "c2nsink.py did not start";
  struct {
    std::string header, want;
  } cases[] = {
      {"", "1m0s"},
      {"C2n-Handler-Timeout: 2s\r\n", "2s"},
      {"C2n-Handler-Timeout: 3m\r\n", "3m0s"},
      {"C2n-Handler-Timeout: x\r\n", "ended"},
      {"C2n-Handler-Timeout: \r\n", "ended"},
      {"C2n-Handler-Timeout: -1s\r\n", "ended"},
  };
  for (const auto& c : cases) {
    const std::string payload = "GET /t HTTP/1.1\r\n" + c.header + "\r\n";
    answerC2NPing(Discard(), contextReporter(), http::Client{}, ping(s.base + "/t", payload));
    auto ev = s.proc->NextEvent();
    ASSERT_TRUE(ev) << c.header;
    // The reply is posted whether or not the handler's time ran out.
    EXPECT_EQ(*ev, "REPLY /t 203 " + std::to_string(c.want.size()) +
                       " \"Non-Authoritative Information\" \"" + c.want + "\"")
        << c.header;
  }
}

TEST(AnswerC2NPing, WhatIsNotAnsweredPostsNothing) {
  auto s = startSink();
  ASSERT_TRUE(s.proc) << "c2nsink.py did not start";
  auto ll = std::make_shared<logLines>();
  struct {
    bool handler;
    std::string payload, log;
  } cases[] = {
      {true, "not an http request\r\n\r\n", "answerC2NPing: ReadRequest: "},
      {true, "", "answerC2NPing: ReadRequest: "},
      {true, "GET /echo HTTP/1.1\r\nContent-Length: 5\r", "answerC2NPing: ReadRequest: "},
      {false, "GET /echo HTTP/1.1\r\n\r\n", "answerC2NPing: c2nHandler not defined"},
  };
  for (const auto& c : cases) {
    answerC2NPing(capture(ll), c.handler ? contextReporter() : nullptr, http::Client{},
                  ping(s.base + "/bad", c.payload));
    auto lines = ll->get();
    ASSERT_FALSE(lines.empty()) << c.payload;
    EXPECT_THAT(lines.back(), ::testing::StartsWith(c.log)) << c.payload;
  }
  // Pings are answered one after another, so a POST of any of the above would come first.
  answerC2NPing(Discard(), contextReporter(), http::Client{}, ping(s.base + "/good", "GET / HTTP/1.1\r\n\r\n"));
  auto ev = s.proc->NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_THAT(*ev, ::testing::StartsWith("REPLY /good "));
}

TEST(AnswerC2NPing, LogTexts) {
  auto s = startSink();
  ASSERT_TRUE(s.proc) << "c2nsink.py did not start";
  auto ll = std::make_shared<logLines>();
  const std::string url = s.base + "/l";
  answerC2NPing(capture(ll), contextReporter(), http::Client{}, ping(url, "GET /a?b=1 HTTP/1.1\r\n\r\n", true));
  ASSERT_TRUE(s.proc->NextEvent());
  auto lines = ll->get();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "answerC2NPing: got c2n request for /a?b=1 ...");
  EXPECT_EQ(lines[1], "answerC2NPing: sending POST ping to " + url + " ...");
  EXPECT_THAT(lines[2], ::testing::StartsWith("answerC2NPing complete to " + url + " (after "));

  // Without Log only failures are logged.
  ll->clear();
  answerC2NPing(capture(ll), contextReporter(), http::Client{}, ping(url, "GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(s.proc->NextEvent());
  EXPECT_TRUE(ll->get().empty());

  struct {
    std::string url, prefix;
  } failures[] = {
      {"http://127.0.0.1:1/x", "answerC2NPing error: "},
      {"http://[::1/x", "answerC2NPing: NewRequestWithContext: "},
  };
  for (const auto& f : failures) {
    ll->clear();
    answerC2NPing(capture(ll), contextReporter(), http::Client{}, ping(f.url, "GET / HTTP/1.1\r\n\r\n"));
    auto got = ll->get();
    ASSERT_EQ(got.size(), 1u) << f.url;
    EXPECT_THAT(got[0], ::testing::StartsWith(f.prefix));
    if (f.prefix == "answerC2NPing error: ") {
      EXPECT_THAT(got[0], ::testing::HasSubstr(" to " + f.url + " (after "));
    }
  }
}

}  // namespace
}  // namespace hollin::c2n
