#include "ipn/profile.h"

namespace hollin::ipn {

bool LoginProfile::Equals(const LoginProfile& o) const {
  return ID == o.ID && Name == o.Name && NetworkProfile == o.NetworkProfile && Key == o.Key &&
         UserProfile == o.UserProfile && NodeID == o.NodeID && LocalUserID == o.LocalUserID &&
         ControlURL == o.ControlURL;
}

bool Equals(const LoginProfile* a, const LoginProfile* b) {
  if (!a || !b) return a == b;
  return a->Equals(*b);
}

std::shared_ptr<LoginProfile> Clone(const LoginProfile* p) {
  return p ? std::make_shared<LoginProfile>(*p) : nullptr;
}

}  // namespace hollin::ipn
