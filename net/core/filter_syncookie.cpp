// SYN cookies from packet and XDP programs: checking the cookie an ACK
// carries back to a listener, and making the cookie and MSS a SYN would
// get, through the TCP engine's cookie functions of either family.
#include "net/bpf_sock_ctx.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "net/tcp.h"
#include "nolvo/bpf_helpers.h"
#include "nolvo/errno.h"
#include "nolvo/in.h"

namespace {

// Answers two questions for packet programs: whether an ACK carries a valid SYN cookie, and which
// cookie and MSS a SYN would get. Both paths turn raw argument words into pointers, run the same
// listener checks, test the TCP flags, and choose the engine function by the version nibble of the
// IP header. The check yields 0 or a negative error, while the generator packs both values into
// one word.
template <typename T> T *ptr(u64 v) { return (T *)(unsigned long)v; }

constexpr u16 AF_INET6_FAMILY = 10;
constexpr u64 IPV4_HDR_MIN = 20, IPV6_HDR_LEN = 40;

// The listener checks both helpers share: 0 or -EINVAL.
int listener_ok(const struct sock *sk, u64 th_len) {
  // Callers read the flags and sequence fields of the fixed 20-byte header only after this length
  // test.
  if (!sk || th_len < sizeof(struct tcp_header)) return -EINVAL;
  if (sk->protocol != IPPROTO_TCP_NUM || sk->common.state != TCP_LISTEN) return -EINVAL;
  return 0;
}

u64 check_syncookie(u64 sk_arg, u64 iph_arg, u64 iph_len, u64 th_arg, u64 th_len) {
  struct sock *sk = ptr<struct sock>(sk_arg);
  const u8 *iph = ptr<const u8>(iph_arg);
  auto *th = ptr<const struct tcp_header>(th_arg);
  if (listener_ok(sk, th_len) || !READ_ONCE(tcp_net(sock_net(sk))->tcp_syncookies)) return (u64)-EINVAL;
  if ((th->flags & (TCPHDR_ACK | TCPHDR_SYN | TCPHDR_RST)) != TCPHDR_ACK) return (u64)-ENOENT;
  if (iph_len < IPV4_HDR_MIN) return (u64)-EINVAL;
  // Listeners send cookies when their request queue overflows, so without a recent overflow the
  // ACK is not taken for a cookie.
  if (!tcp_synq_recent_overflow(sk)) return (u64)-ENOENT;
  // The peer acknowledges one past the cookie sent as sequence number: 0x1001 gives cookie 0x1000.
  u32 cookie = tcp_swab32(th->ack_seq) - 1;
  int mss;
  switch (iph[0] >> 4) {
  case 4:
    if (sk->common.family == AF_INET6_FAMILY && sk->common.ipv6_only) return (u64)-EINVAL;
    mss = __cookie_v4_check((const struct ipv4_header *)iph, th, cookie);
    break;
  case 6:
    // The earlier length test covers only 20 bytes, so the 40-byte IPv6 header needs its own.
    if (iph_len < IPV6_HDR_LEN || sk->common.family != AF_INET6_FAMILY) return (u64)-EINVAL;
    mss = __cookie_v6_check(iph, th, cookie);
    break;
  default: return (u64)-EPROTONOSUPPORT;
  }
  return mss > 0 ? 0 : (u64)-ENOENT;
}

u64 gen_syncookie(u64 sk_arg, u64 iph_arg, u64 iph_len, u64 th_arg, u64 th_len) {
  struct sock *sk = ptr<struct sock>(sk_arg);
  const u8 *iph = ptr<const u8>(iph_arg);
  auto *th = ptr<const struct tcp_header>(th_arg);
  // The length must match the header's own data offset, options included: an offset of 10 needs
  // exactly 40 bytes.
  if (listener_ok(sk, th_len) || th_len != tcp_doff(th) * 4u) return (u64)-EINVAL;
  if (!READ_ONCE(tcp_net(sock_net(sk))->tcp_syncookies)) return (u64)-ENOENT;
  if ((th->flags & (TCPHDR_SYN | TCPHDR_ACK | TCPHDR_RST | TCPHDR_FIN)) != TCPHDR_SYN) return (u64)-EINVAL;
  if (iph_len < IPV4_HDR_MIN) return (u64)-EINVAL;
  u32 cookie = 0;
  u16 mss;
  switch (iph[0] >> 4) {
  case 4:
    if (sk->common.family == AF_INET6_FAMILY && sk->common.ipv6_only) return (u64)-EINVAL;
    mss = tcp_v4_get_syncookie(sk, (const struct ipv4_header *)iph, th, &cookie);
    break;
  case 6:
    if (iph_len < IPV6_HDR_LEN || sk->common.family != AF_INET6_FAMILY) return (u64)-EINVAL;
    mss = tcp6_bpf_syncookie(sk, iph, th, &cookie);
    break;
  default: return (u64)-EPROTONOSUPPORT;
  }
  if (!mss) return (u64)-ENOENT;
  // The cookie fills the low 32 bits and the MSS the next 16: cookie 0x12345678 with MSS 1460
  // (0x5b4) gives 0x5b412345678. The top 16 bits stay zero, so a result is never negative like an
  // error.
  return cookie | (u64)mss << 32;
}

const struct helper_proto check_syncookie_proto =
    make_helper_proto(check_syncookie, 1, RET_SCALAR, ARG_SOCK_COMMON, ARG_MEM, ARG_SIZE, ARG_MEM, ARG_SIZE);
const struct helper_proto gen_syncookie_proto =
    make_helper_proto(gen_syncookie, 1, RET_SCALAR, ARG_SOCK_COMMON, ARG_MEM, ARG_SIZE, ARG_MEM, ARG_SIZE);

}  // namespace

const struct helper_proto *bpf_syncookie_proto(s32 id) {
  if (id == 100) return &check_syncookie_proto;
  if (id == 110) return &gen_syncookie_proto;
  return nullptr;
}
