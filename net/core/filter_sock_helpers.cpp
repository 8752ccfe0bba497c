// The socket helpers of the socket program types: socket and namespace
// cookies, the full-socket, TCP-socket and listener casts and the release
// of a looked-up socket, the event callback flags and socket options of
// TCP-event programs, the message verdict counts, the socket-lookup
// selection and its run in the datagram and stream lookups, and each
// type's helper table.
#include "net/bpf_net.h"
#include "net/bpf_sock_ctx.h"
#include "net/net_namespace.h"
#include "net/netns_bpf.h"
#include "net/sock.h"
#include "net/inet_sock.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "net/ipv6.h"
#include "nolvo/in.h"
#include "nolvo/in6.h"
#include "nolvo/printk.h"
#include "../ipv4/af_inet_internal.h"
#include "net/skbuff.h"
#include "net/sock_reuseport.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"

namespace {

#define PROTO(name, ret, fn, ...) const struct helper_proto name = {fn, 0, ret, {__VA_ARGS__}, {}, nullptr, nullptr}

template <typename T> T *ptr(u64 v) { return (T *)(unsigned long)v; }
u64 ptr_val(const void *p) { return (u64)(unsigned long)p; }

constexpr u16 AF_INET_FAMILY = 2, AF_INET6_FAMILY = 10;

// A request socket leads to its listener; a time-wait socket to nothing.
struct sock *full_of(struct sock *sk) {
  if (!sk) return nullptr;
  return sk_fullsock(sk) ? sk : nullptr;
}
bool reference_free(const struct sock *sk) { return sk_fullsock(sk) && sock_flag(sk, sk_flag::rcu_free); }

// ---- identities ---------------------------------------------------------------------------------

u64 sock_cookie(u64 ctx, u64, u64, u64, u64) { return sock_cookie_get_or_assign(ptr<struct sock>(ctx)); }
u64 sock_addr_cookie(u64 ctx, u64, u64, u64, u64) {
  return sock_cookie_get_or_assign(ptr<struct bpf_sock_addr_kern>(ctx)->sk);
}
u64 sock_ops_cookie(u64 ctx, u64, u64, u64, u64) {
  return sock_cookie_get_or_assign(ptr<struct tcp_event_record>(ctx)->sk);
}
u64 sock_netns_cookie(u64 ctx, u64, u64, u64, u64) {
  struct sock *sk = ptr<struct sock>(ctx);
  return net_cookie_get_or_assign(sk ? sock_net(sk) : &init_net);
}
u64 sock_addr_netns_cookie(u64 ctx, u64, u64, u64, u64) {
  auto *rec = ptr<struct bpf_sock_addr_kern>(ctx);
  return net_cookie_get_or_assign(rec ? sock_net(rec->sk) : &init_net);
}

PROTO(sock_cookie_proto, RET_SCALAR, sock_cookie, ARG_CTX);
PROTO(sock_addr_cookie_proto, RET_SCALAR, sock_addr_cookie, ARG_CTX);
PROTO(sock_ops_cookie_proto, RET_SCALAR, sock_ops_cookie, ARG_CTX);
PROTO(sock_netns_cookie_proto, RET_SCALAR, sock_netns_cookie, ARG_CTX_OR_NULL);
PROTO(sock_addr_netns_cookie_proto, RET_SCALAR, sock_addr_netns_cookie, ARG_CTX_OR_NULL);

// ---- socket pointers ------------------------------------------------------------------------------

u64 sk_release_helper(u64 sk, u64, u64, u64, u64) {
  struct sock *s = ptr<struct sock>(sk);
  if (!reference_free(s)) sock_gen_put(s);
  return 0;
}
u64 sk_fullsock_helper(u64 sk, u64, u64, u64, u64) { return ptr_val(full_of(ptr<struct sock>(sk))); }
u64 tcp_sock_helper(u64 sk, u64, u64, u64, u64) {
  struct sock *s = full_of(ptr<struct sock>(sk));
  return s && s->protocol == 6 ? ptr_val(s) : 0;
}
u64 listener_sock_helper(u64 sk, u64, u64, u64, u64) {
  struct sock *s = ptr<struct sock>(sk);
  if (s->common.state == TCP_NEW_SYN_RECV) return ptr_val(((struct request_sock *)s)->req_listener);
  return s->common.state == TCP_LISTEN && reference_free(s) ? ptr_val(s) : 0;
}

PROTO(sk_release_proto, RET_SCALAR, sk_release_helper, ARG_SOCKET);
PROTO(sk_fullsock_proto, RET_SOCKET_OR_NULL, sk_fullsock_helper, ARG_SOCK_COMMON);
PROTO(tcp_sock_proto, RET_TCP_SOCK_OR_NULL, tcp_sock_helper, ARG_SOCK_COMMON);
PROTO(listener_sock_proto, RET_SOCKET_OR_NULL, listener_sock_helper, ARG_SOCK_COMMON);

// ---- TCP events -------------------------------------------------------------------------------------

u64 cb_flags_set(u64 ctx, u64 flags, u64, u64, u64) {
  auto *rec = ptr<struct tcp_event_record>(ctx);
  if (!rec->is_fullsock) return (u64)-EINVAL;
  tcp_sk(rec->sk)->sock_ops_cb_flags = (u8)(flags & 0x7f);
  return (u64)(s64)(s32)(flags & ~0x7fu);
}
PROTO(cb_flags_set_proto, RET_SCALAR, cb_flags_set, ARG_CTX, ARG_ANY);

constexpr int SOL_SOCKET_LEVEL = 1, SOL_IP_LEVEL = 0, SOL_IPV6_LEVEL = 41, SOL_TCP_LEVEL = 6;
constexpr long TICKS_PER_SECOND = 100;

// A socket option set from a program on a full socket: 0 or -EINVAL.
int sock_setsockopt_from_prog(struct sock *sk, int level, int name, const void *value, u32 size) {
  if (!sk || !sk_fullsock(sk)) return -EINVAL;
  if (size != 4) return -EINVAL;
  int val;
  memcpy(&val, value, 4);
  if (level == SOL_SOCKET_LEVEL) {
    switch (name) {
    case 7:  // send buffer
      val = val < sysctl_wmem_max ? val : sysctl_wmem_max;
      sk->user_locks |= SOCK_SNDBUF_LOCK;
      WRITE_ONCE(sk->send_buf, 2 * (val < 0x3fffffff ? val : 0x3fffffff) > SOCK_MIN_SNDBUF
                                   ? 2 * (val < 0x3fffffff ? val : 0x3fffffff)
                                   : SOCK_MIN_SNDBUF);
      return 0;
    case 8:  // receive buffer
      val = val < sysctl_rmem_max ? val : sysctl_rmem_max;
      sk->user_locks |= SOCK_RCVBUF_LOCK;
      WRITE_ONCE(sk->recv_buf, 2 * (val < 0x3fffffff ? val : 0x3fffffff) > SOCK_MIN_RCVBUF
                                   ? 2 * (val < 0x3fffffff ? val : 0x3fffffff)
                                   : SOCK_MIN_RCVBUF);
      return 0;
    case 12: sk->priority = (u32)val; return 0;
    case 18: WRITE_ONCE(sk->rcvlowat, val < 0 ? 0x7fffffff : val ? val : 1); return 0;
    case 36:
      if (sk->mark != (u32)val) {
        sk->mark = (u32)val;
        sk_dst_reset(sk);
      }
      return 0;
    default: return -EINVAL;
    }
  }
  if (level == SOL_IP_LEVEL && name == 1) {
    if (sk->common.family != AF_INET_FAMILY || val < -1 || val > 0xff) return -EINVAL;
    inet_sk(sk)->tos = (u8)(val == -1 ? 0 : val);
    return 0;
  }
  if (level != SOL_TCP_LEVEL || sk->protocol != 6) return -EINVAL;
  struct tcp_sock *tp = tcp_sk(sk);
  switch (name) {
  case 5:  // keep-alive interval, seconds
    if (val < 1 || val > 32767) return -EINVAL;
    tp->keepalive_intvl = (u32)(val * TICKS_PER_SECOND);
    return 0;
  case 6:
    if (val < 1 || val > 127) return -EINVAL;
    tp->keepalive_probes = (u8)val;
    return 0;
  case 7:
    if (val < 1 || val > 127) return -EINVAL;
    tp->csk.syn_retries = (u8)val;
    return 0;
  case 18:
    if (val < 0) return -EINVAL;
    tp->csk.user_timeout = (u32)val;
    return 0;
  case 27:
    if (val < 0 || val > 1) return -EINVAL;
    tp->save_syn = (u8)val;
    return 0;
  case 1002:  // congestion window clamp
    if (val <= 0) return -EINVAL;
    tp->snd_cwnd_clamp = (u32)val;
    tp->snd_ssthresh = (u32)val;
    return 0;
  default: return -EINVAL;
  }
}

// A socket option read from a program: the value's length or -EINVAL, the buffer zero-filled on failure.
int sock_getsockopt_from_prog(struct sock *sk, int level, int name, void *out, u32 size) {
  if (sk && sk_fullsock(sk) && size == 4) {
    int val = -1;
    if (level == SOL_IP_LEVEL && name == 1 && sk->common.family == AF_INET_FAMILY) val = inet_sk(sk)->tos;
    if (val >= 0) {
      memcpy(out, &val, 4);
      return 0;
    }
  }
  memset(out, 0, size);
  return -EINVAL;
}

u64 sock_ops_setsockopt(u64 ctx, u64 level, u64 name, u64 value, u64 size) {
  auto *rec = ptr<struct tcp_event_record>(ctx);
  if (!rec->is_fullsock) return (u64)-EINVAL;
  return (u64)(s64)sock_setsockopt_from_prog(rec->sk, (int)level, (int)name, ptr<void>(value), (u32)size);
}
u64 sock_ops_getsockopt(u64 ctx, u64 level, u64 name, u64 out, u64 size) {
  auto *rec = ptr<struct tcp_event_record>(ctx);
  struct sock *sk = rec->is_fullsock ? rec->sk : nullptr;
  return (u64)(s64)sock_getsockopt_from_prog(sk, (int)level, (int)name, ptr<void>(out), (u32)size);
}
u64 sock_addr_setsockopt(u64 ctx, u64 level, u64 name, u64 value, u64 size) {
  auto *rec = ptr<struct bpf_sock_addr_kern>(ctx);
  return (u64)(s64)sock_setsockopt_from_prog(rec->sk, (int)level, (int)name, ptr<void>(value), (u32)size);
}
u64 sock_addr_getsockopt(u64 ctx, u64 level, u64 name, u64 out, u64 size) {
  auto *rec = ptr<struct bpf_sock_addr_kern>(ctx);
  return (u64)(s64)sock_getsockopt_from_prog(rec->sk, (int)level, (int)name, ptr<void>(out), (u32)size);
}
PROTO(sock_ops_setsockopt_proto, RET_SCALAR, sock_ops_setsockopt, ARG_CTX, ARG_ANY, ARG_ANY, ARG_MEM, ARG_SIZE);
PROTO(sock_ops_getsockopt_proto, RET_SCALAR, sock_ops_getsockopt, ARG_CTX, ARG_ANY, ARG_ANY, ARG_MEM_UNINIT,
      ARG_SIZE);
PROTO(sock_addr_setsockopt_proto, RET_SCALAR, sock_addr_setsockopt, ARG_CTX, ARG_ANY, ARG_ANY, ARG_MEM, ARG_SIZE);
PROTO(sock_addr_getsockopt_proto, RET_SCALAR, sock_addr_getsockopt, ARG_CTX, ARG_ANY, ARG_ANY, ARG_MEM_UNINIT,
      ARG_SIZE);

// ---- binding and lookups from socket-address programs ---------------------------------------------

u64 sock_addr_bind(u64 ctx, u64 addr, u64 size, u64, u64) {
  struct sock *sk = ptr<struct bpf_sock_addr_kern>(ctx)->sk;
  auto *sa = ptr<struct sockaddr>(addr);
  if (size < 2) return (u64)-EINVAL;
  u16 family;
  memcpy(&family, sa, 2);
  __be16 port;
  memcpy(&port, (const u8 *)sa + 2, 2);
  u32 flags = INET_BIND_FROM_BPF | (port ? 0 : INET_BIND_FORCE_ADDRESS_ONLY);
  if (family == AF_INET_FAMILY) {
    if (size < sizeof(struct sockaddr_in)) return (u64)-EINVAL;
    return (u64)(s64)inet_do_bind(sk, sa, (int)size, flags);
  }
  if (family == AF_INET6_FAMILY) {
    if (size < sizeof(struct sockaddr_in6)) return (u64)-EINVAL;
    return (u64)(s64)ipv6_bpf_stub->inet6_bind(sk, sa, (int)size, flags);
  }
  return (u64)-EAFNOSUPPORT;
}
PROTO(sock_addr_bind_proto, RET_SCALAR, sock_addr_bind, ARG_CTX, ARG_MEM, ARG_SIZE);

// The lookup tuple programs pass: addresses and ports in network order.
struct tuple4 {
  __be32 saddr, daddr;
  __be16 sport, dport;
};
struct tuple6 {
  struct in6_addr saddr, daddr;
  __be16 sport, dport;
};
static_assert(sizeof(tuple4) == 12 && sizeof(tuple6) == 36, "program ABI record");

// The namespace a lookup searches: the caller's for a negative id, else the peer it knows by that id (referenced).
struct net_namespace *lookup_net(struct net_namespace *caller, u64 netns_id, bool *referenced) {
  *referenced = false;
  if ((s32)netns_id < 0) return caller;
  if (netns_id > 0x7fffffffu) return nullptr;
  struct net_namespace *net = net_ns_lookup_by_id(caller, (int)netns_id);
  *referenced = net != nullptr;
  return net;
}

// The common lookup: a socket (referenced unless reference-free), or null.
struct sock *sk_lookup_tuple(struct net_namespace *caller, const void *tuple, u32 len, u8 proto, u64 netns_id,
                             u64 flags) {
  if ((len != sizeof(tuple4) && len != sizeof(tuple6)) || flags) return nullptr;
  bool referenced;
  struct net_namespace *net = lookup_net(caller, netns_id, &referenced);
  if (!net) return nullptr;
  struct sock *sk = nullptr;
  bool counted = false;  // the established lookup takes a reference
  if (len == sizeof(tuple4)) {
    auto *t = (const struct tuple4 *)tuple;
    u16 hnum = (u16)__builtin_bswap16(t->dport);
    if (proto == IPPROTO_TCP_NUM) {
      sk = __inet_lookup_established(net, &tcp_hashinfo, t->saddr, t->sport, t->daddr, hnum, 0, 0);
      counted = sk != nullptr;
      if (!sk)
        sk = __inet_lookup_listener(net, &tcp_hashinfo, nullptr, 0, t->saddr, t->sport, t->daddr, hnum, 0, 0);
    } else {
      sk = __udp4_lib_lookup(net, t->saddr, t->sport, t->daddr, t->dport, 0, 0, &udp_table, nullptr);
    }
  } else {
    auto *t = (const struct tuple6 *)tuple;
    u16 hnum = (u16)__builtin_bswap16(t->dport);
    if (proto == IPPROTO_TCP_NUM) {
      sk = __inet6_lookup_established(net, &tcp_hashinfo, &t->saddr, t->sport, &t->daddr, hnum, 0, 0);
      counted = sk != nullptr;
      if (!sk)
        sk = inet6_lookup_listener(net, &tcp_hashinfo, nullptr, 0, &t->saddr, t->sport, &t->daddr, hnum, 0, 0);
    } else if (ipv6_bpf_stub && ipv6_bpf_stub->udp6_lib_lookup) {
      sk = ipv6_bpf_stub->udp6_lib_lookup(net, &t->saddr, t->sport, &t->daddr, t->dport, 0, 0, &udp_table, nullptr);
    }
  }
  if (referenced) put_net(net);
  if (sk && !counted && !reference_free(sk)) {
    pr_warn_once("Found non-RCU, unreferenced socket!\n");
    return nullptr;
  }
  return sk;
}

// As sk_lookup_tuple, for full sockets only: a request socket leads to its listener.
struct sock *sk_lookup_full(struct net_namespace *caller, const void *tuple, u32 len, u8 proto, u64 netns_id,
                            u64 flags) {
  struct sock *sk = sk_lookup_tuple(caller, tuple, len, proto, netns_id, flags);
  if (!sk || sk_fullsock(sk)) return sk;
  struct sock *listener = nullptr;
  if (sk->common.state == TCP_NEW_SYN_RECV) listener = ((struct request_sock *)sk)->req_listener;
  if (!reference_free(sk)) sock_gen_put(sk);
  if (listener && !reference_free(listener)) {
    pr_warn_once("Found non-RCU, unreferenced socket!\n");
    return nullptr;
  }
  return listener;
}

struct net_namespace *addr_ctx_net(u64 ctx) { return sock_net(ptr<struct bpf_sock_addr_kern>(ctx)->sk); }
u64 sock_addr_skc_lookup_tcp(u64 ctx, u64 tuple, u64 len, u64 netns, u64 flags) {
  return ptr_val(sk_lookup_tuple(addr_ctx_net(ctx), ptr<void>(tuple), (u32)len, IPPROTO_TCP_NUM, netns, flags));
}
u64 sock_addr_sk_lookup_tcp(u64 ctx, u64 tuple, u64 len, u64 netns, u64 flags) {
  return ptr_val(sk_lookup_full(addr_ctx_net(ctx), ptr<void>(tuple), (u32)len, IPPROTO_TCP_NUM, netns, flags));
}
u64 sock_addr_sk_lookup_udp(u64 ctx, u64 tuple, u64 len, u64 netns, u64 flags) {
  return ptr_val(sk_lookup_full(addr_ctx_net(ctx), ptr<void>(tuple), (u32)len, IPPROTO_UDP_NUM, netns, flags));
}
PROTO(sock_addr_skc_lookup_tcp_proto, RET_SOCK_COMMON_OR_NULL, sock_addr_skc_lookup_tcp, ARG_CTX, ARG_MEM, ARG_SIZE,
      ARG_ANY, ARG_ANY);
PROTO(sock_addr_sk_lookup_tcp_proto, RET_SOCKET_OR_NULL, sock_addr_sk_lookup_tcp, ARG_CTX, ARG_MEM, ARG_SIZE, ARG_ANY,
      ARG_ANY);
PROTO(sock_addr_sk_lookup_udp_proto, RET_SOCKET_OR_NULL, sock_addr_sk_lookup_udp, ARG_CTX, ARG_MEM, ARG_SIZE, ARG_ANY,
      ARG_ANY);

// ---- messages -------------------------------------------------------------------------------------

u64 msg_apply_bytes(u64 ctx, u64 bytes, u64, u64, u64) {
  ptr<struct msg_record>(ctx)->apply_bytes = (u32)bytes;
  return 0;
}
u64 msg_cork_bytes(u64 ctx, u64 bytes, u64, u64, u64) {
  ptr<struct msg_record>(ctx)->cork_bytes = (u32)bytes;
  return 0;
}
PROTO(msg_apply_bytes_proto, RET_SCALAR, msg_apply_bytes, ARG_CTX, ARG_ANY);
PROTO(msg_cork_bytes_proto, RET_SCALAR, msg_cork_bytes, ARG_CTX, ARG_ANY);

// ---- port-reuse selection ----------------------------------------------------------------------------

// Picks the member of the context's group stored in the map under the key.
u64 sk_select_reuseport(u64 ctx, u64 map_arg, u64 key, u64, u64) {
  auto *rec = ptr<struct reuseport_record>(ctx);
  struct bpf_map *map = ptr<struct bpf_map>(map_arg);
  auto *sk = (struct sock *)map->ops->map_lookup_elem(map, ptr<void>(key));
  if (!sk) return (u64)-ENOENT;
  struct sock_reuseport_group *g = __atomic_load_n(&sk->reuseport_group, __ATOMIC_ACQUIRE);
  if (!g) return (u64)(map->map_type == MAP_REUSEPORT_ARRAY ? -ENOENT : -EINVAL);
  if (g->id != rec->reuseport_id) {
    if (sk->protocol != rec->sk->protocol) return (u64)-EPROTOTYPE;
    if (sk->common.family != rec->sk->common.family) return (u64)-EAFNOSUPPORT;
    return (u64)-EBADFD;
  }
  rec->selected_sk = sk;
  return 0;
}
PROTO(sk_select_reuseport_proto, RET_SCALAR, sk_select_reuseport, ARG_CTX, ARG_MAP_PTR, ARG_MAP_KEY, ARG_ANY);

// ---- socket lookup ------------------------------------------------------------------------------------

constexpr u64 SK_LOOKUP_F_REPLACE = 1, SK_LOOKUP_F_NO_REUSEPORT = 2;

u64 sk_lookup_assign(u64 ctx, u64 sk_arg, u64 flags, u64, u64) {
  auto *rec = ptr<struct sk_lookup_record>(ctx);
  struct sock *sk = ptr<struct sock>(sk_arg);
  if (flags & ~(SK_LOOKUP_F_REPLACE | SK_LOOKUP_F_NO_REUSEPORT)) return (u64)-EINVAL;
  if (sk) {
    if (!reference_free(sk) || sk->common.state == TCP_ESTABLISHED) return (u64)-ESOCKTNOSUPPORT;
    if (sk->protocol != rec->protocol) return (u64)-EPROTOTYPE;
    bool family_ok = sk->common.family == rec->family ||
                     (sk->common.family == AF_INET6_FAMILY && !sk->common.ipv6_only && rec->family == AF_INET_FAMILY);
    if (!family_ok) return (u64)-EAFNOSUPPORT;
  }
  if (rec->selected_sk && !(flags & SK_LOOKUP_F_REPLACE)) return (u64)-EEXIST;
  rec->selected_sk = sk;
  rec->no_reuseport = flags & SK_LOOKUP_F_NO_REUSEPORT;
  return 0;
}
PROTO(sk_lookup_assign_proto, RET_SCALAR, sk_lookup_assign, ARG_CTX, ARG_SOCKET_OR_NULL, ARG_ANY);

// ---- the helper tables ------------------------------------------------------------------------------

const struct helper_proto *common_sock_proto(s32 id, const struct bpf_prog *prog) {
  switch (id) {
  case 95: return &sk_fullsock_proto;
  case 96: return &tcp_sock_proto;
  case 98: return &listener_sock_proto;
  default: return bpf_sock_base_proto(id, prog);
  }
}

}  // namespace

// The socket-lookup programs of a namespace over one lookup: whether they
// chose a socket (in *selected), refused the lookup, or left it to the tables.
enum sk_lookup_verdict bpf_sk_lookup_run(struct net_namespace *net, struct sk_lookup_record *rec,
                                         struct sock **selected, bool *no_reuseport) {
  *selected = nullptr;
  *no_reuseport = false;
  enum sk_lookup_verdict verdict = SK_LOOKUP_CONTINUE;
  rcu_read_lock();
  struct bpf_prog_list_array *array = rcu_dereference(net->bpf.run_array[NETNS_BPF_SK_LOOKUP]);
  if (array) {
    bool all_pass = true;
    for (const struct bpf_prog_list_item *item = array->items; item->prog; item++) {
      rec->selected_sk = *selected;
      rec->no_reuseport = *no_reuseport;
      u32 ret = bpf_prog_run(item->prog, rec);
      if (ret == 1) {
        if (rec->selected_sk) {
          *selected = rec->selected_sk;
          *no_reuseport = rec->no_reuseport;
        }
      } else {
        all_pass = false;
      }
    }
    if (*selected) verdict = SK_LOOKUP_SELECTED;
    else if (!all_pass) verdict = SK_LOOKUP_DROP;
  }
  rcu_read_unlock();
  return verdict;
}

struct sock *bpf_sk_lookup_choose(struct net_namespace *net, struct sk_lookup_record *rec, u32 reuse_hash,
                                  struct skbuff *skb, int doff) {
  struct sock *selected;
  bool no_reuseport;
  enum sk_lookup_verdict verdict = bpf_sk_lookup_run(net, rec, &selected, &no_reuseport);
  if (verdict == SK_LOOKUP_DROP) return (struct sock *)ERR_PTR(-ECONNREFUSED);
  if (verdict != SK_LOOKUP_SELECTED) return nullptr;
  if (!no_reuseport && selected->common.reuseport && selected->common.state != TCP_ESTABLISHED) {
    struct sock *member = reuseport_select_sock(selected, reuse_hash, skb, doff);
    if (!IS_ERR_OR_NULL(member)) return member;
  }
  return selected;
}

struct sock *reuseport_select_by_prog(struct sock_reuseport_group *g, struct sock *sk, struct bpf_prog *prog,
                                      struct skbuff *skb, u32 hash) {
  struct reuseport_record rec = {};
  rec.skb = skb;
  rec.sk = sk;
  rec.data_end = skb->data + skb_headlen(skb);
  rec.hash = hash;
  rec.reuseport_id = g->id;
  rec.bind_inany = g->bind_any;
  u32 ret = bpf_prog_run(prog, &rec);
  if (ret != 1) return (struct sock *)ERR_PTR(-ECONNREFUSED);
  return rec.selected_sk;
}

const struct helper_proto *cg_sock_func_proto(s32 id, const struct bpf_prog *prog) {
  switch (id) {
  case 46: return &sock_cookie_proto;
  case 107: return &sk_storage_get_cg_sock_proto;
  case 122: return &sock_netns_cookie_proto;
  default: return common_sock_proto(id, prog);
  }
}

const struct helper_proto *cg_sock_addr_func_proto(s32 id, const struct bpf_prog *prog) {
  switch (id) {
  case 46: return &sock_addr_cookie_proto;
  case 122: return &sock_addr_netns_cookie_proto;
  case 49: return &sock_addr_setsockopt_proto;
  case 57: return &sock_addr_getsockopt_proto;
  case 64: return &sock_addr_bind_proto;
  case 107: return &sk_storage_get_proto;
  case 108: return &sk_storage_delete_proto;
  case 84: return &sock_addr_sk_lookup_tcp_proto;
  case 85: return &sock_addr_sk_lookup_udp_proto;
  case 99: return &sock_addr_skc_lookup_tcp_proto;
  case 86: return &sk_release_proto;
  default: return common_sock_proto(id, prog);
  }
}

const struct helper_proto *sock_ops_func_proto(s32 id, const struct bpf_prog *prog) {
  switch (id) {
  case 46: return &sock_ops_cookie_proto;
  case 49: return &sock_ops_setsockopt_proto;
  case 57: return &sock_ops_getsockopt_proto;
  case 59: return &cb_flags_set_proto;
  case 107: return &sk_storage_get_proto;
  case 108: return &sk_storage_delete_proto;
  default: return common_sock_proto(id, prog);
  }
}

const struct helper_proto *sk_msg_func_proto(s32 id, const struct bpf_prog *prog) {
  switch (id) {
  case 61: return &msg_apply_bytes_proto;
  case 62: return &msg_cork_bytes_proto;
  case 107: return &sk_storage_get_proto;
  case 108: return &sk_storage_delete_proto;
  default: return common_sock_proto(id, prog);
  }
}

const struct helper_proto *sk_reuseport_func_proto(s32 id, const struct bpf_prog *prog) {
  switch (id) {
  case 82: return &sk_select_reuseport_proto;
  default: return common_sock_proto(id, prog);
  }
}

const struct helper_proto *sk_lookup_func_proto(s32 id, const struct bpf_prog *prog) {
  switch (id) {
  case 124: return &sk_lookup_assign_proto;
  case 86: return &sk_release_proto;
  default: return common_sock_proto(id, prog);
  }
}
