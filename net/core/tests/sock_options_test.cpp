// The generic socket options: a refused timestamping request changes
// nothing, and the setters kernel users call have the options' effects
// (send time-outs by range, a receive buffer above "rmem_max", linger off,
// marks, device indexes and nanosecond receive stamps), and the privileged
// options ask only the caller's capability.
#include "sock_fixture.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"

using namespace sock_test;

namespace {

int set_int(struct socket *sock, int optname, int val) {
  struct sockopt_value v = {};
  v.kernel = &val;
  v.is_kernel = true;
  return sock_setsockopt(sock, SOL_SOCKET, optname, v, sizeof(val));
}

void t_refused_timestamping_keeps_key(struct ktest *t) {
  struct socket *sock = make(t);
  if (!sock) return;
  struct sock *sk = sock->sk;
  sk->tskey = 5;
  // Statistics without "timestamp only", asked together with a new id.
  KT_EXPECT_EQ(t, set_int(sock, 37, 0x1080), -EINVAL);
  KT_EXPECT_EQ(t, sk->tskey, 5u);
  KT_EXPECT_EQ(t, sk->tsflags, 0);
  KT_EXPECT_EQ(t, set_int(sock, 37, 0x1880), 0);
  KT_EXPECT_EQ(t, sk->tskey, 0u);
  KT_EXPECT_EQ(t, sk->tsflags, 0x1880);
  sock_release(sock);
}

void t_kernel_setters(struct ktest *t) {
  struct socket *sock = make(t);
  if (!sock) return;
  struct sock *sk = sock->sk;
  const struct {
    s64 secs;
    long want;
  } timeouts[] = {
      {1, 100}, {21474834, 2147483400}, {21474835, 0x7fffffff}, {0, 0x7fffffff}, {-3, 0x7fffffff},
  };
  for (auto &c : timeouts) {
    sock_set_sndtimeo(sk, c.secs);
    if (sk->send_timeout != c.want) KT_FAIL(t, "%lld s: send time-out %ld, want %ld", c.secs, sk->send_timeout, c.want);
  }
  // Beyond "rmem_max": the kernel setter has no such limit.
  sock_set_rcvbuf(sk, 1 << 20);
  KT_EXPECT_EQ(t, sk->recv_buf, 2 << 20);
  KT_EXPECT_TRUE(t, sk->user_locks & SOCK_RCVBUF_LOCK);
  sk->linger_time = 300;
  sock_no_linger(sk);
  KT_EXPECT_EQ(t, sk->linger_time, 0);
  KT_EXPECT_TRUE(t, sock_flag(sk, sk_flag::linger));
  sock_set_reuseaddr(sk);
  sock_set_reuseport(sk);
  KT_EXPECT_TRUE(t, sk->common.reuse && sk->common.reuseport);
  sock_set_priority(sk, 7);
  KT_EXPECT_EQ(t, sk->priority, 7u);
  sock_set_mark(sk, 9);
  KT_EXPECT_EQ(t, sk->mark, 9u);
  KT_EXPECT_EQ(t, sock_bindtoindex(sk, -1, true), -EINVAL);
  KT_EXPECT_EQ(t, sock_bindtoindex(sk, 0, true), 0);
  sock_enable_timestamps(sk);
  KT_EXPECT_TRUE(t, sock_flag(sk, sk_flag::rcv_tstamp) && sock_flag(sk, sk_flag::rcv_tstamp_ns));
  KT_EXPECT_TRUE(t, sock_flag(sk, sk_flag::timestamp));
  KT_EXPECT_FALSE(t, sock_flag(sk, sk_flag::tstamp_new));
  sock_release(sock);
}

// The options that need network administration ask the caller only: a
// capable caller sets them on a socket without a file (a kernel socket)
// too.
void t_privileged_options_ask_the_caller(struct ktest *t) {
  struct socket *sock = make(t);
  if (!sock) return;
  struct sock *sk = sock->sk;
  KT_ASSERT_TRUE(t, ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN));
  KT_EXPECT_EQ(t, set_int(sock, 12, 7), 0);
  KT_EXPECT_EQ(t, sk->priority, 7u);
  KT_EXPECT_EQ(t, set_int(sock, 36, 3), 0);
  KT_EXPECT_EQ(t, sk->mark, 3u);
  // Binding again once bound asks for raw network access.
  KT_EXPECT_EQ(t, set_int(sock, 62, 1), 0);
  KT_EXPECT_EQ(t, set_int(sock, 62, 0), 0);
  KT_EXPECT_EQ(t, sk->common.bound_ifindex, 0);
  sock_release(sock);
}

const struct ktest_case sock_options_cases[] = {
    KTEST_CASE(t_refused_timestamping_keeps_key),
    KTEST_CASE(t_kernel_setters),
    KTEST_CASE(t_privileged_options_ask_the_caller),
};

} // namespace

KTEST_SUITE(sock_options, sock_options_cases);
