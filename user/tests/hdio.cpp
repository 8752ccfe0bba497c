// The legacy disk ioctls of an ATA disk from user space, one line per
// request: IDENTIFY data with its text fields in reading order, 32-bit I/O
// get and set, drive commands and a drive task through ATA pass-through,
// a bad buffer, and the BIOS geometry.  Usage: hdio /dev/sdX
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_IOCTL = 54;
constexpr unsigned long HDIO_GETGEO = 0x301, HDIO_GET_32BIT = 0x309, HDIO_GET_IDENTITY = 0x30d,
                        HDIO_DRIVE_TASK = 0x31e, HDIO_DRIVE_CMD = 0x31f, HDIO_SET_32BIT = 0x324;

long ioctl(long fd, unsigned long cmd, long arg) { return sys::call(NR_IOCTL, fd, (long)cmd, arg); }

// Text of `n` bytes at `p` without trailing blanks.
void field(char *out, const unsigned char *p, int n) {
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == 0))
    n--;
  for (int i = 0; i < n; i++)
    out[i] = (char)p[i];
  out[n] = 0;
}

void line(const char *fmt, long a, long b = 0, long c = 0) {
  char buf[160];
  tap::format(buf, sizeof(buf), fmt, a, b, c);
  sys::print(buf);
}

unsigned char ident[512];
unsigned char cmdbuf[4 + 512];

}  // namespace

extern "C" int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  long fd = sys::open(argv[1], sys::O_RDONLY);
  if (fd < 0) {
    line("hdio-open=%ld\n", fd);
    return 1;
  }
  long rc = ioctl(fd, HDIO_GET_IDENTITY, (long)ident);
  char model[41], fw[9], serial[21];
  field(model, ident + 54, 40);
  field(fw, ident + 46, 8);
  field(serial, ident + 20, 20);
  char buf[200];
  tap::format(buf, sizeof(buf), "identity=%ld model=%s serial=%s fw=%s\n", rc, model, serial, fw);
  sys::print(buf);
  // Word 49 keeps its IDENTIFY value (LBA and DMA supported).
  line("identity-word49=%x\n", (long)(ident[98] | ident[99] << 8) & 0x300);
  unsigned int v = 99;
  rc = ioctl(fd, HDIO_GET_32BIT, (long)&v);
  line("get32=%ld %ld\n", rc, (long)v);
  line("set32=%ld %ld\n", ioctl(fd, HDIO_SET_32BIT, 0), ioctl(fd, HDIO_SET_32BIT, 1));
  // IDENTIFY DEVICE as a drive command: the same model, in ATA's word order.
  cmdbuf[0] = 0xec;
  cmdbuf[3] = 1;
  rc = ioctl(fd, HDIO_DRIVE_CMD, (long)cmdbuf);
  char m2[41];
  unsigned char swapped[40];
  for (int i = 0; i < 40; i += 2) {
    swapped[i] = cmdbuf[4 + 54 + i + 1];
    swapped[i + 1] = cmdbuf[4 + 54 + i];
  }
  field(m2, swapped, 40);
  line("drivecmd-identify=%ld same=%d\n", rc, sys::strcmp(m2, model) == 0);
  // CHECK POWER MODE: the registers come back in the argument.
  unsigned char power[4] = {0xe5, 0, 0, 0};
  rc = ioctl(fd, HDIO_DRIVE_CMD, (long)power);
  line("drivecmd-power=%ld status=%x count=%x\n", rc, power[0], power[2]);
  unsigned char task[7] = {0xe5, 0, 0, 0, 0, 0, 0xa0};
  rc = ioctl(fd, HDIO_DRIVE_TASK, (long)task);
  line("drivetask=%ld status=%x count=%x\n", rc, task[0], task[2]);
  line("drivecmd-null=%ld\n", ioctl(fd, HDIO_DRIVE_CMD, 0));
  line("identity-fault=%ld\n", ioctl(fd, HDIO_GET_IDENTITY, 16));
  struct {
    unsigned char heads, sectors;
    unsigned short cylinders;
    unsigned long start;
  } geo = {};
  rc = ioctl(fd, HDIO_GETGEO, (long)&geo);
  line("geo=%ld %ld/%ld", rc, geo.heads, geo.sectors);
  line("/%ld start=%ld\n", geo.cylinders, (long)geo.start);
  sys::close(fd);
  return 0;
}
