// Exit-node selection and suggestion. Stand-in: no suggestion and no reconciliation.
#include "ipn/ipnlocal/local.h"

namespace hollin::ipnlocal {

Result<apitype::ExitNodeSuggestionResponse> LocalBackend::SuggestExitNode() {
  return apitype::ExitNodeSuggestionResponse{};
}

bool LocalBackend::reconcilePrefsLocked(ipn::Prefs&) { return false; }
void LocalBackend::setNetInfo(const vellcfg::NetInfo&) {}

}  // namespace hollin::ipnlocal
