// The peer relay manager: finds peer-relay paths by asking candidate relay servers for server
// endpoints. One run-loop task owns every map; posters hand it events over rendezvous channels
// and each allocation runs as a work task of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"
#include "base/task.h"
#include "disco/disco.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "wgengine/magicsock/magicsock.h"

namespace hollin::magicsock {

using ServerEndpoint = disco::UDPRelayEndpoint;

struct candidatePeerRelayHash {
  size_t operator()(const candidatePeerRelay& c) const noexcept {
    return std::hash<key::NodePublic>()(c.nodeKey) * 31 +
           std::hash<key::DiscoPublic>()(c.discoKey) * 7 + c.derpHomeRegionID;
  }
};

struct endpointWithLastBest {
  std::shared_ptr<endpoint> ep;
  addrQuality lastBest;
  bool lastBestIsTrusted = false;
};

// What the manager needs of its magic socket. Sends run in tasks of the manager, never in its
// loop, so an implementation may take the socket's or an endpoint's lock.
class relayManagerHost {
 public:
  virtual ~relayManagerHost() = default;
  virtual Clock* clock() = 0;
  virtual key::DiscoPublic discoPublic() = 0;
  // The peer's active disco key; zero when the endpoint has no disco record.
  virtual key::DiscoPublic peerDisco(const endpoint& ep) = 0;
  virtual key::NodePublic nodePublic() = 0;
  // The shared key of this node's current disco key with k; none when it cannot be made.
  virtual std::optional<key::DiscoShared> discoShared(const key::DiscoPublic& k) = 0;
  virtual void sendAllocRequest(const candidatePeerRelay& server,
                                const disco::AllocateUDPRelayEndpointRequest& req) = 0;
  // Sends m at the verbose disco level; the result is not wanted (the handshake's time limit
  // ends what gets no answer).
  virtual void sendDisco(const epAddr& dst, const key::NodePublic& dstKey,
                         const key::DiscoPublic& dstDisco, const disco::Message& m) = 0;
  // Tells ep's peer, over its home relay, about a server endpoint this node allocated.
  virtual void sendCallMeMaybeVia(const std::shared_ptr<endpoint>& ep, const ServerEndpoint& se) = 0;
  // Offers a working peer-relay path to ep (which takes its own lock).
  virtual void udpRelayEndpointReady(const std::shared_ptr<endpoint>& ep,
                                     const addrQuality& aq) = 0;
  virtual void logf(const std::string& line) = 0;
  virtual bool debugLogging() = 0;
};

struct relayEndpointAllocWork;

struct relayEndpointAllocWorkDoneEvent {
  std::shared_ptr<relayEndpointAllocWork> work;
  ServerEndpoint allocated;
};

struct relayEndpointAllocWork {
  endpointWithLastBest wlb;
  key::SortedPairOfDiscoPublic discoKeys;
  candidatePeerRelay server;
  uint32_t allocGen = 0;
  Chan<disco::AllocateUDPRelayEndpointResponse> rxDiscoMsgCh;
  // The result alone: the work holds this channel, so a copy of the work in it would keep the
  // work alive after every owner let go.
  Chan<ServerEndpoint> doneCh{1};
  Context ctx;
  CancelFunc cancel;
};

struct relayHandshakeWork;

// What a handshake learned: an invalid source when it failed.
struct relayHandshakeResult {
  netip::AddrPort pongReceivedFrom;
  Duration latency{0};
};

struct relayEndpointHandshakeWorkDoneEvent {
  std::shared_ptr<relayHandshakeWork> work;
  relayHandshakeResult result;
};

struct relayDiscoMsgEvent {
  disco::Message msg;
  key::NodePublic relayServerNodeKey;
  key::DiscoPublic disco;
  epAddr from;
  uint32_t vni = 0;
};

struct newRelayServerEndpointEvent {
  endpointWithLastBest wlb;
  ServerEndpoint se;
  std::optional<candidatePeerRelay> server;  // absent: learned from the peer
};

// One bind handshake of one peer endpoint with one server endpoint.
struct relayHandshakeWork {
  endpointWithLastBest wlb;
  ServerEndpoint se;
  candidatePeerRelay server;  // zero for an endpoint from the peer's CallMeMaybeVia
  uint32_t handshakeGen = 0;
  Chan<relayDiscoMsgEvent> rxDiscoMsgCh;
  Chan<relayHandshakeResult> doneCh{1};  // the result alone, as for allocation work
  Context ctx;
  CancelFunc cancel;
};

struct serverDiscoVNI {
  key::DiscoPublic serverDisco;
  uint32_t vni = 0;
  friend bool operator==(const serverDiscoVNI&, const serverDiscoVNI&) = default;
};
struct serverDiscoVNIHash {
  size_t operator()(const serverDiscoVNI& k) const noexcept {
    return std::hash<key::DiscoPublic>()(k.serverDisco) * 31 + k.vni;
  }
};
struct addrPortVNI {
  netip::AddrPort addrPort;
  uint32_t vni = 0;
  friend bool operator==(const addrPortVNI&, const addrPortVNI&) = default;
};
struct addrPortVNIHash {
  size_t operator()(const addrPortVNI& k) const noexcept { return k.addrPort.Hash() * 31 + k.vni; }
};

struct derpHomeChangeEvent {
  key::NodePublic nodeKey;
  uint16_t regionID = 0;
};

using relayServerSet = std::vector<candidatePeerRelay>;

class relayManager {
 public:
  static constexpr Duration allocRetryAfter = std::chrono::seconds(3);
  static constexpr Duration allocGiveUpAfter = std::chrono::seconds(10);
  static constexpr Duration maxHandshakeLifetime = std::chrono::seconds(30);
  static constexpr int maxHandshakePings = 10;
  static constexpr uint32_t safeWireMTU = 1360;

  explicit relayManager(relayManagerHost* host);
  ~relayManager();
  relayManager(const relayManager&) = delete;
  relayManager& operator=(const relayManager&) = delete;

  // Posting operations: each waits until the loop took its event (or the manager closed).
  void startUDPRelayPathDiscoveryFor(std::shared_ptr<endpoint> ep, const addrQuality& lastBest,
                                     bool lastBestIsTrusted);
  void stopWork(std::shared_ptr<endpoint> ep);
  void handleDERPHomeChange(const key::NodePublic& nk, uint16_t region);
  void handleRelayServersSet(relayServerSet servers);
  void handleRelayServerUpsert(const candidatePeerRelay& c);
  void handleRelayServerRemove(const key::NodePublic& nk);
  void handleRxDiscoMsg(const disco::Message& m, const key::NodePublic& relayServerNodeKey,
                        const key::DiscoPublic& sender, const epAddr& src);
  void handleCallMeMaybeVia(std::shared_ptr<endpoint> ep, const addrQuality& lastBest,
                            bool lastBestIsTrusted, const disco::CallMeMaybeVia& v);
  // A copy of the candidate set; empty once closed.
  relayServerSet getServers();

  bool hasPeerRelayServers() const { return hasPeerRelayServers_.load(); }

  // The record of a relay server with a running bind handshake (its shared key opens and seals
  // the handshake's messages); null when none runs. Called under the socket's lock.
  std::shared_ptr<discoInfo> serverDiscoInfo(const key::DiscoPublic& serverDisco);
  // For tests: a server record as a running handshake would hold it.
  void addServerDiscoInfoForTest(std::shared_ptr<discoInfo> di) {
    MutexLock l(discoInfoMu_);
    discoInfoByServerDisco_[di->discoKey].di = std::move(di);
  }

  // Stops every endpoint's work and waits for the loop and every task the manager started.
  void Close();

  // For tests: the allocation generation last handed out, and whether the loop runs.
  void setAllocGenerationForTest(uint32_t g) { allocGeneration_ = g; }
  void setHandshakeGenerationForTest(uint32_t g) { handshakeGeneration_ = g; }
  bool loopRunning() const { return runLoopStoppedCh_.Len() == 0; }

 private:
  template <class T>
  void inputEvent(const Context* ctx, const Chan<T>& ch, T ev);
  bool startRunLoop();
  void runLoop();
  bool hasActiveWorkRunLoop() const;
  bool hasActiveWorkForEndpointRunLoop(endpoint* ep) const;
  void allocateAllServersRunLoop(const endpointWithLastBest& wlb);
  void allocateServerEndpoint(const std::shared_ptr<relayEndpointAllocWork>& work);
  void handleAllocWorkDoneRunLoop(const relayEndpointAllocWorkDoneEvent& done);
  void handleNewServerEndpointRunLoop(const newRelayServerEndpointEvent& ev);
  void handleRxDiscoMsgRunLoop(const relayDiscoMsgEvent& ev);
  void handleServersUpdateRunLoop(const relayServerSet& servers);
  void stopWorkRunLoop(endpoint* ep);
  void handleHandshakeWorkDoneRunLoop(const relayEndpointHandshakeWorkDoneEvent& done);
  // Cancels w and retires it once its task ended.
  void cancelHandshakeRunLoop(const std::shared_ptr<relayHandshakeWork>& w);
  void forwardToHandshakeRunLoop(const std::shared_ptr<relayHandshakeWork>& w,
                                 const relayDiscoMsgEvent& ev);
  void handshakeServerEndpoint(const std::shared_ptr<relayHandshakeWork>& work);
  void ensureDiscoInfoFor(const relayHandshakeWork& w);
  void derefDiscoInfoFor(const relayHandshakeWork& w);
  void dlogf(const relayHandshakeWork& w, const std::string& msg);
  void publishHasServersRunLoop() { hasPeerRelayServers_.store(!serversByNodeKey_.empty()); }
  void dlogf(const relayEndpointAllocWork& w, const std::string& msg);
  void goTask(std::string name, std::function<void()> fn);

  relayManagerHost* host_;
  std::atomic<bool> hasPeerRelayServers_{false};

  // Owned by the run loop.
  std::unordered_map<key::NodePublic, candidatePeerRelay> serversByNodeKey_;
  std::unordered_map<endpoint*, std::unordered_map<candidatePeerRelay,
                                                   std::shared_ptr<relayEndpointAllocWork>,
                                                   candidatePeerRelayHash>>
      allocWorkByCandidatePeerRelayByEndpoint_;
  std::unordered_map<key::NodePublic,
                     std::unordered_map<key::SortedPairOfDiscoPublic,
                                        std::shared_ptr<relayEndpointAllocWork>>>
      allocWorkByDiscoKeysByServerNodeKey_;
  uint32_t allocGeneration_ = 0;
  std::unordered_map<endpoint*, std::unordered_map<key::DiscoPublic,
                                                   std::shared_ptr<relayHandshakeWork>>>
      handshakeWorkByServerDiscoByEndpoint_;
  std::unordered_map<serverDiscoVNI, std::shared_ptr<relayHandshakeWork>, serverDiscoVNIHash>
      handshakeWorkByServerDiscoVNI_;
  std::unordered_map<relayHandshakeWork*, addrPortVNI> handshakeWorkAwaitingPong_;
  std::unordered_map<addrPortVNI, std::shared_ptr<relayHandshakeWork>, addrPortVNIHash>
      addrPortVNIToHandshakeWork_;
  uint32_t handshakeGeneration_ = 0;

  Chan<endpointWithLastBest> startDiscoveryCh_;
  Chan<relayEndpointAllocWorkDoneEvent> allocateWorkDoneCh_;
  Chan<relayEndpointHandshakeWorkDoneEvent> handshakeWorkDoneCh_;
  Chan<std::shared_ptr<endpoint>> cancelWorkCh_;
  Chan<newRelayServerEndpointEvent> newServerEndpointCh_;
  Chan<relayDiscoMsgEvent> rxDiscoMsgCh_;
  Chan<relayServerSet> serversCh_;
  Chan<candidatePeerRelay> serverUpsertCh_;
  Chan<key::NodePublic> serverRemoveCh_;
  Chan<Chan<relayServerSet>> getServersCh_;
  Chan<derpHomeChangeEvent> derpHomeChangeCh_;
  Chan<std::monostate> runLoopStoppedCh_{1};

  struct relayHandshakeDiscoInfo {
    std::unordered_set<const relayHandshakeWork*> work;
    std::shared_ptr<discoInfo> di;
  };
  Mutex discoInfoMu_;
  std::unordered_map<key::DiscoPublic, relayHandshakeDiscoInfo> discoInfoByServerDisco_
      HOLLIN_GUARDED_BY(discoInfoMu_);

  Context closeCtx_;
  CancelFunc closeCancel_;
  Mutex mu_;
  bool closed_ HOLLIN_GUARDED_BY(mu_) = false;
  WaitGroup wg_;
};

// The manager's view of c.
std::unique_ptr<relayManagerHost> newConnRelayHost(Conn* c, Clock* clock);

}  // namespace hollin::magicsock
