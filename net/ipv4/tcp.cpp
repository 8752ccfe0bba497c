// TCP sockets: the connection record's set-up and teardown, state changes
// with their counters, start-up of TCP's tables and the per-namespace
// settings with the control socket.
#include "net/tcp.h"
#include "net/tcp_cong.h"
#include "af_inet_internal.h"
#include "net/dst.h"
#include "net/netdevice.h"
#include "net/stream.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/kstrtox.h"
#include "nolvo/large_hash.h"
#include "nolvo/mmzone.h"
#include "nolvo/printk.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/vmalloc.h"

// Holds TCP's global counters, limits and hash tables, and the code that fills them. tcp_init
// builds the tables and derives the memory limits first, then registers the namespace operations,
// whose set-up reads both. A socket starts in tcp_init_sock, which takes its defaults from its
// namespace, moves through tcp_set_state, which keeps the connection counters and drops hash and
// port entries on close, and ends in tcp_v4_destroy_sock. The socket count rises in the first of
// these and falls in the last, so the two must stay paired.
atomic_long_t tcp_sockets_allocated;
unsigned long tcp_thash_entries;  // "thash_entries=": the established table size asked for (0: by memory)
unsigned int tcp_orphan_count;
atomic_long_t tcp_memory_allocated;
unsigned long tcp_memory_pressure;
long sysctl_tcp_mem[3];
int sysctl_tcp_max_orphans;
struct inet_hashinfo tcp_hashinfo;

namespace {

unsigned int tcp_net_id;

// Minimum, starting size and maximum, in bytes. tcp_init replaces the maximum of both arrays
// according to memory before the initial namespace copies them.
int init_tcp_wmem[3] = {4096, 16384, 65536};
int init_tcp_rmem[3] = {4096, 131072, 131072};

// A delta of -1 becomes the largest unsigned long, and the wrapping addition then lowers the
// counter by one.
void tcp_count(struct sock *sk, unsigned int field, long delta) {
  inet_net_defaults(sock_net(sk))->mib.tcp[field] += (unsigned long)delta;
}

} // namespace

// The id is assigned through tcp_sk_ops when the operations are registered, so the lookup is valid
// only from then on.
struct tcp_net_settings *tcp_net(struct net_namespace *net) {
  return (struct tcp_net_settings *)net_generic(net, tcp_net_id);
}

// ---- the connection record ---------------------------------------------------------------------------------

int tcp_init_sock(struct sock *sk) {
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  tp->ooo_queue = RB_ROOT;
  skb_queue_head_init(&sk->write_queue);
  INIT_LIST_HEAD(&tp->deferred_tx_link);
  INIT_LIST_HEAD(&tp->sent_time_list);
  sk->rtx_queue = {};
  tcp_init_xmit_timers(sk);
  icsk->rto = TCP_TIMEOUT_INIT;
  icsk->rto_min = TCP_RTO_MIN;
  icsk->delack_max = TCP_DELACK_MAX;
  // Ticks to microseconds: at 100 ticks a second one tick is 10000 us.
  tp->mdev_us = TCP_TIMEOUT_INIT * 10000;
  // The largest u32 stands for "no sample yet", as no measured RTT can exceed it.
  for (auto &s : tp->rtt_min) s = {(u32)jiffies, 0xFFFFFFFFu};
  tp->snd_cwnd = TCP_INIT_CWND;
  tp->app_limited = 0xFFFFFFFFu;
  tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
  tp->snd_cwnd_clamp = 0xFFFFFFFFu;
  tp->mss_cur = TCP_MSS_DEFAULT;
  tp->reordering = (u32)tn->tcp_reordering;
  tcp_assign_congestion_control(sk);
  tp->ts_offset = 0;
  tp->rack_reo_wnd_steps = 1;
  sk->write_space = stream_write_space;
  sock_set_flag(sk, sk_flag::use_write_queue);
  icsk->sync_mss = tcp_sync_mss;
  // The middle values are copied, so a later change of the namespace's setting leaves this
  // socket's buffer sizes alone.
  WRITE_ONCE(sk->send_buf, sock_net(sk)->ipv4.sysctl_tcp_wmem[1]);
  WRITE_ONCE(sk->recv_buf, sock_net(sk)->ipv4.sysctl_tcp_rmem[1]);
  atomic_long_inc(&tcp_sockets_allocated);
  sk->route_forced_caps |= 0x800;
  return 0;
}

// The new state is stored last, so the BPF callback and unhash still find the old one in the
// socket. For example, ESTABLISHED to CLOSE adds one to ESTABRESETS, unhashes the socket, falls
// through to take one off CURRESTAB, and only then stores CLOSE. Setting ESTABLISHED twice counts
// once.
void tcp_set_state(struct sock *sk, int state) {
  int oldstate = sk->common.state;
  if (tcp_bpf_cb_enabled(sk, TCP_CB_STATE)) {
    const u32 args[2] = {(u32)oldstate, (u32)state};
    tcp_call_bpf(sk, TCP_EV_STATE, 2, args);
  }
  switch (state) {
  case TCP_ESTABLISHED:
    if (oldstate != TCP_ESTABLISHED) tcp_count(sk, TCP_MIB_CURRESTAB, 1);
    break;
  case TCP_CLOSE:
    if (oldstate == TCP_CLOSE_WAIT_STATE || oldstate == TCP_ESTABLISHED) tcp_count(sk, TCP_MIB_ESTABRESETS, 1);
    // Unhashing comes before the store, so that no socket marked closed sits in the lookup tables.
    sk->common.proto->unhash(sk);
    // A port the user bound explicitly is kept across the close; tcp_v4_destroy_sock gives it
    // back.
    if (inet_csk(sk)->bind_bucket_link && !(sk->user_locks & SOCK_BINDPORT_LOCK)) inet_put_port(sk);
    [[fallthrough]];
  default:
    if (oldstate == TCP_ESTABLISHED && state != TCP_ESTABLISHED) tcp_count(sk, TCP_MIB_CURRESTAB, -1);
  }
  inet_sk_store_state(sk, (u8)state);
}

// Tells whether the unsent backlog is low enough to accept more data. A wake of 1 doubles the
// backlog first, so a sleeping writer is woken only below half the mark: with a mark of 16384 and
// 10000 bytes unsent, wake 0 gives true, but wake 1 compares 20000 and gives false. A socket mark
// of 0 means the namespace's default.
bool tcp_stream_write_space_ok(const struct sock *sk, int wake) {
  const struct tcp_sock *tp = tcp_sk(sk);
  u32 lowat = READ_ONCE(tp->notsent_lowat);
  if (!lowat) lowat = tcp_net(sock_net(sk))->tcp_notsent_lowat;
  // Unsigned subtraction stays right when the sequence numbers wrap; the 64-bit shift below keeps
  // the doubled value from overflowing.
  u32 notsent = READ_ONCE(tp->write_seq) - READ_ONCE(tp->snd_nxt);
  return (u64)notsent << wake < lowat;
}

// Timers are stopped before the state their handlers use is torn down, so the cancellations must
// stay ahead of the cleanups and queue purges.
void tcp_v4_destroy_sock(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  // A queued pacing timer holds a reference.
  if (hrtimer_try_to_cancel(&tp->pacing_timer) == 1) __sock_put(sk);
  tcp_cancel_compressed_ack_timer(sk);
  inet_csk_clear_xmit_timers(sk);
  // No timer runs the algorithm or the upper layer any more.
  tcp_cleanup_congestion_control(sk);
  tcp_cleanup_ulp(sk);
  tcp_write_queue_purge(sk);
  tcp_fastopen_ooo_fin_check(sk);
  tcp_ooo_queue_purge(sk);
  // Unlike in tcp_set_state, the port goes back even if the user bound it explicitly, since the
  // socket itself is ending.
  if (inet_csk(sk)->bind_bucket_link) inet_put_port(sk);
  WARN_ON(tp->fastopen_rsk);
  tcp_fastopen_listener_ctx_drop(sk);
  // kfree accepts null, so sockets that never had a request or a saved SYN need no test.
  kfree(tp->fastopen_req);
  tp->fastopen_req = nullptr;
  kfree(tp->saved_syn);
  tp->saved_syn = nullptr;
  atomic_long_dec(&tcp_sockets_allocated);
}

// ---- start-up ----------------------------------------------------------------------------------------------

namespace {

// Base 0 accepts decimal, 0x hexadecimal and leading-0 octal. Text that does not parse counts as
// 0, which leaves the size to memory.
int __init set_thash_entries(char *str) {
  if (!str) return 0;
  unsigned int v = 0;
  if (kstrtouint(str, 0, &v)) v = 0;
  tcp_thash_entries = v;
  return 1;
}
__setup("thash_entries=", set_thash_entries);

// Counts the pages managed by all zones except high memory, whether in use or not.
unsigned long free_buffer_pages() {
  unsigned long low = 0;
  for (int i = 0; i < MAX_NR_ZONES; i++)
    if (!is_highmem_idx(i)) low += contig_page_data.node_zones[i].managed_count;
  return low;
}

// The control socket is made first, so a failure returns before any setting has been written.
int tcp_sk_netns_init(struct net_namespace *net) {
  struct tcp_net_settings *tn = tcp_net(net);
  struct sock *sk = nullptr;
  int err = inet_ctl_sock_create(&sk, AF_INET, SOCK_RAW, IPPROTO_TCP_NUM, net);
  if (err) return err;
  sock_set_flag(sk, sk_flag::use_write_queue);
  inet_sk(sk)->pmtu_mode = 2;
  tn->ctl_sk = sk;
  // The mask is the bucket count less one, so the established table must exist before this runs.
  unsigned int ebuckets = tcp_hashinfo.ehash_mask + 1;
  tn->tcp_ecn = 2;
  tn->tcp_ecn_fallback = 1;
  tn->tcp_base_mss = 1024;
  tn->tcp_min_snd_mss = 48;
  tn->tcp_mtu_probe_floor = 48;
  tn->tcp_probe_threshold = 8;
  tn->tcp_probe_interval = 600;
  // Times here are in ticks, 100 a second: 720000 is two hours, the 7500 interval below is 75
  // seconds and the FIN timeout of 6000 is one minute.
  tn->tcp_keepalive_time = 720000;
  tn->tcp_keepalive_probes = 9;
  tn->tcp_keepalive_intvl = 7500;
  tn->tcp_syn_retries = 6;
  tn->tcp_synack_retries = 5;
  tn->tcp_syncookies = 1;
  tn->tcp_reordering = 3;
  tn->tcp_retries1 = 3;
  tn->tcp_retries2 = 15;
  tn->tcp_orphan_retries = 0;
  tn->tcp_fin_timeout = 6000;
  tn->tcp_notsent_lowat = 0xFFFFFFFFu;
  tn->tcp_tw_reuse = 2;
  tn->tcp_no_ssthresh_metrics_save = 1;
  tn->tcp_max_tw_buckets = (int)(ebuckets / 2);
  // With 8192 buckets the quotient is 64 and the floor of 128 applies; with 65536 buckets the
  // backlog is 512.
  tn->tcp_max_syn_backlog = (int)max(128u, ebuckets / 128);
  tn->tcp_sack = 1;
  tn->tcp_window_scaling = 1;
  tn->tcp_timestamps = 1;
  tn->tcp_early_retrans = 3;
  tn->tcp_recovery = 1;
  tn->tcp_slow_start_after_idle = 1;
  tn->tcp_retrans_collapse = 1;
  tn->tcp_max_reordering = 300;
  tn->tcp_dsack = 1;
  tn->tcp_app_win = 31;
  tn->tcp_adv_win_scale = 1;
  tn->tcp_frto = 2;
  tn->tcp_moderate_rcvbuf = 1;
  tn->tcp_tso_win_divisor = 3;
  tn->tcp_limit_output_bytes = 1048576;
  tn->tcp_challenge_ack_limit = 1000;
  tn->tcp_min_tso_segs = 2;
  tn->tcp_min_rtt_wlen = 300;
  tn->tcp_autocorking = 1;
  tn->tcp_invalid_ratelimit = 50;
  tn->tcp_pacing_ss_ratio = 200;
  tn->tcp_pacing_ca_ratio = 120;
  // tcp_decide_ack reads these three: a compressed ACK is held for at most 1 ms, with 0.1 ms of
  // timer slack, and once 44 are held the next ACK is sent at once.
  tn->tcp_comp_sack_delay_ns = 1000000;
  tn->tcp_comp_sack_slack_ns = 100000;
  tn->tcp_comp_sack_nr = 44;
  tn->tcp_fastopen = 1;
  tn->tcp_fastopen_blackhole_timeout_sec = 0;
  // Buffer sizes: the initial namespace's start-up values, else a copy of the initial namespace's current ones.
  const int *wm = net == &init_net ? init_tcp_wmem : init_net.ipv4.sysctl_tcp_wmem;
  const int *rm = net == &init_net ? init_tcp_rmem : init_net.ipv4.sysctl_tcp_rmem;
  for (int i = 0; i < 3; i++) {
    net->ipv4.sysctl_tcp_wmem[i] = wm[i];
    net->ipv4.sysctl_tcp_rmem[i] = rm[i];
  }
  // Namespaces share one hash table, but each has its own TIME-WAIT count and limit.
  tn->tw_death_row.hashinfo = &tcp_hashinfo;
  tn->tw_death_row.max_tw_buckets = tn->tcp_max_tw_buckets;
  atomic_set(&tn->tw_death_row.tw_count, 0);
  tcp_ca_net_init(net);
  return 0;
}

void tcp_sk_netns_exit(struct net_namespace *net) {
  struct tcp_net_settings *tn = tcp_net(net);
  if (tn->ctl_sk) sock_release(tn->ctl_sk->socket);
  tn->ctl_sk = nullptr;
  tcp_ca_net_exit(net);
}

// No TIME-WAIT socket of a dying namespace survives it, nor its Fast Open keys.
void tcp_sk_netns_exit_batch(struct list_head *net_exit_list) {
  // The purge takes no namespace, so one call serves the whole batch.
  inet_twsk_purge(&tcp_hashinfo, AF_INET);
  struct net_namespace *net;
  list_for_each_entry(net, net_exit_list, exit_list) tcp_fastopen_net_ctx_drop(net);
}

// Registration runs the init for namespaces that already exist and later for each new one, with a
// zeroed block of the given size for its settings.
struct pernet_ops_record tcp_sk_ops = {
    .list = {},
    .init = tcp_sk_netns_init,
    .exit_early = nullptr,
    .exit = tcp_sk_netns_exit,
    .exit_many = tcp_sk_netns_exit_batch,
    .id = &tcp_net_id,
    .size = sizeof(struct tcp_net_settings),
};

} // namespace

void tcp_init(void) {
  atomic_long_set(&tcp_sockets_allocated, 0);
  tcp_orphan_cache_init();
  inet_hashinfo_init(&tcp_hashinfo);
  unsigned int log2 = 0;
  // log2 is overwritten by each allocation; only the bind table's value is used.
  tcp_hashinfo.lhash2 = (struct inet_listen_hashbucket *)large_hash_table_alloc(
      "tcp_listen_portaddr_hash", sizeof(struct inet_listen_hashbucket), tcp_thash_entries, 21, HASH_ZERO, &log2,
      &tcp_hashinfo.lhash2_mask, 0, 64 * 1024);
  for (unsigned int i = 0; i <= tcp_hashinfo.lhash2_mask; i++) {
    tcp_hashinfo.lhash2[i].count = 0;
    INIT_HLIST_HEAD(&tcp_hashinfo.lhash2[i].head);
  }
  table_perturb = (u32 *)vmalloc(65536 * sizeof(u32));
  if (!table_perturb) panic("TCP: failed to alloc table_perturb");
  tcp_hashinfo.bind_bucket_cache =
      kmem_cache_create("tcp_bind_bucket", sizeof(struct bind_bucket), 64, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                        nullptr);
  // No zeroing is asked for, because the loop below sets up each bucket. The cap of 512K buckets
  // applies only when the command line gave no size.
  tcp_hashinfo.ehash = (struct inet_ehash_bucket *)large_hash_table_alloc(
      "TCP established", sizeof(struct inet_ehash_bucket), tcp_thash_entries, 17, 0, &log2, &tcp_hashinfo.ehash_mask,
      0, tcp_thash_entries ? 0 : 512 * 1024);
  for (unsigned int i = 0; i <= tcp_hashinfo.ehash_mask; i++) {
    // The end of each chain carries its bucket number, so a lockless reader that was moved to
    // another chain along with a socket notices at the end and can restart.
    INIT_HLIST_NULLS_HEAD(&tcp_hashinfo.ehash[i].chain, i);
    tcp_hashinfo.ehash[i].marker = i;
  }
  if (inet_ehash_locks_alloc(&tcp_hashinfo)) panic("TCP: failed to alloc ehash_locks");
  tcp_hashinfo.bhash = (struct inet_bind_hashbucket *)large_hash_table_alloc(
      "TCP bind", sizeof(struct inet_bind_hashbucket), tcp_hashinfo.ehash_mask + 1, 17, 0, &log2, nullptr, 0,
      64 * 1024);
  tcp_hashinfo.bhash_size = 1u << log2;
  for (unsigned int i = 0; i < tcp_hashinfo.bhash_size; i++) {
    spin_lock_init(&tcp_hashinfo.bhash[i].lock);
    INIT_HLIST_HEAD(&tcp_hashinfo.bhash[i].chain);
  }
  unsigned int ebuckets = tcp_hashinfo.ehash_mask + 1;
  sysctl_tcp_max_orphans = (int)(ebuckets / 2);
  // Limits in pages. With 1048576 pages the limit is 65536, giving 49152, 65536 and 98304; the
  // floor of 128 gives 96, 128 and 192.
  unsigned long limit = max(free_buffer_pages() / 16, 128ul);
  sysctl_tcp_mem[0] = (long)(limit / 4 * 3);
  sysctl_tcp_mem[1] = (long)limit;
  sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;
  // 1/128 of memory in bytes.
  unsigned long bytes = free_buffer_pages() * 32;
  // With 65536 pages, bytes is 2097152 and both maximums take it as is; with 1048576 pages it is
  // 33554432 and both stop at their upper bounds.
  init_tcp_wmem[2] = (int)clamp(bytes, 65536ul, 4194304ul);
  init_tcp_rmem[2] = (int)clamp(bytes, 131072ul, 6291456ul);
  pr_info("TCP: Hash tables configured (established %u bind %u)\n", ebuckets, tcp_hashinfo.bhash_size);
  // This runs tcp_sk_netns_init for the initial namespace, so the table mask and buffer maximums
  // above must be final by now.
  if (register_pernet_subsys(&tcp_sk_ops)) panic("Failed to create the TCP control socket.\n");
  // The buffer minimums a socket keeps under memory pressure: its own
  // namespace's "tcp_wmem" and "tcp_rmem" (IPv6 sockets use the same).
  tcp_prot.sysctl_wmem_offset = __builtin_offsetof(struct net_namespace, ipv4.sysctl_tcp_wmem);
  tcp_prot.sysctl_rmem_offset = __builtin_offsetof(struct net_namespace, ipv4.sysctl_tcp_rmem);
  tcp_bpf_iter_register();
  tcp_metrics_init();
  // A namespace's default falls back to Reno's record itself, so Reno joins
  // the registry only now, after the namespace operations.
  tcp_register_congestion_control(&tcp_reno);
  tcp_tasklet_init();
}
