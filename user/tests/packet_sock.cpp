// Packet sockets on eth0 (QEMU user networking answers ARP for 10.0.2.2):
// creation and binding, getname, raw and datagram sends with the replies
// received through tcpdump's "arp" filter, truncation and auxiliary data,
// version 1/2 receive rings and their status words, version 3 block
// retirement, the transmit ring, identified transmit stamps, fanout by
// hash and round robin, the
// option table, /proc/net/packet, a bind to a device that is down, and
// the netfilter logger files.
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "filter_fixtures.h"

namespace {

using sys::call;
using sys::call6;
using sock::iovec;
using sock::msghdr;

enum : long {
  NR_IOCTL = 54, NR_MUNMAP = 91, NR_NANOSLEEP = 162, NR_POLL = 168, NR_MMAP2 = 192, NR_SOCKET = 359, NR_BIND = 361,
  NR_GETSOCKNAME = 367, NR_GETSOCKOPT = 365, NR_SETSOCKOPT = 366, NR_SENDTO = 369, NR_RECVFROM = 371,
  NR_RECVMSG = 372,
};
constexpr int AF_PACKET = 17, SOCK_DGRAM = 2, SOCK_RAW = 3, SOCK_PACKET = 10, SOL_PACKET = 263, SOL_SOCKET = 1;
constexpr int MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40;
constexpr uint16_t ETH_P_ALL = 0x0003, ETH_P_ARP = 0x0806, ETH_P_IP = 0x0800;

constexpr uint16_t be16(uint16_t v) { return (uint16_t)(v >> 8 | v << 8); }

using sock::sockaddr_ll;
using sock::sock_filter;
using sock::sock_fprog;
using sock::cmsghdr;
struct aux_record {
  uint32_t status, len, snaplen;
  uint16_t mac, net, vlan_tci, vlan_tpid;
};
struct ring_req {
  uint32_t block_size, block_count, frame_size, frame_count, timeout, priv, features;
};
struct pollfd {
  int fd;
  short events, revents;
};

int ifindex_of(const char *name) {
  struct {
    char name[16];
    union {
      int value;
      uint16_t flags;
    };
    uint8_t pad[12];
  } r = {};
  for (int i = 0; name[i]; i++) r.name[i] = name[i];
  int fd = (int)call(NR_SOCKET, 1, 2, 0);
  call(NR_IOCTL, fd, 0x8933, (long)&r);  // index by name
  long flags_cmd_get = 0x8913, flags_cmd_set = 0x8914;
  call(NR_IOCTL, fd, flags_cmd_get, (long)&r);
  r.flags |= 1;
  call(NR_IOCTL, fd, flags_cmd_set, (long)&r);
  call(NR_IOCTL, fd, 0x8933, (long)&r);
  sys::close(fd);
  return r.value;
}

int ifindex_of_nochange(const char *name) {
  struct {
    char name[16];
    int value;
    uint8_t pad[12];
  } r = {};
  for (int i = 0; name[i]; i++) r.name[i] = name[i];
  int fd = (int)call(NR_SOCKET, 1, 2, 0);
  call(NR_IOCTL, fd, 0x8933, (long)&r);
  sys::close(fd);
  return r.value;
}

int eth0;  // interface index
uint8_t mac[6];

int pkt(int type, uint16_t proto) { return (int)call(NR_SOCKET, AF_PACKET, type, be16(proto)); }
long bind_ll(int fd, int ifindex, uint16_t proto, long len = sizeof(sockaddr_ll)) {
  sockaddr_ll a = {AF_PACKET, be16(proto), ifindex, 0, 0, 0, {}};
  return call(NR_BIND, fd, (long)&a, len);
}
long setopt(int fd, int level, int name, const void *v, long len) {
  return call(NR_SETSOCKOPT, fd, level, name, (long)v, len);
}
long setint(int fd, int name, int v) { return setopt(fd, SOL_PACKET, name, &v, 4); }
long getopt(int fd, int name, void *v, int *len) {
  return call(NR_GETSOCKOPT, fd, SOL_PACKET, name, (long)v, (long)len);
}
int getint(int fd, int name) {
  int v = -1, len = 4;
  getopt(fd, name, &v, &len);
  return v;
}
void nap_ms(long ms) {
  long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
  call(NR_NANOSLEEP, (long)ts, 0);
}
long poll1(int fd, short events, int ms) {
  pollfd p = {fd, events, 0};
  return call(NR_POLL, (long)&p, 1, ms);
}
// How long a frame that must come is waited for: the guest's receive and
// transmit work may be put off by a busy host, so 30 s of the guest's clock.
constexpr int FRAME_WAIT_MS = 30000;

// An ARP request "who has 10.0.2.2, tell 10.0.2.15" (42 bytes with the
// Ethernet header, 28 without).
size_t arp_request(uint8_t *f, bool with_eth) {
  uint8_t *p = f;
  if (with_eth) {
    for (int i = 0; i < 6; i++) p[i] = 0xff;
    for (int i = 0; i < 6; i++) p[6 + i] = mac[i];
    p[12] = 0x08;
    p[13] = 0x06;
    p += 14;
  }
  const uint8_t head[8] = {0, 1, 8, 0, 6, 4, 0, 1};
  for (int i = 0; i < 8; i++) p[i] = head[i];
  for (int i = 0; i < 6; i++) p[8 + i] = mac[i];
  const uint8_t spa[4] = {10, 0, 2, 15}, tpa[4] = {10, 0, 2, 2};
  for (int i = 0; i < 4; i++) p[14 + i] = spa[i];
  for (int i = 0; i < 6; i++) p[18 + i] = 0;
  for (int i = 0; i < 4; i++) p[24 + i] = tpa[i];
  return (size_t)(p + 28 - f);
}

long send_arp(int fd) {
  uint8_t f[64];
  size_t n = arp_request(f, true);
  return call6(NR_SENDTO, fd, (long)f, (long)n, 0, 0, 0);
}

// Waits up to 3 s for a readable frame (some callers take fewer frames
// than they wait for, so each wait stays short); the
// received length or a negative error.
long recv_wait(int fd, void *buf, size_t len, int flags = 0, sockaddr_ll *from = nullptr) {
  if (poll1(fd, 1, 3000) <= 0) return -11;
  int alen = sizeof(sockaddr_ll);
  return call6(NR_RECVFROM, fd, (long)buf, (long)len, MSG_DONTWAIT | flags, (long)from, from ? (long)&alen : 0);
}

bool is_arp_reply(const uint8_t *f) { return f[12] == 0x08 && f[13] == 0x06 && f[20] == 0 && f[21] == 2; }

void attach_arp_filter(int fd) {
  static const sock_filter arp[] = {FIXTURE_ARP};
  sock_fprog prog = {sizeof(arp) / sizeof(arp[0]), arp};
  TAP_EXPECT_EQ(setopt(fd, SOL_SOCKET, 26, &prog, sizeof(prog)), 0);
}

void before() {
  eth0 = ifindex_of("eth0");
  int fd = pkt(SOCK_RAW, 0);
  sockaddr_ll a = {};
  int len = sizeof(a);
  bind_ll(fd, eth0, 0);
  call(NR_GETSOCKNAME, fd, (long)&a, (long)&len);
  for (int i = 0; i < 6; i++) mac[i] = a.addr[i];
  sys::close(fd);
}

// ---- cases ----------------------------------------------------------------------------------------------

void create_and_bind() {
  TAP_EXPECT_EQ(call(NR_SOCKET, AF_PACKET, 1, 0), -94);
  const int types[] = {SOCK_DGRAM, SOCK_RAW, SOCK_PACKET};
  for (int t : types) {
    int fd = pkt(t, 0);
    TAP_EXPECT_GE(fd, 0);
    sys::close(fd);
  }
  int fd = pkt(SOCK_RAW, 0);
  TAP_EXPECT_EQ(bind_ll(fd, eth0, ETH_P_ARP, 19), -22);
  TAP_EXPECT_EQ(bind_ll(fd, 999, ETH_P_ARP), -19);
  TAP_EXPECT_EQ(bind_ll(fd, eth0, ETH_P_ARP), 0);
  sockaddr_ll a = {};
  int len = sizeof(a);
  TAP_EXPECT_EQ(call(NR_GETSOCKNAME, fd, (long)&a, (long)&len), 0);
  TAP_EXPECT_EQ(len, 18);
  TAP_EXPECT_EQ(a.ifindex, eth0);
  TAP_EXPECT_EQ(a.hatype, 1);
  TAP_EXPECT_EQ(a.halen, 6);
  TAP_EXPECT_EQ(a.protocol, be16(ETH_P_ARP));
  sys::close(fd);
  int legacy = pkt(SOCK_PACKET, ETH_P_ALL);
  char name[16] = {AF_PACKET, 0, 'e', 't', 'h', '0'};
  TAP_EXPECT_EQ(call(NR_BIND, legacy, (long)name, 15), -22);
  TAP_EXPECT_EQ(call(NR_BIND, legacy, (long)name, 16), 0);
  sys::close(legacy);
}

// A raw socket with tcpdump's "arp" program sends a request and receives
// QEMU's reply; truncation, the trimming filter and the auxiliary data.
void raw_send_receive() {
  int fd = pkt(SOCK_RAW, 0);
  TAP_EXPECT_EQ(bind_ll(fd, eth0, ETH_P_ALL), 0);
  attach_arp_filter(fd);
  int tx = pkt(SOCK_RAW, 0);
  TAP_EXPECT_EQ(bind_ll(tx, eth0, ETH_P_ARP), 0);
  TAP_EXPECT_EQ(send_arp(tx), 42);
  uint8_t f[1600];
  sockaddr_ll from = {};
  long n;
  // The outgoing request comes first (type 4), then the reply (type 0).
  bool got_out = false, got_reply = false;
  for (int i = 0; i < 4 && !got_reply; i++) {
    n = recv_wait(fd, f, sizeof(f), 0, &from);
    if (n < 0) break;
    if (from.pkttype == 4) got_out = true;
    if (from.pkttype == 0 && is_arp_reply(f)) got_reply = true;
  }
  TAP_EXPECT_TRUE(got_out);
  TAP_EXPECT_TRUE(got_reply);
  TAP_EXPECT_EQ(from.halen, 6);
  TAP_EXPECT_EQ(from.ifindex, eth0);
  // Truncation: a 4-byte buffer, then the full length with MSG_TRUNC.
  int rx = pkt(SOCK_RAW, ETH_P_ARP);
  TAP_EXPECT_EQ(bind_ll(rx, eth0, ETH_P_ARP), 0);
  TAP_EXPECT_EQ(send_arp(fd), 42);
  uint8_t small[4];
  iovec iov = {small, 4};
  msghdr m = {nullptr, 0, &iov, 1, nullptr, 0, 0};
  TAP_EXPECT_EQ(poll1(rx, 1, FRAME_WAIT_MS), 1);
  long full = call6(NR_RECVFROM, rx, (long)f, sizeof(f), MSG_DONTWAIT | 2 /* peek */, 0, 0);
  TAP_EXPECT_GE(full, 42);
  TAP_EXPECT_EQ(call(NR_RECVMSG, rx, (long)&m, MSG_DONTWAIT), 4);
  TAP_EXPECT_TRUE(m.flags & MSG_TRUNC);
  // A socket does not see its own transmitted frames.  Another socket of
  // every type, with the same filter, sees the request go out: once it has,
  // the sender's own copy would have been queued too.
  uint8_t drain[1600];
  while (call6(NR_RECVFROM, fd, (long)drain, sizeof(drain), MSG_DONTWAIT, 0, 0) > 0) {
  }
  int seen = pkt(SOCK_RAW, 0);
  TAP_EXPECT_EQ(bind_ll(seen, eth0, ETH_P_ALL), 0);
  attach_arp_filter(seen);
  TAP_EXPECT_EQ(send_arp(fd), 42);
  bool went_out = false;
  for (int i = 0; i < 8 && !went_out; i++) {
    sockaddr_ll by = {};
    int blen = sizeof(by);
    if (poll1(seen, 1, FRAME_WAIT_MS) <= 0) break;
    if (call6(NR_RECVFROM, seen, (long)drain, sizeof(drain), MSG_DONTWAIT, (long)&by, (long)&blen) < 0) break;
    went_out = by.pkttype == 4;
  }
  TAP_EXPECT_TRUE(went_out);
  sys::close(seen);
  bool own = false;
  int alen = sizeof(from);
  while ((n = call6(NR_RECVFROM, fd, (long)drain, sizeof(drain), MSG_DONTWAIT, (long)&from, (long)&alen)) > 0)
    if (from.pkttype == 4) own = true;
  TAP_EXPECT_TRUE(!own);
  sys::close(rx);
  sys::close(tx);
  sys::close(fd);
}

void trimmed_aux() {
  int fd = pkt(SOCK_RAW, ETH_P_ARP);
  TAP_EXPECT_EQ(bind_ll(fd, eth0, ETH_P_ARP), 0);
  static const sock_filter trim[] = {FIXTURE_ARP_TRIM_40};
  sock_fprog prog = {sizeof(trim) / sizeof(trim[0]), trim};
  TAP_EXPECT_EQ(setopt(fd, SOL_SOCKET, 26, &prog, sizeof(prog)), 0);
  TAP_EXPECT_EQ(setint(fd, 8, 1), 0);
  TAP_EXPECT_EQ(send_arp(fd), 42);
  uint8_t f[1600];
  union {
    cmsghdr h;
    uint8_t raw[64];
  } ctl = {};
  iovec iov = {f, sizeof(f)};
  msghdr m = {nullptr, 0, &iov, 1, &ctl, sizeof(ctl), 0};
  TAP_EXPECT_EQ(poll1(fd, 1, FRAME_WAIT_MS), 1);
  long n = call(NR_RECVMSG, fd, (long)&m, MSG_DONTWAIT | MSG_TRUNC);
  TAP_EXPECT_EQ(n, 40);
  TAP_EXPECT_EQ(ctl.h.level, SOL_PACKET);
  TAP_EXPECT_EQ(ctl.h.type, 8);
  aux_record aux;
  __builtin_memcpy(&aux, ctl.raw + 12, sizeof(aux));
  TAP_EXPECT_EQ(aux.snaplen, 40);
  TAP_EXPECT_GE(aux.len, 42);
  TAP_EXPECT_EQ(aux.net, 14);
  TAP_EXPECT_TRUE(aux.status & 1);
  sys::close(fd);
}

// A datagram socket: the system builds the Ethernet header from the
// address; replies arrive without it and with a 20-byte address.
void datagram_send_receive() {
  int fd = pkt(SOCK_DGRAM, ETH_P_ARP);
  TAP_EXPECT_EQ(bind_ll(fd, eth0, ETH_P_ARP), 0);
  uint8_t f[64];
  size_t n = arp_request(f, false);
  sockaddr_ll to = {AF_PACKET, be16(ETH_P_ARP), eth0, 0, 0, 6, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
  TAP_EXPECT_EQ(call6(NR_SENDTO, fd, (long)f, (long)n, 0, (long)&to, 19), -22);
  TAP_EXPECT_EQ(call6(NR_SENDTO, fd, (long)f, (long)n, 0, (long)&to, sizeof(to)), 28);
  uint8_t r[1600];
  sockaddr_ll from = {};
  int alen = sizeof(from);
  TAP_EXPECT_EQ(poll1(fd, 1, FRAME_WAIT_MS), 1);
  long got = call6(NR_RECVFROM, fd, (long)r, sizeof(r), MSG_DONTWAIT, (long)&from, (long)&alen);
  TAP_EXPECT_GE(got, 28);
  TAP_EXPECT_EQ(r[6], 0);
  TAP_EXPECT_EQ(r[7], 2);  // ARP reply, no link-layer header
  TAP_EXPECT_EQ(alen, 20);
  TAP_EXPECT_EQ(from.protocol, be16(ETH_P_ARP));
  sys::close(fd);
}

void *map_ring(int fd, size_t size) {
  return (void *)call6(NR_MMAP2, 0, (long)size, 3, 1 /* shared */, fd, 0);
}

// Version 1 and 2 rings: the size rules, a received reply in slot 0 with
// its status word and offsets, and the refusals while a ring exists.
void rings_v1_v2() {
  struct {
    int version;
    uint32_t hdr;
  } rows[] = {{0, 24}, {1, 32}};
  for (auto &row : rows) {
    int fd = pkt(SOCK_RAW, ETH_P_ARP);
    TAP_EXPECT_EQ(bind_ll(fd, eth0, ETH_P_ARP), 0);
    TAP_EXPECT_EQ(setint(fd, 10, row.version), 0);
    ring_req bad1 = {4096, 4, 2048, 7, 0, 0, 0};
    ring_req bad2 = {4096, 4, 2040, 8, 0, 0, 0};
    ring_req good = {4096, 4, 2048, 8, 0, 0, 0};
    TAP_EXPECT_EQ(setopt(fd, SOL_PACKET, 5, &bad1, 16), -22);
    TAP_EXPECT_EQ(setopt(fd, SOL_PACKET, 5, &bad2, 16), -22);
    TAP_EXPECT_EQ(setopt(fd, SOL_PACKET, 5, &good, 15), -22);
    TAP_EXPECT_EQ(setopt(fd, SOL_PACKET, 5, &good, 16), 0);
    TAP_EXPECT_EQ(setint(fd, 10, 1), -16);
    TAP_EXPECT_EQ(setint(fd, 19, 1), 0);  // accepted and ignored while a ring exists
    TAP_EXPECT_EQ(getint(fd, 19), 0);
    TAP_EXPECT_EQ((long)map_ring(fd, 4 * 4096 - 4096), -22);
    uint8_t *ring = (uint8_t *)map_ring(fd, 4 * 4096);
    TAP_EXPECT_TRUE((long)ring > 0 || (long)ring < -4096);
    int tx = pkt(SOCK_RAW, 0);
    bind_ll(tx, eth0, ETH_P_ARP);
    TAP_EXPECT_EQ(send_arp(tx), 42);
    TAP_EXPECT_EQ(poll1(fd, 1, FRAME_WAIT_MS), 1);
    volatile uint32_t *status = (volatile uint32_t *)ring;
    TAP_EXPECT_TRUE(*status & 1);
    uint32_t snaplen = *(uint32_t *)(ring + 8);
    uint16_t macoff = *(uint16_t *)(ring + 12), netoff = *(uint16_t *)(ring + 14);
    TAP_EXPECT_EQ(netoff, 80);
    TAP_EXPECT_EQ(macoff, 66);
    TAP_EXPECT_GE(snaplen, 42);
    TAP_EXPECT_TRUE(is_arp_reply(ring + macoff));
    sockaddr_ll *sll = (sockaddr_ll *)(ring + 32);
    TAP_EXPECT_EQ(sll->family, AF_PACKET);
    TAP_EXPECT_EQ(sll->ifindex, eth0);
    int len = 4;
    uint32_t st[3] = {};
    TAP_EXPECT_EQ(getopt(fd, 6, st, &len), 0);
    TAP_EXPECT_EQ(len, 4);
    TAP_EXPECT_GE(st[0], 1);
    len = 8;
    TAP_EXPECT_EQ(getopt(fd, 6, st, &len), 0);
    TAP_EXPECT_EQ(st[0], 0);
    ring_req none = {};
    TAP_EXPECT_EQ(setopt(fd, SOL_PACKET, 5, &none, 16), -16);
    call(NR_MUNMAP, (long)ring, 4 * 4096);
    TAP_EXPECT_EQ(setopt(fd, SOL_PACKET, 5, &none, 16), 0);
    TAP_EXPECT_EQ(setint(fd, 10, 1), 0);
    sys::close(tx);
    sys::close(fd);
  }
}

// Version 3: the block-size rule, a block filled with the reply and
// retired by the timer, its header and the frame's.
void ring_v3_retire() {
  int fd = pkt(SOCK_RAW, ETH_P_ARP);
  TAP_EXPECT_EQ(bind_ll(fd, eth0, ETH_P_ARP), 0);
  TAP_EXPECT_EQ(setint(fd, 10, 2), 0);
  ring_req bad = {4096, 4, 2048, 8, 10, 4000, 0};
  TAP_EXPECT_EQ(setopt(fd, SOL_PACKET, 5, &bad, 28), -22);
  TAP_EXPECT_EQ(setopt(fd, SOL_PACKET, 5, &bad, 16), -22);
  ring_req req = {4096, 4, 2048, 8, 20, 0, 1};
  TAP_EXPECT_EQ(setopt(fd, SOL_PACKET, 5, &req, 28), 0);
  uint8_t *ring = (uint8_t *)map_ring(fd, 4 * 4096);
  int tx = pkt(SOCK_RAW, 0);
  bind_ll(tx, eth0, ETH_P_ARP);
  TAP_EXPECT_EQ(send_arp(tx), 42);
  TAP_EXPECT_EQ(poll1(fd, 1, FRAME_WAIT_MS), 1);
  volatile uint32_t *bh = (volatile uint32_t *)ring;
  TAP_EXPECT_EQ(bh[0], 2);           // version
  TAP_EXPECT_EQ(bh[1], 48);          // private area offset
  TAP_EXPECT_TRUE(bh[2] & 0x1);      // user
  TAP_EXPECT_TRUE(bh[2] & 0x20);     // closed by the retire timer
  TAP_EXPECT_EQ(bh[3], 1);           // one frame
  TAP_EXPECT_EQ(bh[4], 48);          // first frame offset
  TAP_EXPECT_EQ(*(uint64_t *)(ring + 24), 1);  // sequence
  uint8_t *fr = ring + bh[4];
  uint32_t snaplen = *(uint32_t *)(fr + 12);
  uint16_t macoff = *(uint16_t *)(fr + 24);
  TAP_EXPECT_EQ(*(uint32_t *)(fr + 0), 0);  // the last frame
  TAP_EXPECT_GE(snaplen, 42);
  TAP_EXPECT_TRUE(is_arp_reply(fr + macoff));
  TAP_EXPECT_EQ(bh[5], 48 + ((macoff + snaplen + 7) & ~7u));
  // The next block stays empty: the timer never closes it.
  nap_ms(100);
  TAP_EXPECT_EQ(((volatile uint32_t *)(ring + 4096))[2], 0);
  int len = 12;
  uint32_t st[3] = {};
  TAP_EXPECT_EQ(getopt(fd, 6, st, &len), 0);
  TAP_EXPECT_EQ(len, 12);
  call(NR_MUNMAP, (long)ring, 4 * 4096);
  sys::close(tx);
  sys::close(fd);
}

// The transmit ring: three marked slots go out in one call, which
// returns the sum; QEMU answers each request.  Oversized slots are -90.
void tx_ring() {
  int fd = pkt(SOCK_RAW, 0);
  TAP_EXPECT_EQ(bind_ll(fd, eth0, ETH_P_ARP), 0);
  TAP_EXPECT_EQ(setint(fd, 10, 1), 0);
  ring_req req = {4096, 2, 2048, 4, 0, 0, 0};
  TAP_EXPECT_EQ(setopt(fd, SOL_PACKET, 13, &req, 16), 0);
  uint8_t *ring = (uint8_t *)map_ring(fd, 2 * 4096);
  int rx = pkt(SOCK_RAW, ETH_P_ARP);
  bind_ll(rx, eth0, ETH_P_ARP);
  attach_arp_filter(rx);
  for (int i = 0; i < 3; i++) {
    uint8_t *slot = ring + i * 2048;
    *(uint32_t *)(slot + 4) = (uint32_t)arp_request(slot + 32, true);
    __atomic_store_n((uint32_t *)slot, 1u, __ATOMIC_RELEASE);
  }
  TAP_EXPECT_EQ(call6(NR_SENDTO, fd, 0, 0, 0, 0, 0), 3 * 42);
  for (int i = 0; i < 4; i++) TAP_EXPECT_EQ(__atomic_load_n((uint32_t *)(ring + i * 2048), __ATOMIC_ACQUIRE), 0);
  int replies = 0;
  uint8_t f[1600];
  for (int i = 0; i < 3; i++)
    if (recv_wait(rx, f, sizeof(f)) > 0 && is_arp_reply(f)) replies++;
  TAP_EXPECT_GE(replies, 1);
  // The largest accepted frame is MTU + 14 + 4; one byte more is -90.
  uint8_t *slot = ring + 3 * 2048;
  *(uint32_t *)(slot + 4) = 1500 + 14 + 4 + 1;
  __atomic_store_n((uint32_t *)slot, 1u, __ATOMIC_RELEASE);
  TAP_EXPECT_EQ(call6(NR_SENDTO, fd, 0, 0, 0, 0, 0), -90);
  TAP_EXPECT_EQ(*(volatile uint32_t *)slot, 4);  // wrong format
  call(NR_MUNMAP, (long)ring, 2 * 4096);
  sys::close(rx);
  sys::close(fd);
}

// Identified transmit stamps (SO_TIMESTAMPING with the scheduling stamp
// 0x100, reporting 0x10 and the ID option 0x80): every frame a socket
// sends, by a plain send or from its transmit ring, carries the socket's
// next key, which its stamp on the error queue reports.
void tx_timestamp_keys() {
  constexpr int SO_TIMESTAMPING = 37, MSG_ERRQUEUE = 0x2000;
  const int flags = 0x100 | 0x10 | 0x80;
  // The keys of the stamps queued on fd, in order, up to max; how many.
  auto keys = [](int fd, uint32_t *out, int max) {
    int n = 0;
    while (n < max) {
      alignas(4) uint8_t control[256] = {};
      uint8_t data[128];
      iovec iov = {data, sizeof(data)};
      msghdr m = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
      if (call(NR_RECVMSG, fd, (long)&m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
      for (size_t off = 0; off + sizeof(cmsghdr) <= m.controllen;) {
        auto *cm = (cmsghdr *)(control + off);
        if (cm->len < sizeof(cmsghdr)) break;
        const uint8_t *ee = (const uint8_t *)(cm + 1);
        // The extended error: origin 4 (time stamping), info 1 (scheduled).
        if (cm->level == SOL_PACKET && cm->type == 16 && ee[4] == 4 && *(const uint32_t *)(ee + 8) == 1)
          out[n++] = *(const uint32_t *)(ee + 12);
        off += (cm->len + 3) & ~3u;
      }
    }
    return n;
  };
  int fd = pkt(SOCK_RAW, 0);
  TAP_EXPECT_EQ(bind_ll(fd, eth0, ETH_P_ARP), 0);
  TAP_EXPECT_EQ(setopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, 4), 0);
  TAP_EXPECT_EQ(send_arp(fd), 42);
  TAP_EXPECT_EQ(send_arp(fd), 42);
  uint32_t got[4] = {9, 9, 9, 9};
  TAP_EXPECT_EQ(keys(fd, got, 4), 2);
  TAP_EXPECT_EQ(got[0], 0u);
  TAP_EXPECT_EQ(got[1], 1u);
  // From the transmit ring: the keys go on.
  TAP_EXPECT_EQ(setint(fd, 10, 1), 0);
  ring_req req = {4096, 1, 2048, 2, 0, 0, 0};
  TAP_EXPECT_EQ(setopt(fd, SOL_PACKET, 13, &req, 16), 0);
  uint8_t *ring = (uint8_t *)map_ring(fd, 4096);
  for (int i = 0; i < 2; i++) {
    uint8_t *slot = ring + i * 2048;
    *(uint32_t *)(slot + 4) = (uint32_t)arp_request(slot + 32, true);
    __atomic_store_n((uint32_t *)slot, 1u, __ATOMIC_RELEASE);
  }
  TAP_EXPECT_EQ(call6(NR_SENDTO, fd, 0, 0, 0, 0, 0), 2 * 42);
  TAP_EXPECT_EQ(keys(fd, got, 4), 2);
  TAP_EXPECT_EQ(got[0], 2u);
  TAP_EXPECT_EQ(got[1], 3u);
  call(NR_MUNMAP, (long)ring, 4096);
  sys::close(fd);
}

// Two sockets of one group: round robin alternates, the flow hash keeps
// the one flow (QEMU's replies) on one socket.
void fanout_modes() {
  struct {
    int mode;
    bool split;
  } rows[] = {{1, true}, {0, false}};
  for (auto &row : rows) {
    int a = pkt(SOCK_RAW, ETH_P_ARP), b = pkt(SOCK_RAW, ETH_P_ARP);
    bind_ll(a, eth0, ETH_P_ARP);
    bind_ll(b, eth0, ETH_P_ARP);
    int word = 7 + row.mode * 0x10000 + row.mode;
    TAP_EXPECT_EQ(setint(a, 18, word), 0);
    TAP_EXPECT_EQ(setint(b, 18, word), 0);
    TAP_EXPECT_EQ(setint(b, 18, word), -114);
    TAP_EXPECT_EQ(getint(a, 18), word);
    int tx = pkt(SOCK_RAW, 0);
    bind_ll(tx, eth0, ETH_P_ARP);
    for (int i = 0; i < 4; i++) {
      send_arp(tx);
      nap_ms(30);
    }
    // The four replies come when the guest's receive work takes them, which
    // a busy host may put off: read both until four are in (each wait up to
    // 30 s of the guest's clock).
    int ca = 0, cb = 0;
    uint8_t f[1600];
    while (ca + cb < 4) {
      pollfd both[2] = {{a, 1, 0}, {b, 1, 0}};
      if (call(NR_POLL, (long)both, 2, FRAME_WAIT_MS) <= 0) break;
      while (call6(NR_RECVFROM, a, (long)f, sizeof(f), MSG_DONTWAIT, 0, 0) > 0) ca++;
      while (call6(NR_RECVFROM, b, (long)f, sizeof(f), MSG_DONTWAIT, 0, 0) > 0) cb++;
    }
    TAP_EXPECT_EQ(ca + cb, 4);
    if (row.split) {
      TAP_EXPECT_EQ(ca, 2);
      TAP_EXPECT_EQ(cb, 2);
    } else {
      TAP_EXPECT_TRUE(ca == 0 || cb == 0);
    }
    sys::close(tx);
    sys::close(a);
    sys::close(b);
  }
}

// A group of all-protocol sockets is not handed its own members' sends;
// a socket outside the group sees them go out.  The request asks for an
// address nobody else asks for, so the guest's own requests do not count.
void fanout_own_sends() {
  int a = pkt(SOCK_RAW, 0), b = pkt(SOCK_RAW, 0), seen = pkt(SOCK_RAW, 0);
  const int taps[] = {a, b, seen};
  for (int fd : taps) {
    TAP_EXPECT_EQ(bind_ll(fd, eth0, ETH_P_ALL), 0);
    attach_arp_filter(fd);
  }
  TAP_EXPECT_EQ(setint(a, 18, 9 + 0x10000), 0);
  TAP_EXPECT_EQ(setint(b, 18, 9 + 0x10000), 0);
  auto ours = [](const uint8_t *f, const sockaddr_ll &by) { return by.pkttype == 4 && f[41] == 77; };
  uint8_t f[64], r[1600];
  size_t n = arp_request(f, true);
  f[41] = 77;  // who has 10.0.2.77
  TAP_EXPECT_EQ(call6(NR_SENDTO, a, (long)f, (long)n, 0, 0, 0), (long)n);
  bool went_out = false;
  for (int i = 0; i < 8 && !went_out; i++) {
    sockaddr_ll by = {};
    int blen = sizeof(by);
    if (poll1(seen, 1, FRAME_WAIT_MS) <= 0) break;
    if (call6(NR_RECVFROM, seen, (long)r, sizeof(r), MSG_DONTWAIT, (long)&by, (long)&blen) < 0) break;
    went_out = ours(r, by);
  }
  TAP_EXPECT_TRUE(went_out);
  // Every tap is handed its copy in the one pass that reached the outside socket.
  int own = 0;
  for (int fd : taps) {
    if (fd == seen) continue;
    sockaddr_ll by = {};
    int blen = sizeof(by);
    while (call6(NR_RECVFROM, fd, (long)r, sizeof(r), MSG_DONTWAIT, (long)&by, (long)&blen) > 0)
      if (ours(r, by)) own++;
  }
  TAP_EXPECT_EQ(own, 0);
  for (int fd : taps) sys::close(fd);
}

void fanout_refusals() {
  int ip = pkt(SOCK_RAW, ETH_P_IP), arp = pkt(SOCK_RAW, ETH_P_ARP);
  bind_ll(ip, eth0, ETH_P_IP);
  bind_ll(arp, eth0, ETH_P_ARP);
  TAP_EXPECT_EQ(setint(ip, 18, 20), 0);
  TAP_EXPECT_EQ(setint(arp, 18, 20), -22);  // another protocol
  int u1 = pkt(SOCK_RAW, ETH_P_ARP), u2 = pkt(SOCK_RAW, ETH_P_ARP), u3 = pkt(SOCK_RAW, ETH_P_ARP);
  TAP_EXPECT_EQ(setint(u1, 18, 0x20000000 | 5), -22);
  TAP_EXPECT_EQ(setint(u1, 18, 0x20000000), 0);
  TAP_EXPECT_EQ(setint(u2, 18, 0x20000000), 0);
  TAP_EXPECT_EQ((getint(u2, 18) & 0xffff) - (getint(u1, 18) & 0xffff), 1);
  TAP_EXPECT_EQ(setint(u3, 18, 8 << 16), -22);  // no mode 8
  TAP_EXPECT_EQ(setint(u3, 22, 0), -22);        // not in a group
  TAP_EXPECT_EQ(setopt(u1, SOL_PACKET, 22, "abcd", 4), -22);  // mode 0 has no program
  int m[3];
  for (int &fd : m) fd = pkt(SOCK_RAW, ETH_P_ARP);
  uint32_t w[2] = {30, 2};
  TAP_EXPECT_EQ(setopt(m[0], SOL_PACKET, 18, w, 8), 0);
  TAP_EXPECT_EQ(setopt(m[1], SOL_PACKET, 18, w, 8), 0);
  TAP_EXPECT_EQ(setopt(m[2], SOL_PACKET, 18, w, 8), -28);
  uint32_t w3[2] = {30, 3};
  TAP_EXPECT_EQ(setopt(m[2], SOL_PACKET, 18, w3, 8), -22);
  int unbound = pkt(SOCK_RAW, 0);
  TAP_EXPECT_EQ(setint(unbound, 18, 31), -22);  // not hooked
  const int all[] = {ip, arp, u1, u2, u3, m[0], m[1], m[2], unbound};
  for (int fd : all) sys::close(fd);
}

bool contains(const char *hay, long n, const char *needle);
bool file_has(const char *path, const char *needle) {
  int file = (int)sys::open(path, 0);
  char buf[4096];
  long n = sys::read(file, buf, sizeof(buf));
  sys::close(file);
  return contains(buf, n, needle);
}

void option_table() {
  int fd = pkt(SOCK_RAW, 0);
  struct {
    int name;
    long len;
    int value;
    long want;
  } sets[] = {
      {10, 4, 3, -22}, {10, 3, 1, -22}, {3, 4, 0, -92}, {6, 4, 0, -92}, {23, 4, 2, -22},
      {24, 4, -1, 0},  {12, 4, 16, 0},  {7, 2, 1, -22}, {20, 4, 1, 0},  {17, 4, 0x10, 0},
  };
  for (auto &s : sets) TAP_EXPECT_EQ(setopt(fd, SOL_PACKET, s.name, &s.value, s.len), s.want);
  TAP_EXPECT_EQ((unsigned int)getint(fd, 24), 0xffffffdfu);
  TAP_EXPECT_EQ(getint(fd, 12), 16);
  TAP_EXPECT_EQ(getint(fd, 20), 1);
  TAP_EXPECT_EQ(getint(fd, 17), 0x10);
  TAP_EXPECT_EQ(setopt(fd, 0, 10, "\0\0\0\0", 4), -92);
  struct {
    int version;
    long want, value;
  } hl[] = {{0, 0, 24}, {1, 0, 32}, {2, 0, 48}, {3, -22, 0}};
  for (auto &h : hl) {
    int v = h.version, len = 4;
    TAP_EXPECT_EQ(getopt(fd, 11, &v, &len), h.want);
    if (!h.want) TAP_EXPECT_EQ(v, h.value);
  }
  int len = 4, v;
  TAP_EXPECT_EQ(getopt(fd, 5, &v, &len), -92);
  TAP_EXPECT_EQ(getopt(fd, 21, &v, &len), -22);
  // Memberships: a short request, a wrong address length.
  struct {
    int ifindex;
    uint16_t kind, alen;
    uint8_t addr[32];
  } mr = {eth0, 0, 4, {0x01, 0x00, 0x5e, 0x01}};
  TAP_EXPECT_EQ(setopt(fd, SOL_PACKET, 1, &mr, 15), -22);
  TAP_EXPECT_EQ(setopt(fd, SOL_PACKET, 1, &mr, 16), -22);
  mr.alen = 6;
  // Added twice, dropped once: the device keeps the address; the second drop removes it.
  TAP_EXPECT_EQ(setopt(fd, SOL_PACKET, 1, &mr, 100), 0);
  TAP_EXPECT_EQ(setopt(fd, SOL_PACKET, 1, &mr, 16), 0);
  TAP_EXPECT_TRUE(file_has("/proc/net/dev_mcast", "01005e010000"));
  TAP_EXPECT_EQ(setopt(fd, SOL_PACKET, 2, &mr, 16), 0);
  TAP_EXPECT_TRUE(file_has("/proc/net/dev_mcast", "01005e010000"));
  TAP_EXPECT_EQ(setopt(fd, SOL_PACKET, 2, &mr, 16), 0);
  TAP_EXPECT_TRUE(!file_has("/proc/net/dev_mcast", "01005e010000"));
  TAP_EXPECT_EQ(setint(fd, 15, 1), 0);
  int dg = pkt(SOCK_DGRAM, 0);
  TAP_EXPECT_EQ(setint(dg, 15, 1), -22);  // vnet headers only on raw sockets
  sys::close(dg);
  sys::close(fd);
}

bool contains(const char *hay, long n, const char *needle) {
  long m = (long)sys::strlen(needle);
  for (long i = 0; i + m <= n; i++) {
    long j = 0;
    while (j < m && hay[i + j] == needle[j]) j++;
    if (j == m) return true;
  }
  return false;
}

bool proc_has(const char *needle) { return file_has("/proc/net/packet", needle); }

void proc_listing() {
  int fd = pkt(SOCK_RAW, ETH_P_ALL);
  int file = (int)sys::open("/proc/net/packet", 0);
  TAP_EXPECT_GE(file, 0);
  char buf[4096];
  long n = sys::read(file, buf, sizeof(buf));
  sys::close(file);
  TAP_EXPECT_TRUE(contains(buf, n, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n"));
  TAP_EXPECT_TRUE(contains(buf, n, " 3    0003   0     1 "));
  sys::close(fd);
}


// A socket bound to a device that is down (lo) is unhooked with ENETDOWN
// pending; bringing the device up hooks it.
void down_device_bind() {
  int lo = ifindex_of_nochange("lo");
  int fd = pkt(SOCK_RAW, 0);
  TAP_EXPECT_EQ(bind_ll(fd, lo, ETH_P_ALL), 0);
  int err = 0, len = 4;
  TAP_EXPECT_EQ(call(NR_GETSOCKOPT, fd, SOL_SOCKET, 4 /* SO_ERROR */, (long)&err, (long)&len), 0);
  TAP_EXPECT_EQ(err, 100);
  TAP_EXPECT_TRUE(proc_has(" 3    0003   1     0 "));
  ifindex_of("lo");  // brings lo up
  TAP_EXPECT_TRUE(proc_has(" 3    0003   1     1 "));
  sys::close(fd);
}

// The logger files with no logger back end registered.
void netfilter_log_files() {
  int f = (int)sys::open("/proc/net/netfilter/nf_log", 0);
  TAP_EXPECT_GE(f, 0);
  char buf[1024];
  long n = sys::read(f, buf, sizeof(buf) - 1);
  sys::close(f);
  TAP_EXPECT_TRUE(contains(buf, n, " 0 NONE ()\n 1 NONE ()\n 2 NONE ()\n"));
  TAP_EXPECT_TRUE(contains(buf, n, "12 NONE ()\n"));
  f = (int)sys::open("/proc/sys/net/netfilter/nf_log/2", 2);
  TAP_EXPECT_GE(f, 0);
  TAP_EXPECT_EQ(sys::write(f, "NONE\n", 5), 5);
  TAP_EXPECT_EQ(sys::write(f, "bogus\n", 6), -2);
  sys::close(f);
  f = (int)sys::open("/proc/sys/net/netfilter/nf_log/2", 0);
  n = sys::read(f, buf, sizeof(buf));
  sys::close(f);
  TAP_EXPECT_EQ(n, 5);
  TAP_EXPECT_TRUE(contains(buf, n, "NONE\n"));
  f = (int)sys::open("/proc/sys/net/netfilter/nf_log_all_netns", 0);
  n = sys::read(f, buf, sizeof(buf));
  sys::close(f);
  TAP_EXPECT_EQ(n, 2);
  TAP_EXPECT_EQ(buf[0], '0');
}

const tap::test_case cases[] = {
    {"create_and_bind", create_and_bind},
    {"raw_send_receive", raw_send_receive},
    {"trimmed_aux", trimmed_aux},
    {"datagram_send_receive", datagram_send_receive},
    {"rings_v1_v2", rings_v1_v2},
    {"ring_v3_retire", ring_v3_retire},
    {"tx_ring", tx_ring},
    {"tx_timestamp_keys", tx_timestamp_keys},
    {"fanout_modes", fanout_modes},
    {"fanout_own_sends", fanout_own_sends},
    {"fanout_refusals", fanout_refusals},
    {"option_table", option_table},
    {"proc_listing", proc_listing},
    {"down_device_bind", down_device_bind},
    {"netfilter_log_files", netfilter_log_files},
};

}  // namespace

int main() {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  if (sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0)) sys::print("proc mount failed\n");
  tap::before_each = before;
  tap::run("packet_sock", cases, sizeof(cases) / sizeof(cases[0]));
}
