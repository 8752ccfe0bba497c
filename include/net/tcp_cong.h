// TCP congestion control: the operations record every algorithm
// registers, the registry and the per-connection choice, and the growth
// primitives and Reno that other algorithms reuse.
#pragma once

#include "net/tcp.h"
#include "nolvo/list.h"
#include "nolvo/types.h"

struct module;

inline constexpr u32 TCP_CONG_NON_RESTRICTED = 0x1;
inline constexpr u32 TCP_CONG_NEEDS_ECN = 0x2;
inline constexpr unsigned int TCP_CA_NAME_MAX = 16;

// Congestion states (ca_state of the connection socket).
inline constexpr u8 TCP_CA_OPEN = 0, TCP_CA_DISORDER = 1, TCP_CA_CWR = 2, TCP_CA_RECOVERY = 3, TCP_CA_LOSS = 4;

// Events handed to cwnd_event.
enum tcp_ca_event : int {
  CA_EVENT_TX_START = 0,
  CA_EVENT_CWND_RESTART = 1,
  CA_EVENT_COMPLETE_CWR = 2,
  CA_EVENT_LOSS = 3,
  CA_EVENT_ECN_NO_CE = 4,
  CA_EVENT_ECN_IS_CE = 5,
};

// What an ACK acknowledged, handed to pkts_acked.
struct ack_sample {
  u32 pkts_acked;
  s32 rtt_us;                        // negative: no sample
  u32 in_flight;
};

struct rate_sample;

struct tcp_congestion_ops {
  struct list_head list;
  u32 key;
  u32 flags;
  void (*init)(struct sock *sk);
  void (*release)(struct sock *sk);
  u32 (*ssthresh)(struct sock *sk);
  void (*cong_avoid)(struct sock *sk, u32 ack, u32 acked);
  void (*set_state)(struct sock *sk, u8 new_state);
  void (*cwnd_event)(struct sock *sk, enum tcp_ca_event ev);
  void (*in_ack_event)(struct sock *sk, u32 flags);
  u32 (*undo_cwnd)(struct sock *sk);
  void (*pkts_acked)(struct sock *sk, const struct ack_sample *sample);
  u32 (*min_tso_segs)(struct sock *sk);
  u32 (*sndbuf_expand)(struct sock *sk);
  void (*cong_control)(struct sock *sk, const struct rate_sample *rs);
  unsigned int (*get_info)(struct sock *sk, u32 ext, int *attr, void *info);
  char name[TCP_CA_NAME_MAX];
  struct module *owner;
};

// The owner value of a record implemented by BPF programs.
#define TCP_CA_OWNER_BPF ((struct module *)0x3AE7C)

static inline const struct tcp_congestion_ops *tcp_ca_ops(const struct sock *sk) {
  return (const struct tcp_congestion_ops *)inet_csk(sk)->ca_ops;
}
static inline void *inet_csk_ca(const struct sock *sk) { return (void *)inet_csk(sk)->ca_private; }

extern struct tcp_congestion_ops tcp_reno;

int tcp_register_congestion_control(struct tcp_congestion_ops *ca);
void tcp_unregister_congestion_control(struct tcp_congestion_ops *ca);
struct tcp_congestion_ops *tcp_ca_find(const char *name);
struct tcp_congestion_ops *tcp_ca_find_key(u32 key);
struct tcp_congestion_ops *tcp_ca_find_autoload(struct net_namespace *net, const char *name);
u32 tcp_ca_get_key_by_name(struct net_namespace *net, const char *name, bool *ecn_ca);
const char *tcp_ca_get_name_by_key(u32 key, char *buffer);

void tcp_assign_congestion_control(struct sock *sk);
struct route_dst;
void tcp_ca_openreq_child(struct sock *sk, const struct route_dst *dst);
// An active open takes the algorithm its route names, when registered and referenced.
void tcp_ca_dst_init(struct sock *sk, const struct route_dst *dst);
void tcp_init_congestion_control(struct sock *sk);
void tcp_reinit_congestion_control(struct sock *sk, const struct tcp_congestion_ops *ca);
int tcp_set_congestion_control(struct sock *sk, const char *name, bool load, bool may_restrict);
void tcp_cleanup_congestion_control(struct sock *sk);

// The namespace's default; set at namespace start-up.
void tcp_ca_net_init(struct net_namespace *net);
void tcp_ca_net_exit(struct net_namespace *net);
int tcp_set_default_congestion_control(struct net_namespace *net, const char *name);
void tcp_get_default_congestion_control(struct net_namespace *net, char *name);
void tcp_get_available_congestion_control(char *buf, size_t maxlen);
void tcp_get_allowed_congestion_control(char *buf, size_t maxlen);
int tcp_set_allowed_congestion_control(char *val);

u32 tcp_slow_start(struct tcp_sock *tp, u32 acked);
void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w, u32 acked);
u32 tcp_reno_ssthresh(struct sock *sk);
void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked);
u32 tcp_reno_undo_cwnd(struct sock *sk);

// In slow start a connection counts as cwnd-limited while cwnd is below
// twice the most packets it had out.
static inline bool tcp_is_cwnd_limited(const struct sock *sk) {
  const struct tcp_sock *tp = tcp_sk(sk);
  if (tp->cwnd_limited) return true;
  return tp->snd_cwnd < tp->snd_ssthresh && tp->snd_cwnd < 2 * tp->max_packets_out;
}
static inline bool tcp_in_slow_start(const struct tcp_sock *tp) { return tp->snd_cwnd < tp->snd_ssthresh; }

// ---- congestion control supplied by BPF programs ---------------------------------------------------------------

struct verify_log;
// The members of tcp_congestion_ops as a struct-ops value names them.
enum bpf_tcp_ca_member : unsigned int {
  BPF_CA_INIT, BPF_CA_RELEASE, BPF_CA_SSTHRESH, BPF_CA_CONG_AVOID, BPF_CA_SET_STATE, BPF_CA_CWND_EVENT,
  BPF_CA_IN_ACK_EVENT, BPF_CA_UNDO_CWND, BPF_CA_PKTS_ACKED, BPF_CA_MIN_TSO_SEGS, BPF_CA_SNDBUF_EXPAND,
  BPF_CA_CONG_CONTROL, BPF_CA_GET_INFO, BPF_CA_FLAGS, BPF_CA_NAME, BPF_CA_MEMBERS,
};
// The type information the descriptor needs ("sock" and "tcp_sock"): 0, or -EINVAL without it.
int bpf_tcp_ca_init(void);
// 0, or -ENOTSUPP for a member programs may not supply.
int bpf_tcp_ca_check_member(unsigned int member);
// Fills a member of `kernel_record` from the user's value, whose function slots hold program
// descriptors (0: none): 1 handled, 0 left to the generic code, -EINVAL or -EEXIST.
int bpf_tcp_ca_init_member(unsigned int member, struct tcp_congestion_ops *kernel_record,
                           const struct tcp_congestion_ops *user_value);
int bpf_tcp_ca_reg(struct tcp_congestion_ops *ca);
void bpf_tcp_ca_unreg(struct tcp_congestion_ops *ca);
// Context reads: within the twelve 8-byte arguments and aligned to their size.
bool bpf_tcp_ca_is_valid_access(int off, int size, bool write);
// A program's access to a connection field: 0, or -EACCES with the reason in the log.
int bpf_tcp_ca_struct_access(struct verify_log *log, bool is_tcp_sock, int off, int size, bool write);
// The helpers these programs may call besides the generic ones (116, 107, 108).
bool bpf_tcp_ca_helper_allowed(int func_id);
// "bpf_tcp_send_ack": an ACK now for ack_seq; always 0.
long bpf_tcp_send_ack(struct tcp_sock *tp, u32 ack_seq);
