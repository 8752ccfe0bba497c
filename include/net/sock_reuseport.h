// Port-reuse socket groups: the sockets bound to one address and port with
// the reuse-port option, among which incoming packets are spread.
#pragma once

#include "net/sock.h"
#include "nolvo/rcupdate.h"
#include "nolvo/types.h"

struct bpf_prog;
struct skbuff;

struct sock_reuseport_group {
  struct rcu_entry rcu;
  u16 max_socks;           // capacity: 128, doubled on growth up to 32768
  u16 num_socks;           // the first num_socks entries of socks[] are members
  u32 synq_overflow_ts;
  u32 id;
  u8 bind_any : 1;         // a member is bound to the wildcard address
  u8 has_conns : 1;        // a member is connected
  struct bpf_prog *prog;   // the selection program, or none
  struct sock *socks[];
};

// Not in any lookup table yet.
static inline bool sk_unhashed(const struct sock *sk) { return hlist_unhashed(&sk->common.hash_link); }

// The lock of every group's membership (bottom halves off), also taken by the reuse-port array.
extern spinlock_t reuseport_groups_lock;

// 0, -ENOMEM or the id allocator's error.
int reuseport_alloc(struct sock *sk, bool bind_any);
// Adds sk to sk2's group: 0, -EBUSY (sk leads a group of its own) or -ENOMEM.
int reuseport_add_sock(struct sock *sk, struct sock *sk2, bool bind_any);
void reuseport_detach_sock(struct sock *sk);
// Empties the reuse-port array slot the socket is stored in, if any (group lock held).
void reuseport_array_detach_sock(struct sock *sk);
// The member that takes a packet of this flow hash, or none.
struct sock *reuseport_select_sock(struct sock *sk, u32 hash, struct skbuff *skb, int hdr_len);
struct bpf_prog;
// Runs the group's port-reuse program on the packet: the member it
// selected (null: none, the hash decides), or ERR_PTR(-ECONNREFUSED) when
// it did not pass the packet.
struct sock *reuseport_select_by_prog(struct sock_reuseport_group *g, struct sock *sk, struct bpf_prog *prog,
                                      struct skbuff *skb, u32 hash);
int reuseport_attach_prog(struct sock *sk, struct bpf_prog *prog);
int reuseport_detach_prog(struct sock *sk);
void reuseport_has_conns_set(struct sock *sk);
bool reuseport_has_conns(const struct sock *sk);
