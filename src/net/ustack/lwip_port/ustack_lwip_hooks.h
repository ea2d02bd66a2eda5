/* The hooks lwIP calls into the user-space stack (see lwipopts.h). Implemented in ustack/core.cc;
 * every one runs under the core lock. */
#ifndef HOLLIN_USTACK_LWIP_HOOKS_H
#define HOLLIN_USTACK_LWIP_HOOKS_H

#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif
struct pbuf;
struct netif;
/* Before the destination check: points the interface at the packet's destination when the
 * stack takes it, or eats the packet (returns 1, having freed it). */
int hollin_ustack_ip4_input(struct pbuf* p, struct netif* inp);
int hollin_ustack_ip6_input(struct pbuf* p, struct netif* inp);
/* The interface for a destination covered by the stack's routes, else NULL. */
struct netif* hollin_ustack_route4(const ip4_addr_t* src, const ip4_addr_t* dest);
struct netif* hollin_ustack_route6(const ip6_addr_t* src, const ip6_addr_t* dest);
/* RFC 6528 initial sequence numbers. */
u32_t hollin_ustack_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip,
                            u16_t remote_port);
/* Before lwIP processes a segment for pcb (any state): notes a connection in loss recovery, for
 * the partial-acknowledgment step after the packet. Returns ERR_OK (0): the segment goes on. */
struct tcp_pcb;
signed char hollin_ustack_tcp_inpacket(struct tcp_pcb* pcb);
/* At the end of tcp_input, in place of its tcp_output: returns 1 when a batch is being input and
 * pcb has nothing to send but an ACK, which then waits for the batch's end (one ACK for all its
 * segments); 0 lets tcp_input send as usual. */
int hollin_ustack_tcp_input_output(struct tcp_pcb* pcb);
void hollin_ustack_assert_core_locked(void);
#ifdef __cplusplus
}
#endif

#endif /* HOLLIN_USTACK_LWIP_HOOKS_H */
