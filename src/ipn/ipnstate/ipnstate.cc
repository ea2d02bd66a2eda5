#include "ipn/ipnstate/ipnstate.h"

#include "base/error.h"
#include "types/logger/stdlog/stdlog.h"

namespace hollin::ipnstate {

namespace {
void Unexpected(std::string_view what) { stdlog::Printf("[unexpected] ipnstate: %s after Locked", what); }
}  // namespace

void StatusBuilder::AddUser(vellcfg::UserID id, const vellcfg::UserProfile& up) {
  if (locked_) return Unexpected("AddUser");
  st_.User[static_cast<int64_t>(id)] = up;
}

void StatusBuilder::AddCorvaneIP(netip::Addr ip) {
  if (locked_) return Unexpected("AddIP");
  st_.CorvaneIPs.push_back(ip);
}

void StatusBuilder::AddPeer(const key::NodePublic& key, std::shared_ptr<PeerStatus> st) {
  if (!st) Fatal("nil PeerStatus");
  if (locked_) return Unexpected("AddPeer");
  auto it = st_.Peer.find(key);
  if (it == st_.Peer.end()) {
    st->PublicKey = key;
    st_.Peer.emplace(key, std::move(st));
    return;
  }
  PeerStatus& e = *it->second;
  auto text = [](std::string& dst, const std::string& src) {
    if (!src.empty()) dst = src;
  };
  if (!st->ID.empty()) e.ID = st->ID;
  text(e.HostName, st->HostName);
  text(e.DNSName, st->DNSName);
  text(e.Relay, st->Relay);
  text(e.PeerRelay, st->PeerRelay);
  text(e.OS, st->OS);
  text(e.CurAddr, st->CurAddr);
  if (st->NodeID != vellcfg::NodeID{}) e.NodeID = st->NodeID;
  if (st->UserID != vellcfg::UserID{}) e.UserID = st->UserID;
  if (st->AltSharerUserID != vellcfg::UserID{}) e.AltSharerUserID = st->AltSharerUserID;
  if (st->RxBytes) e.RxBytes = st->RxBytes;
  if (st->TxBytes) e.TxBytes = st->TxBytes;
  if (st->VelldropTarget) e.VelldropTarget = st->VelldropTarget;
  if (!st->CorvaneIPs.empty()) e.CorvaneIPs = st->CorvaneIPs;
  if (st->SSH_HostKeys) e.SSH_HostKeys = st->SSH_HostKeys;
  if (st->Addrs) e.Addrs = st->Addrs;
  if (st->PeerAPIURL) e.PeerAPIURL = st->PeerAPIURL;
  if (st->Capabilities) e.Capabilities = st->Capabilities;
  if (st->PrimaryRoutes) e.PrimaryRoutes = st->PrimaryRoutes;
  if (st->AllowedIPs) e.AllowedIPs = st->AllowedIPs;
  if (st->Tags) e.Tags = st->Tags;
  for (auto [dst, src] : {std::pair{&e.LastHandshake, &st->LastHandshake}, {&e.Created, &st->Created},
                          {&e.LastSeen, &st->LastSeen}, {&e.LastWrite, &st->LastWrite}}) {
    if (!src->IsZero()) *dst = *src;
  }
  for (auto [dst, src] : {std::pair{&e.Online, st->Online}, {&e.InNetworkMap, st->InNetworkMap},
                          {&e.InMagicSock, st->InMagicSock}, {&e.InEngine, st->InEngine},
                          {&e.ExitNode, st->ExitNode}, {&e.ExitNodeOption, st->ExitNodeOption},
                          {&e.ShareeNode, st->ShareeNode}, {&e.Active, st->Active},
                          {&e.Expired, st->Expired}}) {
    if (src) *dst = true;
  }
  if (st->KeyExpiry) e.KeyExpiry = st->KeyExpiry;
  if (st->CapMap) e.CapMap = st->CapMap;
  e.Location = st->Location;
}

ipnstate::Status& StatusBuilder::Status() {
  locked_ = true;
  return st_;
}

vellcfg::PingResponse PingResult::ToPingResponse(vellcfg::PingType type) const {
  vellcfg::PingResponse r;
  r.Type = std::move(type);
  r.IP = IP;
  r.NodeIP = NodeIP;
  r.NodeName = NodeName;
  r.Err = Err;
  r.LatencySeconds = LatencySeconds;
  r.Endpoint = Endpoint;
  r.PeerRelay = PeerRelay;
  r.DERPRegionID = DERPRegionID;
  r.DERPRegionCode = DERPRegionCode;
  r.PeerAPIPort = PeerAPIPort;
  r.IsLocalIP = IsLocalIP;
  return r;
}

std::shared_ptr<VKAPeer> Clone(const VKAPeer* p) {
  // The record's copy is deep: the list and the nested signature are values.
  return p ? std::make_shared<VKAPeer>(*p) : nullptr;
}

}  // namespace hollin::ipnstate
