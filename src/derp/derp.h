// The relay-server frame protocol, client side: one Client owns one stream to one relay server
// (already upgraded from HTTP), does the key handshake, sends packets and control frames and turns
// incoming frames into typed messages. No dialing, no reconnecting: the owner does those.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/io/io.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/record.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "cvtime/rate/rate.h"
#include "types/key/derp.h"
#include "types/key/node.h"

namespace hollin::derp {

enum class FrameType : uint8_t {
  ServerKey = 1,
  ClientInfo = 2,
  ServerInfo = 3,
  SendPacket = 4,
  RecvPacket = 5,
  KeepAlive = 6,
  NotePreferred = 7,
  PeerGone = 8,
  PeerPresent = 9,
  WatchConns = 16,
  Ping = 18,
  Pong = 19,
  Health = 20,
  Restarting = 21,
};

// "DERP" and U+1F511 in UTF-8: the first bytes of the server-key frame.
inline constexpr std::array<uint8_t, 8> kMagic = {'D', 'E', 'R', 'P', 0xF0, 0x9F, 0x94, 0x91};

inline constexpr size_t kFrameHeaderLen = 5;
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kNonceLen = 24;
inline constexpr size_t kMaxPacketSize = 64 << 10;
inline constexpr size_t kMaxFrameWrite = 10 << 20;
inline constexpr size_t kMaxFrameRead = 1 << 20;
inline constexpr size_t kMaxServerKeyFrame = 1024;
inline constexpr size_t kMaxInfoLen = 1 << 20;
inline constexpr size_t kMaxAppNameLen = 32;
inline constexpr int kProtocolVersion = 2;
// What one sent packet costs in the send limiter beyond its length: header and key.
inline constexpr size_t kPacketOverhead = kFrameHeaderLen + kKeyLen;
inline constexpr Duration kRecvTimeout = std::chrono::seconds(120);

struct ClientInfo {
  key::DERPMesh MeshKey;
  int64_t Version = 0;
  bool CanAckPings = false;
  bool IsProber = false;
  std::string AppName;

  HOLLIN_RECORD(ClientInfo, "derp.ClientInfo",
                HOLLIN_FIELD(MeshKey, json::Key("meshKey"), json::OmitZero),
                HOLLIN_FIELD(Version, json::Key("version"), json::OmitEmpty),
                HOLLIN_FIELD(CanAckPings),
                HOLLIN_FIELD(IsProber, json::OmitEmpty),
                HOLLIN_FIELD(AppName, json::OmitEmpty))

  // The mesh keys compare in constant time.
  bool Equal(const ClientInfo& o) const {
    return Version == o.Version && CanAckPings == o.CanAckPings && IsProber == o.IsProber &&
           AppName == o.AppName && MeshKey.Equal(o.MeshKey);
  }
};

struct ServerInfo {
  int64_t Version = 0;
  int64_t TokenBucketBytesPerSecond = 0;
  int64_t TokenBucketBytesBurst = 0;

  HOLLIN_RECORD(ServerInfo, "derp.ServerInfo",
                HOLLIN_FIELD(Version, json::Key("version"), json::OmitEmpty),
                HOLLIN_FIELD(TokenBucketBytesPerSecond, json::OmitEmpty),
                HOLLIN_FIELD(TokenBucketBytesBurst, json::OmitEmpty))
};

// At most 32 bytes, each printable ASCII.
bool ValidAppName(std::string_view name);

// 1: the server does not know the peer.
enum class PeerGoneReasonType : uint8_t { Disconnected = 0, NotHere = 1 };
using PeerPresentFlags = uint8_t;

// Data aliases the client's read buffer: valid only until the next Recv on the same client.
struct ReceivedPacket {
  key::NodePublic Source;
  std::span<const uint8_t> Data;
};
struct PeerGoneMessage {
  key::NodePublic Peer;
  PeerGoneReasonType Reason = PeerGoneReasonType::Disconnected;
};
struct PeerPresentMessage {
  key::NodePublic Key;
  netip::AddrPort IPPort;  // invalid when the frame carries none
  PeerPresentFlags Flags = 0;
  std::string AppName;
};
struct ServerInfoMessage {
  int64_t TokenBucketBytesPerSecond = 0;
  int64_t TokenBucketBytesBurst = 0;
};
struct PingMessage {
  std::array<uint8_t, 8> Data{};
};
struct PongMessage {
  std::array<uint8_t, 8> Data{};
};
struct KeepAliveMessage {};
struct HealthMessage {
  std::string Problem;  // empty: healthy
};
struct ServerRestartingMessage {
  Duration ReconnectIn{};
  Duration TryFor{};
};

using ReceivedMessage =
    std::variant<ReceivedPacket, PeerGoneMessage, PeerPresentMessage, ServerInfoMessage,
                 PingMessage, PongMessage, KeepAliveMessage, HealthMessage, ServerRestartingMessage>;

// Frame I/O shared with the test server and the fuzzers.
struct FrameHeader {
  FrameType type;
  uint32_t len;
};
Result<FrameHeader> ReadFrameHeader(io::BufferedReader& br);
Error WriteFrameHeader(io::BufferedWriter& bw, FrameType t, uint32_t len);
// Header and payload, then a flush; refuses payloads over 10 MiB.
Error WriteFrame(io::BufferedWriter& bw, FrameType t, std::span<const uint8_t> payload);
// Reads a frame of at most maxSize bytes into buf. A longer frame than buf is read and its rest
// discarded: the result then carries the full length with ErrShortBuffer().
struct ReadFrameResult {
  FrameType type;
  uint32_t len;
  Error err;  // empty, or ErrShortBuffer() when len > buf.size()
};
Result<ReadFrameResult> ReadFrame(io::BufferedReader& br, uint32_t maxSize, std::span<uint8_t> buf);
// "short buffer".
const Error& ErrShortBuffer();

// The server-info payload (nonce and box) opened with priv from serverKey and parsed.
Result<ServerInfo> ParseServerInfo(const key::NodePrivate& priv, const key::NodePublic& serverKey,
                                   std::span<const uint8_t> payload);

// One packet of a batch sent with one flush.
struct OutPacket {
  key::NodePublic dst;
  std::span<const uint8_t> pkt;
};

struct ClientOptions {
  key::DERPMesh MeshKey;
  key::NodePublic ServerPub;  // known in advance (from the TLS meta certificate): no server-key frame
  bool CanAckPings = false;
  bool IsProber = false;
  std::string AppName;
  Clock* clock = nullptr;  // the send limiter's; null: DefaultClock()
  // Whether a write of n bytes to the stream would go out without waiting; without it TrySend
  // never sends.
  std::function<bool(size_t n)> WritableNow;
  // Told when the send queue fills to a quarter of what it takes (true) and when a write takes
  // it or the stream breaks (false): a sender that holds back while it is busy has no frame
  // refused. It runs with the client's queue lock held, so the two alternate in order: it must
  // not send on this client.
  std::function<void(bool busy)> OnBusy;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Takes the stream and the buffered reader and writer over it, and does the handshake.
  static Result<std::unique_ptr<Client>> New(const key::NodePrivate& priv, net::ConnPtr nc,
                                             std::unique_ptr<io::BufferedReader> br,
                                             std::unique_ptr<io::BufferedWriter> bw, Logf logf,
                                             ClientOptions opts = {});

  // Frames go out through one writer at a time. A caller that finds no write in progress writes
  // at once, its frame and whatever was queued meanwhile, in one write; one that finds a write in
  // progress queues its frame for that writer's next write and returns (an error of that write
  // then sticks to the stream and comes back from the next call). Send waits only for room in
  // the queue.
  Error Send(const key::NodePublic& dst, std::span<const uint8_t> pkt) HOLLIN_EXCLUDES(wmu_, qmu_);
  // Send, but it never waits: a write in progress with room in its queue takes the frame; with
  // none in progress, the frame is written at once when the stream has room, else queued for a
  // task that waits for it. Within an OutputBatch of the caller's thread the frame is queued and
  // written, with the rest of the batch, when the batch ends. False when nothing was written or
  // queued (a full queue, or no WritableNow); else *err is the result of the write (empty when
  // queued).
  bool TrySend(const key::NodePublic& dst, std::span<const uint8_t> pkt, Error* err)
      HOLLIN_EXCLUDES(wmu_, qmu_);
  // Like Send for each packet, in order, in one write when no write is in progress. Stops at the
  // first error: a packet over the limit leaves the connection usable, a write error does not.
  Error SendBatch(std::span<const OutPacket> pkts) HOLLIN_EXCLUDES(wmu_, qmu_);
  Error SendPing(std::span<const uint8_t, 8> data) { return sendPingOrPong(FrameType::Ping, data); }
  Error SendPong(std::span<const uint8_t, 8> data) { return sendPingOrPong(FrameType::Pong, data); }
  Error NotePreferred(bool preferred) HOLLIN_EXCLUDES(wmu_);
  Error WatchConnectionChanges() HOLLIN_EXCLUDES(wmu_);

  // One receiver at a time. A packet's data stays valid until the next Recv. The receiver's own
  // TrySend calls between two Recvs queue, and leave in one write once the next Recv finds no
  // whole frame read ahead, before it waits for the stream (or, with ReleaseBeforeFill, once the
  // stream is about to wait for the connection).
  Result<ReceivedMessage> Recv() { return recvTimeout(kRecvTimeout); }
  // The receiver's next frame when it is a packet already read ahead whole; never reads the
  // stream. The packets taken this way since the last Recv stay valid together with its message
  // until the next Recv.
  std::optional<ReceivedPacket> TryRecvBufferedPacket();

  // For a stream that knows when a read needs the connection (TLS: not while whole records are in
  // memory). The stream calls the function on the reading thread before such a read, saying
  // whether the connection already holds bytes. The receiver's replies then also wait across reads
  // that cannot wait: those of whole records, and up to kReadsHeld reads of bytes already there.
  // The stream must be read only through this client. Call once, before the first Recv.
  std::function<void(bool ready)> ReleaseBeforeFill();
  static constexpr int kReadsHeld = 4;

  const key::NodePublic& ServerPublicKey() const { return serverKey_; }
  const key::NodePublic& PublicKey() const { return publicKey_; }
  Result<netip::AddrPort> LocalAddr() const;
  const net::ConnPtr& NetConn() const { return nc_; }

  // Whether a send limiter is in force (tests).
  bool HasRateLimit() HOLLIN_EXCLUDES(qmu_);

  // Waits for a write handed over to a task (see drain).
  ~Client();

 private:
  Client() = default;
  Error sendPingOrPong(FrameType t, std::span<const uint8_t, 8> data) HOLLIN_EXCLUDES(wmu_, qmu_);
  // Queues one control frame and writes it when no write is in progress.
  Error sendControl(FrameType t, std::span<const uint8_t> payload) HOLLIN_EXCLUDES(wmu_, qmu_);
  // Appends a send-packet frame unless the send limiter drops it.
  void appendPacketLocked(const key::NodePublic& dst, std::span<const uint8_t> pkt) HOLLIN_REQUIRES(qmu_);
  void appendFrameLocked(FrameType t, std::span<const uint8_t> a, std::span<const uint8_t> b = {})
      HOLLIN_REQUIRES(qmu_);
  // Waits while a write is in progress and its queue has no room for n more bytes.
  void waitForRoomLocked(size_t n) HOLLIN_REQUIRES(qmu_);
  // The caller became the writer (writing_ set): writes what is queued until the queue is empty.
  // Without mayBlock it writes once and hands what was queued meanwhile to a task. The result
  // is that of the caller's first write.
  Error drain(bool mayBlock) HOLLIN_EXCLUDES(wmu_, qmu_);
  // Whether a whole frame after the current one is read ahead.
  bool nextFrameBuffered() const;
  // Writes the receiver's held replies, or an output batch's frames, without waiting on the
  // stream.
  void releaseReplies() HOLLIN_EXCLUDES(wmu_, qmu_);
  static void releaseBatch(void* c) { static_cast<Client*>(c)->releaseReplies(); }
  void keepOrShrinkOut() HOLLIN_REQUIRES(wmu_);
  Error sendClientKey();
  Error recvServerKey();
  Result<ReceivedMessage> recvTimeout(Duration timeout);
  Result<ReceivedMessage> recvOnce(Duration timeout, bool& skip);
  void setSendRateLimiter(const ServerInfoMessage& m) HOLLIN_EXCLUDES(qmu_);
  Error readErr() const;

  key::NodePublic serverKey_;
  key::NodePrivate privateKey_;
  key::NodePublic publicKey_;
  Logf logf_;
  net::ConnPtr nc_;
  std::unique_ptr<io::BufferedReader> br_;
  key::DERPMesh meshKey_;
  bool canAckPings_ = false;
  bool isProber_ = false;
  std::string appName_;
  // Held by the one writer for its writes; taken before qmu_.
  Mutex wmu_;
  std::unique_ptr<io::BufferedWriter> bw_ HOLLIN_PT_GUARDED_BY(wmu_);
  std::vector<uint8_t> out_ HOLLIN_GUARDED_BY(wmu_);  // the frames of the write in progress
  int64_t lastLargeWrite_ HOLLIN_GUARDED_BY(wmu_) = 0;  // clock_->Mono() of the last one
  Mutex qmu_;
  CondVar room_;  // the writer took the queue
  std::vector<uint8_t> queued_ HOLLIN_GUARDED_BY(qmu_);  // whole frames for the next write
  // A caller or the hand-over task is writing; it clears this only once queued_ is empty.
  bool writing_ HOLLIN_GUARDED_BY(qmu_) = false;
  // An output batch of some thread will release the queue when it ends.
  bool batchRelease_ HOLLIN_GUARDED_BY(qmu_) = false;
  Error writeErr_ HOLLIN_GUARDED_BY(qmu_);  // the first failed write: the stream is broken
  std::unique_ptr<rate::Limiter> rate_ HOLLIN_GUARDED_BY(qmu_);
  WaitGroup handover_;
  // Set by the receiver from a frame's return until it next waits for the stream: its own
  // TrySend calls (the answers it makes to what it received, several segments for one
  // acknowledgement among them) queue meanwhile and go out in one write before it waits.
  std::atomic<bool> holdReplies_{false};
  bool streamReleases_ = false;  // the stream calls ReleaseBeforeFill's function
  int readsHeld_ = 0;            // by the receiver: reads of ready bytes since the last release
  std::atomic<std::thread::id> receiver_{};
  size_t peeked_ = 0;
  mutable Mutex errMu_;
  Error readErr_ HOLLIN_GUARDED_BY(errMu_);
  std::atomic<bool> hasReadErr_{false};
  Clock* clock_ = nullptr;
  std::function<bool(size_t)> writableNow_;  // set once, before the client is shared
  std::function<void(bool)> onBusy_;         // the same
  bool busy_ HOLLIN_GUARDED_BY(qmu_) = false;  // onBusy_ was last told true
  void setBusyLocked(bool busy) HOLLIN_REQUIRES(qmu_);
  std::vector<uint8_t> bigBuf_;  // frames larger than the read buffer
};

}  // namespace hollin::derp
