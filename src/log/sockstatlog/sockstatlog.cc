/*
 * Runs two tasks, one polling and one writing queued events as JSON lines, while logging is
 * enabled. SetLoggingEnabled starts both under one cancellable context; turning it off, Shutdown
 * and the destructor cancel that context. Only the last two also wait for the tasks, which use
 * this object's clock, queue and uploader until they return.
 */
#include "log/sockstatlog/sockstatlog.h"

#include "base/json/json.h"
#include "base/select.h"

namespace hollin::sockstatlog {

namespace {
constexpr Duration kPollInterval = std::chrono::milliseconds(100);
constexpr Duration kLogInterval = std::chrono::seconds(10);
// One log period of events plus one second, at one event per poll.
constexpr size_t kQueueSize = 110;
}  // namespace

Logger::Logger(Logf logf, std::unique_ptr<logvell::Logger> logger, std::shared_ptr<filch::Filch> filch,
               std::shared_ptr<http::Transport> tr, hollin::Clock* clock)
    : logf_(std::move(logf)),
      logger_(std::move(logger)),
      filch_(std::move(filch)),
      tr_(std::move(tr)),
      clock_(clock ? clock : &DefaultClock()) {}

Logger::~Logger() {
  {
    MutexLock lk(mu_);
    // cancelFn_ is unset before the first start. started_ stays true afterwards, so this may
    // cancel a context that is already cancelled.
    if (started_) cancelFn_();
  }
  wg_.Wait();
}

void Logger::SetLoggingEnabled(bool on) {
  bool cur = enabled_.load();
  if (cur == on) return;
  // Of several callers asking for the same change at once, the exchange lets one go on, so a
  // change starts one pair of tasks.
  if (!enabled_.compare_exchange_strong(cur, on)) return;
  MutexLock lk(mu_);
  if (!on) {
    // Returns without waiting: the tasks notice the cancellation at their next Select.
    cancelFn_();
    return;
  }
  // Created once and kept, so events still queued when logging stops are written after the next
  // start.
  if (eventCh_.IsNil()) eventCh_ = Chan<Event>(kQueueSize);
  CancelContext cc = WithCancel(Background());
  Context ctx = cc.ctx;
  cancelFn_ = cc.cancel;
  started_ = true;
  starts_++;
  wg_.Go("sockstatlog.poll", [this, ctx] { Poll(ctx); });
  wg_.Go("sockstatlog.log", [this, ctx] { LogEvents(ctx); });
}

void Logger::Poll(Context ctx) {
  Ticker t = clock_->NewTicker(kPollInterval);
  for (;;) {
    bool done = false;
    // No socket statistics are collected here, so a tick makes no event.
    Select({OnDone(ctx, [&] { done = true; }), OnRecv(t.C())});
    if (done) break;
  }
  t.Stop();
}

void Logger::LogEvents(Context ctx) {
  Ticker t = clock_->NewTicker(kLogInterval);
  for (;;) {
    bool done = false;
    Select({OnDone(ctx, [&] { done = true; }), OnRecv(t.C())});
    if (done) break;
    while (auto ev = eventCh_.TryRecv()) {
      auto line = json::Marshal(*ev);
      if (!line) {
        logf_("sockstatlog: error encoding log: %v", line.err());
        continue;
      }
      (void)Write(*line + "\n");
    }
  }
  t.Stop();
}

Result<size_t> Logger::Write(std::string_view b) {
  // Without an uploader the bytes are dropped but reported as fully written, so callers see no
  // error.
  if (!logger_) return b.size();
  return logger_->Write(b);
}

std::string Logger::LogID() const {
  if (!logger_) return {};
  return logger_->PrivateID().Public().String();
}

void Logger::Flush() {
  if (logger_) logger_->StartFlush();
}

void Logger::Shutdown(const Context& ctx) {
  {
    MutexLock lk(mu_);
    if (started_) cancelFn_();
  }
  wg_.Wait();
  if (filch_) (void)filch_->Close();
  if (logger_) (void)logger_->Shutdown(ctx);
  if (tr_) tr_->CloseIdleConnections();
}

}  // namespace hollin::sockstatlog
