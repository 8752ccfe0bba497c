// What the input-policy suites of IPv4 and IPv6 share: kernel sockets of a
// family, sending over lo to an address, what a socket has queued, the
// datagram and connection each pass sends, and the record of what got
// through.
#pragma once

#include "../../core/tests/dev_fixture.h"
#include "net/net_namespace.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "nolvo/fcntl.h"
#include "nolvo/ktest.h"
#include "nolvo/uio.h"

namespace xfrm_input_test {

inline struct socket *kernel_socket(int family, int type, int protocol) {
  struct socket *sock = nullptr;
  if (sock_create_kern(&init_net, family, type, protocol, &sock)) return nullptr;
  return sock;
}

// Sends len bytes of buf on sock to the address `to` (tolen bytes) and lets
// lo deliver them: the send's result.
inline int send_drained(struct socket *sock, const void *to, int tolen, const void *buf, size_t len) {
  struct sock_msg msg = {};
  msg.name = (void *)to;
  msg.namelen = tolen;
  struct kvec v = {(void *)buf, len};
  int n = kernel_sendmsg(sock, &msg, &v, 1, len);
  dev_test::tst_drain();
  return n;
}

// The length of what is queued on sock (up to 256 bytes), without waiting.
inline int recv_nowait(struct socket *sock) {
  static u8 buf[256];
  struct sock_msg msg = {};
  struct kvec v = {buf, sizeof(buf)};
  return kernel_recvmsg(sock, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);
}

// A datagram from a fresh socket of family to one bound at `at`: whether
// it was read.
inline bool datagram_read(struct ktest *t, int family, const void *at, int len) {
  bool read = false;
  struct socket *rx = kernel_socket(family, SOCK_DGRAM, 17), *tx = kernel_socket(family, SOCK_DGRAM, 17);
  KT_EXPECT_TRUE(t, rx && tx);
  if (rx && tx) {
    KT_EXPECT_EQ(t, kernel_bind(rx, (struct sockaddr *)at, len), 0);
    KT_EXPECT_EQ(t, send_drained(tx, at, len, "datagram", 8), 8);
    read = recv_nowait(rx) == 8;
  }
  if (rx) sock_release(rx);
  if (tx) sock_release(tx);
  return read;
}

// A fresh socket of family connecting to a listener bound at `at`: whether
// its SYN was answered.
inline bool connection_made(struct ktest *t, int family, const void *at, int len) {
  bool made = false;
  struct socket *l = kernel_socket(family, SOCK_STREAM, 0), *c = kernel_socket(family, SOCK_STREAM, 0);
  KT_EXPECT_TRUE(t, l && c);
  if (l && c) {
    KT_EXPECT_EQ(t, kernel_bind(l, (struct sockaddr *)at, len), 0);
    KT_EXPECT_EQ(t, kernel_listen(l, 4), 0);
    kernel_connect(c, (struct sockaddr *)at, len, O_NONBLOCK);
    dev_test::tst_drain();
    made = c->sk->common.state == TCP_ESTABLISHED;
  }
  if (c) sock_release(c);
  if (l) sock_release(l);
  dev_test::tst_drain();
  return made;
}

// What got through in one pass over every kind of cleartext packet.
struct input_passed {
  bool echo_answered, udp_read, tcp_connected, raw_copy, unknown_answered;
};

// Every kind got through (all), or none did.
inline void expect_input_passed(struct ktest *t, const input_passed &p, bool all) {
  KT_EXPECT_EQ(t, p.echo_answered, all);
  KT_EXPECT_EQ(t, p.udp_read, all);
  KT_EXPECT_EQ(t, p.tcp_connected, all);
  KT_EXPECT_EQ(t, p.raw_copy, all);
  KT_EXPECT_EQ(t, p.unknown_answered, all);
}

}  // namespace xfrm_input_test
