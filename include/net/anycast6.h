// IPv6 anycast addresses: the addresses a device answers for besides its
// own, joined by sockets or by a forwarding device for each of its
// prefixes, each with a local forwarding entry; and the memberships of
// sockets, dropped when the socket goes.
#pragma once

#include "nolvo/in6.h"
#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/types.h"

struct fib6_info;
struct inet6_device;
struct net_device;
struct net_namespace;
struct sock;

struct ipv6_anycast_entry {
  struct in6_addr addr;
  struct fib6_info *f6i;  // its local forwarding entry of anycast kind
  struct ipv6_anycast_entry *next;  // the device's next record
  struct hlist_node hash_link;
  int users;
  refcount_t refcnt;  // one for the device list, one per temporary holder
  unsigned long cstamp, tstamp;
  struct rcu_entry rcu;
};

// One anycast membership of a socket, charged to its option memory.
struct ipv6_socket_anycast_entry {
  struct in6_addr addr;
  int ifindex;
  struct ipv6_socket_anycast_entry *next;
};
static_assert(sizeof(struct ipv6_socket_anycast_entry) == 24, "the 24 bytes charged to the socket");

// The routing lock held: 0 or a negative error (-ENODEV on a dead device).
int ipv6_dev_anycast_add(struct inet6_device *idev, const struct in6_addr *addr);
// 0, or -ENOENT when the device does not hold the address.
int ipv6_dev_anycast_remove(struct inet6_device *idev, const struct in6_addr *addr);
// Drops every record of the device, whatever its users.
void ipv6_dev_anycast_destroy(struct inet6_device *idev);

int ipv6_socket_anycast_join(struct sock *sk, int ifindex, const struct in6_addr *addr);
int ipv6_socket_anycast_leave(struct sock *sk, int ifindex, const struct in6_addr *addr);
// Drops every membership of the socket; the second form with the routing lock already held.
void ipv6_socket_anycast_close(struct sock *sk);
void __ipv6_socket_anycast_close(struct sock *sk);

// Whether addr is an anycast address of dev (or, without one, of some device of net).
bool ipv6_anycast_lookup(struct net_namespace *net, const struct net_device *dev, const struct in6_addr *addr);
// The same for a source address: the device counts only for link-local addresses.
bool ipv6_anycast_lookup_for_source(struct net_namespace *net, const struct net_device *dev,
                                    const struct in6_addr *addr);

// The "anycast6" file of a namespace: 0 or -ENOMEM.
int ipv6_anycast_proc_add(struct net_namespace *net);
void ipv6_anycast_proc_remove(struct net_namespace *net);
void ipv6_anycast_init(void);
// Warns once for every hash bucket still occupied.
void ipv6_anycast_cleanup(void);
