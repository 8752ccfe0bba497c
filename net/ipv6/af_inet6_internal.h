// Shared inside IPv6: the start-up steps of the family and the module
// parameters other IPv6 files read.
#pragma once

inline constexpr unsigned int UDP6_MIB_MAX = 9;

// The socket-type lists, the family registration and the published tables.
void inet6_socket_types_init(void);
int inet6_register_families(void);
void inet6_unregister_families(void);
void ipv6_publish_hooks(void);
void ip6_route_cleanup(void);

int ipv6_param_disable_ipv6(void);
int ipv6_param_autoconf(void);
// Whether the stack has started (false with "ipv6.disable").
bool ipv6_stack_started(void);

// The receive handler of IPv6 frames.
void ipv6_packet_init(void);
void ipv6_packet_cleanup(void);
// The raw IPv6 protocol record and socket type (before ICMPv6, whose control sockets are raw).
int raw6_proto_register(void);
void raw6_proto_unregister(void);
int raw6_register(void);
void raw6_unregister(void);
// UDP and UDP-Lite: the protocol records (with the other transports'
// records), the protocol handlers and socket types, and the udplite6 file.
int udp6_proto_register(void);
void udp6_proto_unregister(void);
int udp6_register(void);
void udp6_unregister(void);
int udplite6_register(void);
void udplite6_unregister(void);
int udplite6_proc_register(void);
void udplite6_proc_unregister(void);
// /proc/net/udp6 of one namespace, made with the family's per-namespace state.
int udp6_proc_add(struct net_namespace *net);
void udp6_proc_remove(struct net_namespace *net);
// The connected socket an arriving datagram is for, found before routing.
struct skbuff;
void udp_ipv6_rx_socket_hint(struct skbuff *skb);
// TCP over IPv6: the proto record (registered with the other transports'
// records), the protocol handler, socket type and per-namespace state, and
// /proc/net/tcp6 of one namespace.
int tcp6_proto_register(void);
void tcp6_proto_unregister(void);
int tcp6_register(void);
void tcp6_unregister(void);
int tcp6_proc_net_add(struct net_namespace *net);
void tcp6_proc_net_remove(struct net_namespace *net);
// The established TCP socket an arriving segment is for, found before routing.
int tcp_ipv6_rx_socket_hint(struct skbuff *skb);
// ICMPv6 echo sockets: the protocol record, then the socket type and /proc/net/icmp6.
int ping6_proto_register(void);
void ping6_proto_unregister(void);
int ping6_register(void);
void ping6_unregister(void);
struct proto_ops;
extern const struct proto_ops inet6_sockraw_ops;
// /proc/net "raw6", and the statistics files "snmp6", "sockstat6" and "dev_snmp6", of every namespace.
int raw6_proc_register(void);
void raw6_proc_unregister(void);
int ipv6_proc_subsys_setup(void);
void ipv6_proc_subsys_teardown(void);
// ICMPv6: its control sockets and the protocol handler of next header 58.
int icmpv6_register(void);
void icmpv6_unregister(void);
