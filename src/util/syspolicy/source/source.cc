/*
 * Reads typed settings from a policy store, caches them as a snapshot and tells open sessions when
 * the store reports a change. A change only marks the cache stale and posts a message; the next
 * call for settings does the reading. One mutex guards the cache, the closing flag and the session
 * set. For a store that can expire, a watcher task closes the reader. A source creates its reader
 * on first demand and hands out the same one after that.
 */
#include "util/syspolicy/source/source.h"

#include "base/select.h"
#include "base/time.h"
#include "loosejson/loosejson.h"
#include "util/syspolicy/internal/loggerx/loggerx.h"
#include "util/syspolicy/internal/metrics/metrics.h"

namespace hollin::source {

using setting::RawValue;
using setting::SnapshotRef;
using setting::Type;

const Error& ErrStoreClosed() {
  static const Error& e = *new Error(NewError("the policy store has been closed"));
  return e;
}

// The converter for JSON policy documents: JSON with comments and trailing commas.
Error (*const JSONConverter)(std::string_view, std::string&) = loosejson::Standardize;

namespace {
// Names the reader that this thread is closing as its expiry watcher, so that Close does not wait
// for the thread it runs on.
thread_local const Reader* tlsWatcherOf = nullptr;
}  // namespace

Reader::Reader(std::shared_ptr<Store> store, std::shared_ptr<const setting::Origin> origin,
               std::vector<setting::DefinitionRef> settings, Logf logf)
    : store_(std::move(store)),
      origin_(std::move(origin)),
      settings_(std::move(settings)),
      logf_(logf ? std::move(logf) : loggerx::Standard()) {}

Result<std::shared_ptr<Reader>> Reader::New(std::shared_ptr<Store> store,
                                            std::shared_ptr<const setting::Origin> origin, Logf logf) {
  auto defs = setting::Definitions();
  if (!defs.ok()) return defs.err();
  auto* exp = dynamic_cast<Expirable*>(store.get());
  Signal storeDone = exp != nullptr ? exp->Done() : Signal::Never();
  if (storeDone.Closed()) return ErrStoreClosed();
  auto r = std::make_shared<Reader>(store, origin, std::move(*defs), std::move(logf));
  // The callback is registered before the first read, so a change that arrives during that read is
  // not lost: it waits for the mutex and then clears upToDate_.
  if (auto* ch = dynamic_cast<Changeable*>(store.get())) {
    std::weak_ptr<Reader> weak = r;
    auto unreg = ch->RegisterChangeCallback([weak] {
      if (auto rr = weak.lock()) rr->onPolicyChange();
    });
    if (unreg.ok()) {
      r->unregister_ = std::move(*unreg);
    } else {
      // Without a callback nothing clears upToDate_, so GetSettings keeps serving the cache and
      // only ReadSettings reads anew.
      r->logf_("failed to register %v policy change callback: %v", origin->String(), unreg.err());
    }
  }
  if (auto [snap, err] = r->reload(true); err) {
    if (r->unregister_) r->unregister_();
    r->unregister_ = nullptr;
    return err;
  }
  if (exp != nullptr && !storeDone.IsNever()) {
    // A raw pointer is enough: the destructor waits for this task, and a shared one would keep the
    // reader alive until the store expired.
    Reader* raw = r.get();
    r->wg_.Go("syspolicy.expiry", [raw, storeDone] {
      bool expired = false;
      Select({OnSignal(raw->done_), OnSignal(storeDone, [&] { expired = true; })});
      if (expired) {
        tlsWatcherOf = raw;
        (void)raw->Close();
        tlsWatcherOf = nullptr;
      }
    });
  }
  return r;
}

Reader::~Reader() {
  (void)Close();
  // Close does not wait when it has already been run or runs on the watcher thread, so the wait is
  // repeated here.
  wg_.Wait();
}

SnapshotRef Reader::GetSettings() {
  auto [snap, err] = reload(false);
  if (err) logf_("failed to reload %v policy: %v", origin_->String(), err);
  return snap;
}

std::pair<SnapshotRef, Error> Reader::ReadSettings() { return reload(true); }

std::pair<RawValue, Error> Reader::readValue(const setting::Definition& d) {
  const Key& k = d.GetKey();
  switch (d.GetType()) {
    case Type::Boolean: {
      auto v = store_->ReadBoolean(k);
      return v.ok() ? std::pair{RawValue::Of(*v), Error()} : std::pair{RawValue::Of(false), v.err()};
    }
    case Type::Integer: {
      auto v = store_->ReadUInt64(k);
      return v.ok() ? std::pair{RawValue::Of(*v), Error()} : std::pair{RawValue::Of(uint64_t{0}), v.err()};
    }
    case Type::String: {
      auto [s, err] = store_->ReadString(k);
      return {RawValue::Of(std::move(s)), err};
    }
    case Type::StringList: {
      auto v = store_->ReadStringArray(k);
      return v.ok() ? std::pair{RawValue::Of(std::move(*v)), Error()}
                    : std::pair{RawValue::Of(std::vector<std::string>{}), v.err()};
    }
    case Type::PreferenceOption: {
      auto [s, err] = store_->ReadString(k);
      ptype::PreferenceOption p = ptype::UserDecides;
      if (!err) (void)p.UnmarshalText(s);
      return {RawValue::Of(p), err};
    }
    case Type::Visibility: {
      auto [s, err] = store_->ReadString(k);
      ptype::Visibility v = ptype::VisibleByPolicy;
      if (!err) (void)v.UnmarshalText(s);
      return {RawValue::Of(v), err};
    }
    case Type::Duration: {
      auto [s, err] = store_->ReadString(k);
      // Where a failed Boolean read gives false, a failed duration gives an unset value, which
      // RawItemWith stores as set but holding nothing.
      if (err) return {RawValue(), err};
      auto d2 = ParseDuration(s);
      if (!d2.ok()) return {RawValue(), d2.err()};
      return {RawValue::Of(*d2), Error()};
    }
    default:
      return {RawValue(), Errorf("%w: unsupported setting type: %v", setting::ErrTypeMismatch(),
                                 setting::String(Type::Invalid))};
  }
}

std::pair<SnapshotRef, Error> Reader::reload(bool force) {
  std::lock_guard lock(mu_);
  // After closing, even a forced read returns the last snapshot without an error; store_ may be
  // null by then.
  if (closing_ || (upToDate_ && !force)) return {lastPolicy_, Error()};
  auto* lockable = dynamic_cast<Lockable*>(store_.get());
  if (lockable != nullptr) {
    if (Error e = lockable->Lock()) return {lastPolicy_, e};
  }
  upToDate_ = true;
  syspolicy::metrics::Reset(*origin_);
  setting::ItemMap items;
  for (const auto& d : settings_) {
    if (!origin_->GetScope().IsConfigurableSetting(*d)) continue;
    auto [v, err] = readValue(*d);
    // Settings the store lacks get no item, so GetErr answers "not configured" for them; other
    // errors are kept in the item.
    if (err && (Is(err, setting::ErrNoSuchKey()) || Is(err, setting::ErrNotConfigured()))) {
      syspolicy::metrics::ReportNotConfigured(*origin_, *d);
      continue;
    }
    if (err) {
      syspolicy::metrics::ReportError(*origin_, *d, err);
    } else {
      syspolicy::metrics::ReportConfigured(*origin_, *d, v);
    }
    items.insert_or_assign(d->GetKey(), setting::RawItemWith(std::move(v), err, origin_));
  }
  auto snap = setting::NewSnapshot(&items, *origin_);
  // Equal items keep the old snapshot object, so holders see the same pointer when a change
  // altered nothing.
  if (!lastPolicy_ || !setting::EqualItems(lastPolicy_.get(), snap.get())) lastPolicy_ = std::move(snap);
  if (lockable != nullptr) lockable->Unlock();
  return {lastPolicy_, Error()};
}

void Reader::onPolicyChange() {
  std::lock_guard lock(mu_);
  upToDate_ = false;
  // The channel holds one message; a failed send means one is already waiting, so several changes
  // become one wake-up.
  for (auto& [h, s] : sessions_) (void)s->changed_.TrySend(std::monostate{});
}

Result<std::shared_ptr<ReadingSession>> Reader::OpenSession() {
  // make_shared cannot reach the private constructor, hence new. Once added to sessions_, the
  // session and the reader hold each other until one of them is closed.
  auto s = std::shared_ptr<ReadingSession>(new ReadingSession(shared_from_this()));
  std::lock_guard lock(mu_);
  if (closing_) return ErrStoreClosed();
  s->handle_ = sessions_.Add(s);
  return s;
}

Error Reader::Close() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return {};
    closing_ = true;
  }
  // The unregistering and the store's close run without mu_, since onPolicyChange takes it.
  // closing_ already keeps out new reloads, and taking the mutex to set it waited for a running
  // one.
  if (unregister_) unregister_();
  unregister_ = nullptr;
  Error err;
  if (auto* c = dynamic_cast<Closer*>(store_.get())) err = c->Close();
  done_.Close();
  {
    std::lock_guard lock(mu_);
    store_.reset();
    for (auto& [h, s] : sessions_) s->closeInternal();
    sessions_ = {};
  }
  if (tlsWatcherOf != this) wg_.Wait();
  return err;
}

SnapshotRef ReadingSession::GetSettings() { return reader_->GetSettings(); }
std::pair<SnapshotRef, Error> ReadingSession::ReadSettings() { return reader_->ReadSettings(); }

void ReadingSession::closeInternal() {
  if (closed_) return;
  closed_ = true;
  changed_.Close();
}

void ReadingSession::Close() {
  std::lock_guard lock(reader_->mu_);
  // This drops the reader's reference, so the caller must hold its own for closeInternal to run on
  // a live session.
  reader_->sessions_.Delete(handle_);
  closeInternal();
}

Source::Source(std::string name, setting::PolicyScope scope, std::shared_ptr<Store> store, Logf logf)
    : name_(std::move(name)),
      scope_(std::move(scope)),
      store_(std::move(store)),
      origin_(std::make_shared<const setting::Origin>(scope_, name_)),
      logf_(std::move(logf)) {}

Result<std::shared_ptr<Reader>> Source::GetReader() {
  std::lock_guard lock(mu_);
  if (!made_) {
    // Set before the attempt, so a failure is remembered too and returned to later callers.
    made_ = true;
    auto r = Reader::New(store_, origin_, logf_);
    if (r.ok()) {
      reader_ = *r;
    } else {
      readerErr_ = r.err();
    }
  }
  if (readerErr_) return readerErr_;
  return reader_;
}

int Source::Compare(const Source& o) const {
  // Only the scope's kind counts, the greater one first: 2 against 0 gives -1, and two scopes of
  // one kind tie whatever their user.
  if (scope_.Kind() > o.scope_.Kind()) return -1;
  if (scope_.Kind() < o.scope_.Kind()) return 1;
  return 0;
}

Error Source::Close() {
  std::shared_ptr<Reader> r;
  {
    std::lock_guard lock(mu_);
    if (!made_) {
      // With no reader made yet, this makes a later GetReader fail instead of opening a reader on
      // a closed store.
      made_ = true;
      readerErr_ = ErrStoreClosed();
    }
    r = reader_;
  }
  if (r) return r->Close();
  if (auto* c = dynamic_cast<Closer*>(store_.get())) return c->Close();
  return {};
}

}  // namespace hollin::source
