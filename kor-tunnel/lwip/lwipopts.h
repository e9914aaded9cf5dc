// Options of the tunnel's TCP/IP stack (lwIP, compiled by our build).
//
// The stack has no thread of its own (NO_SYS): each tunnel thread drives it
// while holding kor::tunnel::net::StackLock, feeding it packets, pulling its
// output and running its TCP timer (see netstack.cpp). Memory comes from
// malloc, so the pool sizes below are limits, not reservations: an idle
// tunnel costs next to nothing.
#ifndef KOR_LWIPOPTS_H
#define KOR_LWIPOPTS_H

// ---- System interface ----
#define NO_SYS 1
#define LWIP_TIMERS 0  // the tunnel thread runs tcp_tmr and ip_reass_tmr itself
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0

// ---- Memory ----
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
// Pools for a few hundred streams per tunnel (several tunnels may share
// the stack for a short while, during enrollment).
#define MEMP_NUM_TCP_PCB 1024
#define MEMP_NUM_TCP_PCB_LISTEN 4
#define MEMP_NUM_UDP_PCB 512
#define MEMP_NUM_TCP_SEG 65535
#define MEMP_NUM_PBUF 4096
#define MEMP_NUM_REASSDATA 32
#define PBUF_POOL_SIZE 64

// ---- Protocols ----
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
// A packet that is not for the tunnel's own address is never routed on.
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_REASS_MAX_PBUFS 64
#define LWIP_SINGLE_NETIF 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_CHECKSUM_ON_COPY 1

// ---- TCP ----
// The tunnel's MTU is 1380: 40 bytes of IPv4 and TCP headers leave 1340.
#define TCP_MSS 1340
// Receive windows of up to 4 MiB and send buffers of up to 8 MiB per
// connection, with window scaling: the glue starts each at 256 KiB and
// grows it where the path needs it, within a budget for all connections
// (netstack.hpp). A peer's model-based sender keeps about two
// bandwidth-delay products in flight (over 3 MB at 30 MB/s on a 50 ms path;
// a 2 MiB window held a download there back). A sender's buffer also holds
// what the peer SACKed until the holes before it are repaired, two round
// trips and more: our sender keeps at most half of it in flight
// (tcp_bbr.c), so that on a long path with loss a hole does not stop it (a
// 4 MiB buffer, all of it in flight, stalled 50 ms uploads at each one).
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 7
#define TCP_WND (4 * 1024 * 1024)
#define TCP_SND_BUF (8 * 1024 * 1024)
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / TCP_MSS)
#define TCP_SNDLOWAT 32768  // a u16_t in the stack
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 2)
// A window update goes out once the window opened by 32 KiB.
#define TCP_WND_UPDATE_THRESHOLD (32 * 1024)
// Selective acknowledgements towards the peer, and a bounded queue of
// segments that arrived out of order (at most one window per connection).
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_OOSEQ_MAX_BYTES TCP_WND
#define TCP_OOSEQ_MAX_PBUFS 4096
#define TCP_OVERSIZE TCP_MSS
// Timestamps where the peer offers them: every ACK of new data then
// measures the round trip, retransmissions included.
#define LWIP_TCP_TIMESTAMPS 1
#define TCP_LISTEN_BACKLOG 0
#define LWIP_CALLBACK_API 1
#define LWIP_EVENT_API 0
// The TCP timers (delayed ACKs; retransmission, persist, TIME-WAIT) both
// run every 10 ms (the defaults are 250/500 ms). Round trips are measured
// in milliseconds (sys_now() is the time of the tunnel thread's current
// pass) and the retransmission time-out is the smoothed round trip plus
// four deviations, at least 50 ms of them: a Linux peer delays an ACK by
// up to 40 ms. It fires at the millisecond it is due, between ticks too
// (the tunnel thread asks for it, see netstack.hpp). A SYN is sent again after 250, 500, 1000, 2000 ms and then
// every 3 s, so that a lost SYN or SYN-ACK (Linux answers a repeated SYN
// with its SYN-ACK again) delays a connection by a quarter of a second
// rather than by seconds, and a connection made while the tunnel sets up a
// new session keeps trying for about 28 s.
#define TCP_TMR_INTERVAL 10
#define TCP_SLOW_INTERVAL TCP_TMR_INTERVAL
#define TCP_SYN_RTO_MS 250
#define TCP_SYN_RTO_MAX_MS 3000
#define TCP_INITIAL_RTO_MS 1000
#define TCP_RTO_VAR_MIN_MS 50
// The sender paces its segments (at the congestion controller's rate; until
// it has measured one, twice cwnd per round trip) in bursts of at most 2 ms
// of that rate: a whole window sent at once overflows the receive buffer of
// the server's socket on a long path. The connections of one interface
// together stay within one budget, the gain times what they delivered
// together (tcp_path.c). run_timers sends what pacing held back, when
// next_timer said it could go.
#define TCP_PACING 1
// Losses are detected from the peer's SACK blocks and the send times of
// segments (a reordering window tells a late segment from a lost one) and
// repaired as many per round trip as the window allows. The congestion
// controller is model-based (tcp_bbr.c, in the manner of BBR): it paces at
// the bottleneck bandwidth it measures and keeps about two of the path's
// bandwidth-delay products in flight, so that random loss (Wi-Fi) does not
// cut the rate; only heavy loss makes it forget larger bandwidth samples.
#define TCP_CC_BBR 1
// The window is sized for a round trip of at least 2 ms: ACKs come in
// batches through the tunnel; the model's allowance for batched ACKs
// covers the rest. (A larger floor kept several times the path's
// bandwidth-delay product in flight on a 1 ms path, and that queue
// overflowed the server's socket buffer in bursts.)
#define TCP_BBR_CWND_RTT_MIN_MS 2
// The receiver acknowledges at once out-of-order data, a filled hole, a
// pushed segment and every second segment, other data at the next TCP tick
// (at most 10 ms later). Within a batch of received packets (InputBatch in
// netstack.hpp) the ACKs that fall due wait for its end, one per connection,
// unless this many data segments arrived since a connection's last ACK.
#define TCP_ACK_STRETCH_SEGS 16
#define TCP_MAXRTX 12
#define TCP_SYNMAXRTX 12

// ---- Checks and statistics ----
#define LWIP_STATS 0
#define LWIP_NOASSERT_ON_ERROR 0
// LWIP_DEBUG stays undefined: lwIP tests it with #ifdef, and where it is
// defined the stack prints its argument checks, which a peer's packet can
// trip, to the program's standard output.

#endif
