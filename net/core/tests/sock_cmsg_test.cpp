// Socket control messages: a short control buffer, the receive time-stamp
// types of each layout, a transmit report's option statistics, the
// send-side parser's refusals, the broken-pipe error of stream protocols,
// and the last packet's stamp before any packet.
#include "net/net_namespace.h"
#include "net/scm.h"
#include "net/sock.h"
#include "net/sock_cmsg.h"
#include "net/socket.h"
#include "net/stream.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/rcupdate.h"
#include "nolvo/uio.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/string.h"

// The system-wide receive-stamp switch of the device core.
bool net_timestamping_wanted(void);

namespace {

struct kmsg {
  alignas(4) u8 buf[128];
  struct sock_msg msg;
  kmsg(size_t room) : buf(), msg() {
    msg.control = buf;
    msg.control_is_user = false;
    msg.controllen = room;
  }
  const struct cmsg_header *first() const { return (const struct cmsg_header *)buf; }
};

struct socket *test_socket() {
  struct socket *s;
  return sock_create_kern(&init_net, AF_UNIX, SOCK_DGRAM, 0, &s) ? nullptr : s;
}

void t_short_control_buffer(struct ktest *t) {
  kmsg m(20);
  u8 data[16];
  memset(data, 0xab, sizeof(data));
  KT_EXPECT_EQ(t, put_cmsg(&m.msg, SOL_SOCKET, 35, 16, data), 0);
  KT_EXPECT_EQ(t, m.first()->len, 20u);
  KT_EXPECT_EQ(t, m.msg.flags & MSG_CTRUNC, MSG_CTRUNC);
  KT_EXPECT_EQ(t, m.msg.controllen, 0u);
  KT_EXPECT_EQ(t, m.buf[12 + 7], 0xab);
  KT_EXPECT_EQ(t, m.buf[20], 0);
  // No room for a header at all: only the flag.
  kmsg none(8);
  KT_EXPECT_EQ(t, put_cmsg(&none.msg, SOL_SOCKET, 35, 4, data), 0);
  KT_EXPECT_EQ(t, none.msg.flags & MSG_CTRUNC, MSG_CTRUNC);
  KT_EXPECT_EQ(t, none.buf[0], 0);
}

void t_receive_stamp_layouts(struct ktest *t) {
  struct socket *s = test_socket();
  KT_ASSERT_TRUE(t, s);
  struct sock *sk = s->sk;
  const struct {
    bool ns, layout_new;
    u16 tsflags;
    int type;
    u32 len;
  } rows[] = {
      {false, false, 0, 29, 12 + 8},  {true, false, 0, 35, 12 + 8},
      {false, true, 0, 63, 12 + 16},  {true, true, 0, 64, 12 + 16},
      {false, false, 0x10, 37, 12 + 24}, {false, true, 0x10, 65, 12 + 48},
  };
  for (auto &r : rows) {
    struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb);
    skb->timestamp = 1234567890123ull;
    sk->common.flags = 0;
    sk->tsflags = r.tsflags;
    if (!r.tsflags) sock_set_flag(sk, sk_flag::rcv_tstamp);
    if (r.ns) sock_set_flag(sk, sk_flag::rcv_tstamp_ns);
    if (r.layout_new) sock_set_flag(sk, sk_flag::tstamp_new);
    kmsg m(sizeof(m.buf));
    __sock_recv_timestamp(&m.msg, sk, skb);
    KT_EXPECT_EQ(t, m.first()->type, r.type);
    KT_EXPECT_EQ(t, m.first()->len, r.len);
    kfree_skb(skb);
  }
  // A software-stamped transmit report from the error queue: its data
  // follows as option statistics only when the report is marked so.
  const bool marks[] = {false, true};
  for (bool marked : marks) {
    struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb);
    memcpy(skb_put(skb, 8), "statsabc", 8);
    skb->timestamp = 1234567890123ull;
    skb->pkttype = 4;
    skb_err(skb)->has_opt_stats = marked;
    sk->common.flags = 0;
    sk->tsflags = 0x10;
    kmsg m(sizeof(m.buf));
    __sock_recv_timestamp(&m.msg, sk, skb);
    KT_EXPECT_EQ(t, m.first()->type, 37);
    const auto *next = (const struct cmsg_header *)(m.buf + 12 + 24);
    KT_EXPECT_EQ(t, next->type, marked ? 54 : 0);
    if (marked) {
      KT_EXPECT_EQ(t, next->len, 12u + 8);
      KT_EXPECT_MEMEQ(t, (const u8 *)next + 12, "statsabc", 8);
    }
    kfree_skb(skb);
  }
  sk->common.flags = 0;
  sk->tsflags = 0;
  sock_release(s);
}

void t_send_parser(struct ktest *t) {
  struct socket *s = test_socket();
  KT_ASSERT_TRUE(t, s);
  const struct {
    int type;
    u32 len;
    u32 value;
    int want;
  } rows[] = {
      {36, 16, 7, 0},          // mark
      {36, 15, 7, -EINVAL},
      {37, 16, 0x303, 0},      // time-stamping request
      {37, 16, 0x304, -EINVAL},
      {61, 20, 0, -EINVAL},    // transmit time without the option
      {0, 16, 0, -EINVAL},
      {1, 16, 0, 0},           // files: the local family's
      {2, 24, 0, 0},           // credentials: the same
  };
  for (auto &r : rows) {
    alignas(4) u8 buf[32] = {};
    struct cmsg_header h = {r.len, SOL_SOCKET, r.type};
    memcpy(buf, &h, sizeof(h));
    memcpy(buf + 12, &r.value, 4);
    struct sock_msg msg = {};
    msg.control = buf;
    msg.controllen = (r.len + 3) & ~3u;
    struct sock_send_params p = {0, 0, 0};
    int got = sock_cmsg_send(s->sk, &msg, &p);
    if (got != r.want) KT_FAIL(t, "type %d len %u: got %d, want %d", r.type, r.len, got, r.want);
    if (r.type == 36 && !got) KT_EXPECT_EQ(t, p.mark, 7u);
    if (r.type == 37 && !got) KT_EXPECT_EQ(t, p.tsflags, 0x303);
  }
  // A message longer than the control data is malformed.
  alignas(4) u8 bad[16] = {};
  struct cmsg_header h = {40, SOL_SOCKET, 36};
  memcpy(bad, &h, sizeof(h));
  struct sock_msg msg = {};
  msg.control = bad;
  msg.controllen = sizeof(bad);
  struct sock_send_params p = {0, 0, 0};
  KT_EXPECT_EQ(t, sock_cmsg_send(s->sk, &msg, &p), -EINVAL);
  sock_release(s);
}

void t_stream_error_and_stamp(struct ktest *t) {
  struct socket *s = test_socket();
  KT_ASSERT_TRUE(t, s);
  KT_EXPECT_EQ(t, sk_stream_error(s->sk, MSG_NOSIGNAL, -EPIPE), -EPIPE);
  KT_EXPECT_FALSE(t, task_signal_pending(current_task));
  WRITE_ONCE(s->sk->pending_error, ECONNRESET);
  KT_EXPECT_EQ(t, sk_stream_error(s->sk, MSG_NOSIGNAL, -EPIPE), -ECONNRESET);
  KT_EXPECT_EQ(t, sk_stream_error(s->sk, 0, -EAGAIN), -EAGAIN);
  // Before any packet there is no stamp (and nothing is written).
  KT_EXPECT_EQ(t, sock_gettstamp(s, nullptr, true, true), -ENOENT);
  sock_release(s);
}

// Asking an IPv4 socket for its last stamp counts it towards the switch
// once, and freeing the sock gives that count back; a sock that only set
// the bit would take another socket's count away when freed.
void t_stamp_request_counts(struct ktest *t) {
  struct socket *s, *other;
  KT_ASSERT_TRUE(t, !net_timestamping_wanted());
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &s), 0);
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &other), 0);
  KT_EXPECT_EQ(t, sock_gettstamp(s, nullptr, true, true), -ENOENT);
  KT_EXPECT_TRUE(t, net_timestamping_wanted());
  KT_EXPECT_EQ(t, sock_gettstamp(s, nullptr, true, true), -ENOENT);
  sock_release(s);
  rcu_barrier();
  KT_EXPECT_FALSE(t, net_timestamping_wanted());
  // Another socket's stamps are still taken after the first one went.
  sock_enable_timestamp(other->sk, sk_flag::timestamp);
  KT_EXPECT_TRUE(t, net_timestamping_wanted());
  sock_release(other);
  rcu_barrier();
  KT_EXPECT_FALSE(t, net_timestamping_wanted());
}

// An error-queue read with drop counts asked for: the error record fills
// the control block, so no drop count is read from it.
void t_errqueue_read_has_no_drop_count(struct ktest *t) {
  struct socket *s = test_socket();
  KT_ASSERT_TRUE(t, s);
  struct sock *sk = s->sk;
  struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb);
  memcpy(skb_put(skb, 8), "statsabc", 8);
  memset(skb->control_block, 0, sizeof(skb->control_block));
  skb_err(skb)->has_opt_stats = 1;
  skb_queue_tail(&sk->error_queue, skb);
  sock_set_flag(sk, sk_flag::rxq_ovfl);
  u8 data[8];
  struct kvec v = {data, sizeof(data)};
  kmsg m(sizeof(m.buf));
  iov_iter_kvec(&m.msg.iter, READ, &v, 1, sizeof(data));
  KT_EXPECT_EQ(t, sock_recv_errqueue(sk, &m.msg, sizeof(data), 0, 11), 8);
  KT_EXPECT_EQ(t, m.first()->type, 11);
  KT_EXPECT_EQ(t, m.first()->len, 12u + 16);
  const auto *next = (const struct cmsg_header *)(m.buf + 12 + 16);
  KT_EXPECT_EQ(t, next->len, 0u);
  sock_reset_flag(sk, sk_flag::rxq_ovfl);
  sock_release(s);
}

const struct ktest_case sock_cmsg_cases[] = {
    KTEST_CASE(t_short_control_buffer),
    KTEST_CASE(t_receive_stamp_layouts),
    KTEST_CASE(t_send_parser),
    KTEST_CASE(t_stream_error_and_stamp),
    KTEST_CASE(t_stamp_request_counts),
    KTEST_CASE(t_errqueue_read_has_no_drop_count),
};

} // namespace

KTEST_SUITE(sock_cmsg, sock_cmsg_cases);
