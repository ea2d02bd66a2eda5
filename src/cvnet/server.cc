#include "cvnet/server.h"

#include <atomic>

#include "base/net/errors.h"

namespace hollin::cvnet {

const Error& ErrNodeNotBuilt() {
  static const Error e =
      NewError("this build has no embedded node yet (control client, engine and backend are missing)");
  return e;
}

Server::~Server() {
  MutexLock l(mu_);
  shutdownCancel_();
}

Error Server::Start() {
  initOnce_.Do([this] { doInit(); });
  return initErr_;
}

void Server::doInit() {
  {
    auto [ctx, cancel] = WithCancel(Background());
    MutexLock l(mu_);
    shutdownCtx_ = ctx;
    shutdownCancel_ = cancel;
  }
  if (Error err = start()) initErr_ = Errorf("cvnet: %w", err);
}

Error Server::start() { return ErrNodeNotBuilt(); }

Result<ipnstate::Status> Server::Up(const Context&) {
  if (Error err = Start()) return Errorf("cvnet.Up: %w", err);
  return Errorf("cvnet.Up: %w", ErrNodeNotBuilt());
}

Result<std::shared_ptr<StatusClient>> Server::LocalClient() {
  if (Error err = Start()) return err;
  return Errorf("cvnet: %w", ErrNodeNotBuilt());
}

Result<net::ConnPtr> Server::Dial(const Context&, std::string_view, std::string_view) {
  if (Error err = Start()) return err;
  return Errorf("cvnet: %w", ErrNodeNotBuilt());
}

Error Server::Close() {
  bool first = false;
  closeOnce_.Do([&] { first = true; });
  if (!first) return Errorf("cvnet: %w", net::ErrClosed());
  MutexLock l(mu_);
  shutdownCancel_();
  return {};
}

}  // namespace hollin::cvnet
