// The IPv4 settings and statistics blocks every network namespace gets.
#include "af_inet_internal.h"
#include "net/net_namespace.h"
#include "nolvo/errno.h"
#include "nolvo/spinlock.h"
#include "nolvo/slab.h"

namespace {

unsigned int inet_net_id;

void free_mibs(struct ipv4_mib_blocks *m) {
  // In reverse order of allocation.
  kfree(m->icmpmsg);
  kfree(m->icmp);
  kfree(m->udplite);
  kfree(m->udp);
  kfree(m->ext);
  kfree(m->ip);
  kfree(m->tcp);
  *m = {};
}

int alloc_mibs(struct ipv4_mib_blocks *m) {
  m->tcp = (unsigned long *)kzalloc(TCP_MIB_MAX * sizeof(unsigned long), GFP_KERNEL);
  if (m->tcp) m->ip = (u64 *)kzalloc(IPSTATS_MIB_MAX * sizeof(u64), GFP_KERNEL);
  if (m->ip) m->ext = (unsigned long *)kzalloc(LINUX_MIB_MAX * sizeof(unsigned long), GFP_KERNEL);
  if (m->ext) m->udp = (unsigned long *)kzalloc(UDP_MIB_MAX * sizeof(unsigned long), GFP_KERNEL);
  if (m->udp) m->udplite = (unsigned long *)kzalloc(UDP_MIB_MAX * sizeof(unsigned long), GFP_KERNEL);
  if (m->udplite) m->icmp = (unsigned long *)kzalloc(ICMP_MIB_MAX * sizeof(unsigned long), GFP_KERNEL);
  if (m->icmp) m->icmpmsg = (unsigned long *)kzalloc(ICMPMSG_MIB_MAX * sizeof(unsigned long), GFP_KERNEL);
  if (!m->icmpmsg) {
    free_mibs(m);
    return -ENOMEM;
  }
  // The fixed TCP values: the RTO algorithm, its bounds in milliseconds, no connection limit.
  m->tcp[TCP_MIB_RTOALGORITHM] += 1;
  m->tcp[TCP_MIB_RTOMIN] += 200;
  m->tcp[TCP_MIB_RTOMAX] += 120000;
  m->tcp[TCP_MIB_MAXCONN] += (unsigned long)-1;
  return 0;
}

int inet_net_init(struct net_namespace *net) {
  struct inet_net_defaults *d = inet_net_defaults(net);
  d->ip_local_port_range[0] = 32768;
  d->ip_local_port_range[1] = 60999;
  // An empty range: nobody may open ping sockets.
  d->ping_group_range[0] = 1;
  d->ping_group_range[1] = 0;
  d->ip_default_ttl = 64;
  d->ip_forward_update_priority = 1;
  d->ip_dynaddr = 0;
  d->ip_early_demux = d->tcp_early_demux = d->udp_early_demux = 1;
  d->nexthop_compat_mode = 1;
  d->fib_multipath_hash_policy = 0;
  d->fib_multipath_use_neigh = 0;
  d->ip_unprivileged_port_start = 1024;
  d->igmp_max_memberships = 20;
  d->igmp_max_msf = 10;
  d->igmp_link_local_mcast_reports = 1;
  d->igmp_qrv = 2;
  d->ip_nonlocal_bind = 0;
  d->ip_no_pmtu_disc = 0;
  d->ip_forward_use_pmtu = 0;
  d->raw_l3mdev_accept = 1;
  // The device settings: the built-in blocks in the initial namespace; a new
  // one starts from the initial namespace's ("devconf_inherit_init_net" 0).
  if (net == &init_net) {
    devconf_builtin_blocks(&d->devconf_all, &d->devconf_dflt);
  } else {
    d->devconf_all = inet_net_defaults(&init_net)->devconf_all;
    d->devconf_dflt = inet_net_defaults(&init_net)->devconf_dflt;
  }
  d->devconf_all.sysctl = d->devconf_dflt.sysctl = nullptr;
  return alloc_mibs(&d->mib);
}

void inet_net_exit(struct net_namespace *net) { free_mibs(&inet_net_defaults(net)->mib); }

struct pernet_ops_record inet_net_ops = {
    .list = {},
    .init = inet_net_init,
    .exit_early = nullptr,
    .exit = inet_net_exit,
    .exit_many = nullptr,
    .id = &inet_net_id,
    .size = sizeof(struct inet_net_defaults),
};

} // namespace

// TcpExt numbers follow this order except TCPBacklogCoalesce, a later counter listed beside TCPRcvCollapsed.
const struct snmp_counter_name inet_tcpext_counters[] = {
    {"SyncookiesSent", LINUX_MIB_SYNCOOKIESSENT}, {"SyncookiesRecv", LINUX_MIB_SYNCOOKIESRECV},
    {"SyncookiesFailed", LINUX_MIB_SYNCOOKIESFAILED}, {"EmbryonicRsts", LINUX_MIB_EMBRYONICRSTS},
    {"PruneCalled", LINUX_MIB_PRUNECALLED}, {"RcvPruned", LINUX_MIB_RCVPRUNED}, {"OfoPruned", LINUX_MIB_OFOPRUNED},
    {"OutOfWindowIcmps", LINUX_MIB_OUTOFWINDOWICMPS}, {"LockDroppedIcmps", LINUX_MIB_LOCKDROPPEDICMPS},
    {"ArpFilter", LINUX_MIB_ARPFILTER}, {"TW", LINUX_MIB_TW}, {"TWRecycled", LINUX_MIB_TWRECYCLED},
    {"TWKilled", LINUX_MIB_TWKILLED}, {"PAWSActive", LINUX_MIB_PAWSACTIVE}, {"PAWSEstab", LINUX_MIB_PAWSESTAB},
    {"DelayedACKs", LINUX_MIB_DELAYEDACKS}, {"DelayedACKLocked", LINUX_MIB_DELAYEDACKLOCKED},
    {"DelayedACKLost", LINUX_MIB_DELAYEDACKLOST}, {"ListenOverflows", LINUX_MIB_LISTENOVERFLOWS},
    {"ListenDrops", LINUX_MIB_LISTENDROPS}, {"TCPHPHits", LINUX_MIB_TCPHPHITS},
    {"TCPPureAcks", LINUX_MIB_TCPPUREACKS}, {"TCPHPAcks", LINUX_MIB_TCPHPACKS},
    {"TCPRenoRecovery", LINUX_MIB_TCPRENORECOVERY}, {"TCPSackRecovery", LINUX_MIB_TCPSACKRECOVERY},
    {"TCPSACKReneging", LINUX_MIB_TCPSACKRENEGING}, {"TCPSACKReorder", LINUX_MIB_TCPSACKREORDER},
    {"TCPRenoReorder", LINUX_MIB_TCPRENOREORDER}, {"TCPTSReorder", LINUX_MIB_TCPTSREORDER},
    {"TCPFullUndo", LINUX_MIB_TCPFULLUNDO}, {"TCPPartialUndo", LINUX_MIB_TCPPARTIALUNDO},
    {"TCPDSACKUndo", LINUX_MIB_TCPDSACKUNDO}, {"TCPLossUndo", LINUX_MIB_TCPLOSSUNDO},
    {"TCPLostRetransmit", LINUX_MIB_TCPLOSTRETRANSMIT}, {"TCPRenoFailures", LINUX_MIB_TCPRENOFAILURES},
    {"TCPSackFailures", LINUX_MIB_TCPSACKFAILURES}, {"TCPLossFailures", LINUX_MIB_TCPLOSSFAILURES},
    {"TCPFastRetrans", LINUX_MIB_TCPFASTRETRANS}, {"TCPSlowStartRetrans", LINUX_MIB_TCPSLOWSTARTRETRANS},
    {"TCPTimeouts", LINUX_MIB_TCPTIMEOUTS}, {"TCPLossProbes", LINUX_MIB_TCPLOSSPROBES},
    {"TCPLossProbeRecovery", LINUX_MIB_TCPLOSSPROBERECOVERY}, {"TCPRenoRecoveryFail", LINUX_MIB_TCPRENORECOVERYFAIL},
    {"TCPSackRecoveryFail", LINUX_MIB_TCPSACKRECOVERYFAIL}, {"TCPRcvCollapsed", LINUX_MIB_TCPRCVCOLLAPSED},
    {"TCPBacklogCoalesce", LINUX_MIB_TCPBACKLOGCOALESCE}, {"TCPDSACKOldSent", LINUX_MIB_TCPDSACKOLDSENT},
    {"TCPDSACKOfoSent", LINUX_MIB_TCPDSACKOFOSENT}, {"TCPDSACKRecv", LINUX_MIB_TCPDSACKRECV},
    {"TCPDSACKOfoRecv", LINUX_MIB_TCPDSACKOFORECV}, {"TCPAbortOnData", LINUX_MIB_TCPABORTONDATA},
    {"TCPAbortOnClose", LINUX_MIB_TCPABORTONCLOSE}, {"TCPAbortOnMemory", LINUX_MIB_TCPABORTONMEMORY},
    {"TCPAbortOnTimeout", LINUX_MIB_TCPABORTONTIMEOUT}, {"TCPAbortOnLinger", LINUX_MIB_TCPABORTONLINGER},
    {"TCPAbortFailed", LINUX_MIB_TCPABORTFAILED}, {"TCPMemoryPressures", LINUX_MIB_TCPMEMORYPRESSURES},
    {"TCPMemoryPressuresChrono", LINUX_MIB_TCPMEMORYPRESSURESCHRONO}, {"TCPSACKDiscard", LINUX_MIB_TCPSACKDISCARD},
    {"TCPDSACKIgnoredOld", LINUX_MIB_TCPDSACKIGNOREDOLD}, {"TCPDSACKIgnoredNoUndo", LINUX_MIB_TCPDSACKIGNOREDNOUNDO},
    {"TCPSpuriousRTOs", LINUX_MIB_TCPSPURIOUSRTOS}, {"TCPMD5NotFound", LINUX_MIB_TCPMD5NOTFOUND},
    {"TCPMD5Unexpected", LINUX_MIB_TCPMD5UNEXPECTED}, {"TCPMD5Failure", LINUX_MIB_TCPMD5FAILURE},
    {"TCPSackShifted", LINUX_MIB_TCPSACKSHIFTED}, {"TCPSackMerged", LINUX_MIB_TCPSACKMERGED},
    {"TCPSackShiftFallback", LINUX_MIB_TCPSACKSHIFTFALLBACK}, {"TCPBacklogDrop", LINUX_MIB_TCPBACKLOGDROP},
    {"PFMemallocDrop", LINUX_MIB_PFMEMALLOCDROP}, {"TCPMinTTLDrop", LINUX_MIB_TCPMINTTLDROP},
    {"TCPDeferAcceptDrop", LINUX_MIB_TCPDEFERACCEPTDROP}, {"IPReversePathFilter", LINUX_MIB_IPREVERSEPATHFILTER},
    {"TCPTimeWaitOverflow", LINUX_MIB_TCPTIMEWAITOVERFLOW}, {"TCPReqQFullDoCookies", LINUX_MIB_TCPREQQFULLDOCOOKIES},
    {"TCPReqQFullDrop", LINUX_MIB_TCPREQQFULLDROP}, {"TCPRetransFail", LINUX_MIB_TCPRETRANSFAIL},
    {"TCPRcvCoalesce", LINUX_MIB_TCPRCVCOALESCE}, {"TCPOFOQueue", LINUX_MIB_TCPOFOQUEUE},
    {"TCPOFODrop", LINUX_MIB_TCPOFODROP}, {"TCPOFOMerge", LINUX_MIB_TCPOFOMERGE},
    {"TCPChallengeACK", LINUX_MIB_TCPCHALLENGEACK}, {"TCPSYNChallenge", LINUX_MIB_TCPSYNCHALLENGE},
    {"TCPFastOpenActive", LINUX_MIB_TCPFASTOPENACTIVE}, {"TCPFastOpenActiveFail", LINUX_MIB_TCPFASTOPENACTIVEFAIL},
    {"TCPFastOpenPassive", LINUX_MIB_TCPFASTOPENPASSIVE},
    {"TCPFastOpenPassiveFail", LINUX_MIB_TCPFASTOPENPASSIVEFAIL},
    {"TCPFastOpenListenOverflow", LINUX_MIB_TCPFASTOPENLISTENOVERFLOW},
    {"TCPFastOpenCookieReqd", LINUX_MIB_TCPFASTOPENCOOKIEREQD},
    {"TCPFastOpenBlackhole", LINUX_MIB_TCPFASTOPENBLACKHOLE},
    {"TCPSpuriousRtxHostQueues", LINUX_MIB_TCPSPURIOUSRTXHOSTQUEUES},
    {"BusyPollRxPackets", LINUX_MIB_BUSYPOLLRXPACKETS}, {"TCPAutoCorking", LINUX_MIB_TCPAUTOCORKING},
    {"TCPFromZeroWindowAdv", LINUX_MIB_TCPFROMZEROWINDOWADV}, {"TCPToZeroWindowAdv", LINUX_MIB_TCPTOZEROWINDOWADV},
    {"TCPWantZeroWindowAdv", LINUX_MIB_TCPWANTZEROWINDOWADV}, {"TCPSynRetrans", LINUX_MIB_TCPSYNRETRANS},
    {"TCPOrigDataSent", LINUX_MIB_TCPORIGDATASENT}, {"TCPHystartTrainDetect", LINUX_MIB_TCPHYSTARTTRAINDETECT},
    {"TCPHystartTrainCwnd", LINUX_MIB_TCPHYSTARTTRAINCWND},
    {"TCPHystartDelayDetect", LINUX_MIB_TCPHYSTARTDELAYDETECT},
    {"TCPHystartDelayCwnd", LINUX_MIB_TCPHYSTARTDELAYCWND}, {"TCPACKSkippedSynRecv", LINUX_MIB_TCPACKSKIPPEDSYNRECV},
    {"TCPACKSkippedPAWS", LINUX_MIB_TCPACKSKIPPEDPAWS}, {"TCPACKSkippedSeq", LINUX_MIB_TCPACKSKIPPEDSEQ},
    {"TCPACKSkippedFinWait2", LINUX_MIB_TCPACKSKIPPEDFINWAIT2},
    {"TCPACKSkippedTimeWait", LINUX_MIB_TCPACKSKIPPEDTIMEWAIT},
    {"TCPACKSkippedChallenge", LINUX_MIB_TCPACKSKIPPEDCHALLENGE}, {"TCPWinProbe", LINUX_MIB_TCPWINPROBE},
    {"TCPKeepAlive", LINUX_MIB_TCPKEEPALIVE}, {"TCPMTUPFail", LINUX_MIB_TCPMTUPFAIL},
    {"TCPMTUPSuccess", LINUX_MIB_TCPMTUPSUCCESS}, {"TCPDelivered", LINUX_MIB_TCPDELIVERED},
    {"TCPDeliveredCE", LINUX_MIB_TCPDELIVEREDCE}, {"TCPAckCompressed", LINUX_MIB_TCPACKCOMPRESSED},
    {"TCPZeroWindowDrop", LINUX_MIB_TCPZEROWINDOWDROP}, {"TCPRcvQDrop", LINUX_MIB_TCPRCVQDROP},
    {"TCPWqueueTooBig", LINUX_MIB_TCPWQUEUETOOBIG}, {"TCPFastOpenPassiveAltKey", LINUX_MIB_TCPFASTOPENPASSIVEALTKEY},
    {"TcpTimeoutRehash", LINUX_MIB_TCPTIMEOUTREHASH}, {"TcpDuplicateDataRehash", LINUX_MIB_TCPDUPLICATEDATAREHASH},
    {"TCPDSACKRecvSegs", LINUX_MIB_TCPDSACKRECVSEGS}, {"TCPDSACKIgnoredDubious", LINUX_MIB_TCPDSACKIGNOREDDUBIOUS},
};
static_assert(sizeof(inet_tcpext_counters) / sizeof(inet_tcpext_counters[0]) == INET_TCPEXT_COUNT, "TcpExt table");

struct inet_net_defaults *inet_net_defaults(struct net_namespace *net) {
  return (struct inet_net_defaults *)net_generic(net, inet_net_id);
}

int inet_net_defaults_init(void) { return register_pernet_subsys(&inet_net_ops); }

// One processor: CPU 0's block is the sum.
unsigned long snmp_get_cpu_field(const unsigned long *mib, int cpu, unsigned int offt) { return mib[offt]; }
unsigned long snmp_fold_field(const unsigned long *mib, unsigned int offt) { return snmp_get_cpu_field(mib, 0, offt); }

u64 snmp_get_cpu_field64(const u64 *mib, int cpu, unsigned int offt) {
  // Both halves under one interrupts-off section: never half an update.
  unsigned long flags;
  local_irq_save(flags);
  u64 v = mib[offt];
  local_irq_restore(flags);
  return v;
}
u64 snmp_fold_field64(const u64 *mib, unsigned int offt) { return snmp_get_cpu_field64(mib, 0, offt); }
