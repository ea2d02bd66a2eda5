// The coordination server in network mode: many nodes at once. A node logs in with a pre-auth key
// given at launch, or through an auth URL that a GET approves; the Nth node gets 100.64.0.N,
// fd7a:115c:a1e0::N and "<host>.hollin.test.", and each live map stream gets the whole network
// again on every change. The map is built from hand-written JSON, so a misnamed field fails.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/sync.h"
#include "support/controlserver/control_server.h"

namespace hollin::testsupport {

class MeshControl {
 public:
  struct Options {
    std::vector<std::string> AuthKeys;  // pre-auth keys that log a node in at once
    uint16_t RelayPort = 0;             // relay region 1 on 127.0.0.1
    std::string RelayCertName;          // e.g. "sha256-raw:<hex>"
    bool DebugCap = false;              // each node's own record grants it the debug capability
    bool RelayHostinfo = false;         // peers see the host information a node last reported
    bool RelayEndpoints = false;        // peers see the UDP endpoints a node last reported
  };

  MeshControl(ControlServer& cs, Options opts);
  ~MeshControl();

  // Registrations answered, live map streams, and the BackendLogIDs nodes reported.
  int Registrations() const;
  int LivePolls() const;
  std::vector<std::string> BackendLogIDs() const;
  // Auth URLs handed out and not yet approved.
  std::vector<std::string> PendingAuthURLs() const;
  // Ends every stream and wait; call before the ControlServer closes.
  void Close();

 private:
  struct node {
    int n = 0;
    std::string nodeKey, discoKey, host;
    std::string hostinfo;  // as the node last reported it (RelayHostinfo)
    std::string endpoints;  // the JSON list the node last reported (RelayEndpoints)
    bool authorized = false;
  };
  void serveRegister(http::ResponseWriter& w, http::Request& r);
  void serveMap(http::ResponseWriter& w, http::Request& r);
  void serveApprove(http::ResponseWriter& w, http::Request& r);
  std::string nodeJSON(const node& n) const;
  std::string mapJSON(const std::string& nodeKey) const HOLLIN_REQUIRES(mu_);
  void changed() HOLLIN_REQUIRES(mu_);

  ControlServer& cs_;
  Options opts_;
  mutable Mutex mu_;
  std::map<std::string, node> nodes_ HOLLIN_GUARDED_BY(mu_);  // by node key
  std::map<std::string, std::string> pending_ HOLLIN_GUARDED_BY(mu_);  // auth path -> node key
  std::map<std::string, Signal> approved_ HOLLIN_GUARDED_BY(mu_);      // auth path
  std::vector<std::string> logIDs_ HOLLIN_GUARDED_BY(mu_);
  int registrations_ HOLLIN_GUARDED_BY(mu_) = 0;
  int livePolls_ HOLLIN_GUARDED_BY(mu_) = 0;
  int next_ HOLLIN_GUARDED_BY(mu_) = 0;
  Signal change_ HOLLIN_GUARDED_BY(mu_);  // closed and replaced on every change
  Signal closed_;
};

}  // namespace hollin::testsupport
