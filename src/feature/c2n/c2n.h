// The "c2n" feature: the coordination server's control-to-node requests, which arrive inside ping
// orders, are run through the node's c2n handler and the recorded reply is posted back.
#pragma once

#include "base/fmt.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "vellcfg/map.h"

namespace hollin::c2n {

// Registers "c2n" and, when it is enabled, installs answerC2NPing as the control client's
// HookAnswerC2NPing. Called once at load, after feature::Init.
void Init();

// Runs the HTTP/1 request in pr.Payload through h (bounded by its "C2n-Handler-Timeout" header,
// 60 s when absent) and POSTs the reply in wire form to pr.URL with c. Failures are only logged.
void answerC2NPing(const Logf& logf, const http::HandlerPtr& h, const http::Client& c,
                   const vellcfg::PingRequest& pr);

}  // namespace hollin::c2n
