// The IPv4 statistics files of every namespace: /proc/net/sockstat (socket
// counts and memory), /proc/net/snmp (the IP, ICMP, TCP and UDP counters)
// and /proc/net/netstat (the extended TCP and IP counters).  Each counter
// line follows its line of names; the values are read without locks.
#include "af_inet_internal.h"
#include "route_internal.h"
#include "net/inet_frag.h"
#include "net/net_namespace.h"
#include "net/raw.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "nolvo/errno.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"

namespace {

const struct snmp_counter_name ip_counters[] = {
    {"InReceives", IPSTATS_MIB_INPKTS}, {"InHdrErrors", IPSTATS_MIB_INHDRERRORS},
    {"InAddrErrors", IPSTATS_MIB_INADDRERRORS}, {"ForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS},
    {"InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS}, {"InDiscards", IPSTATS_MIB_INDISCARDS},
    {"InDelivers", IPSTATS_MIB_INDELIVERS}, {"OutRequests", IPSTATS_MIB_OUTPKTS},
    {"OutDiscards", IPSTATS_MIB_OUTDISCARDS}, {"OutNoRoutes", IPSTATS_MIB_OUTNOROUTES},
    {"ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT}, {"ReasmReqds", IPSTATS_MIB_REASMREQDS},
    {"ReasmOKs", IPSTATS_MIB_REASMOKS}, {"ReasmFails", IPSTATS_MIB_REASMFAILS},
    {"FragOKs", IPSTATS_MIB_FRAGOKS}, {"FragFails", IPSTATS_MIB_FRAGFAILS},
    {"FragCreates", IPSTATS_MIB_FRAGCREATES},
};

const struct snmp_counter_name ipext_counters[] = {
    {"InNoRoutes", IPSTATS_MIB_INNOROUTES}, {"InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS},
    {"InMcastPkts", IPSTATS_MIB_INMCASTPKTS}, {"OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS},
    {"InBcastPkts", IPSTATS_MIB_INBCASTPKTS}, {"OutBcastPkts", IPSTATS_MIB_OUTBCASTPKTS},
    {"InOctets", IPSTATS_MIB_INOCTETS}, {"OutOctets", IPSTATS_MIB_OUTOCTETS},
    {"InMcastOctets", IPSTATS_MIB_INMCASTOCTETS}, {"OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS},
    {"InBcastOctets", IPSTATS_MIB_INBCASTOCTETS}, {"OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS},
    {"InCsumErrors", IPSTATS_MIB_CSUMERRORS}, {"InNoECTPkts", IPSTATS_MIB_NOECTPKTS},
    {"InECT1Pkts", IPSTATS_MIB_ECT1PKTS}, {"InECT0Pkts", IPSTATS_MIB_ECT0PKTS},
    {"InCEPkts", IPSTATS_MIB_CEPKTS}, {"ReasmOverlaps", IPSTATS_MIB_REASM_OVERLAPS},
};

// The ICMP message names with their types.
const struct snmp_counter_name icmp_types[] = {
    {"DestUnreachs", 3}, {"TimeExcds", 11}, {"ParmProbs", 12},   {"SrcQuenchs", 4},
    {"Redirects", 5},    {"Echos", 8},      {"EchoReps", 0},     {"Timestamps", 13},
    {"TimestampReps", 14}, {"AddrMasks", 17}, {"AddrMaskReps", 18},
};

const struct snmp_counter_name tcp_counters[] = {
    {"RtoAlgorithm", TCP_MIB_RTOALGORITHM}, {"RtoMin", TCP_MIB_RTOMIN},       {"RtoMax", TCP_MIB_RTOMAX},
    {"MaxConn", TCP_MIB_MAXCONN},           {"ActiveOpens", TCP_MIB_ACTIVEOPENS},
    {"PassiveOpens", TCP_MIB_PASSIVEOPENS}, {"AttemptFails", TCP_MIB_ATTEMPTFAILS},
    {"EstabResets", TCP_MIB_ESTABRESETS},   {"CurrEstab", TCP_MIB_CURRESTAB}, {"InSegs", TCP_MIB_INSEGS},
    {"OutSegs", TCP_MIB_OUTSEGS},           {"RetransSegs", TCP_MIB_RETRANSSEGS}, {"InErrs", TCP_MIB_INERRS},
    {"OutRsts", TCP_MIB_OUTRSTS},           {"InCsumErrors", TCP_MIB_CSUMERRORS},
};

const struct snmp_counter_name udp_counters[] = {
    {"InDatagrams", UDP_MIB_INDATAGRAMS}, {"NoPorts", UDP_MIB_NOPORTS},
    {"InErrors", UDP_MIB_INERRORS},       {"OutDatagrams", UDP_MIB_OUTDATAGRAMS},
    {"RcvbufErrors", UDP_MIB_RCVBUFERRORS}, {"SndbufErrors", UDP_MIB_SNDBUFERRORS},
    {"InCsumErrors", UDP_MIB_CSUMERRORS}, {"IgnoredMulti", UDP_MIB_IGNOREDMULTI},
};

template <unsigned int N>
void put_names(struct seq_file *seq, const struct snmp_counter_name (&table)[N], const char *prefix = "") {
  for (const auto &c : table) seq_printf(seq, " %s%s", prefix, c.name);
}

template <unsigned int N>
void put_values(struct seq_file *seq, const unsigned long *mib, const struct snmp_counter_name (&table)[N]) {
  for (const auto &c : table) seq_printf(seq, " %lu", snmp_fold_field(mib, c.entry));
}

template <unsigned int N>
void put_values64(struct seq_file *seq, const u64 *mib, const struct snmp_counter_name (&table)[N]) {
  for (const auto &c : table) seq_printf(seq, " %llu", (unsigned long long)snmp_fold_field64(mib, c.entry));
}

int sockstat_show(struct seq_file *seq, void *) {
  struct net_namespace *net = seq_file_single_net(seq);
  sock_sockstat_line(seq);
  seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %ld\n", sock_prot_inuse_get(net, &tcp_prot),
             (int)READ_ONCE(tcp_orphan_count), atomic_read(&tcp_net(net)->tw_death_row.tw_count),
             (int)atomic_long_read(&tcp_sockets_allocated), atomic_long_read(&tcp_memory_allocated));
  seq_printf(seq, "UDP: inuse %d mem %ld\n", sock_prot_inuse_get(net, &udp_prot),
             atomic_long_read(udp_prot.memory_allocated));
  seq_printf(seq, "UDPLITE: inuse %d\n", sock_prot_inuse_get(net, &udplite_prot));
  seq_printf(seq, "RAW: inuse %d\n", sock_prot_inuse_get(net, &raw4_prot));
  struct fqdir *fqdir = ipv4_fqdir(net);
  seq_printf(seq, "FRAG: inuse %u memory %lu\n", fqdir ? fqdir_queue_count(fqdir) : 0u,
             fqdir ? (unsigned long)frag_mem_limit(fqdir) : 0ul);
  return 0;
}

// The non-zero per-type ICMP counters, at most 16 to a pair of lines.
void icmpmsg_put(struct seq_file *seq, const unsigned long *msg) {
  constexpr unsigned int PERLINE = 16;
  unsigned short types[PERLINE];
  unsigned long values[PERLINE];
  unsigned int count = 0;
  auto flush = [&]() {
    seq_puts(seq, "\nIcmpMsg:");
    for (unsigned int j = 0; j < count; j++)
      seq_printf(seq, " %sType%u", types[j] & 0x100 ? "Out" : "In", (unsigned int)(types[j] & 0xff));
    seq_puts(seq, "\nIcmpMsg:");
    for (unsigned int j = 0; j < count; j++) seq_printf(seq, " %lu", values[j]);
    count = 0;
  };
  for (unsigned int i = 0; i < ICMPMSG_MIB_MAX; i++) {
    unsigned long v = snmp_fold_field(msg, i);
    if (!v) continue;
    types[count] = (unsigned short)i;
    values[count++] = v;
    if (count == PERLINE) flush();
  }
  if (count) flush();
}

void icmp_put(struct seq_file *seq, const struct ipv4_mib_blocks *mib) {
  seq_puts(seq, "\nIcmp: InMsgs InErrors InCsumErrors");
  put_names(seq, icmp_types, "In");
  seq_puts(seq, " OutMsgs OutErrors");
  put_names(seq, icmp_types, "Out");
  seq_printf(seq, "\nIcmp: %lu %lu %lu", snmp_fold_field(mib->icmp, ICMP_MIB_INMSGS),
             snmp_fold_field(mib->icmp, ICMP_MIB_INERRORS), snmp_fold_field(mib->icmp, ICMP_MIB_CSUMERRORS));
  for (const auto &c : icmp_types) seq_printf(seq, " %lu", snmp_fold_field(mib->icmpmsg, c.entry));
  seq_printf(seq, " %lu %lu", snmp_fold_field(mib->icmp, ICMP_MIB_OUTMSGS),
             snmp_fold_field(mib->icmp, ICMP_MIB_OUTERRORS));
  for (const auto &c : icmp_types) seq_printf(seq, " %lu", snmp_fold_field(mib->icmpmsg, c.entry + 256));
}

int snmp_show(struct seq_file *seq, void *) {
  struct net_namespace *net = seq_file_single_net(seq);
  struct inet_net_defaults *d = inet_net_defaults(net);
  const struct ipv4_mib_blocks *mib = &d->mib;
  seq_puts(seq, "Ip: Forwarding DefaultTTL");
  put_names(seq, ip_counters);
  int forwarding = READ_ONCE(d->devconf_all.data[IPV4_DEVCONF_FORWARDING - 1]) ? 1 : 2;
  seq_printf(seq, "\nIp: %d %d", forwarding, READ_ONCE(d->ip_default_ttl));
  put_values64(seq, mib->ip, ip_counters);

  icmp_put(seq, mib);
  icmpmsg_put(seq, mib->icmpmsg);

  seq_puts(seq, "\nTcp:");
  put_names(seq, tcp_counters);
  seq_puts(seq, "\nTcp:");
  for (const auto &c : tcp_counters) {
    unsigned long v = snmp_fold_field(mib->tcp, c.entry);
    // MaxConn is signed: -1 means no limit.
    if (c.entry == TCP_MIB_MAXCONN) seq_printf(seq, " %ld", (long)v);
    else seq_printf(seq, " %lu", v);
  }

  seq_puts(seq, "\nUdp:");
  put_names(seq, udp_counters);
  seq_puts(seq, "\nUdp:");
  put_values(seq, mib->udp, udp_counters);
  seq_puts(seq, "\nUdpLite:");
  put_names(seq, udp_counters);
  seq_puts(seq, "\nUdpLite:");
  put_values(seq, mib->udplite, udp_counters);
  seq_puts(seq, "\n");
  return 0;
}

int netstat_show(struct seq_file *seq, void *) {
  struct net_namespace *net = seq_file_single_net(seq);
  const struct ipv4_mib_blocks *mib = &inet_net_defaults(net)->mib;
  seq_puts(seq, "TcpExt:");
  for (unsigned int i = 0; i < INET_TCPEXT_COUNT; i++) seq_printf(seq, " %s", inet_tcpext_counters[i].name);
  seq_puts(seq, "\nTcpExt:");
  for (unsigned int i = 0; i < INET_TCPEXT_COUNT; i++)
    seq_printf(seq, " %lu", snmp_fold_field(mib->ext, inet_tcpext_counters[i].entry));
  seq_puts(seq, "\nIpExt:");
  put_names(seq, ipext_counters);
  seq_puts(seq, "\nIpExt:");
  put_values64(seq, mib->ip, ipext_counters);
  seq_puts(seq, "\n");
  return 0;
}

int ip_proc_net_init(struct net_namespace *net) {
  if (!proc_create_net_single("sockstat", 0444, net->proc_net, sockstat_show, nullptr)) return -ENOMEM;
  if (!proc_create_net_single("netstat", 0444, net->proc_net, netstat_show, nullptr)) goto out_sockstat;
  if (!proc_create_net_single("snmp", 0444, net->proc_net, snmp_show, nullptr)) goto out_netstat;
  return 0;
out_netstat:
  remove_proc_entry("netstat", net->proc_net);
out_sockstat:
  remove_proc_entry("sockstat", net->proc_net);
  return -ENOMEM;
}

void ip_proc_net_exit(struct net_namespace *net) {
  remove_proc_entry("snmp", net->proc_net);
  remove_proc_entry("netstat", net->proc_net);
  remove_proc_entry("sockstat", net->proc_net);
}

struct pernet_ops_record ip_proc_ops = {
    .list = {},
    .init = ip_proc_net_init,
    .exit_early = nullptr,
    .exit = ip_proc_net_exit,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

} // namespace

int ip_misc_proc_init(void) { return register_pernet_subsys(&ip_proc_ops); }
