// Services of later parts of the system that the socket layer calls:
// netfilter and packet-classifier start-up, IPv4 and IPv6 socket
// options, NAPI busy polling,
// diagnostics, port-reuse groups, BPF storage, receive time stamps,
// control groups, IPsec policies and TCP's buffers.  Declared here until
// their owners have headers of their own.
#pragma once

#include "nolvo/memcontrol.h"
#include "nolvo/compiler.h"
#include "nolvo/types.h"

#ifndef __user
#define __user
#endif

struct mem_cgroup;
struct net_namespace;
struct sk_filter;
struct skbuff;
struct sock;

// Start-up steps of the socket layer.
int netfilter_start(void);

// The IPv4 options and IPv6 transmit options a sock carries (bytes).
u32 ip_sock_options_len(const struct sock *sk);
u32 ipv6_sock_txoptions_len(const struct sock *sk);
// The multicast-loop flags of IPv4 and IPv6 socks.
bool inet_sk_mc_loop(const struct sock *sk);
bool inet6_sk_mc_loop(const struct sock *sk);



// Diagnostics listeners of destroy events (net/core/sock_diag.cpp).
bool sock_diag_has_destroy_listeners(const struct sock *sk);
void sock_diag_destroy_notice(struct sock *sk);

// BPF storage.
void sk_storage_release_all(struct sock *sk);
int sk_storage_copy_to_clone(const struct sock *sk, struct sock *newsk);

// Control-group data and the task's network class id (socket memory control: nolvo/memcontrol.h).
void cgroup_socket_data_attach(struct sock *sk);
void cgroup_socket_data_clone(struct sock *sk);
void cgroup_socket_data_release(struct sock *sk);
u32 task_cls_classid_current(void);

// The per-socket IPsec policies.
void xfrm_sk_free_policy(struct sock *sk);
int xfrm_sk_clone_policy(struct sock *sk, const struct sock *osk);

// The destructors of transmit buffers owned by records that are not full
// socks, and of TCP's own buffers.
void sock_edemux(struct skbuff *skb);
void tcp_tx_buffer_free(struct skbuff *skb);
// Drops a reference on any sock-like record (full, TIME-WAIT or request).
void sock_gen_put(struct sock *sk);

// The name of the congestion-control algorithm with that key, in buffer, or null.
inline constexpr int TCP_CA_NAME_MAX = 16;
const char *tcp_ca_get_name_by_key(u32 key, char *buffer);
