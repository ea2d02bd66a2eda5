// The embedded-node server: one full node of the vellnet inside the host process.
//
// The host fills the configuration fields, then calls Up, LocalClient, Dial and Close; the first
// of those starts the node once, and a failed start stays failed (a restart means a new Server).
// This build does not contain the node's components yet, so Start fails, saying so, and every
// operation reports that failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fmt.h"
#include "base/sync.h"
#include "cvnet/embedded.h"

namespace hollin::cvnet {

class Server final : public EmbeddedNode {
 public:
  // Configuration: set before the first call, never changed afterwards.
  std::string Dir;           // root of the node's files
  std::string Hostname;      // empty: the program's name
  hollin::Logf UserLogf;            // the server's own user-facing messages
  hollin::Logf Logf;               // every node component's log lines
  bool Ephemeral = false;
  std::string AuthKey;       // empty: CV_AUTHKEY, then CV_AUTH_KEY
  std::string ClientSecret;  // for the auth-key hook when no key is given
  std::string ControlURL;    // empty: CV_CONTROL_URL, then the backend's default
  bool RunWebClient = false;
  uint16_t Port = 0;         // UDP port for the engine; 0 lets it choose
  std::vector<std::string> AdvertiseTags;

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() override;

  // Starts the node once; every call returns that start's result.
  Error Start();

  Result<ipnstate::Status> Up(const Context& ctx) override;
  Result<std::shared_ptr<StatusClient>> LocalClient() override;
  Result<net::ConnPtr> Dial(const Context& ctx, std::string_view network,
                            std::string_view address) override;
  Error Close() override;

 private:
  void doInit();
  Error start();

  Once initOnce_;
  Error initErr_;
  Once closeOnce_;
  Mutex mu_;
  Context shutdownCtx_ HOLLIN_GUARDED_BY(mu_);
  CancelFunc shutdownCancel_ HOLLIN_GUARDED_BY(mu_);
};

// What Start of this build fails with, inside "cvnet: %w".
const Error& ErrNodeNotBuilt();

}  // namespace hollin::cvnet
