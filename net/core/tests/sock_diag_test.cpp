// Tests of the socket-diagnostics core with a test IPv4 handler: its
// registration and refusals, requests routed to it, cookie checks, and the
// destroy notice of a UDP sock closed while a listener waits on its group.
#include "net/sock_diag.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "net/socket.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

namespace {

// One handler serves the tests: h_dump counts requests, h_info builds a notice of NOTICE_TYPE, and
// both tally in dlog, which a test clears before it counts. Acknowledgements and notices are both
// received into the shared buffer `in`, so a message must be examined before the next recv_one
// overwrites it. A test that registers the handler must unregister it before it ends, since a
// second registration for AF_INET gets -EBUSY.
constexpr u16 NOTICE_TYPE = 77;

struct diag_log {
  int dumps, infos;
} dlog;

int h_dump(struct skbuff *skb, struct nlmsg_header *nlh) {
  dlog.dumps++;
  return 0;
}

int h_info(struct skbuff *skb, struct sock *sk) {
  dlog.infos++;
  // The 4-byte payload carries the sock's protocol, which the listener checks; a null return means
  // the buffer has no room for it.
  struct nlmsg_header *nlh = nlmsg_put(skb, 0, 0, NOTICE_TYPE, 4, 0);
  if (!nlh) return -EMSGSIZE;
  *(u32 *)nlmsg_data(nlh) = sk->protocol;
  nlmsg_end(skb, nlh);
  return 0;
}

// The null last entry leaves the family without a destroy operation, which is what makes
// SOCK_DESTROY fail with -EOPNOTSUPP.
const struct diag_family_handler inet_handler = {AF_INET, h_dump, h_info, nullptr};

struct socket *diag_client(u32 groups) {
  struct socket *s;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_SOCK_DIAG, &s)) return nullptr;
  // groups is a bit mask: group n is bit n - 1, so group 2 is passed as 1 << 1 = 2, and 0 joins
  // none.
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, groups};
  if (kernel_bind(s, (struct sockaddr *)&a, sizeof(a))) {
    sock_release(s);
    return nullptr;
  }
  return s;
}

u8 in[1024] __aligned(4);

int recv_one(struct socket *s) {
  struct sock_msg msg = {};
  struct kvec v = {in, sizeof(in)};
  // MSG_DONTWAIT makes an empty queue return an error instead of blocking, which ends the loop in
  // ask and lets destroy_notice poll.
  return kernel_recvmsg(s, &msg, &v, 1, sizeof(in), MSG_DONTWAIT);
}

// Sends a request of type with {family, protocol}: the acknowledged error.
int ask(struct socket *s, u16 type, u16 flags, u8 family) {
  struct {
    struct nlmsg_header h;
    struct sock_diag_req r;
    // The header's length counts only the two request bytes, 16 + 2 = 18; the padding rounds what
    // is sent up to 20, a multiple of four.
    u8 pad[2];
  } q = {{NLMSG_HDRLEN + 2, type, (u16)(NLM_F_REQUEST | NLM_F_ACK | flags), 5, 0}, {family, 17}, {}};
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
  struct sock_msg msg = {};
  msg.name = &a;
  msg.namelen = sizeof(a);
  struct kvec v = {&q, sizeof(q)};
  // -1000 (not sent whole) and -1001 (no acknowledgement found) lie outside the errno range, so
  // neither can pass for an answer of the core.
  if (kernel_sendmsg(s, &msg, &v, 1, sizeof(q)) != (int)sizeof(q)) return -1000;
  for (int n; (n = recv_one(s)) > 0;) {
    auto *h = (struct nlmsg_header *)in;
    // A netlink acknowledgement is an error message whose error is 0, so success and refusal both
    // return here; other messages are skipped.
    if (h->type == NLMSG_ERROR) return ((struct nlmsg_error_record *)nlmsg_data(h))->error;
  }
  return -1001;
}

void handlers_and_requests(struct ktest *t) {
  KT_ASSERT_EQ(t, sock_diag_register(&inet_handler), 0);
  const struct diag_family_handler other = {AF_INET, h_dump, nullptr, nullptr};
  const struct diag_family_handler beyond = {AF_MAX, h_dump, nullptr, nullptr};
  KT_EXPECT_EQ(t, sock_diag_register(&other), -EBUSY);
  KT_EXPECT_EQ(t, sock_diag_register(&beyond), -EINVAL);
  struct socket *s = diag_client(0);
  KT_ASSERT_TRUE(t, s != nullptr);
  memset(&dlog, 0, sizeof(dlog));
  KT_EXPECT_EQ(t, ask(s, SOCK_DIAG_BY_FAMILY, 0, AF_INET), 0);
  KT_EXPECT_EQ(t, dlog.dumps, 1);
  KT_EXPECT_EQ(t, ask(s, SOCK_DESTROY, 0, AF_INET), -EOPNOTSUPP);  // the handler cannot destroy
  KT_EXPECT_EQ(t, ask(s, SOCK_DIAG_BY_FAMILY, 0, AF_INET6), -ENOENT);
  sock_diag_unregister(&inet_handler);
  KT_EXPECT_EQ(t, ask(s, SOCK_DIAG_BY_FAMILY, 0, AF_INET), -ENOENT);
  KT_EXPECT_EQ(t, dlog.dumps, 1);
  sock_release(s);
}

void cookies(struct ktest *t) {
  struct socket *s;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &s), 0);
  u32 saved[2];
  sock_diag_save_cookie(s->sk, saved);
  struct row {
    u32 lo, hi;
    int err;
  } rows[] = {
      {INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE, 0},
      {saved[0], saved[1], 0},
      {saved[0] + 1, saved[1], -ESTALE},
      {saved[0], saved[1] + 1, -ESTALE},
      {INET_DIAG_NOCOOKIE, saved[1], -ESTALE},
  };
  for (auto &r : rows) {
    u32 pair[2] = {r.lo, r.hi};
    KT_EXPECT_EQ(t, sock_diag_check_cookie(s->sk, pair), r.err);
  }
  sock_release(s);
}

// The notices of closed UDP socks: with a listener on group 2, after the handler built it; else none.
void destroy_notice(struct ktest *t) {
  KT_ASSERT_EQ(t, sock_diag_register(&inet_handler), 0);
  memset(&dlog, 0, sizeof(dlog));
  struct socket *udp;
  KT_ASSERT_EQ(t, sock_create(AF_INET, SOCK_DGRAM, 0, &udp), 0);
  sock_release(udp);
  // Without a listener the sock is destructed at once, the handler unasked.
  KT_EXPECT_EQ(t, dlog.infos, 0);

  struct socket *listener = diag_client(1u << (SKNLGRP_INET_UDP_DESTROY - 1));
  KT_ASSERT_TRUE(t, listener != nullptr);
  KT_ASSERT_EQ(t, sock_create(AF_INET, SOCK_DGRAM, 0, &udp), 0);
  sock_release(udp);
  int n = 0;
  // The notice may come after sock_release has returned, so this polls up to 200 times, 10 ms
  // apart, for about two seconds.
  for (int i = 0; i < 200 && n <= 0; i++) {
    n = recv_one(listener);
    if (n <= 0) msleep(10);
  }
  KT_ASSERT_TRUE(t, n > 0);
  auto *h = (struct nlmsg_header *)in;
  KT_EXPECT_EQ(t, h->type, NOTICE_TYPE);
  KT_EXPECT_EQ(t, *(u32 *)nlmsg_data(h), 17u);
  // The count was cleared before the first close, so 1 means only the close with a listener
  // reached h_info.
  KT_EXPECT_EQ(t, dlog.infos, 1);
  sock_release(listener);
  sock_diag_unregister(&inet_handler);
}

const struct ktest_case cases[] = {
    KTEST_CASE(handlers_and_requests),
    KTEST_CASE(cookies),
    KTEST_CASE(destroy_notice),
};

} // namespace

KTEST_SUITE(sock_diag, cases);
