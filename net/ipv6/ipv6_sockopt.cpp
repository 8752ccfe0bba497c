// Socket options of the IPv6 level (41) shared by every IPv6 socket.
#include "net/ipv6_sock.h"
#include "net/sock.h"
#include "nolvo/errno.h"

// Smallest form: no IPv6-level option is known until the IPv6 socket options come, so each answers -ENOPROTOOPT.
int ipv6_setsockopt(struct sock *, int, int, struct sockopt_value, unsigned int) { return -ENOPROTOOPT; }
int ipv6_getsockopt(struct sock *, int, int, char __user *, int __user *) { return -ENOPROTOOPT; }
