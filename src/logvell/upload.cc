// Construction, the upload task, the upload protocol and shutdown.
#include <random>

#include "base/crypto/random.h"
#include "base/json/json.h"
#include "base/net/errors.h"
#include "base/select.h"
#include "base/strconv.h"
#include "base/zstd/zstd.h"
#include "envknob/envknob.h"
#include "logvell/build_settings.h"
#include "logvell/internal.h"
#include "logvell/logvell.h"
#include "net/netmon/netmon.h"

namespace hollin::logvell {

namespace {

constinit envknob::StringKnob flushDelayKnob("CV_DEBUG_LOGVELL_FLUSHDELAY");
constinit envknob::BoolKnob inTestKnob("IN_CV_TEST");
constinit envknob::BoolKnob debugKnob("CV_DEBUG_LOGVELL");

constexpr size_t kDefaultMaxUploadSize = 256 * 1024;
constexpr Duration kUploadTimeout = std::chrono::seconds(45);
constexpr Duration kMaxRetryWait = std::chrono::minutes(5);

Duration RandomRetryDelay() {
  // At least 30 s, below 60 s.
  return std::chrono::seconds(30) +
         Duration(static_cast<int64_t>(crypto::RandomUint64() % static_cast<uint64_t>(Duration(std::chrono::seconds(30)).count())));
}

void TrimTrailingCommas(std::string& s) {
  while (!s.empty() && s.back() == ',') s.pop_back();
}

}  // namespace

Logger::Logger(LoggerConfig& cfg)
    : stderr_(cfg.Stderr ? std::move(cfg.Stderr) : StderrWriterPtr()),
      stderrLevel_(cfg.StderrLevel),
      httpc_(cfg.HTTPC ? std::move(cfg.HTTPC) : std::make_shared<http::Client>()),
      skipClientTime_(cfg.SkipClientTime),
      buffer_(cfg.Buffer ? std::move(cfg.Buffer) : NewMemoryBuffer(256)),
      maxUploadSize_(cfg.MaxUploadSize > 0 ? static_cast<size_t>(cfg.MaxUploadSize) : kDefaultMaxUploadSize),
      flushDelayFn_(std::move(cfg.FlushDelayFn)),
      clock_(cfg.Clock ? cfg.Clock : &DefaultClock()),
      compressLogs_(cfg.CompressLogs),
      metricsDelta_(std::move(cfg.MetricsDelta)),
      privateID_(cfg.PrivateID),
      includeProcSequence_(cfg.IncludeProcSequence) {
  std::string base = cfg.BaseURL.empty() ? std::string(settings::DefaultBaseURL) : cfg.BaseURL;
  noDestination_ = base.empty();
  if (cfg.IncludeProcID) {
    uint8_t b[4];
    crypto::RandomBytes(b);
    procID_ = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    // Zero means "no process ID" to AppendMetadata, so a random zero is replaced to keep the
    // member present.
    if (procID_ == 0) procID_ = 7;
  }
  std::string knob = flushDelayKnob();
  if (!knob.empty()) {
    auto d = ParseDuration(knob);
    if (d.ok()) {
      Duration v = *d;
      // A valid value in the environment overrides the configured delay; an invalid one is
      // reported and leaves the configured function in place.
      flushDelayFn_ = [v] { return v; };
    } else {
      StderrLogf()("invalid CV_DEBUG_LOGVELL_FLUSHDELAY: %v", d.err());
    }
  } else if (!flushDelayFn_ && inTestKnob()) {
    // A zero delay makes SendLocked wake the upload task on each write, so tests need not wait for
    // the timer.
    flushDelayFn_ = [] { return Duration::zero(); };
  }
  url_ = base + "/c/" + cfg.Collection + "/" + cfg.PrivateID.String();
  if (!cfg.CopyPrivateID.IsZero()) url_ += "?copyId=" + cfg.CopyPrivateID.String();
  writeBuf_.reserve(4096);
  if (cfg.Bus) {
    eventClient_ = cfg.Bus.Client("logvell.Logger");
    // The callback uses this logger, which is why Shutdown closes eventClient_ before anything
    // else.
    eventbus::SubscribeFunc<netmon::ChangeDelta>(eventClient_, [this](const netmon::ChangeDelta& d) {
      OnChangeDelta(d.New && (d.New->HaveV4 || d.New->HaveV6));
    });
  }
  SetSockstatsLabel(LogvellLogger);
  disabled_.store(cfg.Disabled, std::memory_order_relaxed);
  auto [ctx, cancel] = WithCancel(Background());
  uploadCtx_ = ctx;
  uploadCancel_ = cancel;
}

void Logger::Start() {
  // Counted before the task starts, so the destructor's Wait cannot miss it.
  wg_.Add(1);
  GoDedicated("logvell.upload", [this] {
    UploadTask();
    wg_.Done();
  });
  if (debugKnob()) (void)Write("logvell started");
}

std::unique_ptr<Logger> NewLogger(LoggerConfig cfg) {
  std::unique_ptr<Logger> l(new Logger(cfg));
  l->Start();
  return l;
}

Logger::~Logger() {
  // Waits without a time limit for the batch in hand, so an owner who needs a bound calls Shutdown
  // with one first. If a Shutdown has already begun, Close returns at once and the Wait below does
  // the waiting.
  Close();
  wg_.Wait();
  uploadCancel_();
}

void Logger::OnChangeDelta(bool up) {
  Echo(up ? "logvell: internet back up\n" : "logvell: network changed, but is not up\n");
}

void Logger::DrainPending() {
  std::string& batch = drainBuf_;
  batch.clear();
  batch.push_back('[');
  bool haveEntry = false;
  // Tested before each read, so the last record can carry the batch past the limit: with a limit
  // of 262144, a batch of 262000 bytes still takes one more.
  while (batch.size() < maxUploadSize_) {
    size_t mark = batch.size();
    auto r = buffer_->TryReadLine(batch);
    if (!r) {
      // TryReadLine appends straight to the batch, so whatever a failed read left behind is cut
      // off again.
      batch.resize(mark);
      if (Is(r.err(), net::ErrEOF())) {
        // A closed buffer has nothing more: wait for the shutdown rather than spin.
        if (!haveEntry) Select({OnSignal(shutdownStart_), OnDone(uploadCtx_)});
        break;
      }
      Metadata md;
      md.skipClientTime = false;
      md.now = clock_->Now();
      // The read error travels as a record of its own and ends the batch; entries gathered before
      // it are still sent.
      md.errDetail = "reading ringbuffer: " + r.err().Message();
      batch.push_back('{');
      AppendMetadata(batch, md);
      TrimTrailingCommas(batch);
      batch.push_back('}');
      break;
    }
    if (!*r) {
      // An empty buffer ends a batch that has entries; only an empty batch waits for more.
      if (haveEntry) break;
      // Gives back the memory of an earlier large batch before a possibly long wait.
      if (batch.capacity() > 4096) {
        std::string fresh = "[";
        batch.swap(fresh);
      }
      bool stop = false;
      Select({OnRecv(drainWake_), OnSignal(shutdownStart_, [&] { stop = true; }),
              OnDone(uploadCtx_, [&] { stop = true; })});
      if (stop) break;
      continue;
    }
    std::string_view line(batch.data() + mark, batch.size() - mark);
    if (line.empty()) continue;
    // The whole batch is one JSON array, so a single malformed line would spoil the rest. Lines
    // that fail here, such as captured standard error or the memory buffer's note about dropped
    // logs, are wrapped as text records.
    if (line[0] == '{' && json::ValidStrict(line)) {
      batch.push_back(',');
      haveEntry = true;
      continue;
    }
    // line is a view into batch, so it has to be copied before the resize and the append overwrite
    // it.
    std::string raw(line);
    batch.resize(mark);
    if (!explainedRaw_) {
      Echo("RAW-STDERR: ***\n");
      Echo("RAW-STDERR: *** Lines prefixed with RAW-STDERR below bypassed logvell and probably come from a previous run of the program\n");
      Echo("RAW-STDERR: ***\n");
      Echo("RAW-STDERR:\n");
      explainedRaw_ = true;
    }
    Echo("RAW-STDERR: " + raw);
    Metadata md;
    if (metricsDelta_) md.metrics = metricsDelta_();
    AppendTextRecord(batch, md, raw);
    batch.push_back(',');
    haveEntry = true;
  }
  TrimTrailingCommas(batch);
  batch.push_back(']');
}

Logger::Attempt Logger::Upload(std::string_view body, bool compressed, size_t origLen) {
  // An empty Attempt has no error, so UploadTask treats the batch as accepted and goes on.
  if (noDestination_) return {};
  auto [ctx, cancel] = WithTimeout(uploadCtx_, kUploadTimeout, clock_);
  struct Cancel {
    CancelFunc& c;
    ~Cancel() { c(); }
  } cancelAtEnd{cancel};
  auto req = http::NewRequest(ctx, "POST", url_, std::string(body));
  if (!req) Fatal("logvell: cannot build http request: " + req.err().Message());
  if (compressed) {
    (*req)->Header.Set("Content-Encoding", "zstd");
    (*req)->Header.Set("Orig-Content-Length", std::to_string(origLen));
  }
  // An empty value keeps the client from adding its own.
  (*req)->Header.Set("User-Agent", "");
  httpDoCalls_.fetch_add(1, std::memory_order_relaxed);
  const char* note = compressed ? "compressed" : "not-compressed";
  auto resp = httpc_->Do(*req);
  if (!resp) {
    // The URL names the private ID: leave it out of the cause.
    Error cause = resp.err();
    if (const auto* ue = As<http::URLError>(cause)) cause = ue->Unwrap();
    return {Duration::zero(), Errorf("log upload of %d bytes %s failed: %v", body.size(), note, cause)};
  }
  const auto& r = *resp;
  // Only 200 counts as accepted; with another status UploadTask keeps the batch and tries again.
  if (r->StatusCode == 200) {
    (void)r->Body->Close();
    return {};
  }
  Duration retry{0};
  // Only the form in seconds is understood. A date, zero or a negative number leaves retry at 0,
  // and UploadTask then picks a random delay.
  auto ra = ParseInt(r->Header.Get("Retry-After"), 10, 64);
  if (ra.ok() && *ra > 0) retry = std::chrono::seconds(*ra);
  std::string text;
  // Bounds how much of an error page ends up in the message that is echoed.
  net::LimitedReader lr(*r->Body, 1024);
  auto all = net::ReadAll(lr);
  if (all.ok()) text = *all;
  (void)r->Body->Close();
  std::string_view t = text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\n' || t.front() == '\r' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\r' || t.back() == '\t')) t.remove_suffix(1);
  return {retry, Errorf("log upload of %d bytes %s failed %d: %s", body.size(), note, r->StatusCode, t)};
}

void Logger::UploadTask() {
  // Until a pooled framer exists, one encoder for this logger's task: fastest level, small window.
  std::unique_ptr<zstd::Encoder> enc;
  std::string frame;
  for (;;) {
    DrainPending();
    std::string_view body = drainBuf_;
    bool compressed = false;
    size_t origLen = 0;
    // body views either drainBuf_ or frame. Both stay untouched until the next round, so the same
    // bytes can be sent again on each retry. The frame is used only when it saves more than 64
    // bytes: for a body of 300, a frame of 235 is used and one of 236 is not.
    if (compressLogs_ && body.size() > 256) {
      if (!enc) enc = std::make_unique<zstd::Encoder>(zstd::EncoderOptions{.level = 1, .checksum = false, .windowLog = 17});
      frame.clear();
      if (!enc->EncodeAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()), frame) &&
          frame.size() + 64 < body.size()) {
        origLen = body.size();
        body = frame;
        compressed = true;
      }
    }
    int failures = 0;
    Time lastFailure;
    std::string lastEchoed;
    // Two bytes is the empty batch "[]", which is not sent. Cancelling uploadCtx_ ends the retries
    // and gives up the batch.
    while (body.size() > 2 && !uploadCtx_.Done().Closed()) {
      if (ProcessDisabled() || disabled_.load(std::memory_order_acquire)) break;
      Attempt a = Upload(body, compressed, origLen);
      if (!a.err) {
        if (failures > 0) {
          // Measured from the latest failure, not the first. Half a second is added before the
          // cast truncates, so 1.6 s is reported as 2 s.
          Duration since = clock_->Now().Sub(lastFailure);
          Echo(Sprintf("logvell: upload succeeded after %d failures and %s\n", failures,
                       FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(since + std::chrono::milliseconds(500)))));
        }
        break;
      }
      lastFailure = clock_->Now();
      std::string msg = a.err.Message();
      // Repeats of the same failure are echoed once per batch; a changed message is shown again.
      if (msg != lastEchoed) {
        Echo(Sprintf("logvell: upload: %v\n", a.err));
        lastEchoed = std::move(msg);
      }
      Duration wait = a.retryAfter > Duration::zero() ? a.retryAfter : RandomRetryDelay();
      // Applies to the server's wish as well: a Retry-After of 600 seconds waits 300. The sleep is
      // tied to uploadCtx_ alone, so the start of a shutdown does not shorten it.
      if (wait > kMaxRetryWait) wait = kMaxRetryWait;
      (void)clock_->Sleep(wait, uploadCtx_);
      failures++;
    }
    // Checked after each batch, so once a shutdown has begun no further batch is read and
    // remaining records stay in the buffer.
    if (shutdownStart_.Closed() || uploadCtx_.Done().Closed()) {
      shutdownDone_.Close();
      return;
    }
  }
}

Error Logger::Shutdown(const Context& ctx) {
  if (eventClient_) eventClient_.Close();
  {
    // Makes the test and the close one step, so of several concurrent callers exactly one goes on.
    MutexLock lk(shutdownStartMu_);
    if (shutdownStart_.Closed()) return {};
    shutdownStart_.Close();
  }
  Signal watcherDone;
  wg_.Go("logvell.shutdown", [this, ctx, watcherDone] {
    int i = Select({OnSignal(shutdownDone_), OnDone(ctx)});
    // Both events may be ready at once, so a task that has already finished is not cancelled.
    // After cancelling, the wait still lasts until the task has let go of the logger's state.
    if (i == 1 && !shutdownDone_.Closed()) {
      uploadCancel_();
      shutdownDone_.Wait();
    }
    Signal(watcherDone).Close();
    // Runs after the caller of Shutdown has been released, so the logger must stay alive until wg_
    // is done; the destructor waits for that.
    httpc_->CloseIdleConnections();
  });
  (void)Write("logger closing down\n");
  watcherDone.Wait();
  return {};
}

void Logger::Close() { (void)Shutdown(Background()); }

}  // namespace hollin::logvell
