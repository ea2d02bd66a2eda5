// Policy sources: a store answers typed reads by key; a Reader turns it into snapshots, keeps the
// last one, and tells its sessions when the store announces a change.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/fmt.h"
#include "base/signal.h"
#include "base/task.h"
#include "util/set/set.h"
#include "util/syspolicy/setting/snapshot.h"

namespace hollin::source {

using setting::Key;

class Store {
 public:
  virtual ~Store() = default;
  virtual Result<bool> ReadBoolean(const Key& k) = 0;
  // The text is kept with a failed read, so errors travel beside the value.
  virtual std::pair<std::string, Error> ReadString(const Key& k) = 0;
  virtual Result<std::vector<std::string>> ReadStringArray(const Key& k) = 0;
  virtual Result<uint64_t> ReadUInt64(const Key& k) = 0;
};

// Optional capabilities, found with dynamic_cast.
class Changeable {
 public:
  virtual ~Changeable() = default;
  // Returns the unregister function.
  virtual Result<std::function<void()>> RegisterChangeCallback(std::function<void()> cb) = 0;
};
class Expirable {
 public:
  virtual ~Expirable() = default;
  virtual Signal Done() = 0;  // closed when the store expires
};
class Lockable {
 public:
  virtual ~Lockable() = default;
  virtual Error Lock() = 0;
  virtual void Unlock() = 0;
};
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

const Error& ErrStoreClosed();  // "the policy store has been closed"

// The converter for JSON policy documents (JSON with comments and trailing commas).
extern Error (*const JSONConverter)(std::string_view in, std::string& out);

class Reader;

class ReadingSession {
 public:
  setting::SnapshotRef GetSettings();
  std::pair<setting::SnapshotRef, Error> ReadSettings();
  // A message, or the channel's closing, means re-read.
  const Chan<std::monostate>& PolicyChanged() const { return changed_; }
  void Close();

 private:
  friend class Reader;
  explicit ReadingSession(std::shared_ptr<Reader> r) : reader_(std::move(r)), changed_(1) {}
  void closeInternal();  // under the reader's mutex
  std::shared_ptr<Reader> reader_;
  Chan<std::monostate> changed_;
  set::Handle handle_;
  bool closed_ = false;
};

class Reader : public std::enable_shared_from_this<Reader> {
 public:
  static Result<std::shared_ptr<Reader>> New(std::shared_ptr<Store> store,
                                             std::shared_ptr<const setting::Origin> origin, Logf logf = {});
  ~Reader();

  setting::SnapshotRef GetSettings();
  // A forced re-read; on failure the last snapshot with the error.
  std::pair<setting::SnapshotRef, Error> ReadSettings();
  Result<std::shared_ptr<ReadingSession>> OpenSession();
  Signal Done() const { return done_; }
  // The store is closed and every session's channel too, even when the store's close fails; that
  // error is returned by the one call that ran it.
  Error Close();

  Reader(std::shared_ptr<Store> store, std::shared_ptr<const setting::Origin> origin,
         std::vector<setting::DefinitionRef> settings, Logf logf);

 private:
  friend class ReadingSession;
  std::pair<setting::SnapshotRef, Error> reload(bool force);
  std::pair<setting::RawValue, Error> readValue(const setting::Definition& d);
  void onPolicyChange();

  std::shared_ptr<Store> store_;
  std::shared_ptr<const setting::Origin> origin_;
  std::vector<setting::DefinitionRef> settings_;
  Logf logf_;
  std::function<void()> unregister_;
  Signal done_;
  WaitGroup wg_;
  std::mutex mu_;
  bool closing_ = false;
  bool upToDate_ = false;
  setting::SnapshotRef lastPolicy_;
  set::HandleSet<std::shared_ptr<ReadingSession>> sessions_;
};

class Source {
 public:
  Source(std::string name, setting::PolicyScope scope, std::shared_ptr<Store> store, Logf logf = {});
  const std::string& Name() const { return name_; }
  const setting::PolicyScope& Scope() const { return scope_; }
  Result<std::shared_ptr<Reader>> GetReader();
  // Narrower scopes first: -1 when this one is narrower.
  int Compare(const Source& o) const;
  Error Close();

 private:
  std::string name_;
  setting::PolicyScope scope_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<const setting::Origin> origin_;
  Logf logf_;
  std::mutex mu_;
  bool made_ = false;
  std::shared_ptr<Reader> reader_;
  Error readerErr_;
};

}  // namespace hollin::source
