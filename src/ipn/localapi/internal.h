// What the route files share.
#pragma once

#include <string>
#include <string_view>

#include "base/http/server.h"
#include "base/json/json.h"
#include "base/record.h"
#include "ipn/localapi/localapi.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::localapi::detail {

// The second JSON error shape: {"Error": text}, or {} when text is empty.
struct resJSON {
  // The key is spelled with a capital E here, while WriteErrorJSON replies with a lower-case
  // "error" key, so a client that matches keys exactly cannot read one shape as the other.
  std::string Error;
  HOLLIN_RECORD(resJSON, "localapi.resJSON", HOLLIN_FIELD(Error, json::OmitEmpty))
};

// Compact, one value per line.
inline json::EncodeOptions lineOptions() {
  // With the newline on, a record whose error is "x" goes out as {"error":"x"} and a line break,
  // so successive values on one stream can be split by line. WriteErrorJSON encodes its body with
  // these options.
  json::EncodeOptions o;
  o.trailingNewline = true;
  return o;
}

// The status goes out ahead of the body, so call this before anything has been written to w, and
// return right after it.
inline void replyError(http::ResponseWriter& w, std::string_view msg, int code) {
  http::ReplyError(w, msg, code);
}

// Writes v and a newline, compact or indented with one tab per level, with the status (0: 200).
template <class T>
void writeJSON(http::ResponseWriter& w, const T& v, bool indent, int status = 0) {
  // The whole value is encoded into a string before w is touched. That is what lets a failed
  // encoding still be answered with a proper error status instead of a cut-off body.
  json::EncodeOptions o;
  if (indent) o.indent = "\t";
  o.trailingNewline = true;
  auto out = json::MarshalWith(v, o);
  if (!out) {
    // Nothing has been sent at this point, so the 500 takes the place of the status the caller
    // asked for.
    replyError(w, out.err().Message(), 500);
    return;
  }
  // With status 0 the header call is skipped and the first write sends the default 200. No
  // Content-Type is set in this function, so a route that wants one has to set it on w before
  // calling, since headers are fixed once the status is out.
  if (status != 0) w.WriteHeader(status);
  (void)net::WriteString(w, *out);
}

// Request counters made by Init.
extern clientmetric::Metric* metricDebugMetricRequests;
// This pointer and its neighbours stay null until Init runs. The Handler constructor calls Init,
// so a route reached through ServeHTTP can use them without a null check.
extern clientmetric::Metric* metricUserMetricRequests;
extern clientmetric::Metric* metricBugReportRequests;

// Route table groups, registered from Init in order.
void registerCert();
// Init calls the group functions after it has assigned the base table, because that assignment
// replaces the whole map. Names must be unique across the groups, as Register aborts on a second
// use of a name.
void registerDebug();
void registerNode();
void registerDrive();
void registerPprof();
void registerServe();
void registerPolicy();
void registerVKA();
// Built routes of the base group.
void serveProfiles(Handler& h, http::ResponseWriter& w, http::Request& r);
// Init stores the addresses of the base-group functions in the route table, so their signatures
// have to stay identical to LocalAPIHandler. What a route needs about the caller or the backend it
// gets through h.
void serveCheckPrefs(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveLoginInteractive(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveLogout(Handler& h, http::ResponseWriter& w, http::Request& r);
void servePrefs(Handler& h, http::ResponseWriter& w, http::Request& r);
void reloadConfig(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveResetAuth(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveShutdown(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveStart(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveStatus(Handler& h, http::ResponseWriter& w, http::Request& r);
// Routes of the node group built here.
void serveWatchIPNBus(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveSetUseExitNodeEnabled(Handler& h, http::ResponseWriter& w, http::Request& r);
void disconnectControl(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveUploadClientMetrics(Handler& h, http::ResponseWriter& w, http::Request& r);
void servePprof(Handler& h, http::ResponseWriter& w, http::Request& r);

// Registered with the debug routes.
void serveDebugDERPRegion(Handler& h, http::ResponseWriter& w, http::Request& r);

// Base-group routes, as table entries.
void serveCertDomains(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveCheckSOMarkInUse(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveDERPMap(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveDNSConfig(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveTaskStacks(Handler& h, http::ResponseWriter& w, http::Request& r);
void servePeerByID(Handler& h, http::ResponseWriter& w, http::Request& r);
void servePing(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveServices(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveSetExpirySooner(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveUserProfile(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveWhoIs(Handler& h, http::ResponseWriter& w, http::Request& r);
// Node-group routes, as table entries.
void serveGetAppcRouteInfo(Handler& h, http::ResponseWriter& w, http::Request& r);
// The table that Init assigns does not list the node-group functions. Declaring one here does not
// make it reachable; its name also has to be entered through Register.
void serveCheckIPForwarding(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveCheckUDPGROForwarding(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveSetUDPGROForwarding(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveUpdateCheck(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveSuggestExitNode(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveSetDNS(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveBugReport(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveDNSOSConfig(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveDNSQuery(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveUserMetrics(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveQueryFeature(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveDial(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveMetrics(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveIDToken(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveSetDeviceAttrs(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveHandlePushMessage(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveSetPushDeviceToken(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveSetGUIVisible(Handler& h, http::ResponseWriter& w, http::Request& r);
void serveLogTap(Handler& h, http::ResponseWriter& w, http::Request& r);

}  // namespace hollin::localapi::detail
