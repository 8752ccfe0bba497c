// The congestion-control registry: algorithms registered by name and key,
// the namespace default and the list unprivileged users may choose from,
// and each connection's assignment, start, change and release.
#include "net/tcp_cong.h"
#include "net/dst.h"
#include "net/rtnetlink.h"
#include "net/ipv6_sock.h"
#include "nolvo/bpf_struct_ops.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/jhash.h"
#include "nolvo/kmod.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/rculist.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {

// Keeps one list of algorithm records, changed under a spinlock and walked under RCU, from which
// sockets, namespaces and routes pick by name or key. Whoever keeps a pointer past its read
// section takes a reference with ca_get first, and ca_put gives it back when the pointer is
// replaced or its holder goes. A socket gets its record from the default, a route or its listener,
// starts it with tcp_init_congestion_control and may swap it through tcp_set_congestion_control.
// Reno, which has no owner, stands in when the default can't be referenced.
DEFINE_SPINLOCK(tcp_cong_list_lock);
LIST_HEAD(tcp_cong_list);

// Can fail, so callers test the result before they store the pointer.
bool ca_get(const struct tcp_congestion_ops *ca) {
  // A record made of BPF programs lives in a struct-ops map value: hold the value.
  if (ca->owner == TCP_CA_OWNER_BPF) return bpf_struct_ops_value_get(ca);
  return try_module_get(ca->owner);
}
// Tests the owner just as ca_get does, so a reference goes back to where it was taken.
void ca_put(const struct tcp_congestion_ops *ca) {
  if (ca->owner == TCP_CA_OWNER_BPF) {
    bpf_struct_ops_value_put(ca);
    return;
  }
  module_put(ca->owner);
}

// ECT(0) on the socket's outgoing traffic when the algorithm needs ECN;
// both ECN bits clear otherwise.
void tcp_ca_set_ecn(struct sock *sk, const struct tcp_congestion_ops *ca) {
  tcp_set_ect(sk, ca->flags & TCP_CONG_NEEDS_ECN);
}

// Returns the pointer itself by reference, so that callers can read, assign or atomically exchange
// it in place.
const struct tcp_congestion_ops *&net_default(struct net_namespace *net) {
  return tcp_net(net)->tcp_congestion_control;
}

} // namespace

int tcp_register_congestion_control(struct tcp_congestion_ops *ca) {
  // The other hooks may be null; init, release and set_state are tested before each call here.
  if (!ca->ssthresh || !ca->undo_cwnd || !(ca->cong_avoid || ca->cong_control)) {
    pr_err("TCP: %s does not implement required ops\n", ca->name);
    return -EINVAL;
  }
  // The whole fixed-size name buffer is hashed, so the bytes after the terminator count too: equal
  // names give equal keys only with equal padding.
  ca->key = jhash(ca->name, sizeof(ca->name), (u32)strlen(ca->name));
  int ret = 0;
  spin_lock(&tcp_cong_list_lock);
  // Key 0 is refused because a zero route metric, and a zero from tcp_ca_get_key_by_name, mean no
  // algorithm. The check and the insertion share one hold of the lock, so two records with the
  // same key can't both get in.
  if (ca->key == 0 || tcp_ca_find_key(ca->key)) {
    pr_notice("TCP: %s already registered or non-unique key\n", ca->name);
    ret = -EEXIST;
  } else {
    list_add_tail_rcu(&ca->list, &tcp_cong_list);
  }
  spin_unlock(&tcp_cong_list_lock);
  return ret;
}

// Waits for a grace period and may sleep, so it must not be called in atomic context or inside an
// RCU read section.
void tcp_unregister_congestion_control(struct tcp_congestion_ops *ca) {
  spin_lock(&tcp_cong_list_lock);
  list_del_rcu(&ca->list);
  spin_unlock(&tcp_cong_list_lock);
  // No reader still walks through the record once a grace period has passed.
  synchronize_rcu();
}

// The lookups walk the list under RCU (or the registry lock).
struct tcp_congestion_ops *tcp_ca_find(const char *name) {
  struct tcp_congestion_ops *e;
  list_for_each_entry_rcu(e, &tcp_cong_list, list) if (strcmp(e->name, name) == 0) return e;
  return nullptr;
}

struct tcp_congestion_ops *tcp_ca_find_key(u32 key) {
  struct tcp_congestion_ops *e;
  list_for_each_entry_rcu(e, &tcp_cong_list, list) if (e->key == key) return e;
  return nullptr;
}

// Called in an RCU read section, which the module load, as it may sleep,
// leaves for its time.
struct tcp_congestion_ops *tcp_ca_find_autoload(struct net_namespace *net, const char *name) {
  struct tcp_congestion_ops *ca = tcp_ca_find(name);
  if (!ca && capable(CAP_NET_ADMIN)) {
    // Unreferenced records the caller looked up before this gap may be gone after it; only the new
    // lookup below counts.
    rcu_read_unlock();
    request_module("tcp_%s", name);
    rcu_read_lock();
    ca = tcp_ca_find(name);
  }
  return ca;
}

// Returns 0 for an unknown name and then leaves *ecn_ca as it was, so the caller sets it
// beforehand.
u32 tcp_ca_get_key_by_name(struct net_namespace *net, const char *name, bool *ecn_ca) {
  u32 key = 0;
  rcu_read_lock();
  const struct tcp_congestion_ops *ca = tcp_ca_find_autoload(net, name);
  if (ca) {
    key = ca->key;
    *ecn_ca = ca->flags & TCP_CONG_NEEDS_ECN;
  }
  rcu_read_unlock();
  return key;
}

// The buffer needs room for TCP_CA_NAME_MAX bytes, as strncpy fills the rest with zeros. Returns
// null, with the buffer untouched, for an unknown key.
const char *tcp_ca_get_name_by_key(u32 key, char *buffer) {
  const char *ret = nullptr;
  rcu_read_lock();
  const struct tcp_congestion_ops *ca = tcp_ca_find_key(key);
  if (ca) ret = strncpy(buffer, ca->name, TCP_CA_NAME_MAX);
  rcu_read_unlock();
  return ret;
}

// ---- per connection ----------------------------------------------------------------------------------------

void tcp_assign_congestion_control(struct sock *sk) {
  struct connection_sock *icsk = inet_csk(sk);
  rcu_read_lock();
  const struct tcp_congestion_ops *ca = READ_ONCE(net_default(sock_net(sk)));
  if (!ca || !ca_get(ca)) ca = &tcp_reno;
  icsk->ca_ops = ca;
  rcu_read_unlock();
  __builtin_memset(icsk->ca_private, 0, sizeof(icsk->ca_private));
  tcp_ca_set_ecn(sk, ca);
}

// A passive-open child: the route's algorithm when it names one that can
// be referenced (locked when the route locks it), else the listener's
// socket-option choice when it can be referenced again, else the default.
void tcp_ca_openreq_child(struct sock *sk, const struct route_dst *dst) {
  struct connection_sock *icsk = inet_csk(sk);
  const u32 *metrics = dst_metrics_ptr(dst);
  // Metric numbers start at 1 and the array at 0, hence the minus one.
  u32 key = metrics[RTAX_CC_ALGO - 1];
  bool from_route = false;
  if (key) {
    rcu_read_lock();
    const struct tcp_congestion_ops *ca = tcp_ca_find_key(key);
    if (ca && ca_get(ca)) {
      // No ca_put for the pointer replaced here: it was the listener's choice, and the child holds
      // no reference of its own yet.
      icsk->ca_ops = ca;
      from_route = true;
    }
    rcu_read_unlock();
  }
  icsk->ca_dst_locked = from_route && (metrics[RTAX_LOCK - 1] & (1u << RTAX_CC_ALGO));
  // The ca_get in this test also takes the child's own reference on the inherited record; it runs
  // only when no route algorithm was taken and a socket option made the choice.
  if (!from_route && (!icsk->ca_setsockopt || !ca_get(tcp_ca_ops(sk)))) tcp_assign_congestion_control(sk);
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  if (ca->set_state) ca->set_state(sk, TCP_CA_OPEN);
  icsk->ca_state = TCP_CA_OPEN;
}

// Takes the new reference before dropping the old, so a failure leaves the socket with what it
// had. The old algorithm's release hook isn't run, so this belongs before
// tcp_init_congestion_control.
void tcp_ca_dst_init(struct sock *sk, const struct route_dst *dst) {
  struct connection_sock *icsk = inet_csk(sk);
  const u32 *metrics = dst_metrics_ptr(dst);
  u32 key = metrics[RTAX_CC_ALGO - 1];
  if (!key) return;
  rcu_read_lock();
  const struct tcp_congestion_ops *ca = tcp_ca_find_key(key);
  if (ca && ca_get(ca)) {
    ca_put(tcp_ca_ops(sk));
    icsk->ca_dst_locked = (metrics[RTAX_LOCK - 1] & (1u << RTAX_CC_ALGO)) != 0;
    icsk->ca_ops = ca;
  }
  rcu_read_unlock();
}

void tcp_init_congestion_control(struct sock *sk) {
  struct connection_sock *icsk = inet_csk(sk);
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  tcp_sk(sk)->prior_ssthresh = 0;
  if (ca->init) ca->init(sk);
  tcp_ca_set_ecn(sk, ca);
  icsk->ca_initialized = 1;
}

void tcp_cleanup_congestion_control(struct sock *sk) {
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  if (!ca) return;
  // The hook is the algorithm's own code, so it runs while the reference still holds that code in
  // place.
  if (ca->release) ca->release(sk);
  ca_put(ca);
}

// Takes over the caller's reference on ca; tcp_cleanup_congestion_control drops it later.
void tcp_reinit_congestion_control(struct sock *sk, const struct tcp_congestion_ops *ca) {
  struct connection_sock *icsk = inet_csk(sk);
  tcp_cleanup_congestion_control(sk);
  icsk->ca_ops = ca;
  icsk->ca_setsockopt = 1;
  __builtin_memset(icsk->ca_private, 0, sizeof(icsk->ca_private));
  tcp_ca_set_ecn(sk, ca);
  // A closed or listening socket only records the choice; there is no connection to start the
  // algorithm for.
  if (sk->common.state != TCP_CLOSE && sk->common.state != TCP_LISTEN) tcp_init_congestion_control(sk);
}

int tcp_set_congestion_control(struct sock *sk, const char *name, bool load, bool may_restrict) {
  struct connection_sock *icsk = inet_csk(sk);
  if (icsk->ca_dst_locked) return -EPERM;
  rcu_read_lock();
  const struct tcp_congestion_ops *ca = load ? tcp_ca_find_autoload(sock_net(sk), name) : tcp_ca_find(name);
  int err = 0;
  // Choosing the current algorithm again neither takes a reference nor restarts it, but marks it
  // as chosen so that accepted children inherit it.
  if (ca == tcp_ca_ops(sk)) {
    icsk->ca_setsockopt = 1;
  } else if (!ca) {
    err = -ENOENT;
  } else if (!(ca->flags & TCP_CONG_NON_RESTRICTED) && !may_restrict) {
    err = -EPERM;
  } else if (!ca_get(ca)) {
    err = -EBUSY;
  }
  rcu_read_unlock();
  // Held by its reference now: the change may run outside the read section.
  if (!err && ca != tcp_ca_ops(sk)) tcp_reinit_congestion_control(sk, ca);
  return err;
}

// ---- the namespace default and the lists -------------------------------------------------------------------

void tcp_ca_net_init(struct net_namespace *net) {
  const struct tcp_congestion_ops *ca = &tcp_reno;
  if (net != &init_net) {
    const struct tcp_congestion_ops *init_ca = READ_ONCE(net_default(&init_net));
    if (init_ca && ca_get(init_ca)) ca = init_ca;
  }
  net_default(net) = ca;
}

void tcp_ca_net_exit(struct net_namespace *net) {
  const struct tcp_congestion_ops *ca = net_default(net);
  if (ca) ca_put(ca);
  net_default(net) = nullptr;
}

int tcp_set_default_congestion_control(struct net_namespace *net, const char *name) {
  rcu_read_lock();
  struct tcp_congestion_ops *ca = tcp_ca_find_autoload(net, name);
  bool held = ca && ca_get(ca);
  rcu_read_unlock();
  if (!ca) return -ENOENT;
  if (!held) return -EBUSY;
  if (net != &init_net && !(ca->flags & TCP_CONG_NON_RESTRICTED)) {
    ca_put(ca);
    return -EPERM;
  }
  // The exchange hands each replaced default to exactly one caller, so concurrent changes can't
  // drop the same reference twice.
  const struct tcp_congestion_ops *prev = __atomic_exchange_n(&net_default(net), ca, __ATOMIC_SEQ_CST);
  if (prev) ca_put(prev);
  // The default is always selectable by everybody.
  ca->flags |= TCP_CONG_NON_RESTRICTED;
  return 0;
}

void tcp_get_default_congestion_control(struct net_namespace *net, char *name) {
  rcu_read_lock();
  const struct tcp_congestion_ops *ca = READ_ONCE(net_default(net));
  strncpy(name, ca ? ca->name : "reno", TCP_CA_NAME_MAX);
  rcu_read_unlock();
}

namespace {

void list_names(char *buf, size_t maxlen, bool only_allowed) {
  size_t offs = 0;
  *buf = '\0';
  rcu_read_lock();
  struct tcp_congestion_ops *ca;
  list_for_each_entry_rcu(ca, &tcp_cong_list, list) {
    if (only_allowed && !(ca->flags & TCP_CONG_NON_RESTRICTED)) continue;
    offs += (size_t)snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ca->name);
    // On truncation snprintf returns the length it wanted, so offs can pass maxlen; going on would
    // wrap maxlen - offs to a huge size.
    if (WARN_ON_ONCE(offs >= maxlen)) break;
  }
  rcu_read_unlock();
}

} // namespace

void tcp_get_available_congestion_control(char *buf, size_t maxlen) { list_names(buf, maxlen, false); }
void tcp_get_allowed_congestion_control(char *buf, size_t maxlen) { list_names(buf, maxlen, true); }

int tcp_set_allowed_congestion_control(char *val) {
  char *saved = kstrdup(val, GFP_USER);
  if (!saved) return -ENOMEM;
  int ret = 0;
  spin_lock(&tcp_cong_list_lock);
  // Every name must be known before anything changes.
  char *clone = saved, *name;
  // An empty token ends the loop, so names after a double space are not read.
  while ((name = strsep(&clone, " ")) && *name) {
    if (!tcp_ca_find(name)) {
      ret = -ENOENT;
      goto out;
    }
  }
  struct tcp_congestion_ops *ca;
  list_for_each_entry(ca, &tcp_cong_list, list) ca->flags &= ~TCP_CONG_NON_RESTRICTED;
  // strsep has overwritten the separators in the first pass, so the second needs a new copy.
  strcpy(saved, val);
  clone = saved;
  while ((name = strsep(&clone, " ")) && *name) {
    ca = tcp_ca_find(name);
    if (ca) ca->flags |= TCP_CONG_NON_RESTRICTED;
  }
out:
  spin_unlock(&tcp_cong_list_lock);
  kfree(saved);
  return ret;
}

// ---- growth primitives -------------------------------------------------------------------------------------

u32 tcp_slow_start(struct tcp_sock *tp, u32 acked) {
  u32 cwnd = min(tp->snd_cwnd + acked, tp->snd_ssthresh);
  // With a window of 8, a threshold of 10 and 5 packets acknowledged, the window becomes 10, which
  // uses 2, and 3 are returned for congestion avoidance.
  acked -= cwnd - tp->snd_cwnd;
  tp->snd_cwnd = min(cwnd, tp->snd_cwnd_clamp);
  return acked;
}

void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w, u32 acked) {
  // Credit left from a larger w is spent as a single step, so that a shrunken w doesn't cause a
  // jump.
  if (tp->snd_cwnd_cnt >= w) {
    tp->snd_cwnd_cnt = 0;
    tp->snd_cwnd++;
  }
  tp->snd_cwnd_cnt += acked;
  if (tp->snd_cwnd_cnt >= w) {
    // With w 10, a count of 7 and 5 acknowledged, the count reaches 12: the window grows by 1 and
    // 2 stay as credit. w must not be zero.
    u32 delta = tp->snd_cwnd_cnt / w;
    tp->snd_cwnd_cnt -= delta * w;
    tp->snd_cwnd += delta;
  }
  tp->snd_cwnd = min(tp->snd_cwnd, tp->snd_cwnd_clamp);
}
