// Internals of the user-space stack: the process-wide lwIP instance (Core), its lock (Section),
// one attachment's state (StackImpl) and the states behind connections and forwarded flows.
// Only files of this package include it; it is where lwIP's headers are visible.
//
// Locking: everything here is guarded by Core::mu (the core lock) unless said otherwise; lwIP
// is called only under it. Core::outMu is a leaf lock for the output queue. User code (the
// output function, filters, handlers) never runs with either held: work for it is queued while
// locked and run by Section after unlocking.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip/netip.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/raw.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
#include "net/ustack/stack.h"

namespace hollin::ustack::detail {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
constexpr SteadyTime kNoDeadline = SteadyTime::max();

// A deadline given as a Time (zero: none) on the steady clock.
SteadyTime ToSteady(const Time& t);

// Addresses between netip and lwIP. A 4-in-6 address becomes IPv4.
void ToLwip(netip::Addr a, ip_addr_t* out);
netip::Addr FromLwip(const ip_addr_t* a);
netip::Addr FromLwip4(const ip4_addr_t* a);
netip::Addr FromLwip6(const ip6_addr_t* a);

// A condition with a generation count, so that a waiter that released the lock between looking
// at its state and blocking cannot miss a notification.
struct Waitable {
  CondVar cv;
  uint64_t gen = 0;
  int sleepers = 0;  // threads blocked on cv in Section::Wait
  bool queued = false;  // in Core::wakes
  void Notify() {
    gen++;
    if (sleepers > 0) cv.Broadcast();
  }
  // For notifications made many times under one lock (a segment at a time in an input batch):
  // the waiters wake once, as the lock is released, instead of into a lock still held. Queued
  // only while a waiter sleeps, which keeps w's owner alive until it has the lock back.
  void NotifyAtRelease(std::vector<Waitable*>& wakes) {
    gen++;
    if (sleepers > 0 && !queued) {
      queued = true;
      wakes.push_back(this);
    }
  }
};

struct FlowKey {
  netip::AddrPort local, remote;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};
struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const noexcept {
    return k.local.Hash() * 0x9e3779b97f4a7c15ull ^ k.remote.Hash();
  }
};

// Received pbufs of a connection, oldest first, in a ring that grows by doubling.
class PbufQueue {
 public:
  ~PbufQueue();
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  void Push(pbuf* p);
  pbuf* Front() const { return ring_[head_]; }
  pbuf* AfterFront() const { return n_ > 1 ? ring_[(head_ + 1) % ring_.size()] : nullptr; }
  pbuf* Pop();
  void FreeAll();

 private:
  std::vector<pbuf*> ring_;
  size_t head_ = 0, n_ = 0;
};

class StackImpl;

struct TcpState {
  StackImpl* stack = nullptr;  // null once the attachment closed
  tcp_pcb* pcb = nullptr;      // null once lwIP freed it or we let go of it
  // Each direction wakes its own waiters: rd for data, FIN and the read deadline; wr for room in
  // the send buffer, the handshake and the write deadline. An end of the connection wakes both.
  Waitable rd, wr;
  // While a writer waits: the free send buffer that lets it go on (the rest of its data, at
  // most the low-water mark), so that it wakes once per batch of ACKs rather than for each.
  size_t wrNeed = 0;
  void NotifyBoth() {
    rd.Notify();
    wr.Notify();
  }
  PbufQueue rx;
  size_t rxOffset = 0;  // bytes of rx.Front() already read
  size_t rxBytes = 0;
  bool connected = false;  // handshake done
  bool eof = false;        // FIN received
  bool shutWr = false;     // FIN queued by us
  bool closed = false;     // Close called
  Error err;               // the connection ended abnormally
  netip::AddrPort local, remote;
  SteadyTime readDl = kNoDeadline, writeDl = kNoDeadline;
  // Loss recovery after a fast retransmit lasts until everything sent before it is acknowledged
  // (recover: snd_nxt then); lwIP alone would leave the second and later holes to the timeout.
  bool inRecovery = false;
  uint32_t recover = 0;
};

// A segment of a connection that lwIP is processing, noted by the input hook and finished by
// FinishTcpInput after the packet.
struct TcpInput {
  TcpState* st = nullptr;
  tcp_pcb* pcb = nullptr;
  uint32_t lastack = 0;
  bool fastRecovery = false;  // lwIP's TF_INFR before the segment
};

struct ListenerState {
  StackImpl* stack = nullptr;
  tcp_pcb* pcb = nullptr;  // the listen PCB
  Waitable ev;
  std::vector<std::shared_ptr<TcpState>> ready;  // accepted, not yet taken
  size_t backlog = 128;
  bool closed = false;
  netip::AddrPort local;
};

struct Datagram {
  pbuf* p;  // payload at the UDP data
  netip::AddrPort from;
};

struct UdpState {
  StackImpl* stack = nullptr;
  udp_pcb* pcb = nullptr;
  Waitable ev;
  std::deque<Datagram> rx;
  size_t rxBytes = 0;
  bool closed = false;
  bool connected = false;
  netip::AddrPort local, remote;
  SteadyTime readDl = kNoDeadline, writeDl = kNoDeadline;
  std::function<void()> onReadable;  // NotifyReadable's, until a read would not wait
};
// Hands a pending NotifyReadable call to the stack's deferred work; under the lock, stack set.
void FireReadable(UdpState& st);

// A forwarder listen PCB, shared by the accepted attempts to one local address and port until
// their handshakes end.
struct ForwardListener {
  tcp_pcb* pcb = nullptr;
  int refs = 0;
};

struct TcpAttempt {
  enum class St { kFiltering, kQueued, kAccepting, kEstablished, kDone };
  FlowKey key;
  FlowId id;
  std::vector<uint8_t> syn;  // the client's SYN as it arrived (an IP packet)
  uint32_t seq = 0;          // its sequence number
  St st = St::kFiltering;
  bool inFlight = false;         // counted in StackImpl::tcpInFlight
  bool holdsListener = false;    // counted in a ForwardListener
  tcp_pcb* halfOpen = nullptr;   // lwIP's SYN_RCVD PCB while accepting
  std::shared_ptr<TcpState> conn;  // once established
  Error err;
  Waitable ev;
  Signal ended;  // closed when the attempt ends without a connection
};

struct UdpAttempt {
  FlowKey key;
  FlowId id;
  std::vector<Datagram> datagrams;
  bool open = true;  // still in StackImpl::udpAttempts
};

// One attachment: everything a Stack object owns.
class StackImpl {
 public:
  explicit StackImpl(Options opts);

  Options opts;
  bool closed = false;

  std::map<netip::Addr, int> addrs;
  std::vector<netip::Prefix> routes;
  bool Routed(netip::Addr dst) const;
  // The first own address of the family, or the invalid Addr.
  netip::Addr FirstAddr(bool v6) const;

  std::shared_ptr<const TcpForwarderOptions> tcpFwd;  // null: no forwarder
  std::shared_ptr<const UdpForwarderOptions> udpFwd;
  std::unordered_map<FlowKey, std::shared_ptr<TcpAttempt>, FlowKeyHash> tcpAttempts;
  std::unordered_map<FlowKey, std::shared_ptr<UdpAttempt>, FlowKeyHash> udpAttempts;
  size_t tcpInFlight = 0;
  std::map<std::pair<netip::Addr, uint16_t>, ForwardListener> fwdListeners;

  std::unordered_set<TcpState*> tcps;
  std::unordered_set<UdpState*> udps;
  std::unordered_set<ListenerState*> listeners;

  Stats stats;

  // User callbacks queued or running outside the lock, and handler tasks; Close waits for both.
  int callbacks = 0;
  Waitable idle;
  WaitGroup tasks;

  // Called by the raw hooks (under the lock) for a SYN or datagram that matched nothing.
  // Return whether the packet was taken (p is then owned and freed here).
  bool OnUnmatchedSyn(pbuf* p, const FlowKey& key, uint32_t seq, bool checksumOk);
  bool OnUnmatchedDatagram(pbuf* p, const FlowKey& key, size_t hdrLen, bool checksumOk);
  // Forwarder steps outside the lock (queued by the hooks).
  void FilterTcpAttempt(const std::shared_ptr<TcpAttempt>& a,
                        const std::shared_ptr<const TcpForwarderOptions>& fwd);
  void OfferUdpAttempt(const std::shared_ptr<UdpAttempt>& a,
                       const std::shared_ptr<const UdpForwarderOptions>& fwd);

  // Under the lock.
  void ResetAttempt(TcpAttempt& a);
  void EndAttempt(TcpAttempt& a);
  Error AcquireForwardListener(TcpAttempt& a);
  void ReleaseForwardListener(TcpAttempt& a);
  void Detach();
};

// Blocks lwIP's heap keeps for reuse, in all size classes.
size_t HeapBlocksKept();

// The process-wide lwIP instance.
class Core {
 public:
  // The instance, made (lwIP initialised, interface and hooks installed) on first use.
  static Core& Get();

  Mutex mu;
  // The attachment that packets and hooks serve; null while none is open or once it is closing.
  StackImpl* active = nullptr;
  // The attachment that holds the stack, from Open until its Close has finished.
  StackImpl* owner = nullptr;
  netif nif;

  // Work to run once the lock is released (user callbacks).
  std::vector<std::function<void()>> deferred;
  std::vector<Waitable*> wakes;  // Waitable::NotifyAtRelease; woken before the lock is let go
  void Wake() {
    for (Waitable* w : wakes) {
      w->queued = false;
      w->cv.Broadcast();
    }
    wakes.clear();
  }
  void Defer(StackImpl* s, std::function<void()> fn);

  // Output queue; outMu is a leaf lock.
  Mutex outMu;
  CondVar outIdle;
  // A packet waiting for the link. A TCP segment in one buffer of lwIP's own is held by a
  // reference rather than copied: lwIP keeps it for retransmission but leaves a segment alone
  // while a reference to it is out (tcp_output_segment_busy). Anything else is copied.
  struct OutPacket {
    pbuf* ref = nullptr;
    std::span<const uint8_t> bytes;  // in ref or in copy; taken under the lock
    std::vector<uint8_t> copy;
  };
  std::vector<OutPacket> outQueue HOLLIN_GUARDED_BY(outMu), outSpare HOLLIN_GUARDED_BY(outMu);
  std::vector<std::vector<uint8_t>> outFree HOLLIN_GUARDED_BY(outMu);
  // Under the lock: lets go of the packets' references (their copies stay).
  static void ReleaseRefs(std::span<const OutPacket> q);
  std::vector<uint8_t> TakeBuffer(size_t n) HOLLIN_REQUIRES(outMu);
  // Packet buffers kept for reuse: a full send window of MTU-sized segments, several times over.
  // Those left unused for a whole trim tick are freed down to kOutFreeIdle, so a quiet stack
  // holds little.
  static constexpr size_t kOutFreeMax = 4096;
  static constexpr size_t kOutFreeIdle = 64;
  size_t outFreeLow HOLLIN_GUARDED_BY(outMu) = 0;  // fewest kept since the last trim tick
  std::atomic<bool> outFreeOver{false};            // more than kOutFreeIdle kept
  void TrimOutFree() HOLLIN_EXCLUDES(outMu);
  size_t outBytes HOLLIN_GUARDED_BY(outMu) = 0;
  bool flushing HOLLIN_GUARDED_BY(outMu) = false;
  // Set while attached; changed under outMu only while no flush runs, so a flush calls it unlocked.
  std::function<void(std::span<const uint8_t>)> output HOLLIN_GUARDED_BY(outMu);
  std::function<void(std::span<const std::span<const uint8_t>>)> outputBatch HOLLIN_GUARDED_BY(outMu);
  std::vector<std::span<const uint8_t>> outViews;  // the batch's packets; only the flusher uses it
  size_t outLimit HOLLIN_GUARDED_BY(outMu) = 0;
  std::atomic<bool> outPending{false};
  // Under the lock, from lwIP: false holds a TCP segment back (see outBusy), which lwIP keeps
  // unsent in its connection.
  bool Enqueue(pbuf* p) HOLLIN_EXCLUDES(outMu);
  void Flush() HOLLIN_NO_THREAD_SAFETY_ANALYSIS;

  // TCP output held back (lwIP keeps a segment its output refuses unsent, not lost): a segment
  // with data waits while the link below says it is backed up (Stack::SetOutputBusy), and while
  // kMaxQueuedTcp bytes of such segments wait here or in the flush in progress, so that a burst
  // reaches the link in pieces it has room for. What was held goes once the link has room again
  // or the flush ends. A link that stays backed up for kMaxHold is not believed until it next
  // has room: a stuck link costs one hold.
  static constexpr size_t kMaxQueuedTcp = 512 << 10;
  static constexpr auto kMaxHold = std::chrono::milliseconds(500);
  bool outBusy HOLLIN_GUARDED_BY(outMu) = false;
  bool outBusyIgnored HOLLIN_GUARDED_BY(outMu) = false;
  size_t outTcpQueued HOLLIN_GUARDED_BY(outMu) = 0;    // bytes of data segments in outQueue
  size_t outTcpFlushing HOLLIN_GUARDED_BY(outMu) = 0;  // and in the batch being flushed
  bool outHeld HOLLIN_GUARDED_BY(outMu) = false;       // a segment was held since the last kick
  SteadyTime outBusySince HOLLIN_GUARDED_BY(outMu) = kNoDeadline;  // first held for the link
  bool LinkBusyLocked() const HOLLIN_REQUIRES(outMu) { return outBusy && !outBusyIgnored; }
  bool outKick = false;               // the timer task sends what was held
  SteadyTime holdNext = kNoDeadline;  // when the link's hold runs out
  // These three under the lock.
  void SetOutputBusy(bool busy) HOLLIN_EXCLUDES(outMu);
  void ResetOutputHold() HOLLIN_EXCLUDES(outMu);
  // On the timer task: ends a hold that ran out, and sends what was held once it may go.
  void SendHeld(SteadyTime now) HOLLIN_EXCLUDES(outMu);

  // Timers (see lwipopts.h: LWIP_TIMERS=0).
  Waitable timerEv;
  bool timerStop = false;  // tells the running TimerLoop to return
  SteadyTime timerNext = kNoDeadline;  // when the timer task wakes next
  SteadyTime tcpNext = kNoDeadline;    // next tcp_tmr, while TCP PCBs exist
  SteadyTime reassNext = kNoDeadline;  // next reassembly tick, while fragments are pending
  SteadyTime reassUntil = SteadyTime::min();
  SteadyTime trimNext = kNoDeadline;   // next trim of the kept packet buffers, while over the idle count
  void TimerLoop() HOLLIN_NO_THREAD_SAFETY_ANALYSIS;
  // Under the lock, after lwIP work: wakes the timer task when a timer must start earlier.
  void KickTimers();
  void NoteFragment();

  // The destination of the packet being processed, written into the interface by the input
  // hooks so that lwIP takes it, cleared after.
  void ClearScratch();

  // Set by the TCP input hook while lwIP processes a segment of one of our connections.
  TcpInput tcpInput;

  // While a batch of packets is input, a connection that has nothing to send but an ACK waits
  // for the batch's end (lwIP's every-second-segment ACKs become one per batch); the ACKs
  // lwIP sends from inside tcp_receive (duplicate, out of window, with SACK blocks) do not
  // wait. ackPending may hold PCBs lwIP freed since: EndBatch touches only live ones.
  bool batching = false;
  std::vector<tcp_pcb*> ackPending;
  void BeginBatch();
  void EndBatch();

  // Raw PCBs that see each inbound TCP, UDP and ICMP packet before lwIP's transport does.
  raw_pcb* rawTcp = nullptr;
  raw_pcb* rawUdp = nullptr;
  raw_pcb* rawIcmp = nullptr;
  raw_pcb* rawIcmp6 = nullptr;

 private:
  Core();
};

// The core lock, held from construction until Release or destruction. Releasing runs, outside
// the lock, the output and the callbacks queued while it was held.
class Section {
 public:
  Section() HOLLIN_NO_THREAD_SAFETY_ANALYSIS;
  ~Section() HOLLIN_NO_THREAD_SAFETY_ANALYSIS { Release(); }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

  void Release() HOLLIN_NO_THREAD_SAFETY_ANALYSIS;
  void Acquire() HOLLIN_NO_THREAD_SAFETY_ANALYSIS;
  bool held() const { return held_; }
  // Waits for w's next notification or the deadline. Output and callbacks queued so far are
  // handled first. Returns false when the deadline passed.
  bool Wait(Waitable& w, SteadyTime deadline) HOLLIN_NO_THREAD_SAFETY_ANALYSIS;
  Core& core() { return core_; }

 private:
  Core& core_;
  bool held_ = false;
};

// Wakes w (which owner keeps alive) when ctx ends, for as long as the guard lives.
class ContextWake {
 public:
  ContextWake(const Context& ctx, std::shared_ptr<void> owner, Waitable& w);
  ~ContextWake();
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;

 private:
  std::function<bool()> stop_;
};

// lwIP error codes as errno errors with the kernel's texts.
Error ErrnoFromLwip(err_t e);
const Error& ErrStackClosed();

// After a packet went through lwIP: the loss-recovery step for the connection that the TCP input
// hook noted (retransmits the next hole on a partial acknowledgment).
void FinishTcpInput(Core& c);
// Registers an established PCB as a connection of s (callbacks set, Nagle off).
std::shared_ptr<TcpState> AdoptTcp(StackImpl* s, tcp_pcb* pcb);
// Lets go of st's PCB: no more callbacks; aborted (with a reset) when abort, else closed. Frees
// what was received and not read, and drops st from its stack's registry.
void ReleaseTcp(TcpState& st, bool abort);
// Stops the callbacks of st's PCB and forgets it; lwIP finishes the connection on its own.
void DetachTcp(TcpState& st);
// A UDP endpoint over pcb (already bound), registered with s.
std::shared_ptr<UdpState> AdoptUdp(StackImpl* s, udp_pcb* pcb);
void ReleaseUdp(UdpState& st);

// The accept callback of the forwarder's listen PCBs.
err_t FwdAccept(void* arg, tcp_pcb* npcb, err_t err);

}  // namespace hollin::ustack::detail
