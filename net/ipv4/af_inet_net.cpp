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
  if (m->ip) m->ext = (unsigned long *)kzalloc(TCPEXT_MAX * sizeof(unsigned long), GFP_KERNEL);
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

// The namespace's IPv4 record comes with its counter blocks; the device
// settings "all" and "default" kept in it are filled here too, before any
// device of the namespace gets its IPv4 part.
int inet_mib_net_init(struct net_namespace *net) {
  struct inet_net_defaults *d = inet_net_defaults(net);
  // The device settings: the built-in blocks in the initial namespace; a new
  // one starts as "devconf_inherit_init_net" says.
  struct net_namespace *from = net == &init_net ? nullptr : devconf_inherit_source(true);
  if (!from || from == net) {
    devconf_builtin_blocks(&d->devconf_all, &d->devconf_dflt);
  } else {
    d->devconf_all = inet_net_defaults(from)->devconf_all;
    d->devconf_dflt = inet_net_defaults(from)->devconf_dflt;
  }
  d->devconf_all.sysctl = d->devconf_dflt.sysctl = nullptr;
  return alloc_mibs(&d->mib);
}

void inet_mib_net_exit(struct net_namespace *net) { free_mibs(&inet_net_defaults(net)->mib); }

struct pernet_ops_record inet_mib_ops = {
    .list = {},
    .init = inet_mib_net_init,
    .exit_early = nullptr,
    .exit = inet_mib_net_exit,
    .exit_many = nullptr,
    .id = &inet_net_id,
    .size = sizeof(struct inet_net_defaults),
};

// The settings' first values, registered later in the family's start-up than the counter blocks.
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
  return 0;
}

struct pernet_ops_record inet_defaults_ops = {
    .list = {},
    .init = inet_net_init,
    .exit_early = nullptr,
    .exit = nullptr,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

} // namespace

// TcpExt numbers follow this order except TCPBacklogCoalesce, a later counter listed beside TCPRcvCollapsed.
const struct snmp_counter_name inet_tcpext_counters[] = {
    {"SyncookiesSent", TCPEXT_SYNCOOKIESSENT}, {"SyncookiesRecv", TCPEXT_SYNCOOKIESRECV},
    {"SyncookiesFailed", TCPEXT_SYNCOOKIESFAILED}, {"EmbryonicRsts", TCPEXT_EMBRYONICRSTS},
    {"PruneCalled", TCPEXT_PRUNECALLED}, {"RcvPruned", TCPEXT_RCVPRUNED}, {"OfoPruned", TCPEXT_OFOPRUNED},
    {"OutOfWindowIcmps", TCPEXT_OUTOFWINDOWICMPS}, {"LockDroppedIcmps", TCPEXT_LOCKDROPPEDICMPS},
    {"ArpFilter", TCPEXT_ARPFILTER}, {"TW", TCPEXT_TW}, {"TWRecycled", TCPEXT_TWRECYCLED},
    {"TWKilled", TCPEXT_TWKILLED}, {"PAWSActive", TCPEXT_PAWSACTIVE}, {"PAWSEstab", TCPEXT_PAWSESTAB},
    {"DelayedACKs", TCPEXT_DELAYEDACKS}, {"DelayedACKLocked", TCPEXT_DELAYEDACKLOCKED},
    {"DelayedACKLost", TCPEXT_DELAYEDACKLOST}, {"ListenOverflows", TCPEXT_LISTENOVERFLOWS},
    {"ListenDrops", TCPEXT_LISTENDROPS}, {"TCPHPHits", TCPEXT_TCPHPHITS},
    {"TCPPureAcks", TCPEXT_TCPPUREACKS}, {"TCPHPAcks", TCPEXT_TCPHPACKS},
    {"TCPRenoRecovery", TCPEXT_TCPRENORECOVERY}, {"TCPSackRecovery", TCPEXT_TCPSACKRECOVERY},
    {"TCPSACKReneging", TCPEXT_TCPSACKRENEGING}, {"TCPSACKReorder", TCPEXT_TCPSACKREORDER},
    {"TCPRenoReorder", TCPEXT_TCPRENOREORDER}, {"TCPTSReorder", TCPEXT_TCPTSREORDER},
    {"TCPFullUndo", TCPEXT_TCPFULLUNDO}, {"TCPPartialUndo", TCPEXT_TCPPARTIALUNDO},
    {"TCPDSACKUndo", TCPEXT_TCPDSACKUNDO}, {"TCPLossUndo", TCPEXT_TCPLOSSUNDO},
    {"TCPLostRetransmit", TCPEXT_TCPLOSTRETRANSMIT}, {"TCPRenoFailures", TCPEXT_TCPRENOFAILURES},
    {"TCPSackFailures", TCPEXT_TCPSACKFAILURES}, {"TCPLossFailures", TCPEXT_TCPLOSSFAILURES},
    {"TCPFastRetrans", TCPEXT_TCPFASTRETRANS}, {"TCPSlowStartRetrans", TCPEXT_TCPSLOWSTARTRETRANS},
    {"TCPTimeouts", TCPEXT_TCPTIMEOUTS}, {"TCPLossProbes", TCPEXT_TCPLOSSPROBES},
    {"TCPLossProbeRecovery", TCPEXT_TCPLOSSPROBERECOVERY}, {"TCPRenoRecoveryFail", TCPEXT_TCPRENORECOVERYFAIL},
    {"TCPSackRecoveryFail", TCPEXT_TCPSACKRECOVERYFAIL}, {"TCPRcvCollapsed", TCPEXT_TCPRCVCOLLAPSED},
    {"TCPBacklogCoalesce", TCPEXT_TCPBACKLOGCOALESCE}, {"TCPDSACKOldSent", TCPEXT_TCPDSACKOLDSENT},
    {"TCPDSACKOfoSent", TCPEXT_TCPDSACKOFOSENT}, {"TCPDSACKRecv", TCPEXT_TCPDSACKRECV},
    {"TCPDSACKOfoRecv", TCPEXT_TCPDSACKOFORECV}, {"TCPAbortOnData", TCPEXT_TCPABORTONDATA},
    {"TCPAbortOnClose", TCPEXT_TCPABORTONCLOSE}, {"TCPAbortOnMemory", TCPEXT_TCPABORTONMEMORY},
    {"TCPAbortOnTimeout", TCPEXT_TCPABORTONTIMEOUT}, {"TCPAbortOnLinger", TCPEXT_TCPABORTONLINGER},
    {"TCPAbortFailed", TCPEXT_TCPABORTFAILED}, {"TCPMemoryPressures", TCPEXT_TCPMEMORYPRESSURES},
    {"TCPMemoryPressuresChrono", TCPEXT_TCPMEMORYPRESSURESCHRONO}, {"TCPSACKDiscard", TCPEXT_TCPSACKDISCARD},
    {"TCPDSACKIgnoredOld", TCPEXT_TCPDSACKIGNOREDOLD}, {"TCPDSACKIgnoredNoUndo", TCPEXT_TCPDSACKIGNOREDNOUNDO},
    {"TCPSpuriousRTOs", TCPEXT_TCPSPURIOUSRTOS}, {"TCPMD5NotFound", TCPEXT_TCPMD5NOTFOUND},
    {"TCPMD5Unexpected", TCPEXT_TCPMD5UNEXPECTED}, {"TCPMD5Failure", TCPEXT_TCPMD5FAILURE},
    {"TCPSackShifted", TCPEXT_TCPSACKSHIFTED}, {"TCPSackMerged", TCPEXT_TCPSACKMERGED},
    {"TCPSackShiftFallback", TCPEXT_TCPSACKSHIFTFALLBACK}, {"TCPBacklogDrop", TCPEXT_TCPBACKLOGDROP},
    {"PFMemallocDrop", TCPEXT_PFMEMALLOCDROP}, {"TCPMinTTLDrop", TCPEXT_TCPMINTTLDROP},
    {"TCPDeferAcceptDrop", TCPEXT_TCPDEFERACCEPTDROP}, {"IPReversePathFilter", TCPEXT_IPREVERSEPATHFILTER},
    {"TCPTimeWaitOverflow", TCPEXT_TCPTIMEWAITOVERFLOW}, {"TCPReqQFullDoCookies", TCPEXT_TCPREQQFULLDOCOOKIES},
    {"TCPReqQFullDrop", TCPEXT_TCPREQQFULLDROP}, {"TCPRetransFail", TCPEXT_TCPRETRANSFAIL},
    {"TCPRcvCoalesce", TCPEXT_TCPRCVCOALESCE}, {"TCPOFOQueue", TCPEXT_TCPOFOQUEUE},
    {"TCPOFODrop", TCPEXT_TCPOFODROP}, {"TCPOFOMerge", TCPEXT_TCPOFOMERGE},
    {"TCPChallengeACK", TCPEXT_TCPCHALLENGEACK}, {"TCPSYNChallenge", TCPEXT_TCPSYNCHALLENGE},
    {"TCPFastOpenActive", TCPEXT_TCPFASTOPENACTIVE}, {"TCPFastOpenActiveFail", TCPEXT_TCPFASTOPENACTIVEFAIL},
    {"TCPFastOpenPassive", TCPEXT_TCPFASTOPENPASSIVE},
    {"TCPFastOpenPassiveFail", TCPEXT_TCPFASTOPENPASSIVEFAIL},
    {"TCPFastOpenListenOverflow", TCPEXT_TCPFASTOPENLISTENOVERFLOW},
    {"TCPFastOpenCookieReqd", TCPEXT_TCPFASTOPENCOOKIEREQD},
    {"TCPFastOpenBlackhole", TCPEXT_TCPFASTOPENBLACKHOLE},
    {"TCPSpuriousRtxHostQueues", TCPEXT_TCPSPURIOUSRTXHOSTQUEUES},
    {"BusyPollRxPackets", TCPEXT_BUSYPOLLRXPACKETS}, {"TCPAutoCorking", TCPEXT_TCPAUTOCORKING},
    {"TCPFromZeroWindowAdv", TCPEXT_TCPFROMZEROWINDOWADV}, {"TCPToZeroWindowAdv", TCPEXT_TCPTOZEROWINDOWADV},
    {"TCPWantZeroWindowAdv", TCPEXT_TCPWANTZEROWINDOWADV}, {"TCPSynRetrans", TCPEXT_TCPSYNRETRANS},
    {"TCPOrigDataSent", TCPEXT_TCPORIGDATASENT}, {"TCPHystartTrainDetect", TCPEXT_TCPHYSTARTTRAINDETECT},
    {"TCPHystartTrainCwnd", TCPEXT_TCPHYSTARTTRAINCWND},
    {"TCPHystartDelayDetect", TCPEXT_TCPHYSTARTDELAYDETECT},
    {"TCPHystartDelayCwnd", TCPEXT_TCPHYSTARTDELAYCWND}, {"TCPACKSkippedSynRecv", TCPEXT_TCPACKSKIPPEDSYNRECV},
    {"TCPACKSkippedPAWS", TCPEXT_TCPACKSKIPPEDPAWS}, {"TCPACKSkippedSeq", TCPEXT_TCPACKSKIPPEDSEQ},
    {"TCPACKSkippedFinWait2", TCPEXT_TCPACKSKIPPEDFINWAIT2},
    {"TCPACKSkippedTimeWait", TCPEXT_TCPACKSKIPPEDTIMEWAIT},
    {"TCPACKSkippedChallenge", TCPEXT_TCPACKSKIPPEDCHALLENGE}, {"TCPWinProbe", TCPEXT_TCPWINPROBE},
    {"TCPKeepAlive", TCPEXT_TCPKEEPALIVE}, {"TCPMTUPFail", TCPEXT_TCPMTUPFAIL},
    {"TCPMTUPSuccess", TCPEXT_TCPMTUPSUCCESS}, {"TCPDelivered", TCPEXT_TCPDELIVERED},
    {"TCPDeliveredCE", TCPEXT_TCPDELIVEREDCE}, {"TCPAckCompressed", TCPEXT_TCPACKCOMPRESSED},
    {"TCPZeroWindowDrop", TCPEXT_TCPZEROWINDOWDROP}, {"TCPRcvQDrop", TCPEXT_TCPRCVQDROP},
    {"TCPWqueueTooBig", TCPEXT_TCPWQUEUETOOBIG}, {"TCPFastOpenPassiveAltKey", TCPEXT_TCPFASTOPENPASSIVEALTKEY},
    {"TcpTimeoutRehash", TCPEXT_TCPTIMEOUTREHASH}, {"TcpDuplicateDataRehash", TCPEXT_TCPDUPLICATEDATAREHASH},
    {"TCPDSACKRecvSegs", TCPEXT_TCPDSACKRECVSEGS}, {"TCPDSACKIgnoredDubious", TCPEXT_TCPDSACKIGNOREDDUBIOUS},
};
static_assert(sizeof(inet_tcpext_counters) / sizeof(inet_tcpext_counters[0]) == INET_TCPEXT_COUNT, "TcpExt table");

struct inet_net_defaults *inet_net_defaults(struct net_namespace *net) {
  return (struct inet_net_defaults *)net_generic(net, inet_net_id);
}

int ipv4_mib_init(void) { return register_pernet_subsys(&inet_mib_ops); }
int inet_net_defaults_init(void) { return register_pernet_subsys(&inet_defaults_ops); }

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
