#include "feature/portmapper/portmapper.h"

#include <gtest/gtest.h>

#include "net/netmon/netmon.h"
#include "net/portmapper/portmapper.h"
#include "net/portmapper/portmappertype/portmappertype.h"

namespace hollin::portmapper {
namespace {

TEST(PortMapperFeature, InstallsTheConstructor) {
  EXPECT_FALSE(portmappertype::PortMapperHook.IsSet());
  Init();
  auto [make, ok] = portmappertype::PortMapperHook.GetOk();
  ASSERT_TRUE(ok);
  eventbus::Bus bus = eventbus::New();
  // A static monitor's gateway lookup always fails: nothing is ever sent.
  auto mon = netmon::Monitor::NewStatic();
  portmappertype::ClientPtr c = make(Discard(), bus, mon.get(), nullptr, [] { return false; });
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Probe(Background()).second, ErrGatewayUnsupported());
  c->SetLocalPort(41641);
  EXPECT_FALSE(c->GetCachedMappingOrStartCreatingOne().second);
  EXPECT_FALSE(c->HaveMapping());
  EXPECT_FALSE(c->Close());
  bus.Close();
}

}  // namespace
}  // namespace hollin::portmapper
