// TCP sending and the user side of receiving, segment by segment: two
// established sockets with crossed sequence numbers joined by a wire in the
// test, which logs every segment, puts data straight into the peer's
// receive queue and lets the test acknowledge it.  Checked: the size goal,
// Nagle, cork, MSG_MORE, EOR and auto-corking as segments on the wire; the
// scheduler's quota, window and loss-probe rules; window choice and
// scaling; and receiving (peek, wait-all, the urgent byte and its mark,
// poll bits, the queue-size requests, in-kernel readers).  Whole transfers
// over the loopback device are tested with the receive side.
#include "tcp_socket_fixture.h"
#include "../af_inet_internal.h"
#include "net/checksum.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "net/tcp_cong.h"
#include "net/netdevice.h"
#include "net/zerocopy.h"
#include "nolvo/bitops.h"
#include "nolvo/bvec.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm.h"
#include "nolvo/pipe_fs_i.h"
#include "nolvo/poll.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"


// The network core's "max_skb_frags" setting.
extern int sysctl_max_skb_frags;
int tcp_fragment_paged(struct sock *sk, struct skbuff *skb, u32 len, unsigned int mss_now, gfp_t gfp);
namespace {

constexpr unsigned int MSS = 1000;
constexpr int SIOCINQ_CMD = 0x541b, SIOCOUTQ_CMD = 0x5411, SIOCATMARK_CMD = 0x8905, SIOCOUTQNSD_CMD = 0x894b;

struct seg_record {
  u32 seq;
  u32 len;
  u8 flags;
  u32 write_seq;  // the sender's write_seq when the segment left
};

// The test's wire: who is joined to whom, and what went over it.
struct wire_state {
  struct sock *a, *b;
  seg_record log[64];
  unsigned int nlog;
  unsigned int pure_acks;
  bool hold;                        // keep transmitted copies below TCP (auto-cork)
  struct skbuff *held[16];
  unsigned int nheld;
  bool out_of_order;
} wire;

struct sock *peer_of(struct sock *sk) { return sk == wire.a ? wire.b : wire.a; }

int wire_xmit(struct sock *sk, struct skbuff *skb, void *fl) {
  auto *th = (const struct tcp_header *)skb->data;
  unsigned int hdr = tcp_doff(th) * 4;
  u32 seq = tcp_swab32(th->seq);
  u32 payload = skb->len - hdr;
  u8 flags = th->flags;
  if (wire.nlog < 64) wire.log[wire.nlog++] = {seq, payload, flags, tcp_sk(sk)->write_seq};
  if (!payload && !(flags & TCPHDR_FIN)) {
    wire.pure_acks++;
    kfree_skb(skb);
    return 0;
  }
  if (wire.hold && wire.nheld < 16) {
    wire.held[wire.nheld++] = skb;
    return 0;
  }
  struct sock *peer = peer_of(sk);
  struct tcp_sock *ptp = tcp_sk(peer);
  if (seq != ptp->rcv_nxt) {
    wire.out_of_order = true;
    kfree_skb(skb);
    return 0;
  }
  __skb_pull(skb, hdr);
  skb_orphan(skb);
  skb_dst_drop(skb);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  __builtin_memset(cb, 0, sizeof(*cb));
  cb->seq = seq;
  cb->end_seq = seq + payload + ((flags & TCPHDR_FIN) ? 1 : 0);
  cb->tcp_flags = flags;
  skb_set_owner_r(skb, peer);
  __skb_queue_tail(&peer->receive_queue, skb);
  ptp->rcv_nxt = cb->end_seq;
  return 0;
}

void release_held() {
  for (unsigned int i = 0; i < wire.nheld; i++) kfree_skb(wire.held[i]);
  wire.nheld = 0;
}

struct conn_af_ops wire_ops;

using tcp_test::tcp_socket;

// An established connection by hand: our sequence space starts at `isn`,
// the peer's at `peer_isn`.
void establish(struct sock *sk, u32 isn, u32 peer_isn, bool gso) {
  struct tcp_sock *tp = tcp_sk(sk);
  inet_csk(sk)->af_ops = &wire_ops;
  inet_sk(sk)->sport = tcp_swab16((u16)(isn >> 16));
  inet_dport(sk) = tcp_swab16((u16)(peer_isn >> 16));
  tcp_set_state(sk, TCP_ESTABLISHED);
  tp->snd_una = tp->snd_nxt = tp->write_seq = tp->pushed_seq = tp->snd_up = isn;
  tp->last_small_seq = isn;
  tp->rcv_nxt = tp->read_seq = tp->rcv_wup = peer_isn;
  tp->snd_wnd = tp->max_snd_wnd = 4u << 20;
  tp->rcv_wnd = 65535;
  tp->rcv_wnd_clamp = 65535;
  tp->rcv_ssthresh = 65535;
  tp->hdr_len = 20;
  tp->mss_cur = MSS;
  tp->rx_opt.mss_clamp = MSS;
  tp->rx_opt.tstamp_ok = 0;
  tp->snd_cwnd = 1000;
  tp->snd_cwnd_stamp = (u32)jiffies;
  tp->last_data_sent_time = (u32)jiffies;
  tp->nonagle = 0;
  inet_csk(sk)->ack_state.rcv_mss = MSS;
  sk->gso_max_size = gso ? 65536 : 0;
  sk->gso_max_segs = gso ? 64 : 1;
  WRITE_ONCE(sk->send_buf, 1 << 20);
  WRITE_ONCE(sk->recv_buf, 1 << 21);
}

struct pair {
  struct socket *sa, *sb;
  struct sock *a, *b;
  bool ok;
  pair(bool gso = false) {
    wire = {};
    wire_ops = ipv4_specific;
    wire_ops.queue_xmit = wire_xmit;
    sa = tcp_socket();
    sb = tcp_socket();
    ok = sa && sb;
    if (!ok) return;
    a = sa->sk;
    b = sb->sk;
    wire.a = a;
    wire.b = b;
    establish(a, 0x10000000u, 0xfffff000u, gso);  // b's numbers wrap during long transfers
    establish(b, 0xfffff000u, 0x10000000u, gso);
  }
  ~pair() {
    release_held();
    if (sa) sock_release(sa);
    if (sb) sock_release(sb);
  }
};

// The acknowledgment of everything the peer has received.
void ack_delivered(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  u32 ack = tcp_sk(peer_of(sk))->rcv_nxt;
  struct skbuff *skb;
  while ((skb = tcp_rtx_queue_head(sk)) && !after(TCP_SKB_CB(skb)->end_seq, ack)) {
    tp->packets_out -= (u32)tcp_skb_pcount(skb);
    tcp_rtx_queue_unlink_and_free(skb, sk);
  }
  tp->snd_una = ack;
  tcp_push_pending(sk, tcp_current_mss(sk), tp->nonagle);
}

int send_bytes(struct socket *sock, const void *buf, size_t len, unsigned int flags) {
  struct sock_msg msg = {};
  msg.flags = flags | MSG_NOSIGNAL;
  struct kvec vec = {(void *)buf, len};
  return kernel_sendmsg(sock, &msg, &vec, 1, len);
}

int recv_bytes(struct socket *sock, void *buf, size_t len, int flags) {
  struct sock_msg msg = {};
  struct kvec vec = {buf, len};
  return kernel_recvmsg(sock, &msg, &vec, 1, len, flags | MSG_DONTWAIT);
}

// ---- sending ----

void t_size_goal(struct ktest *t) {
  pair p;
  KT_ASSERT_TRUE(t, p.ok);
  struct tcp_sock *tp = tcp_sk(p.a);
  const struct {
    unsigned int gso_size, gso_segs;
    u32 max_snd_wnd;
    int flags;
    int goal;
  } cases[] = {
      {65536, 64, 4u << 20, 0, 64000},     // the offload limits
      {65536, 64, 10000, 0, 5000},         // half the peer's largest window
      {65536, 64, 10800, 0, 5000},         // a goal still within one MSS keeps the count
      {65536, 64, 12000, 0, 6000},
      {65536, 64, 400, 0, 1000},           // a small window counts whole, never under one MSS
      {65536, 64, 4u << 20, MSG_OOB, 1000},  // urgent data: one MSS
      {0, 1, 4u << 20, 0, 1000},           // no offload
  };
  for (const auto &c : cases) {
    p.a->gso_max_size = c.gso_size;
    p.a->gso_max_segs = (u16)c.gso_segs;
    tp->max_snd_wnd = c.max_snd_wnd;
    int goal = 0;
    KT_EXPECT_EQ(t, tcp_send_size_goal(p.a, &goal, c.flags), MSS);
    KT_EXPECT_EQ(t, goal, c.goal);
  }
}

void t_nagle_and_cork(struct ktest *t) {
  static u8 data[4000];
  for (unsigned int i = 0; i < sizeof(data); i++) data[i] = (u8)i;
  struct step {
    int len;
    unsigned int flags;
  };
  const struct {
    const char *name;
    u8 nonagle;
    step writes[3];
    unsigned int want_segs;
    u32 want_len[3];
    u32 want_queued;  // bytes left unsent
  } cases[] = {
      {"nagle: a second small write waits", 0, {{100, 0}, {100, 0}}, 1, {100}, 100},
      {"nodelay: both leave", NAGLE_OFF, {{100, 0}, {100, 0}}, 2, {100, 100}, 0},
      {"cork: small writes wait", NAGLE_CORK, {{100, 0}, {100, 0}}, 0, {}, 200},
      {"cork: a full segment leaves", NAGLE_CORK, {{100, 0}, {950, 0}}, 1, {1000}, 50},
      {"MSG_MORE holds, the next write joins", 0, {{100, MSG_MORE}, {150, 0}}, 1, {250}, 0},
      {"twice the goal on an idle connection", 0, {{2000, 0}}, 2, {1000, 1000}, 0},
      {"nagle: a full segment behind a small one", 0, {{100, 0}, {1000, 0}}, 2, {100, 1000}, 0},
  };
  for (const auto &c : cases) {
    pair p;
    KT_ASSERT_TRUE(t, p.ok);
    struct tcp_sock *tp = tcp_sk(p.a);
    tp->nonagle = c.nonagle;
    int off = 0;
    for (const auto &w : c.writes) {
      if (!w.len) break;
      KT_EXPECT_EQ(t, send_bytes(p.sa, data + off, (size_t)w.len, w.flags), w.len);
      off += w.len;
    }
    unsigned int data_segs = 0;
    for (unsigned int i = 0; i < wire.nlog; i++) {
      if (!wire.log[i].len) continue;
      if (data_segs < 3) KT_EXPECT_EQ(t, wire.log[i].len, c.want_len[data_segs]);
      data_segs++;
    }
    if (data_segs != c.want_segs) KT_FAIL(t, "%s: %u segments, wanted %u", c.name, data_segs, c.want_segs);
    KT_EXPECT_EQ(t, tp->write_seq - tp->snd_nxt, c.want_queued);
    // Once acknowledged and uncorked everything leaves, in order.
    tp->nonagle = NAGLE_OFF;
    ack_delivered(p.a);
    KT_EXPECT_EQ(t, tp->write_seq, tp->snd_nxt);
    KT_EXPECT_FALSE(t, wire.out_of_order);
    u8 got[4000];
    KT_EXPECT_EQ(t, recv_bytes(p.sb, got, sizeof(got), 0), off);
    KT_EXPECT_MEMEQ(t, got, data, (size_t)off);
  }
  // The first full buffer of a long write leaves before the second is filled.
  pair p;
  KT_ASSERT_TRUE(t, p.ok);
  KT_EXPECT_EQ(t, send_bytes(p.sa, data, 2000, 0), 2000);
  KT_ASSERT_TRUE(t, wire.nlog >= 2);
  KT_EXPECT_EQ(t, wire.log[0].write_seq, 0x10000000u + 1000);
  KT_EXPECT_EQ(t, wire.log[1].write_seq, 0x10000000u + 2000);
  KT_EXPECT_TRUE(t, wire.log[1].flags & TCPHDR_PSH);  // the end of a write is pushed
}

// A write that finds the connection idle (less than an MSS unsent, room in
// the window, nothing lost) marks what it sends as application-limited, so
// that the delivery-rate samples of those segments cannot lower the rate;
// a write held back by a full congestion window does not.
void t_app_limited(struct ktest *t) {
  static u8 data[100];
  const struct {
    const char *name;
    bool in_flight;  // a segment already out, the window then cut to it
    bool limited;
  } cases[] = {{"idle", false, true}, {"window full", true, false}};
  for (const auto &c : cases) {
    pair p;
    KT_ASSERT_TRUE(t, p.ok);
    struct tcp_sock *tp = tcp_sk(p.a);
    tp->nonagle = NAGLE_OFF;
    if (c.in_flight) {
      KT_ASSERT_EQ(t, send_bytes(p.sa, data, sizeof(data), 0), (int)sizeof(data));
      tp->snd_cwnd = 1;
    }
    tp->app_limited = 0;
    KT_EXPECT_EQ(t, send_bytes(p.sa, data, sizeof(data), 0), (int)sizeof(data));
    KT_EXPECT_EQ(t, tp->app_limited != 0, c.limited);
    if (c.limited) KT_EXPECT_EQ(t, TCP_SKB_CB(tcp_rtx_queue_head(p.a))->header.tx.is_app_limited, 1u);
  }
}

void t_send_edges(struct ktest *t) {
  static u8 data[3000];
  {
    // A record's end is never extended by a later write.
    pair p;
    KT_ASSERT_TRUE(t, p.ok);
    tcp_sk(p.a)->nonagle = NAGLE_CORK;
    KT_EXPECT_EQ(t, send_bytes(p.sa, data, 100, MSG_EOR), 100);
    KT_EXPECT_EQ(t, send_bytes(p.sa, data, 100, 0), 100);
    // The record left on its own once a buffer stood behind it (no longer the last).
    KT_EXPECT_EQ(t, wire.nlog, 1u);
    KT_EXPECT_EQ(t, wire.log[0].len, 100u);
    KT_EXPECT_EQ(t, skb_queue_len(&p.a->write_queue), 1u);
    KT_EXPECT_TRUE(t, TCP_SKB_CB(tcp_rtx_queue_head(p.a))->eor);
    KT_EXPECT_EQ(t, tcp_send_head(p.a)->len, 100u);
    // A zero-length write queues nothing.
    KT_EXPECT_EQ(t, send_bytes(p.sa, data, 0, 0), 0);
    KT_EXPECT_EQ(t, skb_queue_len(&p.a->write_queue), 1u);
    // Writes after the send side shut down fail.
    p.a->shutdown |= SEND_SHUTDOWN;
    KT_EXPECT_EQ(t, send_bytes(p.sa, data, 10, 0), -EPIPE);
    p.a->shutdown = 0;
  }
  {
    // Auto-corking: while earlier data is still below TCP a small write waits.
    pair p;
    KT_ASSERT_TRUE(t, p.ok);
    wire.hold = true;
    KT_EXPECT_EQ(t, send_bytes(p.sa, data, 100, 0), 100);
    KT_EXPECT_EQ(t, wire.nheld, 1u);
    tcp_sk(p.a)->nonagle = NAGLE_OFF;
    unsigned long corked = inet_net_defaults(&init_net)->mib.ext[TCPEXT_TCPAUTOCORKING];
    KT_EXPECT_EQ(t, send_bytes(p.sa, data, 100, 0), 100);
    KT_EXPECT_EQ(t, wire.nheld, 1u);
    KT_EXPECT_EQ(t, inet_net_defaults(&init_net)->mib.ext[TCPEXT_TCPAUTOCORKING] - corked, 1ul);
    KT_EXPECT_TRUE(t, tcp_sk(p.a)->tsq_flags & TSQ_THROTTLED);
    // Without auto-corking it leaves at once.
    tcp_net(&init_net)->tcp_autocorking = 0;
    KT_EXPECT_EQ(t, send_bytes(p.sa, data, 100, 0), 100);
    KT_EXPECT_EQ(t, wire.nheld, 2u);
    tcp_net(&init_net)->tcp_autocorking = 1;
  }
  {
    // A full send buffer: a non-blocking write takes what fits, the next one waits (-11), poll agrees.
    pair p;
    KT_ASSERT_TRUE(t, p.ok);
    static u8 big[20000];
    WRITE_ONCE(p.a->send_buf, 8192);
    tcp_sk(p.a)->snd_wnd = 0;
    int r = send_bytes(p.sa, big, sizeof(big), MSG_DONTWAIT);
    KT_EXPECT_TRUE(t, r > 0 && r < (int)sizeof(big));
    KT_EXPECT_EQ(t, send_bytes(p.sa, big, 100, MSG_DONTWAIT), -EAGAIN);
    KT_EXPECT_FALSE(t, tcp_poll(nullptr, p.sa, nullptr) & POLLOUT);
    KT_EXPECT_TRUE(t, test_bit(SOCK_NOSPACE, &p.sa->flags));
    // A socket that never connected cannot send.
    struct socket *fresh = tcp_socket();
    KT_ASSERT_TRUE(t, fresh != nullptr);
    KT_EXPECT_EQ(t, send_bytes(fresh, big, 10, MSG_DONTWAIT), -EPIPE);
    sock_release(fresh);
  }
  {
    // Fast Open with the client side off.
    struct socket *sock = tcp_socket();
    KT_ASSERT_TRUE(t, sock != nullptr);
    int saved = tcp_net(&init_net)->tcp_fastopen;
    tcp_net(&init_net)->tcp_fastopen = 0;
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    struct sock_msg msg = {};
    msg.name = &sin;
    msg.namelen = sizeof(sin);
    msg.flags = 0x20000000 | MSG_NOSIGNAL;
    struct kvec vec = {data, 10};
    KT_EXPECT_EQ(t, kernel_sendmsg(sock, &msg, &vec, 1, 10), -EOPNOTSUPP);
    tcp_net(&init_net)->tcp_fastopen = saved;
    sock_release(sock);
  }
}

void t_scheduler(struct ktest *t) {
  static u8 data[20000];
  const struct {
    const char *name;
    u32 cwnd, in_flight;
    u32 snd_wnd;
    bool fin;
    int push_one;
    u32 want_bytes;
    unsigned int want_transmissions;
  } cases[] = {
      {"cwnd 1, nothing out", 1, 0, 1u << 20, false, 0, 1000, 1},
      {"cwnd 10, 2 out: a burst of min(5, 8), then deferral", 10, 2, 1u << 20, false, 0, 5000, 1},
      {"cwnd full", 4, 4, 1u << 20, false, 0, 0, 0},
      {"a FIN alone goes with cwnd full", 4, 4, 1u << 20, true, 0, 0, 1},
      {"a loss probe goes with cwnd full", 4, 4, 1u << 20, false, 2, 1000, 1},
      {"the peer's window ends the pass", 10, 0, 2500, false, 0, 2500, 1},
  };
  for (const auto &c : cases) {
    pair p(true);
    KT_ASSERT_TRUE(t, p.ok);
    struct sock *sk = p.a;
    struct tcp_sock *tp = tcp_sk(sk);
    tp->snd_wnd = 0;  // queue without sending
    if (c.fin) {
      // A FIN-only buffer: one segment of sequence space and no data.
      struct skbuff *skb = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);
      KT_ASSERT_TRUE(t, skb != nullptr);
      skb_reserve(skb, MAX_TCP_HEADER);
      __builtin_memset(skb->control_block, 0, sizeof(skb->control_block));
      TCP_SKB_CB(skb)->seq = tp->write_seq;
      TCP_SKB_CB(skb)->end_seq = ++tp->write_seq;
      TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK | TCPHDR_FIN;
      __skb_queue_tail(&sk->write_queue, skb);
      sk->queued_send += (int)skb->true_size;
      sk_mem_charge(sk, (int)skb->true_size);
    } else {
      KT_EXPECT_EQ(t, send_bytes(p.sa, data, 20000, 0), 20000);
    }
    KT_EXPECT_EQ(t, wire.nlog, 0u);
    tp->snd_cwnd = c.cwnd;
    tp->packets_out = c.in_flight;  // stands for segments already out
    tp->snd_wnd = c.snd_wnd;
    tcp_write_xmit(sk, MSS, NAGLE_PUSH, c.push_one, GFP_KERNEL);
    u32 bytes = 0;
    for (unsigned int i = 0; i < wire.nlog; i++) bytes += wire.log[i].len;
    if (bytes != c.want_bytes || wire.nlog != c.want_transmissions)
      KT_FAIL(t, "%s: %u bytes in %u transmissions", c.name, bytes, wire.nlog);
    if (c.fin && wire.nlog) KT_EXPECT_TRUE(t, wire.log[0].flags & TCPHDR_FIN);
    tp->packets_out -= c.in_flight;
  }
  // Nothing can leave, nothing is out, data waits: the zero-window probe is due.
  pair p;
  KT_ASSERT_TRUE(t, p.ok);
  struct tcp_sock *tp = tcp_sk(p.a);
  tp->snd_wnd = 0;
  {
    // An empty buffer a writer is still filling is no data waiting: no probe is asked for.
    struct skbuff *skb = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb_reserve(skb, MAX_TCP_HEADER);
    __builtin_memset(skb->control_block, 0, sizeof(skb->control_block));
    TCP_SKB_CB(skb)->seq = TCP_SKB_CB(skb)->end_seq = tp->write_seq;
    TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
    __skb_queue_tail(&p.a->write_queue, skb);
    p.a->queued_send += (int)skb->true_size;
    sk_mem_charge(p.a, (int)skb->true_size);
    KT_EXPECT_FALSE(t, tcp_write_xmit(p.a, MSS, NAGLE_PUSH, 0, GFP_KERNEL));
    KT_EXPECT_EQ(t, wire.nlog, 0u);
    tcp_drop_empty_tail(p.a, skb);
  }
  KT_EXPECT_EQ(t, send_bytes(p.sa, data, 500, 0), 500);
  KT_EXPECT_EQ(t, wire.nlog, 0u);
  KT_EXPECT_EQ(t, inet_csk(p.a)->pending_event, 3);
  // Urgent mode overrides Nagle.
  tp->snd_wnd = 1u << 20;
  tp->nonagle = NAGLE_CORK;
  KT_EXPECT_EQ(t, send_bytes(p.sa, data, 10, 0), 10);
  KT_EXPECT_EQ(t, wire.nlog, 0u);
  KT_EXPECT_EQ(t, send_bytes(p.sa, data, 1, MSG_OOB), 1);
  KT_ASSERT_TRUE(t, wire.nlog >= 1);
  KT_EXPECT_EQ(t, wire.log[0].len, 511u);
  KT_EXPECT_TRUE(t, wire.log[0].flags & TCPHDR_URG);
  KT_EXPECT_EQ(t, tp->snd_up, tp->write_seq);
}

void t_windows(struct ktest *t) {
  struct socket *sock = tcp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  struct tcp_net_settings *tn = tcp_net(&init_net);
  int saved_rmem = init_net.ipv4.sysctl_tcp_rmem[2], saved_max = sysctl_rmem_max;
  init_net.ipv4.sysctl_tcp_rmem[2] = 131072;
  sysctl_rmem_max = 131072;
  const struct {
    int space;
    u32 mss, clamp;
    int wscale_ok, signed_windows;
    u32 init_rcv_wnd;
    u32 want_wnd, want_clamp;
    u8 want_wscale;
  } initial[] = {
      {1 << 20, 1024, 0, 1, 0, 0, 65535, 65535u << 5, 5},  // 2^20 bytes: scale 20 - 15
      {1 << 20, 1460, 0, 1, 0, 0, 65535, 65535u << 4, 4},  // rounded down to whole MSS first: under 2^20
      {1 << 20, 1460, 0, 0, 1, 0, 32767, 65535, 0},       // signed-window peers: never above 32767
      {100000, 1000, 0, 1, 0, 10, 10000, 65535u << 2, 2},  // an initial window of 10 segments
      {5000, 1000, 4000, 0, 0, 0, 4000, 4000, 0},          // the clamp bounds the space
  };
  for (const auto &c : initial) {
    tn->tcp_workaround_signed_windows = c.signed_windows;
    u32 wnd = 0, clamp = c.clamp;
    u8 wscale = 99;
    tcp_select_initial_window(sk, c.space, c.mss, &wnd, &clamp, c.wscale_ok, &wscale, c.init_rcv_wnd);
    KT_EXPECT_EQ(t, wnd, c.want_wnd);
    KT_EXPECT_EQ(t, clamp, c.want_clamp);
    KT_EXPECT_EQ(t, wscale, c.want_wscale);
  }
  init_net.ipv4.sysctl_tcp_rmem[2] = saved_rmem;
  sysctl_rmem_max = saved_max;

  struct tcp_sock *tp = tcp_sk(sk);
  inet_csk(sk)->ack_state.rcv_mss = 1000;
  tp->rcv_wnd_clamp = 1u << 30;
  tp->rcv_ssthresh = 1u << 30;
  tp->rcv_nxt = tp->rcv_wup = 5000;
  const struct {
    int rcvbuf;
    u8 wscale;
    u32 old_wnd;
    int signed_windows;
    u16 want_field;
    u32 want_wnd;
  } later[] = {
      {100000, 0, 0, 0, 50000, 50000},       // half the buffer at the default scale setting, whole MSS
      {100000, 0, 0, 1, 32767, 50000},       // signed-window workaround caps the field
      {100000, 3, 0, 0, 6250, 50000},        // scaled: field 50000 >> 3
      {4000, 0, 30000, 0, 30000, 30000},     // a smaller choice keeps the offered right edge
      {100001, 4, 0, 0, 3126, 50016},        // scaled windows round up to the unit
  };
  for (const auto &c : later) {
    WRITE_ONCE(sk->recv_buf, c.rcvbuf);
    tp->rx_opt.rcv_wscale = c.wscale;
    tp->rcv_wnd = c.old_wnd;
    tp->rcv_wup = tp->rcv_nxt;
    tn->tcp_workaround_signed_windows = c.signed_windows;
    KT_EXPECT_EQ(t, tcp_select_window(sk), c.want_field);
    KT_EXPECT_EQ(t, tp->rcv_wnd, c.want_wnd);
  }
  tn->tcp_workaround_signed_windows = 0;
  // A zero window wanted while one is offered is counted and refused.
  unsigned long want0 = inet_net_defaults(&init_net)->mib.ext[TCPEXT_TCPWANTZEROWINDOWADV];
  WRITE_ONCE(sk->recv_buf, 0);
  tp->rx_opt.rcv_wscale = 0;
  tp->rcv_wnd = 8000;
  KT_EXPECT_EQ(t, tcp_select_window(sk), 8000);
  KT_EXPECT_EQ(t, inet_net_defaults(&init_net)->mib.ext[TCPEXT_TCPWANTZEROWINDOWADV] - want0, 1ul);
  // Once the offered window is used up, zero is advertised.
  tp->rcv_nxt += 8000;
  unsigned long to0 = inet_net_defaults(&init_net)->mib.ext[TCPEXT_TCPTOZEROWINDOWADV];
  KT_EXPECT_EQ(t, tcp_select_window(sk), 0);
  KT_EXPECT_EQ(t, inet_net_defaults(&init_net)->mib.ext[TCPEXT_TCPTOZEROWINDOWADV] - to0, 1ul);
  sock_release(sock);
}

// ---- receiving ----

// Data from the peer put on the receive queue as input would.
void queue_in(struct sock *sk, const char *bytes, u32 len, u8 flags) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct skbuff *skb = alloc_skb(len + 16, GFP_KERNEL);
  if (!skb) return;
  if (len) skb_put_data(skb, bytes, len);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  __builtin_memset(cb, 0, sizeof(*cb));
  cb->seq = tp->rcv_nxt;
  cb->end_seq = cb->seq + len + ((flags & TCPHDR_FIN) ? 1 : 0);
  cb->tcp_flags = flags | TCPHDR_ACK;
  skb_set_owner_r(skb, sk);
  __skb_queue_tail(&sk->receive_queue, skb);
  tp->rcv_nxt = cb->end_seq;
  if (flags & TCPHDR_FIN) {
    sk->shutdown |= RCV_SHUTDOWN;
    sock_set_flag(sk, sk_flag::done);
  }
}

int ioctl_int(struct sock *sk, int cmd, int *out, ktest_user_window &w) {
  int r = tcp_ioctl(sk, cmd, w.user(0));
  *out = w.obj<int>(0);
  return r;
}

void t_urgent_and_peek(struct ktest *t) {
  pair p;
  KT_ASSERT_TRUE(t, p.ok);
  struct sock *sk = p.b;
  struct tcp_sock *tp = tcp_sk(sk);
  ktest_user_window w(t, 0x36200000);
  KT_ASSERT_TRUE(t, (bool)w);
  queue_in(sk, "0123U56789", 10, 0);
  // The urgent byte at offset 4, not inline.
  tp->urg_seq = tp->read_seq + 4;
  tp->urg_data = URG_VALID | 'U';
  char buf[100];
  int v;
  KT_EXPECT_EQ(t, ioctl_int(sk, SIOCINQ_CMD, &v, w), 0);
  KT_EXPECT_EQ(t, v, 4);  // a read stops at the mark
  // Peeking twice sees the same bytes.
  for (int i = 0; i < 2; i++) {
    KT_EXPECT_EQ(t, recv_bytes(p.sb, buf, 3, MSG_PEEK), 3);
    KT_EXPECT_MEMEQ(t, buf, "012", 3);
  }
  KT_EXPECT_EQ(t, recv_bytes(p.sb, buf, 100, 0), 4);
  KT_EXPECT_MEMEQ(t, buf, "0123", 4);
  KT_EXPECT_EQ(t, ioctl_int(sk, SIOCATMARK_CMD, &v, w), 0);
  KT_EXPECT_EQ(t, v, 1);
  KT_EXPECT_TRUE(t, tcp_poll(nullptr, p.sb, nullptr) & POLLPRI);
  // Out of band, once.
  KT_EXPECT_EQ(t, recv_bytes(p.sb, buf, 100, MSG_OOB | MSG_PEEK), 1);
  KT_EXPECT_EQ(t, recv_bytes(p.sb, buf, 100, MSG_OOB), 1);
  KT_EXPECT_EQ(t, buf[0], 'U');
  KT_EXPECT_EQ(t, recv_bytes(p.sb, buf, 100, MSG_OOB), -EINVAL);
  // The next read steps over the urgent byte.
  KT_EXPECT_EQ(t, recv_bytes(p.sb, buf, 100, 0), 5);
  KT_EXPECT_MEMEQ(t, buf, "56789", 5);
  KT_EXPECT_EQ(t, tp->urg_data, 0);
  KT_EXPECT_EQ(t, recv_bytes(p.sb, buf, 100, 0), -EAGAIN);
  // Wait-all: a non-blocking peek returns what is there; a plain read takes the target.
  queue_in(sk, "abcdef", 6, 0);
  KT_EXPECT_EQ(t, recv_bytes(p.sb, buf, 10, MSG_PEEK | MSG_WAITALL), 6);
  KT_EXPECT_EQ(t, recv_bytes(p.sb, buf, 4, MSG_WAITALL), 4);
  KT_EXPECT_MEMEQ(t, buf, "abcd", 4);
  // MSG_TRUNC consumes without copying.
  KT_EXPECT_EQ(t, recv_bytes(p.sb, nullptr, 2, MSG_TRUNC), 2);
  KT_EXPECT_EQ(t, tp->read_seq, tp->rcv_nxt);
}

void t_fin_and_queue_sizes(struct ktest *t) {
  pair p;
  KT_ASSERT_TRUE(t, p.ok);
  struct sock *sk = p.b;
  ktest_user_window w(t, 0x36300000);
  KT_ASSERT_TRUE(t, (bool)w);
  char buf[16];
  int v;
  queue_in(sk, "hello", 5, TCPHDR_FIN);
  KT_EXPECT_EQ(t, ioctl_int(sk, SIOCINQ_CMD, &v, w), 0);
  KT_EXPECT_EQ(t, v, 5);  // the FIN is no data
  KT_EXPECT_EQ(t, recv_bytes(p.sb, buf, sizeof(buf), 0), 5);
  KT_EXPECT_EQ(t, ioctl_int(sk, SIOCINQ_CMD, &v, w), 0);
  KT_EXPECT_EQ(t, v, 0);
  KT_EXPECT_EQ(t, tcp_inq_hint(sk), 1);  // the reader reads on and sees the end
  KT_EXPECT_EQ(t, recv_bytes(p.sb, buf, sizeof(buf), 0), 0);
  KT_EXPECT_EQ(t, recv_bytes(p.sb, buf, sizeof(buf), 0), 0);
  KT_EXPECT_TRUE(t, skb_queue_empty(&sk->receive_queue));
  // What is queued for sending, and what of it is not sent yet.
  tcp_sk(p.a)->nonagle = NAGLE_OFF;
  static u8 data[3000];
  KT_EXPECT_EQ(t, send_bytes(p.sa, data, 1500, 0), 1500);
  tcp_sk(p.a)->snd_wnd = 0;
  KT_EXPECT_EQ(t, send_bytes(p.sa, data, 700, 0), 700);
  KT_EXPECT_EQ(t, ioctl_int(p.a, SIOCOUTQ_CMD, &v, w), 0);
  KT_EXPECT_EQ(t, v, 2200);
  KT_EXPECT_EQ(t, ioctl_int(p.a, SIOCOUTQNSD_CMD, &v, w), 0);
  KT_EXPECT_EQ(t, v, 700);
  KT_EXPECT_EQ(t, tcp_ioctl(p.a, 0x1234, w.user(0)), -ENOIOCTLCMD);
  // A listener answers neither, a closed socket that never connected reads nothing.
  struct socket *fresh = tcp_socket();
  KT_ASSERT_TRUE(t, fresh != nullptr);
  KT_EXPECT_EQ(t, recv_bytes(fresh, buf, sizeof(buf), 0), -ENOTCONN);
  inet_sk_store_state(fresh->sk, TCP_LISTEN);
  KT_EXPECT_EQ(t, tcp_ioctl(fresh->sk, SIOCINQ_CMD, w.user(0)), -EINVAL);
  KT_EXPECT_EQ(t, tcp_ioctl(fresh->sk, SIOCOUTQ_CMD, w.user(0)), -EINVAL);
  KT_EXPECT_EQ(t, recv_bytes(fresh, buf, sizeof(buf), 0), -ENOTCONN);
  KT_EXPECT_EQ(t, tcp_poll(nullptr, fresh, nullptr), 0u);
  inet_sk_store_state(fresh->sk, TCP_CLOSE);
  sock_release(fresh);
}

void t_poll_bits(struct ktest *t) {
  const struct {
    u8 state, shutdown;
    bool data, urgent, error;
    unsigned int want;
  } cases[] = {
      {TCP_ESTABLISHED, 0, false, false, false, POLLOUT | POLLWRNORM},
      {TCP_ESTABLISHED, 0, true, false, false, POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM},
      // The peer half-closed.
      {TCP_CLOSE_WAIT_STATE, RCV_SHUTDOWN, false, false, false, POLLIN | POLLRDNORM | POLLRDHUP | POLLOUT | POLLWRNORM},
      // We half-closed: writing is reported, there is nothing to wait for.
      {TCP_FIN_WAIT2, SEND_SHUTDOWN, false, false, false, POLLOUT | POLLWRNORM},
      {TCP_CLOSE, SHUTDOWN_MASK, false, false, false,
       POLLHUP | POLLIN | POLLRDNORM | POLLRDHUP | POLLOUT | POLLWRNORM},
      {TCP_ESTABLISHED, 0, false, true, false, POLLOUT | POLLWRNORM | POLLPRI},
      {TCP_ESTABLISHED, 0, false, false, true, POLLOUT | POLLWRNORM | POLLERR},
      {TCP_SYN_SENT_STATE, 0, false, false, false, 0},
  };
  for (const auto &c : cases) {
    pair p;
    KT_ASSERT_TRUE(t, p.ok);
    struct sock *sk = p.b;
    struct tcp_sock *tp = tcp_sk(sk);
    if (c.data) queue_in(sk, "x", 1, 0);
    if (c.urgent) tp->urg_data = URG_VALID | 'u';
    if (c.error) sk->pending_error = ECONNRESET;
    inet_sk_store_state(sk, c.state);
    sk->shutdown = c.shutdown;
    KT_EXPECT_EQ(t, tcp_poll(nullptr, p.sb, nullptr), c.want);
    sk->pending_error = 0;
    tp->urg_data = 0;
    inet_sk_store_state(sk, TCP_ESTABLISHED);
  }
  // The low-water mark: readable only once enough is queued.
  pair p;
  KT_ASSERT_TRUE(t, p.ok);
  KT_EXPECT_EQ(t, tcp_set_rcvlowat(p.b, 4), 0);
  queue_in(p.b, "ab", 2, 0);
  KT_EXPECT_FALSE(t, tcp_poll(nullptr, p.sb, nullptr) & POLLIN);
  queue_in(p.b, "cd", 2, 0);
  KT_EXPECT_TRUE(t, tcp_poll(nullptr, p.sb, nullptr) & POLLIN);
}

int count_actor(struct read_descriptor *desc, struct skbuff *skb, unsigned int offset, size_t len) {
  size_t n = min(len, desc->count);
  auto *dst = (char *)desc->arg.data;
  if (skb_copy_bits(skb, (int)offset, dst + desc->written, (int)n)) return -EFAULT;
  desc->written += n;
  desc->count -= n;
  return (int)n;
}

void t_read_sock(struct ktest *t) {
  pair p;
  KT_ASSERT_TRUE(t, p.ok);
  struct sock *sk = p.b;
  queue_in(sk, "abcd", 4, 0);
  queue_in(sk, "efgh", 4, 0);
  queue_in(sk, "ij", 2, TCPHDR_FIN);
  char buf[16] = {};
  struct read_descriptor desc = {};
  desc.arg.data = buf;
  desc.count = 6;
  lock_sock(sk);
  KT_EXPECT_EQ(t, tcp_read_sock(sk, &desc, count_actor), 6);
  KT_EXPECT_MEMEQ(t, buf, "abcdef", 6);
  KT_EXPECT_EQ(t, skb_queue_len(&sk->receive_queue), 2u);  // the used-up buffer is gone
  desc.count = 100;
  KT_EXPECT_EQ(t, tcp_read_sock(sk, &desc, count_actor), 4);
  KT_EXPECT_MEMEQ(t, buf, "abcdefghij", 10);
  KT_EXPECT_EQ(t, tcp_sk(sk)->read_seq, tcp_sk(sk)->rcv_nxt);  // the FIN eaten too
  KT_EXPECT_TRUE(t, skb_queue_empty(&sk->receive_queue));
  release_sock(sk);
}

// The one-buffer caches.  With "tcp_tx_skb_cache" on an emptied send buffer
// is kept (its charge given back) and the next buffer of no size is that
// one, emptied and charged again; a buffer whose data is shared is freed,
// and the purge of the send queues frees the kept one.  With
// "tcp_rx_skb_cache" on the first used-up receive buffer waits in the
// socket, its receive charge given back; the next one is freed.
void t_buffer_caches(struct ktest *t) {
  pair p;
  KT_ASSERT_TRUE(t, p.ok);
  const int saved_tx = sysctl_tcp_tx_skb_cache, saved_rx = sysctl_tcp_rx_skb_cache;
  struct sock *sk = p.a;
  const struct {
    int on;
    bool shared, kept;
  } cases[] = {{0, false, false}, {1, false, true}, {1, true, false}};
  for (const auto &c : cases) {
    sysctl_tcp_tx_skb_cache = c.on;
    lock_sock(sk);
    int queued0 = sk->queued_send;
    struct skbuff *skb = tcp_new_send_buffer(sk, 0, GFP_KERNEL, true);
    KT_ASSERT_TRUE(t, skb != nullptr);
    tcp_queue_send_buffer(sk, skb);
    struct skbuff *clone = c.shared ? skb_clone(skb, GFP_KERNEL) : nullptr;
    tcp_drop_empty_tail(sk, skb);
    KT_EXPECT_EQ(t, sk->queued_send, queued0);
    KT_EXPECT_TRUE(t, skb_queue_empty(&sk->write_queue));
    KT_EXPECT_TRUE(t, sk->tx_skb_cache == (c.kept ? skb : nullptr));
    kfree_skb(clone);
    if (c.kept) {
      TCP_SKB_CB(skb)->seq = 77;
      struct skbuff *again = tcp_new_send_buffer(sk, 0, GFP_KERNEL, false);
      KT_EXPECT_TRUE(t, again == skb);
      KT_EXPECT_TRUE(t, sk->tx_skb_cache == nullptr);
      if (again) {
        KT_EXPECT_EQ(t, again->len, 0u);
        KT_EXPECT_EQ(t, TCP_SKB_CB(again)->seq, 0u);
        KT_EXPECT_EQ(t, again->true_size, skb_truesize(skb_end_offset(again)));
        tcp_queue_send_buffer(sk, again);
        tcp_drop_empty_tail(sk, again);
        KT_EXPECT_TRUE(t, sk->tx_skb_cache == again);
      }
      tcp_write_queue_purge(sk);
      KT_EXPECT_TRUE(t, sk->tx_skb_cache == nullptr);
    }
    release_sock(sk);
  }
  sysctl_tcp_tx_skb_cache = saved_tx;
  struct sock *rk = p.b;
  struct tcp_sock *rtp = tcp_sk(rk);
  for (int on = 0; on < 2; on++) {
    sysctl_tcp_rx_skb_cache = on;
    queue_in(rk, "abcd", 4, 0);
    queue_in(rk, "efgh", 4, 0);
    queue_in(rk, "ij", 2, 0);
    struct skbuff *first = skb_peek(&rk->receive_queue);
    int rmem = sk_rmem_alloc_get(rk), used = (int)(first->true_size + first->next->true_size);
    lock_sock(rk);
    // Two buffers used up, as a zero-copy receive leaves them.
    rtp->read_seq += 8;
    u32 off = 99;
    struct skbuff *at = tcp_recv_skb(rk, rtp->read_seq, &off);
    KT_EXPECT_TRUE(t, at != nullptr && off == 0 && at->len == 2);
    KT_EXPECT_TRUE(t, rk->rx_skb_cache == (on ? first : nullptr));
    KT_EXPECT_EQ(t, sk_rmem_alloc_get(rk), rmem - used);
    if (on) KT_EXPECT_TRUE(t, first->sk == nullptr && first->destructor == nullptr);
    release_sock(rk);
    char buf[4];
    KT_EXPECT_EQ(t, recv_bytes(p.sb, buf, sizeof(buf), 0), 2);
  }
  // The kept buffer goes with the socket.
  sysctl_tcp_rx_skb_cache = saved_rx;
}

// Copying user data into a send buffer: a buffer summed in software gets
// the bytes' sum added at their offset (rotated for an odd one); a short
// copy is a fault.
void t_copy_to_buffer(struct ktest *t) {
  pair p;
  KT_ASSERT_TRUE(t, p.ok);
  static const char text[] = "abcdefghij";
  const struct {
    u8 summed;
    unsigned int first, second;  // bytes copied by two calls
    size_t have;                 // bytes the message holds
    int err;
  } cases[] = {
      {CHECKSUM_NONE, 4, 6, 10, 0},
      {CHECKSUM_NONE, 5, 5, 10, 0},  // the second copy starts at an odd offset
      {CHECKSUM_PARTIAL, 5, 5, 10, 0},
      {CHECKSUM_NONE, 4, 6, 7, -EFAULT},
  };
  for (const auto &c : cases) {
    struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb->ip_summed = c.summed;
    skb->csum = 0;
    struct kvec vec = {(void *)text, c.have};
    struct iov_iter from;
    iov_iter_kvec(&from, WRITE, &vec, 1, c.have);
    KT_EXPECT_EQ(t, tcp_copy_user_to_buffer(p.a, &from, skb, skb->tail, (int)c.first), 0);
    skb_put(skb, c.first);
    int err = tcp_copy_user_to_buffer(p.a, &from, skb, skb->tail, (int)c.second);
    KT_EXPECT_EQ(t, err, c.err);
    if (!err) {
      skb_put(skb, c.second);
      KT_EXPECT_MEMEQ(t, skb->data, text, 10);
      __wsum want = c.summed == CHECKSUM_NONE ? csum_partial(skb->data, 10, 0) : 0;
      KT_EXPECT_EQ(t, (unsigned int)csum_fold(skb->csum), (unsigned int)csum_fold(want));
    }
    kfree_skb(skb);
  }
}

void t_split_and_trim(struct ktest *t) {
  static u8 data[5000];
  for (unsigned int i = 0; i < sizeof(data); i++) data[i] = (u8)(i * 13);
  pair p(true);
  KT_ASSERT_TRUE(t, p.ok);
  struct sock *sk = p.a;
  struct tcp_sock *tp = tcp_sk(sk);
  tp->snd_wnd = 0;
  KT_EXPECT_EQ(t, send_bytes(p.sa, data, 5000, MSG_EOR), 5000);
  struct skbuff *skb = tcp_send_head(sk);
  KT_ASSERT_TRUE(t, skb && skb->len == 5000);
  u32 seq = TCP_SKB_CB(skb)->seq;
  TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_FIN;
  TCP_SKB_CB(skb)->end_seq++;
  int queued = sk->queued_send;
  u32 truesize = skb->true_size;
  KT_ASSERT_EQ(t, tcp_fragment(sk, 0, skb, 2000, MSS, GFP_KERNEL), 0);
  struct skbuff *second = skb_peek_next(skb, &sk->write_queue);
  KT_ASSERT_TRUE(t, second != nullptr);
  const struct {
    struct skbuff *b;
    u32 seq, end_seq, len;
    bool fin_psh, eor;
    int segs;
  } parts[] = {{skb, seq, seq + 2000, 2000, false, false, 2}, {second, seq + 2000, seq + 5001, 3000, true, true, 3}};
  for (const auto &c : parts) {
    KT_EXPECT_EQ(t, TCP_SKB_CB(c.b)->seq, c.seq);
    KT_EXPECT_EQ(t, TCP_SKB_CB(c.b)->end_seq, c.end_seq);
    KT_EXPECT_EQ(t, c.b->len, c.len);
    KT_EXPECT_EQ(t, (TCP_SKB_CB(c.b)->tcp_flags & (TCPHDR_FIN | TCPHDR_PSH)) != 0, c.fin_psh);
    KT_EXPECT_EQ(t, (bool)TCP_SKB_CB(c.b)->eor, c.eor);
    KT_EXPECT_EQ(t, tcp_skb_pcount(c.b), c.segs);
  }
  // The moved bytes' share of the true size went along; the new buffer is charged.
  KT_EXPECT_EQ(t, skb->true_size + second->true_size - truesize, (u32)(sk->queued_send - queued));
  u8 got[3000];
  KT_ASSERT_EQ(t, skb_copy_bits(second, 0, got, 3000), 0);
  KT_EXPECT_MEMEQ(t, got, data + 2000, 3000);
  // Dropping acknowledged bytes from the front.
  KT_ASSERT_EQ(t, tcp_trim_segment_head(sk, second, 500), 0);
  KT_EXPECT_EQ(t, TCP_SKB_CB(second)->seq, seq + 2500);
  KT_EXPECT_EQ(t, second->len, 2500u);
  KT_EXPECT_EQ(t, tcp_skb_pcount(second), 3);
  KT_ASSERT_EQ(t, skb_copy_bits(second, 0, got, 2500), 0);
  KT_EXPECT_MEMEQ(t, got, data + 2500, 2500);
  TCP_SKB_CB(second)->seq = seq + 2000;  // put the trimmed bytes' numbers back out of the way
  tcp_write_queue_purge(sk);
  tp->write_seq = tp->snd_nxt;
  // A sent buffer cut in the retransmit queue keeps the counts right.
  tp->snd_wnd = 1u << 20;
  tp->nonagle = NAGLE_OFF;
  wire.hold = true;
  KT_EXPECT_EQ(t, send_bytes(p.sa, data, 5000, 0), 5000);
  struct skbuff *sent = tcp_rtx_queue_head(sk);
  KT_ASSERT_TRUE(t, sent != nullptr);
  KT_EXPECT_EQ(t, tp->packets_out, 5u);
  KT_ASSERT_EQ(t, tcp_fragment(sk, 1, sent, 1500, 500, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, tp->packets_out, 10u);  // recounted with the smaller MSS: 3 + 7
  KT_EXPECT_TRUE(t, tcp_rtx_skb(rb_next(&sent->tree_node)) != nullptr);
}

void t_mtu_probe(struct ktest *t) {
  static u8 data[6000];
  for (unsigned int i = 0; i < sizeof(data); i++) data[i] = (u8)(i * 3 + 1);
  pair p;
  KT_ASSERT_TRUE(t, p.ok);
  struct sock *sk = p.a;
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  tp->rx_opt.mss_clamp = 4000;
  tp->snd_cwnd = 20;
  tp->snd_wnd = 0;
  KT_EXPECT_EQ(t, send_bytes(p.sa, data, 6000, 0), 6000);
  icsk->mtu_probe.enabled = 1;
  icsk->mtu_probe.search_low = 1040;   // the current 1000-byte MSS
  icsk->mtu_probe.search_high = 2040;
  icsk->mtu_probe.probe_size = 0;
  tp->snd_wnd = 1u << 20;
  tcp_write_xmit(sk, MSS, NAGLE_PUSH, 0, GFP_KERNEL);
  // Half way up the search: a 1500-byte probe made of the first buffer and a half.
  KT_ASSERT_TRUE(t, wire.nlog >= 2);
  KT_EXPECT_EQ(t, wire.log[0].len, 1500u);
  KT_EXPECT_EQ(t, wire.log[1].len, 500u);
  KT_EXPECT_EQ(t, icsk->mtu_probe.probe_size, 1540);
  KT_EXPECT_EQ(t, tp->mtu_probe_seq.start, 0x10000000u);
  KT_EXPECT_EQ(t, tp->mtu_probe_seq.end, 0x10000000u + 1500);
  KT_EXPECT_EQ(t, tp->snd_cwnd, 19u);
  KT_EXPECT_EQ(t, tp->snd_nxt, tp->write_seq);
  // A probe in flight: no second one.
  unsigned int before_log = wire.nlog;
  KT_EXPECT_EQ(t, tcp_mtu_probe(sk), -1);
  KT_EXPECT_EQ(t, wire.nlog, before_log);
  u8 got[6000];
  KT_EXPECT_EQ(t, recv_bytes(p.sb, got, sizeof(got), 0), 6000);
  KT_EXPECT_MEMEQ(t, got, data, 6000);
}

// A probe that takes the buffer with a timestamp request whole takes the
// request with its byte's key.
void t_mtu_probe_tstamp(struct ktest *t) {
  static u8 data[6000];
  pair p;
  KT_ASSERT_TRUE(t, p.ok);
  struct sock *sk = p.a;
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  tp->rx_opt.mss_clamp = 4000;
  tp->snd_cwnd = 20;
  tp->snd_wnd = 0;
  KT_EXPECT_EQ(t, send_bytes(p.sa, data, 6000, 0), 6000);
  struct skbuff *second = skb_peek_next(tcp_send_head(sk), &sk->write_queue);
  KT_ASSERT_TRUE(t, second && second->len == MSS);
  const u32 key = TCP_SKB_CB(second)->seq + 700;
  skb_shinfo(second)->txflags |= SKBTX_SW_TSTAMP;
  skb_shinfo(second)->tx_ts_key = key;
  TCP_SKB_CB(second)->txstamp_ack = 1;
  icsk->mtu_probe.enabled = 1;
  icsk->mtu_probe.search_low = 1040;  // a 2000-byte probe: two buffers whole
  icsk->mtu_probe.search_high = 3040;
  tp->snd_wnd = 1u << 20;
  tcp_write_xmit(sk, MSS, NAGLE_PUSH, 0, GFP_KERNEL);
  KT_EXPECT_EQ(t, icsk->mtu_probe.probe_size, 2040);
  struct skbuff *probe = tcp_rtx_queue_head(sk);
  KT_ASSERT_TRUE(t, probe && probe->len == 2000);
  KT_EXPECT_EQ(t, skb_shinfo(probe)->tx_ts_key, key);
  KT_EXPECT_EQ(t, skb_shinfo(probe)->txflags & SKBTX_ANY_TSTAMP, SKBTX_SW_TSTAMP);
  KT_EXPECT_EQ(t, TCP_SKB_CB(probe)->txstamp_ack, 1);
}

// A transmit-timestamp request, an ACK stamp alone too, follows its byte
// when a buffer is cut, by either cut.
void t_split_tstamp(struct ktest *t) {
  static u8 data[5000];
  const struct {
    const char *name;
    bool paged;
    u8 txflags, ack;
    u32 key_off;
    bool moves;
  } cases[] = {
      {"an ACK stamp alone", false, 0, 1, 4999, true},
      {"a software stamp, the paged cut", true, SKBTX_SW_TSTAMP, 0, 4999, true},
      {"both, the paged cut", true, SKBTX_SW_TSTAMP, 1, 2000, true},
      {"a byte of the first part", false, SKBTX_SW_TSTAMP, 1, 1999, false},
  };
  for (const auto &c : cases) {
    pair p(true);
    KT_ASSERT_TRUE(t, p.ok);
    struct sock *sk = p.a;
    tcp_sk(sk)->snd_wnd = 0;
    KT_EXPECT_EQ(t, send_bytes(p.sa, data, 5000, 0), 5000);
    struct skbuff *skb = tcp_send_head(sk);
    KT_ASSERT_TRUE(t, skb && skb->len == 5000 && skb->len == skb->paged_len);
    u32 key = TCP_SKB_CB(skb)->seq + c.key_off;
    skb_shinfo(skb)->txflags |= c.txflags;
    skb_shinfo(skb)->tx_ts_key = key;
    TCP_SKB_CB(skb)->txstamp_ack = c.ack;
    int err = c.paged ? tcp_fragment_paged(sk, skb, 2000, MSS, GFP_KERNEL) : tcp_fragment(sk, 0, skb, 2000, MSS, GFP_KERNEL);
    KT_ASSERT_EQ(t, err, 0);
    struct skbuff *second = skb_peek_next(skb, &sk->write_queue);
    KT_ASSERT_TRUE(t, second != nullptr);
    struct skbuff *with = c.moves ? second : skb, *without = c.moves ? skb : second;
    if (skb_shinfo(with)->tx_ts_key != key || (skb_shinfo(with)->txflags & SKBTX_ANY_TSTAMP) != c.txflags ||
        TCP_SKB_CB(with)->txstamp_ack != c.ack || (skb_shinfo(without)->txflags & SKBTX_ANY_TSTAMP) ||
        TCP_SKB_CB(without)->txstamp_ack)
      KT_FAIL(t, "%s: the request did not follow its byte", c.name);
  }
}

// With "tcp_tx_skb_cache" on, a buffer a probe copied whole is kept and is
// the next buffer the send path fills; off, it is freed.
void t_tx_skb_cache(struct ktest *t) {
  static u8 data[6000];
  const int saved = sysctl_tcp_tx_skb_cache;
  for (int on = 0; on < 2; on++) {
    pair p;
    KT_ASSERT_TRUE(t, p.ok);
    struct sock *sk = p.a;
    struct tcp_sock *tp = tcp_sk(sk);
    struct connection_sock *icsk = inet_csk(sk);
    sysctl_tcp_tx_skb_cache = on;
    tp->rx_opt.mss_clamp = 4000;
    tp->snd_cwnd = 20;
    tp->snd_wnd = 0;
    KT_EXPECT_EQ(t, send_bytes(p.sa, data, 6000, 0), 6000);
    struct skbuff *first = tcp_send_head(sk);
    KT_ASSERT_TRUE(t, first && first->len == MSS);
    icsk->mtu_probe.enabled = 1;
    icsk->mtu_probe.search_low = 1040;
    icsk->mtu_probe.search_high = 2040;
    tp->snd_wnd = 1u << 20;
    tcp_write_xmit(sk, MSS, NAGLE_PUSH, 0, GFP_KERNEL);
    KT_EXPECT_EQ(t, icsk->mtu_probe.probe_size, 1540);
    KT_EXPECT_TRUE(t, sk->tx_skb_cache == (on ? first : nullptr));
    if (on) {
      u32 seq = tp->write_seq;
      int queued = sk->queued_send;
      KT_EXPECT_EQ(t, send_bytes(p.sa, data, 100, 0), 100);
      KT_EXPECT_TRUE(t, sk->tx_skb_cache == nullptr);
      struct skbuff *tail = tcp_write_queue_tail(sk);
      KT_ASSERT_TRUE(t, tail == first);
      KT_EXPECT_EQ(t, tail->len, 100u);
      KT_EXPECT_EQ(t, TCP_SKB_CB(tail)->seq, seq);
      KT_EXPECT_EQ(t, TCP_SKB_CB(tail)->end_seq, seq + 100);
      KT_EXPECT_EQ(t, tail->true_size, skb_truesize(skb_end_offset(tail)) + 100);
      KT_EXPECT_EQ(t, sk->queued_send - queued, (int)tail->true_size);
      // Acknowledged buffers whose copies have left are kept the same way;
      // the purge keeps nothing.
      static u8 got[6100];
      KT_EXPECT_EQ(t, recv_bytes(p.sb, got, sizeof(got), 0), 6000);
      ack_delivered(sk);
      KT_EXPECT_TRUE(t, sk->tx_skb_cache != nullptr);
      tcp_write_queue_purge(sk);
      tp->write_seq = tp->snd_nxt;
      KT_EXPECT_TRUE(t, sk->tx_skb_cache == nullptr);
    }
  }
  sysctl_tcp_tx_skb_cache = saved;
}

// A paced send's departure advance: an idle connection gets credit for
// the time since its last departure (half the send's time at most), one
// whose departure lies ahead gets none.
void t_pacing_credit(struct ktest *t) {
  static u8 data[1000];
  const struct {
    const char *name;
    s64 offset_ns;   // the last departure against the clock
    u64 advance_ns;  // how far the departure moves past max(last, clock)
  } cases[] = {
      {"idle for 100 ms", -100000000, 500000},
      {"departure 10 ms ahead", 10000000, 1000000},
  };
  for (const auto &c : cases) {
    pair p;
    KT_ASSERT_TRUE(t, p.ok);
    struct sock *sk = p.a;
    struct tcp_sock *tp = tcp_sk(sk);
    sk->pacing_status = 2;  // paced below TCP
    sk->pacing_rate = 1000000;  // 1000 bytes take 1 ms
    tp->data_segs_out = 10;
    tp->nonagle = NAGLE_OFF;
    tcp_mstamp_refresh(tp);
    tp->next_departure_ns = tp->clock_cache_ns + (u64)c.offset_ns;
    KT_EXPECT_EQ(t, send_bytes(p.sa, data, sizeof(data), 0), (int)sizeof(data));
    KT_EXPECT_EQ(t, wire.nlog, 1u);
    struct skbuff *sent = tcp_rtx_queue_head(sk);
    KT_ASSERT_TRUE(t, sent != nullptr);
    const u64 base = (u64)sent->timestamp;  // max(last departure, clock)
    if (tp->next_departure_ns - base != c.advance_ns)
      KT_FAIL(t, "%s: advanced %llu ns", c.name, (unsigned long long)(tp->next_departure_ns - base));
    sk->pacing_status = 0;
  }
}

void t_pacing_and_restart(struct ktest *t) {
  static u8 data[3000];
  pair p;
  KT_ASSERT_TRUE(t, p.ok);
  struct sock *sk = p.a;
  struct tcp_sock *tp = tcp_sk(sk);
  // Internal pacing: a departure time in the future arms the timer, which
  // holds a reference; with nothing out, so does the zero-window probe timer.
  sk->pacing_status = 1;
  tcp_mstamp_refresh(tp);
  tp->next_departure_ns = tp->clock_cache_ns + 1000000000ull;
  unsigned int refs = refcount_read(&sk->common.refcnt);
  KT_EXPECT_EQ(t, send_bytes(p.sa, data, 500, 0), 500);
  KT_EXPECT_EQ(t, wire.nlog, 0u);
  KT_EXPECT_TRUE(t, hrtimer_is_queued(&tp->pacing_timer));
  KT_EXPECT_EQ(t, inet_csk(sk)->pending_event, TIMER_EVENT_PROBE0);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs + 2);
  if (hrtimer_try_to_cancel(&tp->pacing_timer) == 1) __sock_put(sk);
  sk->pacing_status = 0;
  tcp_push_pending(sk, MSS, NAGLE_PUSH);
  KT_EXPECT_EQ(t, wire.nlog, 1u);
  ack_delivered(sk);
  // The window after idling: halved once per RTO beyond the first, never under the restart window.
  const struct {
    u32 cwnd, idle_rtos;
    u32 want;
  } restart[] = {{40, 3, 10}, {40, 2, 20}, {8, 5, 8}, {100, 4, 12}};
  u32 rto = inet_csk(sk)->rto;
  for (const auto &c : restart) {
    tp->snd_cwnd = c.cwnd;
    tcp_cwnd_restart(sk, (s32)(c.idle_rtos * rto));
    KT_EXPECT_EQ(t, tp->snd_cwnd, c.want);
  }
  // Queueing after a long idle time with nothing in flight restarts it.
  tp->snd_cwnd = 40;
  tp->last_data_sent_time = (u32)jiffies - 10 * rto;
  tp->nonagle = NAGLE_CORK;
  KT_EXPECT_EQ(t, send_bytes(p.sa, data, 10, 0), 10);
  KT_EXPECT_EQ(t, tp->snd_cwnd, 10u);
}

void t_sendpage(struct ktest *t) {
  pair p;
  KT_ASSERT_TRUE(t, p.ok);
  struct sock *sk = p.a;
  struct tcp_sock *tp = tcp_sk(sk);
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  u8 *va = (u8 *)page_address(page);
  for (int i = 0; i < 4096; i++) va[i] = (u8)(i ^ 0x5a);
  sk->route_caps |= NETIF_F_SG;
  tp->nonagle = NAGLE_OFF;
  // Ranges that continue each other share one fragment; the last one is not pushed.
  lock_sock(sk);
  KT_EXPECT_EQ(t, tcp_sendpage_locked(sk, page, 0, 300, MSG_SENDPAGE_NOTLAST), 300);
  KT_EXPECT_EQ(t, tcp_sendpage_locked(sk, page, 300, 200, MSG_SENDPAGE_NOTLAST), 200);
  release_sock(sk);
  KT_EXPECT_EQ(t, wire.nlog, 0u);
  struct skbuff *skb = tcp_send_head(sk);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, skb->len, 500u);
  KT_EXPECT_EQ(t, skb_shinfo(skb)->nr_frags, 1);
  KT_EXPECT_TRUE(t, skb_shinfo(skb)->txflags & SKBTX_SHARED_FRAG);
  lock_sock(sk);
  KT_EXPECT_EQ(t, tcp_sendpage_locked(sk, page, 1000, 100, 0), 100);
  release_sock(sk);
  KT_EXPECT_EQ(t, wire.nlog, 1u);
  KT_EXPECT_EQ(t, wire.log[0].len, 600u);
  u8 got[600];
  KT_EXPECT_EQ(t, recv_bytes(p.sb, got, sizeof(got), 0), 600);
  KT_EXPECT_MEMEQ(t, got, va, 500);
  KT_EXPECT_MEMEQ(t, got + 500, va + 1000, 100);
  put_page(page);
}

// The network core's "max_skb_frags" caps the fragments of one buffer:
// with 1, ranges of different pages each start a segment of their own.
void t_fragment_limit(struct ktest *t) {
  pair p;
  KT_ASSERT_TRUE(t, p.ok);
  struct sock *sk = p.a;
  struct tcp_sock *tp = tcp_sk(sk);
  struct page *pg[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
  KT_ASSERT_TRUE(t, pg[0] && pg[1]);
  sk->route_caps |= NETIF_F_SG;
  tp->nonagle = NAGLE_OFF;
  int saved = sysctl_max_skb_frags;
  sysctl_max_skb_frags = 1;
  lock_sock(sk);
  KT_EXPECT_EQ(t, tcp_sendpage_locked(sk, pg[0], 0, 300, MSG_SENDPAGE_NOTLAST), 300);
  KT_EXPECT_EQ(t, tcp_sendpage_locked(sk, pg[1], 0, 200, MSG_SENDPAGE_NOTLAST), 200);
  KT_EXPECT_EQ(t, tcp_sendpage_locked(sk, pg[0], 1000, 100, 0), 100);
  release_sock(sk);
  sysctl_max_skb_frags = saved;
  KT_ASSERT_EQ(t, wire.nlog, 3u);
  const unsigned int lens[] = {300, 200, 100};
  for (unsigned int i = 0; i < 3; i++) KT_EXPECT_EQ(t, wire.log[i].len, lens[i]);
  u8 got[600];
  KT_EXPECT_EQ(t, recv_bytes(p.sb, got, sizeof(got), 0), 600);
  put_page(pg[0]);
  put_page(pg[1]);
}

// A zero-copy send of page ranges (a page-vector message, as lent user
// pages arrive): 0 or the bytes sent.
int send_pages(struct sock *sk, const struct bio_vec *vec, unsigned int n, unsigned int flags) {
  size_t len = 0;
  for (unsigned int i = 0; i < n; i++) len += vec[i].bv_len;
  struct sock_msg msg = {};
  msg.flags = flags | MSG_NOSIGNAL;
  iov_iter_bvec(&msg.iter, WRITE, vec, n, len);
  return tcp_sendmsg(sk, &msg, len);
}

// The zero-copy report at the head of the error queue, taken off: its ids
// and whether it says "copied" (-1 when there is none or it is another kind).
struct zc_report {
  long lo = -1, hi = -1, copied = -1;
};
zc_report take_report(struct sock *sk) {
  zc_report r;
  struct skbuff *skb = skb_dequeue(&sk->error_queue);
  if (!skb) return r;
  const struct sock_ee_record *ee = &skb_err(skb)->ee;
  if (!ee->ee_errno && ee->ee_origin == 5) r = {(long)ee->ee_info, (long)ee->ee_data, (long)(ee->ee_code & 1)};
  kfree_skb(skb);
  return r;
}

// MSG_ZEROCOPY on a socket with the zero-copy flag.  With scatter-gather on
// the route the pages themselves become the buffer's fragments: a send
// whose ids follow on extends the tail's record, a send that runs out of
// fragments goes on in a new buffer under the same record, a send with a
// record of its own starts a new buffer, and the report (not copied) comes
// only once every buffer holding the pages is gone, the transmitted copy
// read by the peer and the queued one acknowledged.
// Without scatter-gather the data is copied and the record completes at
// once, marked as copied.
void t_zerocopy_sends(struct ktest *t) {
  constexpr unsigned int MSG_ZEROCOPY = 0x4000000;
  static u8 data[1500], got[2000];
  for (unsigned int i = 0; i < sizeof(data); i++) data[i] = (u8)(i * 7 + 1);
  pair p(true);
  KT_ASSERT_TRUE(t, p.ok);
  struct sock *sk = p.a;
  struct tcp_sock *tp = tcp_sk(sk);
  sock_set_flag(sk, sk_flag::zerocopy);
  struct page *pg[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
  KT_ASSERT_TRUE(t, pg[0] && pg[1]);
  for (struct page *page : pg) {
    u8 *va = (u8 *)page_address(page);
    for (int i = 0; i < 4096; i++) va[i] = (u8)(i ^ (page == pg[0] ? 0x5a : 0xa5));
  }
  sk->route_caps |= NETIF_F_SG;
  tp->nonagle = NAGLE_CORK;
  const struct bio_vec first = {pg[0], 400, 100}, second = {pg[1], 200, 0};
  KT_EXPECT_EQ(t, send_pages(sk, &first, 1, MSG_ZEROCOPY), 400);
  KT_EXPECT_EQ(t, send_pages(sk, &second, 1, MSG_ZEROCOPY), 200);
  struct skbuff *skb = tcp_write_queue_tail(sk);
  KT_ASSERT_TRUE(t, skb != nullptr);
  struct shinfo *sh = skb_shinfo(skb);
  KT_EXPECT_TRUE(t, skb_zcopy(skb));
  KT_EXPECT_EQ(t, skb->len, 600u);
  KT_ASSERT_EQ(t, (unsigned int)sh->nr_frags, 2u);
  KT_EXPECT_TRUE(t, sh->frags[0].page == pg[0] && sh->frags[0].offset == 100 && sh->frags[0].size == 400);
  KT_EXPECT_TRUE(t, sh->frags[1].page == pg[1] && sh->frags[1].offset == 0 && sh->frags[1].size == 200);
  KT_EXPECT_EQ(t, page_count(pg[0]), 2);
  // Both sends under one record: ids 0 and 1.
  auto *rec = (struct zc_record *)sh->zc_arg;
  KT_EXPECT_EQ(t, rec->id, 0u);
  KT_EXPECT_EQ(t, (unsigned int)rec->len, 2u);
  KT_EXPECT_EQ(t, rec->bytelen, 600u);

  // Eighteen ranges that do not continue each other: fifteen more fill the
  // tail's seventeen fragments, it is marked to push (and leaves, no longer
  // the last buffer), and a new buffer takes the last three.
  KT_EXPECT_EQ(t, wire.nlog, 0u);
  struct bio_vec many[18];
  for (unsigned int i = 0; i < 18; i++) many[i] = {pg[1], 10, 1000 + 20 * i};
  KT_EXPECT_EQ(t, send_pages(sk, many, 18, MSG_ZEROCOPY), 180);
  KT_EXPECT_EQ(t, (unsigned int)sh->nr_frags, MAX_SKB_FRAGS);
  KT_EXPECT_EQ(t, wire.nlog, 1u);
  KT_EXPECT_EQ(t, wire.log[0].len, 750u);
  KT_EXPECT_TRUE(t, wire.log[0].flags & TCPHDR_PSH);
  KT_EXPECT_EQ(t, skb_queue_len(&sk->write_queue), 1u);
  struct skbuff *next = tcp_write_queue_tail(sk);
  KT_ASSERT_TRUE(t, next != nullptr && next != skb);
  KT_EXPECT_EQ(t, next->len, 30u);
  KT_EXPECT_TRUE(t, skb_shinfo(next)->zc_arg == rec);
  KT_EXPECT_EQ(t, (unsigned int)rec->len, 3u);
  KT_EXPECT_EQ(t, take_report(sk).lo, -1);

  // A full record (its byte limit reached) is not extended: the send gets
  // a record of its own (id 3), the tail refuses it, is marked to push and
  // a new buffer takes the pages.
  rec->bytelen = 1u << 19;
  const struct bio_vec last = {pg[0], 50, 2000};
  KT_EXPECT_EQ(t, send_pages(sk, &last, 1, MSG_ZEROCOPY), 50);
  struct skbuff *third = tcp_write_queue_tail(sk);
  KT_ASSERT_TRUE(t, third != nullptr && third != next);
  KT_EXPECT_TRUE(t, TCP_SKB_CB(next)->tcp_flags & TCPHDR_PSH);
  KT_EXPECT_EQ(t, next->len, 30u);
  auto *rec2 = (struct zc_record *)skb_shinfo(third)->zc_arg;
  KT_ASSERT_TRUE(t, skb_zcopy(third) && rec2 != rec);
  KT_EXPECT_EQ(t, rec2->id, 3u);
  KT_EXPECT_EQ(t, (unsigned int)rec->len, 3u);

  // Out they go; nothing is reported while a buffer still holds the pages,
  // then the two records' reports join into one (ids 0 to 3).
  tp->nonagle = NAGLE_OFF;
  tcp_push_pending(sk, tcp_current_mss(sk), tp->nonagle);
  KT_EXPECT_EQ(t, recv_bytes(p.sb, got, sizeof(got), 0), 830);
  KT_EXPECT_MEMEQ(t, got, (u8 *)page_address(pg[0]) + 100, 400);
  KT_EXPECT_MEMEQ(t, got + 400, page_address(pg[1]), 200);
  for (unsigned int i = 0; i < 18; i++)
    KT_EXPECT_MEMEQ(t, got + 600 + 10 * i, (u8 *)page_address(pg[1]) + 1000 + 20 * i, 10);
  KT_EXPECT_MEMEQ(t, got + 780, (u8 *)page_address(pg[0]) + 2000, 50);
  KT_EXPECT_EQ(t, take_report(sk).lo, -1);
  ack_delivered(sk);
  zc_report r = take_report(sk);
  KT_EXPECT_EQ(t, r.lo, 0);
  KT_EXPECT_EQ(t, r.hi, 3);
  KT_EXPECT_EQ(t, r.copied, 0);
  KT_EXPECT_EQ(t, take_report(sk).lo, -1);
  KT_EXPECT_EQ(t, page_count(pg[0]), 1);
  KT_EXPECT_EQ(t, page_count(pg[1]), 1);
  for (struct page *page : pg) put_page(page);

  // No scatter-gather on the route: copied, reported at once as copied.
  sk->route_caps &= ~NETIF_F_SG;
  KT_EXPECT_EQ(t, send_bytes(p.sa, data, sizeof(data), MSG_ZEROCOPY), (int)sizeof(data));
  r = take_report(sk);
  KT_EXPECT_EQ(t, r.lo, 4);
  KT_EXPECT_EQ(t, r.hi, 4);
  KT_EXPECT_EQ(t, r.copied, 1);
  KT_EXPECT_FALSE(t, skb_zcopy(tcp_rtx_queue_head(sk)));
  KT_EXPECT_EQ(t, recv_bytes(p.sb, got, sizeof(got), 0), (int)sizeof(data));
  KT_EXPECT_MEMEQ(t, got, data, sizeof(data));
}

void t_rcvlowat(struct ktest *t) {
  pair p;
  KT_ASSERT_TRUE(t, p.ok);
  struct sock *sk = p.b;
  int saved = init_net.ipv4.sysctl_tcp_rmem[2];
  init_net.ipv4.sysctl_tcp_rmem[2] = 200000;
  const struct {
    int rcvbuf;
    bool locked;
    int val;
    int want_lowat, want_rcvbuf;
    u32 want_clamp;
  } cases[] = {
      {50000, false, 0, 1, 50000, 65535},           // 0 means 1
      {50000, false, 40000, 40000, 80000, 40000},  // the buffer grows to twice the mark
      {50000, false, 500000, 100000, 200000, 100000},  // capped at half the largest buffer
      {50000, true, 40000, 25000, 50000, 65535},   // a fixed buffer caps at its half and stays
  };
  for (const auto &c : cases) {
    WRITE_ONCE(sk->recv_buf, c.rcvbuf);
    sk->user_locks = c.locked ? SOCK_RCVBUF_LOCK : 0;
    tcp_sk(sk)->rcv_wnd_clamp = 65535;
    KT_EXPECT_EQ(t, tcp_set_rcvlowat(sk, c.val), 0);
    KT_EXPECT_EQ(t, sk->rcvlowat, c.want_lowat);
    KT_EXPECT_EQ(t, sk->recv_buf, c.want_rcvbuf);
    KT_EXPECT_EQ(t, tcp_sk(sk)->rcv_wnd_clamp, c.want_clamp);
  }
  sk->user_locks = 0;
  init_net.ipv4.sysctl_tcp_rmem[2] = saved;
}

// What the pipe's slots hold, joined.
unsigned int pipe_bytes(struct pipe_info *pipe, char *out, unsigned int max) {
  unsigned int n = 0;
  for (unsigned int i = pipe->tail; i != pipe->head; i++) {
    struct pipe_slot *sl = pipe_slot_at(pipe, i);
    for (unsigned int j = 0; j < sl->len && n < max; j++) out[n++] = ((const char *)page_address(sl->page))[sl->offset + j];
  }
  return n;
}

void t_splice(struct ktest *t) {
  pair p;
  KT_ASSERT_TRUE(t, p.ok);
  struct sock *sk = p.b;
  struct tcp_sock *tp = tcp_sk(sk);
  struct pipe_info *pipe = alloc_pipe_info();
  KT_ASSERT_TRUE(t, pipe != nullptr);
  pipe->readers = 1;
  loff_t pos = 1;
  KT_EXPECT_EQ(t, tcp_splice_read(p.sb, &pos, pipe, 100, 0), -ESPIPE);
  pos = 0;
  queue_in(sk, "abcdefgh", 8, 0);
  queue_in(sk, "ij", 2, 0);
  // The urgent mark stops splicing; queued data behind it ends the call without waiting.
  tp->urg_seq = tp->read_seq + 6;
  tp->urg_data = URG_VALID | 'g';
  KT_EXPECT_EQ(t, tcp_splice_read(p.sb, &pos, pipe, 100, 0), 6);
  KT_EXPECT_EQ(t, tcp_splice_read(p.sb, &pos, pipe, 100, 0), 0);
  tp->urg_data = 0;
  KT_EXPECT_EQ(t, tcp_splice_read(p.sb, &pos, pipe, 3, 0), 3);
  char out[16];
  KT_EXPECT_EQ(t, pipe_bytes(pipe, out, sizeof(out)), 9u);
  KT_EXPECT_MEMEQ(t, out, "abcdefghi", 9);
  KT_EXPECT_EQ(t, tp->read_seq, tp->rcv_nxt - 1);
  free_pipe_info(pipe);
}

void t_mmap_rights(struct ktest *t) {
  struct socket *sock = tcp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  const struct {
    unsigned long flags;
    int want;
  } cases[] = {{VM_READ | VM_WRITE, -EPERM}, {VM_READ | VM_EXEC, -EPERM}, {VM_READ | VM_MAYWRITE | VM_MAYEXEC, 0}};
  for (const auto &c : cases) {
    struct vm_area_struct vma = {};
    vma.flags = c.flags;
    KT_EXPECT_EQ(t, tcp_mmap(nullptr, sock, &vma), c.want);
    if (c.want) continue;
    // Never writable or executable later; page and frame entries; TCP's operations.
    KT_EXPECT_EQ(t, vma.flags & (VM_MAYWRITE | VM_MAYEXEC), 0ul);
    KT_EXPECT_TRUE(t, vma.flags & VM_MIXEDMAP);
    KT_EXPECT_TRUE(t, vma.ops != nullptr);
  }
  sock_release(sock);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_size_goal),         KTEST_CASE(t_nagle_and_cork), KTEST_CASE(t_send_edges),    KTEST_CASE(t_app_limited),
    KTEST_CASE(t_scheduler),         KTEST_CASE(t_windows),
    KTEST_CASE(t_urgent_and_peek),   KTEST_CASE(t_fin_and_queue_sizes), KTEST_CASE(t_poll_bits),
    KTEST_CASE(t_read_sock),         KTEST_CASE(t_buffer_caches),   KTEST_CASE(t_copy_to_buffer),
    KTEST_CASE(t_split_and_trim),    KTEST_CASE(t_tx_skb_cache),    KTEST_CASE(t_split_tstamp),
    KTEST_CASE(t_mtu_probe),         KTEST_CASE(t_mtu_probe_tstamp), KTEST_CASE(t_pacing_credit),
    KTEST_CASE(t_pacing_and_restart), KTEST_CASE(t_sendpage), KTEST_CASE(t_fragment_limit),      KTEST_CASE(t_zerocopy_sends),
    KTEST_CASE(t_rcvlowat),          KTEST_CASE(t_splice),          KTEST_CASE(t_mmap_rights),
};

} // namespace

KTEST_SUITE(tcp_transfer, cases);
