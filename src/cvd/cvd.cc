/*
 * Builds a registry around an event bus and fills its first slots: the bus, then a health tracker
 * made from that bus. The tracker factory is process-wide state under factoryMu, so it must be
 * installed, by Init or the setter, before a registry is made. The policy and netstack queries
 * read a slot and fall back when it is empty.
 */
#include "cvd/cvd.h"

#include "base/sync.h"
#include "health/health.h"

namespace hollin::cvd {

namespace {
Mutex factoryMu;
HealthTrackerFactory& Factory() HOLLIN_REQUIRES(factoryMu) {
  static HealthTrackerFactory* f = new HealthTrackerFactory;
  return *f;
}
}  // namespace

void SetHealthTrackerFactory(HealthTrackerFactory f) {
  MutexLock l(factoryMu);
  Factory() = std::move(f);
}

void System::Set(const eventbus::Bus& bus) {
  if (!bus) Fatal("unknown type <nil>");
  Bus.Set(bus);
}

void Init() {
  static Once once;
  once.Do([] {
    ipn::Init();
    SetHealthTrackerFactory([](const eventbus::Bus& bus) {
      return std::make_shared<health::Tracker>(health::NewTracker(bus));
    });
  });
}

policyclient::Client& System::PolicyClientOrDefault() const {
  if (auto [c, ok] = PolicyClient.GetOK(); ok && c) return *c;
  return policyclient::Get();
}

bool System::IsNetstack() const {
  MutexLock l(mu_);
  return onlyNetstack_;
}

bool System::IsNetstackRouter() const {
  if (auto [v, ok] = NetstackRouter.GetOK(); ok && v) return true;
  return IsNetstack();
}

std::shared_ptr<System> NewSystem() { return NewSystemWithBus(eventbus::New()); }

std::shared_ptr<System> NewSystemWithBus(const eventbus::Bus& bus) {
  if (!bus) Fatal("nil eventbus");
  auto sys = std::make_shared<System>();
  sys->Set(bus);
  HealthTrackerFactory f;
  {
    // Copied out so that the factory runs without factoryMu held and may itself call
    // SetHealthTrackerFactory.
    MutexLock l(factoryMu);
    f = Factory();
  }
  if (f) {
    // A null tracker is skipped, since Set would abort on it.
    if (auto t = f(bus)) sys->Set(std::move(t));
  }
  return sys;
}

}  // namespace hollin::cvd
