#include "ipn/conf.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace hollin::ipn {
namespace {

// Each file record, read as the loader reads it, and the edit it becomes.
TEST(ConfigVAlpha, ToPrefs) {
  struct Case {
    const char* file;
    const char* edit;  // MaskedPrefs::Pretty, or the error text
  };
  const Case cases[] = {
      {R"({"Version":"alpha0"})",
       "MaskedPrefs{WantRunning=true AdvertiseServices=[] RelayServerPort=<nil> RelayServerStaticEndpoints=[]}"},
      {R"({"Version":"alpha0","Enabled":false})",
       "MaskedPrefs{WantRunning=false AdvertiseServices=[] RelayServerPort=<nil> RelayServerStaticEndpoints=[]}"},
      {R"({"Version":"alpha0","Enabled":null})",
       "MaskedPrefs{WantRunning=true AdvertiseServices=[] RelayServerPort=<nil> RelayServerStaticEndpoints=[]}"},
      {R"({"Version":"alpha0","acceptDNS":null})",
       "MaskedPrefs{CorpDNS=false WantRunning=true AdvertiseServices=[] RelayServerPort=<nil> RelayServerStaticEndpoints=[]}"},
      {R"({"Version":"alpha0","acceptDNS":true,"acceptRoutes":false})",
       "MaskedPrefs{RouteAll=false CorpDNS=true WantRunning=true AdvertiseServices=[] RelayServerPort=<nil> RelayServerStaticEndpoints=[]}"},
      {R"({"Version":"alpha0","exitNode":"100.64.0.5"})",
       "MaskedPrefs{ExitNodeIP=100.64.0.5 WantRunning=true AdvertiseServices=[] RelayServerPort=<nil> RelayServerStaticEndpoints=[]}"},
      {R"({"Version":"alpha0","exitNode":"nodeABC"})",
       "MaskedPrefs{ExitNodeID=\"nodeABC\" WantRunning=true AdvertiseServices=[] RelayServerPort=<nil> RelayServerStaticEndpoints=[]}"},
      {R"({"Version":"alpha0","AdvertiseRoutes":["10.0.0.1/8","192.168.0.0/24"]})",
       "route 10.0.0.1/8 has non-address bits set; expected 10.0.0.0/8"},
      {R"({"Version":"alpha0","AdvertiseRoutes":["10.0.0.1/8","fd00::1/64"]})",
       "route 10.0.0.1/8 has non-address bits set; expected 10.0.0.0/8\nroute fd00::1/64 has non-address bits set; expected fd00::/64"},
      {R"({"Version":"alpha0","AdvertiseRoutes":["10.0.0.0/8"],"AdvertiseExitNode":true})",
       "MaskedPrefs{WantRunning=true AdvertiseRoutes=[10.0.0.0/8 0.0.0.0/0 ::/0] AdvertiseServices=[] RelayServerPort=<nil> RelayServerStaticEndpoints=[]}"},
      {R"({"Version":"alpha0","AdvertiseRoutes":[]})",
       "MaskedPrefs{WantRunning=true AdvertiseRoutes=[] AdvertiseServices=[] RelayServerPort=<nil> RelayServerStaticEndpoints=[]}"},
      {R"({"Version":"alpha0","AdvertiseExitNode":true})",
       "MaskedPrefs{WantRunning=true AdvertiseRoutes=[0.0.0.0/0 ::/0] AdvertiseServices=[] RelayServerPort=<nil> RelayServerStaticEndpoints=[]}"},
      {R"({"Version":"alpha0","NetfilterMode":"ON"})",
       "unknown netfilter mode \"ON\""},
      {R"({"Version":"alpha0","NetfilterMode":"nodivert"})",
       "MaskedPrefs{WantRunning=true AdvertiseServices=[] NetfilterMode=nodivert RelayServerPort=<nil> RelayServerStaticEndpoints=[]}"},
      {R"({"Version":"alpha0","AuthKey":""})",
       "MaskedPrefs{WantRunning=true AdvertiseServices=[] RelayServerPort=<nil> RelayServerStaticEndpoints=[]}"},
      {R"({"Version":"alpha0","AuthKey":"k","ServerURL":"http://c","Hostname":"h","OperatorUser":"u"})",
       "MaskedPrefs{ControlURL=\"http://c\" WantRunning=true LoggedOut=false Hostname=\"h\" AdvertiseServices=[] OperatorUser=\"u\" RelayServerPort=<nil> RelayServerStaticEndpoints=[]}"},
      {R"({"Version":"alpha0","DisableSNAT":true,"NoStatefulFiltering":null,"ShieldsUp":true,"RunSSHServer":false,"RunWebClient":true,"PostureChecking":true,"RemoteConfig":true,"allowLANWhileUsingExitNode":true})",
       "MaskedPrefs{ExitNodeAllowLANAccess=true RunSSH=false RunWebClient=true WantRunning=true ShieldsUp=true AdvertiseServices=[] NoSNAT=true NoStatefulFiltering=\"unset\" PostureChecking=true RemoteConfig=true RelayServerPort=<nil> RelayServerStaticEndpoints=[]}"},
      {R"({"Version":"alpha0","AutoUpdate":{"Check":true},"AppConnector":{"Advertise":true}})",
       "MaskedPrefs{WantRunning=true AdvertiseServices=[] AutoUpdate={Check=true Apply=} AppConnector={Advertise:true} RelayServerPort=<nil> RelayServerStaticEndpoints=[]}"},
      {R"({"Version":"alpha0","AdvertiseServices":["svc:a"],"RelayServerPort":7,"RelayServerStaticEndpoints":["1.2.3.4:5"],"StaticEndpoints":["5.6.7.8:9"],"Locked":true})",
       "MaskedPrefs{WantRunning=true AdvertiseServices=[\"svc:a\"] RelayServerPort=7 RelayServerStaticEndpoints=[1.2.3.4:5]}"},
  };
  for (const Case& c : cases) {
    ConfigVAlpha cfg;
    json::DecodeOptions strict;
    strict.strict = true;
    if (Error err = json::Unmarshal(c.file, cfg, strict)) {
      ADD_FAILURE() << c.file << ": " << err.Message();
      continue;
    }
    Result<MaskedPrefs> mp = cfg.ToPrefs();
    std::string got = mp.ok() ? mp->Pretty() : mp.err().Message();
    EXPECT_EQ(got, c.edit) << c.file;
  }
}

TEST(ConfigVAlpha, AbsentRecordAndOverwrites) {
  Result<MaskedPrefs> none = ToPrefs(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Pretty(), "MaskedPrefs{}");

  // A file without the three always-set lists clears them in the preferences it is applied to.
  ConfigVAlpha cfg;
  cfg.Version = "alpha0";
  EXPECT_EQ(*json::Marshal(cfg), R"({"Version":"alpha0"})");
  Result<MaskedPrefs> mp = ToPrefs(&cfg);
  ASSERT_TRUE(mp.ok());
  Prefs p = NewPrefs();
  p.AdvertiseServices = std::vector<std::string>{"svc:x"};
  p.RelayServerPort = 41641;
  p.Hostname = "kept";
  ApplyEdits(p, *mp);
  EXPECT_FALSE(p.AdvertiseServices.has_value());
  EXPECT_FALSE(p.RelayServerPort.has_value());
  EXPECT_FALSE(p.RelayServerStaticEndpoints.has_value());
  EXPECT_EQ(p.Hostname, "kept");
  EXPECT_TRUE(p.WantRunning);
}

}  // namespace
}  // namespace hollin::ipn
