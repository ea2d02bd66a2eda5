// A minimal client of the coordination service's admin API (version 2): URL building, sending
// with a capped reply size, error replies as errors, and creating pre-authorisation keys.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/url.h"
#include "base/record.h"
#include "base/result.h"
#include "base/time.h"

namespace hollin::corvane {

// Must be true before any request is sent; set at load, so always true here.
extern std::atomic<bool> I_Acknowledge_This_API_Is_Unstable;

// Amends an outgoing request (adds credentials).
class AuthMethod {
 public:
  virtual ~AuthMethod() = default;
  virtual Error ModifyRequest(http::Request& req) = 0;
};

struct KeyDeviceCreateCapabilities {
  bool Reusable = false;
  bool Ephemeral = false;
  bool Preauthorized = false;
  std::vector<std::string> Tags;
  HOLLIN_RECORD(KeyDeviceCreateCapabilities, "corvane.KeyDeviceCreateCapabilities",
                HOLLIN_FIELD(Reusable, json::Key("reusable")),
                HOLLIN_FIELD(Ephemeral, json::Key("ephemeral")),
                HOLLIN_FIELD(Preauthorized, json::Key("preauthorized")),
                HOLLIN_FIELD(Tags, json::Key("tags"), json::OmitEmpty))
};
struct KeyDeviceCapabilities {
  KeyDeviceCreateCapabilities Create;
  HOLLIN_RECORD(KeyDeviceCapabilities, "corvane.KeyDeviceCapabilities",
                HOLLIN_FIELD(Create, json::Key("create")))
};
struct KeyCapabilities {
  KeyDeviceCapabilities Devices;
  HOLLIN_RECORD(KeyCapabilities, "corvane.KeyCapabilities",
                HOLLIN_FIELD(Devices, json::Key("devices")))
};
struct Key {
  std::string ID;
  Time Created;
  Time Expires;
  KeyCapabilities Capabilities;
  HOLLIN_RECORD(Key, "corvane.Key", HOLLIN_FIELD(ID, json::Key("id")),
                HOLLIN_FIELD(Created, json::Key("created")),
                HOLLIN_FIELD(Expires, json::Key("expires")),
                HOLLIN_FIELD(Capabilities, json::Key("capabilities")))
};

// An error reply of the API: "Status: %d, Message: %q".
class ErrResponse final : public ErrorImpl {
 public:
  ErrResponse(int status, std::string message) : Status(status), Message_(std::move(message)) {}
  std::string Message() const override;
  int Status;
  std::string Message_;
};

struct Client {
  std::string Network;                // "-": the network of the credentials
  std::shared_ptr<AuthMethod> auth;   // none in this system
  std::string BaseURL;                // empty: the built-in default
  std::shared_ptr<const http::Client> HTTPClient;  // none: a default client
  std::string UserAgent;

  // BaseURL + the clean path "/api/v2/<escaped parts>" (+ "?" + query when not empty).
  std::string BuildURL(const std::vector<std::string>& parts, const http::Values& query = {}) const;
  // BuildURL with "vellnet" and Network in front.
  std::string BuildVellnetURL(const std::vector<std::string>& parts,
                              const http::Values& query = {}) const;
  Result<http::ResponsePtr> Do(http::RequestPtr req) const;
  // (secret, key). An expiry under one second but not zero, or negative, fails before sending.
  Result<std::pair<std::string, Key>> CreateKeyWithExpiry(const Context& ctx,
                                                         const KeyCapabilities& caps,
                                                         Duration expiry) const;

 private:
  // The reply and its body, read up to 10 MiB.
  std::tuple<std::string, http::ResponsePtr, Error> sendRequest(http::RequestPtr req) const;
};

// The error an unsuccessful reply stands for.
Error HandleErrorResponse(std::string_view body, const http::Response& resp);

}  // namespace hollin::corvane
