// Textual IPv4 and IPv6 addresses as the network code reads them: the
// lenient dotted quad of in_aton, the strict in4_pton and in6_pton (1 on
// success, 0 on failure; *end, when given, receives where reading stopped),
// addresses with an optional scope and port, and the unspecified address test.
#pragma once

#include "nolvo/types.h"

struct net_namespace;
struct sockaddr_storage;

__be32 in_aton(const char *str);
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
// Family 2, 10 or 0 (either): 0, or -22 for a bad address, port or family.
int inet_pton_with_scope(struct net_namespace *net, unsigned short af, const char *src, const char *port,
                         struct sockaddr_storage *addr);
bool inet_addr_is_any(const struct sockaddr_storage *addr);
