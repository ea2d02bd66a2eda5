// Who a local caller is and what it may do with login profiles.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "base/result.h"
#include "ipn/ipn_view.h"
#include "ipn/profile.h"
#include "vellcfg/c2n.h"

namespace hollin::ipnauth {

// Identifies one local client connection; the zero value means none. Holds any JSON value.
class ClientID {
 public:
  ClientID() = default;
  explicit ClientID(json::Value v) : v_(std::move(v)), set_(true) {}

  bool IsZero() const { return !set_; }
  const json::Value& value() const { return v_; }
  // "(none)" for the zero ID, else the value's own text.
  std::string String() const;
  void MarshalJSON(std::string& out) const;
  Error UnmarshalJSON(std::string_view raw);

  friend bool operator==(const ClientID& a, const ClientID& b) {
    return a.set_ == b.set_ && a.v_ == b.v_;
  }

 private:
  json::Value v_;
  bool set_ = false;
};

// Rights a caller asks for on a login profile.
using ProfileAccess = uint32_t;
inline constexpr ProfileAccess Disconnect = 1;

using AuditLogFunc = std::function<Error(const vellcfg::ClientAuditAction& action, const std::string& details)>;

class Actor {
 public:
  virtual ~Actor() = default;
  virtual Error CheckProfileAccess(const ipn::LoginProfileView& profile, ProfileAccess requested,
                                   const AuditLogFunc& auditLogger) const = 0;
  // The client's ID and whether it has one.
  virtual std::pair<ipnauth::ClientID, bool> ClientID() const = 0;
  virtual hollin::Context Context() const = 0;
  virtual bool IsLocalAdmin(const std::string& operatorUID) const = 0;
  virtual bool IsLocalSystem() const = 0;
  virtual ipn::WindowsUserID UserID() const = 0;
  virtual Result<std::string> Username() const = 0;
};
using ActorPtr = std::shared_ptr<const Actor>;

// An actor that may do anything a profile allows, and is no local administrator: the node's own
// in-process callers.
class unrestricted final : public Actor {
 public:
  Error CheckProfileAccess(const ipn::LoginProfileView&, ProfileAccess, const AuditLogFunc&) const override {
    return {};
  }
  std::pair<ipnauth::ClientID, bool> ClientID() const override { return {{}, false}; }
  hollin::Context Context() const override { return Background(); }
  bool IsLocalAdmin(const std::string&) const override { return false; }
  bool IsLocalSystem() const override { return false; }
  ipn::WindowsUserID UserID() const override { return {}; }
  Result<std::string> Username() const override { return std::string(); }
};

// The one shared unrestricted actor.
const ActorPtr& Self();
// The same actor, by reference.
inline const Actor& Unrestricted() { return *Self(); }

// Registers the package's client metric; called from InitLibrary, and on first use of Self.
void Init();

}  // namespace hollin::ipnauth
