// TCP socket options and what stands behind them: the option table's
// ranges and stored values, TCP_DEFER_ACCEPT's conversion, repair mode,
// the connection-information record, congestion control and upper-layer
// protocols by name, SYN cookie encoding and timestamps, the metrics
// cache's table and seeding, and Fast Open keys, cookies and back-off.
#include "ipv4_fixture.h"
#include "tcp_socket_fixture.h"
#include "../af_inet_internal.h"
#include "net/netfilter_ipv4.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "net/tcp_cong.h"
#include "nolvo/err.h"
#include "nolvo/jiffies.h"
#include "net/xfrm.h"
#include "nolvo/ktest.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"

namespace {

using ipv4_test::ip;

using tcp_test::tcp_socket;

// Passes `val` as a kernel pointer. `len` is separate from the real size, so a case can claim a
// short length, as the TCP_NODELAY row does with 2 and gets -EINVAL.
int set_int(struct sock *sk, int opt, int val, unsigned int len = sizeof(int)) {
  struct sockopt_value v = {};
  v.kernel = &val;
  v.is_kernel = true;
  return tcp_setsockopt(sk, SOL_TCP_LEVEL, opt, v, len);
}
// `len` alone says how many bytes count, so names can go in with or without their terminator:
// "reno" with 4, "nope" with 5. The cast drops const only because the kernel pointer member is not
// const.
int set_bytes(struct sock *sk, int opt, const void *p, unsigned int len) {
  struct sockopt_value v = {};
  v.kernel = (void *)p;
  v.is_kernel = true;
  return tcp_setsockopt(sk, SOL_TCP_LEVEL, opt, v, len);
}

// Each case: an option set on a fresh closed socket, its result and what it stored.
void t_option_table(struct ktest *t) {
  // Names the field read back after the call. NONE goes with the refused rows and reads as 0, so
  // those rows check only the return code.
  enum field { NONE, USER_MSS, FIN_WAIT2, DEFER, KEEPCNT, KEEPIDLE, CLAMP, SYNCNT, INQ, NOTSENT };
  const struct {
    int opt, val;
    unsigned int len;
    int ret;
    field f;
    // In the field's own unit. Times are in ticks, 100 a second: TCP_LINGER2 of 121 is stored as
    // 12000 and TCP_KEEPIDLE of 10 as 1000. It is signed because a negative TCP_LINGER2 is stored
    // as -1.
    long stored;
  } cases[] = {
      {TCP_MAXSEG, 87, 4, -EINVAL, NONE, 0},        {TCP_MAXSEG, 88, 4, 0, USER_MSS, 88},
      {TCP_MAXSEG, 0, 4, 0, USER_MSS, 0},           {TCP_MAXSEG, 32768, 4, -EINVAL, NONE, 0},
      {TCP_LINGER2, 121, 4, 0, FIN_WAIT2, 12000},   {TCP_LINGER2, 5, 4, 0, FIN_WAIT2, 500},
      {TCP_LINGER2, -3, 4, 0, FIN_WAIT2, -1},       {TCP_DEFER_ACCEPT, 5, 4, 0, DEFER, 3},
      {TCP_KEEPCNT, 128, 4, -EINVAL, NONE, 0},      {TCP_KEEPCNT, 127, 4, 0, KEEPCNT, 127},
      {TCP_KEEPIDLE, 0, 4, -EINVAL, NONE, 0},       {TCP_KEEPIDLE, 32768, 4, -EINVAL, NONE, 0},
      {TCP_KEEPIDLE, 10, 4, 0, KEEPIDLE, 1000},     {TCP_WINDOW_CLAMP, 100, 4, 0, CLAMP, 1120},
      {TCP_WINDOW_CLAMP, 0, 4, 0, CLAMP, 0},        {TCP_WINDOW_CLAMP, -5, 4, 0, CLAMP, 1120},
      {TCP_SYNCNT, 0, 4, -EINVAL, NONE, 0},
      {TCP_SYNCNT, 128, 4, -EINVAL, NONE, 0},       {TCP_SYNCNT, 3, 4, 0, SYNCNT, 3},
      {TCP_USER_TIMEOUT, -1, 4, -EINVAL, NONE, 0},  {TCP_THIN_DUPACK, 2, 4, -EINVAL, NONE, 0},
      {TCP_SAVE_SYN, 3, 4, -EINVAL, NONE, 0},       {TCP_REPAIR_QUEUE, 1, 4, -EPERM, NONE, 0},
      {TCP_TIMESTAMP, 1, 4, -EPERM, NONE, 0},       {TCP_INQ, 1, 4, 0, INQ, 1},
      {TCP_INQ, 2, 4, -EINVAL, NONE, 0},            {TCP_NODELAY, 1, 2, -EINVAL, NONE, 0},
      {14, 1, 4, -ENOPROTOOPT, NONE, 0},            {32, 1, 4, -ENOPROTOOPT, NONE, 0},
      {TCP_INFO, 1, 4, -ENOPROTOOPT, NONE, 0},      {TCP_FASTOPEN_CONNECT, 2, 4, -EINVAL, NONE, 0},
      {TCP_FASTOPEN, -1, 4, -EINVAL, NONE, 0},      {TCP_NOTSENT_LOWAT, 4096, 4, 0, NOTSENT, 4096},
      {TCP_FASTOPEN_KEY, 0, 8, -EINVAL, NONE, 0},
  };
  // A new socket for each row keeps a value stored by one row from satisfying the next.
  for (const auto &c : cases) {
    struct socket *sock = tcp_socket();
    KT_ASSERT_TRUE(t, sock != nullptr);
    struct sock *sk = sock->sk;
    struct tcp_sock *tp = tcp_sk(sk);
    int val = c.val;
    // The key option takes bytes, not an int, so its `val` column is unused. Eight bytes are
    // refused here, while t_fastopen_keys sets a key of 16.
    int r = c.opt == TCP_FASTOPEN_KEY ? set_bytes(sk, c.opt, "01234567", c.len) : set_int(sk, c.opt, val, c.len);
    if (!KT_EXPECT_EQ(t, r, c.ret)) ktest_note("option %d value %d", c.opt, c.val);
    long got = 0;
    switch (c.f) {
    case NONE: got = 0; break;
    case USER_MSS: got = tp->rx_opt.user_mss; break;
    case FIN_WAIT2: got = tp->fin_wait2_timeout; break;
    case DEFER: got = inet_csk(sk)->accept_queue.defer_accept; break;
    case KEEPCNT: got = tp->keepalive_probes; break;
    case KEEPIDLE: got = tp->keepalive_time; break;
    // Small clamps are raised to a floor: both 100 and -5 come back as 1120. Zero is kept as 0,
    // meaning no clamp, and is accepted here because the socket is closed.
    case CLAMP: got = tp->rcv_wnd_clamp; break;
    case SYNCNT: got = inet_csk(sk)->syn_retries; break;
    case INQ: got = tp->recvmsg_inq; break;
    case NOTSENT: got = tp->notsent_lowat; break;
    }
    if (!KT_EXPECT_EQ(t, got, c.stored)) ktest_note("option %d value %d", c.opt, c.val);
    sock_release(sock);
  }
  // A window clamp of 0 only while closed.
  struct socket *sock = tcp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  // The state is written by hand, with no connection behind it, so it must be put back to
  // TCP_CLOSE before the release.
  sock->sk->common.state = TCP_ESTABLISHED;
  KT_EXPECT_EQ(t, set_int(sock->sk, TCP_WINDOW_CLAMP, 0), -EINVAL);
  sock->sk->common.state = TCP_CLOSE;
  sock_release(sock);
}

// A count of n stands for the time n retransmissions take, with waits of 1, 2, 4... seconds capped
// at 120. Five seconds needs 3 (1+2+4 = 7), and 200 needs 8 (127+120 = 247). The count saturates
// at 255, which is 127 + 248*120 = 29887 seconds. Zero and negative times give 0. Converting back
// gives the whole period covered, not the seconds asked for.
void t_defer_accept(struct ktest *t) {
  const struct {
    int seconds;
    u8 count;
    int back;
  } cases[] = {{-5, 0, 0}, {0, 0, 0}, {1, 1, 1}, {2, 2, 3}, {3, 2, 3}, {5, 3, 7}, {7, 3, 7}, {8, 4, 15},
               {200, 8, 247}, {100000, 255, 29887}};
  for (const auto &c : cases) {
    KT_EXPECT_EQ(t, tcp_defer_accept_secs_to_retrans(c.seconds), c.count);
    KT_EXPECT_EQ(t, tcp_defer_accept_retrans_to_secs(c.count), c.back);
  }
}

// The steps depend on each other: repair must be on before the queue, option and window calls,
// sequence numbers are set while the socket is closed, and options only after the state is forced
// to TCP_ESTABLISHED. The receive sequence of 5000 set early on is what the window checks later
// compare with.
void t_repair(struct ktest *t) {
  struct socket *sock = tcp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  struct tcp_sock *tp = tcp_sk(sk);
  KT_EXPECT_EQ(t, set_int(sk, TCP_REPAIR, 2), -EINVAL);
  KT_ASSERT_EQ(t, set_int(sk, TCP_REPAIR, 1), 0);
  KT_EXPECT_EQ(t, tp->repair, 1);
  // Repair mode also raises the address reuse setting to 2; leaving it at the end must bring this
  // back to 0.
  KT_EXPECT_EQ(t, sk->common.reuse, 2);
  // Sequence numbers of both queues, while closed.
  KT_EXPECT_EQ(t, set_int(sk, TCP_QUEUE_SEQ, 5), -EINVAL);
  KT_EXPECT_EQ(t, set_int(sk, TCP_REPAIR_QUEUE, 3), -EINVAL);
  // TCP_QUEUE_SEQ acts on the queue chosen last. With none chosen, the call above got -EINVAL.
  KT_EXPECT_EQ(t, set_int(sk, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE), 0);
  KT_EXPECT_EQ(t, set_int(sk, TCP_QUEUE_SEQ, 1000), 0);
  KT_EXPECT_EQ(t, tp->write_seq, 1000u);
  KT_EXPECT_EQ(t, set_int(sk, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE), 0);
  KT_EXPECT_EQ(t, set_int(sk, TCP_QUEUE_SEQ, 5000), 0);
  KT_EXPECT_EQ(t, tp->rcv_nxt, 5000u);
  // Nothing is waiting to be read, so the next byte expected and the next byte to read move
  // together.
  KT_EXPECT_EQ(t, tp->read_seq, 5000u);
  // Options only once "established" and before anything was sent.
  struct tcp_repair_opt opts[] = {{3, 7 | (7u << 16)}, {4, 0}, {8, 0}, {2, 1400}};
  // The codes are TCP option kinds: 3 is window scaling, with one direction's shift in each 16-bit
  // half, 4 is SACK permitted, 8 is timestamps and 2 is the MSS. The same array is accepted two
  // lines below, where only the state differs.
  KT_EXPECT_EQ(t, set_bytes(sk, TCP_REPAIR_OPTIONS, opts, sizeof(opts)), -EPERM);
  sk->common.state = TCP_ESTABLISHED;
  KT_EXPECT_EQ(t, set_bytes(sk, TCP_REPAIR_OPTIONS, opts, sizeof(opts)), 0);
  KT_EXPECT_EQ(t, tp->rx_opt.wscale_ok, 1);
  KT_EXPECT_EQ(t, tp->rx_opt.snd_wscale, 7);
  KT_EXPECT_EQ(t, tp->rx_opt.rcv_wscale, 7);
  KT_EXPECT_EQ(t, tp->rx_opt.tstamp_ok, 1);
  KT_EXPECT_TRUE(t, tp->rx_opt.sack_ok != 0);
  KT_EXPECT_EQ(t, tp->rx_opt.mss_clamp, 1400);
  struct tcp_repair_opt too_big[] = {{3, 15 | (15u << 16)}};
  // A shift of 15 is over 14, the largest TCP allows, and has an error code of its own.
  KT_EXPECT_EQ(t, set_bytes(sk, TCP_REPAIR_OPTIONS, too_big, sizeof(too_big)), -EFBIG);
  struct tcp_repair_opt bad_sack[] = {{4, 1}};
  // SACK permitted carries no value, so anything but 0 is refused.
  KT_EXPECT_EQ(t, set_bytes(sk, TCP_REPAIR_OPTIONS, bad_sack, sizeof(bad_sack)), -EINVAL);
  // Windows: checked against each other and rcv_nxt.
  struct tcp_repair_window w = {5000, 2000, 1000, 8000, 5000};
  // Refused because the largest window ever seen, 1000, is less than the current send window,
  // 2000. Raising it to 4000 cures that.
  KT_EXPECT_EQ(t, set_bytes(sk, TCP_REPAIR_WINDOW, &w, sizeof(w)), -EINVAL);
  w.max_window = 4000;
  // The values now agree, but 16 bytes do not cover the whole record.
  KT_EXPECT_EQ(t, set_bytes(sk, TCP_REPAIR_WINDOW, &w, 16), -EINVAL);
  // One past rcv_nxt, which is 5000: a window update cannot have been sent for data not yet
  // received. 4000 lies before it and passes.
  w.rcv_wup = 5001;
  KT_EXPECT_EQ(t, set_bytes(sk, TCP_REPAIR_WINDOW, &w, sizeof(w)), -EINVAL);
  w.rcv_wup = 4000;
  KT_EXPECT_EQ(t, set_bytes(sk, TCP_REPAIR_WINDOW, &w, sizeof(w)), 0);
  KT_EXPECT_EQ(t, tp->max_snd_wnd, 4000u);
  KT_EXPECT_EQ(t, tp->rcv_wup, 4000u);
  // The timestamp clock moves by the offset.
  KT_EXPECT_EQ(t, set_int(sk, TCP_TIMESTAMP, 77), 0);
  u32 now_ms = (u32)((u64)ktime_get() / 1000000);
  // The clock plus the offset read 77 when the option was set, so the difference is the
  // milliseconds since then. Unsigned 32-bit arithmetic keeps this right when the clock wraps, and
  // up to a second is allowed for a slow run.
  KT_EXPECT_LE(t, (u32)(now_ms + tp->ts_offset - 77), 1000u);
  sk->common.state = TCP_CLOSE;
  KT_EXPECT_EQ(t, set_int(sk, TCP_REPAIR, -1), 0);
  KT_EXPECT_EQ(t, tp->repair, 0);
  KT_EXPECT_EQ(t, sk->common.reuse, 0);
  sock_release(sock);
}

void t_info(struct ktest *t) {
  struct socket *sock = tcp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  struct tcp_info info;
  // A non-zero fill makes a field that tcp_get_info leaves unwritten show up, such as `fackets`,
  // which must read 0.
  memset(&info, 0xAA, sizeof(info));
  tcp_sk(sk)->rx_opt.wscale_ok = 1;
  tcp_sk(sk)->rx_opt.snd_wscale = 3;
  tcp_sk(sk)->rx_opt.rcv_wscale = 9;
  // Feeds the delivery rate: 10 * 536 bytes in 1000 microseconds is 5360000 bytes a second.
  tcp_sk(sk)->rate_delivered = 10;
  tcp_sk(sk)->rate_interval_us = 1000;
  tcp_get_info(sk, &info);
  KT_EXPECT_EQ(t, info.state, TCP_CLOSE);
  KT_EXPECT_EQ(t, info.snd_cwnd, 10u);
  KT_EXPECT_EQ(t, info.reordering, 3u);
  // The record gives times in microseconds, so this is an initial timeout of one second.
  KT_EXPECT_EQ(t, info.rto, 1000000u);
  KT_EXPECT_EQ(t, info.snd_mss, 536u);
  KT_EXPECT_EQ(t, info.snd_ssthresh, 0x7FFFFFFFu);
  // Compared for equality, so a flag for an option that was not negotiated would fail here too.
  KT_EXPECT_EQ(t, info.options, TCPI_OPT_WSCALE);
  // One byte holds both shifts, the send shift 3 in the low half and the receive shift 9 in the
  // high half.
  KT_EXPECT_EQ(t, info.wscale, 0x93);
  KT_EXPECT_EQ(t, info.fackets, 0u);
  // 10 segments of 536 bytes in a millisecond.
  KT_EXPECT_EQ(t, info.delivery_rate, 5360000ull);
  // All bits set stands for no pacing limit.
  KT_EXPECT_EQ(t, info.pacing_rate, ~0ull);
  // A listener: its accept backlog and limit, nothing else.
  sk->common.state = TCP_LISTEN;
  // No connection is really queued. The counts are faked to see them come out in `unacked` and
  // `sacked`, which a listener uses for its backlog and limit.
  sk->ack_backlog = 2;
  sk->max_ack_backlog = 9;
  tcp_get_info(sk, &info);
  KT_EXPECT_EQ(t, info.unacked, 2u);
  KT_EXPECT_EQ(t, info.sacked, 9u);
  // The first call left 1000000 here, so 0 shows that the record is cleared before a listener's
  // values go in.
  KT_EXPECT_EQ(t, info.rto, 0u);
  // Undone before the release, as no connections stand behind the count.
  sk->ack_backlog = 0;
  sk->common.state = TCP_CLOSE;
  // The option statistics of a transmit timestamp: all 25 attributes fill the 240 bytes, the
  // departure time of the reported buffer last.
  struct skbuff *orig = alloc_skb(0, GFP_KERNEL);
  KT_ASSERT_TRUE(t, orig != nullptr);
  orig->timestamp = 123456789;
  struct skbuff *stats = tcp_opt_stats_record(sk, orig);
  KT_ASSERT_TRUE(t, stats != nullptr);
  KT_EXPECT_EQ(t, stats->len, 240u);
  u64 edt = 0;
  // The last attribute's 8-byte value ends the buffer, at offset 232.
  memcpy(&edt, stats->data + 240 - 8, 8);
  KT_EXPECT_EQ(t, edt, 123456789ull);
  kfree_skb(stats);
  kfree_skb(orig);
  sock_release(sock);
}

// These three callbacks are the ones t_bpf_congestion lists as required. They return constants
// because no data flows through the socket, so only choosing the algorithm by name is tested.
u32 cc_ssthresh(struct sock *sk) { return 2; }
void cc_avoid(struct sock *sk, u32 ack, u32 acked) {}
u32 cc_undo(struct sock *sk) { return 2; }

// Count the calls, to show that a refused second attach does not run init again and that closing
// the socket releases the protocol once.
int ulp_inits, ulp_releases;
int ulp_init(struct sock *sk) {
  ulp_inits++;
  return 0;
}
void ulp_release(struct sock *sk) { ulp_releases++; }

// Names are set, read back and refused through the socket options. The order at the end of each
// part matters: the socket leaves an algorithm or protocol before that is unregistered.
void t_congestion_and_ulp(struct ktest *t) {
  struct socket *sock = tcp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  KT_EXPECT_EQ(t, set_bytes(sk, TCP_CONGESTION, "reno", 4), 0);
  KT_EXPECT_STREQ(t, tcp_ca_ops(sk)->name, "reno");
  KT_EXPECT_EQ(t, set_bytes(sk, TCP_CONGESTION, "nope", 5), -ENOENT);
  KT_EXPECT_EQ(t, set_bytes(sk, TCP_CONGESTION, "", 0), -EINVAL);
  KT_EXPECT_EQ(t, set_bytes(sk, TCP_ULP, "x", 2), -ENOENT);
  // An algorithm outside the allowed list is the administrator's to choose (the tests run as one).
  static struct tcp_congestion_ops restricted = {};
  strscpy(restricted.name, "kt_restricted", sizeof(restricted.name));
  restricted.ssthresh = cc_ssthresh;
  restricted.cong_avoid = cc_avoid;
  restricted.undo_cwnd = cc_undo;
  KT_ASSERT_EQ(t, tcp_register_congestion_control(&restricted), 0);
  // Thirteen characters, so the name arrives without its terminator.
  KT_EXPECT_EQ(t, set_bytes(sk, TCP_CONGESTION, "kt_restricted", 13), 0);
  KT_EXPECT_STREQ(t, tcp_ca_ops(sk)->name, "kt_restricted");
  // Moves the socket off the test's algorithm before it is unregistered; otherwise the socket
  // would go on using an algorithm no longer in the list.
  KT_EXPECT_EQ(t, set_bytes(sk, TCP_CONGESTION, "reno", 4), 0);
  tcp_unregister_congestion_control(&restricted);
  // A registered protocol attaches once; its name is taken only once.
  static struct tcp_ulp_ops ops = {};
  static struct tcp_ulp_ops twin = {};
  strscpy(ops.name, "kt_ulp", sizeof(ops.name));
  strscpy(twin.name, "kt_ulp", sizeof(twin.name));
  ops.init = ulp_init;
  ops.release = ulp_release;
  KT_ASSERT_EQ(t, tcp_register_ulp(&ops), 0);
  // The twin is refused and so needs no unregistering. The exact match of the list below also
  // shows that it left no entry.
  KT_EXPECT_EQ(t, tcp_register_ulp(&twin), -EEXIST);
  char list[64];
  tcp_get_available_ulp(list, sizeof(list));
  KT_EXPECT_STREQ(t, list, "kt_ulp");
  // An 8-byte name without terminator is used as it stands.
  KT_EXPECT_EQ(t, set_bytes(sk, TCP_ULP, "kt_ulpXY", 6), 0);
  KT_EXPECT_EQ(t, ulp_inits, 1);
  KT_EXPECT_EQ(t, set_bytes(sk, TCP_ULP, "kt_ulp", 6), -EEXIST);
  // Closing the socket is what calls ulp_release, so it comes before the count is checked and
  // before the protocol is unregistered.
  sock_release(sock);
  KT_EXPECT_EQ(t, ulp_releases, 1);
  tcp_unregister_ulp(&ops);
  tcp_get_available_ulp(list, sizeof(list));
  KT_EXPECT_STREQ(t, list, "");
}

struct hdrs {
  struct ipv4_header iph;
  struct tcp_header th;
};

hdrs syn_headers(u32 seq) {
  hdrs h = {};
  h.iph.saddr = ip(10, 1, 1, 2);
  h.iph.daddr = ip(10, 1, 1, 1);
  h.th.source = tcp_swab16(40000);
  h.th.dest = tcp_swab16(80);
  h.th.seq = tcp_swab32(seq);
  return h;
}

// A cookie has room only for an index into four segment sizes: 536, 1300, 1440 and 1460. The
// peer's MSS is rounded down to one of them, so 1400 becomes 1300 and 9000 becomes 1460. 500 is
// below them all and gets the smallest, 536.
void t_cookie_encoding(struct ktest *t) {
  const struct {
    u16 mss, class_mss;
  } cases[] = {{1400, 1300}, {1452, 1440}, {9000, 1460}, {500, 536}, {536, 536}, {1300, 1300}, {1460, 1460}};
  for (const auto &c : cases) {
    hdrs syn = syn_headers(123456);
    u16 mss = c.mss;
    // `mss` goes in as the peer's value and comes back as the size the cookie stands for.
    u32 cookie = __cookie_v4_init_sequence(&syn.iph, &syn.th, &mss);
    KT_EXPECT_EQ(t, mss, c.class_mss);
    // The ACK: its sequence is the SYN's + 1, its acknowledgment the cookie + 1.
    hdrs ack = syn_headers(123457);
    KT_EXPECT_EQ(t, __cookie_v4_check(&ack.iph, &ack.th, cookie), (int)c.class_mss);
    // The four sizes take indexes 0 to 3, so adding 4 decodes to an index past the table, and the
    // check answers 0.
    KT_EXPECT_EQ(t, __cookie_v4_check(&ack.iph, &ack.th, cookie + 4), 0);
    // Two minutes old: the counter in the top byte is 2 behind.
    KT_EXPECT_EQ(t, __cookie_v4_check(&ack.iph, &ack.th, cookie - (2u << 24)), 0);
    hdrs other = ack;
    // The port is part of what the cookie proves: one made for port 40000 must fail for 40001.
    other.th.source = tcp_swab16(40001);
    KT_EXPECT_EQ(t, __cookie_v4_check(&other.iph, &other.th, cookie), 0);
  }
}

// The low 6 bits of the timestamp remember the SYN's options: bits 0 to 3 the window shift, with
// 15 for no scaling, bit 4 SACK and bit 5 ECN. A shift of 7 with SACK is 0x07 + 0x10 = 0x17, and
// no scaling with SACK and ECN is 0x3F.
void t_cookie_timestamps(struct ktest *t) {
  const struct {
    bool wscale_ok, sack, ecn;
    u8 wscale;
    u32 low_bits;
  } cases[] = {{true, true, false, 7, 0x17}, {false, false, false, 0, 0x0F}, {false, true, true, 0, 0x3F},
               {true, false, false, 0, 0x00}};
  struct request_sock req = {};
  for (const auto &c : cases) {
    req.req_wscale_ok = c.wscale_ok;
    req.req_snd_wscale = c.wscale;
    req.req_sack_ok = c.sack;
    req.req_ecn_ok = c.ecn;
    u64 now = (u64)ktime_get();
    u32 ts = (u32)(cookie_init_timestamp(&req, now) / 1000000);
    KT_EXPECT_EQ(t, ts & 0x3F, c.low_bits);
    // Replacing the low bits must not give a time in the future, so a result past now goes back by
    // 64. At 0x1005 ms with option bits 0x17, 0x1017 would be too late and 0x0FD7 is used, 46 ms
    // behind. The next check bounds the lag below 128 ms.
    KT_EXPECT_LE(t, ts, (u32)(now / 1000000));
    KT_EXPECT_GT(t, ts + 128, (u32)(now / 1000000));
  }
  // Decoding the echoed timestamp against the settings.
  struct tcp_net_settings *tn = tcp_net(&init_net);
  // The setting belongs to the namespace all cases share, so it is saved here and restored right
  // after the refusal below.
  int sack = tn->tcp_sack;
  struct tcp_options_received opt = {};
  opt.saw_tstamp = 1;
  opt.rcv_tsecr = 0x1000 | 0x17;
  KT_EXPECT_TRUE(t, cookie_timestamp_decode(&init_net, &opt));
  KT_EXPECT_TRUE(t, opt.sack_ok != 0);
  KT_EXPECT_EQ(t, opt.wscale_ok, 1);
  KT_EXPECT_EQ(t, opt.snd_wscale, 7);
  tn->tcp_sack = 0;
  opt = {};
  opt.saw_tstamp = 1;
  opt.rcv_tsecr = 0x1017;
  // The echo has the SACK bit set, but this host no longer offers SACK, so it cannot have sent
  // such a timestamp.
  KT_EXPECT_FALSE(t, cookie_timestamp_decode(&init_net, &opt));
  tn->tcp_sack = sack;
  opt = {};
  opt.saw_tstamp = 1;
  opt.rcv_tsecr = 0x100F;
  KT_EXPECT_TRUE(t, cookie_timestamp_decode(&init_net, &opt));
  KT_EXPECT_EQ(t, opt.wscale_ok, 0);
  opt = {};
  opt.sack_ok = 1;
  opt.wscale_ok = 1;
  // Without a timestamp nothing of the SYN's options was remembered. Decoding still succeeds, but
  // it must clear the SACK and scaling flags set above.
  KT_EXPECT_TRUE(t, cookie_timestamp_decode(&init_net, &opt));
  KT_EXPECT_EQ(t, opt.sack_ok, 0);
  KT_EXPECT_EQ(t, opt.wscale_ok, 0);
  // ECN only with bit 5.
  opt.rcv_tsecr = 0x20;
  // The bit alone is not enough: with no route given, the answer follows the namespace's ECN
  // setting.
  KT_EXPECT_EQ(t, cookie_ecn_ok(&opt, &init_net, nullptr), tn->tcp_ecn != 0);
  opt.rcv_tsecr = 0;
  KT_EXPECT_FALSE(t, cookie_ecn_ok(&opt, &init_net, nullptr));
}

// A closed socket with the addresses and route of a connection to 10.1.1.peer.
struct socket *routed_socket(u8 peer) {
  struct socket *sock = tcp_socket();
  if (!sock) return nullptr;
  struct sock *sk = sock->sk;
  sk->common.bound_addr = ip(10, 1, 1, 1);
  sk->common.dest_addr = ip(10, 1, 1, peer);
  struct ipv4_flow_key fl = {};
  fl.destination = sk->common.dest_addr;
  struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
  if (IS_ERR(rt)) {
    sock_release(sock);
    return nullptr;
  }
  // The socket takes over the reference from the lookup, and releasing the socket drops it.
  sk->dst_cache = &rt->dst;
  return sock;
}

// Sockets to one peer share a cache entry, so each part builds on what the one before stored: a
// first connection leaves an RTT, a second is seeded from it and then makes the cache forget it.
// The IPv6 part stores under its own address.
void t_metrics(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  // The slot: the remote address mixed with the namespace, multiplied, top bits.
  unsigned int slots = tcp_metrics_slots(), log = 0;
  while ((1u << log) < slots) log++;
  __be32 a = ip(10, 1, 1, 9);
  u32 h = ((u32)a ^ init_net.hash_mix) * 0x61c88647u;
  // With a single slot `log` is 0, and shifting a 32-bit value by 32 is undefined, so slot 0 is
  // given directly.
  KT_EXPECT_EQ(t, tcp_metrics_slot_of(a, &init_net), log ? h >> (32 - log) : 0u);
  // A stored RTT of 100 ms sets the first timeout of a connection that measured less.
  struct socket *s1 = routed_socket(9);
  KT_ASSERT_TRUE(t, s1 != nullptr);
  // srtt_us holds eight times the RTT in microseconds: 800000 is 100 ms, and the 80000 of the
  // second socket is 10 ms.
  tcp_sk(s1->sk)->srtt_us = 800000;
  tcp_sk(s1->sk)->mdev_us = 1000;
  tcp_update_metrics(s1->sk);
  sock_release(s1);
  struct socket *s2 = routed_socket(9);
  KT_ASSERT_TRUE(t, s2 != nullptr);
  tcp_sk(s2->sk)->srtt_us = 80000;
  tcp_init_metrics(s2->sk);
  // In ticks of 10 ms: the stored 100 ms plus a 200 ms margin is 300 ms. The socket's own 10 ms
  // sample would have given less.
  KT_EXPECT_EQ(t, inet_csk(s2->sk)->rto, 30u);
  // A backed-off connection forgets the RTT: the next one without a sample waits 3 s.
  inet_csk(s2->sk)->backoff = 1;
  tcp_update_metrics(s2->sk);
  // Cleared along with the sample, so that the same socket stands in for the next, fresh
  // connection.
  inet_csk(s2->sk)->backoff = 0;
  tcp_sk(s2->sk)->srtt_us = 0;
  tcp_init_metrics(s2->sk);
  KT_EXPECT_EQ(t, inet_csk(s2->sk)->rto, 300u);
  KT_EXPECT_EQ(t, tcp_sk(s2->sk)->mdev_us, 3000000u);
  // The Fast Open record: cookie and MSS come back as stored.
  struct fastopen_cookie foc = {};
  foc.len = 8;
  memcpy(foc.val, "cookie!!", 8);
  tcp_fastopen_cache_set(s2->sk, 1300, &foc, false, 0);
  struct fastopen_cookie got = {};
  u16 mss = 0;
  tcp_fastopen_cache_get(s2->sk, &mss, &got);
  KT_EXPECT_EQ(t, mss, 1300);
  KT_EXPECT_EQ(t, got.len, 8);
  KT_EXPECT_MEMEQ(t, got.val, "cookie!!", 8);
  sock_release(s2);
  // With one slot, a chain of six takes no seventh peer: the oldest entry is reused.
  if (slots == 1) {
    // Seven new peers, 20 to 26, all fall into the one slot, which already holds peer 9. The
    // length must still stop at six.
    for (u8 peer = 20; peer < 27; peer++) {
      struct socket *s = routed_socket(peer);
      KT_ASSERT_TRUE(t, s != nullptr);
      tcp_fastopen_cache_set(s->sk, 1000, &foc, false, 0);
      sock_release(s);
    }
    KT_EXPECT_EQ(t, tcp_metrics_chain_length(0), 6u);
  }
  // An IPv6 peer: a request from it is proven by what an IPv6 connection to it stored.
  {
    static const u8 local6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const u8 peer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    struct socket *s4 = routed_socket(9), *s6 = nullptr;
    KT_ASSERT_TRUE(t, s4 != nullptr);
    KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET6, SOCK_STREAM, 0, &s6), 0);
    struct sock *sk6 = s6->sk;
    memcpy(sk6->common.v6_bound_addr, local6, 16);
    memcpy(sk6->common.v6_dest_addr, peer6, 16);
    // The metrics only read the route's own values: the IPv4 one serves.
    sk6->dst_cache = s4->sk->dst_cache;
    // The route reference has moved to the IPv6 socket. Leaving the pointer here as well would
    // drop it twice when both sockets are released.
    s4->sk->dst_cache = nullptr;
    tcp_sk(sk6)->srtt_us = 800000;
    tcp_update_metrics(sk6);
    auto *req = (struct request_sock *)kzalloc(sizeof(struct request_sock), GFP_KERNEL);
    KT_ASSERT_TRUE(t, req != nullptr);
    req->common.net = &init_net;
    req->common.family = AF_INET6;
    memcpy(req->common.v6_bound_addr, local6, 16);
    memcpy(req->common.v6_dest_addr, peer6, 16);
    KT_EXPECT_TRUE(t, tcp_peer_is_proven(req, sk6->dst_cache));
    // The neighbouring address has no stored entry, so the answer must turn to false with
    // everything else unchanged.
    req->common.v6_dest_addr[15] = 3;
    KT_EXPECT_FALSE(t, tcp_peer_is_proven(req, sk6->dst_cache));
    kfree(req);
    sock_release(s6);
    sock_release(s4);
  }
  // Comes last, after the sockets that hold routes over the device have been released.
  dev_test::tst_destroy(dev);
}

// Covers keys, cookies, the pause after blackholes and its end. A null socket means the
// namespace's own keys. The namespace counters and the timeout are shared with other cases, so
// they go back to 0 at the end.
void t_fastopen_keys(struct ktest *t) {
  u8 primary[16], backup[16], out[32];
  for (int i = 0; i < 16; i++) {
    primary[i] = (u8)i;
    // Gives 0xF0 to 0xFF against 0x00 to 0x0F above, so swapped or mixed keys cannot compare
    // equal.
    backup[i] = (u8)(0xF0 | i);
  }
  KT_ASSERT_EQ(t, tcp_fastopen_set_keys(&init_net, nullptr, primary, backup), 0);
  KT_EXPECT_EQ(t, tcp_fastopen_get_keys(&init_net, nullptr, out), 2);
  KT_EXPECT_MEMEQ(t, out, primary, 16);
  KT_EXPECT_MEMEQ(t, out + 16, backup, 16);
  // TCP_FASTOPEN_KEY gives the socket keys of its own and leaves the namespace's alone.
  struct socket *keyed = tcp_socket();
  KT_ASSERT_TRUE(t, keyed != nullptr);
  u8 own[16];
  memset(own, 0x55, sizeof(own));
  KT_EXPECT_EQ(t, set_bytes(keyed->sk, TCP_FASTOPEN_KEY, own, 16), 0);
  // The count is 1 because the option was given 16 bytes: a primary key without a backup.
  KT_EXPECT_EQ(t, tcp_fastopen_get_keys(&init_net, inet_csk(keyed->sk), out), 1);
  KT_EXPECT_MEMEQ(t, out, own, 16);
  KT_EXPECT_EQ(t, tcp_fastopen_get_keys(&init_net, nullptr, out), 2);
  KT_EXPECT_MEMEQ(t, out, primary, 16);
  sock_release(keyed);
  // Cookies: 8 bytes, one per key, the same for the same addresses.
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  ipv4_test::packet_shape p = {ip(10, 1, 1, 2), ip(10, 1, 1, 1)};
  struct skbuff *skb = ipv4_test::ipv4_packet(dev, p);
  KT_ASSERT_TRUE(t, skb != nullptr);
  siphash_key_t k0 = {}, k1 = {};
  k1.key[0] = 1;
  struct fastopen_cookie a = {}, b = {}, other = {};
  KT_EXPECT_TRUE(t, tcp_fastopen_cookie_gen(&k0, skb, &a));
  KT_EXPECT_TRUE(t, tcp_fastopen_cookie_gen(&k0, skb, &b));
  KT_EXPECT_TRUE(t, tcp_fastopen_cookie_gen(&k1, skb, &other));
  KT_EXPECT_EQ(t, a.len, 8);
  KT_EXPECT_MEMEQ(t, a.val, b.val, 8);
  // Same packet, different key: the cookie must depend on the key as well as on the addresses.
  KT_EXPECT_TRUE(t, memcmp(a.val, other.val, 8) != 0);
  kfree_skb(skb);
  dev_test::tst_destroy(dev);
  // Blackhole back-off: T * 2^(n-1) seconds, at most 64 T.
  struct socket *sock = tcp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const struct {
    int timeout, notes;
    // In ticks, so 360000 is one timeout T of 3600 seconds. Three notes pause for 4 T, tested 100
    // ticks either side of the limit, which leaves room for ticks that pass during the run. Seven
    // notes give 64 T, so 63 T is still paused. Nine would give 256 T uncapped, so being free just
    // after 64 T shows the cap. A timeout or count of 0 means no pause.
    unsigned long ago;
    bool paused;
  } cases[] = {{0, 3, 0, false},          {3600, 3, 0, true},        {3600, 3, 4 * 360000 - 100, true},
               {3600, 3, 4 * 360000 + 100, false}, {3600, 7, 63 * 360000, true}, {3600, 9, 64 * 360000 + 100, false},
               {3600, 0, 0, false}};
  for (const auto &c : cases) {
    tn->tcp_fastopen_blackhole_timeout_sec = c.timeout;
    atomic_set(&tn->tfo_active_disable_times, c.notes);
    tn->tfo_active_disable_stamp = jiffies - c.ago;
    KT_EXPECT_EQ(t, tcp_fastopen_paused(sock->sk), c.paused);
  }
  // A Fast Open connection that got data ends the back-off at its close,
  // unless its route went through a loopback device.
  struct route_dst via_lo = {};
  via_lo.dev = init_net.loopback_dev;
  const struct {
    const char *name;
    struct route_dst *dst;
    // Notes remaining after the check: 0 when the back-off was ended, 3 when it was left alone.
    int left;
  } ends[] = {{"no route", nullptr, 0}, {"route through lo", &via_lo, 3}};
  struct tcp_sock *tp = tcp_sk(sock->sk);
  for (const auto &e : ends) {
    tn->tcp_fastopen_blackhole_timeout_sec = 3600;
    atomic_set(&tn->tfo_active_disable_times, 3);
    tp->syn_fastopen = 1;
    tp->syn_fastopen_ch = 1;
    tp->data_segs_in = 1;
    sock->sk->dst_cache = e.dst;
    tcp_fastopen_ooo_fin_check(sock->sk);
    // via_lo lives on the stack and carries no reference of the socket's, so it must be detached
    // before the socket is released.
    sock->sk->dst_cache = nullptr;
    if (!KT_EXPECT_EQ(t, atomic_read(&tn->tfo_active_disable_times), e.left)) KT_FAIL(t, "%s", e.name);
  }
  tp->syn_fastopen = tp->syn_fastopen_ch = 0;
  tp->data_segs_in = 0;
  tn->tcp_fastopen_blackhole_timeout_sec = 0;
  atomic_set(&tn->tfo_active_disable_times, 0);
  sock_release(sock);
}

// A struct-ops value of tcp_congestion_ops: what each member accepts, and the verifier's view of the connection.
void t_bpf_congestion(struct ktest *t) {
  struct tcp_congestion_ops user = {}, kernel = {};
  // In the value from user space a program member holds a file descriptor where the kernel has a
  // function pointer. The number is therefore copied in by offset, as its type does not fit the
  // member.
  auto set_prog = [&](size_t off, u32 fd) { memcpy((u8 *)&user + off, &fd, sizeof(fd)); };
  strscpy(user.name, "kt_bpf_cc", sizeof(user.name));
  user.flags = TCP_CONG_NEEDS_ECN;
  // A result of 1 means the member was checked and copied here. 0, as for the programs below,
  // leaves it to the caller, and a negative value refuses it.
  KT_EXPECT_EQ(t, bpf_tcp_ca_init_member(BPF_CA_FLAGS, &kernel, &user), 1);
  KT_EXPECT_EQ(t, kernel.flags, TCP_CONG_NEEDS_ECN);
  user.flags = 0x4;
  KT_EXPECT_EQ(t, bpf_tcp_ca_init_member(BPF_CA_FLAGS, &kernel, &user), -EINVAL);
  KT_EXPECT_EQ(t, bpf_tcp_ca_init_member(BPF_CA_NAME, &kernel, &user), 1);
  KT_EXPECT_STREQ(t, kernel.name, "kt_bpf_cc");
  KT_EXPECT_TRUE(t, kernel.owner == TCP_CA_OWNER_BPF);
  const struct {
    const char *name;
    // A name already registered is refused, as is an empty one. Letters, digits, dots and
    // underscores pass, but a hyphen does not.
    int ret;
  } names[] = {{"reno", -EEXIST}, {"", -EINVAL}, {"bad-name", -EINVAL}, {"a.b_c9", 1}};
  for (const auto &n : names) {
    memset(user.name, 0, sizeof(user.name));
    strscpy(user.name, n.name, sizeof(user.name));
    KT_EXPECT_EQ(t, bpf_tcp_ca_init_member(BPF_CA_NAME, &kernel, &user), n.ret);
  }
  // Fills the array to its last byte, leaving no terminator, so the name must be refused rather
  // than read past its end.
  memset(user.name, 'a', sizeof(user.name));
  KT_EXPECT_EQ(t, bpf_tcp_ca_init_member(BPF_CA_NAME, &kernel, &user), -EINVAL);
  // Required programs: ssthresh, cong_avoid, undo_cwnd; get_info is refused at the member check.
  KT_EXPECT_EQ(t, bpf_tcp_ca_init_member(BPF_CA_SSTHRESH, &kernel, &user), -EINVAL);
  set_prog(__builtin_offsetof(struct tcp_congestion_ops, ssthresh), 5);
  // With a descriptor set the required member passes, while init on the next line passes without
  // one because it is optional.
  KT_EXPECT_EQ(t, bpf_tcp_ca_init_member(BPF_CA_SSTHRESH, &kernel, &user), 0);
  KT_EXPECT_EQ(t, bpf_tcp_ca_init_member(BPF_CA_INIT, &kernel, &user), 0);
  KT_EXPECT_EQ(t, bpf_tcp_ca_check_member(BPF_CA_GET_INFO), -ENOTSUPP);
  KT_EXPECT_EQ(t, bpf_tcp_ca_check_member(BPF_CA_CONG_AVOID), 0);
  KT_EXPECT_EQ(t, bpf_tcp_ca_init(), -EINVAL);
  // Writes: only the listed fields, within their size.
  struct verify_log log = {};
  // The kernel-log level keeps the last line in the record.
  log.level = LOG_LEVEL_KERNEL;
  int cwnd = (int)__builtin_offsetof(struct tcp_sock, snd_cwnd);
  int rcv_wnd = (int)__builtin_offsetof(struct tcp_sock, rcv_wnd);
  int ca = (int)__builtin_offsetof(struct tcp_sock, csk.ca_private);
  KT_EXPECT_EQ(t, bpf_tcp_ca_struct_access(&log, true, cwnd, 4, true), 0);
  // Writes 8 bytes ending 58 bytes into the algorithm's private area, which fits. The later
  // attempt at 100 would end at 108, past the area.
  KT_EXPECT_EQ(t, bpf_tcp_ca_struct_access(&log, true, ca + 50, 8, true), 0);
  KT_EXPECT_EQ(t, bpf_tcp_ca_struct_access(&log, true, rcv_wnd, 4, false), 0);
  // snd_cwnd has 4 bytes, so an 8-byte write would spill into the member after it. The expected
  // message is built from the offset, so it stays right when the structure's layout changes.
  KT_EXPECT_EQ(t, bpf_tcp_ca_struct_access(&log, true, cwnd, 8, true), -EACCES);
  char want[128];
  snprintf(want, sizeof(want), "write access at off %d with size %d beyond the member of tcp_sock ended at %u\n",
           cwnd, 8, (unsigned int)(cwnd + 4));
  KT_EXPECT_STREQ(t, log.line_buf, want);
  KT_EXPECT_EQ(t, bpf_tcp_ca_struct_access(&log, true, rcv_wnd, 4, true), -EACCES);
  snprintf(want, sizeof(want), "no write support to tcp_sock at off %d\n", rcv_wnd);
  KT_EXPECT_STREQ(t, log.line_buf, want);
  // The flag says that the object is not a tcp_sock, and then even a small write is refused.
  KT_EXPECT_EQ(t, bpf_tcp_ca_struct_access(&log, false, 0, 4, true), -EACCES);
  KT_EXPECT_STREQ(t, log.line_buf, "only read is supported\n");
  KT_EXPECT_EQ(t, bpf_tcp_ca_struct_access(&log, true, ca + 100, 8, true), -EACCES);
  // Context: reads of the twelve arguments, aligned.
  KT_EXPECT_TRUE(t, bpf_tcp_ca_is_valid_access(8, 8, false));
  // Twelve arguments of 8 bytes take up offsets 0 to 95, so 96 is the first past the end. The next
  // two are refused for being misaligned and for writing.
  KT_EXPECT_FALSE(t, bpf_tcp_ca_is_valid_access(96, 8, false));
  KT_EXPECT_FALSE(t, bpf_tcp_ca_is_valid_access(4, 8, false));
  KT_EXPECT_FALSE(t, bpf_tcp_ca_is_valid_access(8, 8, true));
  KT_EXPECT_TRUE(t, bpf_tcp_ca_helper_allowed(116));
  KT_EXPECT_FALSE(t, bpf_tcp_ca_helper_allowed(1));
}

// A hook rewrote a local packet: it is routed again by its new header, and
// through the IPsec lookup with its socket.
void t_reroute(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  const struct {
    __be32 saddr, daddr;
    // The second row's source is outside the device's 10.1.1 addresses, as after a hook rewrote
    // it, and must still find a route.
    int ret;
  } cases[] = {{ip(10, 1, 1, 1), ip(10, 1, 1, 7), 0}, {ip(192, 0, 2, 9), ip(10, 1, 1, 8), 0}};
  for (const auto &c : cases) {
    ipv4_test::packet_shape p = {c.saddr, c.daddr};
    struct skbuff *skb = ipv4_test::ipv4_packet(dev, p);
    KT_ASSERT_TRUE(t, skb != nullptr);
    KT_EXPECT_EQ(t, ip_route_me_harder(&init_net, nullptr, skb, 0), c.ret);
    KT_EXPECT_TRUE(t, skb_dst(skb) && skb_dst(skb)->dev == dev);
    kfree_skb(skb);
  }
  // The IPsec lookup of the new route takes the socket's own output policy (here one that blocks),
  // though the namespace holds no policy of its own.
  struct socket *sock = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 17, &sock), 0);
  xfrm_policy *pol = xfrm_policy_alloc(&init_net, GFP_KERNEL);
  KT_ASSERT_TRUE(t, pol != nullptr);
  pol->selector.family = XFRM_AF_INET;
  pol->family = XFRM_AF_INET;
  pol->action = XFRM_POLICY_BLOCK;
  socket_policy_insert(sock->sk, XFRM_POLICY_OUT, pol);
  // Drops only the reference from the allocation. The socket keeps its own from the insert, so the
  // policy lasts until the socket is released.
  xfrm_pol_put(pol);
  {
    ipv4_test::packet_shape p = {ip(10, 1, 1, 1), ip(10, 1, 1, 7)};
    struct skbuff *skb = ipv4_test::ipv4_packet(dev, p);
    KT_ASSERT_TRUE(t, skb != nullptr);
    KT_EXPECT_EQ(t, ip_route_me_harder(&init_net, sock->sk, skb, 0), -EPERM);
    kfree_skb(skb);
  }
  sock_release(sock);
  // Without any policy, a namespace whose output default blocks still refuses the new route.
  {
    u8 *def = &ipsec_net(&init_net)->default_policy[XFRM_POLICY_OUT];
    const u8 saved = *def;
    *def = XFRM_POLICY_BLOCK;
    ipv4_test::packet_shape p = {ip(10, 1, 1, 1), ip(10, 1, 1, 7)};
    struct skbuff *skb = ipv4_test::ipv4_packet(dev, p);
    // The result is held back and checked only after the default is restored. An assertion that
    // left the function here would keep the shared namespace blocking output for later cases.
    int ret = skb ? ip_route_me_harder(&init_net, nullptr, skb, 0) : -ENOMEM;
    *def = saved;
    if (skb) kfree_skb(skb);
    KT_EXPECT_EQ(t, ret, -EPERM);
  }
  struct ipv4_flow_key fl = {};
  fl.destination = ip(10, 1, 1, 9);
  struct route_dst *dst = nullptr;
  KT_EXPECT_EQ(t, nf_ip_route(&init_net, &dst, &fl, false), 0);
  KT_EXPECT_TRUE(t, dst && dst->dev == dev);
  // The lookup handed over a reference, which must go before the device is destroyed.
  dst_release(dst);
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_option_table),      KTEST_CASE(t_defer_accept),    KTEST_CASE(t_repair),
    KTEST_CASE(t_info),              KTEST_CASE(t_congestion_and_ulp), KTEST_CASE(t_cookie_encoding),
    KTEST_CASE(t_cookie_timestamps), KTEST_CASE(t_metrics),         KTEST_CASE(t_fastopen_keys),
    KTEST_CASE(t_bpf_congestion),    KTEST_CASE(t_reroute),
};

} // namespace

KTEST_SUITE(tcp_options, cases);
// Runs the suite again with a metrics table of one slot, which makes t_metrics take its
// chain-length branch and the single-slot side of its slot check.
KTEST_CONFIG(tcp_options, "onemslot", "", "tcpmhash_entries=1");
