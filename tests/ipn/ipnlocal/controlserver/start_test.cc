// The backend's start with the real control client against the test coordination server.
#include <gtest/gtest.h>

#include <regex>

#include "base/eventually.h"
#include "base/task.h"
#include "envknob/envknob.h"
#include "ipn/conffile/conffile.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "support/controlserver/control_server.h"
#include "support/controlserver/machine_api.h"

namespace hollin::ipnlocal {
namespace {

// Runs one backend with the real control client against an in-process coordination server and
// checks its first registration from both ends: the request the server received and the machine
// key the backend stored. The backend lives in the inner scope and is shut down before the server
// closes. The task count taken at the start is compared once both are gone, so tasks left behind
// by either would show. The lookup helper turns a missing field into an empty string, so the
// comparison fails instead of dereferencing null.
std::string str(const json::Value& v, std::string_view k) {
  const json::Value* f = v.Find(k);
  return f ? f->AsString() : std::string();
}

TEST(StartAgainstServer, AuthKeyRegisters) {
  envknob::Setenv("CV_ASSUME_NETWORK_UP_FOR_TEST", "true");
  size_t baseline = LiveTasks().size();
  {
    testsupport::ControlServer server{testsupport::ControlServer::Options{}};
    testsupport::MachineAPI api{server};
    {
      // The login starts for a node with a configuration file that wants it running.
      auto cfg = std::make_shared<conffile::Config>();
      cfg->Parsed.Version = "alpha0";
      cfg->Parsed.AuthKey = "hskey-auth-123";
      ipnlocaltest::TestBackendOptions o;
      o.realClock = true;
      o.initialConfig = cfg;
      auto t = ipnlocaltest::newTestRegistry(o);
      ipnlocaltest::Build(*t, o);
      ASSERT_TRUE(t->b) << t->err.Message();
      // The real factory, not the fake one.
      t->b->SetControlClientGetterForTesting(nullptr);
      // These options carry no auth key, so the one seen in the request can only come from the
      // configuration file.
      ipn::Options so;
      ipn::Prefs p = ipn::NewPrefs();
      p.ControlURL = "http://" + server.Addr();
      p.WantRunning = true;
      so.UpdatePrefs = p;
      ASSERT_FALSE(t->b->Start(so));
      // Registration happens after Start has returned, so the test polls for it.
      ASSERT_TRUE(Eventually([&] { return !api.Requests("/machine/register").empty(); }))
          << "no registration reached the server";
      auto reqs = api.Requests("/machine/register");
      const json::Value* auth = reqs[0].Find("Auth");
      ASSERT_NE(auth, nullptr);
      EXPECT_EQ(str(*auth, "AuthKey"), "hskey-auth-123");
      const json::Value* hi = reqs[0].Find("Hostinfo");
      ASSERT_NE(hi, nullptr);
      EXPECT_TRUE(std::regex_match(str(*hi, "BackendLogID"), std::regex("[0-9a-f]{64}")))
          << str(*hi, "BackendLogID");
      auto mk = t->store->ReadState("_machinekey");
      ASSERT_TRUE(mk.ok());
      const std::string mkText(mk->begin(), mk->end());
      EXPECT_TRUE(std::regex_match(mkText, std::regex("privkey:[0-9a-f]{64}")));
      key::MachinePrivate stored;
      // UnmarshalText answers with an error, so false means the text parsed; the public half is
      // compared below.
      ASSERT_FALSE(stored.UnmarshalText(mkText));
      EXPECT_GE(server.NoiseConns(), 1);
      // Every handshake the server completed proved the stored key.
      const auto seen = server.MachineKeys();
      // With no handshakes the loop below would pass without checking anything.
      ASSERT_FALSE(seen.empty());
      for (const auto& k : seen) EXPECT_EQ(k.String(), stored.Public().String());
      t->b->Shutdown();
    }
    server.Close();
  }
  EXPECT_TRUE(Eventually([&] { return LiveTasks().size() <= baseline; }))
      << LiveTasks().size() << " tasks, " << baseline << " before";
}

}  // namespace
}  // namespace hollin::ipnlocal
