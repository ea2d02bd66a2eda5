/*
 * Turns bus messages, peer session states and subscription bits into text, and reads the last two
 * back. Two name tables drive this: a session state indexes one directly, and a bit's position
 * indexes the other. Mask names are for display, since parsing takes a decimal number. Parsing
 * also accepts obsolete bits; they are refused only when the mask is passed to
 * ValidateNotifyWatchOpt.
 */
#include "ipn/notify.h"

#include "base/fmt.h"
#include "base/strconv.h"

namespace hollin::ipn {

namespace {
constexpr std::string_view kWGNames[] = {"none", "handshake", "established", "expired"};
// The index is the bit number: entry 12 names 1 << 12. The assertion below checks the count but
// not the order, so a new bit needs its name at the matching index.
constexpr std::string_view kWatchNames[] = {
    "NotifyWatchEngineUpdates",     "NotifyInitialState",         "NotifyInitialPrefs",
    "ObsoleteNotifyInitialNetMap",  "NotifyNoPrivateKeys",        "NotifyInitialDriveShares",
    "NotifyInitialOutgoingFiles",   "NotifyInitialHealthState",   "ObsoleteNotifyRateLimit",
    "NotifyHealthActions",          "NotifyInitialSuggestedExitNode",
    "NotifyInitialClientVersion",   "NotifyPeerChanges",          "NotifyNoNetMap",
    "NotifyInitialStatus",          "NotifyPeerPatches",          "NotifyInProcessNoDisconnect",
    "NotifySysPolicyChanges",       "NotifyPeerWireGuardState"};
static_assert(std::size(kWatchNames) == 19);
}  // namespace

std::string String(PeerWireGuardState s) {
  auto i = static_cast<unsigned>(s);
  if (i < std::size(kWGNames)) return std::string(kWGNames[i]);
  return Sprintf("PeerWireGuardState(%d)", i);
}

std::string MarshalText(PeerWireGuardState s) { return String(s); }

// Assigns s only on a match, so it keeps its old value on error. The numeric fallback that String
// prints, such as PeerWireGuardState(7), is not accepted back.
Error UnmarshalText(PeerWireGuardState& s, std::string_view text) {
  for (size_t i = 0; i < std::size(kWGNames); i++) {
    if (text == kWGNames[i]) {
      s = static_cast<PeerWireGuardState>(i);
      return {};
    }
  }
  return Errorf("unknown PeerWireGuardState %q", text);
}

Error NotifyWatchOpt::UnmarshalText(std::string_view text) {
  auto r = ParseUint(text, 10, 64);
  if (!r.ok()) return r.err();
  v = *r;
  return {};
}

std::string NotifyWatchOpt::String() const {
  std::vector<std::string> parts;
  for (size_t i = 0; i < std::size(kWatchNames); i++) {
    if (v & (uint64_t(1) << i)) parts.push_back("ipn." + std::string(kWatchNames[i]));
  }
  // Masks off the 19 named bits. For v = 0x80002 the loop adds NotifyInitialState and unknown is
  // 0x80000, so both appear in the parentheses. For v = 0 the numeric form is the only part.
  uint64_t unknown = v & ~((uint64_t(1) << std::size(kWatchNames)) - 1);
  if (unknown || parts.empty()) parts.push_back(Sprintf("ipn.NotifyWatchOpt(%#x)", unknown));
  if (parts.size() == 1) return parts[0];
  std::string out = "(";
  for (size_t i = 0; i < parts.size(); i++) out += (i ? " | " : "") + parts[i];
  return out + ")";
}

Error ValidateNotifyWatchOpt(NotifyWatchOpt opt) {
  if (opt & ObsoleteNotifyRateLimit) {
    return NewError("the NotifyRateLimit IPN bus subscription bit is no longer supported");
  }
  if (opt & ObsoleteNotifyInitialNetMap) {
    return NewError(
        "the NotifyInitialNetMap IPN bus subscription bit is no longer supported; seed from "
        "NotifyInitialStatus instead");
  }
  return {};
}

std::string Notify::String() const {
  std::string sb = "Notify{";
  if (ErrMessage) sb += Sprintf("err=%q ", *ErrMessage);
  if (LoginFinished) sb += "LoginFinished ";
  if (State) sb += "state=" + ipn::String(*State) + " ";
  if (Prefs) sb += Prefs->Pretty() + " ";
  if (SelfChange) sb += "SelfChange(" + SelfChange->StableID.String() + ") ";
  // Printed whenever present, even with zero entries, while PeerState is printed only when it has
  // some.
  if (PeerChangedPatch) sb += Sprintf("PeerChangedPatch(%d) ", PeerChangedPatch->size());
  if (!PeerState.empty()) sb += Sprintf("PeerState(%d) ", PeerState.size());
  if (Engine) {
    sb += Sprintf("wg={rx=%d tx=%d live=%d derps=%d peers=%d} ", Engine->RBytes, Engine->WBytes,
                  Engine->NumLive, Engine->LiveDERPs, Engine->LivePeers.size());
  }
  if (BrowseToURL) sb += "URL=<...> ";
  if (FilesWaiting) sb += "FilesWaiting ";
  if (!IncomingFiles.empty()) sb += "IncomingFiles ";
  if (LocalTCPPort) sb += Sprintf("tcpport=%d ", int(*LocalTCPPort));
  if (!Health.view().empty()) sb += "Health{...} ";
  if (SuggestedExitNode) sb += "SuggestedExitNode=" + SuggestedExitNode->String() + " ";
  // Seven is the length of "Notify{", so nothing was added. PeersChanged and InitialStatus, among
  // others, have no text here, and a message with only those also ends up as Notify{}. Otherwise
  // the last character is an entry's trailing blank, which the brace replaces.
  if (sb.size() == 7) return "Notify{}";
  sb.back() = '}';
  return sb;
}

}  // namespace hollin::ipn
