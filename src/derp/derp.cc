/*
 * Runs the client side of a DERP connection: the key handshake, queued sending and frame-by-frame
 * receiving. Senders append frames to queued_ under qmu_; whoever finds writing_ false sets it and
 * becomes the one writer, and drain then writes until the queue is empty while others just append.
 * Replies made by the receiving thread are held back and go out together once no complete frame is
 * left to read. The receive side lends out bytes of the reader's buffer and counts them in peeked_
 * until the next receive discards them. A write error in drain or a read error is kept and fails
 * later calls.
 */
#include "derp/derp.h"

#include <algorithm>
#include <cstring>

#include "base/json/json.h"
#include "base/net/addr.h"
#include "base/output_batch.h"

namespace hollin::derp {

namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void putBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

Error writeAll(io::BufferedWriter& bw, std::span<const uint8_t> p) {
  auto r = bw.Write(p);
  return r.ok() ? Error() : r.err();
}

const Error& errInvalidGreeting() {
  static const Error& e = *new Error(NewError("invalid server greeting"));
  return e;
}

// Frames queued behind a write in progress, at most: the next write's size. A bulk stream's
// bursts fit (past this they are dropped, and its TCP backs off): 256 KiB lost about one packet
// in 700 of a stream and a quarter of its rate.
constexpr size_t kMaxQueuedWrite = 1 << 20;

// The send limiter's time scale: the client's clock, moved off zero (the limiter's "never
// granted" mark).
mono::Time limiterNow(Clock* c) { return mono::Time(c->Mono() + 1); }

}  // namespace

const Error& ErrShortBuffer() {
  static const Error& e = *new Error(NewError("short buffer"));
  return e;
}

// An empty name is valid; otherwise only printable ASCII passes, space included.
bool ValidAppName(std::string_view name) {
  if (name.size() > kMaxAppNameLen) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

Result<FrameHeader> ReadFrameHeader(io::BufferedReader& br) {
  // Peeked first, so a header that is cut short consumes nothing. The bytes 04 00 00 00 20 mean
  // type 4 and a payload of 32 bytes.
  auto p = br.Peek(kFrameHeaderLen);
  if (!p.ok()) return p.err();
  FrameHeader h{FrameType((*p)[0]), be32(p->data() + 1)};
  (void)br.Discard(kFrameHeaderLen);
  return h;
}

Error WriteFrameHeader(io::BufferedWriter& bw, FrameType t, uint32_t len) {
  uint8_t h[kFrameHeaderLen];
  h[0] = uint8_t(t);
  putBE32(h + 1, len);
  return writeAll(bw, h);
}

Error WriteFrame(io::BufferedWriter& bw, FrameType t, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxFrameWrite) return NewError("unreasonably large frame write");
  if (Error e = WriteFrameHeader(bw, t, uint32_t(payload.size()))) return e;
  if (Error e = writeAll(bw, payload)) return e;
  return bw.Flush();
}

Result<ReadFrameResult> ReadFrame(io::BufferedReader& br, uint32_t maxSize, std::span<uint8_t> buf) {
  auto h = ReadFrameHeader(br);
  if (!h.ok()) return h.err();
  // Tested before any payload is read, so a false length cannot make the reader wait for or skip a
  // huge amount.
  if (h->len > maxSize) {
    return Errorf("frame header size %d exceeds reader limit of %d", h->len, maxSize);
  }
  size_t n = std::min<size_t>(h->len, buf.size());
  if (Error e = io::ReadFull(br, buf.first(n))) {
    // The header promised a payload, so an end of stream here is a broken frame and not an orderly
    // close.
    return Is(e, io::ErrEOF()) ? io::ErrUnexpectedEOF() : e;
  }
  ReadFrameResult r{h->type, h->len, Error()};
  // The rest is skipped so that the stream stands at the next header. With 100 bytes and a 40-byte
  // buf, 40 are read and 60 discarded; the result is still a success, with ErrShortBuffer in its
  // err field.
  if (n < h->len) {
    size_t rest = h->len - n;
    auto d = br.Discard(rest);
    if (!d.ok()) return d.err();
    if (*d != rest) return io::ErrUnexpectedEOF();
    r.err = ErrShortBuffer();
  }
  return r;
}

Result<ServerInfo> ParseServerInfo(const key::NodePrivate& priv, const key::NodePublic& serverKey,
                                   std::span<const uint8_t> payload) {
  if (payload.size() < kNonceLen) return NewError("short serverInfo frame");
  if (payload.size() > kMaxInfoLen + kNonceLen) return NewError("long serverInfo frame");
  auto msg = priv.OpenFrom(serverKey, payload);
  if (!msg) return Errorf("failed to open naclbox from server key %s", serverKey.String());
  ServerInfo info;
  std::string_view text(reinterpret_cast<const char*>(msg->data()), msg->size());
  if (Error e = json::Unmarshal(text, info)) return Errorf("invalid JSON: %v", e);
  return info;
}

Result<std::unique_ptr<Client>> Client::New(const key::NodePrivate& priv, net::ConnPtr nc,
                                            std::unique_ptr<io::BufferedReader> br,
                                            std::unique_ptr<io::BufferedWriter> bw, Logf logf,
                                            ClientOptions opts) {
  if (!ValidAppName(opts.AppName)) return Errorf("invalid AppName %.40q", opts.AppName);
  std::unique_ptr<Client> c(new Client());
  c->privateKey_ = priv;
  c->publicKey_ = priv.Public();
  c->logf_ = std::move(logf);
  c->nc_ = std::move(nc);
  c->br_ = std::move(br);
  c->bw_ = std::move(bw);
  c->meshKey_ = opts.MeshKey;
  c->canAckPings_ = opts.CanAckPings;
  c->isProber_ = opts.IsProber;
  c->appName_ = std::move(opts.AppName);
  c->clock_ = opts.clock ? opts.clock : &DefaultClock();
  c->writableNow_ = std::move(opts.WritableNow);
  c->onBusy_ = std::move(opts.OnBusy);
  // The server key has to be known before the client's info can be sealed to it. A key given in
  // the options saves waiting for the server's first frame.
  if (opts.ServerPub.IsZero()) {
    if (Error e = c->recvServerKey()) return Errorf("derp.Client: failed to receive server key: %v", e);
  } else {
    c->serverKey_ = opts.ServerPub;
  }
  if (Error e = c->sendClientKey()) return Errorf("derp.Client: failed to send client key: %v", e);
  return c;
}

Error Client::recvServerKey() {
  uint8_t buf[kMagic.size() + kKeyLen];
  auto r = ReadFrame(*br_, kMaxServerKeyFrame, buf);
  if (!r.ok()) return r.err();
  // A longer greeting is accepted: its extra bytes are already skipped, and the ErrShortBuffer in
  // r->err is no failure here.
  if (r->type != FrameType::ServerKey || r->len < sizeof buf ||
      std::memcmp(buf, kMagic.data(), kMagic.size()) != 0) {
    return errInvalidGreeting();
  }
  serverKey_ = key::NodePublicFromRaw32(std::span(buf + kMagic.size(), kKeyLen));
  return Error();
}

Error Client::sendClientKey() {
  ClientInfo info;
  info.MeshKey = meshKey_;
  info.Version = kProtocolVersion;
  info.CanAckPings = canAckPings_;
  info.IsProber = isProber_;
  info.AppName = appName_;
  auto js = json::Marshal(info);
  if (!js.ok()) return js.err();
  auto sealed = privateKey_.SealTo(serverKey_, AsBytes(*js));
  if (!sealed.ok()) return sealed.err();
  Bytes payload;
  payload.reserve(kKeyLen + sealed->size());
  // Our public key goes first and in the clear, because the server needs it to open the sealed
  // part.
  publicKey_.AppendTo(payload);
  payload.insert(payload.end(), sealed->begin(), sealed->end());
  MutexLock l(wmu_);
  return WriteFrame(*bw_, FrameType::ClientInfo, payload);
}

Client::~Client() {
  // Handed-over writers use this object, so they must end before its members go. Whoever was told
  // to pause is then told to go on, as no later write will do it.
  handover_.Wait();
  MutexLock l(qmu_);
  setBusyLocked(false);
}

std::function<void(bool ready)> Client::ReleaseBeforeFill() {
  // From now on recvTimeout leaves the release of held replies to the returned function. That
  // function keeps a plain pointer to this client and must not be called after its end.
  streamReleases_ = true;
  return [this](bool ready) {
    // Bytes already there carry more frames whose replies can join these: a sender's burst is
    // answered as a whole. Only a few reads, so that its clock keeps ticking while we are busy.
    if (ready && readsHeld_ < kReadsHeld) {
      readsHeld_++;
      return;
    }
    readsHeld_ = 0;
    holdReplies_.store(false, std::memory_order_relaxed);
    releaseReplies();
  };
}

// Queues one frame made of a header, a and b; the two parts spare callers from joining a key and a
// packet first. Needs qmu_ held. Reports busy from 262144 queued bytes on, a quarter of the limit
// of 1048576, and drain takes that back when it picks up the queue.
void Client::appendFrameLocked(FrameType t, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Appended, not resized and filled: a packet's bytes are not zeroed first.
  uint8_t h[kFrameHeaderLen];
  h[0] = uint8_t(t);
  putBE32(h + 1, uint32_t(a.size() + b.size()));
  queued_.insert(queued_.end(), h, h + kFrameHeaderLen);
  queued_.insert(queued_.end(), a.begin(), a.end());
  queued_.insert(queued_.end(), b.begin(), b.end());
  // Early enough that what the sender has on its way meanwhile still fits.
  if (queued_.size() >= kMaxQueuedWrite / 4) setBusyLocked(true);
}

// Calls onBusy_ on changes only, not for each frame. The call is made with qmu_ held, so the
// callback must be short and must not use methods that take that lock.
void Client::setBusyLocked(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  if (onBusy_) onBusy_(busy);
}

// A packet the limiter refuses is dropped without an error, so callers must expect the queue to be
// still empty afterwards.
void Client::appendPacketLocked(const key::NodePublic& dst, std::span<const uint8_t> pkt) {
  if (rate_ && !rate_->AllowN(limiterNow(clock_), double(pkt.size() + kPacketOverhead))) {
    return;  // dropped, as the server would drop it
  }
  appendFrameLocked(FrameType::SendPacket, dst.Raw32(), pkt);
}

// Waits only while a writer is at work, since that writer is the one to make room; with none there
// would be nobody to wake us. With 1048000 bytes queued, a frame of 1000 would pass 1048576 and
// waits. Callers must look at writeErr_ afterwards, as a failure ends the wait too.
void Client::waitForRoomLocked(size_t n) {
  // One frame always fits an empty queue, however large.
  while (writing_ && !writeErr_ && !queued_.empty() && queued_.size() + n > kMaxQueuedWrite) {
    room_.Wait(qmu_);
  }
}

// A burst's buffers are kept while bursts go on, and let go a while after the last one, so an
// idle connection does not hold a megabyte for each of its two.
void Client::keepOrShrinkOut() {
  // After a write of 300 KiB, one of 1 KiB a second later keeps the buffer, and one 2.5 seconds
  // later frees it. drain swaps out_ and queued_, so both buffers come by here in turn.
  constexpr size_t kKept = 64 << 10;
  constexpr int64_t kLetGoAfter = 2'000'000'000;  // ns
  const size_t wrote = out_.size();
  out_.clear();
  if (out_.capacity() <= kKept) return;
  const int64_t now = clock_->Mono();
  if (wrote > kKept) {
    lastLargeWrite_ = now;
  } else if (now - lastLargeWrite_ > kLetGoAfter) {
    // clear() would keep the capacity; swapping with an empty vector gives the memory back.
    std::vector<uint8_t>().swap(out_);
  }
}

// The caller must have set writing_ under qmu_ and let go of that lock. wmu_ is taken before qmu_
// and held throughout. Without mayBlock it makes one write at most and leaves the rest to a task.
// Only a failure of the first write is returned, as that one holds the caller's frame; a later one
// shows up in writeErr_ at the next send.
Error Client::drain(bool mayBlock) {
  MutexLock w(wmu_);
  Error first;
  for (bool firstWrite = true;; firstWrite = false) {
    {
      MutexLock l(qmu_);
      if (queued_.empty()) {
        // Cleared under the same lock as the test for an empty queue. Otherwise a sender could
        // append in between, believe a writer was there, and its frame would stay behind.
        writing_ = false;
        return first;
      }
      if (!firstWrite && !mayBlock) {
        // The caller must not wait on the stream: a task takes over, still as the one writer.
        handover_.Go("derp.write", [this] { (void)drain(true); });
        return first;
      }
      // Takes the whole queue at once, so the slow write below runs without qmu_ and senders go on
      // filling the other buffer.
      out_.swap(queued_);
      room_.Broadcast();
      setBusyLocked(false);
    }
    Error e = writeAll(*bw_, out_);
    if (!e) e = bw_->Flush();
    keepOrShrinkOut();
    if (e) {
      MutexLock l(qmu_);
      if (!writeErr_) writeErr_ = e;
      // Nothing more can be sent on a broken stream. Waiting senders are woken to find writeErr_
      // set; without the broadcast they would sleep on.
      queued_.clear();
      writing_ = false;
      room_.Broadcast();
      setBusyLocked(false);
      return firstWrite ? e : first;
    }
  }
}

// Returns without an error once the packet is queued behind another writer, so success does not
// mean that it has left. With no writer at work, the calling thread writes, along with whatever
// others add meanwhile.
Error Client::Send(const key::NodePublic& dst, std::span<const uint8_t> pkt) {
  if (pkt.size() > kMaxPacketSize) return Errorf("derp.Send: packet too big: %d", pkt.size());
  {
    MutexLock l(qmu_);
    waitForRoomLocked(kPacketOverhead + pkt.size());
    if (writeErr_) return Errorf("derp.Send: %w", writeErr_);
    appendPacketLocked(dst, pkt);
    if (writing_) return Error();
    if (queued_.empty()) return Error();  // dropped by the limiter
    writing_ = true;
  }
  if (Error e = drain(true)) return Errorf("derp.Send: %w", e);
  return Error();
}

// Whether a receive could return without waiting. The bytes counted in peeked_ belong to frames
// already given out, so the next header starts after them; its whole payload must be there too.
bool Client::nextFrameBuffered() const {
  std::span<const uint8_t> rest = br_->BufferedView();
  if (rest.size() < peeked_ + kFrameHeaderLen) return false;
  rest = rest.subspan(peeked_);
  return rest.size() - kFrameHeaderLen >= be32(rest.data() + 1);
}

// Sends what was queued without a writer. It writes on this thread if the stream has room for all
// n bytes now, and otherwise leaves it to a task, so the caller does not wait.
void Client::releaseReplies() {
  size_t n = 0;
  {
    MutexLock l(qmu_);
    batchRelease_ = false;
    if (writing_ || queued_.empty()) return;  // a writer in progress takes them
    if (writeErr_) {
      queued_.clear();
      setBusyLocked(false);
      return;
    }
    writing_ = true;
    n = queued_.size();
  }
  if (writableNow_ && writableNow_(n)) {
    (void)drain(false);
  } else {
    handover_.Go("derp.write", [this] { (void)drain(true); });
  }
}

// Returns false when the packet was not taken: it is too big, the queue is full, or nothing can
// tell whether a write would block. True means it was dealt with, which includes a limiter drop
// and a failure reported in *err.
bool Client::TrySend(const key::NodePublic& dst, std::span<const uint8_t> pkt, Error* err) {
  if (pkt.size() > kMaxPacketSize) return false;
  const size_t n = kPacketOverhead + pkt.size();
  // Only the receiving thread's packets are held, because that thread comes back to receive and so
  // releases them. Another thread's might wait with nobody to send them.
  const bool hold = holdReplies_.load(std::memory_order_relaxed) &&
                    receiver_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  bool batched = false, release = false;
  {
    MutexLock l(qmu_);
    if (writeErr_) {
      *err = Errorf("derp.Send: %w", writeErr_);
      return true;
    }
    // In an output batch the rest of the burst follows: the whole of it goes in one write.
    batched = !writing_ && !hold && writableNow_ && OutputBatch::Open();
    if (writing_ || hold || batched) {
      if (queued_.size() + n > kMaxQueuedWrite) return false;
      appendPacketLocked(dst, pkt);
      // True for the first packet of a batch alone, so one release is registered however many
      // follow. releaseReplies resets the mark.
      if (batched) release = !std::exchange(batchRelease_, true);
      *err = Error();
      if (!batched) return true;
    } else {
      if (!writableNow_) return false;
      writing_ = true;  // others queue behind this probe
    }
  }
  if (batched) {
    if (release) {
      // The shared pointer goes along to the batch's end and keeps the client alive until then.
      if (auto self = weak_from_this().lock()) {
        OutputBatch::AtEnd(&Client::releaseBatch, std::move(self));
      } else {
        releaseReplies();  // not shared: nothing could keep it for the batch's end
      }
    }
    return true;
  }
  if (!writableNow_(n)) {
    // No room now: the frame waits with any queued meanwhile, for a task that may wait for it.
    {
      MutexLock l(qmu_);
      appendPacketLocked(dst, pkt);
    }
    handover_.Go("derp.write", [this] { (void)drain(true); });
    *err = Error();
    return true;
  }
  {
    // qmu_ was free during the probe, so frames from other threads may stand ahead of this one. If
    // the limiter drops the packet and nothing else is queued, drain finds the queue empty and
    // just clears writing_.
    MutexLock l(qmu_);
    appendPacketLocked(dst, pkt);
  }
  Error e = drain(false);
  *err = e ? Errorf("derp.Send: %w", e) : Error();
  return true;
}

// Queues the packets under one lock and writes them together. A packet that is too big ends the
// batch: of three with a bad second one, the first is sent, the third is not, and the error is
// returned. That error takes precedence over a write error.
Error Client::SendBatch(std::span<const OutPacket> pkts) {
  Error e;
  bool lead = false;
  {
    MutexLock l(qmu_);
    for (const OutPacket& p : pkts) {
      if (p.pkt.size() > kMaxPacketSize) {
        e = Errorf("derp.Send: packet too big: %d", p.pkt.size());
        break;
      }
      waitForRoomLocked(kPacketOverhead + p.pkt.size());
      if (writeErr_) return Errorf("derp.Send: %w", writeErr_);
      appendPacketLocked(p.dst, p.pkt);
    }
    // What was queued before a refused packet still goes out.
    if (!writing_ && !queued_.empty()) lead = writing_ = true;
  }
  if (lead) {
    if (Error we = drain(true); we && !e) e = Errorf("derp.Send: %w", we);
  }
  return e;
}

// Control frames share the queue with packets and so keep their order among them, but do not pass
// the rate limiter.
Error Client::sendControl(FrameType t, std::span<const uint8_t> payload) {
  {
    MutexLock l(qmu_);
    waitForRoomLocked(kFrameHeaderLen + payload.size());
    if (writeErr_) return writeErr_;
    appendFrameLocked(t, payload);
    if (writing_) return Error();
    writing_ = true;
  }
  return drain(true);
}

Error Client::sendPingOrPong(FrameType t, std::span<const uint8_t, 8> data) { return sendControl(t, data); }

Error Client::NotePreferred(bool preferred) {
  const uint8_t b = preferred ? 1 : 0;
  if (Error e = sendControl(FrameType::NotePreferred, std::span(&b, 1))) {
    return Errorf("derp.NotePreferred: %v", e);
  }
  return Error();
}

Error Client::WatchConnectionChanges() { return sendControl(FrameType::WatchConns, {}); }

bool Client::HasRateLimit() {
  MutexLock l(qmu_);
  return rate_ != nullptr;
}

void Client::setSendRateLimiter(const ServerInfoMessage& m) {
  MutexLock l(qmu_);
  // A rate of zero means no limit. A new limiter counts packets appended from now on; those
  // already queued are not charged again.
  if (m.TokenBucketBytesPerSecond == 0) {
    rate_.reset();
  } else {
    rate_ = std::make_unique<rate::Limiter>(double(m.TokenBucketBytesPerSecond),
                                            double(m.TokenBucketBytesBurst));
  }
}

Error Client::readErr() const {
  // Spares the lock while there is no error. The acquire pairs with the release store in
  // recvTimeout, which is made after readErr_ is set.
  if (!hasReadErr_.load(std::memory_order_acquire)) return Error();
  MutexLock l(errMu_);
  return readErr_;
}

Result<netip::AddrPort> Client::LocalAddr() const {
  if (Error e = readErr()) return e;
  if (!nc_) return NewError("nil conn");
  auto a = nc_->LocalAddr();
  if (!a) return NewError("nil addr");
  auto ap = netip::ParseAddrPort(a->String());
  if (!ap.ok()) return ap.err();
  return *ap;
}

// Reads on past frames marked skip, and since each read sets a new deadline, the timeout counts
// per frame and not for the whole call. Any error, a timeout included, is kept and ends receiving
// for good.
Result<ReceivedMessage> Client::recvTimeout(Duration timeout) {
  if (Error e = readErr()) return e;
  receiver_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  // About to wait for the stream: what the last frames made us answer goes out first.
  if (!streamReleases_ && !nextFrameBuffered()) {
    holdReplies_.store(false, std::memory_order_relaxed);
    releaseReplies();
  }
  for (;;) {
    bool skip = false;
    auto m = recvOnce(timeout, skip);
    if (!m.ok()) {
      Error e = Errorf("derp.Recv: %w", m.err());
      MutexLock l(errMu_);
      readErr_ = e;
      hasReadErr_.store(true, std::memory_order_release);
      return e;
    }
    if (!skip) {
      // The caller may answer this message from the same thread. TrySend queues such answers until
      // a later receive is about to wait.
      holdReplies_.store(true, std::memory_order_relaxed);
      return m;
    }
  }
}

// Takes a further packet only if it is complete in the buffer, without reading from the stream.
// After a 132-byte payload, a packet frame of 5 + 200 bytes raises peeked_ from 132 to 337, and
// the next receive discards all 337.
std::optional<ReceivedPacket> Client::TryRecvBufferedPacket() {
  if (hasReadErr_.load(std::memory_order_acquire)) return std::nullopt;
  std::span<const uint8_t> rest = br_->BufferedView();
  if (rest.size() < peeked_ + kFrameHeaderLen) return std::nullopt;
  rest = rest.subspan(peeked_);
  const uint32_t len = be32(rest.data() + 1);
  // Anything else, a short packet frame included, is Recv's to handle in its turn.
  if (FrameType(rest[0]) != FrameType::RecvPacket || len < kKeyLen ||
      rest.size() - kFrameHeaderLen < len) {
    return std::nullopt;
  }
  // Nothing moves the buffer before the next Recv discards all of it at once.
  peeked_ += kFrameHeaderLen + len;
  const std::span<const uint8_t> b = rest.subspan(kFrameHeaderLen, len);
  return ReceivedPacket{key::NodePublicFromRaw32(b.first(kKeyLen)), b.subspan(kKeyLen)};
}

Result<ReceivedMessage> Client::recvOnce(Duration timeout, bool& skip) {
  // Socket deadlines are times on the default clock, whatever clock the limiter runs on.
  if (Error e = nc_->SetReadDeadline(DefaultClock().Now().Add(timeout))) return e;
  // Ends the life of the bytes lent out before, so callers must be done with them. It has to come
  // before the header is read, which would otherwise be taken from an old payload.
  if (peeked_ != 0) {
    auto d = br_->Discard(peeked_);
    if (!d.ok() || *d != peeked_) {
      return Errorf("bufio.Reader.Discard(%d bytes): got %v, %v", peeked_, d.ok() ? *d : 0,
                    d.ok() ? Error() : d.err());
    }
    peeked_ = 0;
  }
  auto h = ReadFrameHeader(*br_);
  if (!h.ok()) return h.err();
  if (h->len > kMaxFrameRead) {
    return Errorf("unexpectedly large frame of %d bytes returned", h->len);
  }
  std::span<const uint8_t> b;
  // The reader cannot peek more than its buffer holds, so a larger frame is copied out. It is
  // consumed by that, and peeked_ stays 0.
  if (h->len > br_->Size()) {
    bigBuf_.resize(h->len);
    if (Error e = io::ReadFull(*br_, bigBuf_)) return Is(e, io::ErrEOF()) ? io::ErrUnexpectedEOF() : e;
    b = bigBuf_;
  } else {
    auto p = br_->Peek(h->len);
    if (!p.ok()) return Is(p.err(), io::ErrEOF()) && h->len > 0 ? io::ErrUnexpectedEOF() : p.err();
    b = *p;
    peeked_ = h->len;
  }
  switch (h->type) {
    case FrameType::ServerInfo: {
      auto info = ParseServerInfo(privateKey_, serverKey_, b);
      if (!info.ok()) return Errorf("invalid server info frame: %v", info.err());
      ServerInfoMessage m{info->TokenBucketBytesPerSecond, info->TokenBucketBytesBurst};
      // Applied before the message is returned, so packets sent in answer already fall under the
      // new limit.
      setSendRateLimiter(m);
      return ReceivedMessage(m);
    }
    case FrameType::RecvPacket: {
      if (b.size() < kKeyLen) {
        logf_("[unexpected] dropping short packet from DERP server");
        // The message returned with skip is a filler; recvTimeout drops it and reads the next
        // frame.
        skip = true;
        return ReceivedMessage(KeepAliveMessage{});
      }
      return ReceivedMessage(ReceivedPacket{key::NodePublicFromRaw32(b.first(kKeyLen)), b.subspan(kKeyLen)});
    }
    case FrameType::KeepAlive:
      return ReceivedMessage(KeepAliveMessage{});
    case FrameType::PeerGone: {
      if (b.size() < kKeyLen) {
        logf_("[unexpected] dropping short peerGone frame from DERP server");
        skip = true;
        return ReceivedMessage(KeepAliveMessage{});
      }
      PeerGoneMessage m{key::NodePublicFromRaw32(b.first(kKeyLen)), PeerGoneReasonType::Disconnected};
      // The reason byte is optional; a frame with just the key counts as Disconnected.
      if (b.size() > kKeyLen) m.Reason = PeerGoneReasonType(b[kKeyLen]);
      return ReceivedMessage(m);
    }
    case FrameType::PeerPresent: {
      if (b.size() < kKeyLen) {
        logf_("[unexpected] dropping short peerPresent frame from DERP server");
        skip = true;
        return ReceivedMessage(KeepAliveMessage{});
      }
      PeerPresentMessage m;
      m.Key = key::NodePublicFromRaw32(b.first(kKeyLen));
      auto rest = b.subspan(kKeyLen);
      // What follows the key is optional and read as far as it goes: 16 address bytes, 2 port
      // bytes, a flags byte, then a length byte and the name. Port bytes 01 BB give 443, and Unmap
      // turns an IPv4-mapped address into plain IPv4.
      if (rest.size() >= 18) {
        std::array<uint8_t, 16> a;
        std::memcpy(a.data(), rest.data(), 16);
        uint16_t port = uint16_t(rest[16] << 8 | rest[17]);
        m.IPPort = netip::AddrPortFrom(netip::AddrFrom16(a).Unmap(), port);
        rest = rest.subspan(18);
        if (!rest.empty()) {
          m.Flags = rest[0];
          rest = rest.subspan(1);
        }
        if (!rest.empty()) {
          size_t n = rest[0];
          rest = rest.subspan(1);
          // The length byte may promise more than the frame holds. The name is then left out, but
          // the peer is still reported, as it is when the name fails ValidAppName.
          if (rest.size() < n) {
            logf_("[unexpected] short peerPresent app name from DERP server");
          } else {
            std::string_view name(reinterpret_cast<const char*>(rest.data()), n);
            if (ValidAppName(name)) m.AppName = std::string(name);
          }
        }
      }
      return ReceivedMessage(std::move(m));
    }
    case FrameType::Ping:
    case FrameType::Pong: {
      if (b.size() < 8) {
        logf_("[unexpected] dropping short ping frame");
        skip = true;
        return ReceivedMessage(KeepAliveMessage{});
      }
      std::array<uint8_t, 8> d;
      std::memcpy(d.data(), b.data(), 8);
      if (h->type == FrameType::Ping) return ReceivedMessage(PingMessage{d});
      return ReceivedMessage(PongMessage{d});
    }
    case FrameType::Health:
      return ReceivedMessage(HealthMessage{std::string(reinterpret_cast<const char*>(b.data()), b.size())});
    case FrameType::Restarting: {
      if (b.size() < 8) {
        logf_("[unexpected] dropping short server restarting frame");
        skip = true;
        return ReceivedMessage(KeepAliveMessage{});
      }
      // Two big-endian counts of milliseconds, one after the other: 00 00 03 E8 is one second.
      return ReceivedMessage(ServerRestartingMessage{std::chrono::milliseconds(be32(b.data())),
                                                     std::chrono::milliseconds(be32(b.data() + 4))});
    }
    default:
      // An unknown type is passed over rather than treated as an error, so a server may send newer
      // kinds of frames without losing this client.
      skip = true;
      return ReceivedMessage(KeepAliveMessage{});
  }
}

}  // namespace hollin::derp
