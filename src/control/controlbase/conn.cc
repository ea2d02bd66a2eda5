/*
 * Carries a byte stream as encrypted records over another connection, once a client handshake has
 * produced a cipher for each direction. Write cuts its input into records, seals each with the
 * next nonce and sends it; Read gathers records in a pooled buffer, decrypts them in place and
 * copies the plaintext out. Each direction has its own lock, cipher and nonce, so a waiting Read
 * does not hold up a Write. ClientDeferred prepares the first handshake message, and its
 * continuation reads the reply and builds the Conn.
 */
#include "control/controlbase/conn.h"

#include <cstring>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/net/errors.h"
#include "base/net/io.h"

namespace hollin::controlbase {

namespace {

// Bounded so a burst of connections does not pin memory for the life of the process.
constexpr size_t maxPooledBuffers = 64;

// A recycled buffer keeps its old contents while a new one is zeroed, so callers may rely only on
// bytes they have written themselves.
template <class B>
struct bufferPool {
  Mutex mu;
  std::vector<std::unique_ptr<B>> free HOLLIN_GUARDED_BY(mu);

  std::unique_ptr<B> get() {
    {
      MutexLock l(mu);
      if (!free.empty()) {
        auto b = std::move(free.back());
        free.pop_back();
        return b;
      }
    }
    // The lock is already released here, so an allocation does not hold up other users of the
    // pool.
    return std::make_unique<B>();
  }
  void put(std::unique_ptr<B> b) {
    if (!b) return;
    MutexLock l(mu);
    if (free.size() < maxPooledBuffers) free.push_back(std::move(b));
  }
};

template <class B>
bufferPool<B>& pool() {
  // One pool per buffer type, never destroyed, so a Conn torn down during process exit can still
  // return its buffer.
  static auto* p = new bufferPool<B>;
  return *p;
}

}  // namespace

std::unique_ptr<maxMsgBuffer> getMaxMsgBuffer() { return pool<maxMsgBuffer>().get(); }
void putMaxMsgBuffer(std::unique_ptr<maxMsgBuffer> b) { pool<maxMsgBuffer>().put(std::move(b)); }
std::unique_ptr<rxBuffer> getRxBuffer() { return pool<rxBuffer>().get(); }
void putRxBuffer(std::unique_ptr<rxBuffer> b) { pool<rxBuffer>().put(std::move(b)); }

std::string errPartialWrite::Message() const {
  return Sprintf("cipher state desynchronized due to partial write (%v)", err_);
}

std::string errReadTooBig::Message() const {
  return Sprintf("requested read of %d bytes exceeds max allowed Noise frame size", requested);
}

Conn::Conn(net::ConnPtr conn, uint16_t version, key::MachinePublic peer, transportKeys keys)
    : conn_(std::move(conn)), version_(version), peer_(peer), handshakeHash_(keys.handshakeHash) {
  MutexLock rl(rx_.mu);
  rx_.cipher.emplace(std::move(keys.rx));
  MutexLock tl(tx_.mu);
  tx_.cipher.emplace(std::move(keys.tx));
}

Conn::~Conn() {
  MutexLock l(rx_.mu);
  putRxBuffer(std::move(rx_.buf));
}

Result<size_t> Conn::Read(std::span<uint8_t> p) {
  MutexLock l(rx_.mu);
  // A stashed error is handed out once and cleared. If decryption failed, the cipher is gone too,
  // and the Read after that returns ErrClosed.
  if (Error e = std::exchange(rx_.stashed, Error())) return e;
  if (!rx_.cipher) return net::ErrClosed();
  // An empty record leaves nothing pending, so it never ends a read.
  while (rx_.plaintext.empty()) {
    if (Error e = decryptOneLocked()) return e;
  }
  size_t n = 0;
  for (;;) {
    // With room for 100 bytes and records of 60 and 70 already buffered, the first pass copies 60
    // and the second 40; the last 30 stay in plaintext for the next call.
    size_t k = std::min(p.size() - n, rx_.plaintext.size());
    std::memcpy(p.data() + n, rx_.plaintext.data(), k);
    rx_.plaintext = rx_.plaintext.subspan(k);
    n += k;
    // Fill the rest of p from records already received, so a large read does not cost one call
    // (and one wake-up of the reader) per record. Anything else waits for the next call.
    if (n == p.size() || !rx_.plaintext.empty() || !wholeRecordBufferedLocked()) break;
    if (Error e = decryptOneLocked()) {
      // The n bytes already copied must still reach the caller, so the error waits.
      rx_.stashed = e;
      break;
    }
  }
  return n;
}

// Tells whether decryptOneLocked can finish without reading the stream, which might block. A
// message of another type answers false, which leaves its error to a later Read.
bool Conn::wholeRecordBufferedLocked() {
  if (!rx_.buf || rx_.nbuf - rx_.next < headerLen) return false;
  const uint8_t* m = rx_.buf->data() + rx_.next;
  return m[0] == msgTypeRecord && rx_.nbuf - rx_.next >= headerLen + getU16(m + 1);
}

Error Conn::decryptOneLocked() {
  // plaintext points into rx_.buf, so it is dropped before those bytes are moved or the buffer
  // goes back to the pool.
  rx_.plaintext = {};
  if (rx_.buf && rx_.nbuf - rx_.next >= headerLen) {
    uint8_t* m = rx_.buf->data() + rx_.next;
    size_t total = headerLen + getU16(m + 1);
    if (rx_.nbuf - rx_.next >= total) {
      rx_.next += total;
      return decryptLocked(std::span<uint8_t>(m, total));
    }
  }
  // At most part of a message is left. Moving it to the front lets readNLocked count from offset
  // 0: with nbuf 500 and next 480, 20 bytes move and nbuf becomes 20.
  if (rx_.next != 0) {
    std::memmove(rx_.buf->data(), rx_.buf->data() + rx_.next, rx_.nbuf - rx_.next);
    rx_.nbuf -= rx_.next;
    rx_.next = 0;
  }
  // Idle connections wait for the next header without a buffer.
  if (rx_.nbuf == 0 && rx_.buf) putRxBuffer(std::move(rx_.buf));

  auto hdr = readNLocked(headerLen);
  if (!hdr.ok()) return hdr.err();
  size_t total = headerLen + getU16(hdr->data() + 1);
  auto msg = readNLocked(total);
  if (!msg.ok()) return msg.err();
  // The stream may have delivered more than this message; the bytes from total up to nbuf stay for
  // later calls.
  rx_.next = total;
  return decryptLocked(*msg);
}

// Reads until buf holds total bytes counted from its start, so next must be 0 on entry. A read
// happens only while nbuf is below total, which is at most maxMessageSize, so the much larger
// buffer always has free space.
Result<std::span<uint8_t>> Conn::readNLocked(size_t total) {
  if (total > maxMessageSize) return Error(std::make_shared<errReadTooBig>(total));
  for (;;) {
    if (rx_.nbuf >= total) return std::span<uint8_t>(rx_.buf->data(), total);
    Result<size_t> r = size_t(0);
    if (!rx_.buf) {
      // Without a buffer only a header can be asked for, because hdrBuf has room for no more.
      if (rx_.nbuf != 0 || total != headerLen) Fatal("unexpected");
      r = conn_->Read(rx_.hdrBuf);
      if (r.ok() && *r > 0) {
        rx_.buf = getRxBuffer();
        std::memcpy(rx_.buf->data(), rx_.hdrBuf.data(), *r);
      }
    } else {
      r = conn_->Read(std::span<uint8_t>(rx_.buf->data() + rx_.nbuf, rxBufferSize - rx_.nbuf));
    }
    if (!r.ok()) return r.err();
    rx_.nbuf += *r;
  }
}

Error Conn::decryptLocked(std::span<uint8_t> msg) {
  if (msg[0] != msgTypeRecord) {
    return Errorf("received message with unexpected type %d, want %d", int(msg[0]),
                  int(msgTypeRecord));
  }
  if (!rx_.n.Valid()) return Error(std::make_shared<errCipherExhausted>());
  std::span<uint8_t> ct = msg.subspan(headerLen);
  auto nb = rx_.n.Bytes();
  // Decrypts over the ciphertext, so the result is a view into rx_.buf that lasts until the next
  // decryptOneLocked.
  auto pt = rx_.cipher->Open(ct, nb, ct);
  rx_.n.Increment();
  if (!pt.ok()) {
    rx_.cipher.reset();
    return pt.err();
  }
  rx_.plaintext = *pt;
  return {};
}

// Builds one record in buf and returns a view of it, good until buf is reused. The length field
// counts the 16-byte tag but not the header: 5 bytes of plaintext give 21. Callers keep plaintext
// within maxPlaintextSize.
Result<std::span<const uint8_t>> Conn::encryptLocked(std::span<const uint8_t> plaintext,
                                                     maxMsgBuffer& buf) {
  if (!tx_.n.Valid()) return Error(std::make_shared<errCipherExhausted>());
  buf[0] = msgTypeRecord;
  putU16(&buf[1], uint16_t(plaintext.size() + chpTagSize));
  auto nb = tx_.n.Bytes();
  auto ct = tx_.cipher->Seal(std::span<uint8_t>(buf.data() + headerLen, plaintext.size() + chpTagSize),
                             nb, plaintext);
  if (!ct.ok()) return ct.err();
  tx_.n.Increment();
  return std::span<const uint8_t>(buf.data(), headerLen + ct->size());
}

Result<size_t> Conn::Write(std::span<const uint8_t> p) {
  MutexLock l(tx_.mu);
  if (tx_.err) return tx_.err;
  auto r = writeLocked(p);
  if (!r.ok()) {
    tx_.cipher.reset();
    // writeLocked may already have stored errPartialWrite, which must not be replaced by the raw
    // cause.
    if (!tx_.err) tx_.err = r.err();
  }
  return r;
}

Result<size_t> Conn::writeLocked(std::span<const uint8_t> p) {
  if (!tx_.cipher) return net::ErrClosed();
  // Empty input sends no record and uses up no nonce.
  if (p.empty()) return size_t(0);
  auto buf = getMaxMsgBuffer();
  size_t sent = 0;
  Error err;
  while (sent < p.size()) {
    size_t n = std::min(p.size() - sent, maxPlaintextSize);
    auto rec = encryptLocked(p.subspan(sent, n), *buf);
    if (!rec.ok()) {
      err = rec.err();
      break;
    }
    if (Error e = net::WriteAll(*conn_, *rec)) {
      // This call reports the raw cause; later ones say the peer's nonce is out of step.
      tx_.err = Error(std::make_shared<errPartialWrite>(e));
      err = net::PartialWrite(sent, e);
      break;
    }
    // Counts plaintext only, without headers and tags, since that is what the caller of Write
    // measures.
    sent += n;
  }
  putMaxMsgBuffer(std::move(buf));
  if (err) return err;
  return sent;
}

Error Conn::Close() {
  // The stream is closed before the locks are taken: a Read waiting on it holds rx_.mu, and
  // locking first would wait for that Read.
  Error err = conn_->Close();
  {
    MutexLock l(rx_.mu);
    rx_.cipher.reset();
  }
  {
    MutexLock l(tx_.mu);
    tx_.cipher.reset();
  }
  return err;
}

Result<Deferred> ClientDeferred(const key::MachinePrivate& machineKey,
                                const key::MachinePublic& controlKey, uint16_t protocolVersion) {
  auto hs = clientHandshake::Start(machineKey, controlKey, protocolVersion);
  if (!hs.ok()) return hs.err();
  // std::function needs a copyable callable, so the handshake state is shared; copies of the
  // continuation all refer to the same one-time state.
  auto state = std::make_shared<clientHandshake>(std::move(*hs));
  Deferred d;
  d.Initiation = state->Initiation();
  d.Continue = [state](const Context& ctx, const net::ConnPtr& conn) -> Result<ConnPtr> {
    clientHandshake& hs = *state;
    if (hs.finished()) Fatal("attempted to use symmetricState after Split was called");
    struct finisher {
      clientHandshake& hs;
      ~finisher() { hs.Abandon(); }
    } finish{hs};
    // The context's end interrupts the reads with a deadline long past: its own deadline is a
    // time on its clock, which may be a fake one that means nothing to the socket's.
    struct interrupter {
      const net::ConnPtr& c;
      std::function<bool()> stop;
      Signal fired;
      ~interrupter() {
        // When stop() is false the callback has started or already run. Waiting for fired before
        // resetting the deadline keeps a late callback from leaving a past deadline on a
        // connection the caller goes on using.
        if (!stop || stop()) return;
        fired.Wait();
        (void)c->SetDeadline(Time());
      }
    } intr{conn, nullptr, Signal()};
    if (!ctx.Done().IsNever()) {
      intr.stop = AfterFunc(ctx, [c = conn, fired = intr.fired]() mutable {
        (void)c->SetDeadline(Time::Unix(1, 0));
        fired.Close();
      });
    }
    responseMessage resp{};
    if (Error e = net::ReadFull(*conn, std::span<uint8_t>(resp.data(), headerLen))) {
      return Errorf("reading response header: %w", e);
    }
    uint16_t len = getU16(&resp[1]);
    switch (resp[0]) {
      case msgTypeResponse:
        // The length leaves out the header: a 32-byte server key and a 16-byte tag make 48.
        if (len != responseMessageLen - headerLen) {
          return Errorf("wrong length %d received for handshake response", int(len));
        }
        if (Error e = net::ReadFull(*conn, std::span<uint8_t>(resp.data() + headerLen, len))) {
          return e;
        }
        break;
      case msgTypeError: {
        // The 16-bit length field limits this allocation to 65535 bytes.
        std::string text(len, '\0');
        if (Error e = net::ReadFull(*conn, net::AsMutableBytes(text))) return e;
        return Errorf("server error: %q", text);
      }
      default:
        return Errorf("unexpected response message type %d", int(resp[0]));
    }
    auto keys = hs.Finish(resp);
    if (!keys.ok()) return keys.err();
    return std::make_shared<Conn>(conn, hs.version(), hs.controlKey(), std::move(*keys));
  };
  return d;
}

}  // namespace hollin::controlbase
