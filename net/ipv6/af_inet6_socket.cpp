// The AF_INET6 socket layer: the socket-type lists and the published
// IPv6 operation tables.
#include "net/ipv6.h"
#include "net/ip6_fib.h"
#include "af_inet6_internal.h"

void inet6_socket_types_init(void) {}
int inet6_register_families(void) { return 0; }
void inet6_unregister_families(void) {}

namespace {

struct ipv6_core_hooks ipv6_hooks_live;

} // namespace

void ipv6_publish_hooks(void) {
  ipv6_hooks_live = ipv6_hooks_unavailable;
  ipv6_hooks_live.fib6_get_table = fib6_get_table;
  ipv6_stub = &ipv6_hooks_live;
}
