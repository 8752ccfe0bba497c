// What the TCP socket tests share: a kernel TCP socket of init_net.
#pragma once

#include "net/net_namespace.h"
#include "net/socket.h"

namespace tcp_test {

// A fresh AF_INET stream socket, or null.
inline struct socket *tcp_socket() {
  struct socket *sock = nullptr;
  if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &sock)) return nullptr;
  return sock;
}

} // namespace tcp_test
