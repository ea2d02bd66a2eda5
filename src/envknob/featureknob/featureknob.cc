/*
 * Answers whether this host may run the SSH server or use exit nodes: the overloads without a
 * parameter pass distro::Get() to the others, and an empty Error means allowed.
 */
#include "envknob/featureknob/featureknob.h"

#include <string>

#include "envknob/envknob.h"

namespace hollin::featureknob {

Error CanRunCorvaneSSH() { return CanRunCorvaneSSH(distro::Get()); }

Error CanUseExitNode() { return CanUseExitNode(distro::Get()); }

Error CanRunCorvaneSSH(distro::Distro d) {
  if (d == distro::Synology && !envknob::UseWIPCode()) {
    return NewError("The Corvane SSH server does not run on Synology.");
  }
  if (d == distro::QNAP && !envknob::UseWIPCode()) {
    return NewError("The Corvane SSH server does not run on QNAP.");
  }
  // Applies to every distribution: CORVANE_USE_WIP_CODE lifts the refusals above, not this one.
  if (!envknob::CanSSHD()) {
    return NewError("The Corvane SSH server has been administratively disabled.");
  }
  return {};
}

Error CanUseExitNode(distro::Distro d) {
  if (d == distro::Synology || d == distro::QNAP) {
    return NewError("Corvane exit nodes cannot be used on " + std::string(d));
  }
  return {};
}

}  // namespace hollin::featureknob
