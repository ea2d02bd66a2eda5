// Whether features that depend on the kind of host may run here, as the error text shown to the
// user when they may not.
#pragma once

#include "base/error.h"
#include "version/distro/distro.h"

namespace hollin::featureknob {

// The node's SSH server: not on Synology or QNAP (unless CORVANE_USE_WIP_CODE), and not when
// CV_DISABLE_SSH_SERVER is set.
Error CanRunCorvaneSSH();
// Exit nodes: not on Synology or QNAP.
Error CanUseExitNode();

// The same checks for a given distribution.
Error CanRunCorvaneSSH(distro::Distro d);
Error CanUseExitNode(distro::Distro d);

}  // namespace hollin::featureknob
