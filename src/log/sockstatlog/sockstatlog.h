// A periodic logger of socket statistics: while enabled, a poll task collects statistics events
// every 100 ms and a log task writes them every 10 s as JSON lines into a log uploader of its own.
// This system collects no socket statistics, so the poll task produces no event.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/http/client.h"
#include "base/record.h"
#include "base/task.h"
#include "logvell/filch/filch.h"
#include "logvell/logvell.h"

namespace hollin::sockstatlog {

// One line: the time, the measured period, whether the interface is cellular, and per label the
// (received, sent) byte deltas.
struct Event {
  int64_t Time = 0;
  int64_t Duration = 0;
  int IsCellularInterface = 0;
  std::map<std::string, std::array<uint64_t, 2>> Stats{};

  HOLLIN_RECORD(Event, "sockstatlog.event", HOLLIN_FIELD(Time, json::Key("t")),
                HOLLIN_FIELD(Duration, json::Key("d")),
                HOLLIN_FIELD(IsCellularInterface, json::Key("c"), json::OmitEmpty),
                HOLLIN_FIELD(Stats, json::Key("s")))
};

class Logger {
 public:
  // logger, filch and tr may be absent; clock null is DefaultClock().
  Logger(Logf logf, std::unique_ptr<logvell::Logger> logger, std::shared_ptr<filch::Filch> filch,
         std::shared_ptr<http::Transport> tr, hollin::Clock* clock = nullptr);
  ~Logger();

  // Starts or stops the two tasks; a request for the current state does nothing.
  void SetLoggingEnabled(bool on);
  Result<size_t> Write(std::string_view b);
  // The public ID of the uploader's stream; empty without one.
  std::string LogID() const;
  void Flush();
  void Shutdown(const Context& ctx);

  // For tests: the queue the poll task fills and the log task drains, and how often the tasks
  // were started.
  const Chan<Event>& EventQueue() const { return eventCh_; }
  int Starts() const { return starts_.load(); }

 private:
  void Poll(Context ctx);
  void LogEvents(Context ctx);

  std::atomic<bool> enabled_{false};
  Mutex mu_;
  CancelFunc cancelFn_ HOLLIN_GUARDED_BY(mu_);
  bool started_ HOLLIN_GUARDED_BY(mu_) = false;
  Chan<Event> eventCh_ = Chan<Event>::Nil();
  Logf logf_;
  std::unique_ptr<logvell::Logger> logger_;
  std::shared_ptr<filch::Filch> filch_;
  std::shared_ptr<http::Transport> tr_;
  hollin::Clock* clock_;
  std::atomic<int> starts_{0};
  WaitGroup wg_;
};

}  // namespace hollin::sockstatlog
