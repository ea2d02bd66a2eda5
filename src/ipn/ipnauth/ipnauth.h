// Who a local caller of the backend is, and what it may do. This system has one kind of caller:
// the app itself, which may do everything.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "ipn/ipn_view.h"

namespace hollin::ipnauth {

// An opaque, comparable identifier of a local client; empty means none.
class ClientID {
 public:
  ClientID() = default;
  explicit ClientID(std::string v) : v_(std::move(v)) {}
  bool empty() const { return v_.empty(); }
  const std::string& String() const { return v_; }
  friend bool operator==(const ClientID&, const ClientID&) = default;

 private:
  std::string v_;
};

// Writes one audit-log entry: an action name and a text.
using AuditLogFunc = std::function<Error(std::string_view action, std::string_view details)>;

// Access rights a caller asks for on a profile.
using ProfileAccess = uint32_t;
inline constexpr ProfileAccess ReadProfileInfo = 1 << 0;
inline constexpr ProfileAccess Disconnect = 1 << 1;

class Actor {
 public:
  virtual ~Actor() = default;
  virtual std::string UserID() const = 0;
  virtual Result<std::string> Username() const = 0;
  // (ID, present).
  virtual std::pair<ClientID, bool> ClientIDOf() const = 0;
  virtual Error CheckProfileAccess(const ipn::LoginProfileView& profile, ProfileAccess requested,
                                   const AuditLogFunc& auditLogger) const = 0;
};

// The caller that may do everything: no user, no client ID.
const Actor& Unrestricted();

}  // namespace hollin::ipnauth
