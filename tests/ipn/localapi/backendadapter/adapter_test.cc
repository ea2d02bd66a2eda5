// The local API over the real backend (with its test neighbours), as the node's start uses it.
#include <gtest/gtest.h>

#include <thread>

#include "base/http/server.h"
#include "client/local/local.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/localapi/backendadapter/adapter.h"
#include "ipn/localapi/localapi.h"
#include "net/memnet/memnet.h"

namespace hollin::localapi {
namespace {

TEST(Adapter, StartCallsPassOverTheBackend) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_FALSE(t->err) << t->err.Message();
  auto h = NewHandler(ipnauth::Self(), NewLocalBackendAdapter(t->b), {}, logid::PublicID(), t->bus);
  h->PermitRead = h->PermitWrite = true;
  auto ln = memnet::Listen(std::string(local::kLocalAPIAddr));
  http::Server server;
  server.Handler = h;
  std::thread serving([&] { (void)server.Serve(ln); });
  local::Client c;
  c.Dial = [ln](const Context& ctx, std::string_view n, std::string_view a) { return ln->Dial(ctx, n, a); };

  auto st = c.Status(Background());
  ASSERT_TRUE(st.ok()) << st.err().Message();
  ASSERT_NE(*st, nullptr);
  auto prefs = c.GetPrefs(Background());
  ASSERT_TRUE(prefs.ok()) << prefs.err().Message();

  // Serving needs a network map first; the error comes back through the adapter unchanged.
  ipn::ServeConfig some;
  some.TCP[443] = std::make_shared<ipn::TCPPortHandler>();
  Error err = c.SetServeConfig(Background(), &some);
  EXPECT_EQ(err.Message(), "sending serve config: updating config: netMap is nil");

  // The backend's watch delivers the initial state; closing the watch ends the stream cleanly.
  auto w = c.WatchIPNBus(Background(), ipn::NotifyInitialState);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE((*w)->Next().ok());
  EXPECT_FALSE((*w)->Close());

  (void)server.Close();
  serving.join();
}

}  // namespace
}  // namespace hollin::localapi
