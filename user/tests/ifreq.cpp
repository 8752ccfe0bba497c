// Interface requests on a local socket: the read-only commands on lo
// (index, name by index, flags through an alias label, MTU, metric, queue
// length, hardware address), the refusals, the set commands with and
// without the administration capability, the module request for a
// missing device, and the interface list.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using sys::call;

enum : long { NR_UNLINK = 10, NR_IOCTL = 54, NR_SETRESUID = 164, NR_SOCKET = 359 };

struct ifreq {
  char name[16];
  union {
    int value;
    uint16_t flags;
    struct {
      uint16_t family;
      unsigned char data[14];
    } addr;
    unsigned char raw[16];
  };
};
static_assert(sizeof(ifreq) == 32);

int sock() { return (int)call(NR_SOCKET, 1, 2, 0); }

long req(int fd, unsigned long cmd, ifreq *r) { return call(NR_IOCTL, fd, (long)cmd, (long)r); }

ifreq named(const char *name, int value = 0) {
  ifreq r = {};
  for (int i = 0; name[i] && i < 15; i++) r.name[i] = name[i];
  r.value = value;
  return r;
}

void read_only_requests() {
  int fd = sock();
  TAP_EXPECT_TRUE(fd >= 0);
  const struct { unsigned long cmd; const char *name; long want; int value; } cases[] = {
      {0x8933, "lo", 0, 1},         // index
      {0x8921, "lo", 0, 65536},     // MTU
      {0x891d, "lo", 0, 0},         // metric: always 0
      {0x8942, "lo", 0, 1000},      // transmit queue length
      {0x8933, "lo:1", 0, 1},       // an alias label finds its device
      {0x8933, "nosuch0", -19, 0},
      {0x8929, "lo", -22, 0},       // no slaves
      {0x8911, "lo", -25, 0},       // link requests do not exist
      {0x8915, "lo", -25, 0},       // address requests belong to the IPv4 sockets
      {0x8946, "lo", -14, 0},       // the ethtool record address is no user memory
      {0x89f0, "lo", -95, 0},       // lo has no private requests
  };
  for (auto &c : cases) {
    ifreq r = named(c.name, -7);
    TAP_EXPECT_EQ(req(fd, c.cmd, &r), c.want);
    if (c.want == 0) TAP_EXPECT_EQ(r.value, c.value);
  }
  // The flags of an alias label; the label comes back with its ':'.
  ifreq r = named("lo:1");
  TAP_EXPECT_EQ(req(fd, 0x8913, &r), 0);
  TAP_EXPECT_EQ(r.flags & 0x8, 0x8);
  TAP_EXPECT_EQ(sys::strcmp(r.name, "lo:1"), 0);
  // Name by index.
  r = named("", 1);
  TAP_EXPECT_EQ(req(fd, 0x8910, &r), 0);
  TAP_EXPECT_EQ(sys::strcmp(r.name, "lo"), 0);
  r = named("", 9999);
  TAP_EXPECT_EQ(req(fd, 0x8910, &r), -19);
  // Hardware address: loopback type 772, all zero.
  r = named("lo");
  r.raw[2] = 0x55;
  TAP_EXPECT_EQ(req(fd, 0x8927, &r), 0);
  TAP_EXPECT_EQ(r.addr.family, 772);
  TAP_EXPECT_EQ(r.addr.data[0], 0);
  // The interface list has no IPv4 records to give.
  struct { int len; uint32_t buf; } ifc = {64, (uint32_t)(unsigned long)&r};
  TAP_EXPECT_EQ(call(NR_IOCTL, fd, 0x8912, (long)&ifc), 0);
  TAP_EXPECT_EQ(ifc.len, 0);
  sys::close(fd);
}

void set_requests() {
  int fd = sock();
  ifreq r = named("lo", 1500);
  TAP_EXPECT_EQ(req(fd, 0x8922, &r), 0);
  r = named("lo");
  TAP_EXPECT_EQ(req(fd, 0x8921, &r), 0);
  TAP_EXPECT_EQ(r.value, 1500);
  r = named("lo", 65536);
  TAP_EXPECT_EQ(req(fd, 0x8922, &r), 0);
  const struct { unsigned long cmd; int value; long want; } cases[] = {
      {0x891e, 5, -95},   // metric
      {0x8943, -1, -22},  // a negative queue length
      {0x8937, 1, -22},   // a broadcast address of another type
      {0x8931, 0, -22},   // lo keeps no multicast list
  };
  for (auto &c : cases) {
    r = named("lo", c.value);
    TAP_EXPECT_EQ(req(fd, c.cmd, &r), c.want);
  }
  // Without the administration capability a set is refused; a get is not.
  long pid = sys::fork();
  if (pid == 0) {
    if (call(NR_SETRESUID, 1000, 1000, 1000)) sys::exit(10);
    ifreq c = named("lo", 1500);
    if (req(fd, 0x8922, &c) != -1) sys::exit(1);
    c = named("lo");
    if (req(fd, 0x8921, &c) != 0 || c.value != 65536) sys::exit(2);
    sys::exit(0);
  }
  int st = -1;
  sys::wait4(pid, &st, 0);
  TAP_EXPECT_EQ(st, 0);
  sys::close(fd);
}

void module_request() {
  int fd = sock();
  call(NR_UNLINK, (long)"/modprobe.log");
  ifreq r = named("wan7");
  TAP_EXPECT_EQ(req(fd, 0x8921, &r), -19);
  static char log[512];
  long lfd = sys::open("/modprobe.log", sys::O_RDONLY);
  long n = lfd >= 0 ? sys::read((int)lfd, log, sizeof(log) - 1) : 0;
  log[n > 0 ? n : 0] = 0;
  if (lfd >= 0) sys::close((int)lfd);
  // The first request is "netdev-" and the name.
  const char *want = "argv: -q -- netdev-wan7 ";
  bool found = true;
  for (int i = 0; want[i]; i++) found = found && log[i] == want[i];
  TAP_EXPECT_TRUE(found);
  sys::close(fd);
}

const tap::test_case cases[] = {
    {"read_only_requests", read_only_requests},
    {"set_requests", set_requests},
    {"module_request", module_request},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  tap::run("ifreq", cases, sizeof(cases) / sizeof(cases[0]));
}
