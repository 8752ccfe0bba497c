// A TCP peer made of a raw socket on lo: it sends crafted segments from
// 127.0.0.1:5000 and sees every TCP packet that lo delivers, so the
// kernel's replies are read as they left.
#pragma once

#include "ipv4_fixture.h"
#include "../../core/tests/dev_fixture.h"
#include "net/checksum.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "nolvo/string.h"

namespace tcp_peer {

using ipv4_test::ip;
constexpr u16 PEER_PORT = 5000;
const __be32 LO = ip(127, 0, 0, 1);

// A TCP segment the peer sends or saw.
struct segment {
  u16 sport = PEER_PORT, dport = 0;
  u32 seq = 0, ack = 0;
  u8 flags = 0;
  u16 window = 1024;
  unsigned int len = 0;  // payload bytes
  const u8 *opts = nullptr;
  unsigned int opt_len = 0;
  u8 tos = 0;  // of a reply: its IPv4 TOS byte
};

// The raw socket on lo, or null.
inline struct socket *open_peer() {
  struct socket *sock = nullptr;
  if (sock_create_kern(&init_net, AF_INET, SOCK_RAW, IPPROTO_TCP_NUM, &sock)) return nullptr;
  return sock;
}

// Sends s from 127.0.0.1 to 127.0.0.1 and lets lo deliver it: the send's result.
inline int send(struct socket *peer, const segment &s) {
  static u8 buf[20 + 40 + 256];
  unsigned int hlen = 20 + s.opt_len, total = hlen + s.len;
  if (total > sizeof(buf)) return -EINVAL;
  memset(buf, 0, total);
  auto *th = (struct tcp_header *)buf;
  th->source = tcp_swab16(s.sport);
  th->dest = tcp_swab16(s.dport);
  th->seq = tcp_swab32(s.seq);
  th->ack_seq = tcp_swab32(s.ack);
  th->doff_res = (u8)((hlen / 4) << 4);
  th->flags = s.flags;
  th->window = tcp_swab16(s.window);
  if (s.opt_len) memcpy(buf + 20, s.opts, s.opt_len);
  for (unsigned int i = 0; i < s.len; i++) buf[hlen + i] = (u8)('a' + i % 26);
  th->check = csum_tcpudp_magic(LO, LO, total, IPPROTO_TCP_NUM, csum_partial(buf, (int)total, 0));
  struct sockaddr_in to = {AF_INET, 0, {LO}, {}};
  struct sock_msg msg = {};
  msg.name = &to;
  msg.namelen = sizeof(to);
  struct kvec v = {buf, total};
  int n = kernel_sendmsg(peer, &msg, &v, 1, total);
  dev_test::tst_drain();
  return n;
}

// The next packet lo delivered to the peer's port: true with it in *out.
// With a port given, only what comes from that port counts: a connection an
// earlier case left closing may still retransmit towards the peer.
inline bool next_reply(struct socket *peer, segment *out, u8 *opts = nullptr, u16 from = 0) {
  static u8 buf[2048];
  for (;;) {
    struct sock_msg msg = {};
    struct kvec v = {buf, sizeof(buf)};
    int n = kernel_recvmsg(peer, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);
    if (n < 40) return false;
    unsigned int ihl = (buf[0] & 15) * 4;
    const auto *th = (const struct tcp_header *)(buf + ihl);
    if (tcp_swab16(th->dest) != PEER_PORT) continue;  // the peer's own segments
    if (from && tcp_swab16(th->source) != from) continue;
    out->sport = tcp_swab16(th->source);
    out->dport = tcp_swab16(th->dest);
    out->seq = tcp_swab32(th->seq);
    out->ack = tcp_swab32(th->ack_seq);
    out->flags = th->flags;
    out->window = tcp_swab16(th->window);
    out->tos = buf[1];
    out->opt_len = tcp_doff(th) * 4 - 20;
    out->len = (unsigned int)n - ihl - tcp_doff(th) * 4;
    if (opts) memcpy(opts, th + 1, out->opt_len);
    return true;
  }
}

// A closed socket standing for the peer's port towards lport: what the
// kernel sends the peer meets it and is dropped there, so the kernel's own
// stack never answers on the peer's behalf.
inline struct socket *open_sink(u16 lport) {
  struct socket *sock = nullptr;
  if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &sock)) return nullptr;
  struct sock *sk = sock->sk;
  inet_rcv_saddr(sk) = inet_daddr(sk) = LO;
  inet_num(sk) = PEER_PORT;
  inet_dport(sk) = tcp_swab16(lport);
  inet_ehash_nolisten(sk, nullptr, nullptr);
  return sock;
}
inline void close_sink(struct socket *sock) {
  sock->sk->common.proto->unhash(sock->sk);
  inet_num(sock->sk) = 0;
  sock_release(sock);
}

// Drops whatever is waiting.
inline void drain(struct socket *peer) {
  segment s;
  while (next_reply(peer, &s)) {
  }
}

// The time-wait socket of 127.0.0.1:lport with the peer (a reference
// taken), or null when there is none or the connection is in another state.
inline struct tcp_timewait_sock *find_tw(u16 lport) {
  struct sock *sk = __inet_lookup_established(&init_net, &tcp_hashinfo, LO, tcp_swab16(PEER_PORT), LO, lport, 0, 0);
  if (sk && sk->common.state != TCP_TIME_WAIT) {
    sock_gen_put(sk);
    return nullptr;
  }
  return (struct tcp_timewait_sock *)sk;
}

} // namespace tcp_peer
