// A tracker on a fake clock with a recorder of the Change events it publishes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "health/health.h"
#include "util/eventbus/eventbus.h"

namespace hollin::health::testing {

using namespace std::chrono_literals;

struct Flush {
  int64_t N = 0;
  HOLLIN_RECORD(Flush, "healthtest.Flush", HOLLIN_FIELD(N))
};

template <class F>
bool Eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class Fixture {
 public:
  Fixture() {
    t = NewTracker(bus, &clock);
    watcher_ = bus.Client("healthtest.watcher");
    eventbus::SubscribeFunc<Change>(watcher_, [this](const Change& c) {
      MutexLock l(mu_);
      seen_.push_back(c);
    });
    eventbus::SubscribeFunc<Flush>(watcher_, [this](const Flush& f) { flushed_.store(f.N); });
    flusher_ = bus.Client("healthtest.flusher");
    flush_ = eventbus::Publish<Flush>(flusher_);
  }
  ~Fixture() {
    t = Tracker();
    bus.Close();
  }

  // The Changes published since the last call: a marker published after them arrives after them.
  std::vector<Change> Take() {
    const int64_t n = ++sent_;
    flush_.Publish(Flush{n});
    EXPECT_TRUE(Eventually([&] { return flushed_.load() >= n; }));
    MutexLock l(mu_);
    std::vector<Change> out;
    out.swap(seen_);
    return out;
  }

  // The facts of a running node in a map poll with a connected home relay (region 1,
  // "Frankfurt"), reported before the first state report: no warning is raised.
  void Healthy() {
    t.GotStreamedMapResponse();
    auto m = std::make_shared<vellcfg::DERPMap>();
    vellcfg::DERPRegion r;
    r.RegionID = vellcfg::DERPRegionID(1);
    r.RegionName = "Frankfurt";
    m->Regions = vellcfg::DERPRegionMap{{vellcfg::DERPRegionID(1), r}};
    t.SetDERPMap(m);
    t.SetMagicSockDERPHome(vellcfg::DERPRegionID(1), false);
    t.SetDERPRegionConnectedState(vellcfg::DERPRegionID(1), true);
    t.NoteDERPRegionReceivedFrame(vellcfg::DERPRegionID(1));
    t.SetAnyInterfaceUp(true);
    for (auto f : {ReceiveFunc::IPv4, ReceiveFunc::IPv6, ReceiveFunc::DERP}) {
      t.ReceiveFuncStats(f)->Enter();
    }
    t.SetIPNState("Running", true);
  }

  std::set<std::string> StringSet() {
    auto s = t.Strings();
    return {s.begin(), s.end()};
  }

  FakeClock clock;
  eventbus::Bus bus = eventbus::New();
  Tracker t;

 private:
  eventbus::Client watcher_, flusher_;
  eventbus::Publisher<Flush> flush_;
  Mutex mu_;
  std::vector<Change> seen_;
  std::atomic<int64_t> flushed_{0};
  int64_t sent_ = 0;
};

}  // namespace hollin::health::testing
