// TCP: the connection states, the connection-socket part every stream
// socket over IP shares, the TCP connection record, the lookup tables of
// connection-oriented sockets and the local-port rules.
#pragma once

#include "net/inet_sock.h"
#include "net/route.h"
#include "net/secure_seq.h"
#include "nolvo/errno.h"
#include "nolvo/hrtimer.h"
#include "nolvo/list.h"
#include "nolvo/list_nulls.h"
#include "nolvo/rbtree.h"
#include "nolvo/rcupdate.h"
#include "nolvo/siphash.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/types.h"

// ---- states ------------------------------------------------------------------------------------------------

inline constexpr int IPPROTO_TCP_NUM = 6;
inline constexpr int SOL_TCP_LEVEL = 6;

inline constexpr u8 TCP_SYN_SENT_STATE = 2;
inline constexpr u8 TCP_SYN_RECV_STATE = 3;
inline constexpr u8 TCP_FIN_WAIT1 = 4;
inline constexpr u8 TCP_FIN_WAIT2 = 5;
inline constexpr u8 TCP_CLOSE_WAIT_STATE = 8;
inline constexpr u8 TCP_LAST_ACK = 9;
inline constexpr u8 TCP_CLOSING = 11;

// Bit mask of the states that full sockets take (every state but 6 and 12).
inline constexpr u32 TCP_FULLSOCK_MASK = 0xFFFFEFBFu;

// ---- the connection-socket part ----------------------------------------------------------------------------

struct request_sock;
struct bind_bucket;
struct iov_iter;
struct ipv6_tx_options;

// The listener's queue of finished children waiting for accept.
struct request_sock_queue {
  spinlock_t rskq_lock;
  u8 defer_accept;
  u32 synflood_warned;
  int qlen;
  int young;
  struct request_sock *accept_head;
  struct request_sock *accept_tail;
  struct {
    spinlock_t lock;
    struct request_sock *rskq_rst_head;
    struct request_sock *rskq_rst_tail;
    int qlen;
    int max_qlen;
    void *ctx;
  } fastopenq;
};

struct tcp_req_family_ops;

// A request record: what a listener keeps of a connection being set up,
// and the link of a ready child on the accept queue.
struct request_sock {
  struct sock_common common;         // the 4-tuple, state 12
  struct request_sock *next_in_queue;
  struct sock *req_listener;
  u8 num_retrans;
  u8 syncookie : 1, num_timeout : 7;
  struct wheel_timer req_timer;
  const struct request_sock_kind *req_ops;
  const struct tcp_req_family_ops *req_af_ops;  // its family's SYN-ACK sender (none for a cookie's request)
  struct sock *req_child;
  void *req_saved_syn;
  u8 req_acked : 1;                  // the final ACK came while TCP_DEFER_ACCEPT held the request back
  u8 fastopen_listener : 1;          // made by a Fast Open SYN: its child exists, its handshake is not done
  int ir_iif;                        // the interface the SYN came in on
  u32 req_mark;
  struct ip_option_info *req_opt;    // the SYN's IP options reversed for the reply, or none
  struct skbuff *req_pktopts;        // IPv6: the SYN kept for the options its listener asked for, or none
  struct ipv6_tx_options *req_ipv6_opt;  // IPv6: the request's own option headers (kfree'd block), or none
  // What TCP negotiates for the connection being set up.
  u16 req_mss;                       // the SYN's MSS option, clamped
  u8 req_snd_wscale : 4, req_rcv_wscale : 4;
  u8 req_tstamp_ok : 1, req_sack_ok : 1, req_wscale_ok : 1, req_ecn_ok : 1, req_no_srccheck : 1, req_smc_ok : 1;
  u8 req_syn_tos;
  u32 req_ts_recent;                 // TSval of the SYN, later of in-order segments
  u32 req_rcv_wnd;                   // the window offered in the SYN-ACK
  u32 req_window_clamp;
  u64 synack_sent_time;              // microseconds, of the first SYN-ACK
  u32 req_txhash;
  u32 irs;                           // the peer's initial sequence
  u32 iss;                           // ours
  u32 req_ts_offset;
  u32 req_last_oow_ack_time;         // jiffies of the last out-of-window ACK
  u32 req_rcv_nxt;                   // what the SYN-ACK acknowledges
};

// Puts a request's reference; the last one runs the kind's destructor,
// drops the listener reference, frees the saved SYN and the record.
void reqsk_put(struct request_sock *req);
void reqsk_queue_init(struct request_sock_queue *queue);
void reqsk_fastopen_detach(struct sock *child, struct request_sock *req, bool reset);

struct conn_af_ops {
  int (*queue_xmit)(struct sock *sk, struct skbuff *skb, void *fl);
  void (*send_check)(struct sock *sk, struct skbuff *skb);
  int (*rebuild_header)(struct sock *sk);
  void (*sk_rx_dst_set)(struct sock *sk, const struct skbuff *skb);
  int (*conn_request)(struct sock *sk, struct skbuff *skb);
  struct sock *(*syn_recv_sock)(const struct sock *sk, struct skbuff *skb, struct request_sock *req, void *dst,
                                struct request_sock *req_unhash, bool *own_req);
  u16 net_header_len;
  u16 net_frag_header_len;
  u16 sockaddr_len;
  int (*setsockopt)(struct sock *sk, int level, int optname, struct sockopt_value optval, unsigned int optlen);
  int (*getsockopt)(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
  void (*addr2sockaddr)(struct sock *sk, struct sockaddr *addr);
  void (*mtu_reduced)(struct sock *sk);
};

struct connection_sock {
  struct inet_sock inet;
  struct request_sock_queue accept_queue;
  struct bind_bucket *bind_bucket_link;
  unsigned long timeout;
  struct wheel_timer retransmit_timer;
  struct wheel_timer delack_timer;
  u32 rto;
  u32 rto_min;
  u32 delack_max;
  u32 pmtu_cookie;
  const void *ca_ops;
  const struct conn_af_ops *af_ops;
  const void *ulp_ops;
  void *ulp_data;
  void (*clean_acked)(struct sock *sk, u32 acked_seq);
  struct hlist_node listen_portaddr_node;
  unsigned int (*sync_mss)(struct sock *sk, u32 pmtu);
  u8 ca_state : 5, ca_initialized : 1, ca_setsockopt : 1, ca_dst_locked : 1;
  u8 retransmits;
  u8 pending_event;
  u8 backoff;
  u8 syn_retries;
  u8 probes_out;
  u16 ext_hdr_len;
  struct {
    u8 ack_pending;
    u8 ack_quick;
    u8 pingpong;
    u8 ack_retry;
    u32 ato;
    unsigned long ack_timeout;
    u32 lrcvtime;
    u16 last_seg_size;
    u16 rcv_mss;
  } ack_state;
  struct {
    int enabled;
    int search_high;
    int search_low;
    int probe_size;
    u32 probe_timestamp;
  } mtu_probe;
  u32 probes_tstamp;
  u32 user_timeout;
  u64 ca_private[13];
};
static_assert(sizeof(((struct connection_sock *)nullptr)->ca_private) == 104);

static inline struct connection_sock *inet_csk(const struct sock *sk) { return (struct connection_sock *)sk; }

// ---- the TCP connection record -----------------------------------------------------------------------------

struct tcp_options_received {
  s32 ts_recent_stamp;
  u32 ts_recent;
  u32 rcv_tsval;
  u32 rcv_tsecr;
  u16 saw_tstamp : 1, tstamp_ok : 1, dsack : 1, wscale_ok : 1, sack_ok : 3, smc_ok : 1, snd_wscale : 4,
      rcv_wscale : 4;
  u8 saw_unknown : 1;
  u8 num_sacks;
  u16 user_mss;
  u16 mss_clamp;
};

struct tcp_sack_block {
  u32 start_seq;
  u32 end_seq;
};

struct tcp_sock {
  struct connection_sock csk;
  u16 hdr_len;
  u16 gso_max_segs;
  __be32 pred_word;
  u64 bytes_received;
  u32 segs_in;
  u32 data_segs_in;
  u32 rcv_nxt;
  u32 read_seq;
  u32 rcv_wup;
  u32 snd_nxt;
  u32 segs_out;
  u32 data_segs_out;
  u64 bytes_sent;
  u64 bytes_acked;
  u32 dsack_count;
  u32 snd_una;
  u32 last_small_seq;
  u32 last_ack_rcvd_time;
  u32 last_data_sent_time;
  u32 last_oow_ack_time;
  u32 compressed_ack_rcv_nxt;
  u32 ts_offset;
  struct list_head deferred_tx_link;
  struct list_head sent_time_list;
  u32 snd_wl1;
  u32 snd_wnd;
  u32 max_snd_wnd;
  u32 mss_cur;
  u32 rcv_wnd_clamp;
  u32 rcv_ssthresh;
  u64 rack_xmit_time;
  u32 rack_rtt_us;
  u32 rack_end_seq;
  u32 rack_last_delivered;
  u8 rack_reo_wnd_steps;
  u8 rack_reo_wnd_persist : 5, rack_dsack_seen : 1, rack_advanced : 1;
  u16 adv_mss;
  u8 compressed_ack_cnt;
  u8 dup_ack_counter : 2, tlp_retrans : 1;
  u32 chrono_start;
  u32 chrono_stat[3];
  u8 chrono_type : 2, rate_app_limited : 1, fastopen_connect : 1, fastopen_no_cookie : 1, sack_reneg : 1,
      fastopen_client_fail : 2;
  u8 nonagle : 4, thin_linear_timeouts : 1, recvmsg_inq : 1, repair : 1, frto : 1;
  u8 repair_queue;
  u8 save_syn : 2, syn_data : 1, syn_fastopen : 1, syn_fastopen_exp : 1, syn_fastopen_ch : 1, syn_data_acked : 1,
      cwnd_limited : 1;
  u32 tlp_high_seq;
  u32 tx_delay_us;
  u64 next_departure_ns;
  u64 clock_cache_ns;
  u64 mstamp_us;
  u32 srtt_us;
  u32 mdev_us;
  u32 mdev_max_us;
  u32 rttvar_us;
  u32 rtt_seq;
  struct {
    u32 t;
    u32 v;
  } rtt_min[3];
  u32 packets_out;
  u32 retrans_out;
  u32 max_packets_out;
  u32 max_packets_seq;
  u16 urg_data;
  u8 ecn_flags;
  u8 keepalive_probes;
  u32 reordering;
  u32 reord_seen;
  u32 snd_up;
  struct tcp_options_received rx_opt;
  u32 snd_ssthresh;
  u32 snd_cwnd;
  u32 snd_cwnd_cnt;
  u32 snd_cwnd_clamp;
  u32 snd_cwnd_used;
  u32 snd_cwnd_stamp;
  u32 prior_cwnd;
  u32 prr_delivered;
  u32 prr_out;
  u32 delivered;
  u32 delivered_ce;
  u32 lost;
  u32 app_limited;
  u64 first_tx_mstamp;
  u64 delivered_mstamp;
  u32 rate_delivered;
  u32 rate_interval_us;
  u32 rcv_wnd;
  u32 write_seq;
  u32 notsent_lowat;
  u32 pushed_seq;
  u32 lost_out;
  u32 sacked_out;
  struct hrtimer pacing_timer;
  struct hrtimer compressed_ack_timer;
  struct skbuff *lost_skb_hint;
  struct skbuff *retransmit_skb_hint;
  struct rb_tree_root ooo_queue;     // out-of-order data, ordered by seq
  struct skbuff *ooo_last_skb;
  struct tcp_sack_block dsack_block;
  struct tcp_sack_block sack_blocks[4];
  struct tcp_sack_block rcvd_sack_cache[4];
  struct skbuff *highest_sack;
  s32 lost_cnt_hint;
  u32 prior_ssthresh;
  u32 high_seq;
  u32 retrans_stamp;
  u32 undo_marker;
  s32 undo_retrans;
  u64 bytes_retrans;
  u32 total_retrans;
  u32 urg_seq;
  u32 keepalive_time;
  u32 keepalive_intvl;
  s32 fin_wait2_timeout;
  u8 sock_ops_cb_flags;
  u16 timeout_rehash;
  u32 rcv_ooo_packets;
  u32 rcv_rtt_last_tsecr;
  struct {
    u32 rtt_us;
    u32 seq;
    u64 time;
  } rcv_rtt_est;
  struct {
    u32 space;
    u32 seq;
    u64 time;
  } rcvq_space;
  struct {
    u32 start;
    u32 end;
  } mtu_probe_seq;
  u32 mtu_info;
  void *fastopen_req;
  struct request_sock *fastopen_rsk;
  void *saved_syn;
  unsigned long tsq_flags;           // small-queue and deferred-work bits
};
// The D-SACK block and the SACK blocks are written as one list.
static_assert(__builtin_offsetof(struct tcp_sock, sack_blocks) ==
              __builtin_offsetof(struct tcp_sock, dsack_block) + sizeof(struct tcp_sack_block));

static inline struct tcp_sock *tcp_sk(const struct sock *sk) { return (struct tcp_sock *)sk; }

inline constexpr u32 TCP_INIT_CWND = 10;
inline constexpr u32 TCP_INFINITE_SSTHRESH = 0x7FFFFFFF;
inline constexpr u32 TCP_MSS_DEFAULT = 536;
inline constexpr u32 TCP_TIMEOUT_INIT = 100;  // ticks: 1 s
inline constexpr u32 TCP_RTO_MIN = 20;        // ticks: 200 ms
inline constexpr u32 TCP_DELACK_MAX = 20;

extern atomic_long_t tcp_sockets_allocated;
extern unsigned long tcp_thash_entries;
extern unsigned int tcp_orphan_count;
extern atomic_long_t tcp_memory_allocated;
extern unsigned long tcp_memory_pressure;
extern long sysctl_tcp_mem[3];
extern struct proto tcp_prot;
extern const struct conn_af_ops ipv4_specific;

int tcp_init_sock(struct sock *sk);
void tcp_set_state(struct sock *sk, int state);
bool tcp_stream_write_space_ok(const struct sock *sk, int wake);
void tcp_v4_destroy_sock(struct sock *sk);
int tcp_v4_do_rcv(struct sock *sk, struct skbuff *skb);
int tcp_ipv4_receive(struct skbuff *skb);
bool tcp_add_backlog(struct sock *sk, struct skbuff *skb);
int tcp_filter(struct sock *sk, struct skbuff *skb);
// Early demultiplexing before routing: attaches an established socket and
// its cached input route to the packet.  Always 0.
int tcp_ipv4_rx_socket_hint(struct skbuff *skb);
void sock_edemux(struct skbuff *skb);

struct inet_hashinfo;
// A namespace's TIME-WAIT accounting.
struct inet_timewait_death_row {
  atomic_t tw_count;
  struct inet_hashinfo *hashinfo;
  int max_tw_buckets;
};

// ---- per-namespace TCP settings ----------------------------------------------------------------------------

struct tcp_congestion_ops;
struct tcp_net_settings {
  struct sock *ctl_sk;
  int tcp_ecn, tcp_ecn_fallback, tcp_base_mss, tcp_min_snd_mss, tcp_mtu_probe_floor, tcp_probe_threshold;
  u32 tcp_probe_interval;
  int tcp_keepalive_time, tcp_keepalive_probes, tcp_keepalive_intvl;
  int tcp_syn_retries, tcp_synack_retries, tcp_syncookies, tcp_reordering, tcp_retries1, tcp_retries2;
  int tcp_orphan_retries, tcp_fin_timeout;
  u32 tcp_notsent_lowat;
  int tcp_tw_reuse, tcp_no_ssthresh_metrics_save, tcp_max_tw_buckets, tcp_max_syn_backlog;
  int tcp_sack, tcp_window_scaling, tcp_timestamps, tcp_early_retrans, tcp_recovery, tcp_slow_start_after_idle;
  int tcp_retrans_collapse, tcp_max_reordering, tcp_dsack, tcp_app_win, tcp_adv_win_scale, tcp_frto;
  int tcp_moderate_rcvbuf, tcp_tso_win_divisor, tcp_limit_output_bytes, tcp_challenge_ack_limit;
  int tcp_min_tso_segs, tcp_min_rtt_wlen, tcp_autocorking, tcp_invalid_ratelimit;
  int tcp_pacing_ss_ratio, tcp_pacing_ca_ratio;
  int tcp_fwmark_accept, tcp_thin_linear_timeouts, tcp_rfc1337, tcp_abort_on_overflow, tcp_fack;
  int tcp_no_metrics_save, tcp_reflect_tos;
  unsigned long tcp_comp_sack_delay_ns, tcp_comp_sack_slack_ns;
  int tcp_comp_sack_nr, tcp_fastopen, tcp_fastopen_blackhole_timeout_sec;
  struct tcp_fastopen_context *fastopen_ctx;           // the namespace's Fast Open keys, or none yet
  unsigned long tfo_active_disable_stamp;              // ticks of the last blackhole note
  atomic_t tfo_active_disable_times;                   // blackhole notes since Fast Open last worked
  int tcp_l3mdev_accept;
  int tcp_mtu_probing;
  int tcp_stdurg;                      // the urgent pointer points at the urgent byte itself
  int ip_autobind_reuse;
  unsigned long *ip_local_reserved_ports;  // 65536 bits; null: none reserved
  struct inet_timewait_death_row tw_death_row;
  const struct tcp_congestion_ops *tcp_congestion_control;  // the default of new sockets (holds a reference)
  int tcp_workaround_signed_windows;
};
struct tcp_net_settings *tcp_net(struct net_namespace *net);

// ---- lookup tables -----------------------------------------------------------------------------------------

inline constexpr s8 FASTREUSEPORT_ANY = 1;
inline constexpr s8 FASTREUSEPORT_STRICT = 2;

struct bind_bucket {
  struct net_namespace *bb_net;
  s32 bb_l3mdev;
  u16 bb_port;
  s8 fastreuse;
  s8 fastreuseport;
  u32 fastuid;
  u8 fast_v6_rcv_saddr[16];
  __be32 fast_rcv_saddr;
  u16 fast_sk_family;
  bool fast_ipv6_only;
  struct hlist_node bb_node;
  struct hlist_head bb_owners;
};

struct inet_bind_hashbucket {
  spinlock_t lock;
  struct hlist_head chain;
};

struct inet_listen_hashbucket {
  u32 count;
  struct hlist_head head;
};

// An established chain: entries linked through the common part's hash
// link; the chain's own index is its end marker.
// A chain of the established table ends in the marker of its bucket number
// (nolvo/list_nulls.h), so that lookups can walk it without the lock.
struct inet_ehash_bucket {
  struct hlist_head chain;
  u32 marker;
};

struct inet_hashinfo {
  struct inet_ehash_bucket *ehash;
  spinlock_t *ehash_locks;
  unsigned int ehash_mask;
  unsigned int ehash_locks_mask;
  struct kmem_cache *bind_bucket_cache;
  struct inet_bind_hashbucket *bhash;
  unsigned int bhash_size;
  unsigned int lhash2_mask;
  struct inet_listen_hashbucket *lhash2;
  struct {
    u32 count;
    struct hlist_head head;
    u32 marker;
  } listening_hash[32];
  spinlock_t lock;                   // the established and listening tables; each bind chain has its own
};
extern struct inet_hashinfo tcp_hashinfo;
extern u32 *table_perturb;

void inet_hashinfo_init(struct inet_hashinfo *h);
// Second-level listen buckets (32) for a protocol loaded after start-up: 0 or -ENOMEM.
int inet_hashinfo2_init_mod(struct inet_hashinfo *h);
int inet_ehash_locks_alloc(struct inet_hashinfo *h);
u32 inet_ehashfn(const struct net_namespace *net, __be32 laddr, u16 lport, __be32 faddr, __be16 fport);
u32 inet_bhashfn(const struct net_namespace *net, u16 port, u32 size);
u32 inet_lhash2fn(const struct net_namespace *net, __be32 addr, u16 port, u32 mask);
// The listener-bucket hash of one address word with the namespace mix.
u32 inet_lhash_word(u32 word, u32 mix);
struct sock *__inet_lookup_established(struct net_namespace *net, struct inet_hashinfo *h, __be32 saddr,
                                       __be16 sport, __be32 daddr, u16 hnum, int dif, int sdif);
struct sock *__inet_lookup_listener(struct net_namespace *net, struct inet_hashinfo *h, struct skbuff *skb,
                                    int doff, __be32 saddr, __be16 sport, __be32 daddr, u16 hnum, int dif,
                                    int sdif);
int inet_hash(struct sock *sk);
// Hashes a listener, or a socket that replaces osk (or none) in the established table: 0 or a negative error.
int __inet_hash(struct sock *sk, struct sock *osk);
void inet_unhash(struct sock *sk);
bool inet_ehash_insert(struct sock *sk, struct sock *osk, bool *found_dup);
bool inet_ehash_nolisten(struct sock *sk, struct sock *osk, bool *found_dup);
void inet_put_port(struct sock *sk);
int __inet_inherit_port(const struct sock *sk, struct sock *child);
struct bind_bucket *inet_bind_bucket_create(struct kmem_cache *cache, struct net_namespace *net,
                                                 struct inet_bind_hashbucket *head, u16 snum, int l3mdev);
// The L3 master a port of the socket is bound under: its bound device's
// master, or 0 (also when "tcp_l3mdev_accept" shares ports across domains).
int inet_sk_bound_l3mdev(const struct sock *sk);
void inet_bind_bucket_destroy(struct kmem_cache *cache, struct bind_bucket *tb);
void inet_bind_hash(struct sock *sk, struct bind_bucket *tb, u16 snum);
// Chooses a local port for connect when the socket has none and inserts it
// into the established table of the TIME-WAIT context's tables;
// -EADDRNOTAVAIL when no port or tuple is free, -ENOMEM without memory.
int inet_hash_connect(struct inet_timewait_death_row *dr, struct sock *sk);
// The uniqueness check of the connect-time port choice: 0 when the socket's
// 4-tuple with lport is free, or held by a TIME-WAIT socket its protocol lets
// be taken over, and the socket is then hashed with that port; else
// -EADDRNOTAVAIL.  The TIME-WAIT socket taken over is handed back in *twp
// (referenced, out of the established table) or, without twp (a port the
// user bound), retired at once.
typedef int (*inet_check_established_t)(struct inet_timewait_death_row *dr, struct sock *sk, u16 lport,
                                        struct tcp_timewait_sock **twp);
int inet_check_established(struct inet_timewait_death_row *dr, struct sock *sk, u16 lport,
                           struct tcp_timewait_sock **twp);
// The shared connect-time port choice, starting at port_offset.
int __inet_hash_connect(struct inet_timewait_death_row *dr, struct sock *sk, u64 port_offset,
                        inet_check_established_t check_established);
// The listener bucket of a socket (IPv4 address, or IPv6 when of that family).
u32 inet_lhash2_bucket_of(const struct sock *sk);

// ---- the IPv6 side of the tables ----
struct in6_addr;
u32 inet6_ehashfn(const struct net_namespace *net, const struct in6_addr *laddr, u16 lport,
                  const struct in6_addr *faddr, __be16 fport);
u32 inet6_listen_bucket_hash(u32 mix, const struct in6_addr *addr, u16 port);
// The established socket of an IPv6 4-tuple (referenced), or null; hnum in host order.
struct sock *__inet6_lookup_established(struct net_namespace *net, struct inet_hashinfo *h,
                                        const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr,
                                        u16 hnum, int dif, int sdif);
// The best listener for an IPv6 packet (no reference), or null.
struct sock *inet6_lookup_listener(struct net_namespace *net, struct inet_hashinfo *h, struct skbuff *skb, int doff,
                                   const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr,
                                   u16 hnum, int dif, int sdif);
// Established then listener, a reference taken; dport in network order.
struct sock *inet6_lookup(struct net_namespace *net, struct inet_hashinfo *h, struct skbuff *skb, int doff,
                          const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr, __be16 dport,
                          int dif);
int inet6_hash(struct sock *sk);
int inet6_hash_connect(struct inet_timewait_death_row *dr, struct sock *sk);
int inet6_claim_established_tuple(struct inet_timewait_death_row *dr, struct sock *sk, u16 lport,
                                  struct tcp_timewait_sock **twp);
void sock_gen_put(struct sock *sk);

// ---- local ports and bind conflicts ------------------------------------------------------------------------

int inet_csk_get_port(struct sock *sk, unsigned short snum);
void inet_get_local_port_range(struct net_namespace *net, int *low, int *high);
bool inet_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2, bool match_wildcard);
bool inet_rcv_saddr_any(const struct sock *sk);
void inet_csk_update_fastreuse(struct bind_bucket *tb, struct sock *sk);
bool ipv4_rcv_saddr_equal(__be32 addr1, __be32 addr2, bool addr2_ipv6only, bool match_wildcard1,
                          bool match_wildcard2);
static inline bool inet_is_local_reserved_port(struct net_namespace *net, u16 port) {
  const unsigned long *map = tcp_net(net)->ip_local_reserved_ports;
  return map && ((map[port / (8 * sizeof(long))] >> (port % (8 * sizeof(long)))) & 1);
}

// ---- connection sockets ------------------------------------------------------------------------------------

// The backlog is the caller's: the socket layer has stored its limit already.
int inet_csk_listen_start(struct sock *sk, int backlog);
void inet_csk_listen_stop(struct sock *sk);
struct sock *inet_csk_accept(struct sock *sk, int flags, int *err, bool kern);
struct sock *inet_csk_reqsk_queue_add(struct sock *sk, struct request_sock *req, struct sock *child);
void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr);
void inet_csk_clear_xmit_timers(struct sock *sk);
void inet_csk_destroy_sock(struct sock *sk);

// Requests on a listener: the SYN table (the established table) with its
// counters and SYN-ACK timer, and the hand-over of a child to the accept queue.
void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout);
bool inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req);
void inet_csk_reqsk_queue_drop_and_put(struct sock *sk, struct request_sock *req);
struct sock *inet_csk_complete_hashdance(struct sock *sk, struct sock *child, struct request_sock *req,
                                         bool own_req);
int inet_rtx_syn_ack(const struct sock *parent, struct request_sock *req);
// The child of a listener and a request, returned with its spin lock held and two references.
struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req, gfp_t priority);
void inet_csk_prepare_forced_close(struct sock *sk);

// Routes of a request, a child (its flow kept in the child) and a connected socket.
struct route_dst *inet_csk_route_req(const struct sock *sk, struct ipv4_flow_key *fl, const struct request_sock *req);
struct route_dst *inet_csk_route_child_sock(const struct sock *sk, struct sock *newsk,
                                            const struct request_sock *req);
struct route_dst *inet_csk_update_pmtu(struct sock *sk, u32 mtu);

// The three per-socket timers; each pending one holds a socket reference.
inline constexpr u8 ICSK_TIME_RETRANS = 1, ICSK_TIME_DACK = 2, ICSK_TIME_PROBE0 = 3, ICSK_TIME_LOSS_PROBE = 5,
                    ICSK_TIME_REO_TIMEOUT = 6;
inline constexpr u8 ICSK_ACK_SCHED = 1, ICSK_ACK_TIMER = 2, ICSK_ACK_PUSHED = 4, ICSK_ACK_PUSHED2 = 8,
                    ICSK_ACK_NOW = 16;
void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(struct wheel_timer *),
                               void (*delack_handler)(struct wheel_timer *),
                               void (*keepalive_handler)(struct wheel_timer *));
void inet_csk_reset_xmit_timer(struct sock *sk, u8 what, unsigned long when, unsigned long max_when);
void inet_csk_clear_xmit_timer(struct sock *sk, u8 what);
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len);
void inet_csk_delete_keepalive_timer(struct sock *sk);


// The state byte with release semantics: readers without the lock see every
// earlier store (the unhash of a closing socket among them).
static inline void inet_sk_store_state(struct sock *sk, u8 state) {
  __atomic_store_n(&sk->common.state, state, __ATOMIC_RELEASE);
}
// The state byte, a plain store (the socket is not yet seen by lock-free readers).
static inline void inet_sk_set_state(struct sock *sk, u8 state) { sk->common.state = state; }
static inline int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR; }

// Start-up of TCP (tables, caches, per-namespace settings and control
// sockets), called from the IPv4 family's start-up.
void tcp_init(void);
int tcp_proto_init(void);
void tcp_add_protocol(void);
void tcp_register_type(void);

// ---- segments ----------------------------------------------------------------------------------------------

struct tcp_header {
  __be16 source;
  __be16 dest;
  __be32 seq;
  __be32 ack_seq;
  u8 doff_res;                       // data offset in the high nibble
  u8 flags;                          // CWR ECE URG ACK PSH RST SYN FIN, high bit first
  __be16 window;
  __sum16 check;
  __be16 urg_ptr;
};
static_assert(sizeof(struct tcp_header) == 20, "wire format");
static inline unsigned int tcp_doff(const struct tcp_header *th) { return th->doff_res >> 4; }
static inline struct tcp_header *tcp_hdr(const struct skbuff *skb) {
  return (struct tcp_header *)skb_transport_header(skb);
}

inline constexpr u8 TCPHDR_FIN = 0x01, TCPHDR_SYN = 0x02, TCPHDR_RST = 0x04, TCPHDR_PSH = 0x08, TCPHDR_ACK = 0x10,
                    TCPHDR_URG = 0x20, TCPHDR_ECE = 0x40, TCPHDR_CWR = 0x80;

// The per-segment control block, in the buffer's 48-byte control area.
struct tcp_segment_cb {
  u32 seq;
  u32 end_seq;
  union {
    u32 tcp_tw_isn;
    struct {
      u16 tcp_gso_segs;
      u16 tcp_gso_size;
    };
  };
  u8 tcp_flags;
  u8 sacked;
  u8 ip_dsfield;
  u8 txstamp_ack : 1, eor : 1, has_rx_tstamp : 1, unused : 5;
  u32 ack_seq;
  union {
    struct {
      u32 in_flight : 30, is_app_limited : 1, unused2 : 1;  // in_flight: end_seq - snd_una when last sent
      u32 delivered;
      u64 first_tx_mstamp;
      u64 delivered_mstamp;
    } tx;
    struct ipv4_control_block h4;
    u8 h6[28];
  } header;
};
static_assert(sizeof(struct tcp_segment_cb) == 48, "fills the buffer's control area");
static_assert(__builtin_offsetof(struct tcp_segment_cb, header) == 20);
static inline struct tcp_segment_cb *TCP_SKB_CB(const struct skbuff *skb) {
  return (struct tcp_segment_cb *)skb->control_block;
}

// Byte order of the wire's 16- and 32-bit fields (either direction).
static inline u16 tcp_swab16(u16 v) { return __builtin_bswap16(v); }
static inline u32 tcp_swab32(u32 v) { return __builtin_bswap32(v); }

// ---- options and transmission --------------------------------------------------------------------------------

inline constexpr unsigned int MAX_TCP_OPTION_SPACE = 40;
inline constexpr u16 OPT_SACK_PERM = 0x001, OPT_TIMESTAMP = 0x002, OPT_WSCALE = 0x008, OPT_FASTOPEN = 0x100;

struct fastopen_cookie {
  u8 val[16];
  s8 len;                            // -1 no option, 0 a request, 4..16 a cookie
  bool exp;                          // the experimental option kind
};

struct tcp_option_set {
  u16 options;
  u16 mss;
  u8 ws;
  u8 num_sack_blocks;
  u32 tsval;
  u32 tsecr;
  struct fastopen_cookie *fastopen_cookie;
  u8 bpf_opt_len;
};

inline constexpr unsigned long TSQ_THROTTLED = 0x01, TSQ_QUEUED = 0x02, TSQ_DEFERRED = 0x04,
                               WRITE_TIMER_DEFERRED = 0x08, DELACK_TIMER_DEFERRED = 0x10,
                               MTU_REDUCED_DEFERRED = 0x20;

// Writes the selected option blocks at `ptr`; `tp` (null for a SYN-ACK)
// gives the SACK blocks.
void tcp_write_options(u8 *ptr, struct tcp_sock *tp, struct tcp_option_set *opts);
unsigned int tcp_syn_option_set(struct sock *sk, struct skbuff *skb, struct tcp_option_set *opts);
unsigned int tcp_established_option_set(struct sock *sk, struct skbuff *skb, struct tcp_option_set *opts);
int tcp_transmit_segment(struct sock *sk, struct skbuff *skb, bool clone_it, gfp_t gfp, u32 rcv_nxt);
void tcp_set_segment_count(struct skbuff *skb, unsigned int mss_now);
int tcp_init_segment_count(struct skbuff *skb, unsigned int mss_now);
void tcp_mstamp_refresh(struct tcp_sock *tp);
// The ECN field of an IP header's TOS or traffic class.
inline constexpr u8 INET_ECN_MASK = 3, INET_ECN_ECT_0 = 2;
// ECT(0) on the socket's outgoing IPv4 and IPv6 traffic, or both bits clear.
void tcp_set_ect(struct sock *sk, bool ect);
void tcp_release_cb(struct sock *sk);
// The release of a sent buffer: a connection the small-queue limit stopped
// goes on the deferred-transmit list, whose tasklet sends again.
void tcp_tx_buffer_free(struct skbuff *skb);
void tcp_tasklet_init(void);

// ---- MSS and path MTU ------------------------------------------------------------------------------------------

int tcp_mtu_to_mss_base(struct sock *sk, int pmtu);
int tcp_mtu_to_mss(struct sock *sk, int pmtu);
int tcp_mss_to_mtu(struct sock *sk, int mss);
void tcp_mtup_init(struct sock *sk);
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);
unsigned int tcp_current_mss(struct sock *sk);
int tcp_mtu_probe(struct sock *sk);

// ---- TIME-WAIT sockets -------------------------------------------------------------------------------------

// What is left of a closed connection while its 4-tuple is held.  The
// common part has the layout of a sock's, so lookups treat both alike.
struct tcp_timewait_sock {
  struct sock_common common;         // state 6; hash and bind links; reference count
  struct inet_timewait_death_row *tw_dr;
  u32 tw_rcv_nxt;
  u32 tw_snd_nxt;
  u32 tw_mark;
  u8 tw_substate;
  u8 tw_rcv_wscale;
  __be16 tw_sport;
  u32 tw_kill : 1, tw_transparent : 1, tw_flowlabel : 20;
  u8 tw_tos;
  u32 tw_txhash;
  u32 tw_priority;
  struct wheel_timer tw_timer;
  struct bind_bucket *tw_tb;
  u32 tw_rcv_wnd;
  u32 tw_ts_offset;
  u32 tw_ts_recent;
  u32 tw_last_oow_ack_time;
  s32 tw_ts_recent_stamp;
  u32 tw_tx_delay;
};
static_assert(__builtin_offsetof(struct tcp_timewait_sock, common) == 0, "looked up as a sock");

struct tcp_timewait_sock *inet_twsk_alloc(const struct sock *sk, struct inet_timewait_death_row *dr, int state);
void __inet_twsk_schedule(struct tcp_timewait_sock *tw, int timeo, bool rearm);
void inet_twsk_hashdance(struct tcp_timewait_sock *tw, struct sock *sk, struct inet_hashinfo *hashinfo);
void inet_twsk_put(struct tcp_timewait_sock *tw);
void inet_twsk_deschedule_put(struct tcp_timewait_sock *tw);
void inet_twsk_bind_unhash(struct tcp_timewait_sock *tw, struct inet_hashinfo *hashinfo);
void inet_twsk_purge(struct inet_hashinfo *hashinfo, int family);

// ---- received segments: options, ACKs, data and the state machine ----------------------------------------

struct rate_sample;

// Scoreboard bits of a sent buffer (`sacked`).
inline constexpr u8 SEG_SACKED = 0x01, SEG_RETRANS = 0x02, SEG_LOST = 0x04, SEG_REPAIRED = 0x10,
                    SEG_EVER_RETRANS = 0x80;
// ECN state bits (`ecn_flags`).
inline constexpr u8 ECN_OK = 0x1, ECN_QUEUE_CWR = 0x2, ECN_DEMAND_CWR = 0x4, ECN_SEEN = 0x8;
// Nagle control bits (`nonagle`).
inline constexpr u8 NAGLE_OFF = 0x1, NAGLE_CORK = 0x2, NAGLE_PUSH = 0x4;
// Acknowledgment scheduling bits (`ack_state.ack_pending`).
inline constexpr u8 ACK_PENDING_SCHED = 0x1, ACK_PENDING_TIMER = 0x2, ACK_PENDING_PUSHED = 0x4,
                    ACK_PENDING_PUSHED2 = 0x8, ACK_PENDING_NOW = 0x10;
// Events of the retransmit timer (`pending_event`).
inline constexpr u8 TIMER_EVENT_RETRANS = 1, TIMER_EVENT_PROBE0 = 3, TIMER_EVENT_LOSS_PROBE = 5,
                    TIMER_EVENT_REO_TIMEOUT = 6;
inline constexpr u32 TCP_RTO_MAX = 12000;     // ticks: 120 s
inline constexpr u32 TCP_TIMEOUT_MIN = 2;
inline constexpr u32 TCP_PAWS_24DAYS = 60 * 60 * 24 * 24;
inline constexpr u32 TCP_PAWS_WINDOW = 1;

// `base` doubled `n` times, at most `max`. A count past the width of the
// shift (a 7-bit expiry counter, "tcp_synack_retries" allows any) stays at `max`.
constexpr u32 tcp_doubled_capped(u32 base, unsigned int n, u32 max) {
  if (n >= 32 || base > (max >> n)) return max;
  return base << n;
}
// The request timer's interval after `n` expiries: TCP_TIMEOUT_INIT doubling
// per expiry, at most TCP_RTO_MAX and TCP_RTO_MAX ever after.
constexpr unsigned long tcp_request_timeout(unsigned int n) {
  return tcp_doubled_capped(TCP_TIMEOUT_INIT, n, TCP_RTO_MAX);
}
inline constexpr int TCP_MAX_WSCALE = 14;
inline constexpr unsigned int MAX_TCP_HEADER = 320;  // headroom of every buffer TCP builds
inline constexpr unsigned int TCP_MAX_QUICKACKS = 16;
inline constexpr u32 TCP_DELACK_MIN = 4;      // ticks: 40 ms
// Send-state chronographs.
inline constexpr u8 TCP_CHRONO_UNSPEC = 0, TCP_CHRONO_BUSY = 1, TCP_CHRONO_RWND_LIMITED = 2,
                    TCP_CHRONO_SNDBUF_LIMITED = 3;

// Flags of one ACK's processing.
inline constexpr int ACKF_DATA = 0x1, ACKF_WIN_UPDATE = 0x2, ACKF_DATA_ACKED = 0x4, ACKF_RETRANS_DATA_ACKED = 0x8,
                     ACKF_SYN_ACKED = 0x10, ACKF_DATA_SACKED = 0x20, ACKF_ECE = 0x40, ACKF_LOST_RETRANS = 0x80,
                     ACKF_SLOWPATH = 0x100, ACKF_ORIG_SACK_ACKED = 0x200, ACKF_SND_UNA_ADVANCED = 0x400,
                     ACKF_DSACKING = 0x800, ACKF_SET_XMIT_TIMER = 0x1000, ACKF_SACK_RENEGING = 0x2000,
                     ACKF_UPDATE_TS_RECENT = 0x4000, ACKF_NO_CHALLENGE = 0x8000, ACKF_MAYBE_DELAYED = 0x10000;
inline constexpr int ACKF_ACKED = ACKF_DATA_ACKED | ACKF_SYN_ACKED;
inline constexpr int ACKF_NOT_DUP = ACKF_DATA | ACKF_WIN_UPDATE | ACKF_ACKED;
inline constexpr int ACKF_CA_ALERT = ACKF_DATA_SACKED | ACKF_ECE | ACKF_DSACKING;
inline constexpr int ACKF_FORWARD_PROGRESS = ACKF_ACKED | ACKF_DATA_SACKED;
static_assert(ACKF_NOT_DUP == 0x17 && ACKF_CA_ALERT == 0x860 && ACKF_FORWARD_PROGRESS == 0x34);
inline constexpr u32 ACK_EV_SLOWPATH = 1, ACK_EV_WIN_UPDATE = 2, ACK_EV_ECE = 4;

// Sequence-number order, modulo 2^32.
static inline bool before(u32 a, u32 b) { return (s32)(a - b) < 0; }
static inline bool after(u32 a, u32 b) { return before(b, a); }
static inline bool tcp_between(u32 seq, u32 lo, u32 hi) { return hi - lo >= seq - lo; }

// ---- the send queues -----------------------------------------------------------------------------------------

static inline struct skbuff *tcp_send_head(const struct sock *sk) { return skb_peek(&sk->write_queue); }
static inline struct skbuff *tcp_write_queue_tail(const struct sock *sk) { return skb_peek_tail(&sk->write_queue); }
static inline bool tcp_skb_is_last(const struct sock *sk, const struct skbuff *skb) {
  return skb_queue_is_last(&sk->write_queue, skb);
}
static inline struct skbuff *tcp_rtx_skb(struct rb_tree_node *n) {
  return n ? container_of(n, struct skbuff, tree_node) : nullptr;
}
static inline struct skbuff *tcp_rtx_queue_head(const struct sock *sk) { return tcp_rtx_skb(rb_first(&sk->rtx_queue)); }
static inline struct skbuff *tcp_rtx_queue_tail(const struct sock *sk) { return tcp_rtx_skb(rb_last(&sk->rtx_queue)); }
static inline bool tcp_rtx_queue_empty(const struct sock *sk) { return RB_EMPTY_ROOT(&sk->rtx_queue); }
static inline bool tcp_rtx_and_write_queues_empty(const struct sock *sk) {
  return tcp_rtx_queue_empty(sk) && !tcp_send_head(sk);
}
static inline struct skbuff *tcp_skb_tree_next(const struct skbuff *skb) {
  struct rb_tree_node *n = rb_next(&skb->tree_node);
  return n ? rb_entry(n, struct skbuff, tree_node) : nullptr;
}
static inline u32 tcp_packets_in_flight(const struct tcp_sock *tp) {
  return tp->packets_out - (tp->sacked_out + tp->lost_out) + tp->retrans_out;
}
static inline u32 tcp_wnd_end(const struct tcp_sock *tp) { return tp->snd_una + tp->snd_wnd; }
static inline int tcp_skb_pcount(const struct skbuff *skb) { return TCP_SKB_CB(skb)->tcp_gso_segs; }
// The segments a received packet stands for: its offload count, at least 1.
static inline u32 tcp_rx_seg_count(const struct skbuff *skb) {
  u16 n = skb_shinfo(skb)->gso_segs;
  return n ? n : 1;
}
// Frees a received packet charged to `sk`, each of its segments a drop.
void tcp_drop_segment(struct sock *sk, struct skbuff *skb);
// A received packet in the connection's counters: every segment in
// `segs_in`, and in `data_segs_in` when it carries payload.
static inline void tcp_segs_in(struct tcp_sock *tp, const struct skbuff *skb) {
  u32 segs = tcp_rx_seg_count(skb);
  tp->segs_in += segs;
  if (skb->len > tcp_doff(tcp_hdr(skb)) * 4u) tp->data_segs_in += segs;
}
static inline u32 tcp_skb_mss(const struct skbuff *skb) { return TCP_SKB_CB(skb)->tcp_gso_size; }
static inline bool tcp_skb_can_collapse_to(const struct skbuff *skb) { return !TCP_SKB_CB(skb)->eor; }
// The receive window still offered: what is left of the last advertisement.
static inline u32 tcp_receive_window(const struct tcp_sock *tp) {
  s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
  return win < 0 ? 0 : (u32)win;
}
// The window a receive buffer of `space` bytes may offer ("tcp_adv_win_scale").
int tcp_win_from_space(const struct sock *sk, int space);
// The header-prediction word for a send window (in units of the peer's scale).
static inline void tcp_fast_path_on_window(struct tcp_sock *tp, u32 snd_wnd) {
  tp->pred_word = tcp_swab32(((u32)(tp->hdr_len >> 2) << 28) | ((u32)TCPHDR_ACK << 16) | snd_wnd);
}
static inline void tcp_fast_path_on(struct tcp_sock *tp) {
  tcp_fast_path_on_window(tp, tp->snd_wnd >> tp->rx_opt.snd_wscale);
}
void tcp_fast_path_check(struct sock *sk);

// Options and timestamps.
void tcp_parse_options(const struct net_namespace *net, const struct skbuff *skb, struct tcp_options_received *opt,
                       int established, struct fastopen_cookie *foc);
bool tcp_fast_parse_options(const struct net_namespace *net, const struct skbuff *skb, const struct tcp_header *th,
                            struct tcp_sock *tp);
bool tcp_paws_ok(const struct tcp_options_received *opt, int rst);
void tcp_store_ts_recent(struct tcp_sock *tp);

// ACK processing, RTT and the retransmit timer.
int tcp_process_ack(struct sock *sk, struct skbuff *skb, int flag);
void tcp_challenge_ack(struct sock *sk);
bool tcp_oow_ack_limited(struct net_namespace *net, const struct skbuff *skb, unsigned int mib, u32 *last_oow);
bool tcp_rtt_update_from_ack(struct sock *sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us,
                             struct rate_sample *rs);
void tcp_synack_rtt_sample(struct sock *sk, struct request_sock *req);
// The minimum RTO in ticks: the socket's, or the one its route locks.
u32 tcp_rto_min(const struct sock *sk);
void tcp_rto_rearm(struct sock *sk);
void tcp_rto_timer_set(struct sock *sk);
u32 tcp_count_newly_delivered(struct sock *sk, u32 prior_delivered, int flag);
void tcp_refresh_pacing_rate(struct sock *sk);

// Data reception and receive memory.
void tcp_data_input(struct sock *sk, struct skbuff *skb);
int tcp_queue_in_order(struct sock *sk, struct skbuff *skb, bool *fragstolen);
bool tcp_coalesce_into(struct sock *sk, struct skbuff *to, struct skbuff *from, bool *fragstolen);
void tcp_dsack_record(struct sock *sk, u32 seq, u32 end_seq);
int tcp_rmem_schedule_or_prune(struct sock *sk, struct skbuff *skb, unsigned int size);
bool tcp_prune_ooo_queue(struct sock *sk);
void tcp_grow_rcv_ssthresh(struct sock *sk, const struct skbuff *skb, bool adjust);
void tcp_rcv_buf_autotune(struct sock *sk);
void tcp_grow_sndbuf(struct sock *sk);
void tcp_check_write_space(struct sock *sk);
void tcp_urgent_input(struct sock *sk, struct skbuff *skb, const struct tcp_header *th);
void tcp_fin_received(struct sock *sk);
void tcp_wake_reader(struct sock *sk);
int tcp_repair_queue_rcv(struct sock *sk, struct sock_msg *msg, size_t size);
void tcp_ooo_queue_purge(struct sock *sk);
// Inserts a buffer in a tree ordered by sequence (equal sequences go right).
void tcp_seq_tree_insert(struct rb_tree_root *root, struct skbuff *skb);

// The receive state machine.
void tcp_rcv_established(struct sock *sk, struct skbuff *skb);
// True when a received segment's checksum (IPv4 pseudo-header) is bad.
bool tcp_v4_checksum_bad(struct skbuff *skb);
bool tcp_v6_checksum_bad(struct skbuff *skb);
// Either family's check, by the packet's link protocol.
bool tcp_checksum_bad(struct skbuff *skb);
// The receive entry's checks on a segment for this host (packet type, header
// length, the family's checksum on short segments), with their counters.
// Returns the segment's namespace, or nullptr when the segment was dropped.
struct net_namespace *tcp_receive_checks(struct skbuff *skb, bool (*checksum_bad)(struct skbuff *skb));
// The IPv4 transmit and input-route steps of a connection socket.
int tcp_v4_queue_xmit(struct sock *sk, struct skbuff *skb, void *fl);
void inet_sk_rx_dst_set(struct sock *sk, const struct skbuff *skb);
// Prepares an outgoing segment's checksum for completion below TCP.
void tcp_v4_send_check(struct sock *sk, struct skbuff *skb);
void __tcp_v4_send_check(struct skbuff *skb, __be32 saddr, __be32 daddr);

// TCP's offloads.  Segmentation: the segment list, null when the device
// takes the super-segment as it is, or an error pointer (-EINVAL).
struct skbuff *tcp_gso_segment(struct skbuff *skb, u64 features);
struct skbuff *tcp4_gso_segment(struct skbuff *skb, u64 features);
// Receive coalescing: the held packet to finish now, or null.
struct skbuff *tcp_gro_receive(struct list_head *head, struct skbuff *skb);
struct skbuff *tcp4_gro_receive(struct list_head *head, struct skbuff *skb);
int tcp_gro_complete(struct skbuff *skb);
int tcp4_gro_complete(struct skbuff *skb, int thoff);
extern const struct net_offload tcpv4_offload;
int tcp_rcv_state_process(struct sock *sk, struct skbuff *skb);
bool tcp_validate_segment(struct sock *sk, struct skbuff *skb, const struct tcp_header *th, int syn_inerr);
void tcp_reset_received(struct sock *sk);
void tcp_active_open_done(struct sock *sk, struct skbuff *skb);
void tcp_start_transfer(struct sock *sk, int bpf_op, struct skbuff *skb);

// ---- events for the socket-operations programs of the socket's control group ----
enum tcp_bpf_event : int {
  TCP_EV_TIMEOUT_INIT = 1, TCP_EV_RWND_INIT = 2, TCP_EV_CONNECT = 3, TCP_EV_ACTIVE_ESTABLISHED = 4,
  TCP_EV_PASSIVE_ESTABLISHED = 5, TCP_EV_NEEDS_ECN = 6, TCP_EV_RTO = 8, TCP_EV_RETRANS = 9, TCP_EV_STATE = 10,
  TCP_EV_LISTEN = 11, TCP_EV_RTT = 12, TCP_EV_PARSE_HDR_OPT = 13, TCP_EV_HDR_OPT_LEN = 14, TCP_EV_WRITE_HDR_OPT = 15,
};
// The connection's callback flags (sock_ops_cb_flags) that switch the optional events on.
inline constexpr u8 TCP_CB_RTO = 0x1, TCP_CB_RETRANS = 0x2, TCP_CB_STATE = 0x4, TCP_CB_RTT = 0x8,
                    TCP_CB_PARSE_ALL_HDR_OPT = 0x10, TCP_CB_PARSE_UNKNOWN_HDR_OPT = 0x20, TCP_CB_WRITE_HDR_OPT = 0x40;
// Runs the programs with op and up to four arguments: their reply, or -1 when none ran or one refused.
int tcp_call_bpf(struct sock *sk, int op, u32 nargs, const u32 *args);
// The same with a received segment (its TCP header is the event's packet), or none.
int tcp_call_bpf_skb(struct sock *sk, int op, struct skbuff *skb);
// Whether programs can run and the connection (or a request's listener) asked for the callback.
bool tcp_bpf_cb_enabled(const struct sock *sk, u8 flag);
// The initial retransmission timeout in ticks: a positive answer, else TCP_TIMEOUT_INIT.
u32 tcp_timeout_init(struct sock *sk);
// The initial receive window in segments the programs ask for, or 0.
u32 tcp_rwnd_init_bpf(struct sock *sk);
bool tcp_bpf_ca_needs_ecn(struct sock *sk);
// The parse event for a received segment, when the callback flags ask for it.
void tcp_bpf_parse_hdr_opt(struct sock *sk, struct skbuff *skb);
// The option bytes the programs reserve (a multiple of 4, at most remaining) on a segment being built.
unsigned int tcp_bpf_hdr_opt_reserve(struct sock *sk, struct skbuff *skb, struct skbuff *syn_skb,
                                     unsigned int remaining);
// The write event over the reserved area of a built header; bytes left unwritten are no-operation options.
void tcp_bpf_hdr_opt_write(struct sock *sk, struct skbuff *skb, struct skbuff *syn_skb, u8 *area, unsigned int len);
u32 tcp_initial_cwnd(const struct tcp_sock *tp, const struct route_dst *dst);
void tcp_fastopen_synrecv_done(struct sock *sk);
void tcp_initialize_rcv_mss(struct sock *sk);
void tcp_data_snd_check(struct sock *sk);
void tcp_ack_snd_check(struct sock *sk);

// Acknowledgments and the other services the receive side calls.
void tcp_send_ack(struct sock *sk);
void tcp_send_dup_ack(struct sock *sk, const struct skbuff *skb);
void tcp_enter_quickack_mode(struct sock *sk, unsigned int max_quickacks);
void tcp_data_recv_event(struct sock *sk, struct skbuff *skb);
void tcp_decide_ack(struct sock *sk, int ofo_possible);
void tcp_rcv_rtt_measure_ts(struct sock *sk, const struct skbuff *skb);
void tcp_done(struct sock *sk);
void tcp_time_wait(struct sock *sk, int state, int timeo);
int tcp_send_synack(struct sock *sk);
void tcp_update_metrics(struct sock *sk);

// Segments on the send queues.
// A queued buffer leaves the socket: its charge goes back.
void tcp_wmem_free_skb(struct sock *sk, struct skbuff *skb);
// Out of the retransmit tree and the sent-time list.
void tcp_rtx_queue_unlink(struct skbuff *skb, struct sock *sk);
void tcp_rtx_queue_unlink_and_free(struct skbuff *skb, struct sock *sk);
void tcp_write_queue_purge(struct sock *sk);
// A send buffer leaving the queues: kept as the socket's one-buffer transmit
// cache when "tcp_tx_skb_cache" is on, the cache is empty and the data is
// not shared; otherwise freed.  Its charge must already be given back.
void tcp_tx_skb_cache_put(struct sock *sk, struct skbuff *skb);
void tcp_advance_send_head(struct sock *sk, struct skbuff *skb);
int tcp_fragment(struct sock *sk, int queue, struct skbuff *skb, u32 len, unsigned int mss_now, gfp_t gfp);
int tcp_trim_segment_head(struct sock *sk, struct skbuff *skb, u32 len);
void tcp_adjust_packet_count(struct sock *sk, const struct skbuff *skb, int decr);
// `from` is merged into `to`: its pending transmit-timestamp request goes with its bytes.
void tcp_merge_tx_tstamp(struct skbuff *to, const struct skbuff *from);
void tcp_chrono_start(struct sock *sk, int type);
void tcp_chrono_stop(struct sock *sk, int type);
void tcp_cwnd_restart(struct sock *sk, s32 delta);
void tcp_forced_mem_charge(struct sock *sk, int size);
void tcp_update_after_send(struct sock *sk, struct skbuff *skb, u64 prior_wstamp);

// ---- send scheduling and windows --------------------------------------------------------------------------------

bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp);
void tcp_push_pending(struct sock *sk, unsigned int cur_mss, int nonagle);
void tcp_push_one(struct sock *sk, unsigned int mss_now);
u32 tcp_tso_autosize(const struct sock *sk, unsigned int mss_now);
bool tcp_small_queue_check(struct sock *sk, const struct skbuff *skb, unsigned int factor);
u32 tcp_choose_window(struct sock *sk);
u16 tcp_select_window(struct sock *sk);
void tcp_select_initial_window(const struct sock *sk, int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp,
                               int wscale_ok, u8 *rcv_wscale, u32 init_rcv_wnd);
// Runs the deferred write now, or leaves it to the socket owner's release.
void tcp_tsq_handler(struct sock *sk);
enum hrtimer_restart tcp_pacing_timer_fired(struct hrtimer *timer);

// ---- sending and receiving for the user ----------------------------------------------------------------------

// urg_data: the urgent byte in the low 8 bits and its state.
inline constexpr u16 URG_VALID = 0x100, URG_NOTYET = 0x200, URG_READ = 0x400;
inline constexpr int TCP_CM_INQ = 2;
inline constexpr u8 SHUTDOWN_MASK = 3;

int tcp_sendmsg(struct sock *sk, struct sock_msg *msg, size_t size);
int tcp_sendmsg_locked(struct sock *sk, struct sock_msg *msg, size_t size);
int tcp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags);
int tcp_sendpage_locked(struct sock *sk, struct page *page, int offset, size_t size, int flags);
unsigned int tcp_send_size_goal(struct sock *sk, int *size_goal, int flags);
// A send buffer with `size` bytes of linear room (the transmit cache's for size 0), charged; or null.
struct skbuff *tcp_new_send_buffer(struct sock *sk, int size, gfp_t gfp, bool force_schedule);
void tcp_queue_send_buffer(struct sock *sk, struct skbuff *skb);
void tcp_drop_empty_tail(struct sock *sk, struct skbuff *skb);
// Copies len user bytes to dest inside skb, keeping a software checksum
// current; the caller updates the lengths.  0 or -EFAULT.
int tcp_copy_user_to_buffer(struct sock *sk, struct iov_iter *from, struct skbuff *skb, u8 *dest, int len);
int tcp_recvmsg(struct sock *sk, struct sock_msg *msg, size_t len, int nonblock, int flags, int *addr_len);
int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg);
int tcp_inq(const struct sock *sk);
int tcp_inq_hint(struct sock *sk);
void tcp_ack_after_read(struct sock *sk, int copied);
struct skbuff *tcp_recv_skb(struct sock *sk, u32 seq, u32 *off);

// ---- replies without a full socket, and ICMP errors ------------------------------------------------------

// The global switch of per-socket transmit delays (TCP_TX_DELAY); off.
extern bool tcp_tx_delay_enabled;
// The reset answering skb, for sk (a full, request or TIME-WAIT socket) or none.
void tcp_v4_send_reset(const struct sock *sk, struct skbuff *skb);
void tcp_v4_send_ack(const struct sock *sk, struct skbuff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr,
                     int oif, u8 reply_flags, u8 tos);
// The ACK of a TIME-WAIT socket; drops the TIME-WAIT reference.
void tcp_v4_timewait_ack(struct sock *sk, struct skbuff *skb);
void tcp_v4_reqsk_send_ack(const struct sock *sk, struct skbuff *skb, struct request_sock *req);
void tcp_v4_reqsk_send_reset(const struct sock *sk, struct skbuff *skb);
// TCP's ICMP error handler: 0, or -ENOENT when no socket matches.
int tcp_v4_err(struct skbuff *skb, u32 info);
void tcp_req_err(struct sock *sk, u32 seq, bool abort);
void tcp_v4_mtu_reduced(struct sock *sk);
void tcp_ld_RTO_revert(struct sock *sk, u32 seq);

// ---- mini sockets: requests and TIME-WAIT ---------------------------------------------------------------

// What a segment for a TIME-WAIT socket asks of the receive entry.
enum tcp_tw_status : int {
  TCP_TW_SUCCESS = 0,  // done; the TIME-WAIT reference was released
  TCP_TW_RST = 1,      // send a reset
  TCP_TW_ACK = 2,      // send the TIME-WAIT ACK
  TCP_TW_SYN = 3,      // a new SYN may open a new connection (its ISS in the control block)
};
tcp_tw_status tcp_timewait_state_process(struct tcp_timewait_sock *tw, struct skbuff *skb,
                                         const struct tcp_header *th);
void tcp_twsk_destructor(struct sock *sk);
// Null (consumed or dropped), the listener itself (answer as the listener), or the new child.
struct sock *tcp_check_req(struct sock *sk, struct skbuff *skb, struct request_sock *req, bool fastopen,
                           bool *req_stolen);
struct sock *tcp_create_openreq_child(const struct sock *sk, struct request_sock *req, struct skbuff *skb);
// 0, or non-zero when the caller must send a reset for the child.
int tcp_child_process(struct sock *parent, struct sock *child, struct skbuff *skb);
struct sock *tcp_v4_syn_recv_sock(const struct sock *sk, struct skbuff *skb, struct request_sock *req, void *dst,
                                  struct request_sock *req_unhash, bool *own_req);

// ---- passive open ----------------------------------------------------------------------------------------

// What a passive open needs of the network family: the MSS assumed without
// an MSS option, the request's addresses, its cookie, route, initial
// sequence and timestamp offset, and the SYN-ACK transmit (which consumes
// the route; 0 or a negative error).
struct tcp_req_family_ops {
  u16 mss_clamp;
  void (*init_req)(struct request_sock *req, const struct sock *sk, struct skbuff *skb);
  u32 (*cookie_init_seq)(const struct skbuff *skb, u16 *mss);
  struct route_dst *(*route_req)(const struct sock *sk, struct request_sock *req);
  u32 (*init_seq)(const struct skbuff *skb);
  u32 (*init_ts_off)(const struct net_namespace *net, const struct skbuff *skb);
  int (*send_synack)(const struct sock *sk, struct route_dst *dst, struct request_sock *req,
                     struct fastopen_cookie *foc, int synack_type, struct skbuff *syn_skb);
};
extern const struct tcp_req_family_ops tcp_request_ipv4_ops;

// A SYN for a listener: always 0 (drops are counted).
int tcp_conn_request(struct request_sock_kind *ops, const struct tcp_req_family_ops *af_ops, struct sock *sk,
                     struct skbuff *skb);
int tcp_v4_conn_request(struct sock *sk, struct skbuff *skb);
// Whether to answer a full SYN queue with cookies; counts and warns once per listener.
bool tcp_syn_flood_warn(const struct sock *sk, const char *proto);
struct request_sock *inet_reqsk_alloc(const struct request_sock_kind *ops, struct sock *sk, bool attach);
void tcp_openreq_init_rwin(struct request_sock *req, const struct sock *sk, const struct route_dst *dst);
// Kinds of SYN-ACK: an ordinary one (owned by its request), one carrying a
// cookie (owned by nobody) and a Fast Open child's (owned by the socket given).
inline constexpr int TCP_SYNACK_NORMAL = 0, TCP_SYNACK_COOKIE = 1, TCP_SYNACK_FASTOPEN = 2;
// The SYN-ACK of a request (the route reference is consumed), or null.  A Fast Open
// cookie record with a length of 0 or more is sent in it; the received SYN, when
// given, is what the header-option programs read as the SYN.
struct skbuff *tcp_make_synack(const struct sock *sk, struct route_dst *dst, struct request_sock *req,
                               struct fastopen_cookie *foc = nullptr, int synack_type = TCP_SYNACK_NORMAL,
                               struct skbuff *syn_skb = nullptr);
int tcp_v4_send_synack(const struct sock *sk, struct route_dst *dst, struct request_sock *req,
                       struct fastopen_cookie *foc = nullptr, int synack_type = TCP_SYNACK_NORMAL,
                       struct skbuff *syn_skb = nullptr);
// Resends a request's SYN-ACK through its family with a new flow hash
// (the request kinds' rtx_syn_ack slot); the retransmission is counted.
int tcp_rtx_synack(const struct sock *sk, void *req);
void tcp_v4_reqsk_destructor(void *req);
void tcp_select_initial_window(const struct sock *sk, int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp,
                               int wscale_ok, u8 *rcv_wscale, u32 init_rcv_wnd);
// ---- acknowledgment generation -------------------------------------------------------------------------------

inline constexpr u32 TCP_ATO_MIN = TCP_DELACK_MIN;
void __tcp_send_ack(struct sock *sk, u32 ack_seq);
void tcp_send_delayed_ack(struct sock *sk);
void tcp_flush_compressed_ack(struct sock *sk);
void tcp_ecn_check_ce_mark(struct sock *sk, const struct skbuff *skb);
u32 tcp_acceptable_seq(const struct sock *sk);
void tcp_delack_timer_handler(struct sock *sk);
// Cancels the compressed-ACK timer, dropping the reference a queued one held.
void tcp_cancel_compressed_ack_timer(struct sock *sk);
// Bookkeeping of a transmitted segment that carries an ACK.
void tcp_event_ack_sent(struct sock *sk, unsigned int segs, u32 rcv_nxt);

// ---- retransmission limits -----------------------------------------------------------------------------------

// Ticks that `boundary` timeouts doubling from `rto_base` (capped at TCP_RTO_MAX) take.
unsigned int tcp_model_timeout(unsigned int boundary, unsigned int rto_base);
// True once retransmitting has gone on for the modelled time of `boundary`
// timeouts, or for `timeout_ms` when that is non-zero.
bool retransmits_timed_out(struct sock *sk, unsigned int boundary, unsigned int timeout_ms);
int tcp_orphan_retries(struct sock *sk, bool alive);
u32 tcp_clamp_rto_to_user_timeout(const struct sock *sk);
unsigned long tcp_clamp_probe0_to_user_timeout(const struct sock *sk, unsigned long when);

// ---- closing -------------------------------------------------------------------------------------------------

void tcp_close(struct sock *sk, long timeout);
void tcp_shutdown(struct sock *sk, int how);
int tcp_disconnect(struct sock *sk, int flags);
// Destroys a connection from outside with error `err`; -EOPNOTSUPP for TIME-WAIT sockets.
int tcp_abort(struct sock *sk, int err);
// The orphan count, never below 0.
int tcp_orphan_count_sum(void);
// Starts the cached orphan count's refresh (every 10 ticks).
void tcp_orphan_cache_init(void);
// Whether an orphan is over the orphan limit (its cached count << shift) or TCP over its memory.
bool tcp_check_oom(struct sock *sk, int shift);
void tcp_enter_memory_pressure(struct sock *sk);
void tcp_leave_memory_pressure(struct sock *sk);

// ---- the active open ------------------------------------------------------------------------------------------

// Routes the connection, picks its source address, port and initial
// sequence, and sends the SYN; 0, or a negative error with the socket CLOSED.
int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
// The SYN of a routed, hashed connection: 0, -EHOSTUNREACH, -ENOBUFS or -ECONNREFUSED.
int tcp_connect(struct sock *sk);
// 1 (with a reference on `sktw`) when the TIME-WAIT socket's tuple may be
// reused by `sk`; `twp` is null when the user bound the port.
int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp);
// Re-routes a connection whose cached route went stale; 0 or a negative error.
int inet_sk_rebuild_header(struct sock *sk);

// ---- control segments ----------------------------------------------------------------------------------------

void tcp_send_active_reset(struct sock *sk, gfp_t gfp);
void tcp_send_window_probe(struct sock *sk);
void tcp_send_fin(struct sock *sk);
// Keepalive and zero-window probes: new data that fits the window, else an
// old-sequence ACK; the transmit result, -1 when nothing could be built.
int tcp_write_wakeup(struct sock *sk, unsigned int statistic);
void tcp_send_probe0(struct sock *sk);

// ---- timers --------------------------------------------------------------------------------------------------

void tcp_init_xmit_timers(struct sock *sk);
void tcp_write_timer_handler(struct sock *sk);
void tcp_retransmit_timer(struct sock *sk);
void tcp_write_err(struct sock *sk);
void tcp_set_keepalive(struct sock *sk, int val);
void tcp_syn_ack_timeout(const void *req);
// The idle time before the first keepalive probe, in ticks.
u32 tcp_keepalive_time_when(const struct tcp_sock *tp);
// The orphan count or TCP's memory is over its limit.
bool tcp_check_oom(struct sock *sk, int shift);
void tcp_delack_timer(struct wheel_timer *timer);
enum hrtimer_restart tcp_compressed_ack_fired(struct hrtimer *timer);

// ---- retransmission ------------------------------------------------------------------------------------------

// Sends a queued buffer again, at most `segs` segments of it: 0 or a negative error.
int tcp_retransmit_segment_now(struct sock *sk, struct skbuff *skb, int segs);
// The same with the bookkeeping of a retransmission.
int tcp_retransmit_segment(struct sock *sk, struct skbuff *skb, int segs);
// Resends what is marked lost, within the congestion window.
void tcp_retransmit_lost(struct sock *sk);
// Arms the tail-loss probe; false when it does not apply (the caller re-arms the RTO).
bool tcp_schedule_loss_probe(struct sock *sk, bool advancing_rto);
void tcp_send_loss_probe(struct sock *sk);

// The zero-copy receive request of getsockopt(IPPROTO_TCP, TCP_ZEROCOPY_RECEIVE):
// received whole pages are mapped at `address` inside the caller's TCP
// mapping; what cannot be mapped is reported, or copied to `copybuf_address`.
inline constexpr int TCP_ZEROCOPY_RECEIVE = 35;
struct tcp_zerocopy_record {
  u64 address;          // in: start of the mapping's range, page aligned
  u32 length;           // in: bytes wanted; out: bytes mapped
  u32 recv_skip_hint;   // out: bytes to read with an ordinary receive before mappable data
  u32 inq;              // out: bytes left to read
  s32 err;              // out: pending socket error (negative), 0 when none
  u64 copybuf_address;  // in: buffer for bytes that cannot be mapped
  s32 copybuf_len;      // in: its size; out: bytes copied or a negative error
};
static_assert(sizeof(tcp_zerocopy_record) == 36);
static_assert(__builtin_offsetof(tcp_zerocopy_record, length) == 8);
static_assert(__builtin_offsetof(tcp_zerocopy_record, recv_skip_hint) == 12);
static_assert(__builtin_offsetof(tcp_zerocopy_record, inq) == 16);
static_assert(__builtin_offsetof(tcp_zerocopy_record, err) == 20);
static_assert(__builtin_offsetof(tcp_zerocopy_record, copybuf_address) == 24);
static_assert(__builtin_offsetof(tcp_zerocopy_record, copybuf_len) == 32);
// Under the socket lock: maps and copies as the record asks; 0 or a negative error.
int tcp_zerocopy_receive(struct sock *sk, struct tcp_zerocopy_record *zc);
// The getsockopt side: record length checks, the call, err/inq, the copy back.
int tcp_zerocopy_getsockopt(struct sock *sk, char __user *optval, int __user *optlen);
// The operations of a TCP receive mapping (an empty table that marks it).
extern const struct vm_operations_struct tcp_vm_ops;

// ---- socket options (level 6) and the connection-information record ------------------------------------------

inline constexpr int TCP_NODELAY = 1, TCP_MAXSEG = 2, TCP_CORK = 3, TCP_KEEPIDLE = 4, TCP_KEEPINTVL = 5,
                     TCP_KEEPCNT = 6, TCP_SYNCNT = 7, TCP_LINGER2 = 8, TCP_DEFER_ACCEPT = 9, TCP_WINDOW_CLAMP = 10,
                     TCP_INFO = 11, TCP_QUICKACK = 12, TCP_CONGESTION = 13, TCP_THIN_LINEAR_TIMEOUTS = 16,
                     TCP_THIN_DUPACK = 17, TCP_USER_TIMEOUT = 18, TCP_REPAIR = 19, TCP_REPAIR_QUEUE = 20,
                     TCP_QUEUE_SEQ = 21, TCP_REPAIR_OPTIONS = 22, TCP_FASTOPEN = 23, TCP_TIMESTAMP = 24,
                     TCP_NOTSENT_LOWAT = 25, TCP_CC_INFO = 26, TCP_SAVE_SYN = 27, TCP_SAVED_SYN = 28,
                     TCP_REPAIR_WINDOW = 29, TCP_FASTOPEN_CONNECT = 30, TCP_ULP = 31, TCP_FASTOPEN_KEY = 33,
                     TCP_FASTOPEN_NO_COOKIE = 34, TCP_INQ = 36, TCP_TX_DELAY = 37;
// Queues of repair mode.
inline constexpr int TCP_NO_QUEUE = 0, TCP_RECV_QUEUE = 1, TCP_SEND_QUEUE = 2;
inline constexpr int TCP_MIN_MSS = 88, TCP_MAX_WINDOW_SHIFTED = 32767;
inline constexpr u32 TCP_MIN_RCVBUF_CLAMP = 1120;   // SOCK_MIN_RCVBUF / 2
inline constexpr int TCP_MAX_KEEPIDLE = 32767, TCP_MAX_KEEPINTVL = 32767, TCP_MAX_KEEPCNT = 127, TCP_MAX_SYNCNT = 127;

// Bits of tcp_info.options.
inline constexpr u8 TCPI_OPT_TIMESTAMPS = 1, TCPI_OPT_SACK = 2, TCPI_OPT_WSCALE = 4, TCPI_OPT_ECN = 8,
                    TCPI_OPT_ECN_SEEN = 16, TCPI_OPT_SYN_DATA = 32;

// The connection-information record of TCP_INFO and socket diagnostics (host byte order; times in us).
struct tcp_info {
  u8 state, ca_state, retransmits, probes, backoff, options, wscale, flags;
  u32 rto, ato, snd_mss, rcv_mss;
  u32 unacked, sacked, lost, retrans, fackets;
  u32 last_data_sent, last_ack_sent, last_data_recv, last_ack_recv;  // ms
  u32 pmtu, rcv_ssthresh, rtt, rttvar, snd_ssthresh, snd_cwnd, advmss, reordering;
  u32 rcv_rtt, rcv_space, total_retrans;
  u64 pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
  u32 segs_out, segs_in, notsent_bytes, min_rtt, data_segs_in, data_segs_out;
  u64 delivery_rate, busy_time, rwnd_limited, sndbuf_limited;
  u32 delivered, delivered_ce;
  u64 bytes_sent, bytes_retrans;
  u32 dsack_dups, reord_seen, rcv_ooopack, snd_wnd;
} __attribute__((packed, aligned(8)));
static_assert(sizeof(struct tcp_info) == 232, "user ABI record");
static_assert(__builtin_offsetof(struct tcp_info, rto) == 8);
static_assert(__builtin_offsetof(struct tcp_info, pmtu) == 60);
static_assert(__builtin_offsetof(struct tcp_info, total_retrans) == 100);
static_assert(__builtin_offsetof(struct tcp_info, pacing_rate) == 104);
static_assert(__builtin_offsetof(struct tcp_info, segs_out) == 136);
static_assert(__builtin_offsetof(struct tcp_info, delivery_rate) == 160);
static_assert(__builtin_offsetof(struct tcp_info, delivered) == 192);
static_assert(__builtin_offsetof(struct tcp_info, bytes_sent) == 200);
static_assert(__builtin_offsetof(struct tcp_info, dsack_dups) == 216);
static_assert(__builtin_offsetof(struct tcp_info, snd_wnd) == 228);

// The headers of a SYN kept for TCP_SAVED_SYN: the MAC header only in mode 2, then the network and TCP headers.
struct saved_syn_record {
  u32 mac_hdrlen;
  u32 network_hdrlen;
  u32 tcp_hdrlen;
  u8 data[];
};

// One record of TCP_REPAIR_OPTIONS.
struct tcp_repair_opt {
  u32 opt_code;
  u32 opt_val;
};
static_assert(sizeof(struct tcp_repair_opt) == 8, "user ABI record");
// The windows TCP_REPAIR_WINDOW saves and restores.
struct tcp_repair_window {
  u32 snd_wl1, snd_wnd, max_window, rcv_wnd, rcv_wup;
};
static_assert(sizeof(struct tcp_repair_window) == 20, "user ABI record");

int tcp_setsockopt(struct sock *sk, int level, int optname, struct sockopt_value optval, unsigned int optlen);
int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
void tcp_get_info(struct sock *sk, struct tcp_info *info);
// TCP_DEFER_ACCEPT's seconds to a SYN-ACK retransmission count and back.
u8 tcp_defer_accept_secs_to_retrans(int seconds);
int tcp_defer_accept_retrans_to_secs(u8 retrans);
// The setters other kernel code uses instead of setsockopt; each takes the socket lock.
void tcp_sock_set_cork(struct sock *sk, bool on);
void tcp_sock_set_nodelay(struct sock *sk);
void tcp_sock_set_quickack(struct sock *sk, int val);
int tcp_sock_set_syncnt(struct sock *sk, int val);
void tcp_sock_set_user_timeout(struct sock *sk, u32 val);
int tcp_sock_set_keepidle(struct sock *sk, int val);
// The same for a caller that owns the socket already.
int tcp_sock_set_keepidle_locked(struct sock *sk, int val);
int tcp_sock_set_keepintvl(struct sock *sk, int val);
int tcp_sock_set_keepcnt(struct sock *sk, int val);
// The option-statistics attributes for a transmit timestamp of orig_skb, or null.
struct skbuff *tcp_opt_stats_record(const struct sock *sk, const struct skbuff *orig_skb);

// ---- upper-layer protocols ------------------------------------------------------------------------------------

inline constexpr unsigned int TCP_ULP_NAME_MAX = 16;
struct module;
struct tcp_ulp_ops {
  struct list_head list;
  int (*init)(struct sock *sk);
  void (*update)(struct sock *sk, struct proto *p, void (*write_space)(struct sock *sk));
  void (*release)(struct sock *sk);
  int (*get_info)(const struct sock *sk, struct skbuff *msg);
  size_t (*get_info_size)(const struct sock *sk);
  void (*clone)(const struct request_sock *req, struct sock *newsk, gfp_t priority);
  char name[TCP_ULP_NAME_MAX];
  struct module *owner;
};
int tcp_register_ulp(struct tcp_ulp_ops *ulp);
void tcp_unregister_ulp(struct tcp_ulp_ops *ulp);
int tcp_set_ulp(struct sock *sk, const char *name);
void tcp_cleanup_ulp(struct sock *sk);
void tcp_update_ulp(struct sock *sk, struct proto *p, void (*write_space)(struct sock *sk));
void tcp_get_available_ulp(char *buf, size_t maxlen);

// ---- Fast Open ------------------------------------------------------------------------------------------------

inline constexpr unsigned int TCP_FASTOPEN_KEY_LENGTH = 16, TCP_FASTOPEN_KEY_MAX = 2;
inline constexpr int TCP_FASTOPEN_COOKIE_SIZE = 8, TCP_FASTOPEN_COOKIE_MIN = 4, TCP_FASTOPEN_COOKIE_MAX = 16;
// Bits of "tcp_fastopen".
inline constexpr int TFO_CLIENT_ENABLE = 0x1, TFO_SERVER_ENABLE = 0x2, TFO_CLIENT_NO_COOKIE = 0x4,
                     TFO_SERVER_COOKIE_NOT_REQD = 0x200, TFO_SERVER_WO_SOCKOPT1 = 0x400;
// What fastopen_client_fail records.
inline constexpr u8 TFO_STATUS_UNSPEC = 0, TFO_COOKIE_UNAVAILABLE = 1, TFO_DATA_NOT_ACKED = 2, TFO_SYN_RETRANSMITTED = 3;

// A set of Fast Open keys: the primary first, then the backup.
struct tcp_fastopen_context {
  siphash_key_t key[TCP_FASTOPEN_KEY_MAX];
  int num;
  struct rcu_entry rcu;
};
// The client's Fast Open request of a connect: the data that goes with the SYN and the cookie to send.
struct zc_record;
struct tcp_fastopen_request {
  struct sock_msg *data;
  size_t size;
  struct zc_record *uarg;
  int copied;
  struct fastopen_cookie cookie;
};

int tcp_fastopen_set_keys(struct net_namespace *net, struct sock *sk, const void *primary, const void *backup);
int tcp_fastopen_get_keys(struct net_namespace *net, struct connection_sock *icsk, void *keys);
void tcp_fastopen_net_key_init(struct net_namespace *net);
void tcp_fastopen_listener_ctx_drop(struct sock *sk);
void tcp_fastopen_net_ctx_drop(struct net_namespace *net);
// The cookie of a SYN with one key; false when none can be made.
bool tcp_fastopen_cookie_gen(const siphash_key_t *key, const struct skbuff *syn, struct fastopen_cookie *foc);
struct sock *tcp_fastopen_try_accept(struct sock *sk, struct skbuff *skb, struct request_sock *req,
                                     struct fastopen_cookie *foc, const struct route_dst *dst);
void tcp_fastopen_queue_syn_data(struct sock *sk, struct skbuff *skb);
void tcp_fastopen_take_syn_data(struct sock *sk, struct skbuff *skb);
bool tcp_fastopen_client_cookie_check(struct sock *sk, u16 *mss, struct fastopen_cookie *cookie);
bool tcp_fastopen_defer_connect(struct sock *sk, int *err);
// The SYN-ACK of a connection whose SYN offered Fast Open: false when SYN data must be sent again.
bool tcp_fastopen_synack_check(struct sock *sk, struct skbuff *synack, struct fastopen_cookie *cookie);
void tcp_fastopen_blackhole_note(struct sock *sk);
bool tcp_fastopen_paused(struct sock *sk);
void tcp_fastopen_ooo_fin_check(struct sock *sk);
bool tcp_fastopen_timeout_blackhole_check(struct sock *sk, bool expired);

// ---- the metrics cache ----------------------------------------------------------------------------------------

void tcp_init_metrics(struct sock *sk);
bool tcp_peer_is_proven(struct request_sock *req, struct route_dst *dst);
void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, struct fastopen_cookie *cookie);
void tcp_fastopen_cache_set(struct sock *sk, u16 mss, struct fastopen_cookie *cookie, bool syn_lost, u16 try_exp);
void tcp_metrics_init(void);
// The per-namespace "tcp" file of /proc/net.
int tcp4_proc_init(void);
void tcp4_proc_exit(void);
// The TCP iterator shared by /proc/net/tcp and /proc/net/tcp6: the file's
// data is the family record, the per-open state tcp_seq_private_size()
// bytes; tcp_seq_show_entry prints one item's line without its newline.
struct seq_file;
struct tcp_seq_afinfo {
  u16 family;
};
// Registers the BPF iterator "tcp" (a failure is only logged).
void tcp_bpf_iter_register(void);
void *tcp_seq_start(struct seq_file *seq, loff_t *pos);
void *tcp_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void tcp_seq_stop(struct seq_file *seq, void *v);
void tcp_seq_show_entry(struct seq_file *seq, void *v);
size_t tcp_seq_private_size(void);
// The table's shape, for tests: a peer's slot, the slot count and a chain's length.
unsigned int tcp_metrics_slot_of(__be32 daddr, struct net_namespace *net);
unsigned int tcp_metrics_slots(void);
unsigned int tcp_metrics_chain_length(unsigned int slot);

// ---- SYN cookies ----------------------------------------------------------------------------------------------

struct ipv4_header;
// The minute counter cookies carry; a cookie is good for this count and the one before.
u32 tcp_cookie_time(void);
// Whether the listener's SYN queue overflowed from one second before to two minutes after now.
bool tcp_synq_recent_overflow(const struct sock *sk);
// The child of a request rebuilt from a valid cookie, queued for accept; null on failure (the request is freed).
struct sock *tcp_get_cookie_sock(struct sock *sk, struct skbuff *skb, struct request_sock *req,
                                 struct route_dst *dst, u32 tsoff);
// Records that the listener's SYN queue overflowed (at most once a second).
void tcp_synq_overflow(const struct sock *sk);
// The cookie of a SYN; *mssp is lowered to its class value.
u32 __cookie_v4_init_sequence(const struct ipv4_header *iph, const struct tcp_header *th, u16 *mssp);
u32 cookie_v4_init_sequence(const struct skbuff *skb, u16 *mssp);
// The MSS a cookie (the ACK's acknowledgment - 1) encodes, 0 when it is not valid.
int __cookie_v4_check(const struct ipv4_header *iph, const struct tcp_header *th, u32 cookie);
// The SYN-ACK's timestamp (ns) carrying the SYN's options in its low 6 millisecond bits.
u64 cookie_init_timestamp(const struct request_sock *req, u64 now_ns);
bool cookie_timestamp_decode(const struct net_namespace *net, struct tcp_options_received *opt);
// Fills the family-independent fields of a request rebuilt from a valid cookie: sequence numbers, MSS,
// ports, mark and the options the ACK carried. The caller sets the addresses and the input interface.
void cookie_req_fill(struct request_sock *req, const struct sock *sk, const struct skbuff *skb,
                     const struct tcp_header *th, const struct tcp_options_received *opt, u32 cookie, int mss);
bool cookie_ecn_ok(const struct tcp_options_received *opt, const struct net_namespace *net,
                   const struct route_dst *dst);
struct request_sock *cookie_tcp_reqsk_alloc(const struct request_sock_kind *ops, struct sock *sk, struct skbuff *skb);
// The listener (no cookie here), a new child, or null (dropped).
struct sock *cookie_v4_check(struct sock *sk, struct skbuff *skb);
// The MSS a BPF-made cookie encodes for a SYN to the listener, 0 when no cookie is to be made.
u16 tcp_get_syncookie_mss(const struct request_sock_kind *ops, const struct tcp_req_family_ops *af_ops,
                          struct sock *sk, const struct tcp_header *th);
u16 tcp_v4_get_syncookie(struct sock *sk, const struct ipv4_header *iph, const struct tcp_header *th, u32 *cookie);
// The IPv6 twins; nh is the IPv6 header (source at 8, destination at 24).
u32 __cookie_v6_init_sequence(const u8 *nh, const struct tcp_header *th, u16 *mssp);
int __cookie_v6_check(const u8 *nh, const struct tcp_header *th, u32 cookie);
u16 tcp6_bpf_syncookie(struct sock *sk, const u8 *nh, const struct tcp_header *th, u32 *cookie);
