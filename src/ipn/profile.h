// Login profiles: one saved login of the node, with the network it belongs to.
#pragma once

#include <memory>
#include <string>

#include "base/record.h"
#include "base/time.h"
#include "ipn/store.h"
#include "vellcfg/ids.h"
#include "vellcfg/node.h"

namespace hollin::ipn {

using ProfileID = std::string;
using WindowsUserID = std::string;

struct NetworkProfile {
  std::string QuillDNSName;
  std::string DomainName;
  std::string DisplayName;
  HOLLIN_RECORD(NetworkProfile, "ipn.NetworkProfile", HOLLIN_FIELD(QuillDNSName),
                HOLLIN_FIELD(DomainName), HOLLIN_FIELD(DisplayName))
  // DisplayName, else DomainName.
  const std::string& DisplayNameOrDefault() const {
    return DisplayName.empty() ? DomainName : DisplayName;
  }
  bool operator==(const NetworkProfile&) const = default;
};

struct LoginProfile {
  ProfileID ID;
  std::string Name;
  ipn::NetworkProfile NetworkProfile;
  StateKey Key;
  vellcfg::UserProfile UserProfile;
  vellcfg::StableNodeID NodeID;
  WindowsUserID LocalUserID;
  std::string ControlURL;
  Time Created;
  HOLLIN_RECORD(LoginProfile, "ipn.LoginProfile", HOLLIN_FIELD(ID), HOLLIN_FIELD(Name),
                HOLLIN_FIELD(NetworkProfile), HOLLIN_FIELD(Key), HOLLIN_FIELD(UserProfile),
                HOLLIN_FIELD(NodeID), HOLLIN_FIELD(LocalUserID), HOLLIN_FIELD(ControlURL),
                HOLLIN_FIELD(Created, json::OmitZero))
  // Every field but Created; group order counts.
  bool Equals(const LoginProfile& o) const;
};

bool Equals(const LoginProfile* a, const LoginProfile* b);
// A copy (the record's copy is deep); absent stays absent.
std::shared_ptr<LoginProfile> Clone(const LoginProfile* p);

}  // namespace hollin::ipn
