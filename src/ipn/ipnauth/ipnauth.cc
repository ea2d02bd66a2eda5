#include "ipn/ipnauth/ipnauth.h"

namespace hollin::ipnauth {
namespace {

class unrestricted final : public Actor {
 public:
  std::string UserID() const override { return {}; }
  Result<std::string> Username() const override { return std::string(); }
  std::pair<ClientID, bool> ClientIDOf() const override { return {ClientID(), false}; }
  Error CheckProfileAccess(const ipn::LoginProfileView&, ProfileAccess,
                           const AuditLogFunc&) const override {
    return {};
  }
};

}  // namespace

const Actor& Unrestricted() {
  static const unrestricted a;
  return a;
}

}  // namespace hollin::ipnauth
