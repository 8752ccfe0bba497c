// The forwarding table of an L3 master, as the IPv4 address and route code
// asks for it.
#include "af_inet_internal.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net/datagram.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "devinet_internal.h"
#include "fib_kernel_routes.h"

// The table of an L3 master: its driver's, or the local table when it names none.
u32 l3mdev_table_of(struct net_namespace *net, int master_ifindex) {
  u32 tb = l3mdev_fib_table_by_index(net, master_ifindex);
  return tb ? tb : RT_TABLE_LOCAL_ID;
}
