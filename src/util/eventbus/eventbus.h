// The node's in-process event bus: components publish typed events through their Client and every
// client subscribed to exactly that type receives them, asynchronously and in one bus-wide order.
//
//   eventbus::Bus bus = eventbus::New();
//   eventbus::Client c = bus.Client("health.Tracker");
//   auto pub = eventbus::Publish<health::Change>(c);
//   auto sub = eventbus::SubscribeFunc<health::Change>(other, [](const health::Change& ch) { ... });
//   pub.Publish(change);
//   ...
//   c.Close(); bus.Close();
//
// Routing. One router task per bus takes published events one at a time (a publisher waits until
// the router has it; the router holds at most 16), and hands each event to the clients subscribed
// to its exact type, in the order their subscriptions were made. Each subscribing client has an
// unbounded queue and, while it holds events, a delivery task that hands them to its subscribers
// one at a time, so a slow subscriber delays only its own client and an idle one holds no thread.
// Every client therefore sees what it receives in the bus's routing order, its own events
// included.
//
// Values. Publish makes one immutable value that every recipient shares: a callback gets a
// `const T&` to it, a channel subscriber gets a copy (so events keep large parts behind
// `shared_ptr<const>`). Type identity is exact: T and shared_ptr<T> are different types, named
// "pkg.T" and "*pkg.T" after the record's HOLLIN_RECORD name.
//
// Handles (Bus, Client, Publisher, Subscriber, SubscriberFunc, Monitor) are copyable and share their
// state; dropping a handle does not close anything, and closing is always explicit and idempotent.
//
// Misuse aborts: subscribing twice to one type on one client, or creating a publisher or subscriber
// on a client its owner closed. A client closed by the bus's Close, or made on a closed bus, is
// harmless instead: its publishers drop what they are given and its subscribers never deliver
// (their Done is already closed), because shutdown may race with work that is still starting.
//
// Lock order: the bus's client-set lock, a client's lock, a subscription's output lock, the bus's
// topics lock; a subscription's queue lock is taken alone. No lock is held across a wait, except
// the routing hook's lock while hook functions run on the router.
//
// A callback still running when its client closes gets 25 s (on the bus's clock) to return; then
// the bus logs that it gives up and lets the callback finish on its own. Owners whose callbacks
// capture `this` must therefore stay alive until such a callback has returned. Events routed to
// a closing client are dropped, so only its Close waits for that callback.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/json/json.h"
#include "base/record.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/task.h"
#include "util/set/set.h"

namespace hollin::eventbus {

// ---- event types ----

// How an event type is written as JSON for the debugging view. Types that have no JSON form
// specialise it.
template <class T>
struct EventJSON {
  static Error Encode(std::string& out, const T& v) { return json::AppendMarshal(out, v); }
};

namespace detail {
struct TypeInfo {
  std::string name;
  Error (*encode)(std::string& out, const void* v);
};
}  // namespace detail

// The identity of an event type. Two identities are equal exactly when the types are; the name is
// for display only.
class EventType {
 public:
  EventType() = default;
  explicit EventType(const detail::TypeInfo* t) : t_(t) {}
  std::string_view Name() const { return t_ ? std::string_view(t_->name) : std::string_view(); }
  std::string String() const { return std::string(Name()); }
  const detail::TypeInfo* info() const { return t_; }
  friend bool operator==(const EventType&, const EventType&) = default;

 private:
  const detail::TypeInfo* t_ = nullptr;
};

template <class T>
EventType TypeOf() {
  static const detail::TypeInfo info{TypeName<T>(), [](std::string& out, const void* v) {
                                       return EventJSON<T>::Encode(out, *static_cast<const T*>(v));
                                     }};
  return EventType(&info);
}

}  // namespace hollin::eventbus

template <>
struct std::hash<hollin::eventbus::EventType> {
  size_t operator()(const hollin::eventbus::EventType& t) const {
    return std::hash<const void*>()(t.info());
  }
};

namespace hollin::eventbus {

// One published value with its type; shared by every recipient.
struct Event {
  EventType Type;
  std::shared_ptr<const void> Value;

  template <class T>
  const T& As() const {
    return *static_cast<const T*>(Value.get());
  }
  // Appends the value's JSON.
  Error AppendJSON(std::string& out) const;
};

namespace detail {
struct BusState;
struct ClientState;
struct SubscribeState;
struct PublisherCore;
struct SubscriberCore;
}  // namespace detail

class Client;
class Monitor;
class Debugger;

// ---- the bus ----

struct BusOptions {
  Logf logf;                // absent: the process's standard logger
  Clock* clock = nullptr;   // the slow-subscriber watchdog and close grace; null: DefaultClock()
  Logf logger() const;
};

class Bus {
 public:
  Bus() = default;

  // A new open client. On a closed bus the client is born closed: its Done is closed and what it
  // hands out is inert.
  eventbus::Client Client(std::string name) const;
  // Stops the router, closes every client (waiting for their delivery tasks), and waits for the
  // bus's tasks except callbacks given up on. Idempotent.
  void Close() const;
  // Takes and releases the topics lock, then the client-set lock: returns only when neither is
  // held by someone else.
  void ProbeLocks() const;
  eventbus::Debugger Debugger() const;

  explicit operator bool() const { return s_ != nullptr; }
  friend bool operator==(const Bus&, const Bus&) = default;

  // Internal.
  explicit Bus(std::shared_ptr<detail::BusState> s) : s_(std::move(s)) {}
  const std::shared_ptr<detail::BusState>& state() const { return s_; }

 private:
  std::shared_ptr<detail::BusState> s_;
};

Bus New();
Bus NewWithOptions(BusOptions opts);

// ---- clients ----

// A watcher task that lives as long as its client (see Client::Monitor).
class Monitor {
 public:
  Monitor() = default;
  // Closes the client, then waits until the watcher has returned. Nothing on a zero handle.
  void Close() const;
  // Waits until the watcher has returned; at once on a zero handle.
  void Wait() const;
  // Closed when the watcher has returned; already closed for a zero handle.
  Signal Done() const;

  // Internal.
  Monitor(std::shared_ptr<detail::ClientState> cli, Signal done);

 private:
  std::shared_ptr<detail::ClientState> cli_;
  Signal done_ = Signal::Never();
};

class Client {
 public:
  Client() = default;

  const std::string& Name() const;
  // Closes the subscription (waiting for the delivery task), then every subscriber and publisher,
  // then Done. Idempotent.
  void Close() const;
  // Closed once Close has finished.
  Signal Done() const;
  // Runs f(client) on a task of its own; the handle closes the client and waits for f.
  eventbus::Monitor Monitor(std::function<void(const Client&)> f) const;

  explicit operator bool() const { return s_ != nullptr; }
  friend bool operator==(const Client&, const Client&) = default;

  // Internal.
  explicit Client(std::shared_ptr<detail::ClientState> s) : s_(std::move(s)) {}
  const std::shared_ptr<detail::ClientState>& state() const { return s_; }

 private:
  std::shared_ptr<detail::ClientState> s_;
};

namespace detail {
using TopicList = std::vector<std::shared_ptr<SubscribeState>>;
}  // namespace detail

// What a publisher hands to the router.
struct PublishedEvent {
  eventbus::Event Event;
  Client From;
  // The subscribers of the type when the publish began, so that a later subscriber never sees it.
  std::shared_ptr<const detail::TopicList> recipients;
};

// An event on its way to one client.
struct DeliveredEvent {
  eventbus::Event Event;
  Client From;
  Client To;
};

// An event as the router routes it, for the debugging view.
struct RoutedEvent {
  eventbus::Event Event;
  Client From;
  std::vector<Client> To;  // in routing order; empty when nobody subscribes the type
};

// ---- internals the templates below need ----

namespace detail {

// A FIFO with an optional bound (capacity 0: unbounded). Entries before start are cleared.
template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity = 0) : capacity_(capacity) {
    if (capacity_ > 0) vals_.reserve(capacity_);
  }
  bool Empty() const { return start_ == vals_.size(); }
  size_t Len() const { return vals_.size() - start_; }
  const T& Peek() const { return vals_[start_]; }
  bool Full() const { return start_ == 0 && !canAppend(); }
  void Add(T v) {
    if (!canAppend()) {
      if (start_ == 0) Fatal("Add on a full queue");
      compact();
    } else if (capacity_ == 0 && start_ >= 64 && start_ * 2 >= vals_.size()) {
      // An unbounded queue that never drains would otherwise keep every cleared entry.
      compact();
    }
    vals_.push_back(std::move(v));
  }
  void Drop() {
    vals_[start_] = T{};
    ++start_;
    if (Empty()) {
      vals_.clear();
      start_ = 0;
    }
  }
  std::vector<T> Snapshot() const {
    return std::vector<T>(vals_.begin() + static_cast<ptrdiff_t>(start_), vals_.end());
  }

 private:
  bool canAppend() const { return capacity_ == 0 || vals_.size() < capacity_; }
  void compact() {
    vals_.erase(vals_.begin(), vals_.begin() + static_cast<ptrdiff_t>(start_));
    start_ = 0;
  }
  std::vector<T> vals_;
  size_t start_ = 0;
  size_t capacity_;
};

// A background task that can be stopped: runs fn(ctx) until ctx ends or fn returns.
struct Worker {
  Context ctx;
  CancelFunc stop;
  Signal stopped;
  void Stop() const { stop(); }
  const Signal& Done() const { return stopped; }
  void Wait() const { stopped.Wait(); }
  void StopAndWait() const {
    Stop();
    Wait();
  }
};

// Functions attached to the router, each under a process-unique ID.
template <class T>
class Hook {
 public:
  // Attaches fn; the returned function detaches it.
  std::function<void()> add(std::function<void(const T&)> fn);
  bool active() const { return n_.load(std::memory_order_acquire) > 0; }
  // Calls every attached function in order, holding the hook's lock.
  void run(const T& v) {
    MutexLock l(mu_);
    for (auto& f : fns_) f.second(v);
  }

 private:
  Mutex mu_;
  std::vector<std::pair<uint64_t, std::function<void(const T&)>>> fns_ HOLLIN_GUARDED_BY(mu_);
  std::atomic<size_t> n_{0};
};

uint64_t NextHookID();

template <class T>
std::function<void()> Hook<T>::add(std::function<void(const T&)> fn) {
  const uint64_t id = NextHookID();
  {
    MutexLock l(mu_);
    fns_.emplace_back(id, std::move(fn));
    n_.store(fns_.size(), std::memory_order_release);
  }
  return [this, id] {
    MutexLock l(mu_);
    std::erase_if(fns_, [id](const auto& f) { return f.first == id; });
    n_.store(fns_.size(), std::memory_order_release);
  };
}

using PublishSnapshot = Chan<Chan<std::vector<PublishedEvent>>>;

struct BusState {
  Worker router;
  Chan<PublishedEvent> write;
  PublishSnapshot snapshot;
  Hook<RoutedEvent> routeDebug;
  Logf logf;
  Clock* clock = nullptr;
  // Every task the bus starts, except callbacks given up on; shared so a task never outlives it.
  std::shared_ptr<WaitGroup> tasks = std::make_shared<WaitGroup>();

  Mutex topicsMu;
  // A list once handed out is never changed: removal stores a copy.
  std::unordered_map<EventType, std::shared_ptr<const TopicList>> topics
      HOLLIN_GUARDED_BY(topicsMu);

  Mutex clientsMu;
  std::optional<set::Set<std::shared_ptr<ClientState>>> clients HOLLIN_GUARDED_BY(clientsMu);

  std::shared_ptr<const TopicList> dest(EventType t);
  bool shouldPublish(EventType t);
  void subscribe(EventType t, const std::shared_ptr<SubscribeState>& s);
  void unsubscribe(EventType t, const SubscribeState* s);
  // Starts fn on a pool task counted in tasks.
  void goTracked(std::string name, std::function<void()> fn);
};

struct ClientState {
  ClientState(std::string n, std::shared_ptr<BusState> b) : name(std::move(n)), bus(std::move(b)) {}
  const std::string name;
  const std::shared_ptr<BusState> bus;
  Mutex mu;
  std::optional<set::Set<std::shared_ptr<PublisherCore>>> pub HOLLIN_GUARDED_BY(mu) =
      set::Set<std::shared_ptr<PublisherCore>>();
  std::shared_ptr<SubscribeState> sub HOLLIN_GUARDED_BY(mu);
  // Closed by the bus (or born on a closed bus): handles made on it are inert, not fatal.
  bool closedByBus HOLLIN_GUARDED_BY(mu) = false;
  Signal stop;

  bool isClosedLocked() const HOLLIN_REQUIRES(mu) { return !pub && !sub; }
  void close(bool byBus);
};

struct PublisherCore {
  std::shared_ptr<ClientState> client;
  Signal stop;
  EventType typ;
  void publish(Event ev);
  void close();
};

// How a subscriber takes the event at the head of its client's queue: a channel subscriber offers
// a copy on its channel; a callback subscriber runs a call on a task of its own.
using MakeSend = std::function<SelectCase(const Event&, std::function<void()> sent)>;
using MakeCall = std::function<std::function<void()>(const Event&)>;

struct SubscriberCore {
  Signal stop;
  std::function<void(EventType)> unregister;
  Logf logf;
  Timer slow;
  EventType typ;
  MakeSend send;  // channel form
  MakeCall call;  // callback form
  void close();
};

// A client's subscriptions and its delivery queue. The delivery task runs only while the queue
// holds events: the router's append starts it when none runs, and it ends when it finds the queue
// empty, so an idle client holds no thread.
struct SubscribeState : std::enable_shared_from_this<SubscribeState> {
  std::shared_ptr<ClientState> client;
  Context ctx;  // ends when the subscription closes
  CancelFunc stop;
  Mutex queueMu;
  Queue<DeliveredEvent> queue HOLLIN_GUARDED_BY(queueMu);
  bool delivering HOLLIN_GUARDED_BY(queueMu) = false;  // a delivery task runs
  bool closing HOLLIN_GUARDED_BY(queueMu) = false;
  WaitGroup deliveries;  // the delivery task, for close
  Mutex outputsMu;
  std::optional<std::unordered_map<EventType, std::shared_ptr<SubscriberCore>>> outputs
      HOLLIN_GUARDED_BY(outputsMu) = std::unordered_map<EventType, std::shared_ptr<SubscriberCore>>();

  // Queues e for delivery, starting the delivery task if none runs; drops it once close began.
  void offer(DeliveredEvent e);
  std::vector<DeliveredEvent> queued();
  void addSubscriber(const std::shared_ptr<SubscriberCore>& s);
  void deleteSubscriber(EventType t, const SubscriberCore* s);
  std::shared_ptr<SubscriberCore> subscriberFor(EventType t);
  void close();
};

// Makes and registers a subscriber of type t on c; op names the operation for the abort text.
// Returns an already-closed, unregistered core when the bus closed the client.
std::shared_ptr<SubscriberCore> NewSubscriber(const Client& c, EventType t, MakeSend send,
                                              MakeCall call, const char* op, const char* file,
                                              int line);
std::shared_ptr<PublisherCore> NewPublisher(const Client& c, EventType t);
bool ShouldPublish(const PublisherCore& p);

}  // namespace detail

// ---- publishing ----

template <class T>
class Publisher {
 public:
  Publisher() = default;
  explicit Publisher(std::shared_ptr<detail::PublisherCore> core) : core_(std::move(core)) {}

  // Hands v to the router and waits until it took it, or until the publisher is closed (then v is
  // dropped). Returns at once on a closed publisher.
  void Publish(T v) const {
    if (!core_ || core_->stop.Closed()) return;
    core_->publish(Event{TypeOf<T>(), std::make_shared<const T>(std::move(v))});
  }
  // Whether an event of this type would reach anyone now (a debug monitor counts).
  bool ShouldPublish() const { return core_ && detail::ShouldPublish(*core_); }
  void Close() const {
    if (core_) core_->close();
  }

 private:
  std::shared_ptr<detail::PublisherCore> core_;
};

// A new publisher of T on c. Aborts with "cannot Publish on a closed client" if c's owner closed it.
template <class T>
Publisher<T> Publish(const Client& c) {
  return Publisher<T>(detail::NewPublisher(c, TypeOf<T>()));
}

// ---- subscribing ----

// The channel form: the component reads Events() until it closes its client.
template <class T>
class Subscriber {
 public:
  Subscriber() = default;
  Subscriber(std::shared_ptr<detail::SubscriberCore> core, Chan<T> read)
      : core_(std::move(core)), read_(std::move(read)) {}

  const Chan<T>& Events() const { return read_; }
  // Closed once the subscriber is closed.
  Signal Done() const { return core_ ? core_->stop : Signal::Never(); }
  void Close() const {
    if (core_) core_->close();
  }

 private:
  std::shared_ptr<detail::SubscriberCore> core_;
  Chan<T> read_ = Chan<T>::Nil();
};

// The callback form: the bus calls the function for each event, one call at a time per client.
template <class T>
class SubscriberFunc {
 public:
  SubscriberFunc() = default;
  explicit SubscriberFunc(std::shared_ptr<detail::SubscriberCore> core) : core_(std::move(core)) {}

  Signal Done() const { return core_ ? core_->stop : Signal::Never(); }
  void Close() const {
    if (core_) core_->close();
  }

 private:
  std::shared_ptr<detail::SubscriberCore> core_;
};

// Subscribes c to T. The slow-subscriber lines name the caller ("pkg/path file.cc:12: ").
template <class T>
Subscriber<T> Subscribe(const Client& c, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE()) {
  Chan<T> read;
  detail::MakeSend send = [read](const Event& ev, std::function<void()> sent) {
    return OnSend(read, ev.As<T>(), std::move(sent));
  };
  auto core = detail::NewSubscriber(c, TypeOf<T>(), std::move(send), nullptr,
                                    "cannot Subscribe on a closed client", file, line);
  return Subscriber<T>(std::move(core), std::move(read));
}

template <class T>
SubscriberFunc<T> SubscribeFunc(const Client& c, std::function<void(const T&)> fn,
                                const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  auto f = std::make_shared<const std::function<void(const T&)>>(std::move(fn));
  detail::MakeCall call = [f](const Event& ev) -> std::function<void()> {
    return [f, v = ev.Value] { (*f)(*static_cast<const T*>(v.get())); };
  };
  auto core = detail::NewSubscriber(c, TypeOf<T>(), nullptr, std::move(call),
                                    "cannot SubscribeFunc on a closed client", file, line);
  return SubscriberFunc<T>(std::move(core));
}

// ---- debugging view ----

// One routed event on a debug event stream.
struct DebugEvent {
  int64_t Count = 0;
  std::string Type;
  std::string From;
  std::vector<std::string> To;
  json::RawMessage Event;
  HOLLIN_RECORD(DebugEvent, "eventbus.DebugEvent", HOLLIN_FIELD(Count), HOLLIN_FIELD(Type),
                HOLLIN_FIELD(From), HOLLIN_FIELD(To), HOLLIN_FIELD(Event))
};

// Makes the stream record for the count-th event read from a WatchBus monitor.
DebugEvent MakeDebugEvent(int64_t count, const RoutedEvent& ev);

// One event type in the bus graph.
struct DebugTopic {
  std::string Name;
  std::string Publisher;
  std::vector<std::string> Subscribers;
  HOLLIN_RECORD(DebugTopic, "eventbus.DebugTopic", HOLLIN_FIELD(Name), HOLLIN_FIELD(Publisher),
                HOLLIN_FIELD(Subscribers))
};

struct DebugTopics {
  std::vector<DebugTopic> Topics;
  HOLLIN_RECORD(DebugTopics, "eventbus.DebugTopics", HOLLIN_FIELD(Topics))
};

class Debugger {
 public:
  explicit Debugger(Bus bus) : bus_(std::move(bus)) {}

  // Every client made on the bus, closed ones included, by name; empty once the bus closed.
  std::vector<Client> Clients() const;
  // A copy of the router's queue, the event being routed first; empty once the router ended.
  std::vector<PublishedEvent> PublishQueue() const;
  // A copy of c's delivery queue, the event being delivered first; empty once c closed.
  std::vector<DeliveredEvent> SubscribeQueue(const Client& c) const;
  // The types of c's open publishers, one entry per publisher.
  std::vector<EventType> PublishTypes(const Client& c) const;
  // The types c subscribes now.
  std::vector<EventType> SubscribeTypes(const Client& c) const;
  // A monitor of every event routed from now on (100 events of room). While one is attached the
  // router waits for room in it, and ShouldPublish is true for every type. Close it when done.
  Subscriber<RoutedEvent> WatchBus() const;

 private:
  void checkBus(const Client& c) const;
  Bus bus_;
};

}  // namespace hollin::eventbus
