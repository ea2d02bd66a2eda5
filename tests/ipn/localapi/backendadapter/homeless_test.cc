// The homeless debug actions reach the registry's magic socket (the backend's neighbour has no
// such mode).
#include <gtest/gtest.h>

#include "base/sync.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/localapi/backendadapter/adapter.h"
#include "wgengine/magicsock/magicsock.h"

namespace hollin::localapi {
namespace {

// Reads the flag under the connection's own mutex, so the caller must not already hold it.
bool isHomeless(magicsock::Conn& c) {
  MutexLock l(c.mu);
  return c.homeless;
}

TEST(AdapterHomeless, ActionsSetTheRegistrysMagicSocket) {
  auto t = ipnlocaltest::newTestRegistry();
  magicsock::Options o;
  o.EventBus = t->bus;
  o.logf = t->logs.logf();
  o.NetMon = t->netmon->Get();
  o.NoPortMapper = true;
  auto conn = magicsock::Conn::NewConn(std::move(o));
  ASSERT_TRUE(conn.ok()) << conn.err().Message();
  // The socket goes into the registry before Build, so the backend is built with this connection
  // and its actions can be observed on it.
  t->sys->MagicSock.Set(*conn);
  ipnlocaltest::Build(*t);
  ASSERT_FALSE(t->err) << t->err.Message();
  auto a = NewLocalBackendAdapter(t->b);

  struct step {
    std::string action;
    bool want;
  };
  // Setting twice in a row must leave the flag on, which a toggle would not do, and setting again
  // after an unset must work too.
  for (const auto& s : std::vector<step>{{"derp-set-homeless", true},
                                         {"derp-set-homeless", true},
                                         {"derp-unset-homeless", false},
                                         {"derp-set-homeless", true}}) {
    SCOPED_TRACE(s.action);
    EXPECT_FALSE(a->DebugAction(Background(), s.action));
    EXPECT_EQ(isHomeless(**conn), s.want);
  }
  (void)(*conn)->Close();
}

// With no magic socket able to take the mode, both actions have to return an error instead of
// reporting success for a change that never happened.
TEST(AdapterHomeless, NoMagicSocketIsAnError) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_FALSE(t->err) << t->err.Message();
  auto a = NewLocalBackendAdapter(t->b);
  for (std::string_view action : {"derp-set-homeless", "derp-unset-homeless"}) {
    Error err = a->DebugAction(Background(), action);
    EXPECT_EQ(err.Message(), "no magicsock") << action;
  }
}

}  // namespace
}  // namespace hollin::localapi
