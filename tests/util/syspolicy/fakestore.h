// A scriptable policy store for tests: values and errors per key, lock failures, change notices,
// expiry and a failing close, each capability on its own interface.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "util/syspolicy/source/source.h"

namespace hollin::syspolicytest {

// The mutex guards the values, callback, injected errors and counters, so a test can change them
// while other tasks read. The expiry signal is used without it.
class FakeStore final : public source::Store,
                        public source::Changeable,
                        public source::Expirable,
                        public source::Lockable,
                        public source::Closer {
 public:
  // Has one slot per value type, and each reader looks only at its own. Reading a key as another
  // type gives that slot's default, not a type error.
  struct Entry {
    std::string text;
    std::vector<std::string> list;
    bool b = false;
    uint64_t n = 0;
    Error err;
  };

  // Replaces the whole entry and does not announce it; call Notify afterwards if the change should
  // be seen.
  void Set(const setting::Key& k, Entry e) {
    std::lock_guard lock(mu_);
    values_[k] = std::move(e);
  }
  void SetString(const setting::Key& k, std::string s, Error err = {}) { Set(k, {std::move(s), {}, false, 0, err}); }

  Result<bool> ReadBoolean(const setting::Key& k) override {
    Entry e = Get(k);
    if (e.err) return e.err;
    return e.b;
  }
  // Unlike the other readers, this returns the text along with the error, so a test can script
  // both at once.
  std::pair<std::string, Error> ReadString(const setting::Key& k) override {
    Entry e = Get(k);
    return {e.text, e.err};
  }
  Result<std::vector<std::string>> ReadStringArray(const setting::Key& k) override {
    Entry e = Get(k);
    if (e.err) return e.err;
    return e.list;
  }
  Result<uint64_t> ReadUInt64(const setting::Key& k) override {
    Entry e = Get(k);
    if (e.err) return e.err;
    return e.n;
  }

  // Holds one callback at a time, so registering again replaces it. The returned function uses
  // this store and must not be called after the store is gone.
  Result<std::function<void()>> RegisterChangeCallback(std::function<void()> cb) override {
    std::lock_guard lock(mu_);
    cb_ = std::move(cb);
    return std::function<void()>([this] {
      std::lock_guard l(mu_);
      cb_ = nullptr;
    });
  }
  // Announces a change, as a store would from any task.
  void Notify() {
    // The callback is copied under the lock and called after it is released. It may well read the
    // store again, and calling it with the non-recursive mutex held would deadlock.
    std::function<void()> cb;
    {
      std::lock_guard lock(mu_);
      cb = cb_;
    }
    if (cb) cb();
  }

  Signal Done() override { return expired_; }
  void Expire() { expired_.Close(); }

  // The attempt is counted even when the scripted error makes it fail.
  Error Lock() override {
    std::lock_guard lock(mu_);
    ++locks_;
    return lockErr_;
  }
  void Unlock() override {}
  void FailLock(Error e) {
    std::lock_guard lock(mu_);
    lockErr_ = std::move(e);
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    return closeErr_;
  }
  void FailClose(Error e) {
    std::lock_guard lock(mu_);
    closeErr_ = std::move(e);
  }
  int closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  // Returns a copy, so the caller can use the entry without the lock. A key never set comes back
  // as an entry carrying ErrNoSuchKey, which lets the readers treat missing and failing keys
  // alike.
  Entry Get(const setting::Key& k) {
    std::lock_guard lock(mu_);
    auto it = values_.find(k);
    if (it == values_.end()) return Entry{{}, {}, false, 0, setting::ErrNoSuchKey()};
    return it->second;
  }

  std::mutex mu_;
  std::map<setting::Key, Entry> values_;
  std::function<void()> cb_;
  Signal expired_;
  Error lockErr_, closeErr_;
  int locks_ = 0, closes_ = 0;
};

}  // namespace hollin::syspolicytest
