// TCP connections, listeners and dials over lwIP's raw API.
#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/net/errors.h"
#include "lwip/priv/tcp_priv.h"
#include "net/ustack/core.h"
#include "net/ustack/tcp_conn.h"

namespace hollin::ustack {
namespace detail {
namespace {

// Accepted connections a listener holds for Accept before it resets further ones.
constexpr size_t kListenBacklog = 128;
// The retransmission timeout before the first round-trip sample (RFC 6298), in slow-timer ticks;
// lwIP starts at 3 s, which a loss in the first flight turns into a 3 s stall.
constexpr s16_t kInitialRto = s16_t(1000 / TCP_SLOW_INTERVAL);

// Without a round-trip sample yet (sa 0) and no retransmitted handshake, which keeps lwIP's 3 s.
void SeedRto(tcp_pcb* pcb) {
  // Both fields are lowered because lwIP recomputes a backed-off timeout from sa and sv, so
  // changing rto alone would not last. The last condition means the value is only ever reduced.
  // With a 500 ms slow timer, kInitialRto is 2 ticks.
  if (pcb->sa == 0 && pcb->nrtx == 0 && pcb->sv > kInitialRto) {
    pcb->sv = kInitialRto;
    pcb->rto = kInitialRto;
  }
}

// The receive window is not reopened here: Read reports consumed bytes through tcp_recved, so an
// application that stops reading makes the peer stop sending. With a null arg, lwIP's default
// handler acknowledges and frees the data, or closes on a FIN.
err_t TcpRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* st = static_cast<TcpState*>(arg);
  if (!st) return tcp_recv_null(nullptr, pcb, p, ERR_OK);
  // lwIP signals the peer's FIN with a null pbuf.
  if (!p) {
    st->eof = true;
    // Both FINs are out: nothing more can happen on this PCB that we could report.
    if (st->shutWr) DetachTcp(*st);
  } else {
    st->rxBytes += p->tot_len;
    st->rx.Push(p);
    st->rd.NotifyAtRelease(Core::Get().wakes);
    return ERR_OK;
  }
  // After a FIN the PCB may be detached, so a blocked writer has to look again as well as the
  // reader.
  st->NotifyBoth();
  return ERR_OK;
}

// Called for every ACK that frees send buffer; the writer wakes only once it can queue.
// snd_buf itself: lwIP's tcp_sndbuf() clips it to 16 bits.
err_t TcpSent(void* arg, tcp_pcb* pcb, u16_t) {
  auto* st = static_cast<TcpState*>(arg);
  // wrNeed is nonzero only while a writer sleeps, and clearing it gives one wake-up per wait
  // instead of one per ACK. The queue length is tested too, because Write can be stopped by the
  // number of queued pbufs while bytes are still free.
  if (st && st->wrNeed > 0 && pcb->snd_buf >= st->wrNeed &&
      tcp_sndqueuelen(pcb) < TCP_SNDQUEUELOWAT) {
    st->wrNeed = 0;
    st->wr.Notify();
  }
  return ERR_OK;
}

// lwIP has freed the PCB.
void TcpErr(void* arg, err_t err) {
  auto* st = static_cast<TcpState*>(arg);
  if (!st) return;
  // The pointer is cleared before anyone is woken, since Read, Write and DialTcp take a non-null
  // pcb as one they may use.
  st->pcb = nullptr;
  if (err == ERR_CLSD) {
    st->eof = true;  // closed in order after our FIN
  } else if (!st->connected && err == ERR_RST) {
    // A reset before the handshake completed means nobody listens there; the same reset on an
    // established connection goes through ErrnoFromLwip instead.
    st->err = ErrnoErr(ECONNREFUSED);
  } else {
    st->err = ErrnoFromLwip(err);
  }
  st->NotifyBoth();
}

// Runs for dialed connections when the handshake completes. DialTcp sleeps on wr, so only that
// event is notified.
err_t TcpConnected(void* arg, tcp_pcb* pcb, err_t) {
  SeedRto(pcb);
  if (auto* st = static_cast<TcpState*>(arg)) {
    st->connected = true;
    st->wr.Notify();
  }
  return ERR_OK;
}

// lwIP keeps st as a raw pointer, so the callbacks must be cleared with a null st before the state
// goes away. A PCB without callbacks is finished by lwIP's own defaults.
void SetCallbacks(tcp_pcb* pcb, TcpState* st) {
  tcp_arg(pcb, st);
  tcp_recv(pcb, st ? TcpRecv : nullptr);
  tcp_sent(pcb, st ? TcpSent : nullptr);
  tcp_err(pcb, st ? TcpErr : nullptr);
}

netip::AddrPort LocalOf(const tcp_pcb* pcb) {
  return netip::AddrPortFrom(FromLwip(&pcb->local_ip), pcb->local_port);
}
netip::AddrPort RemoteOf(const tcp_pcb* pcb) {
  return netip::AddrPortFrom(FromLwip(&pcb->remote_ip), pcb->remote_port);
}

err_t ListenAccept(void* arg, tcp_pcb* npcb, err_t err) {
  auto* ls = static_cast<ListenerState*>(arg);
  // lwIP calls with a null PCB when it could not allocate one for the connection.
  if (!npcb) return ERR_VAL;
  if (!ls || ls->closed || !ls->stack || err != ERR_OK || ls->ready.size() >= ls->backlog) {
    tcp_abort(npcb);
    // ERR_ABRT tells lwIP that the PCB was freed in this callback; any other value would let it go
    // on using freed memory.
    return ERR_ABRT;
  }
  ls->ready.push_back(AdoptTcp(ls->stack, npcb));
  ls->ev.Notify();
  return ERR_OK;
}

// The free send buffer a blocked writer with more to write waits for: each wake-up costs a
// thread switch, which at lwIP's low-water mark (32 KiB) a bulk writer paid every 22 segments;
// a sixteenth of the send buffer still leaves the rest queued while it sleeps.
constexpr size_t kWriteWakeRoom = std::max<size_t>(TCP_SNDLOWAT, TCP_SND_BUF / 16);

bool Passed(SteadyTime dl) { return dl != kNoDeadline && SteadyClock::now() >= dl; }

}  // namespace

// Takes over a PCB whose handshake is done. The set in the stack holds a plain pointer, which
// ReleaseTcp erases again.
std::shared_ptr<TcpState> AdoptTcp(StackImpl* s, tcp_pcb* pcb) {
  auto st = std::make_shared<TcpState>();
  st->stack = s;
  st->pcb = pcb;
  st->connected = true;
  st->local = LocalOf(pcb);
  st->remote = RemoteOf(pcb);
  SetCallbacks(pcb, st.get());
  tcp_nagle_disable(pcb);
  SeedRto(pcb);
  s->tcps.insert(st.get());
  return st;
}

// Second half of the loss-recovery repair: compares the snapshot hollin_ustack_tcp_inpacket took
// before lwIP processed a segment with the PCB afterwards. Example: 1000 to 20000 is outstanding,
// and the segments at 1000 and 5000 are lost. lwIP resends 1000 and recover becomes 20000; an ACK
// of 5000 is partial, so 5000 is resent at once; an ACK of 20000 ends the recovery. Taking the
// snapshot out leaves the slot empty for the next segment.
void FinishTcpInput(Core& c) {
  const TcpInput in = std::exchange(c.tcpInput, TcpInput{});
  TcpState& st = *in.st;
  tcp_pcb* pcb = in.pcb;
  // Compares pointers only: pcb may already be freed and must not be read before this test passes.
  if (st.pcb != pcb) return;  // lwIP freed it or we let go of it
  if (pcb->flags & TF_RTO) {
    // The timeout resends everything outstanding: nothing left for this recovery to repair.
    st.inRecovery = false;
    return;
  }
  if (!in.fastRecovery && (pcb->flags & TF_INFR)) {
    st.inRecovery = true;  // lwIP has just fast-retransmitted the first hole
    st.recover = pcb->snd_nxt;
    return;
  }
  // Duplicate ACKs leave lastack where it was, so only an ACK that moves it forward gets past this
  // line.
  if (!st.inRecovery || pcb->lastack == in.lastack) return;
  // The comparison is modulo 2^32, so it holds when sequence numbers wrap during a recovery.
  if (!pcb->unacked || TCP_SEQ_GEQ(pcb->lastack, st.recover)) {
    st.inRecovery = false;
    return;
  }
  // A partial acknowledgment (RFC 6582): the segment it points at was lost too. Resend it now
  // and stay in fast recovery, so that duplicate acknowledgments do not halve the window again.
  if (tcp_rexmit(pcb) == ERR_OK) {
    // lwIP clears TF_INFR on each ACK of new data, so it has to be set again after the resend.
    tcp_set_flags(pcb, TF_INFR);
    if (st.stack) st.stack->stats.tcpRecoveryRetransmits++;
    tcp_output(pcb);
  }
}

// Lets go of the PCB without closing it: lwIP completes the shutdown alone, while data already in
// rx stays readable.
void DetachTcp(TcpState& st) {
  if (!st.pcb) return;
  SetCallbacks(st.pcb, nullptr);
  st.pcb = nullptr;
}

void ReleaseTcp(TcpState& st, bool abort) {
  if (tcp_pcb* pcb = st.pcb) {
    // Detaching comes first because tcp_abort calls the error callback, which would otherwise
    // record an error in a state being released.
    DetachTcp(st);
    // tcp_close can fail for lack of memory for the FIN; the abort then makes sure the PCB is not
    // leaked. lwIP's tcp_close itself sends a reset when received data has not been consumed.
    if (abort || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  }
  st.rx.FreeAll();
  st.rxBytes = 0;
  st.rxOffset = 0;
  if (st.stack) st.stack->tcps.erase(&st);
  // With pcb and stack both null, a second release does nothing, so Abort after Close is harmless.
  st.stack = nullptr;
}

}  // namespace detail

using detail::kNoDeadline;
using detail::Passed;
using detail::Section;

// ---- TcpConn ----

TcpConn::TcpConn(std::shared_ptr<detail::TcpState> st)
    : st_(std::move(st)), local_(net::TCPAddr(st_->local)), remote_(net::TCPAddr(st_->remote)) {}

TcpConn::~TcpConn() { (void)Close(); }

netip::AddrPort TcpConn::LocalAddrPort() const { return st_->local; }
netip::AddrPort TcpConn::RemoteAddrPort() const { return st_->remote; }
net::AddrPtr TcpConn::LocalAddr() const { return local_; }
net::AddrPtr TcpConn::RemoteAddr() const { return remote_; }

Result<size_t> TcpConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return size_t(0);
  Section s;
  auto& st = *st_;
  for (;;) {
    // Tested before the data because Close has already freed the receive queue.
    if (st.closed) return net::OpErr("read", "tcp", local_, remote_, net::ErrClosed());
    // Buffered data comes before end of stream, errors and the deadline, so bytes that arrived
    // ahead of a FIN or reset are still delivered.
    if (st.rxBytes > 0) {
      size_t n = 0;
      while (n < p.size() && !st.rx.empty()) {
        pbuf* q = st.rx.Front();
        // The next buffer was filled on the reader's core: its header and first bytes start on
        // their way here while this one is copied.
        if (pbuf* next = st.rx.AfterFront()) {
          __builtin_prefetch(next);
          __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(next) + 64));
        }
        // rxOffset is how much of the front buffer earlier reads took. With a 1240-byte buffer and
        // 1000-byte reads, the first takes 1000 and leaves the offset at 1000; the next takes the
        // other 240, frees the buffer and goes on to the following one.
        size_t take = std::min<size_t>(q->tot_len - st.rxOffset, p.size() - n);
        pbuf_copy_partial(q, p.data() + n, u16_t(take), u16_t(st.rxOffset));
        n += take;
        st.rxOffset += take;
        if (st.rxOffset == q->tot_len) {
          pbuf_free(st.rx.Pop());
          st.rxOffset = 0;
        }
      }
      st.rxBytes -= n;
      if (st.pcb) {
        // tcp_recved takes a 16-bit count, so 100000 bytes are reported as 65535 and then 34465.
        for (size_t left = n; left > 0;) {
          auto c = u16_t(std::min<size_t>(left, 0xffff));
          tcp_recved(st.pcb, c);
          left -= c;
        }
      }
      return n;
    }
    if (st.eof) return net::ErrEOF();
    if (st.err) return net::OpErr("read", "tcp", local_, remote_, st.err);
    if (!st.pcb) return net::OpErr("read", "tcp", local_, remote_, net::ErrClosed());
    if (Passed(st.readDl)) {
      return net::OpErr("read", "tcp", local_, remote_, net::ErrDeadlineExceeded());
    }
    // Close, a FIN, an error and a new deadline all notify rd too, so the loop tests everything
    // again after waking.
    s.Wait(st.rd, st.readDl);
  }
}

Result<size_t> TcpConn::Write(std::span<const uint8_t> p) {
  if (p.empty()) return size_t(0);
  Section s;
  auto& st = *st_;
  size_t done = 0;
  bool queued = false;
  Error err;
  while (done < p.size()) {
    // These checks run again after every wait. Once they pass without an error, st.pcb is not
    // null, which the code below relies on.
    if (st.closed || (!st.pcb && !st.err)) {
      err = net::ErrClosed();
    } else if (st.err) {
      err = st.err;
    } else if (st.shutWr) {
      err = ErrnoErr(EPIPE);
    } else if (Passed(st.writeDl)) {
      err = net::ErrDeadlineExceeded();
    }
    if (err) break;
    size_t room = std::min<size_t>(st.pcb->snd_buf, 0xffff);
    if (room > 0 && tcp_sndqueuelen(st.pcb) + 4 < TCP_SND_QUEUELEN) {
      size_t n = std::min(room, p.size() - done);
      // The caller's bytes are only borrowed, so lwIP must copy them. The MORE flag keeps PSH off
      // all but the last piece: 100000 bytes into an empty buffer go as 65535 with it and 34465
      // without.
      u8_t flags = TCP_WRITE_FLAG_COPY | (done + n < p.size() ? TCP_WRITE_FLAG_MORE : 0);
      err_t e = tcp_write(st.pcb, p.data() + done, u16_t(n), flags);
      if (e == ERR_OK) {
        done += n;
        queued = true;
        continue;
      }
      // ERR_MEM is treated like a full buffer and falls through to the wait; other errors end the
      // write.
      if (e != ERR_MEM) {
        err = detail::ErrnoFromLwip(e);
        break;
      }
    }
    // What is queued must be sent before sleeping, because only ACKs of sent data free the room
    // that wakes this writer.
    tcp_output(st.pcb);
    queued = false;
    // With a 1 MiB send buffer the wake-up room is 64 KiB, but a writer with 10 KiB left waits for
    // just 10 KiB.
    st.wrNeed = std::min<size_t>(p.size() - done, detail::kWriteWakeRoom);
    if (st.stack) st.stack->stats.tcpWriteWaits++;
    s.Wait(st.wr, st.writeDl);
    // The wait can also end through a deadline or Close, which leave wrNeed set.
    st.wrNeed = 0;
  }
  if (queued && st.pcb) tcp_output(st.pcb);
  // The count of bytes already queued is returned along with the error, so the caller knows how
  // much was taken.
  if (err) return net::PartialWrite(done, net::OpErr("write", "tcp", local_, remote_, err));
  return done;
}

Error TcpConn::CloseWrite() {
  Section s;
  auto& st = *st_;
  if (st.closed) return net::OpErr("close", "tcp", local_, remote_, net::ErrClosed());
  if (st.shutWr) return {};
  if (!st.pcb) {
    return net::OpErr("close", "tcp", local_, remote_, st.err ? st.err : net::ErrClosed());
  }
  if (err_t e = tcp_shutdown(st.pcb, 0, 1); e != ERR_OK) {
    return net::OpErr("close", "tcp", local_, remote_, detail::ErrnoFromLwip(e));
  }
  st.shutWr = true;
  // The peer's FIN came earlier and ours is now queued, so lwIP may finish alone; TcpRecv does the
  // same when the FINs come in the other order.
  if (st.eof) detail::DetachTcp(st);
  st.NotifyBoth();
  return {};
}

Error TcpConn::Close() {
  Section s;
  auto& st = *st_;
  if (st.closed) return net::OpErr("close", "tcp", local_, remote_, net::ErrClosed());
  // Set before the notification below, so woken readers and writers return ErrClosed. A second
  // Close reports that error as well, which the destructor ignores.
  st.closed = true;
  detail::ReleaseTcp(st, false);
  st.NotifyBoth();
  return {};
}

void TcpConn::Abort() {
  Section s;
  auto& st = *st_;
  st.closed = true;
  detail::ReleaseTcp(st, true);
  st.NotifyBoth();
}

Error TcpConn::SetReadDeadline(Time t) {
  auto dl = detail::ToSteady(t);
  Section s;
  st_->readDl = dl;
  // Wakes a blocked Read so that it waits again with the new deadline, or fails if that has
  // already passed.
  st_->rd.Notify();
  return {};
}

Error TcpConn::SetWriteDeadline(Time t) {
  auto dl = detail::ToSteady(t);
  Section s;
  st_->writeDl = dl;
  st_->wr.Notify();
  return {};
}

Error TcpConn::SetKeepAlive(bool on, Duration idle, Duration interval, int count) {
  Section s;
  tcp_pcb* pcb = st_->pcb;
  if (!pcb) return net::OpErr("set", "tcp", local_, remote_, net::ErrClosed());
  auto ms = [](Duration d) {
    // Clamped to 1 at the low end so that a positive duration under a millisecond does not become
    // 0.
    return u32_t(std::clamp<int64_t>(std::chrono::duration_cast<milliseconds>(d).count(), 1,
                                     int64_t(0xffffffff)));
  };
  if (on) {
    ip_set_option(pcb, SOF_KEEPALIVE);
  } else {
    ip_reset_option(pcb, SOF_KEEPALIVE);
  }
  // Zero or negative values leave the present setting as it is.
  if (idle > Duration::zero()) pcb->keep_idle = ms(idle);
  if (interval > Duration::zero()) pcb->keep_intvl = ms(interval);
  if (count > 0) pcb->keep_cnt = u32_t(count);
  return {};
}

// Nagle starts disabled on both accepted and dialed connections, so this matters mostly for
// turning it on.
Error TcpConn::SetNoDelay(bool noDelay) {
  Section s;
  tcp_pcb* pcb = st_->pcb;
  if (!pcb) return net::OpErr("set", "tcp", local_, remote_, net::ErrClosed());
  if (noDelay) {
    tcp_nagle_disable(pcb);
  } else {
    tcp_nagle_enable(pcb);
  }
  return {};
}

size_t TcpConn::Buffered() const {
  Section s;
  return st_->rxBytes;
}

// ---- TcpListener ----

TcpListener::TcpListener(std::shared_ptr<detail::ListenerState> st)
    : st_(std::move(st)), addr_(net::TCPAddr(st_->local)) {}

TcpListener::~TcpListener() { (void)Close(); }

net::AddrPtr TcpListener::Addr() const { return addr_; }
netip::AddrPort TcpListener::AddrPort() const { return st_->local; }

Result<net::ConnPtr> TcpListener::Accept() {
  auto c = AcceptTcp(Background());
  if (!c.ok()) return c.err();
  return net::ConnPtr(std::move(*c));
}

Result<std::shared_ptr<TcpConn>> TcpListener::AcceptTcp(const Context& ctx) {
  Section s;
  auto& st = *st_;
  detail::ContextWake wake(ctx, st_, st.ev);
  for (;;) {
    if (st.closed || !st.stack) return net::OpErr("accept", "tcp", nullptr, addr_, net::ErrClosed());
    // Looked at before ctx, so a connection that is already waiting is handed out even if ctx has
    // ended.
    if (!st.ready.empty()) {
      auto c = std::move(st.ready.front());
      st.ready.erase(st.ready.begin());
      return std::make_shared<TcpConn>(std::move(c));
    }
    if (Error e = ctx.Err()) return net::OpErr("accept", "tcp", nullptr, addr_, e);
    s.Wait(st.ev, kNoDeadline);
  }
}

Error TcpListener::Close() {
  Section s;
  auto& st = *st_;
  if (st.closed) return net::OpErr("close", "tcp", nullptr, addr_, net::ErrClosed());
  st.closed = true;
  if (st.pcb) {
    // Without the arg, ListenAccept aborts whatever might still arrive for this listener.
    tcp_arg(st.pcb, nullptr);
    tcp_close(st.pcb);
    st.pcb = nullptr;
  }
  // Connections nobody accepted have no other owner, so they are reset here.
  for (auto& c : st.ready) detail::ReleaseTcp(*c, true);
  st.ready.clear();
  if (st.stack) st.stack->listeners.erase(&st);
  st.stack = nullptr;
  st.ev.Notify();
  return {};
}

// ---- Stack: dial and listen ----

Result<std::shared_ptr<TcpConn>> Stack::DialTcp(const Context& ctx, netip::Addr local,
                                                netip::AddrPort remote) {
  auto ra = remote.Addr().Unmap();
  auto raddr = net::TCPAddr(remote);
  auto fail = [&](Error e) { return net::OpErr("dial", "tcp", nullptr, raddr, std::move(e)); };
  if (!ra.IsValid() || ra.IsUnspecified() || remote.Port() == 0) return fail(ErrnoErr(EINVAL));
  Section s;
  auto& im = *impl_;
  if (im.closed) return fail(net::ErrClosed());
  local = local.IsValid() ? local.Unmap() : im.FirstAddr(ra.Is6());
  if (!local.IsValid() || !im.addrs.count(local)) return fail(ErrnoErr(EADDRNOTAVAIL));
  if (local.Is6() != ra.Is6()) return fail(ErrnoErr(EAFNOSUPPORT));
  if (!im.Routed(ra)) return fail(ErrnoErr(EHOSTUNREACH));

  tcp_pcb* pcb = tcp_new_ip_type(ra.Is6() ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!pcb) return fail(ErrnoErr(ENOBUFS));
  ip_set_option(pcb, SOF_REUSEADDR);
  ip_addr_t l, r;
  detail::ToLwip(local, &l);
  detail::ToLwip(ra, &r);
  // Port 0 lets lwIP choose; the chosen port is read back from the PCB below.
  if (err_t e = tcp_bind(pcb, &l, 0); e != ERR_OK) {
    tcp_close(pcb);
    return fail(detail::ErrnoFromLwip(e));
  }
  auto st = std::make_shared<detail::TcpState>();
  st->stack = &im;
  st->pcb = pcb;
  st->local = netip::AddrPortFrom(local, pcb->local_port);
  st->remote = netip::AddrPortFrom(ra, remote.Port());
  // Callbacks are in place before tcp_connect, so a failure during the handshake reaches st.
  detail::SetCallbacks(pcb, st.get());
  tcp_nagle_disable(pcb);
  im.tcps.insert(st.get());
  if (err_t e = tcp_connect(pcb, &r, remote.Port(), detail::TcpConnected); e != ERR_OK) {
    detail::ReleaseTcp(*st, true);
    return fail(detail::ErrnoFromLwip(e));
  }
  detail::ContextWake wake(ctx, st, st->wr);
  while (!st->connected) {
    Error e = st->err;
    if (!e && !st->pcb) e = net::ErrClosed();
    if (!e) e = ctx.Err();
    if (e) {
      // Also covers a canceled ctx: the half-open attempt is aborted and leaves the stack's set
      // before the error is returned.
      detail::ReleaseTcp(*st, true);
      return fail(e);
    }
    s.Wait(st->wr, kNoDeadline);
  }
  return std::make_shared<TcpConn>(std::move(st));
}

Result<std::shared_ptr<TcpListener>> Stack::ListenTcp(netip::AddrPort local) {
  auto la = local.Addr().Unmap();
  auto laddr = net::TCPAddr(local);
  auto fail = [&](Error e) { return net::OpErr("listen", "tcp", nullptr, laddr, std::move(e)); };
  Section s;
  auto& im = *impl_;
  if (im.closed) return fail(net::ErrClosed());
  u8_t type = !la.IsValid() ? IPADDR_TYPE_ANY : la.Is6() ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4;
  tcp_pcb* pcb = tcp_new_ip_type(type);
  if (!pcb) return fail(ErrnoErr(ENOBUFS));
  ip_set_option(pcb, SOF_REUSEADDR);
  ip_addr_t l;
  if (la.IsValid()) {
    detail::ToLwip(la, &l);
  } else {
    l = *IP_ANY_TYPE;
  }
  if (err_t e = tcp_bind(pcb, &l, local.Port()); e != ERR_OK) {
    tcp_close(pcb);
    return fail(detail::ErrnoFromLwip(e));
  }
  err_t e = ERR_OK;
  // On success lwIP frees pcb and returns a smaller listening PCB, so pcb may be closed only on
  // the failure path.
  tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &e);
  if (!lpcb) {
    tcp_close(pcb);
    return fail(detail::ErrnoFromLwip(e));
  }
  auto st = std::make_shared<detail::ListenerState>();
  st->stack = &im;
  st->pcb = lpcb;
  st->backlog = detail::kListenBacklog;
  // Taken from the listening PCB so that a requested port of 0 shows up as the real one.
  st->local = netip::AddrPortFrom(la.IsValid() ? la : netip::Addr(), lpcb->local_port);
  tcp_arg(lpcb, st.get());
  tcp_accept(lpcb, detail::ListenAccept);
  im.listeners.insert(st.get());
  return std::make_shared<TcpListener>(std::move(st));
}

}  // namespace hollin::ustack

// lwIP calls this before it processes a segment for a PCB. It records the acknowledgment point and
// fast-recovery flag as they were, for FinishTcpInput to compare; ERR_OK lets processing go on.
extern "C" signed char hollin_ustack_tcp_inpacket(struct tcp_pcb* pcb) {
  using namespace hollin::ustack::detail;
  // A listening PCB is a smaller structure: its state is all we may read. Only
  // connections with our callbacks carry a TcpState, alive while the core lock is held.
  if (pcb->state < ESTABLISHED || pcb->state == TIME_WAIT || pcb->recv != TcpRecv) return ERR_OK;
  auto* st = static_cast<TcpState*>(pcb->callback_arg);
  if (!st) return ERR_OK;
  Core::Get().tcpInput = TcpInput{st, pcb, pcb->lastack, (pcb->flags & TF_INFR) != 0};
  return ERR_OK;
}
