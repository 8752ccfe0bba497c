// IPv6 fragment reassembly: start-up of the fragment-header handler and the
// namespace's fragment directory (for the sockstat6 figures).
#pragma once

struct fqdir;
struct net_namespace;

// Registers the queue kind, the handler of next header 44, the settings and
// the per-namespace directories: 0 or a negative error.
int ipv6_frag_register(void);
void ipv6_frag_unregister(void);
// The namespace's IPv6 fragment directory, or null before start-up.
struct fqdir *ipv6_fqdir(struct net_namespace *net);
