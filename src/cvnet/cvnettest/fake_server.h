// A stand-in for the embedded-node server, for testing hosts. Its backend state is whatever the
// test sets; Up waits for "Running" (or fails, or throws, as told); Status reports the state, the
// login URL and the node's addresses; Dial dials the system network; Close is counted, with the
// task that called it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/signal.h"
#include "base/sync.h"
#include "cvnet/embedded.h"

namespace hollin::cvnettest {

class FakeServer final : public cvnet::EmbeddedNode,
                         public std::enable_shared_from_this<FakeServer> {
 public:
  // What the host passed at creation.
  std::string Hostname;
  std::string Dir;
  std::string ControlURL;
  hollin::Logf Logf;

  FakeServer() = default;

  // The backend state Status reports; "Running" releases a waiting Up.
  void SetState(std::string state);
  void SetAuthURL(std::string url);
  // The health messages Status reports (none: the field is absent).
  void SetHealth(std::vector<std::string> health);
  // The node's addresses (also Self's); an empty list leaves Self out of the status.
  void SetIPs(std::vector<netip::Addr> ips);
  // Up (waiting or later) fails with err.
  void FailUp(Error err);
  // Up throws (a failure escaping the node-start task).
  void ThrowInUp(std::string what);
  // LocalClient fails with err, or throws what.
  void FailLocalClient(Error err);
  void ThrowInLocalClient(std::string what);
  // Status queries fail with err (empty: they succeed again).
  void FailStatus(Error err);

  // Closed once Up has been entered.
  Signal UpEntered() const { return upEntered_; }
  // Closed at the first Close.
  Signal Closed() const { return closed_; }
  int CloseCount() const;
  // The task name (empty outside a task) of each Close caller.
  std::vector<std::string> ClosedBy() const;
  int StatusCalls() const;
  struct DialRecord {
    std::string network;
    std::string address;
  };
  std::vector<DialRecord> Dials() const;

  Result<ipnstate::Status> Up(const Context& ctx) override;
  Result<std::shared_ptr<cvnet::StatusClient>> LocalClient() override;
  Result<net::ConnPtr> Dial(const Context& ctx, std::string_view network,
                            std::string_view address) override;
  Error Close() override;
  // The last IPv4 and IPv6 address of SetIPs.
  std::pair<netip::Addr, netip::Addr> CorvaneIPs() override;

  ipnstate::Status CurrentStatus() const;
  // What the local API client's Status answers (counted).
  Result<ipnstate::Status> QueryStatus();

 private:
  mutable Mutex mu_;
  std::string state_ HOLLIN_GUARDED_BY(mu_) = "NoState";
  std::string authURL_ HOLLIN_GUARDED_BY(mu_);
  std::vector<netip::Addr> ips_ HOLLIN_GUARDED_BY(mu_);
  std::optional<std::vector<std::string>> health_ HOLLIN_GUARDED_BY(mu_);
  Error upErr_ HOLLIN_GUARDED_BY(mu_);
  std::string upThrow_ HOLLIN_GUARDED_BY(mu_);
  Error localClientErr_ HOLLIN_GUARDED_BY(mu_);
  std::string localClientThrow_ HOLLIN_GUARDED_BY(mu_);
  Error statusErr_ HOLLIN_GUARDED_BY(mu_);
  int statusCalls_ HOLLIN_GUARDED_BY(mu_) = 0;
  std::vector<std::string> closedBy_ HOLLIN_GUARDED_BY(mu_);
  std::vector<DialRecord> dials_ HOLLIN_GUARDED_BY(mu_);
  Signal upEntered_;
  Signal running_;
  Signal upFailed_;
  Signal closed_;
};

}  // namespace hollin::cvnettest
