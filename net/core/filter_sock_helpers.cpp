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
#include "net/sock_reuseport.h"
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

const struct helper_proto *cg_sock_func_proto(s32 id, const struct bpf_prog *prog) {
  switch (id) {
  case 46: return &sock_cookie_proto;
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
  default: return common_sock_proto(id, prog);
  }
}

const struct helper_proto *sock_ops_func_proto(s32 id, const struct bpf_prog *prog) {
  switch (id) {
  case 46: return &sock_ops_cookie_proto;
  case 49: return &sock_ops_setsockopt_proto;
  case 57: return &sock_ops_getsockopt_proto;
  case 59: return &cb_flags_set_proto;
  default: return common_sock_proto(id, prog);
  }
}

const struct helper_proto *sk_msg_func_proto(s32 id, const struct bpf_prog *prog) {
  switch (id) {
  case 61: return &msg_apply_bytes_proto;
  case 62: return &msg_cork_bytes_proto;
  default: return common_sock_proto(id, prog);
  }
}

const struct helper_proto *sk_reuseport_func_proto(s32 id, const struct bpf_prog *prog) {
  return common_sock_proto(id, prog);
}

const struct helper_proto *sk_lookup_func_proto(s32 id, const struct bpf_prog *prog) {
  switch (id) {
  case 124: return &sk_lookup_assign_proto;
  case 86: return &sk_release_proto;
  default: return common_sock_proto(id, prog);
  }
}
