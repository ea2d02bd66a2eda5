// The node-facing endpoints of the test coordination server, written from the protocol: register,
// the streamed map (4-byte little-endian length, then one zstd frame of the JSON the test hands
// in), set-dns, set-device-attr and the ping answers. Replies are scripted per endpoint; requests
// are kept as generic JSON so a misnamed field shows.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/signal.h"
#include "base/json/value.h"
#include "base/sync.h"
#include "support/controlserver/control_server.h"

namespace hollin::testsupport {

struct Reply {
  int Status = 200;
  std::map<std::string, std::string> Header;
  std::string Body;
  bool Hang = false;  // answer nothing until the client gives up
  bool StreamOnly = false;  // a map answer kept for the next streaming request
  // When set, the answer waits until the test closes it (or the client gives up).
  std::optional<Signal> Hold = std::nullopt;
};

class MachineAPI {
 public:
  explicit MachineAPI(ControlServer& s);
  ~MachineAPI();

  // Answers for the next requests, in order; when none is queued the defaults below apply.
  void QueueRegister(Reply r);
  void QueueMap(Reply r);  // a non-200 answer to the next map request
  void QueueSetDNS(Reply r);
  void QueueSetDeviceAttr(Reply r);

  // The register answer when nothing is queued.
  static constexpr const char* kDefaultRegister =
      R"({"User":{"ID":7,"DisplayName":"Alice"},"Login":{"ID":3,"LoginName":"alice@example.test","DisplayName":"Alice A","ProfilePicURL":"https://pic.example.test/a"},"MachineAuthorized":true})";

  // Frames for the streaming map request: JSON text compressed into one frame, or raw bytes
  // written as they are. EndStream ends the current stream (the server returns).
  void SendMap(std::string_view jsonText);
  void SendRawFrame(std::string bytes);
  void EndStream();
  // Streaming requests that have begun (200 sent).
  int StreamsOpened() const;

  // Request bodies by path, as JSON, in arrival order.
  std::vector<json::Value> Requests(std::string_view path) const;
  std::vector<http::Header> RequestHeaders(std::string_view path) const;
  // The node keys of register requests that log out: those asking for an expiry in the past.
  std::vector<std::string> Logouts() const;
  // Bodies of POSTs to /ping-result (plain and Noise), in arrival order.
  std::vector<std::string> PingResults() const;
  int HeadPings() const;

  // "http://127.0.0.1:port" + path, for orders the server sends.
  std::string URL(std::string_view path) const;

 private:
  void serveMap(http::ResponseWriter& w, http::Request& r);
  static void writeReply(http::ResponseWriter& w, const Reply& r);
  std::optional<Reply> pop(std::deque<Reply>& q);

  ControlServer& s_;
  mutable Mutex mu_;
  std::deque<Reply> register_ HOLLIN_GUARDED_BY(mu_), map_ HOLLIN_GUARDED_BY(mu_), setDNS_ HOLLIN_GUARDED_BY(mu_),
      setAttr_ HOLLIN_GUARDED_BY(mu_);
  std::vector<std::string> pingResults_ HOLLIN_GUARDED_BY(mu_);
  int headPings_ HOLLIN_GUARDED_BY(mu_) = 0;
  int streams_ HOLLIN_GUARDED_BY(mu_) = 0;
  // nullopt: end of stream.
  Chan<std::optional<std::string>> frames_ = Chan<std::optional<std::string>>::Unbounded();
};

}  // namespace hollin::testsupport
