// TCP segments: option blocks byte for byte for SYN and later segments,
// the SACK block limit beside timestamps, a pending D-SACK, Fast Open
// cookies, segment counts, the header a transmitted segment gets, and the
// MSS that follows the MTU.
#include "tcp_socket_fixture.h"
#include "../af_inet_internal.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "nolvo/err.h"
#include "nolvo/ktest.h"
#include "nolvo/memcontrol.h"
#include "nolvo/string.h"

namespace {

using tcp_test::tcp_socket;

void t_syn_options(struct ktest *t) {
  struct socket *sock = tcp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const int saved[3] = {tn->tcp_timestamps, tn->tcp_window_scaling, tn->tcp_sack};
  tp->adv_mss = 1460;
  tp->rx_opt.rcv_wscale = 7;
  tp->rx_opt.ts_recent = 0x01020304;
  tp->ts_offset = 0x100;
  tp->clock_cache_ns = 5000000000ull;  // 5000 ms
  const struct {
    int ts, ws, sack;
    unsigned int size;
    u8 bytes[20];
  } cases[] = {
      {1, 1, 1, 20, {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0x14, 0x88, 1, 2, 3, 4, 1, 3, 3, 7}},
      {0, 1, 1, 12, {2, 4, 0x05, 0xb4, 1, 1, 4, 2, 1, 3, 3, 7}},
      {1, 0, 0, 16, {2, 4, 0x05, 0xb4, 1, 1, 8, 10, 0, 0, 0x14, 0x88, 1, 2, 3, 4}},
      {0, 0, 0, 4, {2, 4, 0x05, 0xb4}},
  };
  for (const auto &c : cases) {
    tn->tcp_timestamps = c.ts;
    tn->tcp_window_scaling = c.ws;
    tn->tcp_sack = c.sack;
    struct tcp_option_set opts;
    KT_EXPECT_EQ(t, tcp_syn_option_set(sk, nullptr, &opts), c.size);
    u8 out[40];
    memset(out, 0xee, sizeof(out));
    tcp_write_options(out, tp, &opts);
    KT_EXPECT_MEMEQ(t, out, c.bytes, c.size);
    KT_EXPECT_EQ(t, out[c.size], 0xee);  // nothing beyond, no end-of-list
  }
  tn->tcp_timestamps = saved[0];
  tn->tcp_window_scaling = saved[1];
  tn->tcp_sack = saved[2];
  sock_release(sock);
}

void t_established_options(struct ktest *t) {
  struct socket *sock = tcp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct tcp_sock *tp = tcp_sk(sock->sk);
  for (int i = 0; i < 4; i++) tp->sack_blocks[i] = {100u * (i + 1), 100u * (i + 1) + 50};
  tp->dsack_block = {7, 9};
  const struct {
    bool ts;
    u8 num_sacks, dsack;
    unsigned int size, blocks;
    u32 first_start;
  } cases[] = {
      {true, 4, 0, 40, 3, 100},   // beside timestamps at most 3 blocks
      {false, 4, 0, 36, 4, 100},  // without them 4
      {true, 1, 1, 32, 2, 7},     // a pending D-SACK goes first
      {true, 0, 0, 12, 0, 0},
      {false, 0, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    tp->rx_opt.tstamp_ok = c.ts;
    tp->rx_opt.num_sacks = c.num_sacks;
    tp->rx_opt.dsack = c.dsack;
    struct tcp_option_set opts;
    KT_EXPECT_EQ(t, tcp_established_option_set(sock->sk, nullptr, &opts), c.size);
    KT_EXPECT_EQ(t, opts.num_sack_blocks, c.blocks);
    u8 out[40] = {};
    tcp_write_options(out, tp, &opts);
    unsigned int at = c.ts ? 12 : 0;
    if (c.ts) KT_EXPECT_MEMEQ(t, out, "\x01\x01\x08\x0a", 4);
    if (!c.blocks) continue;
    const u8 head[4] = {1, 1, 5, (u8)(2 + 8 * c.blocks)};
    KT_EXPECT_MEMEQ(t, out + at, head, 4);
    u32 start = (u32)out[at + 4] << 24 | out[at + 5] << 16 | out[at + 6] << 8 | out[at + 7];
    KT_EXPECT_EQ(t, start, c.first_start);
    KT_EXPECT_EQ(t, tp->rx_opt.dsack, 0);  // written once
  }
  sock_release(sock);
}

void t_fastopen_cookie(struct ktest *t) {
  struct fastopen_cookie foc = {};
  for (int i = 0; i < 8; i++) foc.val[i] = (u8)(0xa0 + i);
  foc.len = 8;
  const struct {
    bool exp;
    u8 bytes[12];
  } cases[] = {
      {true, {0xfe, 12, 0xf9, 0x89, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7}},
      {false, {34, 10, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 1, 1}},
  };
  for (const auto &c : cases) {
    foc.exp = c.exp;
    struct tcp_option_set opts = {};
    opts.options = OPT_FASTOPEN;
    opts.fastopen_cookie = &foc;
    u8 out[16];
    memset(out, 0xee, sizeof(out));
    tcp_write_options(out, nullptr, &opts);
    KT_EXPECT_MEMEQ(t, out, c.bytes, 12);
    KT_EXPECT_EQ(t, out[12], 0xee);
  }
}

void t_mss(struct ktest *t) {
  struct socket *sock = tcp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  struct tcp_sock *tp = tcp_sk(sk);
  tp->rx_opt.mss_clamp = 65495;
  const struct {
    u16 hdr_len;
    u16 ext_hdr_len;
    u32 max_snd_wnd;
    u32 pmtu;
    unsigned int mss;
  } cases[] = {
      {32, 0, 0, 1500, 1448},   // timestamps
      {20, 0, 0, 1500, 1460},
      {20, 8, 0, 1500, 1452},   // IP options
      {32, 0, 2000, 1500, 1000},  // half the peer's largest window
      {32, 0, 400, 1500, 400},    // a window under 536 counts whole
      {20, 0, 0, 60, 48},         // never under "tcp_min_snd_mss"
  };
  for (const auto &c : cases) {
    tp->hdr_len = c.hdr_len;
    inet_csk(sk)->ext_hdr_len = c.ext_hdr_len;
    tp->max_snd_wnd = c.max_snd_wnd;
    KT_EXPECT_EQ(t, tcp_sync_mss(sk, c.pmtu), c.mss);
    KT_EXPECT_EQ(t, tp->mss_cur, c.mss);
    KT_EXPECT_EQ(t, inet_csk(sk)->pmtu_cookie, c.pmtu);
  }
  tp->hdr_len = 32;
  inet_csk(sk)->ext_hdr_len = 0;
  KT_EXPECT_EQ(t, tcp_mss_to_mtu(sk, 1448), 1500);
  // The search range a connection starts with.
  tcp_net(&init_net)->tcp_mtu_probing = 2;
  tcp_mtup_init(sk);
  KT_EXPECT_EQ(t, inet_csk(sk)->mtu_probe.enabled, 1);
  KT_EXPECT_EQ(t, inet_csk(sk)->mtu_probe.search_high, 65495 + 40);
  KT_EXPECT_EQ(t, inet_csk(sk)->mtu_probe.search_low, 1024 + 32 + 20);
  // With probing on, the MSS stays under the lower end of the search.
  tp->max_snd_wnd = 0;
  KT_EXPECT_EQ(t, tcp_sync_mss(sk, 1500), 1024u);
  // The MSS of the next segment follows the options it will carry.
  inet_csk(sk)->mtu_probe.enabled = 0;
  tcp_sync_mss(sk, 1500);
  tp->rx_opt.tstamp_ok = 0;
  KT_EXPECT_EQ(t, tcp_current_mss(sk), 1448u + 12);
  tcp_net(&init_net)->tcp_mtu_probing = 0;
  sock_release(sock);
}

void t_segment_counts(struct ktest *t) {
  struct skbuff *skb = alloc_skb(4000, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  const struct {
    unsigned int len, mss;
    u16 segs, size;
  } cases[] = {{1000, 1448, 1, 0}, {1448, 1448, 1, 0}, {1449, 1448, 2, 1448}, {3000, 1000, 3, 1000}};
  for (const auto &c : cases) {
    skb->len = c.len;
    tcp_set_segment_count(skb, c.mss);
    KT_EXPECT_EQ(t, TCP_SKB_CB(skb)->tcp_gso_segs, c.segs);
    KT_EXPECT_EQ(t, TCP_SKB_CB(skb)->tcp_gso_size, c.size);
  }
  // Recounted only for another MSS.
  KT_EXPECT_EQ(t, tcp_init_segment_count(skb, 1000), 3);
  KT_EXPECT_EQ(t, tcp_init_segment_count(skb, 1500), 2);
  skb->len = 0;
  kfree_skb(skb);
}

// A transmitted segment: the header fields, a 3-segment burst with PSH, and
// the segments-out counter.
struct sent_record {
  u8 header[60];
  unsigned int len;
  int calls;
  u8 tos;  // the socket's IPv4 TOS as the segment went down
  u32 gso_type;
  s64 departure;
  skb_destructor_fn destructor;
  bool neigh_confirm;
} sent;

int capture_xmit(struct sock *sk, struct skbuff *skb, void *fl) {
  sent.len = skb->len < sizeof(sent.header) ? skb->len : (unsigned int)sizeof(sent.header);
  memcpy(sent.header, skb->data, sent.len);
  sent.calls++;
  sent.tos = inet_sk(sk)->tos;
  sent.gso_type = skb_shinfo(skb)->gso_type;
  sent.departure = skb->timestamp;
  sent.destructor = skb->destructor;
  sent.neigh_confirm = skb->neigh_confirm_pending;
  kfree_skb(skb);
  return 0;
}

// A TCP socket whose segments the capture takes instead of IPv4 output.
struct capturing_socket {
  struct socket *sock = tcp_socket();
  struct conn_af_ops ops = ipv4_specific;
  capturing_socket() {
    if (!sock) return;
    ops.queue_xmit = capture_xmit;
    inet_csk(sock->sk)->af_ops = &ops;
  }
  ~capturing_socket() {
    if (!sock) return;
    inet_csk(sock->sk)->af_ops = &ipv4_specific;
    sock_release(sock);
  }
};

// A queued-style buffer of `payload` bytes at seq, ready for the transmit routine.
struct skbuff *data_segment(u32 seq, unsigned int payload, u8 flags) {
  struct skbuff *skb = alloc_skb(320 + payload, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 320);
  if (payload) memset(skb_put(skb, payload), 0x5a, payload);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  memset(cb, 0, sizeof(*cb));
  cb->seq = seq;
  cb->end_seq = seq + payload;
  cb->tcp_flags = flags;
  cb->tcp_gso_segs = 1;
  return skb;
}

void t_transmit(struct ktest *t) {
  capturing_socket cs;
  KT_ASSERT_TRUE(t, cs.sock != nullptr);
  struct sock *sk = cs.sock->sk;
  struct tcp_sock *tp = tcp_sk(sk);
  inet_sk(sk)->sport = tcp_swab16(4000);
  inet_dport(sk) = tcp_swab16(80);
  tp->snd_una = tp->snd_nxt = 1000;
  tp->rcv_nxt = 5000;
  tp->rcv_wnd = 100000;
  const struct {
    u8 flags;
    unsigned int payload;
    u16 segs;
    u8 want_flags;
    u16 window;
    unsigned long outsegs;
  } cases[] = {
      {TCPHDR_SYN, 0, 1, TCPHDR_SYN, 65535, 1},            // the SYN window is never scaled
      {TCPHDR_ACK, 0, 1, TCPHDR_ACK, 65535, 1},            // a pure ACK counts
      {TCPHDR_ACK, 3000, 3, TCPHDR_ACK | TCPHDR_PSH, 65535, 3},  // a burst leaves with PSH
  };
  tcp_net(&init_net)->tcp_timestamps = 0;
  for (const auto &c : cases) {
    struct skbuff *skb = alloc_skb(320 + c.payload, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb_reserve(skb, 320);
    if (c.payload) memset(skb_put(skb, c.payload), 0x5a, c.payload);
    struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
    memset(cb, 0, sizeof(*cb));
    cb->seq = tp->snd_nxt;
    cb->end_seq = cb->seq + c.payload + ((c.flags & TCPHDR_SYN) ? 1 : 0);
    cb->tcp_flags = c.flags;
    cb->tcp_gso_segs = c.segs;
    unsigned long out0 = inet_net_defaults(&init_net)->mib.tcp[TCP_MIB_OUTSEGS];
    sent.calls = 0;
    KT_EXPECT_EQ(t, tcp_transmit_segment(sk, skb, false, GFP_KERNEL, tp->rcv_nxt), 0);
    KT_EXPECT_EQ(t, sent.calls, 1);
    auto *th = (const struct tcp_header *)sent.header;
    KT_EXPECT_EQ(t, tcp_swab16(th->source), 4000);
    KT_EXPECT_EQ(t, tcp_swab16(th->dest), 80);
    KT_EXPECT_EQ(t, tcp_swab32(th->seq), 1000u);
    KT_EXPECT_EQ(t, tcp_swab32(th->ack_seq), 5000u);
    KT_EXPECT_EQ(t, th->flags, c.want_flags);
    KT_EXPECT_EQ(t, tcp_swab16(th->window), c.window);
    KT_EXPECT_EQ(t, inet_net_defaults(&init_net)->mib.tcp[TCP_MIB_OUTSEGS] - out0, c.outsegs);
  }
  tcp_net(&init_net)->tcp_timestamps = 1;
}

// ECN on segments after the SYN: new data is ECT(0) and carries a queued
// CWR once; ECE is echoed on every segment until the peer's CWR; pure ACKs
// and retransmissions go out not ECN-capable.
void t_transmit_ecn(struct ktest *t) {
  capturing_socket cs;
  KT_ASSERT_TRUE(t, cs.sock != nullptr);
  struct sock *sk = cs.sock->sk;
  struct tcp_sock *tp = tcp_sk(sk);
  tp->snd_una = 1000;
  tp->snd_nxt = 2000;
  tp->rcv_wnd = 100000;
  const struct {
    u8 ecn_flags;
    u32 seq;
    unsigned int payload;
    u8 want_ecn_hdr;  // CWR and ECE of the header
    u8 want_tos_ecn;
    u8 want_ecn_flags;
    bool gso_ecn;
  } cases[] = {
      {ECN_OK | ECN_QUEUE_CWR, 2000, 100, TCPHDR_CWR, 2, ECN_OK, true},                        // new data
      {ECN_OK, 2000, 100, 0, 2, ECN_OK, false},                                                // CWR only once
      {ECN_OK | ECN_DEMAND_CWR, 2000, 0, TCPHDR_ECE, 0, ECN_OK | ECN_DEMAND_CWR, false},      // pure ACK
      {ECN_OK | ECN_QUEUE_CWR | ECN_DEMAND_CWR, 1000, 100, TCPHDR_ECE, 0,                    // retransmission
       ECN_OK | ECN_QUEUE_CWR | ECN_DEMAND_CWR, false},
      {0, 2000, 100, 0, 2, 0, false},  // without ECN nothing is touched
  };
  tcp_net(&init_net)->tcp_timestamps = 0;
  for (const auto &c : cases) {
    tp->ecn_flags = c.ecn_flags;
    inet_sk(sk)->tos = 2;  // ECT(0) left from earlier data
    struct skbuff *skb = data_segment(c.seq, c.payload, TCPHDR_ACK);
    KT_ASSERT_TRUE(t, skb != nullptr);
    sent.calls = 0;
    KT_EXPECT_EQ(t, tcp_transmit_segment(sk, skb, false, GFP_KERNEL, tp->rcv_nxt), 0);
    KT_EXPECT_EQ(t, sent.calls, 1);
    auto *th = (const struct tcp_header *)sent.header;
    KT_EXPECT_EQ(t, th->flags & (TCPHDR_CWR | TCPHDR_ECE), c.want_ecn_hdr);
    KT_EXPECT_EQ(t, sent.tos & 3, c.want_tos_ecn);
    KT_EXPECT_EQ(t, tp->ecn_flags, c.want_ecn_flags);
    KT_EXPECT_EQ(t, (sent.gso_type & SKB_GSO_TCP_ECN) != 0, c.gso_ecn);
  }
  tp->ecn_flags = 0;
  inet_sk(sk)->tos = 0;
  tcp_net(&init_net)->tcp_timestamps = 1;
}

// The departure time a segment leaves with: the transmit delay of the
// socket option is added while the global switch is on; a pending
// neighbour confirmation of the socket goes with the segment; and a pure
// ACK takes the plain socket release, outside the small-queue limit.
void t_transmit_departure_and_release(struct ktest *t) {
  capturing_socket cs;
  KT_ASSERT_TRUE(t, cs.sock != nullptr);
  struct sock *sk = cs.sock->sk;
  struct tcp_sock *tp = tcp_sk(sk);
  tp->snd_una = tp->snd_nxt = 1000;
  tp->rcv_wnd = 100000;
  const bool saved_switch = tcp_tx_delay_enabled;
  const struct {
    bool enabled;
    u32 delay_us;
    s64 extra_ns;
    u32 pending_confirm;
  } cases[] = {{true, 1500, 1500000, 1}, {true, 0, 0, 0}, {false, 1500, 0, 1}};
  for (const auto &c : cases) {
    sk->dst_pending_confirm = c.pending_confirm;
    tcp_tx_delay_enabled = c.enabled;
    tp->tx_delay_us = c.delay_us;
    tp->clock_cache_ns = 7000000000ull;
    tp->next_departure_ns = 0;
    struct skbuff *skb = data_segment(tp->snd_nxt, 100, TCPHDR_ACK);
    KT_ASSERT_TRUE(t, skb != nullptr);
    KT_EXPECT_EQ(t, tcp_transmit_segment(sk, skb, false, GFP_KERNEL, tp->rcv_nxt), 0);
    KT_EXPECT_EQ(t, sent.departure, (s64)7000000000ll + c.extra_ns);
    KT_EXPECT_TRUE(t, sent.destructor == tcp_tx_buffer_free);
    KT_EXPECT_EQ(t, sent.neigh_confirm, c.pending_confirm != 0);
  }
  sk->dst_pending_confirm = 0;
  tcp_tx_delay_enabled = saved_switch;
  tp->tx_delay_us = 0;
  // A pure ACK of an open connection.
  sk->common.state = TCP_ESTABLISHED;
  sent.calls = 0;
  sent.destructor = nullptr;
  __tcp_send_ack(sk, tp->rcv_nxt);
  KT_EXPECT_EQ(t, sent.calls, 1);
  KT_EXPECT_TRUE(t, sent.destructor == sock_wfree);
  sk->common.state = TCP_CLOSE;
}

// Memory charged by force (a FIN's or SYN's buffer, a split) is charged to
// the socket's memory group as well: giving it back leaves the group's
// socket count where it was, not below.
void t_forced_charge_memcg(struct ktest *t) {
  bool saved_on = memory_cgrp_subsys_enabled_key, saved_dfl = memory_cgrp_subsys_on_dfl_key;
  memory_cgrp_subsys_enabled_key = memory_cgrp_subsys_on_dfl_key = true;
  struct cgroup_css *css = memory_cgrp_subsys.css_alloc(&memcg_root.css);
  KT_ASSERT_TRUE(t, !IS_ERR(css));
  css_init(css, &memcg_root.css);
  KT_ASSERT_EQ(t, memory_cgrp_subsys.state_online(css), 0);
  struct mem_cgroup *g = mem_cgroup_from_css(css);
  struct socket *sock = tcp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  auto sock_pages = [g] { return g->stats_local.stat[MEMCG_SOCK] + g->stats_percpu.stat[MEMCG_SOCK]; };
  css_get(&g->css);
  sk->memcg = g;
  tcp_forced_mem_charge(sk, 5000);  // two pages
  KT_EXPECT_EQ(t, sock_pages(), 2l);
  sk_mem_reclaim(sk);
  KT_EXPECT_EQ(t, sock_pages(), 0l);
  sock_release(sock);
  memcg_stock_drain_local();
  KT_EXPECT_EQ(t, charge_counter_read(&g->memory), 0ul);
  memory_cgrp_subsys.state_offline(css);
  css_unlink(css);
  memory_cgrp_subsys.css_free(css);
  memory_cgrp_subsys_enabled_key = saved_on;
  memory_cgrp_subsys_on_dfl_key = saved_dfl;
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_syn_options),  KTEST_CASE(t_established_options), KTEST_CASE(t_fastopen_cookie),
    KTEST_CASE(t_mss),          KTEST_CASE(t_segment_counts),      KTEST_CASE(t_transmit),
    KTEST_CASE(t_transmit_ecn), KTEST_CASE(t_transmit_departure_and_release), KTEST_CASE(t_forced_charge_memcg),
};

} // namespace

KTEST_SUITE(tcp_segments, cases);
