// The Debian tools the backend tests check against (jq, promtool, dnspython).
#pragma once

#include "support/tools.h"

namespace hollin::ipnlocal::testing {

using testsupport::HaveTool;
using testsupport::RunWithInput;

}  // namespace hollin::ipnlocal::testing
