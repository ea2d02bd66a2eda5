/*
 * Tells the flow logger which node and user stand behind an address, who the local node is and
 * which audit-log IDs apply. Each call turns a weak pointer into a strong one for its own
 * duration, so the source does not keep the backend alive between calls. An address is resolved in
 * steps, from address to node ID to node to user, all on one node backend fetched at the start, so
 * a change of the current one midway can't mix two.
 */
#include "ipn/ipnlocal/netlog_source.h"

#include "ipn/ipnlocal/local_impl.h"
#include "vellcfg/nodecap/nodecap.h"

namespace hollin::ipnlocal {

class netLogNodeSource final : public wgengine::NetLogSource {
 public:
  explicit netLogNodeSource(std::weak_ptr<localBackendImpl> b) : b_(std::move(b)) {}

  std::pair<vellcfg::NodeView, vellcfg::UserProfileView> SelfNode() override {
    auto b = b_.lock();
    if (!b) return {};
    auto nb = b->currentNode();
    auto nm = nb->NetMap();
    if (!nm || !nm->SelfNode) return {};
    vellcfg::NodeView self(nm->SelfNode);
    auto [u, ok] = nb->UserByID(self.User());
    // An unknown user does not void the answer: the node is still returned, with an empty profile.
    return {self, ok ? u : vellcfg::UserProfileView()};
  }

  std::tuple<vellcfg::NodeView, vellcfg::UserProfileView, bool> NodeByAddr(netip::Addr addr) override {
    auto b = b_.lock();
    if (!b) return {};
    auto nb = b->currentNode();
    auto [id, ok] = nb->NodeByAddr(addr);
    if (!ok) return {};
    auto [n, nok] = nb->NodeByID(id);
    if (!nok) return {};
    auto [u, uok] = nb->UserByID(n.User());
    return {n, uok ? u : vellcfg::UserProfileView(), true};
  }

  // All or nothing: without the capability, or with either ID empty or unparsable, the result is
  // the empty set and never a half-filled one.
  wgengine::NetLogIDSet NetLogIDs() override {
    auto b = b_.lock();
    if (!b) return {};
    auto nm = b->NetMapNoPeers();
    if (!nm || !nm->SelfNode || !nm->HasCap(nodecap::DataPlaneAuditLogs)) return {};
    const std::string& nodeText = nm->SelfNode->DataPlaneAuditLogID;
    if (nodeText.empty() || nm->DomainAuditLogID.empty()) return {};
    auto node = logid::ParsePrivateID(nodeText);
    if (!node.ok()) {
      b->logf("[v1] netlog: unable to parse node audit log ID: %v", node.err());
      return {};
    }
    auto domain = logid::ParsePrivateID(nm->DomainAuditLogID);
    if (!domain.ok()) {
      b->logf("[v1] netlog: unable to parse domain audit log ID: %v", domain.err());
      return {};
    }
    return {*node, *domain, nm->HasCap(nodecap::LogExitFlows), true};
  }

 private:
  std::weak_ptr<localBackendImpl> b_;
};

std::shared_ptr<wgengine::NetLogSource> newNetLogNodeSource(std::weak_ptr<localBackendImpl> b) {
  return std::make_shared<netLogNodeSource>(std::move(b));
}

}  // namespace hollin::ipnlocal
