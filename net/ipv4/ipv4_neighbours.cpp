// Services of later parts of the system that the IPv4 socket calls reach,
// in their smallest forms (each says what it stands for).
#include "af_inet_internal.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net/datagram.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "net/igmp.h"
#include "devinet_internal.h"
#include "fib_kernel_routes.h"


// Smallest form: a socket joins no multicast group before IPv4 multicast exists.
void ip_mc_drop_socket(struct sock *sk) {}



// The table of an L3 master: its driver's, or the local table when it names none.
u32 l3mdev_table_of(struct net_namespace *net, int master_ifindex) {
  u32 tb = l3mdev_fib_table_by_index(net, master_ifindex);
  return tb ? tb : RT_TABLE_LOCAL_ID;
}
// Smallest form: no device joins a multicast group until the IGMP device groups bring memberships.
int ip_multicast_member_check(struct in_device *in_dev, __be32 group, __be32 source, u8 protocol) { return 0; }

// Smallest form: no device joins or leaves an IPv4 group until the IGMP device groups bring memberships.
void __ip_mc_inc_group(struct in_device *in_dev, __be32 group, unsigned int mode) {}
void __ip_mc_dec_group(struct in_device *in_dev, __be32 group) {}
