// The transmit option blocks sockets and flow labels keep: a copy for
// another socket, a rebuild with one header replaced, and the fix-up that
// drops destination options meant to precede a routing header when there
// is none. A rebuilt or copied block is one allocation in the socket's
// option memory: the record, then the headers it points to.
#include "net/exthdrs.h"
#include "net/ipv6.h"
#include "net/ipv6_sock.h"
#include "net/sock.h"
#include "net/inet_sock.h"
#include "net/tcp.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

int hdr_len(const u8 *h) { return h ? ((int)h[1] + 1) * 8 : 0; }

// The slot of an option number: 54 hop-by-hop, 55 destination options
// before the routing header, 57 routing header, 59 destination options after it.
u8 **slot_of(struct ipv6_tx_options *opt, int optname) {
  switch (optname) {
  case IPV6_HOPOPTS: return &opt->hopopt;
  case IPV6_RTHDRDSTOPTS: return &opt->dst0opt;
  case IPV6_RTHDR: return &opt->srcrt;
  case IPV6_DSTOPTS: return &opt->dst1opt;
  default: return nullptr;
  }
}

// Copies the header at *p (if any) to *to and points the slot there.
void move_header(u8 **slot, u8 **to) {
  if (!*slot) return;
  int len = hdr_len(*slot);
  memcpy(*to, *slot, (size_t)len);
  *slot = *to;
  *to += len;
}

} // namespace

struct ipv6_tx_options *ipv6_dup_options(struct sock *sk, const struct ipv6_tx_options *opt) {
  // Sized for the headers themselves: a block whose headers lie outside it
  // (a flow label's points into its control messages) has another length.
  int tot_len = (int)sizeof(*opt) + hdr_len(opt->hopopt) + hdr_len(opt->dst0opt) + hdr_len(opt->srcrt) +
                hdr_len(opt->dst1opt);
  auto *copy = (struct ipv6_tx_options *)sock_kmalloc(sk, tot_len, GFP_ATOMIC);
  if (!copy) return nullptr;
  memcpy(copy, opt, sizeof(*copy));
  copy->refcount = 1;
  copy->tot_len = tot_len;
  u8 *to = (u8 *)(copy + 1);
  u8 **slots[4] = {&copy->hopopt, &copy->dst0opt, &copy->srcrt, &copy->dst1opt};
  for (u8 **slot : slots) move_header(slot, &to);
  return copy;
}

struct ipv6_tx_options *txoptions_rebuild(struct sock *sk, const struct ipv6_tx_options *opt, int newtype,
                                          const u8 *newopt) {
  const u8 *hdrs[4] = {};
  if (opt) {
    hdrs[0] = opt->hopopt;
    hdrs[1] = opt->dst0opt;
    hdrs[2] = opt->srcrt;
    hdrs[3] = opt->dst1opt;
  }
  static const int names[4] = {IPV6_HOPOPTS, IPV6_RTHDRDSTOPTS, IPV6_RTHDR, IPV6_DSTOPTS};
  int total = 0;
  for (int i = 0; i < 4; i++) {
    if (names[i] == newtype) hdrs[i] = newopt;
    total += hdr_len(hdrs[i]);
  }
  if (!total) return nullptr;
  int tot_len = (int)sizeof(struct ipv6_tx_options) + total;
  auto *nopt = (struct ipv6_tx_options *)sock_kmalloc(sk, tot_len, GFP_ATOMIC);
  if (!nopt) return (struct ipv6_tx_options *)ERR_PTR(-ENOBUFS);
  memset(nopt, 0, sizeof(*nopt));
  nopt->refcount = 1;
  nopt->tot_len = tot_len;
  u8 *to = (u8 *)(nopt + 1);
  for (int i = 0; i < 4; i++) {
    u8 **slot = slot_of(nopt, names[i]);
    *slot = (u8 *)hdrs[i];
    move_header(slot, &to);
  }
  nopt->opt_nflen = (u16)(hdr_len(nopt->hopopt) + hdr_len(nopt->dst0opt) + hdr_len(nopt->srcrt));
  nopt->opt_flen = (u16)hdr_len(nopt->dst1opt);
  return nopt;
}

struct ipv6_tx_options *ipv6_fixup_options(struct ipv6_tx_options *space, struct ipv6_tx_options *opt) {
  // Destination options meant to precede a routing header go when there is none.
  if (!opt || !opt->dst0opt || opt->srcrt) return opt;
  *space = *opt;
  space->opt_nflen = (u16)(space->opt_nflen - hdr_len(opt->dst0opt));
  space->dst0opt = nullptr;
  return space;
}

void ipv6_tx_options_release(struct sock *sk, struct ipv6_tx_options *opt) {
  if (!opt || __atomic_sub_fetch(&opt->refcount, 1, __ATOMIC_ACQ_REL)) return;
  // Senders read the block under RCU; it goes once they are done.
  synchronize_rcu();
  sock_kfree_s(sk, opt, opt->tot_len);
}

struct ipv6_tx_options *ipv6_tx_options_swap(struct sock *sk, struct ipv6_tx_options *opt) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  // A connection under way carries the new headers in every segment: its
  // segment size shrinks or grows by them (not on connections an IPv6 SYN
  // made, whose IPv4 peer is 127.0.0.6).
  if (opt && inet_sk(sk)->is_conn_sock && sk->common.state != TCP_LISTEN && sk->common.state != TCP_CLOSE &&
      inet_daddr(sk) != __builtin_bswap32(0x7f000006u)) {
    struct connection_sock *icsk = inet_csk(sk);
    icsk->ext_hdr_len = (u16)(opt->opt_flen + opt->opt_nflen);
    icsk->sync_mss(sk, icsk->pmtu_cookie);
  }
  auto *old = (struct ipv6_tx_options *)__atomic_exchange_n(&np->tx_opts, (void *)opt, __ATOMIC_ACQ_REL);
  // The cached route was found for the old headers (a routing header changes the first hop).
  sk_dst_reset(sk);
  sk->dst_pending_confirm = 0;
  return old;
}

struct ipv6_tx_options *ipv6_tx_options_get(struct sock *sk) {
  rcu_read_lock();
  auto *opt = (struct ipv6_tx_options *)__atomic_load_n(&inet6_sk(sk)->tx_opts, __ATOMIC_ACQUIRE);
  if (opt) {
    int n = __atomic_load_n(&opt->refcount, __ATOMIC_RELAXED);
    // Taken only while the block still has a holder.
    while (n && !__atomic_compare_exchange_n(&opt->refcount, &n, n + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    }
    if (!n) opt = nullptr;
  }
  rcu_read_unlock();
  return opt;
}
