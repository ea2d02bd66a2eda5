// The default magic socket the engine makes: its calls must reach the socket under it.
#include <gtest/gtest.h>

#include "envknob/envknob.h"
#include "health/health.h"
#include "net/netmon/netmon.h"
#include "net/netmon/netmontest/netmontest.h"
#include "util/eventbus/eventbus.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/wgengine.h"

namespace hollin::wgengine {
namespace {

// A ping and an activity query about a peer the socket does not know get the socket's answers; the
// socket takes the discard logger.
TEST(DefaultMagicConnTest, AnswersAsTheSocketDoes) {
  const std::string old = envknob::Getenv("CV_DEBUG_ALWAYS_USE_DERP");
  envknob::Setenv("CV_DEBUG_ALWAYS_USE_DERP", "true");  // no UDP sockets
  auto bus = eventbus::New();
  auto mon = netmontest::Static();
  usermetric::Registry metrics;
  MagicConnOptions o;
  o.EventBus = bus;
  o.logf = Discard();  // the discard logger is a logger: no abort
  o.NetMon = mon.get();
  o.Health = health::NewTracker(bus);
  o.UserMetrics = &metrics;
  auto m = NewMagicConn(std::move(o));
  ASSERT_TRUE(m.ok()) << m.err().Message();
  ASSERT_FALSE((*m)->SetPrivateKey(key::NewNode()));
  auto stranger = std::make_shared<vellcfg::Node>();
  stranger->Key = key::NewNode().Public();
  std::string err = "no answer";
  (*m)->Ping(vellcfg::NodeView(stranger), {}, 0, [&err](const ipnstate::PingResult& r) { err = r.Err; });
  EXPECT_EQ(err, "unknown peer");
  EXPECT_EQ((*m)->LastRecvActivityOfNodeKey(stranger->Key), "never");
  (void)(*m)->Close();
  bus.Close();
  envknob::Setenv("CV_DEBUG_ALWAYS_USE_DERP", old);
}

}  // namespace
}  // namespace hollin::wgengine
