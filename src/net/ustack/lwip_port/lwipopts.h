/* lwIP options of the user-space stack (src/net/ustack). Included by every lwIP file through
 * lwip/opt.h; the values here are the reasons the stack is built from source. */
#ifndef HOLLIN_USTACK_LWIPOPTS_H
#define HOLLIN_USTACK_LWIPOPTS_H

/* NO_SYS=1: only the raw API is used, from any thread, under one core lock that we own
 * (ustack's Core). That keeps every lwIP call a plain function call on the caller's thread: an
 * injected packet is processed where it arrives (no hand-off to a tcpip thread and its mailbox),
 * and we need no sys_arch semaphores, mailboxes or threads. Timers are ours as well
 * (LWIP_TIMERS=0): one thread runs tcp_tmr only while TCP PCBs exist and the reassembly timers
 * only while fragments are pending, so an idle stack never wakes the CPU. */
#define NO_SYS 1
#define LWIP_TIMERS 0
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_ALTCP 0
#define LWIP_CALLBACK_API 1

/* Assertions, and the check that lwIP runs under the core lock, in debug builds only. */
#ifdef NDEBUG
#define LWIP_NOASSERT 1
#else
#define LWIP_ASSERT_CORE_LOCKED() hollin_ustack_assert_core_locked()
#endif
#define LWIP_DEBUG 0
#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0

/* Memory: every pool and the heap come from malloc, so the number of PCBs, segments and pbufs is
 * bounded by the windows and our own limits, not by static arrays. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
/* Through free lists of our own (ustack/core.cc): every packet allocates a segment and a pbuf of
 * nearly MTU size, past the size the C library caches per thread. */
#define mem_clib_malloc hollin_ustack_mem_malloc
#define mem_clib_calloc hollin_ustack_mem_calloc
#define mem_clib_free hollin_ustack_mem_free
#define MEM_ALIGNMENT 8
#define MEM_SIZE (1024 * 1024)
/* Pool sizes only feed lwIP's sanity checks when pools are heap-backed. */
#define PBUF_POOL_SIZE 4096
#define PBUF_POOL_BUFSIZE 1536
#define MEMP_NUM_TCP_PCB 1024
#define MEMP_NUM_TCP_PCB_LISTEN 256
#define MEMP_NUM_UDP_PCB 1024
#define MEMP_NUM_RAW_PCB 8
#define MEMP_NUM_TCP_SEG TCP_SND_QUEUELEN
#define MEMP_NUM_REASSDATA 64
#define MEMP_NUM_FRAG_PBUF 256

/* One point-to-point interface without link layer. */
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_SINGLE_NETIF 0 /* keeps the routing hooks */
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_NETIF_HWADDRHINT 0
#define LWIP_NUM_NETIF_CLIENT_DATA 0

/* Protocols. */
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_RAW 1 /* the flow hooks are raw PCBs: see ustack/core.cc */
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_BROADCAST_PING 0
#define LWIP_MULTICAST_PING 0
#define IP_FORWARD 0
#define IP_OPTIONS_ALLOWED 1
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_REASS_MAXAGE 15
#define IP_REASS_MAX_PBUFS 256
#define IP_DEFAULT_TTL 64
#define IP_SOF_BROADCAST 0
#define IP_SOF_BROADCAST_RECV 0
#define SO_REUSE 1 /* forwarded flows share a local address and port */

/* IPv6 on a point-to-point link: no neighbour discovery state of our own, no MLD, no SLAAC.
 * Addresses are not assigned to the netif at all (the stack keeps its own table); one slot
 * carries the destination of the packet being processed. */
#define LWIP_IPV6_NUM_ADDRESSES 1
#define LWIP_IPV6_SCOPES 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_ADDRESS_LIFETIMES 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_FORWARD 0
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 1
#define IPV6_FRAG_COPYHEADER 1 /* 64-bit pointers do not fit in the fragment header */
#define LWIP_ND6_QUEUEING 0
#define LWIP_ND6_TCP_REACHABILITY_HINTS 0
#define LWIP_ND6_ALLOW_RA_UPDATES 0

/* TCP. A single connection over a 50 ms round trip needs about 1 MB in flight for 150 Mbit/s:
 * windows of 1 MiB with scaling (the 64 KiB window of the Debian binary caps it near
 * 10 Mbit/s). No wider: on a fast path a wider window only lengthens the queues on the way, and
 * every byte in flight is read again when it is acknowledged, by then out of the cache. The
 * MSS is clamped at run time to the interface MTU (1240 for IPv4 and 1220 for IPv6 at the
 * tunnel MTU of 1280); TCP_MSS only bounds it, so a larger MTU works too. */
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 7
#define TCP_WND (1UL * 1024 * 1024)
#define TCP_SND_BUF (1UL * 1024 * 1024)
#define TCP_MSS 1460
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define TCP_SND_QUEUELEN 16384
/* An explicit window update only once a reader has freed a quarter of the window: data ACKs
 * carry the window anyway, and lwIP's default (4 MSS) made every few small reads cost a sealed
 * relay write. */
#define TCP_WND_UPDATE_THRESHOLD (TCP_WND / 4)
#define TCP_SNDLOWAT (32 * 1024)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 2)
#define TCP_OVERSIZE TCP_MSS
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES TCP_WND
#define TCP_OOSEQ_MAX_PBUFS 8192
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_LISTEN_BACKLOG 0 /* attempts in flight are bounded by the forwarder */
#define LWIP_TCP_KEEPALIVE 1
#define LWIP_TCP_TIMESTAMPS 0
/* 100 ms ticks: delayed ACKs wait at most that long, retransmission timing has 200 ms grain. */
#define TCP_TMR_INTERVAL 100
#define TCP_MSL 30000UL /* TIME-WAIT of 60 s, as on Linux */
#define TCP_MAXRTX 12
#define TCP_SYNMAXRTX 6
#define TCP_TTL 64
#define LWIP_TCP_PCB_NUM_EXT_ARGS 0

/* Checksums are computed and checked in software: the peer is a raw packet path. */
#define LWIP_CHECKSUM_CTRL_PER_NETIF 0
#define LWIP_CHECKSUM_ON_COPY 0

/* Hooks into ustack (declared in ustack_lwip_hooks.h, defined in ustack/core.cc). */
#define LWIP_HOOK_FILENAME "ustack_lwip_hooks.h"
#define LWIP_HOOK_IP4_INPUT(p, inp) hollin_ustack_ip4_input((p), (inp))
#define LWIP_HOOK_IP6_INPUT(p, inp) hollin_ustack_ip6_input((p), (inp))
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) hollin_ustack_route4((src), (dest))
#define LWIP_HOOK_IP6_ROUTE(src, dest) hollin_ustack_route6((src), (dest))
#define LWIP_HOOK_TCP_ISN(lip, lport, rip, rport) hollin_ustack_tcp_isn((lip), (lport), (rip), (rport))
#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p) hollin_ustack_tcp_inpacket((struct tcp_pcb*)(pcb))
/* Our patch (batch-acks.patch): nonzero when the stack takes over the output ending tcp_input. */
#define LWIP_HOOK_TCP_INPUT_OUTPUT(pcb) hollin_ustack_tcp_input_output(pcb)

#endif /* HOLLIN_USTACK_LWIPOPTS_H */
