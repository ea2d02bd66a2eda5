// A control client against the test coordination server, on loopback and a FakeClock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/eventually.h"
#include "base/sync.h"
#include "control/controlclient/controlclient.h"
#include "control/controlclient/mapsession.h"
#include "net/cvdial/cvdial.h"
#include "net/netmon/netmontest/netmontest.h"
#include "support/controlserver/control_server.h"
#include "support/controlserver/machine_api.h"
#include "util/clientmetric/clientmetric.h"
#include "util/eventbus/eventbus.h"

namespace hollin::controlclient::test {

// Every formatted line, thread-safe.
class LogLines {
 public:
  // The returned logger keeps a pointer to this object, so it must not be used after the object is
  // gone. Each line is copied, as the view belongs to the caller.
  Logf logf() {
    return LineLogf([this](std::string_view line) {
      MutexLock l(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> All() {
    MutexLock l(mu_);
    return lines_;
  }
  // Counts lines that contain the needle, not occurrences. It works on a copy, so logging can go
  // on meanwhile.
  int Count(std::string_view needle) {
    int n = 0;
    for (const auto& l : All()) n += l.find(needle) != std::string::npos;
    return n;
  }
  bool Has(std::string_view needle) { return Count(needle) > 0; }

 private:
  Mutex mu_;
  std::vector<std::string> lines_;
};

// Returns 0 for a name that is not registered, so a misspelt name looks like an untouched counter.
// Values are shared by the whole process: compare before and after.
inline int64_t metric(std::string_view name) {
  for (const auto* m : clientmetric::Metrics()) {
    if (m->Name() == name) return m->Value();
  }
  return 0;
}

// Later members are built from earlier ones (api from server, mon from bus, dialer from mon), so
// the declaration order must stay.
struct Fixture {
  testsupport::ControlServer server{testsupport::ControlServer::Options{}};
  testsupport::MachineAPI api{server};
  FakeClock clock;
  eventbus::Bus bus = eventbus::New();
  std::unique_ptr<netmontest::Monitor> mon = netmontest::Monitor::New(bus);
  std::shared_ptr<cvdial::Dialer> dialer = [this] {
    auto d = std::make_shared<cvdial::Dialer>();
    // NewDirect rejects a dialer that has no network monitor.
    d->SetNetMon(mon->Get());
    return d;
  }();
  key::MachinePrivate machineKey = key::NewMachine();
  LogLines log;

  // Each call gives an independent copy, but with the same server, clock, log and machine key.
  // Clients made from it must not outlive the fixture, as they point into it.
  Options options() {
    Options o;
    o.ServerURL = "http://" + server.Addr();
    auto mk = machineKey;
    o.GetMachinePrivateKey = [mk]() -> Result<key::MachinePrivate> { return mk; };
    o.Dialer = dialer;
    o.Clock = &clock;
    o.Logf = log.logf();
    o.Bus = bus;
    vellcfg::Hostinfo hi;
    hi.BackendLogID = "test-backend-log-id";
    hi.Hostname = "node1";
    o.Hostinfo = hi;
    return o;
  }

  std::shared_ptr<Direct> direct(Options o) {
    auto d = Direct::NewDirect(std::move(o));
    // The error text is read only when the check fails; the caller then gets null.
    EXPECT_TRUE(d.ok()) << d.err().Message();
    return d.ok() ? *d : nullptr;
  }
  std::shared_ptr<Direct> direct() { return direct(options()); }

  // Waits for a timer on the fake clock, then moves past it.
  bool AdvanceToTimer(Duration atLeast = Duration(0)) {
    // The client sets its timers from other threads, so one may not exist yet. The test is on the
    // nearest timer: one closer than atLeast keeps this waiting.
    if (!Eventually([&] {
          auto t = clock.NextTimer();
          return t && t->Sub(clock.Now()) >= atLeast;
        })) {
      return false;
    }
    return clock.AdvanceToNext();
  }
  ~Fixture() { server.Close(); }
};

// A map message as the server writes it.
inline std::string selfNodeJSON(const key::NodePublic& k, std::string extra = "") {
  return R"({"ID":1,"StableID":"nSelf","Name":"node1.tail.example.","User":7,"Key":")" + k.String() +
         R"(","Addresses":["100.64.0.1/32"])" + extra + "}";
}
inline std::string peerJSON(int id, std::string ep = "192.0.2.1:41641", std::string name = "") {
  const std::string sid = std::to_string(id);
  if (name.empty()) name = "peer" + sid + ".tail.example.";
  return R"({"ID":)" + sid + R"(,"StableID":"n)" + sid + R"(","Name":")" + name + R"(","User":7,"Key":"nodekey:)" +
         std::string(62, '0') + (id < 10 ? "0" : "") + sid + R"(","Addresses":["100.64.0.)" +
         std::to_string(id + 1) + R"(/32"],"Endpoints":[")" + ep + R"("],"HomeDERP":1})";
}

// Records every full map and delta.
class RecordingUpdater : public NetmapUpdater, public NetmapDeltaUpdater {
 public:
  void UpdateFullNetmap(NetworkMapPtr nm) override {
    MutexLock l(mu);
    maps.push_back(std::move(nm));
  }
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& m) override {
    MutexLock l(mu);
    deltas.push_back(m);
    // A test can set acceptDeltas to false to refuse deltas; they are recorded either way.
    return acceptDeltas;
  }
  size_t Maps() {
    MutexLock l(mu);
    return maps.size();
  }
  size_t Deltas() {
    MutexLock l(mu);
    return deltas.size();
  }
  Mutex mu;
  // Holds a share of each map, which keeps the records in it alive until the list is cleared.
  std::vector<NetworkMapPtr> maps;
  std::vector<std::vector<netmap::NodeMutation>> deltas;
  bool acceptDeltas = true;
};

}  // namespace hollin::controlclient::test
