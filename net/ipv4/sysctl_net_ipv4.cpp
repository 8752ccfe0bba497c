// The IPv4 and TCP settings under /proc/sys/net/ipv4: the per-namespace
// table (one copy per namespace, its entries pointing into that
// namespace's records) and the global table of the initial namespace, with
// the handlers of the settings that do more than store a number.
#include "af_inet_internal.h"
#include "inetpeer.h"
#include "net/dst.h"
#include "net/icmp.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "nolvo/bottom_half.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/sscanf.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/user_namespace.h"

// These three sit outside the unnamed namespace, so other source files can read them. They start
// at 0, and one value serves the whole machine because only ipv4_global_table points at them.
int sysctl_tcp_low_latency;
int sysctl_tcp_rx_skb_cache;
int sysctl_tcp_tx_skb_cache;

namespace {

// Bounds shared by the entries.
const int int_zero = 0, int_one = 1, int_two = 2, int_four = 4, int_31 = 31, int_minus_31 = -31;
// A table entry holds its bounds as untyped pointers, so each limit must be an object that
// outlives the table. proc_dointvec_minmax reads them as int, which is why they are not literals
// or narrower types.
const int int_48 = 48, int_127 = 127, int_255 = 255, int_1000 = 1000, int_65535 = 65535, int_86400 = 86400;
const int int_port_max = 65535, int_gid_max = 2147483647;
// proc_douintvec_minmax reads its bounds through unsigned int pointers, so its limits are kept
// apart from the int ones.
const unsigned int uint_probe_interval_max = 42949672, uint_fib_sync_min = 65536, uint_fib_sync_max = 67108864;

constexpr size_t TCP_CA_BUF_MAX = 2048;
// The length counts the terminating NUL, so a name has at most 15 characters.
constexpr size_t TCP_CA_NAME_LEN = 16;
// Receivers of a netevent tell events apart by number alone, so these two values must agree with
// the numbering the receivers use.
constexpr unsigned long NETEVENT_IPV4_MPATH_HASH_UPDATE = 4;
constexpr unsigned long NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE = 6;

// The namespace an entry belongs to: handlers that need it find it in extra2.
inline struct net_namespace *entry_net(const struct sysctl_table *entry) {
  // extra2 is also the slot for an upper bound, and the cast cannot tell the two apart. Call this
  // only for entries whose handler is listed in handler_takes_net.
  return (struct net_namespace *)entry->extra2;
}

// ---- port range and privileged ports ----------------------------------------------------------------------

void set_local_port_range(struct net_namespace *net, const int range[2]) {
  // The caller must have validated the pair, as nothing is checked here. The count in
  // port_range_seq is raised once before and once after the two stores, so a count of 6 goes to 7
  // during the update and to 8 after it. A reader that sees an odd count, or different counts
  // before and after its reads, knows that its two ends may not belong together.
  struct inet_net_defaults *d = inet_net_defaults(net);
  // With bottom halves off, no softirq on this CPU can interrupt the update halfway. One that
  // waited there for an even count would keep this writer from ever finishing.
  local_bh_disable();
  WRITE_ONCE(d->port_range_seq, d->port_range_seq + 1);
  // The barriers keep the compiler from moving the stores of the ends outside the two count
  // changes.
  barrier();
  WRITE_ONCE(d->ip_local_port_range[0], range[0]);
  WRITE_ONCE(d->ip_local_port_range[1], range[1]);
  barrier();
  WRITE_ONCE(d->port_range_seq, d->port_range_seq + 1);
  local_bh_enable();
}

int local_port_range_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  // Reads and writes both go through a local copy of the pair. The number parser then never
  // touches the live range, and a rejected pair leaves it as it was.
  struct net_namespace *net = entry_net(entry);
  int range[2];
  // Loading the current range first also serves writes. With 32768 to 60999 in force, writing just
  // "40000" replaces the first number and leaves 60999 as the end.
  inet_get_local_port_range(net, &range[0], &range[1]);
  struct sysctl_table tmp = {entry->name, range, (int)sizeof(range), entry->mode, nullptr, nullptr, nullptr,
                             (void *)&int_one, (void *)&int_port_max};
  int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
  // A read is complete once the numbers are formatted, and a parse or bounds error ends a write
  // before anything is stored.
  if (!write || ret) return ret;
  struct inet_net_defaults *d = inet_net_defaults(net);
  // The bounds above hold for each number alone, while this checks the pair. Equal ends pass. The
  // range must not start below ip_unprivileged_port_start, the same rule that
  // privileged_ports_handler keeps from the other side.
  if (range[1] < range[0] || range[0] < READ_ONCE(d->ip_unprivileged_port_start)) return -EINVAL;
  // Ends of equal parity, such as 32768 and 61000, are accepted with a warning, while 32768 and
  // 60999 pass silently. The flag is tested before net_ratelimit so that a namespace that has
  // already warned does not use up the shared message allowance. It is set only when the message
  // is printed, so a suppressed warning can still appear on a later write.
  if ((range[0] & 1) == (range[1] & 1) && !d->port_parity_warned && net_ratelimit()) {
    d->port_parity_warned = true;
    pr_err("ip_local_port_range: prefer different parity for start/end values.\n");
  }
  set_local_port_range(net, range);
  return 0;
}

int privileged_ports_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  struct net_namespace *net = entry_net(entry);
  struct inet_net_defaults *d = inet_net_defaults(net);
  // The new value is parsed into a local, so the live setting changes only after the comparison
  // with the port range.
  int value = READ_ONCE(d->ip_unprivileged_port_start);
  struct sysctl_table tmp = {entry->name, &value, (int)sizeof(value), entry->mode, nullptr, nullptr, nullptr,
                             (void *)&int_zero, (void *)&int_port_max};
  int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
  if (!write || ret) return ret;
  int low, high;
  inet_get_local_port_range(net, &low, &high);
  // The local port range may start at the first unprivileged port but not below it. If it starts
  // at 32768, then 32768 is accepted here and 32769 is refused. To go higher, move
  // ip_local_port_range up first. To lower that range below the present limit, lower this setting
  // first.
  if (low < value) return -EINVAL;
  WRITE_ONCE(d->ip_unprivileged_port_start, value);
  return 0;
}

// ---- ping group range -----------------------------------------------------------------------------------

int ping_group_range_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  struct inet_net_defaults *d = inet_net_defaults(entry_net(entry));
  // The range is stored as kernel group ids but shown and parsed as ids of the caller's user
  // namespace. Two readers in different user namespaces can therefore see different numbers for
  // the same stored range.
  struct user_namespace *user_ns = current_user_ns();
  u32 low, high;
  inet_ping_group_range(d, &low, &high);
  // The munged form gives the overflow group id for an id that has no mapping in the reader's user
  // namespace, so a read still yields a number.
  int range[2] = {(int)from_kgid_munged(user_ns, low), (int)from_kgid_munged(user_ns, high)};
  struct sysctl_table tmp = {entry->name, range, (int)sizeof(range), entry->mode, nullptr, nullptr, nullptr,
                             (void *)&int_zero, (void *)&int_gid_max};
  int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
  if (!write || ret) return ret;
  // Both numbers must have a mapping, even when they describe an empty range. In a user namespace
  // that maps only group 0, writing "1 0" fails with -EINVAL because 1 has no kernel id. A mapping
  // may also reverse the order: if 0 maps to 200000 and 1 maps to 100000, then "0 1" is in order
  // as written but empty as kernel ids, which is why both forms are compared below.
  low = make_kgid(user_ns, (u32)range[0]);
  high = make_kgid(user_ns, (u32)range[1]);
  if (low == (u32)-1 || high == (u32)-1) return -EINVAL;
  // An empty range, as written or once mapped, is kept as the empty range of the initial user namespace.
  if (range[1] < range[0] || high < low) {
    low = 1;
    high = 0;
  }
  // This is the same odd and even count protocol as in set_local_port_range, with a count of its
  // own, so that low and high are recognised as one pair.
  local_bh_disable();
  WRITE_ONCE(d->ping_group_seq, d->ping_group_seq + 1);
  barrier();
  WRITE_ONCE(d->ping_group_range[0], low);
  WRITE_ONCE(d->ping_group_range[1], high);
  barrier();
  WRITE_ONCE(d->ping_group_seq, d->ping_group_seq + 1);
  local_bh_enable();
  return 0;
}

// ---- congestion control, upper-layer protocols, Fast Open -------------------------------------------------------

int tcp_cc_default_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  struct net_namespace *net = entry_net(entry);
  // The handler works on this copy and ignores entry->data. A longer written name is cut to the 15
  // characters that fit before it reaches tcp_set_default_congestion_control.
  char name[TCP_CA_NAME_LEN] = {};
  tcp_get_default_congestion_control(net, name);
  struct sysctl_table tmp = {entry->name, name, (int)sizeof(name), entry->mode, nullptr, nullptr, nullptr,
                             nullptr, nullptr};
  int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
  // The setter decides whether the name is acceptable, and its error becomes the result of the
  // write.
  if (write && ret == 0) ret = tcp_set_default_congestion_control(net, name);
  return ret;
}

int tcp_cc_available_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  // The list can take 2048 bytes, which is a lot for a kernel stack, so it is built on the heap
  // and freed on the way out whatever the result.
  char *list = (char *)kmalloc(TCP_CA_BUF_MAX, GFP_USER);
  if (!list) return -ENOMEM;
  tcp_get_available_congestion_control(list, TCP_CA_BUF_MAX);
  struct sysctl_table tmp = {entry->name, list, (int)TCP_CA_BUF_MAX, entry->mode, nullptr, nullptr, nullptr,
                             nullptr, nullptr};
  // Anything written would land in the temporary list and be dropped with it. The entry's mode of
  // 0444 marks the setting as read-only.
  int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
  kfree(list);
  return ret;
}

int tcp_cc_allowed_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  char *list = (char *)kmalloc(TCP_CA_BUF_MAX, GFP_USER);
  if (!list) return -ENOMEM;
  // The current list is loaded for writes as well, and proc_dostring then overwrites it with the
  // new text.
  tcp_get_allowed_congestion_control(list, TCP_CA_BUF_MAX);
  struct sysctl_table tmp = {entry->name, list, (int)TCP_CA_BUF_MAX, entry->mode, nullptr, nullptr, nullptr,
                             nullptr, nullptr};
  int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
  // The setter takes no namespace, so a write changes one list for the whole machine. That is why
  // ipv4_sysctl_net_init removes the write permission from this entry in the other namespaces.
  if (write && ret == 0) ret = tcp_set_allowed_congestion_control(list);
  kfree(list);
  return ret;
}

int tcp_ulp_available_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  constexpr size_t ulp_buf_max = 2048;
  // Zeroed memory makes the text an empty string if the call below adds nothing to it.
  char *list = (char *)kzalloc(ulp_buf_max, GFP_USER);
  if (!list) return -ENOMEM;
  tcp_get_available_ulp(list, ulp_buf_max);
  struct sysctl_table tmp = {entry->name, list, (int)ulp_buf_max, entry->mode, nullptr, nullptr, nullptr,
                             nullptr, nullptr};
  // A write is refused here as well as by the entry's mode of 0444, so the handler does not depend
  // on the mode.
  int ret = write ? -EINVAL : proc_dostring(&tmp, write, buffer, lenp, ppos);
  kfree(list);
  return ret;
}

// The namespace's Fast Open keys as "%08x-%08x-%08x-%08x" words (little-endian), primary first.
int tcp_fastopen_key_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  struct net_namespace *net = entry_net(entry);
  // One key prints as four groups of 8 digits and three dashes, 35 characters. Two keys with a
  // comma between them take 71, or 72 with the NUL, so the buffer holds both. The maxlen of the
  // tcp_fastopen_key entry is the same 74.
  char text[74] = {};
  struct sysctl_table tmp = {entry->name, text, (int)sizeof(text), entry->mode, nullptr, nullptr, nullptr,
                             nullptr, nullptr};
  // There is room for two keys of four words each: the primary in words 0 to 3 and the second key
  // in words 4 to 7.
  u32 words[2 * 4] = {};
  if (!write) {
    int n = tcp_fastopen_get_keys(net, nullptr, words);
    if (n == 0) n = 1;  // no key yet: the all-zero key
    size_t off = 0;
    for (int i = 0; i < n; i++) {
      const u32 *w = words + 4 * i;
      // Each pass appends at off and is given only the space that remains, and the comma comes
      // before every key but the first.
      off += (size_t)snprintf(text + off, sizeof(text) - off, "%s%08x-%08x-%08x-%08x", i ? "," : "", w[0], w[1], w[2],
                              w[3]);
    }
    int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
    // The keys are secret. memzero_explicit is used because the compiler could drop a plain memset
    // of locals that are about to go out of scope.
    memzero_explicit(words, sizeof(words));
    memzero_explicit(text, sizeof(text));
    return ret;
  }
  int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
  if (ret) return ret;
  // sscanf returns how many words it converted, which tells the accepted forms apart: 4 is a
  // primary key alone and 8 is a primary with a second key. "1-2-3-4,5" gives 5 and is refused, so
  // half a second key is never installed. Leading zeros may be omitted.
  int n = sscanf(text, "%x-%x-%x-%x,%x-%x-%x-%x", &words[0], &words[1], &words[2], &words[3], &words[4], &words[5],
                 &words[6], &words[7]);
  if (n != 4 && n != 8) ret = -EINVAL;
  else ret = tcp_fastopen_set_keys(net, nullptr, words, n == 8 ? words + 4 : nullptr);
  memzero_explicit(words, sizeof(words));
  memzero_explicit(text, sizeof(text));
  return ret;
}

int tfo_blackhole_timeout_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp,
                                  s64 *ppos) {
  struct net_namespace *net = entry_net(entry);
  // The entry's extra2 holds the namespace, which proc_dointvec_minmax would read as a pointer to
  // an upper bound. The copy therefore has its own bounds, a minimum of 0 and no maximum. Its data
  // pointer is unchanged, so the value goes straight into the namespace's record.
  struct sysctl_table tmp = *entry;
  tmp.extra1 = (void *)&int_zero;
  tmp.extra2 = nullptr;
  int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
  // A new timeout starts the back-off afresh.
  if (write && ret == 0) atomic_set(&tcp_net(net)->tfo_active_disable_times, 0);
  return ret;
}

// ---- settings that announce their change ---------------------------------------------------------------

int event_on_change(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos,
                    const int *max, unsigned long event) {
  // As in tfo_blackhole_timeout_handler, a copy is needed because extra2 is occupied by the
  // namespace. The real upper bound comes in as max, and the minimum is 0 for both users of this
  // helper.
  struct sysctl_table tmp = *entry;
  tmp.extra1 = (void *)&int_zero;
  tmp.extra2 = (void *)max;
  int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
  // The event goes out after the value is stored, so a receiver that reads the setting finds the
  // new one. Each successful write is announced, even if it stores the same number again. The
  // namespace must be taken from entry, since tmp.extra2 is now the bound.
  if (write && ret == 0) call_netevent_notifiers(event, entry_net(entry));
  return ret;
}

int fwd_update_priority_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp,
                                s64 *ppos) {
  return event_on_change(entry, write, buffer, lenp, ppos, &int_one, NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE);
}

int multipath_hash_policy_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp,
                                  s64 *ppos) {
  return event_on_change(entry, write, buffer, lenp, ppos, &int_two, NETEVENT_IPV4_MPATH_HASH_UPDATE);
}

// ---- the per-namespace table ---------------------------------------------------------------------------------

#define INET(field) (&inet_net_defaults_init_rec()->field)
// These macros give addresses inside the initial namespace's records. ipv4_sysctl_net_init later
// uses the offsets of those addresses to find the same fields for another namespace.
#define TCPN(field) (&tcp_net_init_rec()->field)
#define ICMPN(field) (&icmp_net_init_rec()->field)

struct inet_net_defaults *inet_net_defaults_init_rec() { return inet_net_defaults(&init_net); }
struct tcp_net_settings *tcp_net_init_rec() { return tcp_net(&init_net); }
struct icmp_net_settings *icmp_net_init_rec() { return icmp_settings(&init_net); }

// Handlers whose entries carry their namespace in extra2.
bool handler_takes_net(sysctl_handler_fn *h) {
  // A handler that calls entry_net must be listed here. Without that, its entry would keep the
  // null maximum from the spec and the handler would work with a null namespace. A handler that
  // uses extra2 as a bound must not be listed, because its bound would be overwritten.
  return h == local_port_range_handler || h == privileged_ports_handler || h == ping_group_range_handler ||
         h == tcp_cc_default_handler || h == fwd_update_priority_handler || h == multipath_hash_policy_handler ||
         h == tcp_fastopen_key_handler || h == tfo_blackhole_timeout_handler;
}

// This counts the real entries without the terminator. The assertion in fill_init_table stops the
// build when a setting is added or removed without changing it.
constexpr unsigned int IPV4_NET_ENTRIES = 99;

// The table of the initial namespace, filled at start-up (its records live in
// per-namespace slots, so their addresses are known only then).
struct sysctl_table ipv4_net_table[IPV4_NET_ENTRIES + 1];

// This is a short form of sysctl_table for writing the list. It leaves out the two members that
// are null in each entry, and keeps the bounds const until fill_init_table casts them.
struct entry_spec {
  const char *name;
  void *data;
  int maxlen;
  unsigned short mode;
  sysctl_handler_fn *handler;
  const void *min, *max;
};

// This must run before the pernet operations are registered, because ipv4_sysctl_net_init
// registers or copies the finished table.
void fill_init_table() {
  struct net_namespace *net = &init_net;
  // maxlen is in bytes for number entries: 4 is one int, 8 a pair and 12 three ints, each held to
  // the same bounds. For ip_local_reserved_ports it is the number of bits, and the data is the
  // address of the bitmap pointer, so the bitmap can be allocated later. Null data marks an entry
  // that becomes read-only outside the initial namespace. tcp_fastopen_key therefore names a field
  // its handler does not use, which keeps it writable there.
  const entry_spec specs[] = {
      {"icmp_echo_ignore_all", ICMPN(echo_ignore_all), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"icmp_echo_ignore_broadcasts", ICMPN(echo_ignore_broadcasts), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"icmp_ignore_bogus_error_responses", ICMPN(ignore_bogus_error_responses), 4, 0644, proc_dointvec, nullptr,
       nullptr},
      {"icmp_errors_use_inbound_ifaddr", ICMPN(errors_use_inbound_ifaddr), 4, 0644, proc_dointvec, nullptr,
       nullptr},
      {"icmp_ratelimit", ICMPN(ratelimit), 4, 0644, proc_dointvec_ms_jiffies, nullptr, nullptr},
      {"icmp_ratemask", ICMPN(ratemask), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"ping_group_range", INET(ping_group_range), 8, 0644, ping_group_range_handler, nullptr, nullptr},
      {"raw_l3mdev_accept", INET(raw_l3mdev_accept), 4, 0644, proc_dointvec_minmax, &int_zero, &int_one},
      {"tcp_ecn", TCPN(tcp_ecn), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_ecn_fallback", TCPN(tcp_ecn_fallback), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"ip_dynaddr", INET(ip_dynaddr), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"ip_early_demux", INET(ip_early_demux), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"udp_early_demux", INET(udp_early_demux), 4, 0644, proc_douintvec, nullptr, nullptr},
      {"tcp_early_demux", INET(tcp_early_demux), 4, 0644, proc_douintvec, nullptr, nullptr},
      {"nexthop_compat_mode", INET(nexthop_compat_mode), 4, 0644, proc_dointvec_minmax, &int_zero, &int_one},
      {"ip_default_ttl", INET(ip_default_ttl), 4, 0644, proc_dointvec_minmax, &int_one, &int_255},
      {"ip_local_port_range", INET(ip_local_port_range), 8, 0644, local_port_range_handler, nullptr, nullptr},
      {"ip_local_reserved_ports", TCPN(ip_local_reserved_ports), 65536, 0644, proc_do_large_bitmap, nullptr,
       nullptr},
      {"ip_no_pmtu_disc", INET(ip_no_pmtu_disc), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"ip_forward_use_pmtu", INET(ip_forward_use_pmtu), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"ip_forward_update_priority", INET(ip_forward_update_priority), 4, 0644, fwd_update_priority_handler,
       nullptr, nullptr},
      {"ip_nonlocal_bind", INET(ip_nonlocal_bind), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"ip_autobind_reuse", TCPN(ip_autobind_reuse), 4, 0644, proc_dointvec_minmax, &int_zero, &int_one},
      {"fwmark_reflect", ICMPN(fwmark_reflect), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_fwmark_accept", TCPN(tcp_fwmark_accept), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_l3mdev_accept", TCPN(tcp_l3mdev_accept), 4, 0644, proc_dointvec_minmax, &int_zero, &int_one},
      {"tcp_mtu_probing", TCPN(tcp_mtu_probing), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_base_mss", TCPN(tcp_base_mss), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_min_snd_mss", TCPN(tcp_min_snd_mss), 4, 0644, proc_dointvec_minmax, &int_48, &int_65535},
      {"tcp_mtu_probe_floor", TCPN(tcp_mtu_probe_floor), 4, 0644, proc_dointvec_minmax, &int_48, &int_65535},
      {"tcp_probe_threshold", TCPN(tcp_probe_threshold), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_probe_interval", TCPN(tcp_probe_interval), 4, 0644, proc_douintvec_minmax, nullptr,
       &uint_probe_interval_max},
      {"igmp_link_local_mcast_reports", INET(igmp_link_local_mcast_reports), 4, 0644, proc_dointvec, nullptr,
       nullptr},
      {"igmp_max_memberships", INET(igmp_max_memberships), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"igmp_max_msf", INET(igmp_max_msf), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"igmp_qrv", INET(igmp_qrv), 4, 0644, proc_dointvec_minmax, &int_one, nullptr},
      {"tcp_congestion_control", TCPN(tcp_congestion_control), (int)TCP_CA_NAME_LEN, 0644, tcp_cc_default_handler,
       nullptr, nullptr},
      {"tcp_available_congestion_control", nullptr, (int)TCP_CA_BUF_MAX, 0444, tcp_cc_available_handler, nullptr,
       nullptr},
      {"tcp_allowed_congestion_control", nullptr, (int)TCP_CA_BUF_MAX, 0644, tcp_cc_allowed_handler, nullptr,
       nullptr},
      {"tcp_keepalive_time", TCPN(tcp_keepalive_time), 4, 0644, proc_dointvec_jiffies, nullptr, nullptr},
      {"tcp_keepalive_probes", TCPN(tcp_keepalive_probes), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_keepalive_intvl", TCPN(tcp_keepalive_intvl), 4, 0644, proc_dointvec_jiffies, nullptr, nullptr},
      {"tcp_syn_retries", TCPN(tcp_syn_retries), 4, 0644, proc_dointvec_minmax, &int_one, &int_127},
      {"tcp_synack_retries", TCPN(tcp_synack_retries), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_syncookies", TCPN(tcp_syncookies), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_reordering", TCPN(tcp_reordering), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_retries1", TCPN(tcp_retries1), 4, 0644, proc_dointvec_minmax, nullptr, &int_255},
      {"tcp_retries2", TCPN(tcp_retries2), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_orphan_retries", TCPN(tcp_orphan_retries), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_fin_timeout", TCPN(tcp_fin_timeout), 4, 0644, proc_dointvec_jiffies, nullptr, nullptr},
      {"tcp_notsent_lowat", TCPN(tcp_notsent_lowat), 4, 0644, proc_douintvec, nullptr, nullptr},
      {"tcp_tw_reuse", TCPN(tcp_tw_reuse), 4, 0644, proc_dointvec_minmax, &int_zero, &int_two},
      {"tcp_max_tw_buckets", TCPN(tw_death_row.max_tw_buckets), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_max_syn_backlog", TCPN(tcp_max_syn_backlog), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_fastopen", TCPN(tcp_fastopen), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_fastopen_key", TCPN(tcp_fastopen), 74, 0600, tcp_fastopen_key_handler, nullptr, nullptr},
      {"tcp_fastopen_blackhole_timeout_sec", TCPN(tcp_fastopen_blackhole_timeout_sec), 4, 0644,
       tfo_blackhole_timeout_handler, nullptr, nullptr},
      {"fib_multipath_use_neigh", INET(fib_multipath_use_neigh), 4, 0644, proc_dointvec_minmax, &int_zero,
       &int_one},
      {"fib_multipath_hash_policy", INET(fib_multipath_hash_policy), 4, 0644, multipath_hash_policy_handler,
       nullptr, nullptr},
      {"ip_unprivileged_port_start", INET(ip_unprivileged_port_start), 4, 0644, privileged_ports_handler, nullptr,
       nullptr},
      {"udp_l3mdev_accept", &net->ipv4.sysctl_udp_l3mdev_accept, 4, 0644, proc_dointvec_minmax, &int_zero,
       &int_one},
      {"tcp_sack", TCPN(tcp_sack), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_window_scaling", TCPN(tcp_window_scaling), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_timestamps", TCPN(tcp_timestamps), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_early_retrans", TCPN(tcp_early_retrans), 4, 0644, proc_dointvec_minmax, &int_zero, &int_four},
      {"tcp_recovery", TCPN(tcp_recovery), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_thin_linear_timeouts", TCPN(tcp_thin_linear_timeouts), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_slow_start_after_idle", TCPN(tcp_slow_start_after_idle), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_retrans_collapse", TCPN(tcp_retrans_collapse), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_stdurg", TCPN(tcp_stdurg), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_rfc1337", TCPN(tcp_rfc1337), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_abort_on_overflow", TCPN(tcp_abort_on_overflow), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_fack", TCPN(tcp_fack), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_max_reordering", TCPN(tcp_max_reordering), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_dsack", TCPN(tcp_dsack), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_app_win", TCPN(tcp_app_win), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_adv_win_scale", TCPN(tcp_adv_win_scale), 4, 0644, proc_dointvec_minmax, &int_minus_31, &int_31},
      {"tcp_frto", TCPN(tcp_frto), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_no_metrics_save", TCPN(tcp_no_metrics_save), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_no_ssthresh_metrics_save", TCPN(tcp_no_ssthresh_metrics_save), 4, 0644, proc_dointvec_minmax,
       &int_zero, &int_one},
      {"tcp_moderate_rcvbuf", TCPN(tcp_moderate_rcvbuf), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_tso_win_divisor", TCPN(tcp_tso_win_divisor), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_workaround_signed_windows", TCPN(tcp_workaround_signed_windows), 4, 0644, proc_dointvec, nullptr,
       nullptr},
      {"tcp_limit_output_bytes", TCPN(tcp_limit_output_bytes), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_challenge_ack_limit", TCPN(tcp_challenge_ack_limit), 4, 0644, proc_dointvec, nullptr, nullptr},
      {"tcp_min_tso_segs", TCPN(tcp_min_tso_segs), 4, 0644, proc_dointvec_minmax, &int_one, &int_65535},
      {"tcp_min_rtt_wlen", TCPN(tcp_min_rtt_wlen), 4, 0644, proc_dointvec_minmax, &int_zero, &int_86400},
      {"tcp_autocorking", TCPN(tcp_autocorking), 4, 0644, proc_dointvec_minmax, &int_zero, &int_one},
      {"tcp_invalid_ratelimit", TCPN(tcp_invalid_ratelimit), 4, 0644, proc_dointvec_ms_jiffies, nullptr, nullptr},
      {"tcp_pacing_ss_ratio", TCPN(tcp_pacing_ss_ratio), 4, 0644, proc_dointvec_minmax, &int_zero, &int_1000},
      {"tcp_pacing_ca_ratio", TCPN(tcp_pacing_ca_ratio), 4, 0644, proc_dointvec_minmax, &int_zero, &int_1000},
      {"tcp_wmem", &net->ipv4.sysctl_tcp_wmem, 12, 0644, proc_dointvec_minmax, &int_one, nullptr},
      {"tcp_rmem", &net->ipv4.sysctl_tcp_rmem, 12, 0644, proc_dointvec_minmax, &int_one, nullptr},
      {"tcp_comp_sack_delay_ns", TCPN(tcp_comp_sack_delay_ns), (int)sizeof(unsigned long), 0644,
       proc_doulongvec_minmax, nullptr, nullptr},
      {"tcp_comp_sack_slack_ns", TCPN(tcp_comp_sack_slack_ns), (int)sizeof(unsigned long), 0644,
       proc_doulongvec_minmax, nullptr, nullptr},
      {"tcp_comp_sack_nr", TCPN(tcp_comp_sack_nr), 4, 0644, proc_dointvec_minmax, &int_zero, &int_255},
      {"tcp_reflect_tos", TCPN(tcp_reflect_tos), 4, 0644, proc_dointvec_minmax, &int_zero, &int_one},
      {"udp_rmem_min", &net->ipv4.sysctl_udp_rmem_min, 4, 0644, proc_dointvec_minmax, &int_one, nullptr},
      {"udp_wmem_min", &net->ipv4.sysctl_udp_wmem_min, 4, 0644, proc_dointvec_minmax, &int_one, nullptr},
  };
  static_assert(sizeof(specs) / sizeof(specs[0]) == IPV4_NET_ENTRIES);
  unsigned int i = 0;
  for (const entry_spec &s : specs) {
    ipv4_net_table[i] = {s.name, s.data, s.maxlen, s.mode, nullptr, s.handler, nullptr, (void *)s.min,
                         (void *)s.max};
    // This replaces the null maximum just stored, so it has to follow the assignment of the whole
    // entry.
    if (handler_takes_net(s.handler)) ipv4_net_table[i].extra2 = net;
    i++;
  }
  // The empty entry ends the table for code that walks it by name. Here i equals IPV4_NET_ENTRIES,
  // the last slot.
  ipv4_net_table[i] = {};
}

// A record of the initial namespace that entries point into, and the same record of net.
struct record_span {
  const char *base;
  size_t size;
  char *target;
};

// The entry's data moved from the initial namespace's record to net's.
void *relocate(void *data, const record_span *spans, unsigned int count) {
  // The offset within the matching span is carried over. With a base of 0x1000, a size of 0x200
  // and a target of 0x8000, data at 0x1010 becomes 0x8010. Data outside all spans is returned
  // unchanged, so a setting kept in some new record needs a span of its own, or each namespace
  // would change the initial namespace's value.
  const char *p = (const char *)data;
  for (unsigned int i = 0; i < count; i++)
    if (p >= spans[i].base && p < spans[i].base + spans[i].size) return spans[i].target + (p - spans[i].base);
  return data;
}

// The table belongs to this record unless it is ipv4_net_table, which the initial namespace uses
// directly and which must not be freed.
struct ipv4_sysctl_net {
  struct sysctl_table *table;
  struct sysctl_table_header *header;
};
// Registering ipv4_sysctl_ops fills this in, and net_generic uses it to find a namespace's
// ipv4_sysctl_net.
unsigned int ipv4_sysctl_net_id;

int ipv4_sysctl_net_init(struct net_namespace *net) {
  struct ipv4_sysctl_net *sn = (struct ipv4_sysctl_net *)net_generic(net, ipv4_sysctl_net_id);
  struct sysctl_table *table = ipv4_net_table;
  if (net != &init_net) {
    // The copy includes the terminator. It duplicates pointers and not setting values, so until
    // the loop below has run, its entries still refer to the initial namespace.
    table = (struct sysctl_table *)kmemdup(ipv4_net_table, sizeof(ipv4_net_table), GFP_KERNEL);
    if (!table) return -ENOMEM;
    const record_span spans[] = {
        {(const char *)inet_net_defaults(&init_net), sizeof(struct inet_net_defaults),
         (char *)inet_net_defaults(net)},
        {(const char *)tcp_net(&init_net), sizeof(struct tcp_net_settings), (char *)tcp_net(net)},
        {(const char *)icmp_settings(&init_net), sizeof(struct icmp_net_settings), (char *)icmp_settings(net)},
        {(const char *)&init_net, sizeof(struct net_namespace), (char *)net},
    };
    for (unsigned int i = 0; i < IPV4_NET_ENTRIES; i++) {
      struct sysctl_table *e = &table[i];
      // Only the two congestion-control list entries have null data. Clearing the write bits turns
      // 0644 into 0444 and leaves 0444 as it is.
      if (e->data) {
        e->data = relocate(e->data, spans, sizeof(spans) / sizeof(spans[0]));
      } else {
        // The lists of congestion-control algorithms are the initial namespace's to change.
        e->mode &= (unsigned short)~0222;
      }
      // The copied extra2 still names the initial namespace. For other handlers it is an upper
      // bound shared by all the tables, and it stays.
      if (handler_takes_net(e->handler)) e->extra2 = net;
    }
  }
  struct tcp_net_settings *tn = tcp_net(net);
  // One bit per port makes 65536 / 8 = 8192 bytes, zeroed so that no port starts out reserved. The
  // bitmap must exist before registration, which makes the entry that uses it reachable.
  tn->ip_local_reserved_ports = (unsigned long *)kzalloc(65536 / 8, GFP_KERNEL);
  if (!tn->ip_local_reserved_ports) goto err_table;
  sn->table = table;
  sn->header = register_net_sysctl(net, "net/ipv4", table);
  if (!sn->header) goto err_ports;
  return 0;
// The labels undo the steps in reverse order, and err_ports falls through to err_table. If the
// bitmap allocation failed, only the table copy is left to free.
err_ports:
  kfree(tn->ip_local_reserved_ports);
  tn->ip_local_reserved_ports = nullptr;
err_table:
  if (table != ipv4_net_table) kfree(table);
  return -ENOMEM;
}

void ipv4_sysctl_net_exit(struct net_namespace *net) {
  struct ipv4_sysctl_net *sn = (struct ipv4_sysctl_net *)net_generic(net, ipv4_sysctl_net_id);
  struct tcp_net_settings *tn = tcp_net(net);
  kfree(tn->ip_local_reserved_ports);
  tn->ip_local_reserved_ports = nullptr;
  // The registration refers to the table, so it is removed before a copied table is freed.
  unregister_net_sysctl_table(sn->header);
  if (sn->table != ipv4_net_table) kfree(sn->table);
  sn->header = nullptr;
  sn->table = nullptr;
}

// Because id and size are set, the namespace core allocates a zeroed ipv4_sysctl_net for each
// namespace before it calls init, so neither callback allocates or frees that record.
struct pernet_ops_record ipv4_sysctl_ops = {
    .list = {},
    .init = ipv4_sysctl_net_init,
    .exit_early = nullptr,
    .exit = ipv4_sysctl_net_exit,
    .exit_many = nullptr,
    .id = &ipv4_sysctl_net_id,
    .size = sizeof(struct ipv4_sysctl_net),
};

// ---- the global table ----------------------------------------------------------------------------------------

const unsigned int uint_65536 = uint_fib_sync_min;

// These settings live in ordinary global variables whose addresses are known at build time, so the
// table needs no filling at start-up. It is registered for the initial namespace only. The entries
// with proc_dointvec_jiffies are read and written in seconds but stored in jiffies.
struct sysctl_table ipv4_global_table[] = {
    {"tcp_max_orphans", &sysctl_tcp_max_orphans, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"inet_peer_threshold", &inet_peer_threshold, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"inet_peer_minttl", &inet_peer_minttl, 4, 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"inet_peer_maxttl", &inet_peer_maxttl, 4, 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"tcp_mem", &sysctl_tcp_mem, (int)sizeof(sysctl_tcp_mem), 0644, nullptr, proc_doulongvec_minmax, nullptr,
     nullptr, nullptr},
    {"tcp_low_latency", &sysctl_tcp_low_latency, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_available_ulp", nullptr, (int)TCP_CA_BUF_MAX, 0444, nullptr, tcp_ulp_available_handler, nullptr, nullptr,
     nullptr},
    {"icmp_msgs_per_sec", &sysctl_icmp_msgs_per_sec, 4, 0644, nullptr, proc_dointvec_minmax, nullptr,
     (void *)&int_zero, nullptr},
    {"icmp_msgs_burst", &sysctl_icmp_msgs_burst, 4, 0644, nullptr, proc_dointvec_minmax, nullptr,
     (void *)&int_zero, nullptr},
    {"udp_mem", &sysctl_udp_mem, (int)sizeof(sysctl_udp_mem), 0644, nullptr, proc_doulongvec_minmax, nullptr,
     nullptr, nullptr},
    {"fib_sync_mem", &fib_sync_mem, 4, 0644, nullptr, proc_douintvec_minmax, nullptr, (void *)&uint_65536,
     (void *)&uint_fib_sync_max},
    {"tcp_rx_skb_cache", &sysctl_tcp_rx_skb_cache, 4, 0644, nullptr, proc_dointvec_minmax, nullptr,
     (void *)&int_zero, (void *)&int_one},
    {"tcp_tx_skb_cache", &sysctl_tcp_tx_skb_cache, 4, 0644, nullptr, proc_dointvec_minmax, nullptr,
     (void *)&int_zero, (void *)&int_one},
    {},
};
// The 14 slots are 13 settings and the empty entry that ends the table.
static_assert(sizeof(ipv4_global_table) / sizeof(ipv4_global_table[0]) == 14);

} // namespace

// Its own init call, after the family's start-up (the table's boot-time values come from TCP's tables).
int __init ipv4_sysctl_init(void) {
  // The per-namespace table has to be complete first, since register_pernet_subsys at the end
  // calls ipv4_sysctl_net_init for the namespaces that already exist, the initial one included.
  fill_init_table();
  if (!register_net_sysctl(&init_net, "net/ipv4", ipv4_global_table)) return -ENOMEM;
  // Namespaces created later get their table through the same init callback, and a failure there
  // makes the creation of that namespace fail.
  return register_pernet_subsys(&ipv4_sysctl_ops);
}
fs_initcall(ipv4_sysctl_init);
