// Two nodes in the caller's (loopback-only, private) namespace: the network-mode coordination
// server (tests/support/meshcontrol over tests/support/controlserver) and the relay
// (tests/support/derpserver, self-signed, IPv6 off) on threads of this process; peer B as a
// `nodehost` child; node A as a `hollin-host --commands` child loading libpellimod.so. Used by the
// end-to-end tests, the benchmarks and the demonstration.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace hollin::testsupport {

class Mesh {
 public:
  struct Options {
    std::string HostPath;          // hollin-host
    std::string NodehostPath;      // nodehost
    std::string LibPath;           // libpellimod.so
    size_t FileBytes = 20 << 20;   // what B serves as /file (written by the harness)
    bool LoginByURL = false;       // A's start config has no auth key: it waits for an auth-URL GET
    std::vector<std::string> HostEnv;  // extra NAME=VALUE for A's environment
    // The benchmark's direct UDP path: B is started with --direct-udp, the coordination server
    // passes each node's endpoints to its peer, and A's start config names DeviceIP, the address
    // A reports as its own (a non-loopback address of the caller's namespace, where peers reach
    // A's UDP socket). A leaves the relay-only knob unset only when LibPath is a build of the
    // library that does (bench/e2e builds one); the product sets it.
    bool DirectUDP = false;
    std::string DeviceIP = "127.0.0.1";
  };
  // Starts both servers, B (returns once B logged "NODEHOST READY"), then A's process (A not yet
  // started as a node). nullptr and *err on failure (with the logs' tails in *err).
  static std::unique_ptr<Mesh> Start(Options o, std::string* err);
  ~Mesh();  // Close()
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  // One command line to A's stdin; its one reply line (without "\n"); "" after `limit`.
  std::string Command(const std::string& line,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The JSON A's `start <json>` takes (control URL, auth key unless LoginByURL, dir, hostname
  // "node-a").
  std::string StartConfig() const;
  std::string Dir() const;       // the temporary directory (removed by Close)
  std::string BName() const;     // "node-b.hollin.test"
  std::string BIPv4() const;
  std::string BIPv6() const;
  std::string FilePath() const;  // the file B serves as /file
  std::string ALog() const;      // A's output so far (stdout+stderr, library log lines included)
  std::string BLog() const;
  std::vector<std::string> PendingAuthURLs() const;
  int LivePolls() const;         // live map streams at the coordination server
  int RelayConnections() const;  // connections the relay has accepted
  int APid() const;              // A's and B's processes (-1 once ended)
  int BPid() const;
  std::string Diagnostics() const;  // both logs' tails, for failure messages
  void Close();  // `quit` to A (then kill after 10 s), stop B, close servers, remove Dir
  // After Close: empty if A ended with status 0 on `quit` (under the address sanitizer that
  // includes its leak check); else what went wrong and the tail of A's log.
  std::string HostExitProblem() const;

 private:
  struct State;
  Mesh();
  std::unique_ptr<State> s_;
};

}  // namespace hollin::testsupport
