// The logged-in profile the serving tests store their configurations under.
#pragma once

#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/profiles.h"

namespace hollin::ipnlocal::testing {

// A node logged in as user 1 ("u1@example.com") with a fresh node key, wanting to run.
inline ipn::Prefs LoggedInPrefs() {
  ipn::Prefs p = ipn::NewPrefs();
  p.ControlURL = "https://c.example";
  p.WantRunning = true;
  persist::Persist ps;
  ps.PrivateNodeKey = key::NewNode();
  ps.NodeID = vellcfg::StableNodeID("n1");
  ps.UserProfile.ID = vellcfg::UserID(1);
  ps.UserProfile.LoginName = "u1@example.com";
  p.Persist = Box<persist::Persist>(std::move(ps));
  return p;
}

// Makes p the current profile's preferences, on the "tail.example" network.
inline Error SetLoggedInProfile(LocalBackend& b, ipn::Prefs p = LoggedInPrefs()) {
  MutexLock l(LocalBackendTestAccess::mu(b));
  return LocalBackendTestAccess::pm(b).SetPrefs(
      ipn::View(std::make_shared<const ipn::Prefs>(std::move(p))),
      ipn::NetworkProfile{"tail.example", "example.com", ""});
}

}  // namespace hollin::ipnlocal::testing
