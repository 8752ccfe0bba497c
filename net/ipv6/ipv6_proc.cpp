// The IPv6 statistics files of every namespace: /proc/net "snmp6" (the
// namespace's counters), "sockstat6" (sockets and reassembly queues in
// use) and the directory "dev_snmp6" with one file of counters per device
// that has IPv6 state.
#include "tcp_ipv6_internal.h"
#include "udp6_internal.h"
#include "af_inet6_internal.h"
#include "net/inet_frag.h"
#include "net/reassembly.h"
#include "net/addrconf.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/raw.h"
#include "net/sock.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/spinlock.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {

// A row ties the label of an output line to a position in a counter array. Each table ends with a
// row whose name is null; the loops test the name and not the index, so they need that row and do
// not need a length.
struct counter_name {
  const char *name;
  unsigned int index;
};

// The order of the rows is the order of the lines that readers see, and it is independent of the
// index: Ip6InDelivers comes ninth but reads slot 3. A new counter needs its own row here, since
// slots without one are never shown.
constexpr counter_name ipv6_counter_names[] = {
    {"Ip6InReceives", 1},        {"Ip6InHdrErrors", 7},      {"Ip6InTooBigErrors", 8},   {"Ip6InNoRoutes", 9},
    {"Ip6InAddrErrors", 10},     {"Ip6InUnknownProtos", 11}, {"Ip6InTruncatedPkts", 12}, {"Ip6InDiscards", 13},
    {"Ip6InDelivers", 3},        {"Ip6OutForwDatagrams", 4}, {"Ip6OutRequests", 5},      {"Ip6OutDiscards", 14},
    {"Ip6OutNoRoutes", 15},      {"Ip6ReasmTimeout", 16},    {"Ip6ReasmReqds", 17},      {"Ip6ReasmOKs", 18},
    {"Ip6ReasmFails", 19},       {"Ip6FragOKs", 20},         {"Ip6FragFails", 21},       {"Ip6FragCreates", 22},
    {"Ip6InMcastPkts", 23},      {"Ip6OutMcastPkts", 24},    {"Ip6InOctets", 2},         {"Ip6OutOctets", 6},
    {"Ip6InMcastOctets", 27},    {"Ip6OutMcastOctets", 28},  {"Ip6InBcastOctets", 29},   {"Ip6OutBcastOctets", 30},
    {"Ip6InNoECTPkts", 32},      {"Ip6InECT1Pkts", 33},      {"Ip6InECT0Pkts", 34},      {"Ip6InCEPkts", 35},
    {nullptr, 0},
};

constexpr counter_name icmp6_counter_names[] = {
    {"Icmp6InMsgs", 1}, {"Icmp6InErrors", 2}, {"Icmp6OutMsgs", 3}, {"Icmp6OutErrors", 4}, {"Icmp6InCsumErrors", 5},
    {nullptr, 0},
};

// The index is the ICMPv6 type number here, not a slot. icmp6_msg_counters_show finds the slot by
// adding 256 for sent messages.
constexpr counter_name icmp6_type_names[] = {
    {"DestUnreachs", 1},          {"PktTooBigs", 2},           {"TimeExcds", 3},
    {"ParmProblems", 4},          {"Echos", 128},              {"EchoReplies", 129},
    {"GroupMembQueries", 130},    {"GroupMembResponses", 131}, {"GroupMembReductions", 132},
    {"RouterSolicits", 133},      {"RouterAdvertisements", 134}, {"NeighborSolicits", 135},
    {"NeighborAdvertisements", 136}, {"Redirects", 137},       {"MLDv2Reports", 143},
    {nullptr, 0},
};

constexpr counter_name udp6_counter_names[] = {
    {"Udp6InDatagrams", 1},  {"Udp6NoPorts", 2},       {"Udp6InErrors", 3},     {"Udp6OutDatagrams", 4},
    {"Udp6RcvbufErrors", 5}, {"Udp6SndbufErrors", 6}, {"Udp6InCsumErrors", 7}, {"Udp6IgnoredMulti", 8},
    {nullptr, 0},
};

constexpr counter_name udplite6_counter_names[] = {
    {"UdpLite6InDatagrams", 1},  {"UdpLite6NoPorts", 2},      {"UdpLite6InErrors", 3},
    {"UdpLite6OutDatagrams", 4}, {"UdpLite6RcvbufErrors", 5}, {"UdpLite6SndbufErrors", 6},
    {"UdpLite6InCsumErrors", 7}, {nullptr, 0},
};

// The 64-bit counters are written with interrupts off; each is read the
// same way so that a count carried into its upper word is never seen torn.
void show_u64(struct seq_file *seq, const counter_name *names, const u64 *mib) {
  for (const counter_name *n = names; n->name; n++) {
    unsigned long flags;
    local_irq_save(flags);
    // Only the copy is made with interrupts off; the slower formatting works on v after they are
    // restored.
    u64 v = mib[n->index];
    local_irq_restore(flags);
    seq_printf(seq, "%-32s\t%llu\n", n->name, (unsigned long long)v);
  }
}

void show_ulong(struct seq_file *seq, const counter_name *names, const unsigned long *mib) {
  // These counters are a single machine word, which is read in one access, so they need no
  // protection from interrupts.
  for (const counter_name *n = names; n->name; n++) seq_printf(seq, "%-32s\t%lu\n", n->name, mib[n->index]);
}

const char *icmp6_type_name(unsigned int type) {
  // Type 0 has no name: the closing row also has index 0, but the loop ends on its null name
  // before the index is compared.
  for (const counter_name *n = icmp6_type_names; n->name; n++)
    if (n->index == type) return n->name;
  return nullptr;
}

// Named lines for every named type (received types, then sent ones), then
// numbered lines for every non-zero entry.
void icmp6_msg_counters_show(struct seq_file *seq, const unsigned long *msg) {
  // The longest name is "Icmp6OutNeighborAdvertisements" with 30 characters, which fits with its
  // terminator. A type name longer than 23 characters would be cut off by snprintf.
  char name[32];
  // The array holds received types in slots 0 to 255 and sent ones from 256 on. Slot 391 is sent
  // type 135, since 391 & 0xff is 135, and is printed as "Icmp6OutNeighborSolicits".
  for (unsigned int i = 0; i < ICMP6MSG_STATS_MAX; i++) {
    const char *type = icmp6_type_name(i & 0xff);
    if (!type) continue;
    snprintf(name, sizeof(name), "Icmp6%s%s", i < 256 ? "In" : "Out", type);
    seq_printf(seq, "%-32s\t%lu\n", name, msg[i]);
  }
  for (unsigned int i = 0; i < ICMP6MSG_STATS_MAX; i++) {
    // A named type with a non-zero count appears a second time here under its number, slot 391 as
    // "Icmp6OutType135". Zero entries are skipped, so the number of lines in this part varies.
    if (!msg[i]) continue;
    snprintf(name, sizeof(name), "Icmp6%sType%u", i < 256 ? "In" : "Out", i & 0xff);
    seq_printf(seq, "%-32s\t%lu\n", name, msg[i]);
  }
}

// The namespace comes from the opened file, so each reader sees the counters of the namespace
// whose /proc/net it opened.
int ipv6_counters_show(struct seq_file *seq, void *) {
  struct ipv6_netns_state *s = ipv6_net(seq_file_single_net(seq));
  show_u64(seq, ipv6_counter_names, s->mib.ipv6);
  show_ulong(seq, icmp6_counter_names, s->mib.icmpv6);
  icmp6_msg_counters_show(seq, s->mib.icmpv6msg);
  show_ulong(seq, udp6_counter_names, s->mib.udp);
  show_ulong(seq, udplite6_counter_names, s->mib.udplite);
  return 0;
}

int ipv6_dev_counters_show(struct seq_file *seq, void *) {
  // The device state is the data pointer that snmp6_dev_file_add stored with the file. The file
  // must therefore be removed before that state is freed.
  auto *idev = (struct inet6_device *)PDE_DATA(file_inode(seq->file));
  seq_printf(seq, "%-32s\t%u\n", "ifIndex", (unsigned int)idev->dev->ifindex);
  // A device file uses the same tables as "snmp6" but other arrays, and has no UDP part because
  // UDP counts are kept per namespace.
  show_u64(seq, ipv6_counter_names, idev->stats.ipv6);
  show_ulong(seq, icmp6_counter_names, idev->stats.icmpv6);
  icmp6_msg_counters_show(seq, idev->stats.icmpv6msg);
  return 0;
}

int ipv6_sockstat_show(struct seq_file *seq, void *) {
  struct net_namespace *net = seq_file_single_net(seq);
  seq_printf(seq, "TCP6: inuse %d\n", sock_prot_inuse_get(net, &tcpv6_prot));
  seq_printf(seq, "UDP6: inuse %d\n", sock_prot_inuse_get(net, &udp6_proto_desc));
  seq_printf(seq, "UDPLITE6: inuse %d\n", sock_prot_inuse_get(net, &udplite6_proto_desc));
  seq_printf(seq, "RAW6: inuse %d\n", sock_prot_inuse_get(net, &raw6_proto_desc));
  // The reassembly directory may be absent, in which case both numbers are shown as zero.
  struct fqdir *fqdir = ipv6_fqdir(net);
  seq_printf(seq, "FRAG6: inuse %u memory %lu\n", fqdir ? fqdir_queue_count(fqdir) : 0u,
             fqdir ? (unsigned long)frag_mem_limit(fqdir) : 0UL);
  return 0;
}

// Creates the three entries in order and on failure removes those already made, last one first.
// The labels fall through, so a jump to out_snmp also undoes "sockstat6".
int ipv6_proc_netns_setup(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  if (!proc_create_net_single("sockstat6", 0444, net->proc_net, ipv6_sockstat_show, nullptr)) return -ENOMEM;
  if (!proc_create_net_single("snmp6", 0444, net->proc_net, ipv6_counters_show, nullptr)) goto out_sockstat;
  // The directory carries the namespace, as "net" does, for the device files it holds.
  s->proc_dev_snmp = proc_mkdir_data("dev_snmp6", 0, net->proc_net, net);
  if (!s->proc_dev_snmp) goto out_snmp;
  return 0;
out_snmp:
  remove_proc_entry("snmp6", net->proc_net);
out_sockstat:
  remove_proc_entry("sockstat6", net->proc_net);
  return -ENOMEM;
}

void ipv6_proc_netns_teardown(struct net_namespace *net) {
  remove_proc_entry("sockstat6", net->proc_net);
  // Devices still holding files lose them with the directory; their
  // removal then finds no directory and leaves the stale pointers alone.
  ipv6_net(net)->proc_dev_snmp = nullptr;
  // The subtree call is needed because the directory may still contain device files.
  remove_proc_subtree("dev_snmp6", net->proc_net);
  remove_proc_entry("snmp6", net->proc_net);
}

// No id and no size are given, since the files keep their only state in ipv6_net.
struct pernet_ops_record ipv6_proc_ops = {
    .list = {},
    .init = ipv6_proc_netns_setup,
    .exit_early = nullptr,
    .exit = ipv6_proc_netns_teardown,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

} // namespace

int snmp6_dev_file_add(struct inet6_device *idev) {
  if (!idev || !idev->dev) return -EINVAL;
  // The directory exists only between ipv6_proc_netns_setup and ipv6_proc_netns_teardown; a device
  // that comes up outside that span gets -ENOENT and no file.
  struct proc_dir_entry *dir = ipv6_net(dev_net(idev->dev))->proc_dev_snmp;
  if (!dir) return -ENOENT;
  // The file is named after the device as it is called now, so a renamed device needs a remove and
  // an add to appear under its new name.
  struct proc_dir_entry *p = proc_create_net_single(idev->dev->name, 0444, dir, ipv6_dev_counters_show, idev);
  if (!p) return -ENOMEM;
  // The entry is remembered only when it was created, which lets the remove function tell by a
  // null pointer that there is nothing to take away.
  idev->stats_file = p;
  return 0;
}

int snmp6_dev_file_remove(struct inet6_device *idev) {
  struct proc_dir_entry *dir = ipv6_net(dev_net(idev->dev))->proc_dev_snmp;
  // With the directory gone its files are gone too, so stats_file may point at a freed entry and
  // must not be passed to proc_remove.
  if (!dir) return -ENOENT;
  if (!idev->stats_file) return -EINVAL;
  proc_remove(idev->stats_file);
  // Cleared so that a second call returns -EINVAL and does not remove the entry twice.
  idev->stats_file = nullptr;
  return 0;
}

// Registering runs the setup for the namespaces that exist already and for each one created later.
int ipv6_proc_subsys_setup(void) { return register_pernet_subsys(&ipv6_proc_ops); }
void ipv6_proc_subsys_teardown(void) { unregister_pernet_subsys(&ipv6_proc_ops); }
