// The FIB notifier operations of IPv4: what a listener of the chain is
// replayed (the rules, then every route) and the sequence number that tells
// whether the replay saw a stable state; and the sends of route and
// nexthop events, which advance that number.
#include "net/fib_rules.h"
#include "net/ip_fib.h"
#include "net/rtnetlink.h"
#include "nolvo/socket.h"

int fib4_notify_all(struct net_namespace *net, unsigned long event, struct fib_notifier_info *info) {
  ASSERT_RTNL_AT("net/ipv4/fib_notifier", 23);
  info->family = AF_INET;
  (*fib_seq_of(net))++;
  return call_fib_notifiers(net, event, info);
}

int fib4_notify_one(struct notifier_block *nb, unsigned long event, struct fib_notifier_info *info) {
  info->family = AF_INET;
  return call_fib_notifier(nb, event, info);
}

unsigned int fib4_notifier_sequence(struct net_namespace *net) {
  ASSERT_RTNL_AT("net/ipv4/fib_notifier", 32);
  return *fib_seq_of(net) + ipv4_rules_sequence(net);
}

int fib4_notifier_dump(struct net_namespace *net, struct notifier_block *nb, struct netlink_extended_ack *extack) {
  int err = ipv4_rules_dump(net, nb, extack);
  if (err) return err;
  return fib_tables_notify_all(net, nb, extack);
}
