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
enum linux_mib : unsigned int {
  LINUX_MIB_NUM = 0,
  LINUX_MIB_SYNCOOKIESSENT = 1, LINUX_MIB_SYNCOOKIESRECV = 2, LINUX_MIB_SYNCOOKIESFAILED = 3,
  LINUX_MIB_EMBRYONICRSTS = 4, LINUX_MIB_PRUNECALLED = 5, LINUX_MIB_RCVPRUNED = 6, LINUX_MIB_OFOPRUNED = 7,
  LINUX_MIB_OUTOFWINDOWICMPS = 8, LINUX_MIB_LOCKDROPPEDICMPS = 9, LINUX_MIB_ARPFILTER = 10, LINUX_MIB_TW = 11,
  LINUX_MIB_TWRECYCLED = 12, LINUX_MIB_TWKILLED = 13, LINUX_MIB_PAWSACTIVE = 14, LINUX_MIB_PAWSESTAB = 15,
  LINUX_MIB_DELAYEDACKS = 16, LINUX_MIB_DELAYEDACKLOCKED = 17, LINUX_MIB_DELAYEDACKLOST = 18,
  LINUX_MIB_LISTENOVERFLOWS = 19, LINUX_MIB_LISTENDROPS = 20, LINUX_MIB_TCPHPHITS = 21, LINUX_MIB_TCPPUREACKS = 22,
  LINUX_MIB_TCPHPACKS = 23, LINUX_MIB_TCPRENORECOVERY = 24, LINUX_MIB_TCPSACKRECOVERY = 25,
  LINUX_MIB_TCPSACKRENEGING = 26, LINUX_MIB_TCPSACKREORDER = 27, LINUX_MIB_TCPRENOREORDER = 28,
  LINUX_MIB_TCPTSREORDER = 29, LINUX_MIB_TCPFULLUNDO = 30, LINUX_MIB_TCPPARTIALUNDO = 31,
  LINUX_MIB_TCPDSACKUNDO = 32, LINUX_MIB_TCPLOSSUNDO = 33, LINUX_MIB_TCPLOSTRETRANSMIT = 34,
  LINUX_MIB_TCPRENOFAILURES = 35, LINUX_MIB_TCPSACKFAILURES = 36, LINUX_MIB_TCPLOSSFAILURES = 37,
  LINUX_MIB_TCPFASTRETRANS = 38, LINUX_MIB_TCPSLOWSTARTRETRANS = 39, LINUX_MIB_TCPTIMEOUTS = 40,
  LINUX_MIB_TCPLOSSPROBES = 41, LINUX_MIB_TCPLOSSPROBERECOVERY = 42, LINUX_MIB_TCPRENORECOVERYFAIL = 43,
  LINUX_MIB_TCPSACKRECOVERYFAIL = 44, LINUX_MIB_TCPRCVCOLLAPSED = 45, LINUX_MIB_TCPDSACKOLDSENT = 46,
  LINUX_MIB_TCPDSACKOFOSENT = 47, LINUX_MIB_TCPDSACKRECV = 48, LINUX_MIB_TCPDSACKOFORECV = 49,
  LINUX_MIB_TCPABORTONDATA = 50, LINUX_MIB_TCPABORTONCLOSE = 51, LINUX_MIB_TCPABORTONMEMORY = 52,
  LINUX_MIB_TCPABORTONTIMEOUT = 53, LINUX_MIB_TCPABORTONLINGER = 54, LINUX_MIB_TCPABORTFAILED = 55,
  LINUX_MIB_TCPMEMORYPRESSURES = 56, LINUX_MIB_TCPMEMORYPRESSURESCHRONO = 57, LINUX_MIB_TCPSACKDISCARD = 58,
  LINUX_MIB_TCPDSACKIGNOREDOLD = 59, LINUX_MIB_TCPDSACKIGNOREDNOUNDO = 60, LINUX_MIB_TCPSPURIOUSRTOS = 61,
  LINUX_MIB_TCPMD5NOTFOUND = 62, LINUX_MIB_TCPMD5UNEXPECTED = 63, LINUX_MIB_TCPMD5FAILURE = 64,
  LINUX_MIB_TCPSACKSHIFTED = 65, LINUX_MIB_TCPSACKMERGED = 66, LINUX_MIB_TCPSACKSHIFTFALLBACK = 67,
  LINUX_MIB_TCPBACKLOGDROP = 68, LINUX_MIB_PFMEMALLOCDROP = 69, LINUX_MIB_TCPMINTTLDROP = 70,
  LINUX_MIB_TCPDEFERACCEPTDROP = 71, LINUX_MIB_IPREVERSEPATHFILTER = 72, LINUX_MIB_TCPTIMEWAITOVERFLOW = 73,
  LINUX_MIB_TCPREQQFULLDOCOOKIES = 74, LINUX_MIB_TCPREQQFULLDROP = 75, LINUX_MIB_TCPRETRANSFAIL = 76,
  LINUX_MIB_TCPRCVCOALESCE = 77, LINUX_MIB_TCPBACKLOGCOALESCE = 78, LINUX_MIB_TCPOFOQUEUE = 79,
  LINUX_MIB_TCPOFODROP = 80, LINUX_MIB_TCPOFOMERGE = 81, LINUX_MIB_TCPCHALLENGEACK = 82,
  LINUX_MIB_TCPSYNCHALLENGE = 83, LINUX_MIB_TCPFASTOPENACTIVE = 84, LINUX_MIB_TCPFASTOPENACTIVEFAIL = 85,
  LINUX_MIB_TCPFASTOPENPASSIVE = 86, LINUX_MIB_TCPFASTOPENPASSIVEFAIL = 87, LINUX_MIB_TCPFASTOPENLISTENOVERFLOW = 88,
  LINUX_MIB_TCPFASTOPENCOOKIEREQD = 89, LINUX_MIB_TCPFASTOPENBLACKHOLE = 90, LINUX_MIB_TCPSPURIOUSRTXHOSTQUEUES = 91,
  LINUX_MIB_BUSYPOLLRXPACKETS = 92, LINUX_MIB_TCPAUTOCORKING = 93, LINUX_MIB_TCPFROMZEROWINDOWADV = 94,
  LINUX_MIB_TCPTOZEROWINDOWADV = 95, LINUX_MIB_TCPWANTZEROWINDOWADV = 96, LINUX_MIB_TCPSYNRETRANS = 97,
  LINUX_MIB_TCPORIGDATASENT = 98, LINUX_MIB_TCPHYSTARTTRAINDETECT = 99, LINUX_MIB_TCPHYSTARTTRAINCWND = 100,
  LINUX_MIB_TCPHYSTARTDELAYDETECT = 101, LINUX_MIB_TCPHYSTARTDELAYCWND = 102, LINUX_MIB_TCPACKSKIPPEDSYNRECV = 103,
  LINUX_MIB_TCPACKSKIPPEDPAWS = 104, LINUX_MIB_TCPACKSKIPPEDSEQ = 105, LINUX_MIB_TCPACKSKIPPEDFINWAIT2 = 106,
  LINUX_MIB_TCPACKSKIPPEDTIMEWAIT = 107, LINUX_MIB_TCPACKSKIPPEDCHALLENGE = 108, LINUX_MIB_TCPWINPROBE = 109,
  LINUX_MIB_TCPKEEPALIVE = 110, LINUX_MIB_TCPMTUPFAIL = 111, LINUX_MIB_TCPMTUPSUCCESS = 112,
  LINUX_MIB_TCPDELIVERED = 113, LINUX_MIB_TCPDELIVEREDCE = 114, LINUX_MIB_TCPACKCOMPRESSED = 115,
  LINUX_MIB_TCPZEROWINDOWDROP = 116, LINUX_MIB_TCPRCVQDROP = 117, LINUX_MIB_TCPWQUEUETOOBIG = 118,
  LINUX_MIB_TCPFASTOPENPASSIVEALTKEY = 119, LINUX_MIB_TCPTIMEOUTREHASH = 120, LINUX_MIB_TCPDUPLICATEDATAREHASH = 121,
  LINUX_MIB_TCPDSACKRECVSEGS = 122, LINUX_MIB_TCPDSACKIGNOREDDUBIOUS = 123, LINUX_MIB_MAX = 124,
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
  unsigned long *ext;          // LINUX_MIB_MAX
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
int arp_ioctl(struct net_namespace *net, unsigned int cmd, void __user *arg);
int devinet_ioctl(struct net_namespace *net, unsigned int cmd, struct ifreq_record *ifr);

void inet_free_options(struct inet_sock *inet);
int inet_csk_listen_start(struct sock *sk);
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
