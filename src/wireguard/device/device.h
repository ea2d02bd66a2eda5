// The WireGuard device: peers created on demand, the outbound and inbound pipelines between a TUN
// device and a transport binding, and the peer timers.
//
// Lock order: state mutex, ipcMutex; identity, peer map, a peer's state mutex, then its
// handshake, keypairs, session-state and endpoint locks; a peer's handshake lock before its
// keypairs lock before the index table's. The session-state callback runs under the peer's
// session-state lock and must not call back into the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/task.h"
#include "wireguard/conn/conn.h"
#include "wireguard/device/allowedips.h"
#include "wireguard/device/cookie.h"
#include "wireguard/device/indextable.h"
#include "wireguard/device/noise.h"
#include "wireguard/device/pools.h"
#include "wireguard/device/routelistener.h"
#include "wireguard/device/timer.h"
#include "wireguard/ratelimiter/ratelimiter.h"
#include "wireguard/tun/tun.h"

template <>
struct std::hash<hollin::device::NoisePublicKey> {
  size_t operator()(const hollin::device::NoisePublicKey& k) const noexcept {
    size_t h = 0;
    for (size_t i = 0; i < sizeof(size_t); i++) h = h << 8 | k.b[i];
    return h;
  }
};

namespace hollin::device {

// Protocol time and count constants.
inline constexpr uint64_t RekeyAfterMessages = uint64_t(1) << 60;
inline constexpr uint64_t RejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);
inline constexpr Duration RekeyAfterTime = seconds(120);
inline constexpr Duration RejectAfterTime = seconds(180);
inline constexpr Duration RekeyTimeout = seconds(5);
inline constexpr int64_t RekeyTimeoutJitterMaxMs = 334;
inline constexpr uint32_t MaxTimerHandshakes = 90 / 5;
inline constexpr Duration KeepaliveTimeout = seconds(10);
inline constexpr Duration NewHandshakeDelay = KeepaliveTimeout + RekeyTimeout;
inline constexpr Duration LastMinuteRekeyAge = RejectAfterTime - KeepaliveTimeout - RekeyTimeout;
inline constexpr Duration KeyZeroingDelay = RejectAfterTime * 3;
inline constexpr Duration HandshakeBackdate = RekeyTimeout + seconds(1);
inline constexpr Duration UnderLoadAfterTime = seconds(1);
inline constexpr int PaddingMultiple = 16;
inline constexpr int MaxContentSize = 65495;
inline constexpr int MaxPeers = 1 << 16;
inline constexpr int DefaultMTU = 1420;
inline constexpr size_t MaxPriorityMessage = 512;
inline constexpr int MessageHeadroom = 8;  // in front of every message handed to the binding
inline constexpr int MinPlaintextOffset = 24;
inline constexpr int TailRoom = 31;
// A batch this small is sealed or opened, and sent or written, by the task that queues it when
// nothing is ahead of it: waking two tasks costs far more than the work. Larger batches keep the
// parallel workers.
inline constexpr size_t InlineCryptoMax = 1;
// The most packets a binding's delivery on its own thread hands over in one fill. That thread
// opens and writes them itself: it has already paid for its wake-up, and the batch's TUN write
// is one, so waking the workers would cost more than it spreads.
inline constexpr size_t DirectBatchMax = 64;
// How long the encryption, decryption and handshake workers beyond those needed at once stay
// before they are retired; the next item starts them again.
inline constexpr Duration WorkerIdleSpell = seconds(5);
// The containers a peer's sender or receiver stage handles in one turn on the device's workers
// before it queues behind the other peers again.
inline constexpr int SequentialTurnMax = 16;

// Zero bytes to add behind a packet of size bytes so it fills a multiple of 16, or the MTU.
int CalculatePaddingSize(int packetSize, int mtu);

// Copies the first n packets of a read from full into small when the last ends early enough to
// leave the tail room there too, so a small read ties up a small slab instead of a large one.
// Whether the packets are now in small (always, when they are the same slab).
bool CopyPacketBufIfFits(PacketBuf* small, PacketBuf* full, std::span<const tun::ReadPacket> recs,
                         int n);

// A device counter; the engine binds client metrics. The device only ever adds 1.
class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Add(int64_t n) = 0;
};

struct Metrics {
  std::shared_ptr<Counter> MessageInitiationTXAttemptInitial;
  std::shared_ptr<Counter> MessageInitiationTXAttemptRetry;
  std::shared_ptr<Counter> MessageResponseTXAttempt;
  std::shared_ptr<Counter> MessageCookieReplyTXAttempt;
  std::shared_ptr<Counter> HandshakeInitiatorCompleted;
  std::shared_ptr<Counter> HandshakeResponderCompleted;
  std::shared_ptr<Counter> MessageTransportRXDroppedReplay;
};

// The device logs through these two, passing format and arguments unformatted so the supplier
// can filter and rewrite by them.
struct Logger {
  Logf Verbosef;
  Logf Errorf;
};

struct Config {
  int queueStagedSize = 128;
  int queueOutboundSize = 1024;
  int queueInboundSize = 1024;
  int queueHandshakeSize = 1024;
  uint32_t preallocatedBuffersPerPool = 0;
  Metrics metrics;
  Clock* clock = nullptr;  // null: DefaultClock()
  RandomFunc random;       // empty: SystemRandom()
  int workers = 0;         // 0: the CPU count
};

using Option = std::function<void(Config&)>;
Option WithQueueOutboundSize(int n);
Option WithQueueInboundSize(int n);
Option WithMetrics(Metrics m);
Option WithClock(Clock& c);
Option WithRandom(RandomFunc r);
Option WithWorkers(int n);
Option WithQueueHandshakeSize(int n);
Option WithQueueStagedSize(int n);

enum class DeviceState : uint32_t { Down = 0, Up = 1, Closed = 2 };
std::string DeviceStateString(uint32_t s);

enum PeerSessionState : uint8_t {
  PeerSessionStateNoKeys = 0,
  PeerSessionStateHandshaking = 1,
  PeerSessionStateEstablished = 2,
  PeerSessionStateExpired = 3,
};

struct NewPeerConfig {
  std::vector<netip::Prefix> AllowedIPs;
  NoisePresharedKey PresharedKey;
  std::shared_ptr<conn::Endpoint> Endpoint;
};

using PeerLookupFunc = std::function<std::optional<NewPeerConfig>(const NoisePublicKey&)>;
using PeerByIPPacketFunc = AllowedIPs<std::shared_ptr<class Peer>>::PeerByIPPacketFunc;
using PeerSessionStateFunc = std::function<void(const NoisePublicKey&, PeerSessionState)>;
using PeerPriorityMessageFunc = std::function<std::vector<uint8_t>(const NoisePublicKey&)>;

const Error& ErrDeviceClosed();
const Error& ErrTooManyPeers();
const Error& ErrAddingExistingPeer();
const Error& ErrNoEndpoint();

// Receive errors the runtime reports without a "temporary" flag: a timeout, or a transient errno
// inside an operation error.
bool IsTemporaryReceiveError(const Error& err);

class Device;
class RouteListener;

// The "peer(AAAA…AAAA)" log name of a key.
std::string PeerLogName(const NoisePublicKey& pk);

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(Device& dev, const NoisePublicKey& pk);
  ~Peer();

  const NoisePublicKey& PublicKey() const { return publicKey_; }
  const std::string& String() const { return name_; }

  void Start();
  void Stop();
  bool IsRunning() const { return isRunning_.load(); }
  // Returns once no batch is being sent, including the key-freshness check behind it (for tests
  // that age a session by hand).
  void SendBarrier() { MutexLock l(sendMu_); }
  // Containers queued to the sequential sender and not yet sent (for tests).
  int OutboundPending() const { return outPending_.load(); }
  // Whether unanswered sent data has armed a new handshake (for tests that step a fake clock).
  bool NewHandshakePending() { return timers_.newHandshake && timers_.newHandshake->IsPending(); }
  void SetAllowedIPs(std::vector<netip::Prefix> prefixes);
  void SetPresharedKey(const NoisePresharedKey& psk);
  Error SendBuffers(std::span<const std::span<uint8_t>> bufs);
  void ZeroAndFlushAll();
  void ExpireCurrentKeypairs();
  bool hasKeyMaterial();
  void markEndpointSrcForClearing();
  std::shared_ptr<Keypair> CurrentKeypair();
  PeerSessionState SessionState();
  std::shared_ptr<conn::Endpoint> Endpoint();
  void SetEndpoint(std::shared_ptr<conn::Endpoint> ep);
  // Whether the next send clears the endpoint's cached source.
  bool EndpointSrcMarkedForClearing();

  // Outbound.
  void StagePackets(QueueOutboundElementsContainer* c);
  // Batches of up to inlineMax packets are sealed on this thread (see InlineCryptoMax).
  void SendStagedPackets(size_t inlineMax = InlineCryptoMax);
  void FlushStagedPackets();
  void SendKeepalive();
  void SendPriorityMessage();
  Error SendHandshakeInitiation(bool isRetry);
  Error SendHandshakeResponse();

  std::atomic<uint64_t> txBytes{0};
  std::atomic<uint64_t> rxBytes{0};
  std::atomic<int64_t> lastHandshakeNano{0};
  std::atomic<bool> handshakeOnUserSend{false};
  std::atomic<uint32_t> handshakeAttempts{0};
  std::atomic<uint32_t> persistentKeepaliveInterval{0};
  const uint32_t flowID;
  bool deleteOnIdle = false;  // set before Start, read after

  // For tests: the keypairs lock and set, and the handshake.
  RWMutex keypairsMu;
  Keypairs keypairs HOLLIN_GUARDED_BY(keypairsMu);
  RWMutex handshakeMu;
  Handshake handshake HOLLIN_GUARDED_BY(handshakeMu);
  CookieGenerator cookieGenerator;
  PeerAllowedIPs allowed;

 private:
  friend class Device;

  bool doIfRunning(const std::function<void()>& step);
  bool queueOutboundIfRunning(QueueOutboundElementsContainer* c, size_t inlineMax = InlineCryptoMax);
  // A container of up to inlineMax packets is opened, and written with nothing ahead of it, by
  // the caller.
  bool queueInboundIfRunning(QueueInboundElementsContainer* c, size_t inlineMax = InlineCryptoMax);
  void dropOutbound(QueueOutboundElementsContainer* c);
  void dropInbound(QueueInboundElementsContainer* c);
  void keepKeyFreshSending();
  void keepKeyFreshReceiving();
  // A producer that queued a container hands the stage its turn on the device's workers unless
  // it already has one.
  void scheduleSender();
  void scheduleReceiver();
  // One turn of the stage on a device worker: at most SequentialTurnMax containers, in order.
  void senderTurn();
  void receiverTurn();
  void processOutboundContainer(QueueOutboundElementsContainer* c,
                                std::vector<std::span<uint8_t>>& scratch) HOLLIN_REQUIRES(sendMu_);
  void processInboundContainer(QueueInboundElementsContainer* c,
                               std::vector<std::span<uint8_t>>& scratch) HOLLIN_REQUIRES(recvMu_);

  // Session state.
  void noteSessionState(PeerSessionState s) HOLLIN_REQUIRES(sessionMu_);
  void noteSessionHandshakeStarted();
  void noteSessionHandshakeStopped();

  // Timers.
  bool timersActive();
  Duration jitter();
  void timersInit();
  void timersStart();
  void timersStop();
  void timersDataSent();
  void timersDataReceived();
  void timersAnyAuthenticatedPacketSent();
  void timersAnyAuthenticatedPacketReceived();
  void timersHandshakeInitiated();
  void timersHandshakeComplete();
  void timersSessionDerived();
  void timersAnyAuthenticatedPacketTraversal();
  void expiredRetransmitHandshake();
  void expiredSendKeepalive();
  void expiredNewHandshake();
  void expiredSessionExpired();
  void expiredZeroKeyMaterial();
  void expiredPersistentKeepalive();

  Device& device_;
  const NoisePublicKey publicKey_;
  const std::string name_;

  std::atomic<bool> isRunning_{false};
  std::atomic<bool> removed_{false};  // out of the device's map: never starts again
  std::atomic<int32_t> queueWriters_{0};
  // Turns of the two stages queued or running on the device's workers; Stop waits for them.
  WaitGroup queueReaders_;
  // Whether the stage has a turn queued or running: a peer's containers are handled by one
  // worker at a time, in queue order.
  std::atomic<bool> senderScheduled_{false};
  std::atomic<bool> receiverScheduled_{false};

  // Whoever sends (receives) a container holds sendMu_ (recvMu_): the stage's turn, or a
  // writer of a small batch when no container is pending, so per-peer order holds either way.
  // A peer's recvMu_ comes before its sendMu_ (confirming a session sends what was staged).
  Mutex recvMu_;
  Mutex sendMu_;
  std::vector<std::span<uint8_t>> sendScratch_ HOLLIN_GUARDED_BY(sendMu_);
  std::vector<std::span<uint8_t>> recvScratch_ HOLLIN_GUARDED_BY(recvMu_);
  std::atomic<int32_t> outPending_{0};  // containers queued to the sequential sender, not yet sent
  std::atomic<int32_t> inPending_{0};

  Mutex sessionMu_;
  PeerSessionState sessionCurrent_ HOLLIN_GUARDED_BY(sessionMu_) = PeerSessionStateNoKeys;
  int64_t sessionExpires_ HOLLIN_GUARDED_BY(sessionMu_) = 0;  // Mono(); 0 unset

  Mutex endpointMu_;
  std::shared_ptr<conn::Endpoint> endpoint_ HOLLIN_GUARDED_BY(endpointMu_);
  bool clearSrcOnTx_ HOLLIN_GUARDED_BY(endpointMu_) = false;

  struct Timers {
    std::unique_ptr<PeerTimer> retransmitHandshake, sendKeepalive, newHandshake, sessionExpired,
        zeroKeyMaterial, persistentKeepalive;
    std::atomic<bool> needAnotherKeepalive{false};
    std::atomic<bool> sentLastMinuteHandshake{false};
  } timers_;

  Mutex stateMu_;
  std::vector<netip::Prefix> allowedIPs_ HOLLIN_GUARDED_BY(stateMu_);

  // staged lives as long as the peer; outbound and inbound are made by each Start.
  Chan<QueueOutboundElementsContainer*> staged_;
  Chan<QueueOutboundElementsContainer*> outbound_;
  Chan<QueueInboundElementsContainer*> inbound_;
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  using PeerPtr = std::shared_ptr<Peer>;

  static std::shared_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tun,
                                           std::shared_ptr<conn::Bind> bind, Logger log,
                                           std::vector<Option> opts = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  Error Up();
  void Down();
  void Close();
  // Closed once the device has finished closing.
  Signal Wait() const { return closed_; }
  std::shared_ptr<conn::Bind> Bind();
  Error BindUpdate();
  Error BindClose();
  Error SetPrivateKey(const NoisePrivateKey& sk);
  NoisePublicKey PublicKey();
  bool IsUnderLoad();
  int BatchSize() const { return batchSize_; }
  uint32_t State() const { return state_.load(); }
  bool isUp() const { return state_.load() == uint32_t(DeviceState::Up); }
  bool isClosed() const { return state_.load() == uint32_t(DeviceState::Closed); }
  uint16_t Port();
  int MTU() const { return mtu_.load(); }

  // Peers.
  Result<PeerPtr> NewPeer(const NoisePublicKey& pk);
  PeerPtr LookupPeer(const NoisePublicKey& pk);
  PeerPtr LookupActivePeer(const NoisePublicKey& pk);
  void RemovePeer(const NoisePublicKey& pk);
  void RemoveAllPeers();
  int RemoveMatchingPeers(const std::function<bool(const NoisePublicKey&, Peer&)>& pred);
  size_t PeerCount();
  void SetPeerLookupFunc(PeerLookupFunc f);
  void SetPeerByIPPacketFunc(PeerByIPPacketFunc f);
  void SetSessionStateFunc(PeerSessionStateFunc f);
  void SetPriorityMessageOnEstablishmentFunc(PeerPriorityMessageFunc f);
  void ScheduleHandshakeOnUserSend(const NoisePublicKey& pk);

  Error SendHandshakeCookie(const QueueHandshakeElement& e);

  // Pools.
  QueueOutboundElement* GetOutboundElement();
  QueueInboundElement* GetInboundElement();
  QueueOutboundElementsContainer* GetOutboundElementsContainer();
  QueueInboundElementsContainer* GetInboundElementsContainer();
  PacketBuf* getPacketBuf();
  PacketBuf* getSmallPacketBuf();
  bool hasDistinctSmallPacketBufPool() const { return smallBufs_.get() != bufs_.get(); }
  // Whether n bytes fit a slab of the small pool (when there is one).
  bool fitsSmallPacketBuf(size_t n) const {
    return hasDistinctSmallPacketBufPool() && n <= SmallPacketBufSize;
  }
  void PutOutboundElement(QueueOutboundElement* e);
  void PutInboundElement(QueueInboundElement* e);
  void PutOutboundElementsContainer(QueueOutboundElementsContainer* c);
  void PutInboundElementsContainer(QueueInboundElementsContainer* c);

  Clock& clock() const { return clock_; }
  const NoiseEnv& env() const { return env_; }
  const Config& config() const { return config_; }
  const Logger& log() const { return log_; }
  size_t PacketBufsMade() { return bufs_->Made(); }

  // Starts the route listener over fd (a netlink route socket, taken over) for the current
  // binding; closing or updating the binding cancels it. The standard UDP binding's sticky
  // sources are what it guards; other bindings never start it.
  Error StartRouteListener(int fd);

  // Test seam: while set, handshake workers wait before taking each element, so the handshake
  // queue fills and the device goes under load.
  void HoldHandshakeWorkers(bool hold);
  size_t HandshakeQueueLen() const { return handshakeQueue_.c.Len(); }
  // Workers parked at the hold, and workers parked waiting for the queue.
  int HeldHandshakeWorkers() {
    MutexLock l(holdMu_);
    return held_;
  }
  size_t IdleHandshakeWorkers() const { return handshakeQueue_.c.BlockedReceivers(); }
  // Frees the pools' objects not in use (whole growth steps); returns how many. The device does
  // this itself once the workers of every queue have retired.
  size_t ShrinkPools();
  // Encryption, decryption and handshake workers alive, and those running the peers' sender and
  // receiver stages.
  struct WorkerCounts {
    int encryption, decryption, handshake, sender, receiver;
  };
  WorkerCounts LiveWorkers() const {
    return {encryptionQueue_.LiveWorkers(), decryptionQueue_.LiveWorkers(),
            handshakeQueue_.LiveWorkers(), senderQueue_.LiveWorkers(),
            receiverQueue_.LiveWorkers()};
  }
  // Whether a binding close is waiting for its receive tasks to end.
  bool BindClosing() const { return bindClosing_.load(); }

 private:
  friend class Peer;
  friend class RouteListener;
  Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind, Logger log,
         Config cfg);
  void Start();

  Error changeState(DeviceState want);
  Error upLocked() HOLLIN_REQUIRES(stateMu_);
  Error downLocked();
  Error closeBindLocked() HOLLIN_REQUIRES(netMu_);
  // Takes the peer out of the map and the allowed IPs; the caller stops it after unlocking.
  PeerPtr unmapPeerLocked(const NoisePublicKey& key) HOLLIN_REQUIRES(peersMu_);

  void RoutineReadFromTUN(int index, tun::Queue* q);
  // The TUN's hand-over on the thread that has the packets: one fill of up to DirectBatchMax,
  // sealed and sent on that thread.
  void readDirect(size_t size, const tun::Reader::Fill& fill);
  using ReadScratch =
      std::vector<std::pair<std::shared_ptr<Peer>, QueueOutboundElementsContainer*>>;
  // Stages a read's packets on their peers and sends them; true when a packet holds on to buf.
  bool handleRead(PacketBuf* buf, std::span<const tun::ReadPacket> recs,
                  std::span<QueueOutboundElement*> elems, ReadScratch& byPeer,
                  size_t inlineMax = InlineCryptoMax);
  void RoutineEncryption(int id);
  void RoutineDecryption(int id);
  void encryptContainer(QueueOutboundElementsContainer* c);
  void decryptContainer(QueueInboundElementsContainer* c);
  void RoutineHandshake(int id);
  void RoutineSequentialSenders(int id);
  void RoutineSequentialReceivers(int id);
  void RoutineReceiveIncoming(int batch, conn::ReceiveFunc fn);
  // A binding's delivery on its own thread: one fill, handled as a receive task handles a batch.
  void receiveDirect(size_t size, const conn::ReceiveFunc::Fill& fill);
  using ReceiveScratch =
      std::vector<std::pair<std::shared_ptr<Peer>, QueueInboundElementsContainer*>>;
  // Hands a received batch to the handshake queue and the peers; true when it holds on to buf.
  // inlineMax as Peer::queueInboundIfRunning's.
  bool handleReceived(PacketBuf* buf, std::span<conn::ReceivedPacket> recs, ReceiveScratch& byPeer,
                      size_t inlineMax = InlineCryptoMax);
  void RoutineTUNEventReader();
  void handleHandshake(QueueHandshakeElement& e);
  void closeSoon();

  Config config_;
  Clock& clock_;
  NoiseEnv env_;
  Logger log_;
  int batchSize_ = 1;

  Mutex stateMu_;
  std::atomic<uint32_t> state_{0};
  WaitGroup stateStopping_;  // TUN readers

  RWMutex netMu_;
  WaitGroup netStopping_;  // receive tasks of the current binding
  std::shared_ptr<conn::Bind> bind_;  // fixed at creation; Open and Close under netMu_
  uint16_t port_ HOLLIN_GUARDED_BY(netMu_) = 0;
  uint32_t fwmark_ HOLLIN_GUARDED_BY(netMu_) = 0;
  std::unique_ptr<RouteListener> routeListener_ HOLLIN_GUARDED_BY(netMu_);
  std::atomic<bool> bindClosing_{false};
  // Set on a receive task's thread: a send from there must not wait for the net lock, which a
  // binding close holds while it waits for that very task.
  static thread_local bool onReceiveTask_;

  RWMutex identityMu_;
  StaticIdentity identity_ HOLLIN_GUARDED_BY(identityMu_);

  RWMutex peersMu_;
  std::unordered_map<NoisePublicKey, PeerPtr> keyMap_ HOLLIN_GUARDED_BY(peersMu_);
  PeerLookupFunc lookupFunc_ HOLLIN_GUARDED_BY(peersMu_);

  AtomicCell<PeerSessionStateFunc> peerStateFn_;
  AtomicCell<PeerPriorityMessageFunc> priorityMsgFn_;

  std::atomic<int64_t> underLoadUntil_{0};  // Mono()
  ratelimiter::Ratelimiter limiter_;
  AllowedIPs<PeerPtr> allowedips_;
  IndexTable<PeerPtr> indexTable_;
  CookieChecker cookieChecker_;

  std::unique_ptr<WaitPool<QueueInboundElementsContainer>> inContainers_;
  std::unique_ptr<WaitPool<QueueOutboundElementsContainer>> outContainers_;
  std::unique_ptr<WaitPool<QueueInboundElement>> inElems_;
  std::unique_ptr<WaitPool<QueueOutboundElement>> outElems_;
  std::shared_ptr<WaitPool<PacketBuf>> bufs_;
  std::shared_ptr<WaitPool<PacketBuf>> smallBufs_;

  WorkQueue<QueueOutboundElementsContainer*> encryptionQueue_;
  WorkQueue<QueueInboundElementsContainer*> decryptionQueue_;
  WorkQueue<QueueHandshakeElement> handshakeQueue_;
  // The peers' stages with a turn due. Two sets of workers: a receiver turn may wait for room in
  // a peer's outbound queue, which only sender turns make. Each running peer has at most one turn
  // in each, so they never fill; Stop waits for its peer's turns, so they hold it by pointer.
  WorkQueue<Peer*> senderQueue_;
  WorkQueue<Peer*> receiverQueue_;

  std::shared_ptr<tun::Device> tun_;
  std::vector<tun::Queue*> tunQueues_;
  tun::WriteToFunc writeTo_;
  std::atomic<int> mtu_{DefaultMTU};

  RWMutex ipcMu_;
  Signal closed_;
  WaitGroup tasks_;  // the workers, readers and receive tasks
  WaitGroup aux_;    // tasks that hold the device: idle-peer removals

  Mutex holdMu_;
  CondVar holdCv_;
  bool hold_ HOLLIN_GUARDED_BY(holdMu_) = false;
  int held_ HOLLIN_GUARDED_BY(holdMu_) = 0;
};

}  // namespace hollin::device

