// The DNS service's decision counters (process-wide client metrics).
#pragma once

#include "util/clientmetric/clientmetric.h"

namespace hollin::resolver::metrics {

#define HOLLIN_DNS_COUNTER(fn, name)                                      \
  inline void fn() {                                                      \
    static clientmetric::Metric* const m = clientmetric::NewCounter(name); \
    m->Add(1);                                                            \
  }

HOLLIN_DNS_COUNTER(queryLocal, "dns_query_local")
HOLLIN_DNS_COUNTER(queryLocalErrorClosed, "dns_query_local_error_closed")
HOLLIN_DNS_COUNTER(exitNodeQuery, "dns_exit_node_query")
HOLLIN_DNS_COUNTER(exitNodeErrorName, "dns_exit_node_error_name")
HOLLIN_DNS_COUNTER(exitNodeErrorForward, "dns_exit_node_error_forward")
HOLLIN_DNS_COUNTER(exitNodeErrorResolvconf, "dns_exit_node_error_resolvconf")
HOLLIN_DNS_COUNTER(respondErrorNoQuestion, "dns_query_respond_error_no_question")
HOLLIN_DNS_COUNTER(respondErrorParse, "dns_query_respond_error_parse")
HOLLIN_DNS_COUNTER(respondErrorNotFQDN, "dns_query_respond_error_not_fqdn")
HOLLIN_DNS_COUNTER(quillSuccessName, "dns_query_quill_success_name")
HOLLIN_DNS_COUNTER(quillSuccessReverse, "dns_query_quill_success_reverse")
HOLLIN_DNS_COUNTER(resolveLocal, "dns_resolve_local")
HOLLIN_DNS_COUNTER(resolveLocalErrorOnion, "dns_resolve_local_error_onion")
HOLLIN_DNS_COUNTER(resolveLocalErrorMissing, "dns_resolve_local_error_missing")
HOLLIN_DNS_COUNTER(resolveLocalErrorRefused, "dns_resolve_local_error_refused")
HOLLIN_DNS_COUNTER(resolveLocalOKA, "dns_resolve_local_ok_a")
HOLLIN_DNS_COUNTER(resolveLocalOKAAAA, "dns_resolve_local_ok_aaaa")
HOLLIN_DNS_COUNTER(resolveLocalOKAll, "dns_resolve_local_ok_all")
HOLLIN_DNS_COUNTER(resolveLocalNoA, "dns_resolve_local_no_a")
HOLLIN_DNS_COUNTER(resolveLocalNoAAAA, "dns_resolve_local_no_aaaa")
HOLLIN_DNS_COUNTER(resolveLocalNoAll, "dns_resolve_local_no_all")
HOLLIN_DNS_COUNTER(resolveLocalNotImplType, "dns_resolve_local_not_impl_type")
HOLLIN_DNS_COUNTER(resolveLocalNoRecordType, "dns_resolve_local_no_record_type")
HOLLIN_DNS_COUNTER(reverseMissBonjour, "dns_reverse_miss_bonjour")
HOLLIN_DNS_COUNTER(reverseMissOther, "dns_reverse_miss_other")

HOLLIN_DNS_COUNTER(fwd, "dns_query_fwd")
HOLLIN_DNS_COUNTER(fwdDropBonjour, "dns_query_fwd_drop_bonjour")
HOLLIN_DNS_COUNTER(fwdErrorName, "dns_query_fwd_error_name")
HOLLIN_DNS_COUNTER(fwdErrorNoUpstream, "dns_query_fwd_error_no_upstream")
HOLLIN_DNS_COUNTER(fwdSuccess, "dns_query_fwd_success")
HOLLIN_DNS_COUNTER(fwdErrorContext, "dns_query_fwd_error_context")
HOLLIN_DNS_COUNTER(fwdErrorContextGotError, "dns_query_fwd_error_context_got_error")
HOLLIN_DNS_COUNTER(fwdErrorType, "dns_query_fwd_error_type")

HOLLIN_DNS_COUNTER(fwdTruncated, "dns_query_fwd_truncated")
HOLLIN_DNS_COUNTER(fwdUDP, "dns_query_fwd_udp")
HOLLIN_DNS_COUNTER(fwdUDPWrote, "dns_query_fwd_udp_wrote")
HOLLIN_DNS_COUNTER(fwdUDPDropSrc, "dns_query_fwd_udp_drop_src")
HOLLIN_DNS_COUNTER(fwdUDPErrorWrite, "dns_query_fwd_udp_error_write")
HOLLIN_DNS_COUNTER(fwdUDPErrorServer, "dns_query_fwd_udp_error_server")
HOLLIN_DNS_COUNTER(fwdUDPErrorRefused, "dns_query_fwd_udp_error_refused")
HOLLIN_DNS_COUNTER(fwdUDPErrorTxid, "dns_query_fwd_udp_error_txid")
HOLLIN_DNS_COUNTER(fwdUDPErrorRead, "dns_query_fwd_udp_error_read")
HOLLIN_DNS_COUNTER(fwdUDPSuccess, "dns_query_fwd_udp_success")
HOLLIN_DNS_COUNTER(fwdTCP, "dns_query_fwd_tcp")
HOLLIN_DNS_COUNTER(fwdTCPWrote, "dns_query_fwd_tcp_wrote")
HOLLIN_DNS_COUNTER(fwdTCPErrorWrite, "dns_query_fwd_tcp_error_write")
HOLLIN_DNS_COUNTER(fwdTCPErrorServer, "dns_query_fwd_tcp_error_server")
HOLLIN_DNS_COUNTER(fwdTCPErrorRefused, "dns_query_fwd_tcp_error_refused")
HOLLIN_DNS_COUNTER(fwdTCPErrorTxid, "dns_query_fwd_tcp_error_txid")
HOLLIN_DNS_COUNTER(fwdTCPErrorRead, "dns_query_fwd_tcp_error_read")
HOLLIN_DNS_COUNTER(fwdTCPSuccess, "dns_query_fwd_tcp_success")
HOLLIN_DNS_COUNTER(fwdDoH, "dns_query_fwd_doh")
HOLLIN_DNS_COUNTER(fwdDoHErrorStatus, "dns_query_fwd_doh_error_status")
HOLLIN_DNS_COUNTER(fwdDoHErrorContentType, "dns_query_fwd_doh_error_content_type")
HOLLIN_DNS_COUNTER(fwdDoHErrorTransport, "dns_query_fwd_doh_error_transport")
HOLLIN_DNS_COUNTER(fwdDoHErrorBody, "dns_query_fwd_doh_error_body")

#undef HOLLIN_DNS_COUNTER

}  // namespace hollin::resolver::metrics
