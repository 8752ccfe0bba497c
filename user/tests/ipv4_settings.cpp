// The IPv4 settings under /proc/sys/net/ipv4 (names, defaults, bounds, the
// pair handlers, a new namespace's own copy) and the statistics files
// /proc/net/snmp, netstat and sockstat, read as text the way tools do.
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

using sys::call;

// Checks the IPv4 settings and the network statistics files by reading and writing their text
// through /proc. main mounts proc, brings lo up and hands the table of cases to the tap runner.
// Setting tests go through get and put, which open the file afresh on every call, and many are
// driven by tables of writes with expected results. Statistics tests load a whole file into one
// shared buffer, cut it into lines and match each against a pattern. Cases share the kernel's live
// state, so those that change a setting put the default back for the ones that follow.
enum : long { NR_PIPE = 42, NR_SYSLOG = 103, NR_UNSHARE = 310, NR_SOCKET = 359, NR_SENDTO = 369, NR_RECVFROM = 371 };
constexpr long CLONE_NEWNET = 0x40000000, CLONE_NEWUSER = 0x10000000;
constexpr long EINVAL = 22, EACCES = 13;

// Shared by the statistics tests. split_lines cuts it in place and hands out pointers into it, so
// the next slurp into buf invalidates every line taken from the previous read.
char buf[16384];

// The path of a setting.
const char *path_of(const char *name) {
  // Static so that the pointer outlives the call; it holds only until the next call. The prefix
  // takes 19 characters and the longest name in the tables 34, so 96 bytes leave ample room.
  static char path[96];
  tap::format(path, sizeof(path), "/proc/sys/net/ipv4/%s", name);
  return path;
}

// The setting's text without its newline, or "" when it cannot be read.
const char *get(const char *name) {
  // One buffer serves all calls, so a result must be used before the next get. Two results held
  // together would be the same pointer and compare equal whatever the settings hold.
  static char value[256];
  long n = text::slurp(path_of(name), value, sizeof(value));
  // An unreadable file and one holding just a newline both give "", so a caller that must tell
  // them apart has to open the file itself, as check_defaults does.
  if (n <= 0) return "";
  if (value[n - 1] == '\n') value[n - 1] = 0;
  return value;
}

// One write of text: the write's result, or the open error.
long put(const char *name, const char *value) {
  // Mode 1 is write-only. Open and write failures both come back as a negative errno, so a table
  // row can expect -EACCES or -EINVAL without saying which step refused.
  long fd = sys::open(path_of(name), 1);
  if (fd < 0) return fd;
  // The whole value goes in one write without a newline, so a fully accepted "255" returns 3.
  long n = sys::write((int)fd, value, text::length(value));
  sys::close((int)fd);
  return n;
}

// The loop stops at the first difference or at the end of a, so the strings are equal only if both
// stand at their terminator there: "ab" against "abc" ends on 0 versus 'c' and is false.
bool same(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

// Each argument is evaluated once and kept in a pointer, so the text printed on a mismatch is the
// text that was compared, not a second read of the file. At most one argument may come from get,
// because its buffer is reused.
#define EXPECT_TEXT(got, want)                                                            \
  do {                                                                                    \
    const char *g_ = (got), *w_ = (want);                                                 \
    if (!TAP_EXPECT_TRUE(same(g_, w_))) {                                                 \
      char m_[512];                                                                       \
      tap::format(m_, sizeof(m_), "#   got \"%s\", want \"%s\"\n", g_, w_);               \
      sys::print(m_);                                                                     \
    }                                                                                     \
  } while (0)

// ---- names and defaults ------------------------------------------------------------------------------

struct setting {
  const char *name;
  // A row with null here is only checked for being openable, because check_defaults skips the
  // comparison.
  const char *value;  // null: set at boot from the memory size
};

// Values are written as the kernel prints them, with a tab between the numbers of a pair, although
// the tests write pairs with a space.
const setting per_namespace[] = {
    {"icmp_echo_ignore_all", "0"}, {"icmp_echo_ignore_broadcasts", "1"},
    {"icmp_ignore_bogus_error_responses", "1"}, {"icmp_errors_use_inbound_ifaddr", "0"},
    {"icmp_ratelimit", "1000"}, {"icmp_ratemask", "6168"}, {"ping_group_range", "1\t0"},
    {"raw_l3mdev_accept", "1"}, {"tcp_ecn", "2"}, {"tcp_ecn_fallback", "1"}, {"ip_dynaddr", "0"},
    {"ip_early_demux", "1"}, {"udp_early_demux", "1"}, {"tcp_early_demux", "1"}, {"nexthop_compat_mode", "1"},
    {"ip_default_ttl", "64"}, {"ip_local_port_range", "32768\t60999"}, {"ip_local_reserved_ports", ""},
    {"ip_no_pmtu_disc", "0"}, {"ip_forward_use_pmtu", "0"}, {"ip_forward_update_priority", "1"},
    {"ip_nonlocal_bind", "0"}, {"ip_autobind_reuse", "0"}, {"fwmark_reflect", "0"}, {"tcp_fwmark_accept", "0"},
    {"tcp_l3mdev_accept", "0"}, {"tcp_mtu_probing", "0"}, {"tcp_base_mss", "1024"}, {"tcp_min_snd_mss", "48"},
    {"tcp_mtu_probe_floor", "48"}, {"tcp_probe_threshold", "8"}, {"tcp_probe_interval", "600"},
    {"igmp_link_local_mcast_reports", "1"}, {"igmp_max_memberships", "20"}, {"igmp_max_msf", "10"},
    {"igmp_qrv", "2"}, {"tcp_congestion_control", nullptr}, {"tcp_available_congestion_control", nullptr},
    {"tcp_allowed_congestion_control", nullptr}, {"tcp_keepalive_time", "7200"}, {"tcp_keepalive_probes", "9"},
    {"tcp_keepalive_intvl", "75"}, {"tcp_syn_retries", "6"}, {"tcp_synack_retries", "5"},
    {"tcp_syncookies", "1"}, {"tcp_reordering", "3"}, {"tcp_retries1", "3"}, {"tcp_retries2", "15"},
    {"tcp_orphan_retries", "0"}, {"tcp_fin_timeout", "60"}, {"tcp_notsent_lowat", "4294967295"},
    {"tcp_tw_reuse", "2"}, {"tcp_max_tw_buckets", nullptr}, {"tcp_max_syn_backlog", nullptr},
    {"tcp_fastopen", "1"}, {"tcp_fastopen_key", "00000000-00000000-00000000-00000000"},
    {"tcp_fastopen_blackhole_timeout_sec", "0"}, {"fib_multipath_use_neigh", "0"},
    {"fib_multipath_hash_policy", "0"}, {"ip_unprivileged_port_start", "1024"}, {"udp_l3mdev_accept", "0"},
    {"tcp_sack", "1"}, {"tcp_window_scaling", "1"}, {"tcp_timestamps", "1"}, {"tcp_early_retrans", "3"},
    {"tcp_recovery", "1"}, {"tcp_thin_linear_timeouts", "0"}, {"tcp_slow_start_after_idle", "1"},
    {"tcp_retrans_collapse", "1"}, {"tcp_stdurg", "0"}, {"tcp_rfc1337", "0"}, {"tcp_abort_on_overflow", "0"},
    {"tcp_fack", "0"}, {"tcp_max_reordering", "300"}, {"tcp_dsack", "1"}, {"tcp_app_win", "31"},
    {"tcp_adv_win_scale", "1"}, {"tcp_frto", "2"}, {"tcp_no_metrics_save", "0"},
    {"tcp_no_ssthresh_metrics_save", "1"}, {"tcp_moderate_rcvbuf", "1"}, {"tcp_tso_win_divisor", "3"},
    {"tcp_workaround_signed_windows", "0"}, {"tcp_limit_output_bytes", "1048576"},
    {"tcp_challenge_ack_limit", "1000"}, {"tcp_min_tso_segs", "2"}, {"tcp_min_rtt_wlen", "300"},
    {"tcp_autocorking", "1"}, {"tcp_invalid_ratelimit", "500"}, {"tcp_pacing_ss_ratio", "200"},
    {"tcp_pacing_ca_ratio", "120"}, {"tcp_wmem", nullptr}, {"tcp_rmem", nullptr},
    {"tcp_comp_sack_delay_ns", "1000000"}, {"tcp_comp_sack_slack_ns", "100000"}, {"tcp_comp_sack_nr", "44"},
    {"tcp_reflect_tos", "0"}, {"udp_rmem_min", "4096"}, {"udp_wmem_min", "4096"},
};
// Adding or dropping a row stops the build until this count is changed too, so a setting cannot
// vanish from the test by accident.
static_assert(sizeof(per_namespace) / sizeof(per_namespace[0]) == 99);

const setting global[] = {
    {"tcp_max_orphans", nullptr}, {"inet_peer_threshold", nullptr}, {"inet_peer_minttl", "120"},
    {"inet_peer_maxttl", "600"}, {"tcp_mem", nullptr}, {"tcp_low_latency", "0"}, {"tcp_available_ulp", ""},
    {"icmp_msgs_per_sec", "1000"}, {"icmp_msgs_burst", "50"}, {"udp_mem", nullptr},
    {"fib_sync_mem", "524288"}, {"tcp_rx_skb_cache", "0"}, {"tcp_tx_skb_cache", "0"},
};

void check_defaults(const setting *table, unsigned int count) {
  for (unsigned int i = 0; i < count; i++) {
    // The open is a check of its own: get alone would hide a missing file whose expected text is
    // empty.
    long fd = sys::open(path_of(table[i].name), sys::O_RDONLY);
    if (!TAP_EXPECT_GE(fd, 0)) sys::print(table[i].name), sys::print(" is missing\n");
    sys::close((int)fd);
    // EXPECT_TEXT prints only the two texts, so the setting's name is printed ahead of it when
    // they are going to differ.
    if (table[i].value && !same(get(table[i].name), table[i].value)) sys::print(table[i].name), sys::print(":\n");
    if (table[i].value) EXPECT_TEXT(get(table[i].name), table[i].value);
  }
}

// Relies on nothing having written a setting since boot, which is why it stands first in the table
// of cases.
void defaults() {
  check_defaults(per_namespace, sizeof(per_namespace) / sizeof(per_namespace[0]));
  check_defaults(global, sizeof(global) / sizeof(global[0]));
  // The buffer triples keep their fixed first two values.
  TAP_EXPECT_TRUE(text::starts(get("tcp_wmem"), "4096\t16384\t"));
  // The third number is left open. The tab after the second one matters: without it 1310720 would
  // pass as 131072.
  TAP_EXPECT_TRUE(text::starts(get("tcp_rmem"), "4096\t131072\t"));
}

// ---- bounds and units --------------------------------------------------------------------------------------

struct bound_case {
  const char *name;
  const char *write;
  long result;       // of the write: its length, or the error
  // Null skips the read-back, but only in bounds_and_units; the loops over the port and group
  // tables pass it on unchecked, so their rows must give a text.
  const char *shown;  // what is read back afterwards
};

// Rows run in order against live settings. A refused write must leave the earlier value readable,
// and an accepted change is followed by a row that restores the default. Many refusals sit one
// step outside the range: 0 and 256 for a TTL of 1 to 255, or 65535 and 67108865 around 65536 to
// 67108864. With 100 ticks a second, a probe interval of 42949673 would be 4294967300 ticks, just
// over the 32-bit maximum of 4294967295.
const bound_case bounds[] = {
    {"ip_default_ttl", "0", -EINVAL, "64"},        {"ip_default_ttl", "256", -EINVAL, "64"},
    {"ip_default_ttl", "255", 3, "255"},           {"ip_default_ttl", "64", 2, "64"},
    {"tcp_syn_retries", "0", -EINVAL, "6"},        {"tcp_syn_retries", "128", -EINVAL, "6"},
    {"tcp_syn_retries", "127", 3, "127"},          {"tcp_syn_retries", "6", 1, "6"},
    {"tcp_tw_reuse", "3", -EINVAL, "2"},           {"tcp_tw_reuse", "0", 1, "0"},
    {"tcp_tw_reuse", "2", 1, "2"},                 {"tcp_adv_win_scale", "-32", -EINVAL, "1"},
    {"tcp_adv_win_scale", "-31", 3, "-31"},        {"tcp_adv_win_scale", "1", 1, "1"},
    {"tcp_min_snd_mss", "47", -EINVAL, "48"},      {"tcp_retries1", "256", -EINVAL, "3"},
    {"tcp_comp_sack_nr", "256", -EINVAL, "44"},    {"tcp_early_retrans", "5", -EINVAL, "3"},
    {"tcp_probe_interval", "42949673", -EINVAL, "600"},
    {"fib_sync_mem", "65535", -EINVAL, "524288"},  {"fib_sync_mem", "67108865", -EINVAL, "524288"},
    {"fib_multipath_hash_policy", "3", -EINVAL, "0"},
    {"ip_forward_update_priority", "2", -EINVAL, "1"},
    // Seconds and milliseconds are kept as clock ticks: 10 ms granularity.
    {"tcp_fin_timeout", "30", 2, "30"},            {"tcp_fin_timeout", "60", 2, "60"},
    {"icmp_ratelimit", "250", 3, "250"},           {"icmp_ratelimit", "1000", 4, "1000"},
    {"tcp_wmem", "4096 16384 0", -EINVAL, nullptr},
    // Settings whose owners keep no state yet take no value.
    {"tcp_fastopen_key", "1-2-3", -EINVAL, "00000000-00000000-00000000-00000000"},
    {"tcp_available_congestion_control", "reno", -EACCES, nullptr},
    {"tcp_available_ulp", "x", -EACCES, ""},
};

void bounds_and_units() {
  for (const bound_case &c : bounds) {
    long r = put(c.name, c.write);
    // The loop shares one source line for all rows, so the name is printed to show which setting
    // failed.
    if (!TAP_EXPECT_EQ(r, c.result)) sys::print(c.name), sys::print("\n");
    if (c.shown) EXPECT_TEXT(get(c.name), c.shown);
  }
}

// How often the namespace's parity advice stands in the kernel log.
int parity_notices() {
  static char log[1 << 16];
  // Action 3 reads the log without consuming it, so the function can be called before and after a
  // test and the counts compared. One byte is held back for the terminator.
  long n = call(NR_SYSLOG, 3, (long)log, sizeof(log) - 1);
  // A failed read leaves an empty string and therefore counts as no notices.
  log[n > 0 ? n : 0] = 0;
  int count = 0;
  // Stepping one character past the start of a match keeps the next search from finding the same
  // notice again.
  for (const char *at = log; (at = text::find(at, "ip_local_port_range: prefer different parity for start/end values."));
       at++)
    count++;
  return count;
}

// The port range pair: ordered, not below the privileged ports, parity only
// advised, once in the namespace.
void port_range_pair() {
  // A same-parity pair accepted earlier in this namespace would already have used up the single
  // notice, so the count has to start at zero.
  TAP_EXPECT_EQ(parity_notices(), 0);
  // The rows form a chain. "1000 2000" is refused while privileged ports end at 1024 and accepted
  // once that limit is 500. The limit then cannot return to 1024, because the range starts at
  // 1000, until the range is back at 32768. The last two rows therefore restore the defaults in
  // the only order that works.
  const bound_case cases[] = {
      {"ip_local_port_range", "40000 30000", -EINVAL, "32768\t60999"},
      {"ip_local_port_range", "1000 2000", -EINVAL, "32768\t60999"},
      {"ip_local_port_range", "0 2000", -EINVAL, "32768\t60999"},
      {"ip_local_port_range", "32768 65536", -EINVAL, "32768\t60999"},
      {"ip_local_port_range", "32768 61000", 11, "32768\t61000"},
      {"ip_local_port_range", "32768 60999", 11, "32768\t60999"},
      // The range starts at 32768, so the privileged ports may not end above it.
      {"ip_unprivileged_port_start", "40000", -EINVAL, "1024"},
      {"ip_unprivileged_port_start", "65536", -EINVAL, "1024"},
      {"ip_unprivileged_port_start", "500", 3, "500"},
      {"ip_local_port_range", "1000 2000", 9, "1000\t2000"},
      {"ip_unprivileged_port_start", "1024", -EINVAL, "500"},
      {"ip_local_port_range", "32768 60999", 11, "32768\t60999"},
      {"ip_unprivileged_port_start", "1024", 4, "1024"},
  };
  for (const bound_case &c : cases) {
    TAP_EXPECT_EQ(put(c.name, c.write), c.result);
    EXPECT_TEXT(get(c.name), c.shown);
  }
  // Two accepted pairs of one parity (32768 61000, 1000 2000): the advice once in the namespace.
  TAP_EXPECT_EQ(parity_notices(), 1);
}

// Writes an id map of the user namespace of pid from its parent namespace.
bool write_map(long pid, const char *file, const char *map) {
  char path[48];
  tap::format(path, sizeof(path), "/proc/%ld/%s", pid, file);
  long fd = sys::open(path, sys::O_WRONLY);
  long n = (long)sys::strlen(map);
  // An id map accepts just one successful write, so the whole map must go in a single call and a
  // short write counts as failure.
  bool ok = fd >= 0 && sys::write((int)fd, map, (size_t)n) == n;
  if (fd >= 0) sys::close((int)fd);
  return ok;
}

// Group pairs: a reversed pair is the empty range, out-of-range ids are refused.
void ping_group_pair() {
  // "10 5" is accepted, returning its length 4, but reads back as "1\t0" rather than as written.
  // 2147483648 is one above the largest accepted id and leaves the old pair in place. The final
  // row restores the default empty range.
  const bound_case cases[] = {
      {"ping_group_range", "0 100", 5, "0\t100"},
      {"ping_group_range", "10 5", 4, "1\t0"},
      {"ping_group_range", "0 2147483648", -EINVAL, "1\t0"},
      {"ping_group_range", "0 2147483647", 12, "0\t2147483647"},
      {"ping_group_range", "1 0", 3, "1\t0"},
  };
  for (const bound_case &c : cases) {
    TAP_EXPECT_EQ(put(c.name, c.write), c.result);
    EXPECT_TEXT(get(c.name), c.shown);
  }
}

// A pair in order in the writer's user namespace whose groups map out of
// order (ids 0-9 are groups 1000-1009 outside, ids 10-19 groups 0-9) is the
// empty range too: read back as the empty range's groups 1 and 0 as the
// writer sees them (11 and 10).
void ping_group_mapped_out_of_order() {
  // The two pipes order the processes: ready tells the parent that the child's user namespace
  // exists and can be mapped, go tells the child that the maps are in place.
  int ready[2], go[2];
  TAP_EXPECT_EQ(call(NR_PIPE, (long)ready), 0);
  TAP_EXPECT_EQ(call(NR_PIPE, (long)go), 0);
  long pid = sys::fork();
  if (pid == 0) {
    char c;
    // Each step in the child exits with its own code, so the status the parent reports shows which
    // one failed; 103 arrives as 103 * 256 = 26368.
    if (call(NR_UNSHARE, CLONE_NEWUSER)) sys::exit(100);
    sys::write(ready[1], "r", 1);
    if (sys::read(go[0], &c, 1) != 1) sys::exit(101);
    // Made after the user namespace, the new network namespace belongs to it, which gives the
    // child the rights to change its settings.
    if (call(NR_UNSHARE, CLONE_NEWNET)) sys::exit(102);
    // Inside, 5 is below 15, but 5 maps to group 1005 and 15 to group 5 outside, so the mapped
    // pair is reversed. The write still succeeds with its length, 4.
    if (put("ping_group_range", "5 15") != 4) sys::exit(103);
    // Outside, the empty range is groups 1 and 0. The second map line starts at inside id 10 for
    // outside group 0, so they read as 11 and 10 here.
    sys::exit(same(get("ping_group_range"), "11\t10") ? 0 : 104);
  }
  char c;
  TAP_EXPECT_EQ(sys::read(ready[0], &c, 1), 1);
  TAP_EXPECT_TRUE(write_map(pid, "uid_map", "0 0 1\n"));
  TAP_EXPECT_TRUE(write_map(pid, "gid_map", "0 1000 10\n10 0 10\n"));
  sys::write(go[1], "g", 1);
  // Starting at -1 keeps a failed wait from looking like a clean exit; new_namespace_copy does the
  // same.
  int status = -1;
  sys::wait4(pid, &status, 0);
  TAP_EXPECT_EQ(status, 0);
  const int fds[] = {ready[0], ready[1], go[0], go[1]};
  for (int fd : fds) sys::close(fd);
}

// A new namespace reads its own defaults, keeps its own values and cannot
// change the lists of congestion-control algorithms.
void new_namespace_copy() {
  // Values other than the defaults are set first, so a namespace that merely inherited its
  // parent's settings would show 70 and 33 and fail.
  TAP_EXPECT_EQ(put("ip_default_ttl", "70"), 2);
  TAP_EXPECT_EQ(put("tcp_fin_timeout", "33"), 2);
  long pid = sys::fork();
  if (pid == 0) {
    // /proc/sys/net shows the network namespace of the process using it, so the same paths reach
    // the new copy after this call. The chained && stops at the first failure, and no later write
    // is tried.
    bool ok = call(NR_UNSHARE, CLONE_NEWNET) == 0;
    ok = ok && same(get("ip_default_ttl"), "64") && same(get("tcp_fin_timeout"), "60");
    ok = ok && same(get("icmp_ratelimit"), "1000") && same(get("udp_rmem_min"), "4096");
    ok = ok && put("ip_default_ttl", "99") == 2 && same(get("ip_default_ttl"), "99");
    // An even and an odd port, so this pair does not draw the parity advice.
    ok = ok && put("ip_local_port_range", "40000 50001") == 11 && same(get("ip_local_port_range"), "40000\t50001");
    ok = ok && put("tcp_allowed_congestion_control", "reno") == -EACCES;
    // -2 is ENOENT: no algorithm of that name is found.
    ok = ok && put("tcp_congestion_control", "nosuch") == -2;
    sys::exit(ok ? 0 : 1);
  }
  int status = -1;
  sys::wait4(pid, &status, 0);
  TAP_EXPECT_EQ(status, 0);
  // The child wrote 99 and another port range; the parent must still see its own values.
  EXPECT_TEXT(get("ip_default_ttl"), "70");
  EXPECT_TEXT(get("tcp_fin_timeout"), "33");
  EXPECT_TEXT(get("ip_local_port_range"), "32768\t60999");
  // snmp_format expects a TTL of 64 in its first value line, so the default has to be back before
  // it runs.
  put("ip_default_ttl", "64");
  put("tcp_fin_timeout", "60");
}

// ---- the statistics files --------------------------------------------------------------------------------

// Whether line matches pattern, where '#' stands for a decimal number (with an optional minus).
bool matches(const char *line, const char *pattern) {
  // A '#' takes an optional minus and then every digit that follows, so "RAW: inuse #" matches
  // "RAW: inuse 12", while a lone "-" fails for want of a digit. A line that ends early meets its
  // terminator in the literal comparison and is refused before anything beyond it is read.
  while (*pattern) {
    if (*pattern == '#') {
      if (*line == '-') line++;
      if (*line < '0' || *line > '9') return false;
      while (*line >= '0' && *line <= '9') line++;
      pattern++;
    } else if (*line++ != *pattern++) {
      return false;
    }
  }
  // The line must be used up too, so an extra column fails.
  return *line == 0;
}

// The lines of buf, split in place.
unsigned int split_lines(char *text, char **lines, unsigned int max) {
  // A final newline adds no empty line. Splitting stops at max, so callers pass more slots than
  // they expect lines; a surplus line then shows up as a wrong count.
  unsigned int n = 0;
  while (*text && n < max) {
    lines[n++] = text;
    while (*text && *text != '\n') text++;
    if (*text) *text++ = 0;
  }
  return n;
}

// A value line with count numbers after its label.
bool values_line(const char *line, const char *label, unsigned int count) {
  char pattern[2048];
  size_t at = 0;
  for (const char *p = label; *p;) pattern[at++] = *p++;
  // Each number adds two characters, so the largest use, 123 numbers after "TcpExt:", needs 7 +
  // 246 = 253 plus the terminator.
  for (unsigned int i = 0; i < count && at + 3 < sizeof(pattern); i++) pattern[at++] = ' ', pattern[at++] = '#';
  pattern[at] = 0;
  return matches(line, pattern);
}

const char SNMP_IP[] =
    "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams InUnknownProtos InDiscards "
    "InDelivers OutRequests OutDiscards OutNoRoutes ReasmTimeout ReasmReqds ReasmOKs ReasmFails FragOKs "
    "FragFails FragCreates";
const char SNMP_ICMP[] =
    "Icmp: InMsgs InErrors InCsumErrors InDestUnreachs InTimeExcds InParmProbs InSrcQuenchs InRedirects InEchos "
    "InEchoReps InTimestamps InTimestampReps InAddrMasks InAddrMaskReps OutMsgs OutErrors OutDestUnreachs "
    "OutTimeExcds OutParmProbs OutSrcQuenchs OutRedirects OutEchos OutEchoReps OutTimestamps OutTimestampReps "
    "OutAddrMasks OutAddrMaskReps";
const char SNMP_TCP[] =
    "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets CurrEstab InSegs "
    "OutSegs RetransSegs InErrs OutRsts InCsumErrors";
// Kept without a label because the Udp and UdpLite lines share these names; the test skips the
// label before comparing.
const char SNMP_UDP[] =
    "InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors IgnoredMulti";

// The snmp file before any ICMP message: five pairs of lines, no IcmpMsg pair.
void snmp_format() {
  long n = text::slurp("/proc/net/snmp", buf, sizeof(buf));
  TAP_EXPECT_GT(n, 0);
  TAP_EXPECT_EQ(buf[n - 1], '\n');
  char *lines[32];
  unsigned int count = split_lines(buf, lines, 32);
  // Only the first count entries of lines are set, so the checks below must not run on a shorter
  // file.
  if (!TAP_EXPECT_EQ(count, 10u)) return;
  EXPECT_TEXT(lines[0], SNMP_IP);
  TAP_EXPECT_TRUE(matches(lines[1], "Ip: 2 64 # # # # # # # # # # # # # # # # #"));
  EXPECT_TEXT(lines[2], SNMP_ICMP);
  TAP_EXPECT_TRUE(values_line(lines[3], "Icmp:", 27));
  EXPECT_TEXT(lines[4], SNMP_TCP);
  // The fixed TCP values, MaxConn signed.
  TAP_EXPECT_TRUE(matches(lines[5], "Tcp: 1 200 120000 -1 # # # # # # # # # # #"));
  TAP_EXPECT_TRUE(text::starts(lines[6], "Udp: ") && same(lines[6] + 5, SNMP_UDP));
  TAP_EXPECT_TRUE(values_line(lines[7], "Udp:", 8));
  TAP_EXPECT_TRUE(text::starts(lines[8], "UdpLite: ") && same(lines[8] + 9, SNMP_UDP));
  TAP_EXPECT_TRUE(values_line(lines[9], "UdpLite:", 8));
  // DefaultTTL follows the setting.
  put("ip_default_ttl", "77");
  // This overwrites the text that lines points into, so it has to follow the last check on them.
  text::slurp("/proc/net/snmp", buf, sizeof(buf));
  // The leading newline ties the match to the start of a line, and the space after 77 rules out a
  // longer number.
  TAP_EXPECT_TRUE(text::contains(buf, "\nIp: 2 77 "));
  put("ip_default_ttl", "64");
}

// The Internet checksum: big-endian 16-bit words are summed, carries are folded back in and the
// result is inverted. For the echo below the sum is 0x1641a, which folds to 0x641b and gives
// 0x9be4. Words are taken in pairs of bytes, so n must be even for every byte to count.
uint16_t csum(const uint8_t *p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (uint32_t)(p[i] << 8 | p[i + 1]);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return (uint16_t)~s;
}

// After an echo over lo, a pair of IcmpMsg lines follows the Icmp pair,
// naming the non-zero per-type counters in type order.
void icmpmsg_lines() {
  int fd = (int)call(NR_SOCKET, 2, 3, 1);
  TAP_EXPECT_GE(fd, 0);
  // Type 8 is an echo request. The checksum bytes must be zero while the sum is taken, then are
  // filled in high byte first.
  uint8_t echo[16] = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'n', 'o', 'l', 'v', 'o', 0, 0, 0};
  uint16_t s = csum(echo, sizeof(echo));
  echo[2] = (uint8_t)(s >> 8);
  echo[3] = (uint8_t)s;
  sock::sockaddr_in lo = {2, 0, __builtin_bswap32(0x7f000001), {}};
  TAP_EXPECT_EQ(sys::call6(NR_SENDTO, fd, (long)echo, sizeof(echo), 0, (long)&lo, sizeof(lo)), 16);
  uint8_t reply[128];
  sys::call6(NR_RECVFROM, fd, (long)reply, sizeof(reply), 0, 0, 0);
  sys::close(fd);
  // The first read may be the request itself: the reply is counted in once
  // lo has settled (the request, then the reply made on its receive).
  sock::lo_settle();
  long n = text::slurp("/proc/net/snmp", buf, sizeof(buf));
  TAP_EXPECT_GT(n, 0);
  char *lines[32];
  unsigned int count = split_lines(buf, lines, 32);
  // The ten lines of snmp_format plus the IcmpMsg pair, which moves the Tcp names from index 4 to
  // 6.
  if (!TAP_EXPECT_EQ(count, 12u)) return;
  EXPECT_TEXT(lines[2], SNMP_ICMP);
  TAP_EXPECT_TRUE(text::starts(lines[4], "IcmpMsg: "));
  TAP_EXPECT_TRUE(text::starts(lines[5], "IcmpMsg: "));
  // The request came in and the reply went out (and came in again over lo).
  TAP_EXPECT_TRUE(text::contains(lines[4], " InType0") && text::contains(lines[4], " InType8"));
  TAP_EXPECT_TRUE(text::contains(lines[4], " OutType0"));
  // Every column is preceded by one space, so counting spaces counts columns. The number of
  // columns depends on which message types were seen, hence names are compared with values instead
  // of with a fixed figure.
  unsigned int names = 0, values = 0;
  for (const char *p = lines[4]; *p; p++) names += *p == ' ';
  for (const char *p = lines[5]; *p; p++) values += *p == ' ';
  TAP_EXPECT_EQ(names, values);
  // In types come before out types.
  TAP_EXPECT_TRUE(text::find(lines[4], " InType8") < text::find(lines[4], " OutType"));
  TAP_EXPECT_TRUE(values_line(lines[5], "IcmpMsg:", values));
  EXPECT_TEXT(lines[6], SNMP_TCP);
}

// Compared as one string, so order matters as well as spelling. A counter added here also needs
// the count in netstat_format raised.
const char TCPEXT[] =
    "TcpExt: SyncookiesSent SyncookiesRecv SyncookiesFailed EmbryonicRsts PruneCalled RcvPruned OfoPruned "
    "OutOfWindowIcmps LockDroppedIcmps ArpFilter TW TWRecycled TWKilled PAWSActive PAWSEstab DelayedACKs "
    "DelayedACKLocked DelayedACKLost ListenOverflows ListenDrops TCPHPHits TCPPureAcks TCPHPAcks TCPRenoRecovery "
    "TCPSackRecovery TCPSACKReneging TCPSACKReorder TCPRenoReorder TCPTSReorder TCPFullUndo TCPPartialUndo "
    "TCPDSACKUndo TCPLossUndo TCPLostRetransmit TCPRenoFailures TCPSackFailures TCPLossFailures TCPFastRetrans "
    "TCPSlowStartRetrans TCPTimeouts TCPLossProbes TCPLossProbeRecovery TCPRenoRecoveryFail TCPSackRecoveryFail "
    "TCPRcvCollapsed TCPBacklogCoalesce TCPDSACKOldSent TCPDSACKOfoSent TCPDSACKRecv TCPDSACKOfoRecv "
    "TCPAbortOnData TCPAbortOnClose TCPAbortOnMemory TCPAbortOnTimeout TCPAbortOnLinger TCPAbortFailed "
    "TCPMemoryPressures TCPMemoryPressuresChrono TCPSACKDiscard TCPDSACKIgnoredOld TCPDSACKIgnoredNoUndo "
    "TCPSpuriousRTOs TCPMD5NotFound TCPMD5Unexpected TCPMD5Failure TCPSackShifted TCPSackMerged "
    "TCPSackShiftFallback TCPBacklogDrop PFMemallocDrop TCPMinTTLDrop TCPDeferAcceptDrop IPReversePathFilter "
    "TCPTimeWaitOverflow TCPReqQFullDoCookies TCPReqQFullDrop TCPRetransFail TCPRcvCoalesce TCPOFOQueue "
    "TCPOFODrop TCPOFOMerge TCPChallengeACK TCPSYNChallenge TCPFastOpenActive TCPFastOpenActiveFail "
    "TCPFastOpenPassive TCPFastOpenPassiveFail TCPFastOpenListenOverflow TCPFastOpenCookieReqd "
    "TCPFastOpenBlackhole TCPSpuriousRtxHostQueues BusyPollRxPackets TCPAutoCorking TCPFromZeroWindowAdv "
    "TCPToZeroWindowAdv TCPWantZeroWindowAdv TCPSynRetrans TCPOrigDataSent TCPHystartTrainDetect "
    "TCPHystartTrainCwnd TCPHystartDelayDetect TCPHystartDelayCwnd TCPACKSkippedSynRecv TCPACKSkippedPAWS "
    "TCPACKSkippedSeq TCPACKSkippedFinWait2 TCPACKSkippedTimeWait TCPACKSkippedChallenge TCPWinProbe "
    "TCPKeepAlive TCPMTUPFail TCPMTUPSuccess TCPDelivered TCPDeliveredCE TCPAckCompressed TCPZeroWindowDrop "
    "TCPRcvQDrop TCPWqueueTooBig TCPFastOpenPassiveAltKey TcpTimeoutRehash TcpDuplicateDataRehash "
    "TCPDSACKRecvSegs TCPDSACKIgnoredDubious";
const char IPEXT[] =
    "IpExt: InNoRoutes InTruncatedPkts InMcastPkts OutMcastPkts InBcastPkts OutBcastPkts InOctets OutOctets "
    "InMcastOctets OutMcastOctets InBcastOctets OutBcastOctets InCsumErrors InNoECTPkts InECT1Pkts InECT0Pkts "
    "InCEPkts ReasmOverlaps";

void netstat_format() {
  long n = text::slurp("/proc/net/netstat", buf, sizeof(buf));
  TAP_EXPECT_GT(n, 0);
  TAP_EXPECT_EQ(buf[n - 1], '\n');
  char *lines[8];
  if (!TAP_EXPECT_EQ(split_lines(buf, lines, 8), 4u)) return;
  EXPECT_TEXT(lines[0], TCPEXT);
  TAP_EXPECT_TRUE(values_line(lines[1], "TcpExt:", 123));
  EXPECT_TEXT(lines[2], IPEXT);
  TAP_EXPECT_TRUE(values_line(lines[3], "IpExt:", 18));
}

void sockstat_format() {
  TAP_EXPECT_GT(text::slurp("/proc/net/sockstat", buf, sizeof(buf)), 0);
  char *lines[8];
  if (!TAP_EXPECT_EQ(split_lines(buf, lines, 8), 6u)) return;
  const char *patterns[] = {
      "sockets: used #", "TCP: inuse # orphan # tw # alloc # mem #", "UDP: inuse # mem #", "UDPLITE: inuse #",
      "RAW: inuse #", "FRAG: inuse 0 memory 0",
  };
  for (unsigned int i = 0; i < 6; i++)
    if (!TAP_EXPECT_TRUE(matches(lines[i], patterns[i]))) sys::print(lines[i]), sys::print("\n");
  // A raw socket is counted while it is open.
  int fd = (int)call(NR_SOCKET, 2, 3, 1);
  // The line pointers are dead from here on, as buf is read again.
  text::slurp("/proc/net/sockstat", buf, sizeof(buf));
  // Exactly 1 holds only if no other raw socket is open in the namespace, so a test that leaks one
  // would break this; icmpmsg_lines closes its own.
  TAP_EXPECT_TRUE(text::contains(buf, "\nRAW: inuse 1\n"));
  sys::close(fd);
}

// snmp_format must stay ahead of icmpmsg_lines: once an echo has been counted, the IcmpMsg pair
// appears and the file no longer has ten lines.
const tap::test_case cases[] = {
    {"defaults", defaults},
    {"bounds_and_units", bounds_and_units},
    {"port_range_pair", port_range_pair},
    {"ping_group_pair", ping_group_pair},
    {"ping_group_mapped_out_of_order", ping_group_mapped_out_of_order},
    {"new_namespace_copy", new_namespace_copy},
    {"snmp_format", snmp_format},
    {"icmpmsg_lines", icmpmsg_lines},
    {"netstat_format", netstat_format},
    {"sockstat_format", sockstat_format},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  // The result is ignored, since the directory may already exist; a failed mount is only reported,
  // and the cases then fail on their own reads.
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  if (sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0)) sys::print("proc mount failed\n");
  sock::lo_up();
  tap::run("ipv4_settings", cases, sizeof(cases) / sizeof(cases[0]));
}
