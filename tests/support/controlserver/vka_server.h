// The network lock's requests on the test coordination server: the eight /machine/vka/ requests
// are answered by a Python responder (vka_responder.py) that keeps the network's own chain and
// checks what nodes send from the protocol's rules, and map JSON gets the lock's head, its state
// and the peers' signatures from it. Switches make the next request to a path fail with a status,
// answer 2 MiB, or wait until the test releases it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "base/signal.h"
#include "base/sync.h"
#include "support/controlserver/control_server.h"
#include "support/script_process.h"

namespace hollin::testsupport {

class VKAServer {
 public:
  // A node of the network that init/begin asks signatures for.
  struct Node {
    int64_t ID = 0;
    std::string Key;  // "nodekey:..."
    Bytes Rotation;   // the node's rotation key, or empty
  };
  // What the next request to one path gets instead of (or before) the responder's answer.
  struct Switch {
    int Status = 0;    // non-zero: answer this status with Body, the responder is not asked
    std::string Body;
    bool Big = false;  // pad the responder's JSON answer to exactly 2 MiB
    bool Hold = false; // answer only after Release

    static Switch Refuse(int status, std::string body) {
      Switch s;
      s.Status = status;
      s.Body = std::move(body);
      return s;
    }
    static Switch Oversized() {
      Switch s;
      s.Big = true;
      return s;
    }
    static Switch Held() {
      Switch s;
      s.Hold = true;
      return s;
    }
  };
  static constexpr size_t kBig = 2 << 20;

  explicit VKAServer(ControlServer& s);
  ~VKAServer();  // releases held requests; Close the ControlServer first

  bool Started() const { return p_ != nullptr; }
  void SetNodes(const std::vector<Node>& nodes);
  // Starts the server's lock from an existing chain (genesis first), turned on.
  Error Seed(const std::vector<Bytes>& aums, const Bytes& secret);
  // The secret the server hands out when the lock is off and checks on disable.
  void SetSecret(const Bytes& secret);
  // The lock turned off at the server (as by an administrator), secret kept.
  void TurnOff();
  // Map-response JSON with the lock's state ("VKAInfo") and the nodes' signatures filled in.
  std::string Map(std::string_view mapJSON);

  struct LockState {
    bool Enabled = false, Disabled = false;
    std::string Head;  // text form, "" before the lock exists
    int Length = 0;    // updates in the chain
    Bytes Secret;
    std::map<std::string, Bytes> Sigs;  // by node key text
    std::vector<json::Value> Offers;    // the node's sync offers, as sent
    std::vector<std::string> Violations;
  };
  LockState State();

  void Next(std::string path, Switch s);
  // Held requests that arrived and are waiting.
  int Held() const;
  void Release();

 private:
  void serve(http::ResponseWriter& w, http::Request& r);
  json::Value cmd(const json::Value& c);

  std::unique_ptr<ScriptProcess> p_;
  Mutex pmu_;  // one command at a time on the responder's pipe
  mutable Mutex mu_;
  std::map<std::string, std::vector<Switch>> next_ HOLLIN_GUARDED_BY(mu_);
  int held_ HOLLIN_GUARDED_BY(mu_) = 0;
  Signal release_ HOLLIN_GUARDED_BY(mu_);
  Signal closed_;
};

}  // namespace hollin::testsupport
