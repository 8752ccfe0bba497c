// Datagram receive helpers: peeking at offsets and at empty datagrams, not
// waiting, the wait's end on a closed stream sock, poll of a connecting
// sock, short copies with and without a hash, and the checksum copy.
#include "net/checksum.h"
#include "net/datagram.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "net/socket.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/poll.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"

namespace {

struct proto dgram_proto;

// A kernel sock of no family with an empty receive queue.
struct test_sock {
  struct sock *sk;
  test_sock() {
    dgram_proto.obj_size = sizeof(struct sock);
    sk = sk_alloc(&init_net, 0, GFP_KERNEL, &dgram_proto, 1);
    if (sk) sock_init_data(nullptr, sk);
  }
  ~test_sock() {
    if (!sk) return;
    skb_queue_purge(&sk->receive_queue);
    sock_put(sk);
  }
};

struct skbuff *queue_datagram(struct sock *sk, unsigned int len) {
  struct skbuff *skb = alloc_skb(len ? len : 1, GFP_KERNEL);
  if (!skb) return nullptr;
  memset(skb_put(skb, len), 0x5a, len);
  skb_queue_tail(&sk->receive_queue, skb);
  return skb;
}

// The queue position of a buffer, or -1.
int index_of(struct sock *sk, const struct skbuff *skb) {
  int i = 0;
  for (struct skbuff *p = sk->receive_queue.next; p != skb_queue_ring(&sk->receive_queue); p = p->next, i++)
    if (p == skb) return i;
  return -1;
}

// Peeks (or takes) once: the index of the buffer found (-1: none, with *err)
// and the offset left.
int try_once(struct sock *sk, unsigned int flags, int *off, int *err) {
  struct skbuff *last;
  *err = 0;
  struct skbuff *skb = __skb_try_recv_datagram(sk, &sk->receive_queue, flags, off, err, &last);
  if (!skb) return -1;
  int idx = index_of(sk, skb);
  if (flags & MSG_PEEK) {
    refcount_dec(&skb->refs);  // the peek's reference; the queue keeps the buffer
  } else {
    kfree_skb(skb);
    idx = 0;
  }
  return idx;
}

struct peek_case {
  const char *what;
  unsigned int lens[3];
  unsigned int nlens;
  struct {
    unsigned int flags;
    int off;       // in
    int index;     // the buffer found, -1 for none
    int off_left;  // out
  } steps[3];
  unsigned int nsteps;
};

const peek_case peek_cases[] = {
    {"offset 100 over 60 and 80", {60, 80}, 2, {{MSG_PEEK, 100, 1, 40}}, 1},
    {"offset past every buffer", {60, 80}, 2, {{MSG_PEEK, 140, -1, 140}}, 1},
    {"offset at a buffer's end", {60, 80}, 2, {{MSG_PEEK, 60, 1, 0}}, 1},
    {"no offset", {60, 80}, 2, {{MSG_PEEK, -1, 0, 0}}, 1},
    {"empty datagram: peeked once at 0, then skipped at 0, found without an offset",
     {0, 80},
     2,
     {{MSG_PEEK, 0, 0, 0}, {MSG_PEEK, 0, 1, 0}, {MSG_PEEK, -1, 0, 0}},
     3},
    {"a take ignores the offset", {60, 80}, 2, {{0, 100, 0, 0}}, 1},
};

void t_peek_table(struct ktest *t) {
  for (const auto &c : peek_cases) {
    test_sock ts;
    KT_ASSERT_TRUE(t, ts.sk);
    for (unsigned int i = 0; i < c.nlens; i++) KT_ASSERT_TRUE(t, queue_datagram(ts.sk, c.lens[i]));
    for (unsigned int s = 0; s < c.nsteps; s++) {
      int off = c.steps[s].off, err;
      int idx = try_once(ts.sk, c.steps[s].flags, &off, &err);
      bool ok = KT_EXPECT_EQ(t, idx, c.steps[s].index);
      if (idx >= 0) ok &= KT_EXPECT_EQ(t, off, c.steps[s].off_left);
      if (idx < 0) ok &= KT_EXPECT_EQ(t, err, -EAGAIN);
      if (!ok) ktest_note("%s, step %u", c.what, s);
    }
  }
}

// A receive with MSG_DONTWAIT finds nothing at once, whatever the timeout.
void t_no_wait(struct ktest *t) {
  test_sock ts;
  KT_ASSERT_TRUE(t, ts.sk);
  ts.sk->recv_timeout = MAX_SCHEDULE_TIMEOUT;
  int err = 0;
  KT_EXPECT_TRUE(t, skb_recv_datagram(ts.sk, 0, 1, &err) == nullptr);
  KT_EXPECT_EQ(t, err, -EAGAIN);
  int off = 0;
  KT_EXPECT_TRUE(t, __skb_recv_datagram(ts.sk, &ts.sk->receive_queue, MSG_DONTWAIT | MSG_PEEK, &off, &err) ==
                        nullptr);
  KT_EXPECT_EQ(t, err, -EAGAIN);
  // A pending error comes first, and only once.
  ts.sk->pending_error = ECONNREFUSED;
  KT_EXPECT_TRUE(t, skb_recv_datagram(ts.sk, 0, 1, &err) == nullptr);
  KT_EXPECT_EQ(t, err, -ECONNREFUSED);
  skb_recv_datagram(ts.sk, 0, 1, &err);
  KT_EXPECT_EQ(t, err, -EAGAIN);
}

// Waiting ends without sleeping: a stream sock that is not connected, a
// receive side shut down, and new data.
void t_wait_ends(struct ktest *t) {
  test_sock ts;
  KT_ASSERT_TRUE(t, ts.sk);
  struct sock *sk = ts.sk;
  long timeo = MAX_SCHEDULE_TIMEOUT;
  int err = 0;
  struct skbuff *last = sk->receive_queue.prev;
  sk->type = SOCK_STREAM;
  sk->common.state = TCP_CLOSE;
  KT_EXPECT_EQ(t, __skb_wait_for_more_packets(sk, &sk->receive_queue, &err, &timeo, last), -ENOTCONN);
  KT_EXPECT_EQ(t, err, -ENOTCONN);
  sk->shutdown = RCV_SHUTDOWN;
  err = 5;
  KT_EXPECT_EQ(t, __skb_wait_for_more_packets(sk, &sk->receive_queue, &err, &timeo, last), 1);
  KT_EXPECT_EQ(t, err, 0);
  sk->shutdown = 0;
  KT_ASSERT_TRUE(t, queue_datagram(sk, 10));
  KT_EXPECT_EQ(t, __skb_wait_for_more_packets(sk, &sk->receive_queue, &err, &timeo, last), 0);
  KT_EXPECT_EQ(t, timeo, MAX_SCHEDULE_TIMEOUT);
}

// A connecting stream sock is never writable; a connected one with room is.
void t_poll_connecting(struct ktest *t) {
  test_sock ts;
  KT_ASSERT_TRUE(t, ts.sk);
  struct socket sock = {};
  sock.sk = ts.sk;
  ts.sk->type = SOCK_STREAM;
  ts.sk->common.state = 2;  // connecting
  KT_EXPECT_EQ(t, datagram_poll(nullptr, &sock, nullptr) & POLLOUT, 0u);
  KT_ASSERT_TRUE(t, queue_datagram(ts.sk, 4));
  KT_EXPECT_EQ(t, datagram_poll(nullptr, &sock, nullptr), POLLIN | POLLRDNORM);
  ts.sk->common.state = TCP_ESTABLISHED;
  KT_EXPECT_EQ(t, datagram_poll(nullptr, &sock, nullptr), POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM | POLLWRBAND);
  ts.sk->shutdown = RCV_SHUTDOWN | SEND_SHUTDOWN;
  KT_EXPECT_EQ(t, datagram_poll(nullptr, &sock, nullptr) & (POLLHUP | POLLRDHUP), POLLHUP | POLLRDHUP);
}

unsigned int hashed;
void count_hash(void *, const void *, size_t len) { hashed += (unsigned int)len; }

// Running out of room is a fault only for the hashing copy; running past
// the data is always one; a fault rewinds the iterator.
void t_short_copies(struct ktest *t) {
  struct skbuff *skb = alloc_skb(100, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb);
  for (int i = 0; i < 100; i++) *skb_put(skb, 1) = (u8)i;
  static u8 out[200];
  struct kvec v = {out, 40};
  struct iov_iter it;
  iov_iter_kvec(&it, READ, &v, 1, 40);
  KT_EXPECT_EQ(t, skb_copy_datagram_iter(skb, 10, &it, 90), 0);
  KT_EXPECT_EQ(t, iov_iter_count(&it), 0u);
  KT_EXPECT_EQ(t, out[0], 10);

  struct datagram_hash_state hash = {count_hash, nullptr};
  hashed = 0;
  iov_iter_kvec(&it, READ, &v, 1, 40);
  KT_EXPECT_EQ(t, skb_copy_and_hash_datagram_iter(skb, 0, &it, 90, &hash), -EFAULT);
  KT_EXPECT_EQ(t, iov_iter_count(&it), 40u);
  KT_EXPECT_EQ(t, hashed, 40u);

  struct kvec big = {out, sizeof(out)};
  iov_iter_kvec(&it, READ, &big, 1, sizeof(out));
  KT_EXPECT_EQ(t, skb_copy_datagram_iter(skb, 50, &it, 80), -EFAULT);
  KT_EXPECT_EQ(t, iov_iter_count(&it), sizeof(out));
  kfree_skb(skb);
}

// The checksum copy: a good datagram copies its payload; a corrupted one
// gives -EINVAL and leaves the iterator where it started.
void t_checksum_copy(struct ktest *t) {
  u8 data[24];
  for (unsigned int i = 0; i < sizeof(data); i++) data[i] = (u8)(i * 7 + 1);
  data[6] = data[7] = 0;
  __sum16 sum = csum_fold(csum_partial(data, sizeof(data), 0));
  memcpy(&data[6], &sum, sizeof(sum));
  for (int corrupt = 0; corrupt < 2; corrupt++) {
    struct skbuff *skb = alloc_skb(sizeof(data), GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb);
    skb_put_data(skb, data, sizeof(data));
    if (corrupt) skb->data[12] ^= 0x40;
    skb->ip_summed = CHECKSUM_NONE;
    skb->csum = 0;
    static u8 out[64];
    memset(out, 0, sizeof(out));
    struct kvec v = {out, sizeof(out)};
    struct sock_msg msg = {};
    iov_iter_kvec(&msg.iter, READ, &v, 1, sizeof(out));
    int ret = skb_copy_and_csum_datagram_msg(skb, 8, &msg);
    if (corrupt) {
      KT_EXPECT_EQ(t, ret, -EINVAL);
      KT_EXPECT_EQ(t, iov_iter_count(&msg.iter), sizeof(out));
    } else {
      KT_EXPECT_EQ(t, ret, 0);
      KT_EXPECT_EQ(t, iov_iter_count(&msg.iter), sizeof(out) - 16);
      KT_EXPECT_MEMEQ(t, out, data + 8, 16);
    }
    kfree_skb(skb);
  }
}

// Dropping a peeked buffer that another reader already took gives -ENOENT.
void t_drop_peeked(struct ktest *t) {
  test_sock ts;
  KT_ASSERT_TRUE(t, ts.sk);
  KT_ASSERT_TRUE(t, queue_datagram(ts.sk, 20));
  int off = -1, err = 0;
  struct skbuff *last;
  struct skbuff *peeked = __skb_try_recv_datagram(ts.sk, &ts.sk->receive_queue, MSG_PEEK, &off, &err, &last);
  KT_ASSERT_TRUE(t, peeked);
  struct skbuff *taken = skb_recv_datagram(ts.sk, 0, 1, &err);
  KT_ASSERT_TRUE(t, taken == peeked);
  kfree_skb(taken);
  int drops = atomic_read(&ts.sk->drops);
  KT_EXPECT_EQ(t, skb_kill_datagram(ts.sk, peeked, MSG_PEEK), -ENOENT);
  KT_EXPECT_EQ(t, atomic_read(&ts.sk->drops), drops + 1);
}

const struct ktest_case datagram_cases[] = {
    KTEST_CASE(t_peek_table),    KTEST_CASE(t_no_wait),       KTEST_CASE(t_wait_ends),
    KTEST_CASE(t_poll_connecting), KTEST_CASE(t_short_copies), KTEST_CASE(t_checksum_copy),
    KTEST_CASE(t_drop_peeked),
};

} // namespace

KTEST_SUITE(datagram, datagram_cases);
