// The receive-handler and offload tables indexed by IP protocol number:
// a slot holds at most one entry, the first registration wins.
#include "net/inet_sock.h"
#include "net/netdevice.h"
#include "nolvo/atomic.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"

const struct inet_protocol_handler *inet_protos[256];
const struct net_offload *inet_offloads[256];

namespace {

template <typename T> int slot_add(const T **slot, const T *entry) {
  return cmpxchg(slot, (const T *)nullptr, entry) == nullptr ? 0 : -1;
}

template <typename T> int slot_del(const T **slot, const T *entry) {
  int ret = cmpxchg(slot, entry, (const T *)nullptr) == entry ? 0 : -1;
  // Readers run under RCU in the receive path: let them finish before the caller frees the entry.
  synchronize_net();
  return ret;
}

} // namespace

int inet_add_protocol(const struct inet_protocol_handler *prot, unsigned char protocol) {
  if (!(prot->flags & INET_PROTO_NETNS_OK)) {
    pr_err("Protocol %u is not namespace aware, cannot register.\n", protocol);
    return -EINVAL;
  }
  return slot_add(&inet_protos[protocol], prot);
}

int inet_del_protocol(const struct inet_protocol_handler *prot, unsigned char protocol) {
  return slot_del(&inet_protos[protocol], prot);
}

int inet_add_offload(const struct net_offload *prot, unsigned char protocol) {
  return slot_add(&inet_offloads[protocol], prot);
}

int inet_del_offload(const struct net_offload *prot, unsigned char protocol) {
  return slot_del(&inet_offloads[protocol], prot);
}
