// Kernel and socket memory of a memory group, seen from inside it: opens
// COUNT UDP sockets on loopback and fills their receive queues, then closes
// them, reading the group's figures at each step.
// Usage: memcg_sock KERNEL-FILE KERNEL-KEY SOCK-FILE SOCK-KEY COUNT
//   a figure is the line KEY of a statistics file ("memory.stat"), or the
//   whole file with KEY "-" ("memory.kmem.tcp.usage_in_bytes").
// Prints "slab-grew=yes|no" (sockets open against before), "sock-held=yes|no"
// (datagrams queued against before) and "sock-after=back|N" (all closed).
#include "../lib/sock.h"
#include "../lib/sys.h"

namespace {

using sys::call;
using sys::call6;

enum : long { NR_NANOSLEEP = 162, NR_SOCKET = 359, NR_BIND = 361, NR_GETSOCKNAME = 367, NR_SENDTO = 369 };
constexpr int AF_INET = 2, SOCK_DGRAM = 2, MSG_DONTWAIT = 0x40, MAX_SOCKETS = 64;
constexpr uint32_t LOOPBACK = 0x0100007f;

using sock::sockaddr_in;

void pause_ms(long ms) {
  struct {
    long sec, nsec;
  } ts = {0, ms * 1000000};
  call(NR_NANOSLEEP, (long)&ts, 0);
}

// The value of one key of the statistics file (the file's number for
// key "-"), or -1.
long long stat_value(const char *path, const char *key) {
  static char buf[4096];
  int fd = (int)sys::open(path, sys::O_RDONLY);
  if (fd < 0) return -1;
  long n = 0, r;
  while (n < (long)sizeof(buf) - 1 && (r = sys::read(fd, buf + n, sizeof(buf) - 1 - (size_t)n)) > 0) n += r;
  buf[n] = 0;
  sys::close(fd);
  if (key[0] == '-' && !key[1]) {
    long long v = 0;
    for (char *p = buf; *p >= '0' && *p <= '9'; p++) v = v * 10 + (*p - '0');
    return v;
  }
  size_t klen = sys::strlen(key);
  for (char *line = buf; *line;) {
    char *end = line;
    while (*end && *end != '\n') end++;
    bool match = (size_t)(end - line) > klen && line[klen] == ' ';
    for (size_t i = 0; match && i < klen; i++) match = line[i] == key[i];
    if (match) {
      long long v = 0;
      for (char *p = line + klen + 1; p < end && *p >= '0' && *p <= '9'; p++) v = v * 10 + (*p - '0');
      return v;
    }
    line = *end ? end + 1 : end;
  }
  return -1;
}

void say(const char *key, const char *value) {
  sys::print(key);
  sys::print("=");
  sys::print(value);
  sys::print("\n");
}

}  // namespace

extern "C" int main(int argc, char **argv) {
  if (argc != 6) {
    sys::print("usage: memcg_sock KERNEL-FILE KERNEL-KEY SOCK-FILE SOCK-KEY COUNT\n");
    return 2;
  }
  const char *kfile = argv[1], *kkey = argv[2], *sfile = argv[3], *skey = argv[4];
  long count = sys::parse_long(argv[5]);
  if (count < 1 || count > MAX_SOCKETS) count = MAX_SOCKETS;
  sock::lo_up();
  long long slab0 = stat_value(kfile, kkey), sock0 = stat_value(sfile, skey);
  int fds[MAX_SOCKETS];
  sockaddr_in to[MAX_SOCKETS];
  for (long i = 0; i < count; i++) {
    fds[i] = (int)call(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {AF_INET, 0, LOOPBACK, {}};
    if (fds[i] < 0 || call(NR_BIND, fds[i], (long)&a, sizeof(a)) < 0) {
      sys::print("memcg_sock: cannot open the sockets\n");
      return 1;
    }
    int len = sizeof(to[i]);
    call(NR_GETSOCKNAME, fds[i], (long)&to[i], (long)&len);
  }
  say("slab-grew", stat_value(kfile, kkey) > slab0 ? "yes" : "no");
  // Nobody reads: every datagram stays queued until the receive buffer is full.
  int tx = (int)call(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
  static char payload[1000];
  for (int round = 0; round < 40; round++)
    for (long i = 0; i < count; i++)
      call6(NR_SENDTO, tx, (long)payload, sizeof(payload), MSG_DONTWAIT, (long)&to[i], sizeof(to[i]));
  // They are queued (and charged) when lo's receive work runs, which a busy
  // guest may put off past any fixed pause: wait until lo has settled.
  sock::lo_settle();
  say("sock-held", stat_value(sfile, skey) > sock0 ? "yes" : "no");
  for (long i = 0; i < count; i++) sys::close(fds[i]);
  sys::close(tx);
  pause_ms(200);
  long long sock1 = stat_value(sfile, skey);
  if (sock1 == sock0) {
    say("sock-after", "back");
  } else {
    static char num[24];
    int n = 0;
    unsigned long long v = sock1 < 0 ? 0 : (unsigned long long)sock1;
    char digits[24];
    do digits[n++] = (char)('0' + v % 10);
    while ((v /= 10) && n < 23);
    for (int i = 0; i < n; i++) num[i] = digits[n - 1 - i];
    num[n] = 0;
    say("sock-after", num);
  }
  return 0;
}
