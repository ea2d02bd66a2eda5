/*
 * Simulates a node from state that a test scripts: setters write fields under mu_, and the node's
 * calls read them back. Up waits on signals, then looks at the fields again to choose its outcome.
 * Status queries travel from LocalClient's client object back to QueryStatus, which counts them
 * and builds the answer from the current fields.
 */
#include "cvnet/cvnettest/fake_server.h"

#include <stdexcept>

#include "base/net/sock.h"
#include "base/select.h"
#include "base/task.h"

namespace hollin::cvnettest {

namespace {

// Shares ownership of the server, so it stays usable after the test drops its own pointer. A query
// whose context has already ended returns before QueryStatus and is not counted.
class FakeStatusClient final : public cvnet::StatusClient {
 public:
  explicit FakeStatusClient(std::shared_ptr<FakeServer> s) : s_(std::move(s)) {}
  Result<ipnstate::Status> Status(const Context& ctx) override {
    if (Error err = ctx.Err()) return err;
    return s_->QueryStatus();
  }

 private:
  std::shared_ptr<FakeServer> s_;
};

}  // namespace

void FakeServer::SetState(std::string state) {
  // Compared before state is moved from. Nothing here reopens running_, so after one "Running" a
  // later Up no longer waits, even if the state has changed since.
  bool running = state == "Running";
  {
    MutexLock l(mu_);
    state_ = std::move(state);
  }
  if (running) running_.Close();
}

void FakeServer::SetAuthURL(std::string url) {
  MutexLock l(mu_);
  authURL_ = std::move(url);
}

void FakeServer::SetHealth(std::vector<std::string> health) {
  MutexLock l(mu_);
  health_ = std::move(health);
}

void FakeServer::SetIPs(std::vector<netip::Addr> ips) {
  MutexLock l(mu_);
  ips_ = std::move(ips);
}

std::pair<netip::Addr, netip::Addr> FakeServer::CorvaneIPs() {
  MutexLock l(mu_);
  netip::Addr v4, v6;
  // The last address of each family wins: two IPv4 addresses and no IPv6 one give the second IPv4
  // address and an invalid v6.
  for (const auto& ip : ips_) (ip.Is4() ? v4 : v6) = ip;
  return {v4, v6};
}

void FakeServer::FailUp(Error err) {
  {
    MutexLock l(mu_);
    upErr_ = std::move(err);
  }
  // Closed after upErr_ is stored, so an Up woken by it finds the error.
  upFailed_.Close();
}

void FakeServer::ThrowInUp(std::string what) {
  MutexLock l(mu_);
  upThrow_ = std::move(what);
}

void FakeServer::FailLocalClient(Error err) {
  MutexLock l(mu_);
  localClientErr_ = std::move(err);
}

void FakeServer::ThrowInLocalClient(std::string what) {
  MutexLock l(mu_);
  localClientThrow_ = std::move(what);
}

void FakeServer::FailStatus(Error err) {
  MutexLock l(mu_);
  statusErr_ = std::move(err);
}

int FakeServer::CloseCount() const {
  MutexLock l(mu_);
  return static_cast<int>(closedBy_.size());
}

std::vector<std::string> FakeServer::ClosedBy() const {
  MutexLock l(mu_);
  return closedBy_;
}

int FakeServer::StatusCalls() const {
  MutexLock l(mu_);
  return statusCalls_;
}

std::vector<FakeServer::DialRecord> FakeServer::Dials() const {
  MutexLock l(mu_);
  return dials_;
}

ipnstate::Status FakeServer::CurrentStatus() const {
  MutexLock l(mu_);
  ipnstate::Status st;
  st.BackendState = state_;
  st.AuthURL = authURL_;
  st.CorvaneIPs = ips_;
  st.Health = health_;
  if (!ips_.empty()) {
    st.Self = std::make_shared<ipnstate::PeerStatus>();
    st.Self->CorvaneIPs = ips_;
  }
  return st;
}

Result<ipnstate::Status> FakeServer::Up(const Context& ctx) {
  upEntered_.Close();
  {
    MutexLock l(mu_);
    // Looked at only on entry: ThrowInUp has no effect on an Up that is already waiting.
    if (!upThrow_.empty()) {
      std::string what = upThrow_;
      l.Unlock();
      throw std::runtime_error(what);
    }
  }
  Select({OnSignal(running_), OnSignal(upFailed_), OnDone(ctx)});
  MutexLock l(mu_);
  // Several cases may be ready at once, so the order decides: a scripted error beats an ended
  // context, and either beats "Running".
  if (upErr_) return Errorf("cvnet.Up: %w", upErr_);
  if (Error err = ctx.Err()) return Errorf("cvnet.Up: %w", err);
  // CurrentStatus takes mu_ itself, so it must be released first.
  l.Unlock();
  return CurrentStatus();
}

Result<std::shared_ptr<cvnet::StatusClient>> FakeServer::LocalClient() {
  MutexLock l(mu_);
  if (!localClientThrow_.empty()) {
    std::string what = localClientThrow_;
    l.Unlock();
    throw std::runtime_error(what);
  }
  if (localClientErr_) return localClientErr_;
  l.Unlock();
  return std::shared_ptr<cvnet::StatusClient>(
      std::make_shared<FakeStatusClient>(shared_from_this()));
}

Result<ipnstate::Status> FakeServer::QueryStatus() {
  {
    MutexLock l(mu_);
    // Counted before the error check, so failed queries count too.
    statusCalls_++;
    if (statusErr_) return statusErr_;
  }
  return CurrentStatus();
}

Result<net::ConnPtr> FakeServer::Dial(const Context& ctx, std::string_view network,
                                      std::string_view address) {
  {
    MutexLock l(mu_);
    dials_.push_back({std::string(network), std::string(address)});
  }
  return net::Dialer{}.DialContext(ctx, network, address);
}

Error FakeServer::Close() {
  std::string by(CurrentTaskName());
  bool first;
  {
    MutexLock l(mu_);
    // Tested before the push, so just the first caller sees an empty list. Later calls are
    // recorded as well: two calls give a CloseCount of 2 and one error.
    first = closedBy_.empty();
    closedBy_.push_back(std::move(by));
  }
  closed_.Close();
  if (!first) return NewError("cvnet: use of closed network connection");
  return {};
}

}  // namespace hollin::cvnettest
