// Socket diagnostics: netlink unit 4, through which tools list sockets
// with their state and memory, destroy them, and hear of TCP and UDP
// sockets being destroyed.  The core dispatches requests to handlers
// registered per address family and offers them cookies, memory and
// filter descriptions.
#pragma once

#include "net/netlink.h"
#include "nolvo/socket.h"
#include "nolvo/types.h"

struct sock;

// Message types.
inline constexpr u16 TCPDIAG_GETSOCK = 18;
inline constexpr u16 DCCPDIAG_GETSOCK = 19;
inline constexpr u16 SOCK_DIAG_BY_FAMILY = 20;
inline constexpr u16 SOCK_DESTROY = 21;

// The start of every request's payload.
struct sock_diag_req {
  u8 family;
  u8 protocol;
};
static_assert(sizeof(struct sock_diag_req) == 2, "wire format");

// Groups of destroy notices.
enum : unsigned int {
  SKNLGRP_NONE = 0,
  SKNLGRP_INET_TCP_DESTROY = 1,
  SKNLGRP_INET_UDP_DESTROY = 2,
  SKNLGRP_INET6_TCP_DESTROY = 3,
  SKNLGRP_INET6_UDP_DESTROY = 4,
  SKNLGRP_MAX = 4,
};

// The size of the buffer a destroy notice is built in.
inline constexpr u32 SOCK_DIAG_NOTICE_SIZE = 332;
// A cookie pair of two all-ones words names no cookie.
inline constexpr u32 INET_DIAG_NOCOOKIE = 0xffffffffu;

struct diag_family_handler {
  u8 family;
  int (*dump)(struct skbuff *skb, struct nlmsg_header *nlh);
  int (*get_info)(struct skbuff *skb, struct sock *sk);
  int (*destroy)(struct skbuff *skb, struct nlmsg_header *nlh);
};

// 0, -EINVAL (family above 44) or -EBUSY (taken).
int sock_diag_register(const struct diag_family_handler *handler);
void sock_diag_unregister(const struct diag_family_handler *handler);
void sock_diag_register_inet_compat(int (*fn)(struct skbuff *skb, struct nlmsg_header *nlh));
void sock_diag_unregister_inet_compat(int (*fn)(struct skbuff *skb, struct nlmsg_header *nlh));

// 0 or -ESTALE; the pair is {low half, high half} of the sock's cookie.
int sock_diag_check_cookie(struct sock *sk, const u32 *cookie);
void sock_diag_save_cookie(struct sock *sk, u32 *cookie);
int sock_diag_put_meminfo(struct sock *sk, struct skbuff *skb, int attrtype);
int sock_diag_put_filterinfo(bool may_report, struct sock *sk, struct skbuff *skb, int attrtype);
int sock_diag_destroy(struct sock *sk, int err);
int sock_load_diag_module(int family, int protocol);
