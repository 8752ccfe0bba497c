// The member side of the IGMP rig: on eth0 (10.9.1.1) it joins 239.1.1.1,
// blocks and unblocks a source, joins 239.1.1.2 for one source only, turns
// the first membership into an INCLUDE filter, receives the group's
// datagrams through that filter, and leaves 239.1.1.2 by closing its
// socket; the peer's IGMPv2 and IGMPv1 queries move eth0 to v2 and v1.
// After each step it waits three seconds (the state-change reports are
// spent by then), tells the peer on 10.9.1.2:7000 the step's name and
// waits for the peer's "go" naming it: the peer checks the reports it saw
// (and sends its queries) in between.  The groups files go to the output
// at the end.
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/text.h"

namespace {

using sys::call;
using sys::call6;
using sock::sockaddr_in;

enum : long {
  NR_IOCTL = 54, NR_SOCKET = 359, NR_BIND = 361, NR_GETSOCKOPT = 365, NR_SETSOCKOPT = 366, NR_SENDTO = 369,
  NR_RECVFROM = 371,
};
constexpr int AF_INET = 2, SOCK_DGRAM = 2, SOL_SOCKET = 1, SO_RCVTIMEO = 20, SOL_IP = 0, MSG_DONTWAIT = 0x40;
constexpr int IP_ADD_MEMBERSHIP = 35, IP_UNBLOCK_SOURCE = 37, IP_BLOCK_SOURCE = 38, IP_ADD_SOURCE_MEMBERSHIP = 39,
              IP_MSFILTER = 41, MCAST_MSFILTER = 48;

constexpr uint32_t addr(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a | b << 8 | c << 16 | d << 24; }
const uint32_t LOCAL = addr(10, 9, 1, 1), PEER = addr(10, 9, 1, 2), GROUP1 = addr(239, 1, 1, 1),
               GROUP2 = addr(239, 1, 1, 2), BLOCKED = addr(10, 9, 1, 7), ONLY = addr(10, 9, 1, 8),
               FILTERED = addr(10, 9, 1, 9);

uint16_t be16(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }
sockaddr_in inet(uint32_t a, uint16_t port) { return {AF_INET, be16(port), a, {}}; }

void say(const char *a, long v = 0, bool with_value = false) {
  char buf[160];
  size_t n = 0;
  for (const char *p = a; *p && n < 100; p++) buf[n++] = *p;
  if (with_value) {
    buf[n++] = ' ';
    if (v < 0) {
      buf[n++] = '-';
      v = -v;
    }
    char d[12];
    int k = 0;
    do d[k++] = (char)('0' + v % 10); while ((v /= 10) && k < 11);
    while (k) buf[n++] = d[--k];
  }
  buf[n++] = '\n';
  buf[n] = 0;
  sys::print(buf);
}

void pause_seconds(long s) {
  struct { long sec, nsec; } ts = {s, 0};
  call(sys::NR_NANOSLEEP, (long)&ts, 0);
}

int udp_bound(uint32_t a, uint16_t port) {
  int fd = (int)call(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa = inet(a, port);
  if (fd < 0 || call(NR_BIND, fd, (long)&sa, sizeof(sa))) say("igmp: bind failed");
  return fd;
}

long setopt(int fd, int name, const void *v, int len) { return call(NR_SETSOCKOPT, fd, SOL_IP, name, (long)v, len); }

// Tells the peer the step is done and waits for its go (the request is repeated until it comes).
bool step(int ctl, const char *name) {
  sockaddr_in peer = inet(PEER, 7000);
  for (int attempt = 0; attempt < 40; attempt++) {
    call6(NR_SENDTO, ctl, (long)name, (long)text::length(name), 0, (long)&peer, sizeof(peer));
    // The answer names the step, so a late answer to an earlier repeat is not taken for this one.
    char buf[32];
    long n = call6(NR_RECVFROM, ctl, (long)buf, sizeof(buf) - 1, 0, 0, 0);
    if (n <= 3) continue;
    buf[n] = 0;
    if (text::starts(buf, "go ") && !sys::strcmp(buf + 3, name)) return true;
  }
  say("igmp: no go from the peer after");
  say(name);
  return false;
}

void show(const char *path) {
  static char buf[4096];
  long n = text::slurp(path, buf, sizeof(buf));
  if (n < 0) say("igmp: cannot read", n, true);
  else sys::print(buf);
}

int eth0_index(int fd) {
  struct { char name[16]; int index; uint8_t pad[12]; } r = {{'e', 't', 'h', '0'}, 0, {}};
  long err = call(NR_IOCTL, fd, 0x8933, (long)&r);  // SIOCGIFINDEX
  return err ? (int)err : r.index;
}

} // namespace

extern "C" int main(int, char **, char **, unsigned long *) {
  int ctl = udp_bound(LOCAL, 7001);
  struct { long sec, usec; } tv = {5, 0};
  call(NR_SETSOCKOPT, ctl, SOL_SOCKET, SO_RCVTIMEO, (long)&tv, sizeof(tv));
  int s1 = udp_bound(0, 5000), s2 = udp_bound(0, 5002);
  int ifindex = eth0_index(s1);
  // 1. Join 239.1.1.1 on eth0 by index.
  struct { uint32_t group, address; int ifindex; } mreqn = {GROUP1, 0, ifindex};
  say("join", setopt(s1, IP_ADD_MEMBERSHIP, &mreqn, sizeof(mreqn)), true);
  say("join-again", setopt(s1, IP_ADD_MEMBERSHIP, &mreqn, sizeof(mreqn)), true);
  pause_seconds(3);
  if (!step(ctl, "joined")) sys::exit(1);
  // 2. Block 10.9.1.7, then let it in again.
  struct { uint32_t group, interface, source; } src = {GROUP1, LOCAL, BLOCKED};
  say("block", setopt(s1, IP_BLOCK_SOURCE, &src, sizeof(src)), true);
  pause_seconds(3);
  if (!step(ctl, "blocked")) sys::exit(1);
  say("unblock", setopt(s1, IP_UNBLOCK_SOURCE, &src, sizeof(src)), true);
  pause_seconds(3);
  if (!step(ctl, "unblocked")) sys::exit(1);
  // 3. 239.1.1.2 from 10.9.1.8 only.
  struct { uint32_t group, interface, source; } only = {GROUP2, LOCAL, ONLY};
  say("include", setopt(s2, IP_ADD_SOURCE_MEMBERSHIP, &only, sizeof(only)), true);
  pause_seconds(3);
  if (!step(ctl, "included")) sys::exit(1);
  // 4. The first membership becomes INCLUDE {10.9.1.9} by a full-state filter.
  struct { uint32_t group, interface, fmode, numsrc, src[1]; } msf = {GROUP1, LOCAL, 1, 1, {FILTERED}};
  say("filter", setopt(s1, IP_MSFILTER, &msf, sizeof(msf)), true);
  struct { uint32_t group, interface, fmode, numsrc, src[4]; } got = {GROUP1, LOCAL, 9, 4, {}};
  int len = sizeof(got);
  long err = call(NR_GETSOCKOPT, s1, SOL_IP, IP_MSFILTER, (long)&got, (long)&len);
  say("filter-read", err, true);
  say("filter-mode", (long)got.fmode, true);
  say("filter-count", (long)got.numsrc, true);
  say("filter-length", len, true);
  say(got.src[0] == FILTERED ? "filter-source 10.9.1.9" : "filter-source wrong");
  // Room for no source: the full count comes back, no address.
  struct { uint32_t group, interface, fmode, numsrc; } head = {GROUP1, LOCAL, 9, 0};
  len = sizeof(head);
  call(NR_GETSOCKOPT, s1, SOL_IP, IP_MSFILTER, (long)&head, (long)&len);
  say("filter-count-no-room", (long)head.numsrc, true);
  say("filter-length-no-room", len, true);
  // The protocol-independent filter of the same membership: 128-byte socket addresses.
  static uint8_t gf[140 + 2 * 128];
  memset(gf, 0, sizeof(gf));
  __builtin_memcpy(gf, &ifindex, 4);
  gf[4] = AF_INET;
  __builtin_memcpy(gf + 8, &GROUP1, 4);
  uint32_t room = 2;
  __builtin_memcpy(gf + 136, &room, 4);
  len = sizeof(gf);
  say("group-filter-read", call(NR_GETSOCKOPT, s1, SOL_IP, MCAST_MSFILTER, (long)gf, (long)&len), true);
  uint32_t gmode, gcount, gsrc;
  __builtin_memcpy(&gmode, gf + 132, 4);
  __builtin_memcpy(&gcount, gf + 136, 4);
  __builtin_memcpy(&gsrc, gf + 140 + 4, 4);
  say("group-filter-mode", (long)gmode, true);
  say("group-filter-count", (long)gcount, true);
  say("group-filter-length", len, true);
  say(gf[140] == AF_INET && gsrc == FILTERED ? "group-filter-source 10.9.1.9" : "group-filter-source wrong");
  pause_seconds(3);
  if (!step(ctl, "filtered")) sys::exit(1);
  // 5. The peer sent 239.1.1.1 a datagram from 10.9.1.2 and one from 10.9.1.9: only the second passes.
  if (!step(ctl, "receive")) sys::exit(1);
  char data[32];
  sockaddr_in from = {};
  int flen = sizeof(from);
  long n = call6(NR_RECVFROM, s1, (long)data, sizeof(data) - 1, MSG_DONTWAIT, (long)&from, (long)&flen);
  if (n > 0) {
    data[n] = 0;
    say(from.addr == FILTERED ? "mc-recv from 10.9.1.9:" : "mc-recv from another source:");
    say(data);
  } else {
    say("mc-recv nothing", n, true);
  }
  n = call6(NR_RECVFROM, s1, (long)data, sizeof(data) - 1, MSG_DONTWAIT, 0, 0);
  say("mc-recv more", n, true);
  // 6. The peer's IGMPv2 query switched eth0 to v2; closing s2 leaves 239.1.1.2.
  if (!step(ctl, "v2")) sys::exit(1);
  show("/proc/net/igmp");
  sys::close(s2);
  pause_seconds(1);
  if (!step(ctl, "left")) sys::exit(1);
  // 7. An IGMPv1 query (response code 0) switches eth0 to v1.
  if (!step(ctl, "v1")) sys::exit(1);
  show("/proc/net/igmp");
  show("/proc/net/mcfilter");
  say("igmp-done");
  return 0;
}
