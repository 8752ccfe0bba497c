// The forward benchmark's guest program (tools/bench-forward.py), one of
// three roles:
//   bench_forward send SRC DST NEXTHOP SIZE SECONDS - UDP datagrams of SIZE
//       payload bytes from SRC to DST port 9000, as frames to NEXTHOP's
//       hardware address on a packet socket of eth0, in batches of 32
//       (sendmmsg), as fast as they go;
//   bench_forward sink                  - reads what comes to port 9000;
//   bench_forward measure LABEL IN OUT SECONDS - the router or bridge: it
//       reads what comes to its own socket on port 9000 and counts,
//       second by second, the packets the interfaces IN (a comma-separated
//       list) receive while they
//       come for itself (direct: the datagrams reach that socket) and the
//       packets interface OUT sends (forwarded), for at most SECONDS or
//       until 5 quiet seconds follow the traffic, then prints for each
//       payload size the forwarded rate beside the direct one and their
//       ratio.  The first and last second of each run are partial and
//       left out.
#include "../lib/sock.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long { NR_SOCKET = 359, NR_BIND = 361, NR_CONNECT = 362, NR_SETSOCKOPT = 366, NR_SENDMMSG = 345,
              NR_RECVMMSG = 417 };
constexpr uint16_t PORT = 9000;
constexpr unsigned BATCH = 32;

struct mmsghdr {
  sock::msghdr hdr;
  unsigned len;
};
static_assert(sizeof(mmsghdr) == 32);

uint32_t parse_ip(const char *s) {
  uint32_t v = 0, part = 0;
  int shift = 0;
  for (;; s++) {
    if (*s >= '0' && *s <= '9') {
      part = part * 10 + (uint32_t)(*s - '0');
    } else {
      v |= (part & 0xff) << shift;
      shift += 8;
      part = 0;
      if (!*s) break;
    }
  }
  return v;  // network order: the first part in the lowest byte
}

// The hardware address /proc/net/arp gives ip (dotted), into mac: whether there is one.
bool arp_lookup(const char *ip, uint8_t mac[6]) {
  static char table[8192];
  if (text::slurp("/proc/net/arp", table, sizeof(table)) <= 0) return false;
  size_t n = text::length(ip);
  for (const char *line = table; *line;) {
    if (text::starts(line, ip) && line[n] == ' ') {
      // "IP  HW type  Flags  HW address ...": the fourth column.
      const char *p = line;
      for (int col = 0; col < 3; col++) {
        while (*p && *p != ' ') p++;
        while (*p == ' ') p++;
      }
      for (int i = 0; i < 6; i++, p += 3) {
        auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        mac[i] = (uint8_t)(hex(p[0]) << 4 | hex(p[1]));
      }
      return true;
    }
    while (*line && *line != '\n') line++;
    if (*line) line++;
  }
  return false;
}

bool own_mac(const char *iface, uint8_t mac[6]) {
  char path[64], text_buf[32];
  tap::format(path, sizeof(path), "/sys/class/net/%s/address", iface);
  if (text::slurp(path, text_buf, sizeof(text_buf)) < 17) return false;
  auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (int i = 0; i < 6; i++) mac[i] = (uint8_t)(hex(text_buf[i * 3]) << 4 | hex(text_buf[i * 3 + 1]));
  return true;
}

uint16_t ip_sum(const uint8_t *h) {
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (uint32_t)(h[i] << 8 | h[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (uint16_t)~sum;
}

uint8_t frames[BATCH][1514];

// Frames built here go straight to eth0 through a packet socket, so the
// sender spends nothing on its own IP and UDP layers: the UDP datagrams
// from SRC to DST port 9000, addressed to the hardware address of NEXTHOP.
int send_mode(const char *src, const char *dst, const char *nexthop, long size, long seconds) {
  if (size < 1 || size > 1472) return 2;
  uint8_t to_mac[6], from_mac[6];
  if (!arp_lookup(nexthop, to_mac) || !own_mac("eth0", from_mac)) {
    sys::print("# bench forward: no hardware address for the next hop\n");
    return 1;
  }
  long ifindex = sock::ifindex_from_sysfs("eth0");
  int fd = (int)sys::call(NR_SOCKET, 17, 3, __builtin_bswap16(0x0800));  // packet, raw
  if (fd < 0 || ifindex <= 0) return 1;
  static sock::sockaddr_ll ll;
  ll = {17, __builtin_bswap16(0x0800), (int)ifindex, 1, 0, 6, {}};
  __builtin_memcpy(ll.addr, to_mac, 6);
  uint32_t saddr = parse_ip(src), daddr = parse_ip(dst);
  size_t len = 14 + 20 + 8 + (size_t)size;
  static sock::iovec iov[BATCH];
  static mmsghdr msgs[BATCH];
  for (unsigned i = 0; i < BATCH; i++) {
    uint8_t *f = frames[i];
    __builtin_memcpy(f, to_mac, 6);
    __builtin_memcpy(f + 6, from_mac, 6);
    f[12] = 0x08, f[13] = 0x00;
    uint8_t *ip = f + 14;
    uint16_t total = (uint16_t)(20 + 8 + size);
    const uint8_t h[20] = {0x45, 0, (uint8_t)(total >> 8), (uint8_t)total, 0, (uint8_t)i, 0x40, 0, 64, 17, 0, 0};
    __builtin_memcpy(ip, h, 20);
    __builtin_memcpy(ip + 12, &saddr, 4);
    __builtin_memcpy(ip + 16, &daddr, 4);
    uint16_t sum = ip_sum(ip);
    ip[10] = (uint8_t)(sum >> 8), ip[11] = (uint8_t)sum;
    uint8_t *udp = ip + 20;
    uint16_t ulen = (uint16_t)(8 + size);
    const uint8_t u[8] = {0x23, 0x28, 0x23, 0x28, (uint8_t)(ulen >> 8), (uint8_t)ulen, 0, 0};  // 9000 to 9000, no sum
    __builtin_memcpy(udp, u, 8);
    for (long b = 0; b < size; b++) udp[8 + b] = (uint8_t)(b + i);
    iov[i] = {f, len};
    msgs[i].hdr = {&ll, sizeof(ll), &iov[i], 1, nullptr, 0, 0};
  }
  long long end = sys::now_us() + seconds * 1000000LL;
  long sent = 0;
  while (sys::now_us() < end) {
    long n = sys::call(NR_SENDMMSG, fd, (long)msgs, BATCH, 0);
    if (n > 0) sent += n;
  }
  char line[128];
  tap::format(line, sizeof(line), "# bench forward: A offered %ld packets per second of %ld-byte payloads to %s\n",
              sent / seconds, size, dst);
  sys::print(line);
  sys::close(fd);
  return 0;
}

int port_socket(long timeout_us) {
  int fd = (int)sys::call(NR_SOCKET, 2, 2, 0);
  sock::sockaddr_in me = {2, __builtin_bswap16(PORT), 0, {}};
  if (fd < 0 || sys::call(NR_BIND, fd, (long)&me, sizeof(me))) return -1;
  struct { long sec, usec; } wait = {timeout_us / 1000000, timeout_us % 1000000};
  sys::call(NR_SETSOCKOPT, fd, 1, 20, (long)&wait, sizeof(wait));  // SO_RCVTIMEO
  int big = 1 << 20;
  sys::call(NR_SETSOCKOPT, fd, 1, 8, (long)&big, sizeof(big));  // SO_RCVBUF
  return fd;
}

// Up to BATCH datagrams (waiting for the first at most the socket's time-out): their count and bytes.
long receive(int fd, long *bytes) {
  static char bufs[BATCH][2048];
  static sock::iovec iov[BATCH];
  static mmsghdr msgs[BATCH];
  for (unsigned i = 0; i < BATCH; i++) {
    iov[i] = {bufs[i], sizeof(bufs[i])};
    msgs[i].hdr = {nullptr, 0, &iov[i], 1, nullptr, 0, 0};
    msgs[i].len = 0;
  }
  long n = sys::call(NR_RECVMMSG, fd, (long)msgs, BATCH, 0x10000, 0);  // MSG_WAITFORONE
  for (long i = 0; i < n; i++) *bytes += msgs[i].len;
  return n;
}

int sink_mode() {
  int fd = port_socket(1000000);
  if (fd < 0) return 1;
  for (;;) {
    long bytes = 0;
    receive(fd, &bytes);
  }
}

// A statistics counter summed over the comma-separated interfaces of ifaces.
long read_counter(const char *ifaces, const char *name) {
  long total = 0;
  for (const char *p = ifaces; *p;) {
    char iface[16], path[96], text[32];
    size_t n = 0;
    while (*p && *p != ',' && n < sizeof(iface) - 1) iface[n++] = *p++;
    iface[n] = 0;
    if (*p == ',') p++;
    tap::format(path, sizeof(path), "/sys/class/net/%s/statistics/%s", iface, name);
    if (text::slurp(path, text, sizeof(text)) <= 0) return -1;
    total += sys::parse_long(text);
  }
  return total;
}

// One second of counts: datagrams read here (and their payload bytes),
// packets received on IN, packets sent on OUT (and their frame bytes).
struct second {
  long read, read_bytes, received, forwarded, forwarded_bytes;
};
constexpr int MAX_SECONDS = 120;
second seconds_seen[MAX_SECONDS];

// The size class of a second: its payload bytes per packet, 0 for too few packets.
long payload_of(long packets, long bytes, long headers) {
  return packets >= 50 ? bytes / packets - headers : 0;
}

// The mean rate of the interior seconds of runs of (kind, payload near size).
long rate(int count, bool forwarded, long size, int *used) {
  long total = 0;
  *used = 0;
  for (int i = 0; i < count; i++) {
    const second &s = seconds_seen[i];
    // Frames out of the interface: 14 + 20 + 8 bytes of headers each.
    long p = forwarded ? payload_of(s.forwarded, s.forwarded_bytes, 42) : payload_of(s.read, s.read_bytes, 0);
    bool in = p && p > size - 8 && p < size + 8;
    auto same = [&](int j) {
      if (j < 0 || j >= count) return false;
      const second &t = seconds_seen[j];
      long q = forwarded ? payload_of(t.forwarded, t.forwarded_bytes, 42) : payload_of(t.read, t.read_bytes, 0);
      return q && q > size - 8 && q < size + 8;
    };
    if (!in || !same(i - 1) || !same(i + 1)) continue;
    total += forwarded ? s.forwarded : s.received;
    (*used)++;
  }
  return *used ? total / *used : 0;
}

int measure_mode(const char *label, const char *in, const char *iface, long seconds) {
  if (seconds > MAX_SECONDS) seconds = MAX_SECONDS;
  int fd = port_socket(100000);
  if (fd < 0) return 1;
  sys::print("# bench forward: measuring\n");
  long tx = read_counter(iface, "tx_packets"), tx_bytes = read_counter(iface, "tx_bytes");
  long rx = read_counter(in, "rx_packets");
  long long next = sys::now_us() + 1000000;
  int done = 0, quiet = 0;
  bool busy = false;
  second cur = {};
  while (done < seconds && !(busy && quiet >= 5)) {
    long bytes = 0, n = receive(fd, &bytes);
    if (n > 0) {
      cur.read += n;
      cur.read_bytes += bytes;
    }
    if (sys::now_us() < next) continue;
    long tx2 = read_counter(iface, "tx_packets"), tx2_bytes = read_counter(iface, "tx_bytes");
    long rx2 = read_counter(in, "rx_packets");
    cur.received = rx2 - rx;
    rx = rx2;
    cur.forwarded = tx2 - tx;
    cur.forwarded_bytes = tx2_bytes - tx_bytes;
    tx = tx2;
    tx_bytes = tx2_bytes;
    seconds_seen[done++] = cur;
    char sample[128];
    tap::format(sample, sizeof(sample), "second %d: read %ld (%ld bytes) received %ld forwarded %ld (%ld bytes)\n", done,
                cur.read, cur.read_bytes, cur.received, cur.forwarded, cur.forwarded_bytes);
    sys::print(sample);
    bool active = cur.read >= 50 || cur.forwarded >= 50;
    busy |= active;
    quiet = active ? 0 : quiet + 1;
    cur = {};
    next += 1000000;
  }
  bool ok = true;
  static const long sizes[] = {64, 1400};
  for (long size : sizes) {
    int used_f, used_d;
    long f = rate(done, true, size, &used_f), d = rate(done, false, size, &used_d);
    char line[256];
    long ratio1000 = d ? f * 1000 / d : 0;
    tap::format(line, sizeof(line),
                "# bench forward: %s: %ld-byte payloads: forwarded %ld packets per second (%d s) beside direct %ld "
                "(%d s); ratio %ld.%ld%ld%ld\n",
                label, size, f, used_f, d, used_d, ratio1000 / 1000, ratio1000 / 100 % 10, ratio1000 / 10 % 10,
                ratio1000 % 10);
    sys::print(line);
    ok &= used_f > 0 && used_d > 0;
  }
  sys::print(ok ? "# bench forward: figures\n" : "# bench forward: some runs were not seen\n");
  return ok ? 0 : 1;
}

}  // namespace

extern "C" int main(int argc, char **argv, char **, unsigned long *) {
  if (argc == 7 && !sys::strcmp(argv[1], "send"))
    return send_mode(argv[2], argv[3], argv[4], sys::parse_long(argv[5]), sys::parse_long(argv[6]));
  if (argc == 2 && !sys::strcmp(argv[1], "sink")) return sink_mode();
  if (argc == 6 && !sys::strcmp(argv[1], "measure"))
    return measure_mode(argv[2], argv[3], argv[4], sys::parse_long(argv[5]));
  sys::print("usage: bench_forward send SRC DST NEXTHOP SIZE SECONDS | sink | measure LABEL IN OUT SECONDS\n");
  return 2;
}
