/*
 * Builds contexts as a tree of linked nodes and carries cancellation down it. Making a cancellable
 * context registers its node with the nearest cancellable ancestor, while value nodes only borrow
 * that ancestor. An explicit cancel, a deadline timer or an ended parent all lead to CancelNode,
 * which records the error once, closes the done signal, then ends the children and starts the
 * callbacks. A node's error, maps and timer are guarded by its own mutex, and no two node mutexes
 * are held together.
 */
#include "base/context.h"

#include <unordered_map>

#include "base/clock.h"
#include "base/task.h"

namespace hollin {

namespace {

class DeadlineExceededError final : public ErrorImpl {
 public:
  std::string Message() const override { return "context deadline exceeded"; }
  bool Timeout() const override { return true; }
};

}  // namespace

// Never destroyed: tasks still running at exit may return them.
const Error& ErrCanceled() {
  static const Error* e = new Error(NewError("context canceled"));
  return *e;
}

const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error(std::make_shared<DeadlineExceededError>());
  return *e;
}

namespace detail {

// One registered callback, shared by the canceller's map and the stop function. Whichever sets
// settled first takes fn, so the callback is either started or dropped, never both.
struct AfterFuncEntry {
  std::mutex mu;
  std::function<void()> fn;  // guarded by mu
  bool settled = false;      // guarded by mu; started or stopped
};

// The cancellable part of a context. Lock order: a node's mu is never held while taking another
// node's; cancellation collects children and callbacks under the lock and acts on them after.
struct CancelState {
  std::mutex mu;
  Error err;    // guarded by mu
  Error cause;  // guarded by mu
  std::unordered_map<ContextNode*, std::shared_ptr<ContextNode>> children;               // guarded by mu
  std::unordered_map<AfterFuncEntry*, std::shared_ptr<AfterFuncEntry>> afterFuncs;  // guarded by mu
  Timer timer;  // guarded by mu
  Signal done;
};

// A child owns its parent through parent, and the parent's children map owns the child. Cancelling
// either one breaks that cycle. The raw canceler and registeredIn pointers stay valid because they
// name this node or one on the parent chain.
struct ContextNode {
  std::shared_ptr<ContextNode> parent;
  // This node when it can be cancelled, else the nearest ancestor that can (null: none).
  ContextNode* canceler = nullptr;
  // The canceller this node is registered with as a child.
  ContextNode* registeredIn = nullptr;
  std::optional<Time> deadline;
  // The clock the deadline lives on.
  Clock* deadlineClock = nullptr;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::unique_ptr<CancelState> cancel;
};

// The nearest match wins, so a child's value shadows an ancestor's under the same key. The pointer
// stays valid only as long as the node that holds the value.
const void* ContextValue(const ContextNode* n, const void* key) {
  for (; n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

namespace {

void StartAfterFunc(const std::shared_ptr<AfterFuncEntry>& a) {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> l(a->mu);
    if (a->settled) return;
    a->settled = true;
    fn = std::move(a->fn);
  }
  Go("context.AfterFunc", std::move(fn));
}

// The first caller to set err wins and later ones return early. Children get the same err and the
// resolved cause: a parent cancelled with cause X gives its children ErrCanceled() as Err() and X
// as Cause(). They are passed removeFromParent false because this node's map has already been
// emptied.
void CancelNode(ContextNode* n, const Error& err, const Error& cause, bool removeFromParent) {
  CancelState& cs = *n->cancel;
  std::unordered_map<ContextNode*, std::shared_ptr<ContextNode>> children;
  std::unordered_map<AfterFuncEntry*, std::shared_ptr<AfterFuncEntry>> afterFuncs;
  Timer timer;
  Error c;
  {
    std::lock_guard<std::mutex> l(cs.mu);
    if (cs.err) return;
    cs.err = err;
    cs.cause = cause ? cause : err;
    c = cs.cause;
    children.swap(cs.children);
    afterFuncs.swap(cs.afterFuncs);
    std::swap(timer, cs.timer);
  }
  // Closed only after err and cause are stored, so a task woken by Done() finds both set.
  cs.done.Close();
  timer.Stop();
  for (auto& [p, child] : children) CancelNode(child.get(), err, c, false);
  for (auto& [p, a] : afterFuncs) StartAfterFunc(a);
  if (removeFromParent && n->registeredIn != nullptr) {
    CancelState& ps = *n->registeredIn->cancel;
    std::shared_ptr<ContextNode> self;  // dropped after the lock: it may be the last reference
    std::lock_guard<std::mutex> l(ps.mu);
    // The entry may be missing: a parent ending at the same time has already swapped its map out.
    auto it = ps.children.find(n);
    if (it != ps.children.end()) {
      self = std::move(it->second);
      ps.children.erase(it);
    }
  }
}

}  // namespace
}  // namespace detail

class ContextAccess {
 public:
  static const std::shared_ptr<detail::ContextNode>& Node(const Context& c) { return c.n_; }
  static Context Make(std::shared_ptr<detail::ContextNode> n) { return Context(std::move(n)); }
  static CancelFunc MakeCancel(std::shared_ptr<detail::ContextNode> n) {
    return CancelFunc(std::move(n));
  }
  static const std::shared_ptr<detail::ContextNode>& Node(const CancelFunc& f) { return f.n_; }
};

Error Context::Err() const {
  detail::ContextNode* c = n_ ? n_->canceler : nullptr;
  // Testing done rather than err keeps Err() empty during the short gap in CancelNode between
  // storing err and closing the signal.
  if (c == nullptr || !c->cancel->done.Closed()) return {};
  std::lock_guard<std::mutex> l(c->cancel->mu);
  return c->cancel->err;
}

Error Context::Cause() const {
  detail::ContextNode* c = n_ ? n_->canceler : nullptr;
  if (c == nullptr || !c->cancel->done.Closed()) return {};
  std::lock_guard<std::mutex> l(c->cancel->mu);
  return c->cancel->cause;
}

std::optional<Time> Context::Deadline() const {
  if (!n_) return std::nullopt;
  return n_->deadline;
}

Clock* Context::DeadlineClock() const { return n_ && n_->deadline ? n_->deadlineClock : nullptr; }

bool Context::DeadlinePassed() const {
  if (!n_ || !n_->deadline) return false;
  Clock& c = n_->deadlineClock ? *n_->deadlineClock : DefaultClock();
  // A reading equal to the deadline counts as passed.
  return !c.Now().Before(*n_->deadline);
}

const Signal& Context::Done() const {
  static const Signal* never = new Signal(Signal::Never());
  detail::ContextNode* c = n_ ? n_->canceler : nullptr;
  return c ? c->cancel->done : *never;
}

void CancelFunc::operator()(const Error& cause) const {
  // A task woken by the cancel may destroy this CancelFunc (and the last other handle) at once.
  std::shared_ptr<detail::ContextNode> n = n_;
  if (n) detail::CancelNode(n.get(), ErrCanceled(), cause, true);
}

CancelContext WithCancel(const Context& parent) {
  const auto& pn = ContextAccess::Node(parent);
  auto n = std::make_shared<detail::ContextNode>();
  n->parent = pn;
  n->canceler = n.get();
  n->cancel = std::make_unique<detail::CancelState>();
  if (pn) {
    n->deadline = pn->deadline;
    n->deadlineClock = pn->deadlineClock;
  }
  detail::ContextNode* p = pn ? pn->canceler : nullptr;
  Error perr, pcause;
  if (p != nullptr) {
    // Checking err and registering under one lock leaves no gap: either the parent's cancel finds
    // this child in the map, or the child sees err here and is ended below.
    std::lock_guard<std::mutex> l(p->cancel->mu);
    if (p->cancel->err) {
      perr = p->cancel->err;
      pcause = p->cancel->cause;
    } else {
      p->cancel->children.emplace(n.get(), n);
      n->registeredIn = p;
    }
  }
  // Runs after the parent's lock is released. The node was never registered, so there is nothing
  // to remove.
  if (perr) detail::CancelNode(n.get(), perr, pcause, false);
  return {ContextAccess::Make(n), ContextAccess::MakeCancel(n)};
}

CancelContext WithDeadline(const Context& parent, const Time& t, Clock* clock) {
  Clock& clk = clock ? *clock : DefaultClock();
  // A parent deadline at or before t ends the child first, so no timer is armed. With the parent
  // due at 5s and t at 10s, the child keeps 5s and the parent's clock.
  if (auto pd = parent.Deadline(); pd && !pd->After(t)) return WithCancel(parent);
  CancelContext cc = WithCancel(parent);
  const auto& n = ContextAccess::Node(cc.ctx);
  n->deadline = t;
  n->deadlineClock = &clk;
  const Duration d = t.Sub(clk.Now());
  if (d <= Duration::zero()) {
    detail::CancelNode(n.get(), ErrDeadlineExceeded(), {}, true);
    return cc;
  }
  // The timer holds only a weak reference, so an armed timer does not keep an abandoned context
  // alive.
  std::weak_ptr<detail::ContextNode> weak = n;
  Timer timer = clk.AfterFunc(d, [weak] {
    if (auto n = weak.lock()) detail::CancelNode(n.get(), ErrDeadlineExceeded(), {}, true);
  });
  bool ended = false;
  {
    std::lock_guard<std::mutex> l(n->cancel->mu);
    // The timer may have fired, or the parent ended, before the timer was stored. CancelNode then
    // had no timer to stop, so it is stopped here.
    if (n->cancel->err) {
      ended = true;
    } else {
      n->cancel->timer = timer;
    }
  }
  if (ended) timer.Stop();
  return cc;
}

CancelContext WithTimeout(const Context& parent, Duration d, Clock* clock) {
  Clock& clk = clock ? *clock : DefaultClock();
  // Passes the resolved clock on, so the deadline is computed and timed on the same one even if
  // the default is replaced in between.
  return WithDeadline(parent, clk.Now().Add(d), &clk);
}

// Leaving canceler null cuts the node off from cancellation, while the parent link still lets
// ContextValue walk up.
Context WithoutCancel(const Context& parent) {
  auto n = std::make_shared<detail::ContextNode>();
  n->parent = ContextAccess::Node(parent);
  return ContextAccess::Make(std::move(n));
}

namespace detail {
Context NewValueContext(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  const auto& pn = ContextAccess::Node(parent);
  auto n = std::make_shared<ContextNode>();
  n->parent = pn;
  if (pn) {
    n->canceler = pn->canceler;
    n->deadline = pn->deadline;
    n->deadlineClock = pn->deadlineClock;
  }
  n->key = key;
  n->value = std::move(value);
  return ContextAccess::Make(std::move(n));
}

ContextRegistrations Registrations(const Context& ctx) {
  const auto& node = ContextAccess::Node(ctx);
  ContextNode* c = node ? node->canceler : nullptr;
  if (c == nullptr) return {};
  // Both counts are zero once the context has ended, since CancelNode empties the maps.
  std::lock_guard<std::mutex> l(c->cancel->mu);
  return {c->cancel->children.size(), c->cancel->afterFuncs.size()};
}
}  // namespace detail

// On a context that cannot end, fn is never started, and the first call to the stop function
// returns true.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn) {
  auto a = std::make_shared<detail::AfterFuncEntry>();
  a->fn = std::move(fn);
  const auto& node = ContextAccess::Node(ctx);
  detail::ContextNode* c = node ? node->canceler : nullptr;
  bool registered = false;
  if (c != nullptr) {
    std::lock_guard<std::mutex> l(c->cancel->mu);
    if (!c->cancel->err) {
      c->cancel->afterFuncs.emplace(a.get(), a);
      registered = true;
    }
  }
  if (c != nullptr && !registered) detail::StartAfterFunc(a);
  // Copying node keeps c alive for as long as the stop function exists.
  return [a, node, c]() -> bool {
    // Declared outside the locked scopes so that fn and its captures are destroyed with no mutex
    // held.
    std::function<void()> dropped;
    {
      std::lock_guard<std::mutex> l(a->mu);
      if (a->settled) return false;
      a->settled = true;
      dropped = std::move(a->fn);
    }
    if (c != nullptr) {
      std::lock_guard<std::mutex> l(c->cancel->mu);
      // Does nothing if a cancel has already swapped the map out; settled then makes
      // StartAfterFunc skip the entry.
      c->cancel->afterFuncs.erase(a.get());
    }
    return true;
  };
}

}  // namespace hollin
