// The automatic client: login, map poll and short updates as three routines, reporting to the
// observer through one ordered queue.

#include "control/controlclient/internal.h"
#include "control/controlclient/mapsession.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::controlclient {

namespace {

// Keeps the login state and two cancellable contexts under one mutex, and steers the loops by
// changing that state and then cancelling a context. A loop that wakes reads the state again from
// the top, so a cancelled context means "look again", not "stop"; only a false waitUnpause ends a
// loop. Login success restarts the map context, which starts the poll and also queues a short
// update. Results leave through sendStatus or queueOptional, whose queued calls run on
// observerQueue without mu held. Both take mu themselves, so callers must have released it.
std::atomic<uint64_t> updateGenCounter{0};

struct AutoMetrics {
  clientmetric::Metric* queued = clientmetric::NewCounter("controlclient_auto_status_queued");
  clientmetric::Metric* skippable = clientmetric::NewCounter("controlclient_auto_status_queue_skippable");
  clientmetric::Metric* skipped = clientmetric::NewCounter("controlclient_auto_status_queue_skipped");
};
// The function-local static creates the counters once, on first use, even when several tasks get
// here together.
AutoMetrics& am() {
  static AutoMetrics m;
  return m;
}

// Two empty errors match, an empty and a set one do not, and two separate error objects match when
// their text is the same.
bool sameErr(const Error& a, const Error& b) {
  if (!a || !b) return !a && !b;
  return a == b || a.Message() == b.Message();
}

// Compares the Concise text, the DNS settings and the filter rules, so a difference that shows in
// none of these leaves two maps equal.
bool sameMap(const NetworkMapPtr& a, const NetworkMapPtr& b) {
  if (!a || !b) return !a && !b;
  if (a == b) return true;
  return a->Concise() == b->Concise() && a->DNS == b->DNS && a->PacketFilterRules == b->PacketFilterRules;
}

}  // namespace

bool Status::Equal(const Status& o) const {
  return sameErr(Err, o.Err) && URL == o.URL && LoggedIn == o.LoggedIn && InMapPoll == o.InMapPoll &&
         persist::Equals(Persist.get(), o.Persist.get()) && sameMap(NetMap, o.NetMap);
}

bool Equal(const Status* a, const Status* b) {
  if (!a || !b) return !a && !b;
  return a->Equal(*b);
}

// s1 is dropped only if it is a plain map report that s2 supersedes: no error, no URL, same flags
// and persist record, and a map on both sides. Passing the same object twice gives false, so the
// newest report is never skipped on its own account.
bool canSkipStatus(const Status* s1, const Status* s2) {
  if (!s2 || s1 == s2 || !s1) return false;
  if (s1->Err || !s1->URL.empty()) return false;
  if (!persist::Equals(s1->Persist.get(), s2->Persist.get())) return false;
  if (s1->LoggedIn != s2->LoggedIn || s1->InMapPoll != s2->InMapPoll || s1->URL != s2->URL) return false;
  return s1->NetMap && s2->NetMap;
}

// The map routine's updater: forwards the session's results to the observer.
class mapRoutineState final : public NetmapUpdater,
                              public NetmapDeltaUpdater,
                              public PacketFilterUpdater,
                              public UserProfileUpdater {
 public:
  mapRoutineState(Auto* c, backoff::Backoff* bo) : c(c), bo(bo) {}

  // A full map, not the opening of the poll, is what turns inMapPoll on and clears the backoff.
  // The lock ends before sendStatus, which locks mu again and would drop the map if inMapPoll were
  // still false.
  void UpdateFullNetmap(NetworkMapPtr nm) override {
    bool loggedIn;
    {
      MutexLock l(c->mu);
      c->inMapPoll = true;
      c->expiry = nm ? nm->SelfKeyExpiry() : Time();
      loggedIn = c->loggedIn;
      c->logf("[v1] mapRoutine: netmap received: loggedIn=%v inMapPoll=true", loggedIn);
      bo->Reset();
    }
    if (loggedIn) c->sendStatus("mapRoutine-got-netmap", {}, "", std::move(nm));
  }
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts) override {
    return c->queueOptional<NetmapDeltaUpdater>([muts](NetmapDeltaUpdater* u) { return u->UpdateNetmapDelta(muts); });
  }
  bool UpdatePacketFilter(FilterRulesPtr rules, FilterMatchesPtr matches) override {
    return c->queueOptional<PacketFilterUpdater>(
        [rules, matches](PacketFilterUpdater* u) { return u->UpdatePacketFilter(rules, matches); });
  }
  bool UpdateUserProfiles(const UserProfiles& ups) override {
    return c->queueOptional<UserProfileUpdater>([ups](UserProfileUpdater* u) { return u->UpdateUserProfiles(ups); });
  }

 private:
  Auto* c;
  backoff::Backoff* bo;
};

// Runs one call on the observer's queue and waits for its answer. It returns false when not logged
// in or not in a map poll, when the observer lacks the Updater interface, when the map context
// ends, or when no answer comes within 2 seconds. False therefore does not prove that the call
// never ran.
template <class Updater, class Call>
bool Auto::queueOptional(Call call) {
  bool maySend;
  std::shared_ptr<Observer> obs;
  Context ctx;
  {
    MutexLock l(mu);
    maySend = loggedIn && inMapPoll;
    obs = observer;
    ctx = mapCtx;
  }
  auto* u = dynamic_cast<Updater*>(obs.get());
  if (!maySend || !u) return false;
  auto [tctx, cancel] = WithTimeout(ctx, std::chrono::seconds(2), clock);
  // Room for one value lets the queued call leave its answer even when nobody is waiting any more.
  Chan<bool> result(1);
  // The call owns the observer and its arguments: it may run after this wait gave up.
  observerQueue.Add([obs, u, call, result] { (void)result.TrySend(call(u)); });
  bool ok = false;
  Select({OnRecv(result, [&](std::optional<bool> v) { ok = v.value_or(false); }), OnDone(tctx)});
  cancel();
  return ok;
}

Result<std::shared_ptr<Auto>> Auto::New(Options opts) {
  auto d = Direct::NewDirect(opts);
  if (!d.ok()) return d.err();
  // The constructor is private, which rules out make_shared; shared ownership is still required
  // because sendStatus uses weak_from_this.
  std::shared_ptr<Auto> c(new Auto());
  c->direct = *d;
  c->logf = opts.Logf ? opts.Logf : Discard();
  c->clock = opts.Clock ? opts.Clock : &DefaultClock();
  c->observer = opts.Observer;
  c->shutdownFn = opts.Shutdown;
  c->authBo = backoff::Backoff("authRoutine", c->logf, std::chrono::seconds(30));
  c->mapBo = backoff::Backoff("mapRoutine", c->logf, std::chrono::seconds(30));
  c->updateBo = backoff::Backoff("updateRoutine", c->logf, std::chrono::seconds(30));
  for (auto* bo : {&c->authBo, &c->mapBo, &c->updateBo}) bo->Clock = c->clock;
  {
    // The contexts must exist before SetPaused and Start, since the first cancels them and the
    // routines started by the second wait on them.
    MutexLock l(c->mu);
    auto [actx, acancel] = WithCancel(Background());
    auto [mctx, mcancel] = WithCancel(Background());
    c->authCtx = actx;
    c->authCancel = acancel;
    c->mapCtx = mctx;
    c->mapCancel = mcancel;
  }
  // Pausing before Start makes every routine stop in its first waitUnpause, before any request
  // goes out.
  if (opts.StartPaused) c->SetPaused(true);
  if (!opts.SkipStartForTests) c->Start();
  return c;
}

// The routines hold a bare this pointer, so they must be joined before the members go away. After
// an explicit Shutdown this returns at once.
Auto::~Auto() { Shutdown(); }

void Auto::Start() {
  MutexLock l(mu);
  if (started) return;
  started = true;
  routines.Go("controlclient.authRoutine", [this] { authRoutine(); });
  routines.Go("controlclient.mapRoutine", [this] { mapRoutine(); });
  routines.Go("controlclient.updateRoutine", [this] { updateRoutine(); });
}

// Cancelling wakes whoever holds the old context, and the fresh one serves the next pass. Once
// closed, the cancelled context stays in place so that nothing can start waiting on a live one.
void Auto::cancelAuthCtxLocked() {
  authCancel();
  if (!closed) {
    auto [ctx, cancel] = WithCancel(Background());
    authCtx = ctx;
    authCancel = cancel;
  }
}

void Auto::cancelMapCtxLocked() {
  mapCancel();
  if (!closed) {
    auto [ctx, cancel] = WithCancel(Background());
    mapCtx = ctx;
    mapCancel = cancel;
  }
}

// Pausing cancels both contexts, which ends running requests and sends the loops to waitUnpause.
// Those contexts were already replaced at that point, so resuming only has to release the waiters.
void Auto::SetPaused(bool p) {
  MutexLock l(mu);
  if (p == paused || closed) return;
  logf("setPaused(%v)", p);
  paused = p;
  if (p) {
    cancelMapCtxLocked();
    cancelAuthCtxLocked();
    return;
  }
  for (const auto& w : unpauseWaiters) (void)w.TrySend(true);
  unpauseWaiters.clear();
}

bool Auto::waitUnpause(std::string_view routine) {
  Chan<bool> ch(1);
  {
    MutexLock l(mu);
    if (closed) return false;
    if (!paused) return true;
    // Registering under the same lock as the paused check means a resume cannot slip in between
    // and be missed. The channel's one slot keeps the value if it is sent before Recv starts.
    unpauseWaiters.push_back(ch);
  }
  logf("%s: awaiting unpause", routine);
  return ch.Recv().value_or(false);
}

void Auto::waitRetryAfter(const Context& ctx, std::string_view routine, const rateLimitError& err) {
  // Capping comes before logging because the message reads this field: a server asking for 1 hour
  // is logged and waited for as 5 minutes.
  if (err.retryAfter > std::chrono::minutes(5)) err.retryAfter = std::chrono::minutes(5);
  logf("%s: %s", routine, err.Message());
  Timer t = clock->NewTimer(err.retryAfter);
  Select({OnTimer(t), OnDone(ctx)});
  t.Stop();
}

// Each pass works on a snapshot of the goal and its context. A goal without a URL goes to
// TryLogin; if that yields a URL, the goal is replaced by one holding it, and the next pass waits
// in WaitLoginURL until the login completes or fails.
void Auto::authRoutine() {
  health::Tracker ht = direct->healthTracker();
  for (;;) {
    if (!waitUnpause("authRoutine")) {
      logf("authRoutine: exiting");
      return;
    }
    Context ctx;
    std::shared_ptr<LoginGoal> goal;
    {
      MutexLock l(mu);
      ctx = authCtx;
      goal = loginGoal;
      if (goal) {
        logf("[v1] authRoutine: loggedIn=%v; wantLoggedIn=%v", loggedIn, true);
      } else {
        logf("[v1] authRoutine: loggedIn=%v; goal=nil paused=%v", loggedIn, paused);
      }
    }
    if (!goal) {
      ht.SetAuthRoutineInError({});
      // With nothing to do, the routine sleeps until Login, Logout, a pause or Shutdown cancels
      // this context.
      ctx.Done().Wait();
      logf("[v1] authRoutine: context done.");
      continue;
    }
    {
      MutexLock l(mu);
      urlToVisit = goal->url;
    }
    std::string f;
    Result<std::string> r = std::string();
    if (!goal->url.empty()) {
      f = "WaitLoginURL";
      r = direct->WaitLoginURL(ctx, goal->url);
    } else {
      f = "TryLogin";
      r = direct->TryLogin(ctx, goal->flags);
    }
    if (!r.ok()) {
      Error err = r.err();
      ht.SetAuthRoutineInError(err);
      logf("[v1] %s: %v", f, err);
      // An error seen after cancellation is not reported, as the request was then ended from this
      // side.
      if (!ctx.Err()) sendStatus("authRoutine-report", err, "", nullptr);
      if (const auto* rl = As<rateLimitError>(err)) {
        waitRetryAfter(ctx, "authRoutine", *rl);
      } else {
        authBo.BackOff(ctx, err);
      }
      continue;
    }
    const std::string url = *r;
    if (!url.empty()) {
      if (direct->tainted()) Fatal("tainted client");
      {
        MutexLock l(mu);
        urlToVisit = url;
        // Comparing pointers detects a Login that arrived during the request; its newer goal must
        // not be overwritten by this older URL.
        if (loginGoal == goal) loginGoal = std::make_shared<LoginGoal>(LoginGoal{0, url});
      }
      sendStatus("authRoutine-url", {}, url, nullptr);
      if (url == goal->url) {
        authBo.BackOff(ctx, NewError("login URL not changing"));
      } else {
        authBo.BackOff(ctx, {});
      }
      continue;
    }
    ht.SetAuthRoutineInError({});
    bool met;
    {
      MutexLock l(mu);
      // Success counts only for the goal still in place. If Login or Logout replaced or cleared it
      // meanwhile, loggedIn stays as it was and the next pass handles the new state.
      met = loginGoal == goal;
      if (met) {
        urlToVisit.clear();
        loggedIn = true;
        loginGoal.reset();
      }
    }
    if (met) {
      sendStatus("authRoutine-success", {}, "", nullptr);
      // The map routine may be asleep on the old map context, having seen loggedIn false;
      // cancelling it makes the routine look again and start polling.
      restartMap();
    }
    authBo.BackOff(ctx, {});
  }
}

void Auto::mapRoutine() {
  health::Tracker ht = direct->healthTracker();
  for (;;) {
    if (!waitUnpause("mapRoutine")) {
      logf("mapRoutine: exiting");
      return;
    }
    bool li;
    Context ctx;
    {
      MutexLock l(mu);
      logf("[v1] mapRoutine: loggedIn=%v", loggedIn);
      li = loggedIn;
      ctx = mapCtx;
    }
    if (!li) {
      {
        MutexLock l(mu);
        inMapPoll = false;
      }
      // Not logged in: sleep until restartMap or another cancellation of the map context.
      ctx.Done().Wait();
      logf("[v1] mapRoutine: context done.");
      continue;
    }
    ht.SetOutOfPollNetMap();
    mapRoutineState mrs(this, &mapBo);
    Error err = direct->PollNetMap(ctx, &mrs);
    ht.SetOutOfPollNetMap();
    bool p;
    {
      MutexLock l(mu);
      inMapPoll = false;
      // Read after the poll returns, to tell a poll ended by a pause, which resets the backoff and
      // reports nothing, from one that failed.
      p = paused;
    }
    const rateLimitError* rl = As<rateLimitError>(err);
    if (p) {
      mapBo.Reset();
      logf("mapRoutine: paused");
    } else {
      if (!rl) mapBo.BackOff(ctx, err);
      logf("[v1] %s: %v", "PollNetMap", err);
      if (!ctx.Err()) sendStatus("mapRoutine1", Errorf("%s: %w", "PollNetMap", err), "", nullptr);
    }
    // A rate limit replaces the backoff above rather than adding to it. During a pause the context
    // is already cancelled, so this wait ends at once.
    if (rl) waitRetryAfter(ctx, "mapRoutine", *rl);
  }
}

void Auto::updateRoutine() {
  uint64_t lastDelivered = 0;
  for (;;) {
    if (!waitUnpause("updateRoutine")) {
      logf("updateRoutine: exiting");
      return;
    }
    uint64_t gen;
    Context ctx;
    bool needed;
    {
      MutexLock l(mu);
      // The generation is read before sending. If 7 is read and 8 arrives during the request,
      // lastDelivered becomes 7, 8 differs from it, and the next pass sends again.
      gen = lastUpdateGen;
      ctx = mapCtx;
      needed = gen > 0 && gen != lastDelivered && loggedIn;
    }
    if (!needed) {
      // The map context is watched too, because a login, logout or pause changes what is needed
      // without necessarily writing to updateCh.
      Select({OnRecv(updateCh), OnDone(ctx)});
      continue;
    }
    const Time t0 = clock->Now();
    Error err = direct->SendUpdate(ctx);
    const Duration d = roundMs(clock->Since(t0));
    if (err) {
      if (!ctx.Err()) direct->logger()("lite map update error after %v: %v", d, err);
      if (const auto* rl = As<rateLimitError>(err)) {
        waitRetryAfter(ctx, "updateRoutine", *rl);
      } else {
        updateBo.BackOff(ctx, err);
      }
      continue;
    }
    updateBo.Reset();
    direct->logger()("[v1] successful lite map update in %v", d);
    lastDelivered = gen;
  }
}

void Auto::updateControl() {
  const uint64_t gen = ++updateGenCounter;
  {
    MutexLock l(mu);
    // Numbers are drawn outside the lock, so callers can get here out of order: if 6 is stored
    // first, 5 returns here and the stored value never goes backwards.
    if (gen < lastUpdateGen) return;
    lastUpdateGen = gen;
  }
  (void)updateCh.TrySend(true);
}

// Cancelling the map context also interrupts a short update in flight, since updateRoutine uses
// the same context; the new generation queued at the end makes it send again.
void Auto::restartMap() {
  bool synced;
  {
    MutexLock l(mu);
    cancelMapCtxLocked();
    synced = inMapPoll;
  }
  logf("[v1] restartMap: synced=%v", synced);
  updateControl();
}

void Auto::sendStatus(std::string_view who, Error err, std::string url, NetworkMapPtr nm) {
  bool li, imp, hasGoal;
  {
    MutexLock l(mu);
    if (closed) return;
    li = loggedIn;
    imp = inMapPoll;
    hasGoal = loginGoal != nullptr;
  }
  logf("[v1] sendStatus: %s: loggedIn=%v inMapPoll=%v", who, li, imp);
  PersistPtr p;
  // A map goes out only while logged in and in a poll, and the persist record only along with it.
  // Otherwise the status carries neither.
  if (nm && li && imp) {
    p = direct->GetPersist();
  } else {
    nm = nullptr;
  }
  // A pending goal hides an existing login: with loggedIn true and a new Login under way, the
  // observer sees LoggedIn false.
  auto st = std::make_shared<const Status>(Status{std::move(err), std::move(url), li && !hasGoal, imp, std::move(nm), p});
  if (!observer) return;
  {
    MutexLock l(lastStatusMu);
    // Set before queueing, so older entries still in the queue can see that a newer status exists.
    lastStatus = st;
  }
  am().queued->Add(1);
  // A weak reference keeps queued reports from prolonging the client's life; if it is gone, the
  // report is dropped.
  std::weak_ptr<Auto> weak = weak_from_this();
  std::shared_ptr<Observer> obs = observer;
  std::shared_ptr<controlknobs::Knobs> knobs = direct->knobs();
  observerQueue.Add([weak, st, obs, knobs] {
    std::shared_ptr<Auto> self = weak.lock();
    if (!self) return;
    {
      MutexLock l(self->mu);
      if (self->closed) return;
    }
    std::shared_ptr<const Status> cur;
    {
      MutexLock l(self->lastStatusMu);
      cur = self->lastStatus;
    }
    // With map reports A, B and C queued and otherwise alike, A and B find C as the latest and are
    // skipped, while C finds itself and is delivered.
    if (canSkipStatus(st.get(), cur.get())) {
      am().skippable->Add(1);
      if (!knobs || !knobs->DisableSkipStatusQueue.load()) {
        am().skipped->Add(1);
        return;
      }
    }
    obs->SetControlClientStatus(self.get(), *st);
    MutexLock l(self->lastStatusMu);
    // Lets go of the delivered status and its map, unless a newer status has taken the slot.
    if (self->lastStatus == st) self->lastStatus.reset();
  });
}

void Auto::Login(LoginFlags flags) {
  logf("client.Login(%v)", flags);
  MutexLock l(mu);
  if (closed) return;
  if (direct->tainted()) Fatal("tainted client");
  wantLoggedIn = true;
  loginGoal = std::make_shared<LoginGoal>(LoginGoal{flags, ""});
  // Both contexts are cancelled after the goal is set, so the woken auth routine finds the new
  // goal.
  cancelMapCtxLocked();
  cancelAuthCtxLocked();
}

Error Auto::Logout(const Context& ctx) {
  logf("client.Logout()");
  bool c;
  {
    MutexLock l(mu);
    wantLoggedIn = false;
    // Dropping the goal first keeps a login in progress from succeeding during the logout.
    // loggedIn is cleared only after the server request worked, so a failed logout leaves it
    // unchanged.
    loginGoal.reset();
    c = closed;
    if (direct->tainted()) Fatal("tainted client");
  }
  if (c) return NewError("client closed");
  if (Error e = direct->TryLogout(ctx)) return e;
  {
    MutexLock l(mu);
    loggedIn = false;
    cancelAuthCtxLocked();
    cancelMapCtxLocked();
  }
  sendStatus("authRoutine-wantout", {}, "", nullptr);
  return {};
}

bool Auto::AuthCantContinue() {
  MutexLock l(mu);
  // True when only outside action can help: there is no goal, or the goal waits on a URL the user
  // must visit. A goal without a URL gives false, as TryLogin can still proceed.
  return !loggedIn && (!loginGoal || !loginGoal->url.empty());
}

void Auto::SetHostinfo(const vellcfg::Hostinfo* hi) {
  if (!hi) Fatal("nil Hostinfo");
  // Only a true result from Direct queues an update; the setters below follow the same rule,
  // except SetDiscoPublicKey, which queues one each time.
  if (direct->SetHostinfo(hi)) updateControl();
}

void Auto::SetNetInfo(const vellcfg::NetInfo* ni) {
  if (!ni) Fatal("nil NetInfo");
  if (direct->SetNetInfo(ni)) updateControl();
}

void Auto::SetVKAHead(std::string head) {
  if (direct->SetVKAHead(std::move(head))) updateControl();
}

void Auto::SetIPForwardingBroken(bool broken) {
  if (direct->SetIPForwardingBroken(broken)) updateControl();
}

void Auto::UpdateEndpoints(const std::vector<vellcfg::Endpoint>& eps) {
  if (direct->newEndpoints(&eps)) updateControl();
}

void Auto::SetDiscoPublicKey(const key::DiscoPublic& k) {
  direct->SetDiscoPublicKey(k);
  updateControl();
}

void Auto::Shutdown() {
  {
    MutexLock l(mu);
    // A second caller returns here without waiting for the first to finish.
    if (closed) return;
    logf("client.Shutdown ...");
    closed = true;
    observerQueue.Shutdown();
    authCancel();
    mapCancel();
    // False tells paused routines to exit; without it they would stay in Recv and the Wait below
    // would never return.
    for (const auto& w : unpauseWaiters) (void)w.TrySend(false);
    unpauseWaiters.clear();
  }
  if (shutdownFn) shutdownFn();
  // Must run without mu, which the routines need on their way out, and before Close, because they
  // use direct until they end.
  routines.Wait();
  (void)direct->Close();
  logf("Client.Shutdown done.");
}

}  // namespace hollin::controlclient
