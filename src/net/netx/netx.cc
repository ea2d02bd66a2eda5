/*
 * Races staggered connects over a host's addresses. A starter task launches one attempt task per
 * address; each attempt offers its outcome to the caller over a channel, and a failure also wakes
 * the starter early. The caller keeps the first connection or, if all fail, the first error, then
 * cancels the shared context and waits for the tasks, which hold references to its locals.
 */
#include "net/netx/netx.h"

#include "base/chan.h"
#include "base/select.h"
#include "base/task.h"

namespace hollin::netx {

Result<net::ConnPtr> RaceDial(const Context& parent, const std::vector<netip::AddrPort>& addrs, DialFunc dial,
                              Duration delay, Clock* clock) {
  if (!clock) clock = &DefaultClock();
  auto [ctx, cancel] = WithCancel(parent);
  std::vector<netip::AddrPort> v6, v4, order;
  // An IPv4-mapped IPv6 address counts as IPv4. Two IPv6 and three IPv4 addresses are tried in the
  // order 6, 4, 6, 4, 4.
  for (const auto& a : addrs) (a.Addr().Is6() && !a.Addr().Is4In6() ? v6 : v4).push_back(a);
  for (size_t i = 0; i < std::max(v6.size(), v4.size()); i++) {
    if (i < v6.size()) order.push_back(v6[i]);
    if (i < v4.size()) order.push_back(v4[i]);
  }
  struct Outcome {
    net::ConnPtr conn;
    Error err;
  };
  Chan<Outcome> results;     // unbuffered: an attempt that finds the race over closes its connection
  // One slot keeps a failure reported while the starter is between waits; TrySend drops a second
  // one instead of blocking the attempt.
  Chan<bool> failed(1);
  WaitGroup wg;
  wg.Go("netx.RaceDial.starter", [&, ctx = ctx] {
    for (size_t i = 0; i < order.size(); i++) {
      if (i > 0) {
        bool ended = false;
        Timer t = clock->NewTimer(delay);
        Select({OnTimer(t), OnRecv(failed), OnDone(ctx, [&] { ended = true; })});
        t.Stop();
        if (ended) return;
      }
      std::string addr = order[i].String();
      // ctx and addr are copied because the starter may move on or return while this attempt still
      // dials.
      wg.Go("netx.RaceDial.attempt", [&, ctx, addr] {
        auto c = dial(ctx, "tcp", addr);
        Outcome o{c ? *c : nullptr, c ? Error() : c.err()};
        bool sent = false;
        Select({OnSend(results, o, [&] { sent = true; }), OnDone(ctx)});
        if (!sent && o.conn) (void)o.conn->Close();
        // Only once the failure is counted may the next attempt start, so the first error wins.
        if (!c) failed.TrySend(true);
      });
    }
  });
  Result<net::ConnPtr> out = NewError("netx: no address");
  Error first;
  size_t fails = 0;
  for (;;) {
    std::optional<Outcome> o;
    bool ended = false;
    Select({OnRecv(results, [&](std::optional<Outcome> v) { o = std::move(v); }),
            OnDone(ctx, [&] { ended = true; })});
    if (ended) {
      out = ctx.Err();
      break;
    }
    if (o->conn) {
      out = o->conn;
      break;
    }
    if (!first) first = o->err;
    if (++fails == order.size()) {
      out = first;
      break;
    }
  }
  // Cancelling comes first: it releases the starter and the attempts blocked on a send nobody will
  // receive, for which Wait would otherwise hang.
  cancel();
  wg.Wait();
  return out;
}

}  // namespace hollin::netx
