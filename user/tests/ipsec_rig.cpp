// The IPsec rig's helper, one job per sub-command:
//   ipsec_rig replay IFNAME SPI SEQ  waits on IFNAME for the ESP frame with SPI (hex) and sequence SEQ, in
//                                    either direction, and sends it out of IFNAME once more;
//   ipsec_rig encap-recv EPORT PORT  holds a UDP socket on EPORT with ESP-in-UDP encapsulation (option 100)
//                                    and prints the first datagram that arrives on PORT;
//   ipsec_rig send-udp ADDR PORT TEXT  sends TEXT in one UDP datagram.
// Each prints a "...-ready" line once it listens, and gives up after 60 s.
#include "../lib/sock.h"
#include "../lib/sys.h"

namespace {

using sys::call;

enum : long { NR_IOCTL = 54, NR_POLL = 168, NR_SOCKET = 359, NR_BIND = 361, NR_SETSOCKOPT = 366, NR_SENDTO = 369,
              NR_RECVFROM = 371 };
constexpr int AF_INET = 2, AF_PACKET = 17, SOCK_DGRAM = 2, SOCK_RAW = 3, SOL_UDP = 17, UDP_ENCAP = 100,
              UDP_ENCAP_ESPINUDP = 2;
constexpr int WAIT_MS = 60000;

constexpr uint16_t be16(uint16_t v) { return (uint16_t)(v >> 8 | v << 8); }

using sock::sockaddr_ll;

struct pollfd {
  int fd;
  short events, revents;
};

void say(const char *a, const char *b = "", const char *c = "") {
  sys::print(a);
  sys::print(b);
  sys::print(c);
  sys::print("\n");
}

bool wait_readable(int fd) {
  pollfd p = {fd, 1, 0};
  return call(NR_POLL, (long)&p, 1, WAIT_MS) == 1;
}

long parse_hex(const char *s) {
  long v = 0;
  for (; *s; s++) {
    int d = *s >= '0' && *s <= '9' ? *s - '0' : *s >= 'a' && *s <= 'f' ? *s - 'a' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool parse_addr(const char *s, uint32_t *out) {
  uint32_t a = 0;
  for (int i = 0; i < 4; i++) {
    long part = 0;
    if (*s < '0' || *s > '9') return false;
    while (*s >= '0' && *s <= '9') part = part * 10 + (*s++ - '0');
    if (part > 255 || (i < 3 && *s++ != '.')) return false;
    a |= (uint32_t)part << (8 * i);
  }
  *out = a;
  return *s == 0;
}

int ifindex_of(const char *name) {
  struct {
    char name[16];
    int value;
    uint8_t pad[12];
  } r = {};
  for (int i = 0; name[i] && i < 15; i++) r.name[i] = name[i];
  int fd = (int)call(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
  long err = call(NR_IOCTL, fd, 0x8933, (long)&r);  // index by name
  sys::close(fd);
  return err ? -1 : r.value;
}

uint32_t be32_at(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

int replay(const char *ifname, const char *spi_text, const char *seq_text) {
  long spi = parse_hex(spi_text), seq = sys::parse_long(seq_text);
  int ifindex = ifindex_of(ifname);
  if (spi < 0 || seq <= 0 || ifindex <= 0) return 2;
  // Every protocol: only such sockets see the frames the device sends.
  int fd = (int)call(NR_SOCKET, AF_PACKET, SOCK_RAW, be16(0x0003));
  if (fd < 0) return 3;
  sockaddr_ll ll = {};
  ll.family = AF_PACKET;
  ll.protocol = be16(0x0003);
  ll.ifindex = ifindex;
  if (call(NR_BIND, fd, (long)&ll, sizeof(ll))) return 4;
  say("replay-ready");
  static uint8_t frame[2048];
  while (wait_readable(fd)) {
    long n = sys::call6(NR_RECVFROM, fd, (long)frame, sizeof(frame), 0, 0, 0);
    if (n < 14 + 20 + 8 || frame[12] != 0x08 || frame[13] != 0x00) continue;
    const uint8_t *ip = frame + 14;
    unsigned ihl = (ip[0] & 15) * 4u;
    if (ip[9] != 50 || (unsigned long)n < 14 + ihl + 8) continue;
    if (be32_at(ip + ihl) != (uint32_t)spi || be32_at(ip + ihl + 4) != (uint32_t)seq) continue;
    long sent = sys::call6(NR_SENDTO, fd, (long)frame, n, 0, 0, 0);
    say(sent == n ? "replayed " : "replay-failed ", spi_text, "");
    return sent == n ? 0 : 5;
  }
  say("replay-timeout");
  return 6;
}

int udp_socket(uint16_t port) {
  int fd = (int)call(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
  sock::sockaddr_in a = {};
  a.family = AF_INET;
  a.port = be16(port);
  if (fd < 0 || call(NR_BIND, fd, (long)&a, sizeof(a))) return -1;
  return fd;
}

int encap_recv(const char *eport_text, const char *port_text) {
  int efd = udp_socket((uint16_t)sys::parse_long(eport_text));
  int fd = udp_socket((uint16_t)sys::parse_long(port_text));
  if (efd < 0 || fd < 0) return 2;
  int type = UDP_ENCAP_ESPINUDP;
  long err = call(NR_SETSOCKOPT, efd, SOL_UDP, UDP_ENCAP, (long)&type, sizeof(type));
  if (err) {
    say("encap-option-failed");
    return 3;
  }
  say("encap-ready");
  static char buf[512];
  if (!wait_readable(fd)) {
    say("udp-timeout");
    return 4;
  }
  long n = sys::call6(NR_RECVFROM, fd, (long)buf, sizeof(buf) - 1, 0, 0, 0);
  if (n < 0) return 5;
  buf[n] = 0;
  say("udp-got ", buf);
  return 0;
}

int send_udp(const char *addr_text, const char *port_text, const char *text) {
  sock::sockaddr_in a = {};
  a.family = AF_INET;
  a.port = be16((uint16_t)sys::parse_long(port_text));
  if (!parse_addr(addr_text, &a.addr)) return 2;
  int fd = (int)call(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 3;
  long n = (long)sys::strlen(text);
  return sys::call6(NR_SENDTO, fd, (long)text, n, 0, (long)&a, sizeof(a)) == n ? 0 : 4;
}

}  // namespace

extern "C" int main(int argc, char **argv) {
  if (argc == 5 && !sys::strcmp(argv[1], "replay")) return replay(argv[2], argv[3], argv[4]);
  if (argc == 4 && !sys::strcmp(argv[1], "encap-recv")) return encap_recv(argv[2], argv[3]);
  if (argc == 5 && !sys::strcmp(argv[1], "send-udp")) return send_udp(argv[2], argv[3], argv[4]);
  say("usage: ipsec_rig replay IFNAME SPI SEQ | encap-recv EPORT PORT | send-udp ADDR PORT TEXT");
  return 1;
}
