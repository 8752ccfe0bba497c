// Shared inside the IPv4 family: the per-namespace defaults and counter
// blocks, the bind flags, and the services of the transports and of the
// address and route code that the socket calls reach.
#pragma once

#include "net/dev_ioctl.h"
#include "net/inet_sock.h"
#include "net/inetdevice.h"

struct net_namespace;
struct file;
struct poll_table;
struct pipe_info;
struct vm_area_struct;
struct read_descriptor;

// Counter numbers of the statistics blocks, as the statistics files name them.
enum ip_mib : unsigned int {
  IPSTATS_MIB_NUM = 0, IPSTATS_MIB_INPKTS = 1, IPSTATS_MIB_INOCTETS = 2, IPSTATS_MIB_INDELIVERS = 3,
  IPSTATS_MIB_OUTFORWDATAGRAMS = 4, IPSTATS_MIB_OUTPKTS = 5, IPSTATS_MIB_OUTOCTETS = 6, IPSTATS_MIB_INHDRERRORS = 7,
  IPSTATS_MIB_INTOOBIGERRORS = 8, IPSTATS_MIB_INNOROUTES = 9, IPSTATS_MIB_INADDRERRORS = 10,
  IPSTATS_MIB_INUNKNOWNPROTOS = 11, IPSTATS_MIB_INTRUNCATEDPKTS = 12, IPSTATS_MIB_INDISCARDS = 13,
  IPSTATS_MIB_OUTDISCARDS = 14, IPSTATS_MIB_OUTNOROUTES = 15, IPSTATS_MIB_REASMTIMEOUT = 16,
  IPSTATS_MIB_REASMREQDS = 17, IPSTATS_MIB_REASMOKS = 18, IPSTATS_MIB_REASMFAILS = 19, IPSTATS_MIB_FRAGOKS = 20,
  IPSTATS_MIB_FRAGFAILS = 21, IPSTATS_MIB_FRAGCREATES = 22, IPSTATS_MIB_INMCASTPKTS = 23,
  IPSTATS_MIB_OUTMCASTPKTS = 24, IPSTATS_MIB_INBCASTPKTS = 25, IPSTATS_MIB_OUTBCASTPKTS = 26,
  IPSTATS_MIB_INMCASTOCTETS = 27, IPSTATS_MIB_OUTMCASTOCTETS = 28, IPSTATS_MIB_INBCASTOCTETS = 29,
  IPSTATS_MIB_OUTBCASTOCTETS = 30, IPSTATS_MIB_CSUMERRORS = 31, IPSTATS_MIB_NOECTPKTS = 32,
  IPSTATS_MIB_ECT1PKTS = 33, IPSTATS_MIB_ECT0PKTS = 34, IPSTATS_MIB_CEPKTS = 35, IPSTATS_MIB_REASM_OVERLAPS = 36,
  IPSTATS_MIB_MAX = 37,
};
enum icmp_mib : unsigned int {
  ICMP_MIB_NUM = 0, ICMP_MIB_INMSGS = 1, ICMP_MIB_INERRORS = 2, ICMP_MIB_OUTMSGS = 14, ICMP_MIB_OUTERRORS = 15,
  ICMP_MIB_CSUMERRORS = 27, ICMP_MIB_MAX = 28,
};
enum tcp_mib : unsigned int {
  TCP_MIB_NUM = 0, TCP_MIB_RTOALGORITHM = 1, TCP_MIB_RTOMIN = 2, TCP_MIB_RTOMAX = 3, TCP_MIB_MAXCONN = 4,
  TCP_MIB_ACTIVEOPENS = 5, TCP_MIB_PASSIVEOPENS = 6, TCP_MIB_ATTEMPTFAILS = 7, TCP_MIB_ESTABRESETS = 8,
  TCP_MIB_CURRESTAB = 9, TCP_MIB_INSEGS = 10, TCP_MIB_OUTSEGS = 11, TCP_MIB_RETRANSSEGS = 12, TCP_MIB_INERRS = 13,
  TCP_MIB_OUTRSTS = 14, TCP_MIB_CSUMERRORS = 15, TCP_MIB_MAX = 16,
};
enum udp_mib : unsigned int {
  UDP_MIB_NUM = 0, UDP_MIB_INDATAGRAMS = 1, UDP_MIB_NOPORTS = 2, UDP_MIB_INERRORS = 3, UDP_MIB_OUTDATAGRAMS = 4,
  UDP_MIB_RCVBUFERRORS = 5, UDP_MIB_SNDBUFERRORS = 6, UDP_MIB_CSUMERRORS = 7, UDP_MIB_IGNOREDMULTI = 8,
  UDP_MIB_MAX = 9,
};
// The extended TCP counters ("TcpExt:" in the statistics file).
enum tcpext_mib : unsigned int {
  TCPEXT_NUM = 0,
  TCPEXT_SYNCOOKIESSENT = 1, TCPEXT_SYNCOOKIESRECV = 2, TCPEXT_SYNCOOKIESFAILED = 3,
  TCPEXT_EMBRYONICRSTS = 4, TCPEXT_PRUNECALLED = 5, TCPEXT_RCVPRUNED = 6, TCPEXT_OFOPRUNED = 7,
  TCPEXT_OUTOFWINDOWICMPS = 8, TCPEXT_LOCKDROPPEDICMPS = 9, TCPEXT_ARPFILTER = 10, TCPEXT_TW = 11,
  TCPEXT_TWRECYCLED = 12, TCPEXT_TWKILLED = 13, TCPEXT_PAWSACTIVE = 14, TCPEXT_PAWSESTAB = 15,
  TCPEXT_DELAYEDACKS = 16, TCPEXT_DELAYEDACKLOCKED = 17, TCPEXT_DELAYEDACKLOST = 18,
  TCPEXT_LISTENOVERFLOWS = 19, TCPEXT_LISTENDROPS = 20, TCPEXT_TCPHPHITS = 21, TCPEXT_TCPPUREACKS = 22,
  TCPEXT_TCPHPACKS = 23, TCPEXT_TCPRENORECOVERY = 24, TCPEXT_TCPSACKRECOVERY = 25,
  TCPEXT_TCPSACKRENEGING = 26, TCPEXT_TCPSACKREORDER = 27, TCPEXT_TCPRENOREORDER = 28,
  TCPEXT_TCPTSREORDER = 29, TCPEXT_TCPFULLUNDO = 30, TCPEXT_TCPPARTIALUNDO = 31,
  TCPEXT_TCPDSACKUNDO = 32, TCPEXT_TCPLOSSUNDO = 33, TCPEXT_TCPLOSTRETRANSMIT = 34,
  TCPEXT_TCPRENOFAILURES = 35, TCPEXT_TCPSACKFAILURES = 36, TCPEXT_TCPLOSSFAILURES = 37,
  TCPEXT_TCPFASTRETRANS = 38, TCPEXT_TCPSLOWSTARTRETRANS = 39, TCPEXT_TCPTIMEOUTS = 40,
  TCPEXT_TCPLOSSPROBES = 41, TCPEXT_TCPLOSSPROBERECOVERY = 42, TCPEXT_TCPRENORECOVERYFAIL = 43,
  TCPEXT_TCPSACKRECOVERYFAIL = 44, TCPEXT_TCPRCVCOLLAPSED = 45, TCPEXT_TCPDSACKOLDSENT = 46,
  TCPEXT_TCPDSACKOFOSENT = 47, TCPEXT_TCPDSACKRECV = 48, TCPEXT_TCPDSACKOFORECV = 49,
  TCPEXT_TCPABORTONDATA = 50, TCPEXT_TCPABORTONCLOSE = 51, TCPEXT_TCPABORTONMEMORY = 52,
  TCPEXT_TCPABORTONTIMEOUT = 53, TCPEXT_TCPABORTONLINGER = 54, TCPEXT_TCPABORTFAILED = 55,
  TCPEXT_TCPMEMORYPRESSURES = 56, TCPEXT_TCPMEMORYPRESSURESCHRONO = 57, TCPEXT_TCPSACKDISCARD = 58,
  TCPEXT_TCPDSACKIGNOREDOLD = 59, TCPEXT_TCPDSACKIGNOREDNOUNDO = 60, TCPEXT_TCPSPURIOUSRTOS = 61,
  TCPEXT_TCPMD5NOTFOUND = 62, TCPEXT_TCPMD5UNEXPECTED = 63, TCPEXT_TCPMD5FAILURE = 64,
  TCPEXT_TCPSACKSHIFTED = 65, TCPEXT_TCPSACKMERGED = 66, TCPEXT_TCPSACKSHIFTFALLBACK = 67,
  TCPEXT_TCPBACKLOGDROP = 68, TCPEXT_PFMEMALLOCDROP = 69, TCPEXT_TCPMINTTLDROP = 70,
  TCPEXT_TCPDEFERACCEPTDROP = 71, TCPEXT_IPREVERSEPATHFILTER = 72, TCPEXT_TCPTIMEWAITOVERFLOW = 73,
  TCPEXT_TCPREQQFULLDOCOOKIES = 74, TCPEXT_TCPREQQFULLDROP = 75, TCPEXT_TCPRETRANSFAIL = 76,
  TCPEXT_TCPRCVCOALESCE = 77, TCPEXT_TCPBACKLOGCOALESCE = 78, TCPEXT_TCPOFOQUEUE = 79,
  TCPEXT_TCPOFODROP = 80, TCPEXT_TCPOFOMERGE = 81, TCPEXT_TCPCHALLENGEACK = 82,
  TCPEXT_TCPSYNCHALLENGE = 83, TCPEXT_TCPFASTOPENACTIVE = 84, TCPEXT_TCPFASTOPENACTIVEFAIL = 85,
  TCPEXT_TCPFASTOPENPASSIVE = 86, TCPEXT_TCPFASTOPENPASSIVEFAIL = 87, TCPEXT_TCPFASTOPENLISTENOVERFLOW = 88,
  TCPEXT_TCPFASTOPENCOOKIEREQD = 89, TCPEXT_TCPFASTOPENBLACKHOLE = 90, TCPEXT_TCPSPURIOUSRTXHOSTQUEUES = 91,
  TCPEXT_BUSYPOLLRXPACKETS = 92, TCPEXT_TCPAUTOCORKING = 93, TCPEXT_TCPFROMZEROWINDOWADV = 94,
  TCPEXT_TCPTOZEROWINDOWADV = 95, TCPEXT_TCPWANTZEROWINDOWADV = 96, TCPEXT_TCPSYNRETRANS = 97,
  TCPEXT_TCPORIGDATASENT = 98, TCPEXT_TCPHYSTARTTRAINDETECT = 99, TCPEXT_TCPHYSTARTTRAINCWND = 100,
  TCPEXT_TCPHYSTARTDELAYDETECT = 101, TCPEXT_TCPHYSTARTDELAYCWND = 102, TCPEXT_TCPACKSKIPPEDSYNRECV = 103,
  TCPEXT_TCPACKSKIPPEDPAWS = 104, TCPEXT_TCPACKSKIPPEDSEQ = 105, TCPEXT_TCPACKSKIPPEDFINWAIT2 = 106,
  TCPEXT_TCPACKSKIPPEDTIMEWAIT = 107, TCPEXT_TCPACKSKIPPEDCHALLENGE = 108, TCPEXT_TCPWINPROBE = 109,
  TCPEXT_TCPKEEPALIVE = 110, TCPEXT_TCPMTUPFAIL = 111, TCPEXT_TCPMTUPSUCCESS = 112,
  TCPEXT_TCPDELIVERED = 113, TCPEXT_TCPDELIVEREDCE = 114, TCPEXT_TCPACKCOMPRESSED = 115,
  TCPEXT_TCPZEROWINDOWDROP = 116, TCPEXT_TCPRCVQDROP = 117, TCPEXT_TCPWQUEUETOOBIG = 118,
  TCPEXT_TCPFASTOPENPASSIVEALTKEY = 119, TCPEXT_TCPTIMEOUTREHASH = 120, TCPEXT_TCPDUPLICATEDATAREHASH = 121,
  TCPEXT_TCPDSACKRECVSEGS = 122, TCPEXT_TCPDSACKIGNOREDDUBIOUS = 123, TCPEXT_MAX = 124,
};
// The extended TCP counters in the order the statistics file prints them.
struct snmp_counter_name {
  const char *name;
  unsigned int entry;
};
extern const struct snmp_counter_name inet_tcpext_counters[];
inline constexpr unsigned int INET_TCPEXT_COUNT = 123;
inline constexpr unsigned int ICMPMSG_MIB_MAX = 512;

// The counter blocks of a namespace (one processor: one copy each).
struct ipv4_mib_blocks {
  unsigned long *tcp;          // TCP_MIB_MAX
  u64 *ip;                     // IPSTATS_MIB_MAX
  unsigned long *ext;          // TCPEXT_MAX
  unsigned long *udp;          // UDP_MIB_MAX
  unsigned long *udplite;      // UDP_MIB_MAX
  unsigned long *icmp;         // ICMP_MIB_MAX
  unsigned long *icmpmsg;      // ICMPMSG_MIB_MAX
};

// A namespace's IPv4 settings and statistics.
struct inet_net_defaults {
  u32 port_range_seq;
  int ip_local_port_range[2];
  u32 ping_group_seq;
  u32 ping_group_range[2];
  int ip_default_ttl;
  int ip_forward_update_priority;
  int ip_dynaddr;
  int ip_early_demux;
  int tcp_early_demux;
  int udp_early_demux;
  int nexthop_compat_mode;
  int fib_multipath_hash_policy;  // 0 addresses, 1 five-tuple, 2 innermost addresses
  int fib_multipath_use_neigh;
  int ip_unprivileged_port_start;
  int igmp_max_memberships;
  int igmp_max_msf;
  int igmp_link_local_mcast_reports;
  int igmp_qrv;
  int ip_nonlocal_bind;
  int ip_no_pmtu_disc;
  int ip_forward_use_pmtu;
  int raw_l3mdev_accept;
  bool port_parity_warned;  // the parity advice of "ip_local_port_range" was given
  struct ipv4_mib_blocks mib;
  struct ipv4_device_settings devconf_all;
  struct ipv4_device_settings devconf_dflt;
};

// The namespace's "ping_group_range" as one consistent pair: the writer bumps
// ping_group_seq to odd before storing the bounds and to even after, so a read
// that saw an odd or changed count is taken again.
inline void inet_ping_group_range(const struct inet_net_defaults *d, u32 *low, u32 *high) {
  for (;;) {
    u32 seq = READ_ONCE(d->ping_group_seq);
    barrier();
    *low = READ_ONCE(d->ping_group_range[0]);
    *high = READ_ONCE(d->ping_group_range[1]);
    barrier();
    if (!(seq & 1) && READ_ONCE(d->ping_group_seq) == seq) return;
  }
}

struct inet_net_defaults *inet_net_defaults(struct net_namespace *net);
// The built-in values of a namespace's "all" and "default" device settings.
void devconf_builtin_blocks(struct ipv4_device_settings *all, struct ipv4_device_settings *dflt);
int inet_net_defaults_init(void);

// One CPU's counter and the sum over CPUs, for 32- and 64-bit counters.
unsigned long snmp_get_cpu_field(const unsigned long *mib, int cpu, unsigned int offt);
unsigned long snmp_fold_field(const unsigned long *mib, unsigned int offt);
u64 snmp_get_cpu_field64(const u64 *mib, int cpu, unsigned int offt);
u64 snmp_fold_field64(const u64 *mib, unsigned int offt);

// Flags of inet_do_bind.
inline constexpr u32 INET_BIND_FORCE_ADDRESS_ONLY = 0x1;
inline constexpr u32 INET_BIND_LOCK = 0x2;
inline constexpr u32 INET_BIND_FROM_BPF = 0x4;
int inet_do_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len, u32 flags);
int __inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags, int from_sendmsg);

// Address types of the forwarding tables that a bind tells apart.
inline constexpr unsigned int RTN_UNICAST_TYPE = 1;
inline constexpr unsigned int RTN_LOCAL_TYPE = 2;
inline constexpr unsigned int RTN_BROADCAST_TYPE = 3;
inline constexpr unsigned int RTN_MULTICAST_TYPE = 5;

// The type of a bind address in the table of the socket's device, else the local table.
unsigned int inet_bind_address_type(struct net_namespace *net, int ifindex, __be32 addr);

// The 84-byte route entry of the route ioctls.
inline constexpr unsigned int INET_RTENTRY_SIZE = 84;
int ip_rt_ioctl(struct net_namespace *net, unsigned int cmd, const u8 *rt);
int arp_ioctl_request(struct net_namespace *net, unsigned int cmd, void __user *arg);
int ipv4_device_ioctl(struct net_namespace *net, unsigned int cmd, struct ifreq_record *ifr);

void inet_free_options(struct inet_sock *inet);
int inet_csk_listen_start(struct sock *sk, int backlog);
// TCP's proto, protocol handler and socket type; then its tables and namespaces.
void tcp_init(void);
// The settings under /proc/sys/net/ipv4 (the global table, then every
// namespace's copy) and the statistics files under /proc/net.
int ipv4_sysctl_init(void);
int ip_misc_proc_init(void);
extern int sysctl_tcp_max_orphans;
extern unsigned int fib_sync_mem;
extern int sysctl_tcp_low_latency, sysctl_tcp_rx_skb_cache, sysctl_tcp_tx_skb_cache;
// The congestion-control names the settings show and change.
int tcp_set_default_congestion_control(struct net_namespace *net, const char *name);
void tcp_get_default_congestion_control(struct net_namespace *net, char *name);
void tcp_get_available_congestion_control(char *buf, size_t maxlen);
void tcp_get_allowed_congestion_control(char *buf, size_t maxlen);
int tcp_set_allowed_congestion_control(char *val);

// Steps of the family's start-up kept beside their code: the offloads (their own init call, just
// before the family's), the namespace counter blocks, the IPv4 packet type (ethertype 0x0800) and
// the IP tunnel core's route encapsulation kinds.
int ipv4_offload_init(void);
int ipv4_mib_init(void);
void ip_packet_type_init(void);
void ip_static_sysctl_init(void);
void ip_tunnel_core_init(void);

// The start-up steps of ICMP: its receive handler, then its per-namespace control sockets.
int icmp_add_protocol(void);
int icmp_init(void);

// The stream and datagram transports' socket calls.
unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table *wait);
unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table *wait);
int tcp_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_info *pipe, size_t len, unsigned int flags);
int tcp_peek_len(struct socket *sock);
int tcp_read_sock(struct sock *sk, struct read_descriptor *desc, sk_read_actor_t recv_actor);
int tcp_sendpage_locked(struct sock *sk, struct page *page, int offset, size_t size, int flags);
int tcp_sendmsg_locked(struct sock *sk, struct sock_msg *msg, size_t size);
int tcp_set_rcvlowat(struct sock *sk, int val);
// Keeps a datagram socket's route key in its cork, for the sends that
// follow on the connected or corked path.
void inet_cork_flow_save(struct sock *sk, const struct ipv4_flow_key *fl);
