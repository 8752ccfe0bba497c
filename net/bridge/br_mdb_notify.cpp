// Notices of multicast-database and router-port changes to the listeners
// of the bridge's multicast-database group.
#include "br_private.h"

// Smallest form: no multicast-database notice is sent until the database's netlink requests bring them.
void mdb_notify(struct br_bridge *br, struct br_port *p, const struct mcast_key *key, struct mdb_port_group *pg,
                int type) {}

// Smallest form: no router-port notice is sent until the database's netlink requests bring them.
void mcast_router_notify(struct br_bridge *br, struct br_port *p, int type) {}
