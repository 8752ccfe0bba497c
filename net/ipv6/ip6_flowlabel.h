// The flow-label manager: the request record of its socket options, and
// what the socket options, senders, socket release and the namespace
// set-up call.
#pragma once

#include "nolvo/in6.h"
#include "nolvo/types.h"

struct sock;
struct net_namespace;
struct sockopt_value;

struct flow_label_request {
  struct in6_addr dst;
  __be32 label;    // network order, 20 bits
  u8 action;       // 0 get, 1 put, 2 renew
  u8 share;        // 0 none, 1 exclusive, 2 process, 3 user, 255 any
  u16 flags;       // 1 create, 2 exclusive, 4 reflect, 8 remote
  u16 expires;     // seconds
  u16 linger;      // seconds
  u32 pad;
};
static_assert(sizeof(struct flow_label_request) == 32, "user ABI record");
static_assert(__builtin_offsetof(struct flow_label_request, label) == 16 &&
              __builtin_offsetof(struct flow_label_request, action) == 20 &&
              __builtin_offsetof(struct flow_label_request, flags) == 22 &&
              __builtin_offsetof(struct flow_label_request, expires) == 24 &&
              __builtin_offsetof(struct flow_label_request, linger) == 26);

// The set-option of the manager: 0 or a negative error.
int flow_label_request_handle(struct sock *sk, struct sockopt_value optval, unsigned int optlen);
// The get-option: 0 or -ENOENT.
int flow_label_query(struct sock *sk, struct flow_label_request *req, int flags);
// Whether senders must check labels against leases in this namespace.
bool flow_label_exclusive_in_use(struct net_namespace *net);
struct flow_label_entry;
struct ipv6_tx_options;
// The socket's live lease of the label with one more user (drop it with
// flow_label_release), or null.
struct flow_label_entry *__fl6_sock_lookup(struct sock *sk, __be32 label);
void flow_label_release(struct flow_label_entry *fl);
// The options a send with a leased label carries: the lease's headers,
// with the message's destination options after a routing header (built in
// space when both give some).
struct ipv6_tx_options *fl6_merge_options(struct ipv6_tx_options *space, struct flow_label_entry *fl,
                                          struct ipv6_tx_options *fopt);
void flow_label_socket_release_all(struct sock *sk);
int flow_label_proc_init(struct net_namespace *net);
void flow_label_purge_net(struct net_namespace *net);
// Installs the per-namespace start and exit above for every namespace (0
// or the first start's error); unregistering removes them and stops the
// collector.
int flow_label_register(void);
void flow_label_unregister(void);
