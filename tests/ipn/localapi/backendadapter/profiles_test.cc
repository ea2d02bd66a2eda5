// The local API's profile route over the real backend: the allocator's and the kernel's reports,
// each typed as what it is, and a refusal for what this build cannot record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "base/chan.h"
#include "base/http/request.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/localapi/backendadapter/adapter.h"
#include "ipn/localapi/localapi.h"
#include "support/response_recorder.h"

namespace hollin::localapi {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs one GET through the handler in the calling thread, with no server or connection, and
// returns the recorded status, headers and body.
testsupport::ResponseRecorder callPprofRoute(Handler& h, const std::string& query) {
  auto req = http::NewRequest(Background(), "GET", "http://local-corvaned.sock/localapi/v0/pprof?" + query);
  EXPECT_TRUE(req.ok());
  testsupport::ResponseRecorder w;
  h.ServeHTTP(w, **req);
  return w;
}

TEST(AdapterProfiles, ServesTheAllocatorAndThreadReports) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_FALSE(t->err) << t->err.Message();
  auto h = NewHandler(ipnauth::Self(), NewLocalBackendAdapter(t->b), {}, logid::PublicID(), t->bus);
  h->PermitRead = h->PermitWrite = true;

  // A named thread that stays alive until the report is taken.
  Chan<int> named(1), done(1);
  // The thread names itself, reports that, then blocks on done. Receiving from named before the
  // first request ensures that the thread report can find the name.
  std::thread worker([&] {
    // Linux refuses thread names longer than 15 characters; this one has 10.
    pthread_setname_np(pthread_self(), "prof-probe");
    (void)named.Send(1);
    (void)done.Recv();
  });
  (void)named.Recv();

  // starts must be a prefix of the body and has a substring of it; an empty has matches any body.
  struct {
    std::string query;
    int status;
    std::string type, starts, has;
  } cases[] = {
      {"name=heap", 200, "application/xml", "<malloc version=", "</malloc>"},
      {"name=allocs", 200, "application/xml", "<malloc version=", "</malloc>"},
      {"name=heap&debug=1&gc=1", 200, "text/plain; charset=utf-8", "allocator: glibc ", "\nVmRSS:"},
      {"name=threads", 200, "text/plain; charset=utf-8", "threads: ", " prof-probe\n"},
      {"name=profile&seconds=1", 501, "text/plain; charset=utf-8", "CPU profiles are not available in this build\n", ""},
      {"name=mutex", 404, "text/plain; charset=utf-8", "Unknown profile\n", ""},
  };
  for (const auto& c : cases) {
    auto w = callPprofRoute(*h, c.query);
    EXPECT_EQ(w.status, c.status) << c.query << w.body;
    EXPECT_EQ(w.h.Get("Content-Type"), c.type) << c.query;
    EXPECT_EQ(w.h.Get("X-Content-Type-Options"), "nosniff") << c.query;
    EXPECT_THAT(w.body, StartsWith(c.starts)) << c.query;
    EXPECT_THAT(w.body, HasSubstr(c.has)) << c.query;
  }
  // The XML report is offered as a download, with a file name made from the profile's name.
  EXPECT_EQ(callPprofRoute(*h, "name=heap").h.Get("Content-Disposition"), "attachment; filename=\"heap.xml\"");
  (void)done.Send(1);
  // The thread must be joined before it goes out of scope, since destroying a joinable std::thread
  // ends the process.
  worker.join();

  // Read permission stays on, so the 403 shows that profiles need write permission.
  h->PermitWrite = false;
  auto denied = callPprofRoute(*h, "name=heap");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "profile access denied\n");
}

}  // namespace
}  // namespace hollin::localapi
