/*
 * Carries events from publishers to subscribers through two stages of tasks. A publish looks up
 * the current recipients and waits until the bus's one router task takes the event. The router
 * offers it to each recipient's queue, and a delivery task per client takes events from that queue
 * and leaves each at its head until the subscriber has had it. Topic lists are replaced rather
 * than edited, so a list can be read without a lock. Closing runs in a fixed order: the router
 * stops, then the clients close, then the tracked tasks are waited for.
 */
#include <algorithm>
#include <atomic>
#include <utility>

#include "util/eventbus/eventbus.h"

#include "types/logger/stdlog/stdlog.h"
#include "util/cibuild/cibuild.h"

namespace hollin::eventbus {

namespace detail {

namespace {

constexpr size_t kRouterQueue = 16;

// The task works on copies of ctx and stopped that share state with the returned handle. Fin
// closes stopped however fn ends, so StopAndWait cannot miss the end.
Worker runWorker(BusState& bus, std::string name, std::function<void(const Context&)> fn) {
  auto [ctx, cancel] = WithCancel(Background());
  Worker w{ctx, cancel, Signal()};
  bus.goTracked(std::move(name), [ctx = w.ctx, stopped = w.stopped, fn = std::move(fn)] {
    struct Fin {
      Signal s;
      ~Fin() { s.Close(); }
    } fin{stopped};
    fn(ctx);
  });
  return w;
}

// Asks the task behind req for a copy of its queue; empty once that task has ended.
template <class T>
std::vector<T> askSnapshot(const Chan<Chan<std::vector<T>>>& req, const Signal& ended) {
  // Room for one reply lets the answering task go on without waiting for this one to reach Recv.
  Chan<std::vector<T>> reply(1);
  bool sent = false;
  // Waiting on ended as well keeps a request from blocking for good once nobody receives it; sent
  // tells which case won.
  Select({OnSend(req, reply, [&] { sent = true; }), OnSignal(ended)});
  if (!sent) return {};
  return reply.Recv().value_or(std::vector<T>());
}

// The router: takes published events in one order and hands each to its recipients in turn.
void pump(const std::shared_ptr<BusState>& bus, const Context& ctx) {
  Queue<PublishedEvent> q(kRouterQueue);
  auto accept = [&](std::optional<PublishedEvent> e) {
    if (e) q.Add(std::move(*e));
  };
  auto snapshot = [&](std::optional<Chan<std::vector<PublishedEvent>>> reply) {
    if (reply) reply->Send(q.Snapshot());
  };
  for (;;) {
    // Cancellation is looked at only while the queue is empty, so an event already taken is
    // offered to all its recipients before the router ends.
    if (q.Empty()) {
      bool done = false;
      Select({OnRecv(bus->snapshot, snapshot), OnRecv(bus->write, accept),
              OnDone(ctx, [&] { done = true; })});
      if (done) return;
      continue;
    }
    const PublishedEvent head = q.Peek();  // a copy: Add may move the queue's entries
    // A null list means none was recorded. An empty list is a real answer, so an event published
    // with no subscriber stays undelivered even if one has joined since.
    const std::shared_ptr<const TopicList> dests =
        head.recipients ? head.recipients : bus->dest(head.Event.Type);
    // The copy with its client list is built only while a hook is attached. Hooks run before the
    // offers, so a monitor without room delays this event for every client.
    if (bus->routeDebug.active()) {
      RoutedEvent re{head.Event, head.From, {}};
      re.To.reserve(dests->size());
      for (const auto& d : *dests) re.To.emplace_back(d->client);
      bus->routeDebug.run(re);
    }
    // offer only appends to a queue and does not wait for a subscriber; the recipients share the
    // value behind head.Event.
    for (const auto& d : *dests) d->offer(DeliveredEvent{head.Event, head.From, Client(d->client)});
    q.Drop();
  }
}

// The delivery task of one client: gives its queued events to the client's subscribers one at a
// time, and ends when the queue is empty.
void deliver(const std::shared_ptr<SubscribeState>& st);

// Builds the log prefix from a source path: "src/util/health/health.cc" and 12 give "util/health
// health.cc:12: ". An empty path gives an empty prefix, and NewSubscriber then logs without one.
std::string callerPrefix(const char* file, int line) {
  if (file == nullptr || *file == '\0') return {};
  std::string_view f(file);
  const size_t slash = f.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : f.substr(0, slash);
  const std::string_view base = slash == std::string_view::npos ? f : f.substr(slash + 1);
  // The package path: the directory below the source (or test) root.
  const std::string d = "/" + std::string(dir) + "/";
  // Skips the slash put in front of d, for a path that has no root directory in it.
  size_t from = 1;
  for (std::string_view root : {"/src/", "/tests/"}) {
    // The root that ends furthest right wins: "src/a/tests/b/x.cc" gives 5 for "/src/" and 13 for
    // "/tests/", so the package is "b".
    if (size_t p = d.rfind(root); p != std::string::npos) from = std::max(from, p + root.size());
  }
  // For a file directly in a root, from equals d.size(); the test keeps the unsigned length below
  // from wrapping.
  std::string pkg = from < d.size() ? d.substr(from, d.size() - 1 - from) : std::string();
  while (pkg.compare(0, 3, "../") == 0) pkg.erase(0, 3);
  return Sprintf("%s %s:%d: ", pkg, base, line);
}

}  // namespace

// IDs start at 1 and are shared by all hooks. Relaxed order is enough because only uniqueness
// matters here; each hook's own mutex guards its list.
uint64_t NextHookID() {
  static std::atomic<uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

// ---- BusState ----

std::shared_ptr<const TopicList> BusState::dest(EventType t) {
  // One shared empty list, deliberately not destroyed at exit, so that dest does not return null
  // and pump can tell "no subscribers" from "not recorded".
  static const auto* empty = new std::shared_ptr<const TopicList>(std::make_shared<TopicList>());
  MutexLock l(topicsMu);
  auto it = topics.find(t);
  return it == topics.end() ? *empty : it->second;
}

bool BusState::shouldPublish(EventType t) {
  // An attached hook wants events that have no subscriber too, so the topics need not be looked
  // at.
  if (routeDebug.active()) return true;
  MutexLock l(topicsMu);
  auto it = topics.find(t);
  return it != topics.end() && !it->second->empty();
}

void BusState::subscribe(EventType t, const std::shared_ptr<SubscribeState>& s) {
  MutexLock l(topicsMu);
  std::shared_ptr<const TopicList>& cur = topics[t];
  // Copies the list because queued events may still hold the old one. If an event holds [A] when B
  // subscribes, [A, B] is stored and that event still goes to A alone.
  auto next = cur ? std::make_shared<TopicList>(*cur) : std::make_shared<TopicList>();
  next->push_back(s);
  cur = std::move(next);
}

void BusState::unsubscribe(EventType t, const SubscribeState* s) {
  MutexLock l(topicsMu);
  auto it = topics.find(t);
  if (it == topics.end()) return;
  const TopicList& cur = *it->second;
  auto pos = std::find_if(cur.begin(), cur.end(), [s](const auto& e) { return e.get() == s; });
  // The subscription may not be in this list; leaving here also means that cur.size() - 1 below
  // cannot wrap.
  if (pos == cur.end()) return;
  auto next = std::make_shared<TopicList>();
  next->reserve(cur.size() - 1);
  for (const auto& e : cur) {
    if (e.get() != s) next->push_back(e);
  }
  // Drops the whole entry with its last subscriber, so the map does not gather empty lists. cur
  // refers into the old list, so it is replaced only after the loop.
  if (next->empty()) {
    topics.erase(it);
  } else {
    it->second = std::move(next);
  }
}

void BusState::goTracked(std::string name, std::function<void()> fn) {
  // Counted before the task starts; otherwise a Wait in between could see zero and return too
  // early.
  tasks->Add(1);
  Go(std::move(name), [wg = tasks, fn = std::move(fn)]() mutable {
    struct Fin {
      std::shared_ptr<WaitGroup>& wg;
      std::function<void()>& fn;
      ~Fin() {
        fn = nullptr;  // what the task captured goes before the owner may return
        wg->Done();
      }
    } fin{wg, fn};
    fn();
  });
}

// ---- ClientState ----

void ClientState::close(bool byBus) {
  // Both members are taken out under the lock and closed after it is released: closing the
  // subscription waits for callbacks, and a callback may need this same lock to make or close a
  // publisher.
  std::optional<set::Set<std::shared_ptr<PublisherCore>>> pubs;
  std::shared_ptr<SubscribeState> s;
  {
    MutexLock l(mu);
    // A second caller returns at once, perhaps while the first is still closing; the stop signal
    // marks the real end.
    if (isClosedLocked()) return;
    closedByBus = byBus;
    pubs = std::move(pub);
    // A moved-from optional still counts as holding a value, so without the reset isClosedLocked
    // would keep returning false.
    pub.reset();
    s = std::move(sub);
    sub.reset();
  }
  if (s) s->close();
  if (pubs) {
    for (const auto& p : *pubs) p->stop.Close();
  }
  // Closed last, so whoever waits on Done finds the subscription and publishers already closed.
  stop.Close();
}

// ---- PublisherCore ----

void PublisherCore::publish(Event ev) {
  BusState& bus = *client->bus;
  // Looked up before the wait, and in its own statement because ev is moved from in the next one.
  std::shared_ptr<const TopicList> to = bus.dest(ev.Type);
  Select({OnSend(bus.write, PublishedEvent{std::move(ev), Client(client), std::move(to)}),
          OnSignal(stop)});
}

void PublisherCore::close() {
  // Comes before the lock so that a publish waiting for the router is released first.
  stop.Close();
  MutexLock l(client->mu);
  if (client->pub) {
    // The set holds shared pointers and only this is at hand, hence the search. The loop must end
    // right after Delete, which changes the set under it.
    for (const auto& p : *client->pub) {
      if (p.get() == this) {
        client->pub->Delete(p);
        break;
      }
    }
  }
}

std::shared_ptr<PublisherCore> NewPublisher(const Client& c, EventType t) {
  if (!c) Fatal("cannot Publish on a closed client");
  auto p = std::make_shared<PublisherCore>();
  p->client = c.state();
  p->typ = t;
  ClientState& cs = *c.state();
  // Held over both the check and the Add, so a concurrent close either finds this publisher in the
  // set or is seen here.
  MutexLock l(cs.mu);
  if (cs.isClosedLocked()) {
    if (!cs.closedByBus) Fatal("cannot Publish on a closed client");
    p->stop.Close();
    return p;
  }
  // pub has a value here: close empties pub and sub together under this lock, so an open client
  // still has its set.
  cs.pub->Add(p);
  return p;
}

bool ShouldPublish(const PublisherCore& p) { return p.client->bus->shouldPublish(p.typ); }

// ---- subscribers ----

void SubscriberCore::close() {
  // Only the first close unregisters, so a later subscription of the type stays. The watchdog
  // timer is left to the delivery task: it may be timing a closing client's grace period.
  if (!stop.Close()) return;
  if (unregister) unregister(typ);
}

void SubscribeState::addSubscriber(const std::shared_ptr<SubscriberCore>& s) {
  // Held while the topic is registered. An event routed in between makes its delivery task wait in
  // subscriberFor, which then finds the finished entry.
  MutexLock l(outputsMu);
  if (!outputs) return;
  if (outputs->count(s->typ)) Fatal(Sprintf("double subscription for event %s", s->typ.Name()));
  (*outputs)[s->typ] = s;
  client->bus->subscribe(s->typ, shared_from_this());
}

void SubscribeState::deleteSubscriber(EventType t, const SubscriberCore* s) {
  MutexLock l(outputsMu);
  // outputs is already empty when the whole subscription closes, yet the topic must still be
  // removed below.
  if (outputs) {
    auto it = outputs->find(t);
    if (it != outputs->end() && it->second.get() == s) outputs->erase(it);
  }
  client->bus->unsubscribe(t, this);
}

std::shared_ptr<SubscriberCore> SubscribeState::subscriberFor(EventType t) {
  // The result shares ownership, so the subscriber stays alive through its dispatch even if it is
  // deleted meanwhile.
  MutexLock l(outputsMu);
  if (!outputs) return nullptr;
  auto it = outputs->find(t);
  return it == outputs->end() ? nullptr : it->second;
}

void SubscribeState::offer(DeliveredEvent e) {
  {
    MutexLock l(queueMu);
    // A closing client would discard it anyway. Waiting here for its last callback would hold
    // the router and then every publisher, while that callback may wait for one of them.
    if (closing) return;
    queue.Add(std::move(e));
    // The flag changes under the same lock as the queue, which keeps it to one delivery task per
    // client and so preserves the order of events.
    if (delivering) return;
    delivering = true;
    // Counted under queueMu, where close sets closing before it waits; a task is thus either
    // counted by that wait or not started.
    deliveries.Add(1);
  }
  client->bus->goTracked("eventbus.deliver " + client->name, [st = shared_from_this()] {
    struct Fin {
      WaitGroup& wg;
      ~Fin() { wg.Done(); }
    } fin{st->deliveries};
    deliver(st);
  });
}

std::vector<DeliveredEvent> SubscribeState::queued() {
  MutexLock l(queueMu);
  return closing ? std::vector<DeliveredEvent>() : queue.Snapshot();
}

void SubscribeState::close() {
  {
    MutexLock l(queueMu);
    // Set first: from here offer adds nothing and deliver begins no new event, so the wait below
    // has an end.
    closing = true;
  }
  // Wakes a dispatch that is waiting for its subscriber; a running callback still gets its grace
  // period.
  stop();
  deliveries.Wait();
  {
    MutexLock l(queueMu);
    // Releases undelivered events. This must follow the wait, since dispatch drops the head it was
    // working on.
    queue = Queue<DeliveredEvent>();
  }
  std::optional<std::unordered_map<EventType, std::shared_ptr<SubscriberCore>>> outs;
  {
    MutexLock l(outputsMu);
    // Taken out first because closing a subscriber calls deleteSubscriber, which locks outputsMu
    // again.
    outs = std::move(outputs);
    outputs.reset();
  }
  if (outs) {
    for (auto& [t, s] : *outs) s->close();
  }
}

std::shared_ptr<SubscriberCore> NewSubscriber(const Client& c, EventType t, MakeSend send,
                                              MakeCall call, const char* op, const char* file,
                                              int line) {
  if (!c) Fatal(op);
  ClientState& cs = *c.state();
  BusState& bus = *cs.bus;
  auto core = std::make_shared<SubscriberCore>();
  core->typ = t;
  core->send = std::move(send);
  core->call = std::move(call);
  // Held until the subscriber is registered, so the client cannot close halfway through.
  MutexLock l(cs.mu);
  if (cs.isClosedLocked()) {
    if (!cs.closedByBus) Fatal(op);
    core->stop.Close();
    return core;
  }
  // The first subscriber creates the client's subscription; later ones share its queue and
  // delivery task.
  if (!cs.sub) {
    auto st = std::make_shared<SubscribeState>();
    st->client = c.state();
    auto [ctx, stop] = WithCancel(Background());
    st->ctx = ctx;
    st->stop = stop;
    cs.sub = st;
  }
  if (!bus.logf) {
    core->logf = Discard();
  } else if (std::string prefix = callerPrefix(file, line); prefix.empty()) {
    core->logf = bus.logf;
  } else {
    core->logf = WithPrefix(bus.logf, std::move(prefix));
  }
  // Made only to have a timer to reuse: it is stopped at once and dispatch arms it with the real
  // interval, so the hour has no effect.
  core->slow = bus.clock->NewTimer(std::chrono::hours(1));
  core->slow.Stop();
  // Weak because the subscription owns the core through outputs; a strong pointer here would form
  // a cycle. The raw pointer serves only for comparison.
  std::weak_ptr<SubscribeState> ws = cs.sub;
  core->unregister = [ws, raw = core.get()](EventType typ) {
    if (auto st = ws.lock()) st->deleteSubscriber(typ, raw);
  };
  cs.sub->addSubscriber(core);
  return core;
}

namespace {

constexpr Duration kSlowAfter = std::chrono::seconds(5);
constexpr Duration kCloseGrace = std::chrono::seconds(25);
// 2 << 20 is 2,097,152 bytes, the most of a task dump that goes to the log.
constexpr size_t kMaxDump = 2 << 20;

// Hands ev, the head of st's queue, to its subscriber; false when the delivery task must end.
bool dispatch(const std::shared_ptr<SubscribeState>& st, const Event& ev, SubscriberCore& s) {
  BusState& bus = *st->client->bus;
  Clock& clock = *bus.clock;
  const Context& ctx = st->ctx;
  // Stays open for a channel subscriber, which has no callback to finish.
  Signal done = Signal::Never();
  std::shared_ptr<std::atomic<bool>> released;
  if (s.call) {
    done = Signal();
    released = std::make_shared<std::atomic<bool>>(false);
    // The callback's own share in the bus's task count. The flag released lets exactly one side
    // give it back: the callback when it ends, or dispatch when it gives up.
    bus.tasks->Add(1);
    Go("eventbus.callback " + std::string(s.typ.Name()),
       [call = s.call(ev), done, released, wg = bus.tasks]() mutable {
         struct Fin {
           std::function<void()>& call;
           Signal& done;
           std::shared_ptr<std::atomic<bool>>& released;
           std::shared_ptr<WaitGroup>& wg;
           ~Fin() {
             // What the callback captured is destroyed before done closes, so it is gone by the
             // time a close that waited for the callback returns.
             call = nullptr;
             done.Close();
             if (!released->exchange(true)) wg->Done();
           }
         } fin{call, done, released, wg};
         call();
       });
  }
  const Time start = clock.Now();
  s.slow.Reset(kSlowAfter);
  enum { kWaiting, kHandedOver, kCancelled } state = kWaiting;
  while (state == kWaiting) {
    auto handedOver = [&] { state = kHandedOver; };
    // The case is built anew on each turn. Handed over means that the callback has ended or that
    // the channel took its copy.
    Select({s.call ? OnSignal(done, handedOver) : s.send(ev, handedOver),
            OnTimer(s.slow,
                    [&] {
                      // elapsed runs from the start, not from the last line logged: a subscriber
                      // that stays busy is reported after about 5 s, 10 s, 15 s and so on.
                      const Duration elapsed = clock.Now().Sub(start);
                      s.slow.Reset(kSlowAfter);
                      s.logf("subscriber for %s is slow (%v elapsed)", s.typ.Name(), elapsed);
                    }),
            OnDone(ctx, [&] { state = kCancelled; })});
  }
  if (state == kHandedOver) {
    s.slow.Stop();
    MutexLock l(st->queueMu);
    // The head is still ev, because offer only appends and close clears the queue after this task
    // has ended.
    st->queue.Drop();
    return true;
  }
  // A cancelled channel send is simply abandoned. Here and after a callback the event stays
  // queued, for close to clear.
  if (s.call) {
    // The grace period starts at the cancellation, however long the callback has already run.
    s.slow.Reset(kCloseGrace);
    bool finished = false;
    Select({OnSignal(done, [&] { finished = true; }), OnTimer(s.slow)});
    if (!finished) {
      // The callback is left to finish on its own; the bus no longer waits for it.
      if (!released->exchange(true)) bus.tasks->Done();
      s.logf("giving up on subscriber for %s after %v at close", s.typ.Name(),
             clock.Now().Sub(start));
      if (cibuild::On()) {
        std::string dump = DumpTasks() + "\n" + CurrentStack();
        if (dump.size() > kMaxDump) dump.resize(kMaxDump);
        s.logf("%s", dump);
      }
    }
  }
  s.slow.Stop();
  return false;
}

void deliver(const std::shared_ptr<SubscribeState>& st) {
  for (;;) {
    Event ev;
    {
      // Only the look at the head is locked; the event is copied out so the router can append
      // while the subscriber works.
      MutexLock l(st->queueMu);
      // Closing: start no further callback. Empty: the next offer starts a new task, so the
      // flag drops with the same look at the queue.
      if (st->closing || st->queue.Empty()) {
        st->delivering = false;
        return;
      }
      ev = st->queue.Peek().Event;
    }
    std::shared_ptr<SubscriberCore> s = st->subscriberFor(ev.Type);
    if (!s) {
      MutexLock l(st->queueMu);
      st->queue.Drop();  // unsubscribed after it was routed
      continue;
    }
    // False means the subscription is closing, so the events left are not tried.
    if (!dispatch(st, ev, *s)) {
      MutexLock l(st->queueMu);
      st->delivering = false;
      return;
    }
  }
}

}  // namespace

}  // namespace detail

// ---- Event ----

Error Event::AppendJSON(std::string& out) const {
  // An event without type or value is written as null; the encoder would read through the value
  // pointer.
  if (!Type.info() || !Value) {
    out += "null";
    return {};
  }
  return Type.info()->encode(out, Value.get());
}

// ---- Bus ----

Logf BusOptions::logger() const { return logf ? logf : stdlog::Std(); }

Bus New() { return NewWithOptions({}); }

Bus NewWithOptions(BusOptions opts) {
  auto s = std::make_shared<detail::BusState>();
  s->logf = opts.logger();
  s->clock = opts.clock ? opts.clock : &DefaultClock();
  {
    MutexLock l(s->clientsMu);
    // A present but empty set means open; Close removes the set itself, and that is how a closed
    // bus is recognised.
    s->clients.emplace();
  }
  // The router holds the state only while it runs; Close ends it.
  s->router = detail::runWorker(*s, "eventbus.router",
                                [s](const Context& ctx) { detail::pump(s, ctx); });
  return Bus(std::move(s));
}

eventbus::Client Bus::Client(std::string name) const {
  auto cs = std::make_shared<detail::ClientState>(std::move(name), s_);
  // Checking and adding under one lock means that a concurrent Close either closes this client or
  // has it born closed here.
  MutexLock l(s_->clientsMu);
  if (!s_->clients) {
    // Born closed: a request arriving while the node stops must not crash it.
    MutexLock cl(cs->mu);
    cs->pub.reset();
    cs->closedByBus = true;
    cs->stop.Close();
  } else {
    s_->clients->Add(cs);
  }
  return eventbus::Client(std::move(cs));
}

void Bus::Close() const {
  if (!s_) return;
  // First, so that no more events are offered while the clients close. On a repeated call the
  // router has already ended and this returns at once.
  s_->router.StopAndWait();
  {
    MutexLock l(s_->clientsMu);
    if (s_->clients) {
      for (const auto& c : *s_->clients) c->close(/*byBus=*/true);
      s_->clients.reset();
    }
  }
  s_->tasks->Wait();
}

// Holds one lock at a time, so taking them against the usual lock order cannot deadlock.
void Bus::ProbeLocks() const {
  { MutexLock l(s_->topicsMu); }
  { MutexLock l(s_->clientsMu); }
}

eventbus::Debugger Bus::Debugger() const { return eventbus::Debugger(*this); }

// ---- Client ----

const std::string& Client::Name() const {
  // A static, because the function returns a reference that must outlive the call.
  static const std::string empty;
  return s_ ? s_->name : empty;
}

void Client::Close() const {
  if (s_) s_->close(/*byBus=*/false);
}

Signal Client::Done() const { return s_ ? s_->stop : Signal::Never(); }

eventbus::Monitor Client::Monitor(std::function<void(const eventbus::Client&)> f) const {
  Signal done;
  // Started outside the bus's task count, so Bus::Close does not wait for the watcher.
  Go("eventbus.Monitor " + Name(), [f = std::move(f), c = *this, done]() mutable {
    struct Fin {
      Signal s;
      ~Fin() { s.Close(); }
    } fin{done};
    f(c);
    // Destroys what f captured before Fin closes done, so it is gone when Wait returns.
    f = nullptr;
  });
  return eventbus::Monitor(s_, done);
}

Monitor::Monitor(std::shared_ptr<detail::ClientState> cli, Signal done)
    : cli_(std::move(cli)), done_(std::move(done)) {}

void Monitor::Close() const {
  if (!cli_) return;
  // Closing comes first so that a watcher waiting for the client's Done can end. Calling this from
  // the watcher itself would wait forever, as done_ closes only after it returns.
  cli_->close(/*byBus=*/false);
  done_.Wait();
}

void Monitor::Wait() const {
  if (cli_) done_.Wait();
}

Signal Monitor::Done() const {
  if (cli_) return done_;
  static const Signal closed = [] {
    Signal s;
    s.Close();
    return s;
  }();
  return closed;
}

// ---- Debugger ----

void Debugger::checkBus(const eventbus::Client& c) const {
  if (!c || c.state()->bus != bus_.state()) {
    Fatal("SubscribeQueue given client belonging to wrong bus");
  }
}

namespace {
// Null when the client never subscribed or has closed. The shared pointer keeps the state usable
// after the client's lock is released.
std::shared_ptr<detail::SubscribeState> subscribeState(const Client& c) {
  detail::ClientState& cs = *c.state();
  MutexLock l(cs.mu);
  return cs.sub;
}
}  // namespace

std::vector<Client> Debugger::Clients() const {
  std::vector<Client> out;
  {
    detail::BusState& b = *bus_.state();
    MutexLock l(b.clientsMu);
    if (!b.clients) return out;
    for (const auto& c : *b.clients) out.emplace_back(c);
  }
  // Sorted on copied handles after the lock is released; clients with equal names come in no
  // particular order.
  std::sort(out.begin(), out.end(),
            [](const Client& a, const Client& b) { return a.Name() < b.Name(); });
  return out;
}

std::vector<PublishedEvent> Debugger::PublishQueue() const {
  detail::BusState& b = *bus_.state();
  return detail::askSnapshot(b.snapshot, b.router.Done());
}

std::vector<DeliveredEvent> Debugger::SubscribeQueue(const Client& c) const {
  checkBus(c);
  const std::shared_ptr<detail::SubscribeState> st = subscribeState(c);
  if (!st) return {};
  return st->queued();
}

std::vector<EventType> Debugger::PublishTypes(const Client& c) const {
  checkBus(c);
  detail::ClientState& cs = *c.state();
  std::vector<EventType> out;
  MutexLock l(cs.mu);
  if (cs.pub) {
    for (const auto& p : *cs.pub) out.push_back(p->typ);
  }
  return out;
}

std::vector<EventType> Debugger::SubscribeTypes(const Client& c) const {
  checkBus(c);
  const std::shared_ptr<detail::SubscribeState> st = subscribeState(c);
  std::vector<EventType> out;
  if (!st) return out;
  MutexLock l(st->outputsMu);
  if (st->outputs) {
    for (const auto& [t, s] : *st->outputs) out.push_back(t);
  }
  return out;
}

Subscriber<RoutedEvent> Debugger::WatchBus() const {
  Chan<RoutedEvent> ch(100);
  // Belongs to no client: without send, call or timer it serves only for its stop signal and its
  // unregister function.
  auto core = std::make_shared<detail::SubscriberCore>();
  Signal stop = core->stop;
  std::function<void()> remove = bus_.state()->routeDebug.add([ch, stop](const RoutedEvent& ev) {
    // With the channel full, the router waits here holding the hook's lock. SubscriberCore::close
    // closes stop before it calls remove, which needs that lock; the reverse order would deadlock.
    Select({OnSend(ch, ev), OnSignal(stop)});
  });
  // remove points into the bus's hook without owning it, so the captured state keeps the hook
  // alive.
  core->unregister = [bus = bus_.state(), remove](EventType) { remove(); };
  return Subscriber<RoutedEvent>(std::move(core), std::move(ch));
}

DebugEvent MakeDebugEvent(int64_t count, const RoutedEvent& ev) {
  DebugEvent d;
  d.Count = count;
  d.Type = std::string(ev.Event.Type.Name());
  d.From = ev.From.Name();
  for (const auto& c : ev.To) d.To.push_back(c.Name());
  std::string raw;
  // On failure the text is replaced whole, so partly written JSON does not reach the record.
  if (Error err = ev.Event.AppendJSON(raw)) raw = "null";
  d.Event = json::RawMessage(raw);
  return d;
}

}  // namespace hollin::eventbus
