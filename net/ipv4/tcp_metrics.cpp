// The TCP metrics cache: what connections learned about a peer (RTT,
// windows, reordering, the Fast Open cookie), kept per (local address,
// remote address, namespace) in one hash table, seeded into new
// connections and read or deleted over the "tcp_metrics" family.
#include "net/tcp.h"
#include "tcp_input_internal.h"
#include "net/dst.h"
#include "net/genetlink.h"
#include "net/rtnetlink.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mm_util.h"
#include "nolvo/mmzone.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/seqcount.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

namespace {

// Age in ticks after which refresh_if_stale overwrites an entry's values with the route's own
// metrics. The entry itself stays in its chain.
constexpr unsigned long TCP_METRICS_TIMEOUT = 360000;  // one hour
// A lookup that passes more than this many foreign entries asks for reuse. With five entries a new
// peer still gets its own; with six the oldest is taken over, so a chain stops growing at six.
constexpr int TCP_METRICS_RECLAIM_DEPTH = 5;
// Route metric numbers count from 1, so the value of metric n is at index n - 1 of the metrics
// array, while its lock is bit n of the RTAX_LOCK word.
constexpr int RTAX_RTT = 4, RTAX_RTTVAR = 5, RTAX_SSTHRESH = 6, RTAX_CWND = 7, RTAX_REORDERING = 9,
              RTAX_RTO_MIN = 13;

// Indexes into vals and bit numbers in lock, counted from 0. Netlink sends index i as attribute i
// + 1, so reordering these would change what user space reads.
enum tcp_metric_index : int {
  TCP_METRIC_RTT = 0, TCP_METRIC_RTTVAR, TCP_METRIC_SSTHRESH, TCP_METRIC_CWND, TCP_METRIC_REORDERING,
  TCP_METRIC_MAX_KERNEL = TCP_METRIC_REORDERING,
};

// An IPv4 address fills only addr[0] and leaves the other words zero. A family of 0 marks a key
// for which no address was given.
struct tcp_metrics_key {
  u32 addr[4];
  u16 family;
};

// Read and written under tcp_metrics_fastopen_seq, because the cookie and its companions span
// several words and must be seen as one consistent set.
struct tcp_fastopen_metrics {
  u16 mss;
  u16 syn_loss : 10, try_exp : 2;
  unsigned long last_syn_loss;
  struct fastopen_cookie cookie;
};

// One peer as seen from one local address in one namespace. Changes to the chain are made under
// tcp_metrics_lock while readers walk it under RCU, so an unlinked entry is freed only after a
// grace period. The entry takes no reference on net; tcp_metrics_flush_all removes it once the
// namespace's count has dropped to zero.
struct tcp_metrics_entry {
  struct tcp_metrics_entry *next;
  struct net_namespace *net;
  struct tcp_metrics_key saddr;
  struct tcp_metrics_key daddr;
  unsigned long stamp;
  u32 lock;
  // Zero means nothing is known. RTT has the scale of the socket's srtt_us, eighths of a
  // microsecond. Values are read and written one word at a time without the lock, so two of them
  // may come from different updates.
  u32 vals[TCP_METRIC_MAX_KERNEL + 1];
  struct tcp_fastopen_metrics fastopen;
  struct rcu_entry rcu;
};

struct tcpm_hash_bucket {
  struct tcp_metrics_entry *chain;
};

// One table serves every namespace; entries are told apart by their net field. Its size is fixed
// when it is allocated, so a slot number stays valid.
struct tcpm_hash_bucket *tcp_metrics_hash;
unsigned int tcp_metrics_hash_log;
unsigned long tcpmhash_entries;
// Serializes insertion, reuse and removal in all chains, and the writers of the Fast Open fields.
DEFINE_SPINLOCK(tcp_metrics_lock);
// One sequence count for the Fast Open fields of all entries: a write to one entry makes readers
// of another retry, which costs little as such writes are short. Writers hold tcp_metrics_lock.
u32 tcp_metrics_fastopen_seq;

// The chain is full: the caller reuses its oldest entry.
struct tcp_metrics_entry *const TCP_METRICS_RECLAIM_PTR = (struct tcp_metrics_entry *)1;

// A set bit means the route fixes this metric: tcp_update_metrics then leaves the value alone.
bool metric_locked(const struct tcp_metrics_entry *tm, int idx) { return READ_ONCE(tm->lock) & (1u << idx); }
u32 metric_get(const struct tcp_metrics_entry *tm, int idx) { return READ_ONCE(tm->vals[idx]); }
void metric_set(struct tcp_metrics_entry *tm, int idx, u32 val) { WRITE_ONCE(tm->vals[idx], val); }

bool addr_same(const struct tcp_metrics_key *a, const struct tcp_metrics_key *b) {
  int words = a->family == AF_INET ? 2 : 4;
  for (int i = 0; i < words; i++)
    if (a->addr[i] != b->addr[i]) return false;
  return true;
}

// The whole key is cleared first because addr_same compares two words for IPv4; a leftover second
// word would make equal addresses differ.
void key_v4(struct tcp_metrics_key *k, __be32 addr) {
  *k = {};
  k->addr[0] = addr;
  k->family = AF_INET;
}

// Only the remote address and the namespace are hashed, so all local addresses of a peer share a
// chain. The netlink commands rely on this to find entries when no source address is given.
unsigned int key_hash(const struct tcp_metrics_key *daddr, const struct net_namespace *net) {
  u32 a = daddr->family == AF_INET ? daddr->addr[0]
                                   : daddr->addr[0] ^ daddr->addr[1] ^ daddr->addr[2] ^ daddr->addr[3];
  u32 h = (a ^ net->hash_mix) * 0x61c88647u;
  // The top bits of the product choose the slot: with 16384 slots the log is 14 and h >> 18 gives
  // 0 to 16383. A single slot is handled apart, since shifting a 32-bit value by 32 is undefined.
  return tcp_metrics_hash_log ? h >> (32 - tcp_metrics_hash_log) : 0;
}

// Resets an entry to what the route says, dropping what connections had learned. It runs for new
// and reused entries under the lock, and for stale ones also without it, hence the single-word
// writes.
void tcp_metrics_refresh_from_route(struct tcp_metrics_entry *tm, const struct route_dst *dst, bool fastopen_clear) {
  const u32 *m = dst_metrics_ptr(dst);
  WRITE_ONCE(tm->stamp, jiffies);
  u32 locks = m[RTAX_LOCK - 1], val = 0;
  // Lock bits are translated from route numbering to the cache's: a locked RTAX_CWND is bit 7
  // (0x80) in the route and becomes bit 3 (0x08) here.
  if (locks & (1u << RTAX_RTT)) val |= 1u << TCP_METRIC_RTT;
  if (locks & (1u << RTAX_RTTVAR)) val |= 1u << TCP_METRIC_RTTVAR;
  if (locks & (1u << RTAX_SSTHRESH)) val |= 1u << TCP_METRIC_SSTHRESH;
  if (locks & (1u << RTAX_CWND)) val |= 1u << TCP_METRIC_CWND;
  if (locks & (1u << RTAX_REORDERING)) val |= 1u << TCP_METRIC_REORDERING;
  WRITE_ONCE(tm->lock, val);
  // The route's time metrics are a thousand times coarser than the cached ones, so 100 is stored
  // as 100000.
  metric_set(tm, TCP_METRIC_RTT, m[RTAX_RTT - 1] * 1000);
  metric_set(tm, TCP_METRIC_RTTVAR, m[RTAX_RTTVAR - 1] * 1000);
  metric_set(tm, TCP_METRIC_SSTHRESH, m[RTAX_SSTHRESH - 1]);
  metric_set(tm, TCP_METRIC_CWND, m[RTAX_CWND - 1]);
  metric_set(tm, TCP_METRIC_REORDERING, m[RTAX_REORDERING - 1]);
  // Set when the entry is given to a new peer, so that a reused entry cannot hand over the
  // previous peer's cookie. A merely stale entry keeps its Fast Open data.
  if (fastopen_clear) {
    seqcount_write_begin(&tcp_metrics_fastopen_seq);
    tm->fastopen.mss = 0;
    tm->fastopen.syn_loss = 0;
    tm->fastopen.try_exp = 0;
    tm->fastopen.cookie.exp = false;
    tm->fastopen.cookie.len = 0;
    seqcount_write_end(&tcp_metrics_fastopen_seq);
  }
}

// Null passes through, so callers may hand in the result of a failed lookup. The reclaim marker
// must be filtered out first, as it would be dereferenced here.
struct tcp_metrics_entry *refresh_if_stale(struct tcp_metrics_entry *tm, const struct route_dst *dst) {
  if (tm && time_after(jiffies, READ_ONCE(tm->stamp) + TCP_METRICS_TIMEOUT))
    tcp_metrics_refresh_from_route(tm, dst, false);
  return tm;
}

// Has three outcomes: the matching entry, null, or TCP_METRICS_RECLAIM_PTR, which is no real
// address and must never be dereferenced. The caller holds the RCU read lock or tcp_metrics_lock
// during the walk.
struct tcp_metrics_entry *tcp_metrics_lookup(const struct tcp_metrics_key *saddr,
                                             const struct tcp_metrics_key *daddr, struct net_namespace *net,
                                             unsigned int hash) {
  int depth = 0;
  for (struct tcp_metrics_entry *tm = rcu_dereference(tcp_metrics_hash[hash].chain); tm;
       tm = rcu_dereference(tm->next)) {
    if (addr_same(&tm->saddr, saddr) && addr_same(&tm->daddr, daddr) && tm->net == net) return tm;
    depth++;
  }
  return depth > TCP_METRICS_RECLAIM_DEPTH ? TCP_METRICS_RECLAIM_PTR : nullptr;
}

struct tcp_metrics_entry *tcp_metrics_new(const struct route_dst *dst, const struct tcp_metrics_key *saddr,
                                          const struct tcp_metrics_key *daddr, struct net_namespace *net,
                                          unsigned int hash) {
  spin_lock_bh(&tcp_metrics_lock);
  // Searched again under the lock, because another CPU may have added the same peer since the
  // caller's lockless lookup; without this the chain could get duplicates.
  struct tcp_metrics_entry *tm = tcp_metrics_lookup(saddr, daddr, net, hash);
  bool reclaim = tm == TCP_METRICS_RECLAIM_PTR;
  if (tm && !reclaim) {
    refresh_if_stale(tm, dst);
    goto out;
  }
  if (reclaim) {
    // Reused in place: the oldest entry of the full chain.
    struct tcp_metrics_entry *oldest = tcp_metrics_hash[hash].chain;
    // The marker guarantees a chain of at least six entries, so oldest is not null. Stamps are
    // compared with time_before, which stays right when jiffies wraps.
    for (tm = oldest->next; tm; tm = tm->next)
      if (time_before(tm->stamp, oldest->stamp)) oldest = tm;
    tm = oldest;
  } else {
    // The allocation must not sleep because the spinlock is held with bottom halves off. On
    // failure null is returned and the connection goes on without metrics.
    tm = (struct tcp_metrics_entry *)kzalloc(sizeof(*tm), GFP_ATOMIC);
    if (!tm) goto out;
  }
  tm->net = net;
  tm->saddr = *saddr;
  tm->daddr = *daddr;
  tcp_metrics_refresh_from_route(tm, dst, true);
  // A reused entry is already linked. A new one is published last, with its keys, values and next
  // pointer filled in, so a lockless reader never meets a half-built entry.
  if (!reclaim) {
    tm->next = tcp_metrics_hash[hash].chain;
    rcu_assign_pointer(tcp_metrics_hash[hash].chain, tm);
  }
out:
  spin_unlock_bh(&tcp_metrics_lock);
  return tm;
}

// The keys of a connection or a request; false for a family without metrics.
bool sock_keys(const struct sock_common *c, struct tcp_metrics_key *saddr, struct tcp_metrics_key *daddr) {
  if (c->family == AF_INET) {
    key_v4(saddr, c->bound_addr);
    key_v4(daddr, c->dest_addr);
    return true;
  }
  if (c->family == AF_INET6) {
    const u8 *d = c->v6_dest_addr;
    static constexpr u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Only the destination is tested. When it is a mapped address, the last four bytes of both
    // addresses become IPv4 keys, so an IPv6 socket talking to an IPv4 peer shares the entry that
    // AF_INET sockets use.
    if (memcmp(d, mapped, 12) == 0) {
      __be32 s4, d4;
      memcpy(&s4, c->v6_bound_addr + 12, 4);
      memcpy(&d4, d + 12, 4);
      key_v4(saddr, s4);
      key_v4(daddr, d4);
      return true;
    }
    *saddr = {};
    *daddr = {};
    memcpy(saddr->addr, c->v6_bound_addr, 16);
    memcpy(daddr->addr, d, 16);
    saddr->family = daddr->family = AF_INET6;
    return true;
  }
  return false;
}

// Tries a lockless lookup first and takes the lock only to create. A full chain counts as a miss
// here; tcp_metrics_new finds that out again by itself. The caller must stay in its RCU read
// section as long as it uses the result.
struct tcp_metrics_entry *tcp_get_metrics(struct sock *sk, const struct route_dst *dst, bool create) {
  struct tcp_metrics_key saddr, daddr;
  if (!sock_keys(&sk->common, &saddr, &daddr)) return nullptr;
  struct net_namespace *net = sock_net(sk);
  unsigned int hash = key_hash(&daddr, net);
  struct tcp_metrics_entry *tm = tcp_metrics_lookup(&saddr, &daddr, net, hash);
  if (tm == TCP_METRICS_RECLAIM_PTR) tm = nullptr;
  if (tm) return refresh_if_stale(tm, dst);
  if (!create) return nullptr;
  return tcp_metrics_new(dst, &saddr, &daddr, net, hash);
}

void entry_free(struct rcu_entry *head) { kfree(container_of(head, struct tcp_metrics_entry, rcu)); }

// Unlinks (under the lock) the entries of net, or of every dead namespace for null.
void tcp_metrics_flush_all(struct net_namespace *net) {
  unsigned int max_rows = 1u << tcp_metrics_hash_log;
  for (unsigned int row = 0; row < max_rows; row++) {
    // The lock is taken per row, so other users of the table wait for one chain at most, not for
    // the whole sweep.
    spin_lock_bh(&tcp_metrics_lock);
    struct tcp_metrics_entry **pp = &tcp_metrics_hash[row].chain;
    // pp points at the link that leads to tm. After a removal that link already holds the next
    // entry, so pp moves on only past entries that are kept.
    for (struct tcp_metrics_entry *tm = *pp; tm; tm = *pp) {
      bool match = net ? tm->net == net : !refcount_read(&tm->net->count);
      if (match) {
        // The entry's own next pointer is left intact, so a reader standing on it can still finish
        // the walk before call_rcu frees it.
        rcu_assign_pointer(*pp, tm->next);
        call_rcu(&tm->rcu, entry_free);
      } else {
        pp = &tm->next;
      }
    }
    spin_unlock_bh(&tcp_metrics_lock);
  }
}

} // namespace

// ---- what connections read and write -------------------------------------------------------------------------

void tcp_update_metrics(struct sock *sk) {
  const struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  struct route_dst *dst = sk->dst_cache;
  WRITE_ONCE(sk->dst_pending_confirm, 1u);
  if (tn->tcp_no_metrics_save || !dst) return;
  rcu_read_lock();
  struct tcp_metrics_entry *tm;
  if (icsk->backoff || !tp->srtt_us) {
    // A backed-off or unmeasured connection tells nothing about the RTT: forget the old one.
    tm = tcp_get_metrics(sk, dst, false);
    // The lookup above does not create, so a connection without a usable measurement adds no
    // entry.
    if (tm && !metric_locked(tm, TCP_METRIC_RTT)) metric_set(tm, TCP_METRIC_RTT, 0);
    rcu_read_unlock();
    return;
  }
  tm = tcp_get_metrics(sk, dst, true);
  if (!tm) {
    rcu_read_unlock();
    return;
  }
  u32 rtt = metric_get(tm, TCP_METRIC_RTT);
  // Cached minus measured, taken as signed: positive when this connection was faster than the
  // cache says.
  s32 m = (s32)(rtt - tp->srtt_us);
  // A longer RTT is taken over at once, a shorter one only by an eighth of the gap. With 80000
  // cached and 40000 measured, m is 40000 and 75000 is stored; a measured 120000 would be stored
  // as it is.
  if (!metric_locked(tm, TCP_METRIC_RTT)) {
    if (m <= 0)
      rtt = tp->srtt_us;
    else
      rtt -= (u32)(m >> 3);
    metric_set(tm, TCP_METRIC_RTT, rtt);
  }
  if (!metric_locked(tm, TCP_METRIC_RTTVAR)) {
    if (m < 0) m = -m;
    // The deviation is the larger of half the RTT gap and the connection's own mdev_us, and again
    // rises at once and falls slowly. A gap of 40000 with an mdev_us of 5000 gives d = 20000; a
    // cached 30000 then drops by a quarter of the difference to 27500.
    u32 d = max((u32)m >> 1, tp->mdev_us);
    u32 var = metric_get(tm, TCP_METRIC_RTTVAR);
    if (d >= var)
      var = d;
    else
      var -= (var - d) >> 2;
    metric_set(tm, TCP_METRIC_RTTVAR, var);
  }
  bool no_ssthresh = tn->tcp_no_ssthresh_metrics_save;
  if (tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH) {
    // Still in the first slow start.
    u32 val = metric_get(tm, TCP_METRIC_SSTHRESH);
    // No threshold was ever found here, so an existing one is only raised, to half the window
    // reached; a zero stays zero. The window is likewise only raised.
    if (!no_ssthresh && !metric_locked(tm, TCP_METRIC_SSTHRESH) && val && (tp->snd_cwnd >> 1) > val)
      metric_set(tm, TCP_METRIC_SSTHRESH, tp->snd_cwnd >> 1);
    if (!metric_locked(tm, TCP_METRIC_CWND) && tp->snd_cwnd > metric_get(tm, TCP_METRIC_CWND))
      metric_set(tm, TCP_METRIC_CWND, tp->snd_cwnd);
  } else if (!tcp_in_slow_start(tp) && icsk->ca_state == TCP_CA_OPEN) {
    // In congestion avoidance with nothing lost, the current window is trustworthy: a window of 50
    // with a threshold of 20 stores a threshold of 25, and a cached window of 30 becomes (30 + 50)
    // / 2 = 40.
    if (!no_ssthresh && !metric_locked(tm, TCP_METRIC_SSTHRESH))
      metric_set(tm, TCP_METRIC_SSTHRESH, max(tp->snd_cwnd >> 1, tp->snd_ssthresh));
    if (!metric_locked(tm, TCP_METRIC_CWND))
      metric_set(tm, TCP_METRIC_CWND, (metric_get(tm, TCP_METRIC_CWND) + tp->snd_cwnd) >> 1);
  } else {
    // In slow start after a threshold was set, or outside the open state, snd_cwnd is only passing
    // through, so the threshold is averaged in instead.
    if (!metric_locked(tm, TCP_METRIC_CWND))
      metric_set(tm, TCP_METRIC_CWND, (metric_get(tm, TCP_METRIC_CWND) + tp->snd_ssthresh) >> 1);
    u32 val = metric_get(tm, TCP_METRIC_SSTHRESH);
    if (!no_ssthresh && !metric_locked(tm, TCP_METRIC_SSTHRESH) && val && tp->snd_ssthresh > val)
      metric_set(tm, TCP_METRIC_SSTHRESH, tp->snd_ssthresh);
    if (!metric_locked(tm, TCP_METRIC_REORDERING)) {
      val = metric_get(tm, TCP_METRIC_REORDERING);
      // Only an increase is kept, and not a value equal to the namespace's setting, which says
      // nothing about this path.
      if (val < tp->reordering && tp->reordering != (u32)tn->tcp_reordering)
        metric_set(tm, TCP_METRIC_REORDERING, tp->reordering);
    }
  }
  // A stored result makes the entry fresh again, both for the one-hour limit and for the choice of
  // the oldest entry in a full chain.
  WRITE_ONCE(tm->stamp, jiffies);
  rcu_read_unlock();
}

void tcp_init_metrics(struct sock *sk) {
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  struct route_dst *dst = sk->dst_cache;
  u32 crtt = 0;
  WRITE_ONCE(sk->dst_pending_confirm, 1u);
  rcu_read_lock();
  // The entry is created if needed, so even the first connection to a peer starts from the route's
  // metrics.
  struct tcp_metrics_entry *tm = dst ? tcp_get_metrics(sk, dst, true) : nullptr;
  if (tm) {
    // The cached window acts only when the route locks it, and then as an upper limit. This must
    // come before the threshold, which is capped by the same clamp.
    if (metric_locked(tm, TCP_METRIC_CWND)) tp->snd_cwnd_clamp = metric_get(tm, TCP_METRIC_CWND);
    u32 val = tn->tcp_no_ssthresh_metrics_save ? 0 : metric_get(tm, TCP_METRIC_SSTHRESH);
    tp->snd_ssthresh = val ? min(val, tp->snd_cwnd_clamp) : TCP_INFINITE_SSTHRESH;
    val = metric_get(tm, TCP_METRIC_REORDERING);
    if (val) tp->reordering = val;
    crtt = metric_get(tm, TCP_METRIC_RTT);
  }
  rcu_read_unlock();
  // The cache is used only when it is more cautious than the handshake's RTT. If the handshake
  // measured a value at least as large, the timeout it produced is left as it is.
  if (crtt > tp->srtt_us) {
    // A cached RTT only sets a more careful first timeout; the estimator starts from the handshake.
    u32 t = crtt / (8 * 10000);
    const u32 *m = dst ? dst_metrics_ptr(dst) : nullptr;
    u32 rto_min = icsk->rto_min;
    // A minimum from the route counts only when locked and not zero. It is converted from
    // milliseconds to 10 ms ticks and rounded up, so 205 gives 21.
    if (m && (m[RTAX_LOCK - 1] & (1u << RTAX_RTO_MIN)) && m[RTAX_RTO_MIN - 1])
      rto_min = (m[RTAX_RTO_MIN - 1] + 9) / 10;
    // The timeout is three times the cached RTT, or the RTT plus the minimum if that is more. A
    // cached 1600000 is 200 ms, so t = 20 ticks; with a minimum of 20 the result is 20 + 40 = 60
    // ticks, or 600 ms.
    icsk->rto = t + max(2 * t, rto_min);
  } else if (tp->srtt_us == 0) {
    // No RTT from the handshake: three seconds until one is measured.
    tp->rttvar_us = tp->mdev_us = tp->mdev_max_us = 3000000;
    icsk->rto = 300;
  }
}

bool tcp_peer_is_proven(struct request_sock *req, struct route_dst *dst) {
  if (!dst) return false;
  // An IPv6 request has IPv6 keys (IPv4 ones when its addresses are mapped).
  struct tcp_metrics_key saddr, daddr;
  if (!sock_keys(&req->common, &saddr, &daddr)) return false;
  struct net_namespace *net = dst->dev ? dev_net(dst->dev) : req->common.net;
  rcu_read_lock();
  struct tcp_metrics_entry *tm = tcp_metrics_lookup(&saddr, &daddr, net, key_hash(&daddr, net));
  if (tm == TCP_METRICS_RECLAIM_PTR) tm = nullptr;
  // Refreshing before the test makes an old peer lose its proof: after an hour its RTT goes back
  // to the route's metric, and if that is zero the peer is no longer proven.
  refresh_if_stale(tm, dst);
  bool ret = tm && metric_get(tm, TCP_METRIC_RTT);
  rcu_read_unlock();
  return ret;
}

void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, struct fastopen_cookie *cookie) {
  rcu_read_lock();
  struct tcp_metrics_entry *tm = tcp_get_metrics(sk, sk->dst_cache, false);
  if (tm) {
    u32 seq;
    // The fields are copied again if a writer was active meanwhile, so the cookie's length and
    // bytes belong together.
    do {
      seq = seqcount_read_begin(&tcp_metrics_fastopen_seq);
      // A zero MSS means none is cached, and the caller's value is left alone.
      if (tm->fastopen.mss) *mss = tm->fastopen.mss;
      *cookie = tm->fastopen.cookie;
      // Without a stored cookie, a try_exp of 1 sets exp in the caller's copy only; the entry is
      // not changed.
      if (cookie->len <= 0 && tm->fastopen.try_exp == 1) cookie->exp = true;
    } while (seqcount_read_retry(&tcp_metrics_fastopen_seq, seq));
  }
  rcu_read_unlock();
}

void tcp_fastopen_cache_set(struct sock *sk, u16 mss, struct fastopen_cookie *cookie, bool syn_lost, u16 try_exp) {
  struct route_dst *dst = sk->dst_cache;
  if (!dst) return;
  rcu_read_lock();
  struct tcp_metrics_entry *tm = tcp_get_metrics(sk, dst, true);
  if (tm) {
    struct tcp_fastopen_metrics *tfom = &tm->fastopen;
    // The sequence count only lets readers notice a write; it does not keep two writers apart, so
    // the lock must be taken first.
    spin_lock_bh(&tcp_metrics_lock);
    seqcount_write_begin(&tcp_metrics_fastopen_seq);
    if (mss) tfom->mss = mss;
    // A real cookie replaces the old one whole. Otherwise try_exp may only rise, and only while no
    // cookie or exp mark is stored; the mask fits it to its two bits.
    if (cookie && cookie->len > 0)
      tfom->cookie = *cookie;
    else if (try_exp > tfom->try_exp && tfom->cookie.len <= 0 && !tfom->cookie.exp)
      tfom->try_exp = try_exp & 3;
    if (syn_lost) {
      // The mask keeps the sum within the field's ten bits. A call that reports no loss sets the
      // count back to zero, so it counts losses in a row.
      tfom->syn_loss = (tfom->syn_loss + 1) & 0x3FF;
      tfom->last_syn_loss = jiffies;
    } else {
      tfom->syn_loss = 0;
    }
    seqcount_write_end(&tcp_metrics_fastopen_seq);
    spin_unlock_bh(&tcp_metrics_lock);
  }
  rcu_read_unlock();
}

// ---- the "tcp_metrics" family -------------------------------------------------------------------------------

namespace {

enum : u8 { TCPM_CMD_GET = 1, TCPM_CMD_DEL = 2 };
// These numbers are what user space sends and receives, so existing values must keep their places.
// tcp_metrics_nl_policy is indexed by them and must follow the same order.
enum : int {
  TCPM_ATTR_ADDR_IPV4 = 1, TCPM_ATTR_ADDR_IPV6, TCPM_ATTR_AGE, TCPM_ATTR_TW_TSVAL, TCPM_ATTR_TW_TS_STAMP,
  TCPM_ATTR_VALS, TCPM_ATTR_FOPEN_MSS, TCPM_ATTR_FOPEN_SYN_DROPS, TCPM_ATTR_FOPEN_SYN_DROP_TS,
  TCPM_ATTR_FOPEN_COOKIE, TCPM_ATTR_SADDR_IPV4, TCPM_ATTR_SADDR_IPV6, TCPM_ATTR_PAD, TCPM_ATTR_MAX = TCPM_ATTR_PAD,
};
// Numbers 1 to 5 in the nested list are taken by the metric indexes plus one; these two come after
// them.
enum : int { TCP_METRIC_RTT_US_ATTR = 6, TCP_METRIC_RTTVAR_US_ATTR = 7 };

// For binary data the length is an upper bound only, which is why parse_addr checks for exactly 16
// bytes itself.
const struct nla_policy tcp_metrics_nl_policy[TCPM_ATTR_MAX + 1] = {
    {},
    {.type = NLA_U32},                                // TCPM_ATTR_ADDR_IPV4
    {.type = NLA_BINARY, .validation = 0, .len = 16},  // TCPM_ATTR_ADDR_IPV6
    {}, {}, {}, {}, {}, {}, {}, {},
    {.type = NLA_U32},                                // TCPM_ATTR_SADDR_IPV4
    {.type = NLA_BINARY, .validation = 0, .len = 16},  // TCPM_ATTR_SADDR_IPV6
    {},
};

// On an error the message is left partly filled; the caller must cancel or free it.
int tcp_metrics_fill_info(struct skbuff *msg, struct tcp_metrics_entry *tm) {
  switch (tm->daddr.family) {
  case AF_INET:
    if (nla_put_u32(msg, TCPM_ATTR_ADDR_IPV4, tm->daddr.addr[0]) < 0) return -EMSGSIZE;
    if (nla_put_u32(msg, TCPM_ATTR_SADDR_IPV4, tm->saddr.addr[0]) < 0) return -EMSGSIZE;
    break;
  case AF_INET6:
    if (nla_put(msg, TCPM_ATTR_ADDR_IPV6, 16, tm->daddr.addr) < 0) return -EMSGSIZE;
    if (nla_put(msg, TCPM_ATTR_SADDR_IPV6, 16, tm->saddr.addr) < 0) return -EMSGSIZE;
    break;
  default:
    return -EAFNOSUPPORT;
  }
  if (nla_put_u64_64bit(msg, TCPM_ATTR_AGE, jiffies_to_msecs(jiffies - READ_ONCE(tm->stamp)), TCPM_ATTR_PAD) < 0)
    return -EMSGSIZE;
  struct nlattr *nest = nla_nest_start_noflag(msg, TCPM_ATTR_VALS);
  if (!nest) return -EMSGSIZE;
  int n = 0;
  for (int i = 0; i <= TCP_METRIC_MAX_KERNEL; i++) {
    u32 val = metric_get(tm, i);
    if (!val) continue;
    // RTT and RTTVAR go out twice. A stored 2500 is sent as 2500 under the finer attribute and as
    // 2 under the old one; a stored 400 is sent as 1, because zero would read as unknown.
    if (i == TCP_METRIC_RTT || i == TCP_METRIC_RTTVAR) {
      // The stored value first, then the same in milliseconds.
      if (nla_put_u32(msg, i == TCP_METRIC_RTT ? TCP_METRIC_RTT_US_ATTR : TCP_METRIC_RTTVAR_US_ATTR, val) < 0)
        return -EMSGSIZE;
      n++;
      val = max(val / 1000, 1u);
    }
    if (nla_put_u32(msg, i + 1, val) < 0) return -EMSGSIZE;
    n++;
  }
  // An entry without any known value gets no empty nest in the reply.
  if (n)
    nla_nest_end(msg, nest);
  else
    nla_nest_cancel(msg, nest);
  struct tcp_fastopen_metrics tfom;
  u32 seq;
  // The fields are copied to the stack first, since attributes added to the message inside the
  // loop would be repeated on a retry.
  do {
    seq = seqcount_read_begin(&tcp_metrics_fastopen_seq);
    tfom = tm->fastopen;
  } while (seqcount_read_retry(&tcp_metrics_fastopen_seq, seq));
  if (tfom.mss && nla_put_u16(msg, TCPM_ATTR_FOPEN_MSS, tfom.mss) < 0) return -EMSGSIZE;
  if (tfom.syn_loss) {
    if (nla_put_u16(msg, TCPM_ATTR_FOPEN_SYN_DROPS, tfom.syn_loss) < 0) return -EMSGSIZE;
    if (nla_put_u64_64bit(msg, TCPM_ATTR_FOPEN_SYN_DROP_TS, jiffies_to_msecs(jiffies - tfom.last_syn_loss),
                          TCPM_ATTR_PAD) < 0)
      return -EMSGSIZE;
  }
  if (tfom.cookie.len > 0 && nla_put(msg, TCPM_ATTR_FOPEN_COOKIE, tfom.cookie.len, tfom.cookie.val) < 0)
    return -EMSGSIZE;
  return 0;
}

// Declared ahead because dump_info names the family, while the family's definition needs the table
// of commands that leads back here.
extern struct genl_family_record tcp_metrics_nl_family;

int dump_info(struct skbuff *skb, struct netlink_dump_cb *cb, struct tcp_metrics_entry *tm) {
  void *hdr = genlmsg_put(skb, netlink_cb_of(cb->skb)->port, cb->nlh->seq, &tcp_metrics_nl_family, NLM_F_MULTI,
                          TCPM_CMD_GET);
  if (!hdr) return -EMSGSIZE;
  if (tcp_metrics_fill_info(skb, tm) < 0) {
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
  }
  genlmsg_end(skb, hdr);
  return 0;
}

// Called repeatedly until it adds nothing. args[0] and args[1] carry the row and the position in
// its chain from one call to the next.
int nl_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct net_namespace *net = sock_net(skb->sk);
  unsigned int max_rows = 1u << tcp_metrics_hash_log;
  unsigned int row = (unsigned int)cb->args[0];
  int s_col = (int)cb->args[1], col = s_col;
  // The saved position applies only to the row where the last call stopped; later rows start at
  // their first entry.
  for (; row < max_rows; row++, s_col = 0) {
    rcu_read_lock();
    col = 0;
    for (struct tcp_metrics_entry *tm = rcu_dereference(tcp_metrics_hash[row].chain); tm;
         tm = rcu_dereference(tm->next), col++) {
      // col also counts entries of other namespaces and those already sent, so it is a plain
      // position in the chain.
      if (tm->net != net || col < s_col) continue;
      // When the message is full, the position of the entry that did not fit is saved. Stopping at
      // the fourth entry of row 7 stores 7 and 3, and the next call begins with that entry.
      if (dump_info(skb, cb, tm) < 0) {
        rcu_read_unlock();
        goto done;
      }
    }
    rcu_read_unlock();
  }
done:
  cb->args[0] = (long)row;
  cb->args[1] = col;
  return (int)skb->len;
}

// An address from the IPv4 or IPv6 attribute: 0, or -EAFNOSUPPORT when neither
// is there (-EINVAL for a short IPv6 address).
int parse_addr(struct genl_request_info *info, struct tcp_metrics_key *key, unsigned int *hash, int v4, int v6,
               bool optional) {
  // The IPv4 attribute wins when both are present. If an optional address is absent, key and hash
  // are not touched, so callers must clear them beforehand.
  struct nlattr *a = info->attrs[v4];
  if (a) {
    key_v4(key, nla_get_u32(a));
    if (hash) *hash = key_hash(key, info->net);
    return 0;
  }
  a = info->attrs[v6];
  if (a) {
    if (nla_len(a) != 16) return -EINVAL;
    *key = {};
    memcpy(key->addr, nla_data(a), 16);
    key->family = AF_INET6;
    if (hash) *hash = key_hash(key, info->net);
    return 0;
  }
  return optional ? 0 : -EAFNOSUPPORT;
}

int nl_cmd_get(struct skbuff *skb, struct genl_request_info *info) {
  struct tcp_metrics_key saddr, daddr;
  unsigned int hash;
  int ret = parse_addr(info, &daddr, &hash, TCPM_ATTR_ADDR_IPV4, TCPM_ATTR_ADDR_IPV6, false);
  if (ret < 0) return ret;
  saddr = {};
  ret = parse_addr(info, &saddr, nullptr, TCPM_ATTR_SADDR_IPV4, TCPM_ATTR_SADDR_IPV6, true);
  if (ret < 0) return ret;
  // Without a source address any local address matches, and the first entry found in the chain is
  // returned.
  bool src = saddr.family != 0;
  // The reply is allocated before the RCU read section because GFP_KERNEL may sleep, which is not
  // allowed inside it.
  struct skbuff *msg = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!msg) return -ENOMEM;
  void *reply = genlmsg_put(msg, info->port, info->seq, &tcp_metrics_nl_family, 0, info->genlhdr->cmd);
  if (!reply) {
    nlmsg_free(msg);
    return -EMSGSIZE;
  }
  ret = -ESRCH;
  rcu_read_lock();
  for (struct tcp_metrics_entry *tm = rcu_dereference(tcp_metrics_hash[hash].chain); tm;
       tm = rcu_dereference(tm->next)) {
    if (addr_same(&tm->daddr, &daddr) && (!src || addr_same(&tm->saddr, &saddr)) && tm->net == info->net) {
      ret = tcp_metrics_fill_info(msg, tm);
      break;
    }
  }
  rcu_read_unlock();
  if (ret < 0) {
    nlmsg_free(msg);
    return ret;
  }
  genlmsg_end(msg, reply);
  return genlmsg_reply(msg, info);
}

int nl_cmd_del(struct skbuff *skb, struct genl_request_info *info) {
  struct tcp_metrics_key saddr = {}, daddr = {};
  unsigned int hash = 0;
  int ret = parse_addr(info, &daddr, &hash, TCPM_ATTR_ADDR_IPV4, TCPM_ATTR_ADDR_IPV6, true);
  if (ret < 0) return ret;
  // No remote address means all entries of the caller's namespace are deleted; a source address
  // given alone is not looked at.
  if (!daddr.family) {
    tcp_metrics_flush_all(info->net);
    return 0;
  }
  ret = parse_addr(info, &saddr, nullptr, TCPM_ATTR_SADDR_IPV4, TCPM_ATTR_SADDR_IPV6, true);
  if (ret < 0) return ret;
  bool src = saddr.family != 0, found = false;
  spin_lock_bh(&tcp_metrics_lock);
  struct tcp_metrics_entry **pp = &tcp_metrics_hash[hash].chain;
  // The walk goes on after a match, so without a source address the peer's entries for every local
  // address are removed.
  for (struct tcp_metrics_entry *tm = *pp; tm; tm = *pp) {
    if (addr_same(&tm->daddr, &daddr) && (!src || addr_same(&tm->saddr, &saddr)) && tm->net == info->net) {
      rcu_assign_pointer(*pp, tm->next);
      call_rcu(&tm->rcu, entry_free);
      found = true;
    } else {
      pp = &tm->next;
    }
  }
  spin_unlock_bh(&tcp_metrics_lock);
  return found ? 0 : -ESRCH;
}

constexpr u8 NO_STRICT = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP;

// Reading is open to every user: the entries hold what this host learned of its peers, nothing secret.
const struct genl_small_op_record tcp_metrics_nl_ops[] = {
    {.doit = nl_cmd_get, .dumpit = nl_dump, .cmd = TCPM_CMD_GET, .internal_flags = 0, .flags = 0,
     .validate = NO_STRICT},
    {.doit = nl_cmd_del, .dumpit = nullptr, .cmd = TCPM_CMD_DEL, .internal_flags = 0, .flags = GENL_UNS_ADMIN_PERM,
     .validate = NO_STRICT},
};

struct genl_family_record tcp_metrics_nl_family = {
    .id = 0,
    .hdrsize = 0,
    .name = "tcp_metrics",
    .version = 1,
    .maxattr = TCPM_ATTR_MAX,
    .policy = tcp_metrics_nl_policy,
    .mcgrp_offset = 0,
    .flags = GENL_FAMILY_NETNS_OK,
    .n_ops = 0,
    .n_small_ops = (u8)(sizeof(tcp_metrics_nl_ops) / sizeof(tcp_metrics_nl_ops[0])),
    .n_mcgrps = 0,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .ops = nullptr,
    .small_ops = tcp_metrics_nl_ops,
    .mcgrps = nullptr,
    .module = nullptr,
};

// Returns 1 when the number was accepted. Text that does not parse leaves tcpmhash_entries at
// zero, and the size is then chosen from the amount of memory.
int __init set_tcpmhash_entries(char *str) {
  if (!str) return 0;
  unsigned long v = 0;
  if (kstrtoul(str, 0, &v)) return 0;
  tcpmhash_entries = v;
  return 1;
}
__setup("tcpmhash_entries=", set_tcpmhash_entries);

int tcp_net_metrics_init(struct net_namespace *net) {
  // The table is shared, so only the first namespace allocates it; later ones have nothing to set
  // up.
  if (net != &init_net) return 0;
  unsigned long slots = tcpmhash_entries;
  // The limit of 131072 pages is 512 MiB with 4 KiB pages.
  if (!slots) slots = totalram_pages() >= 128 * 1024 ? 16 * 1024 : 8 * 1024;
  // The slot count is rounded up to a power of two, as key_hash needs: a request for 10000 gives a
  // log of 14 and 16384 slots.
  unsigned int log = 0;
  while ((1ul << log) < slots) log++;
  tcp_metrics_hash_log = log;
  tcp_metrics_hash = (struct tcpm_hash_bucket *)kvzalloc(sizeof(struct tcpm_hash_bucket) << log, GFP_KERNEL);
  return tcp_metrics_hash ? 0 : -ENOMEM;
}

// The list is not needed: one sweep removes the entries of every namespace whose count has reached
// zero, however many leave in the batch.
void tcp_net_metrics_exit_batch(struct list_head *net_exit_list) { tcp_metrics_flush_all(nullptr); }

struct pernet_ops_record tcp_net_metrics_ops = {
    .list = {},
    .init = tcp_net_metrics_init,
    .exit_early = nullptr,
    .exit = nullptr,
    .exit_many = tcp_net_metrics_exit_batch,
    .id = nullptr,
    .size = 0,
};

} // namespace

void tcp_metrics_init(void) {
  // Registration runs the init step that allocates the table, so it must come before the netlink
  // family, whose commands index the table without checking for it.
  if (register_pernet_subsys(&tcp_net_metrics_ops)) panic("Could not allocate the tcp_metrics hash table\n");
  if (genl_register_family(&tcp_metrics_nl_family) < 0) panic("Could not register tcp_metrics generic netlink\n");
}

// For the in-kernel tests: the slot of a peer and the number of entries in it.
unsigned int tcp_metrics_slot_of(__be32 daddr, struct net_namespace *net) {
  struct tcp_metrics_key k;
  key_v4(&k, daddr);
  return key_hash(&k, net);
}
unsigned int tcp_metrics_slots(void) { return 1u << tcp_metrics_hash_log; }
// The slot must be below tcp_metrics_slots(), as it is used as an index unchecked.
unsigned int tcp_metrics_chain_length(unsigned int slot) {
  unsigned int n = 0;
  for (struct tcp_metrics_entry *tm = tcp_metrics_hash[slot].chain; tm; tm = tm->next) n++;
  return n;
}
