// The SSH access policy. This program runs no SSH server; the records only have to decode,
// compare, copy and encode faithfully. Their keys are lower camel case.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "base/record.h"
#include "base/time.h"
#include "types/views/views.h"
#include "vellcfg/ids.h"

namespace hollin::vellcfg {

struct SSHPrincipal {
  StableNodeID Node;
  std::string NodeIP;
  std::string UserLogin;
  bool Any = false;  // matches everybody
  std::vector<std::string> UnusedPubKeys;

  HOLLIN_RECORD(SSHPrincipal, "vellcfg.SSHPrincipal",
                HOLLIN_FIELD(Node, json::Key("node"), json::OmitEmpty),
                HOLLIN_FIELD(NodeIP, json::Key("nodeIP"), json::OmitEmpty),
                HOLLIN_FIELD(UserLogin, json::Key("userLogin"), json::OmitEmpty),
                HOLLIN_FIELD(Any, json::Key("any"), json::OmitEmpty),
                HOLLIN_FIELD(UnusedPubKeys, json::Key("pubKeys"), json::OmitEmpty))
  bool operator==(const SSHPrincipal&) const = default;
  SSHPrincipal Clone() const { return *this; }
};

struct SSHRecorderFailureAction {
  std::string RejectSessionWithMessage;
  std::string TerminateSessionWithMessage;
  std::string NotifyURL;

  HOLLIN_RECORD(SSHRecorderFailureAction, "vellcfg.SSHRecorderFailureAction",
                HOLLIN_FIELD(RejectSessionWithMessage, json::OmitEmpty),
                HOLLIN_FIELD(TerminateSessionWithMessage, json::OmitEmpty),
                HOLLIN_FIELD(NotifyURL, json::OmitEmpty))
  bool operator==(const SSHRecorderFailureAction&) const = default;
};

struct SSHAction {
  std::string Message;
  bool Reject = false;
  bool Accept = false;
  Duration SessionDuration{};
  bool AllowAgentForwarding = false;
  std::string HoldAndDelegate;  // a URL
  bool AllowLocalPortForwarding = false;
  bool AllowRemotePortForwarding = false;
  std::vector<netip::AddrPort> Recorders;
  std::optional<SSHRecorderFailureAction> OnRecordingFailure;

  HOLLIN_RECORD(SSHAction, "vellcfg.SSHAction",
                HOLLIN_FIELD(Message, json::Key("message"), json::OmitEmpty),
                HOLLIN_FIELD(Reject, json::Key("reject"), json::OmitEmpty),
                HOLLIN_FIELD(Accept, json::Key("accept"), json::OmitEmpty),
                HOLLIN_FIELD(SessionDuration, json::Key("sessionDuration"), json::OmitEmpty),
                HOLLIN_FIELD(AllowAgentForwarding, json::Key("allowAgentForwarding"),
                             json::OmitEmpty),
                HOLLIN_FIELD(HoldAndDelegate, json::Key("holdAndDelegate"), json::OmitEmpty),
                HOLLIN_FIELD(AllowLocalPortForwarding, json::Key("allowLocalPortForwarding"),
                             json::OmitEmpty),
                HOLLIN_FIELD(AllowRemotePortForwarding, json::Key("allowRemotePortForwarding"),
                             json::OmitEmpty),
                HOLLIN_FIELD(Recorders, json::Key("recorders"), json::OmitEmpty),
                HOLLIN_FIELD(OnRecordingFailure, json::Key("onRecordingFailure"),
                             json::OmitEmpty))
  bool operator==(const SSHAction&) const = default;
  SSHAction Clone() const { return *this; }
};

struct SSHRule {
  std::optional<Time> RuleExpires;
  std::optional<std::vector<std::optional<SSHPrincipal>>> Principals;
  // Requested login user to local user.
  std::optional<std::map<std::string, std::string>> SSHUsers;
  std::optional<SSHAction> Action;
  std::vector<std::string> AcceptEnv;

  HOLLIN_RECORD(SSHRule, "vellcfg.SSHRule",
                HOLLIN_FIELD(RuleExpires, json::Key("ruleExpires"), json::OmitEmpty),
                HOLLIN_FIELD(Principals, json::Key("principals")),
                HOLLIN_FIELD(SSHUsers, json::Key("sshUsers")),
                HOLLIN_FIELD(Action, json::Key("action")),
                HOLLIN_FIELD(AcceptEnv, json::Key("acceptEnv"), json::OmitEmpty))
  bool operator==(const SSHRule&) const = default;
  SSHRule Clone() const { return *this; }
};

struct SSHPolicy {
  std::optional<std::vector<std::optional<SSHRule>>> Rules;

  HOLLIN_RECORD(SSHPolicy, "vellcfg.SSHPolicy",
                HOLLIN_FIELD(Rules, json::Key("rules")))
  bool operator==(const SSHPolicy&) const = default;
  SSHPolicy Clone() const { return *this; }
};

class SSHPolicyView : public views::RecordView<SSHPolicy> {
 public:
  using RecordView::RecordView;

  views::Slice<std::optional<SSHRule>> Rules() const {
    return views::SliceOver(Ptr(), Deref().Rules);
  }

  friend bool operator==(const SSHPolicyView& a, const SSHPolicyView& b) { return a.Equal(b); }
};

}  // namespace hollin::vellcfg
