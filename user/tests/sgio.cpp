// SG_IO and the SCSI command ioctls from user space, on the boot's RAM LUN
// host (sda): the version and reserved-size queries, INQUIRY, a WRITE(10)
// and READ(10) round trip (also through an I/O vector), header checks, a
// 24-byte command through its own buffer, the legacy send-command request,
// and the command filter for an opener without the raw-I/O capability.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long { NR_MKNOD = 14, NR_IOCTL = 54, NR_SETRESUID = 208 };
constexpr long EPERM = 1, EIO = 5, EINVAL = 22;
constexpr unsigned long SG_IO = 0x2285, SG_GET_VERSION_NUM = 0x2282, SG_GET_RESERVED_SIZE = 0x2272,
                        SG_SET_RESERVED_SIZE = 0x2275, SG_EMULATED_HOST = 0x2203, SCSI_IOCTL_SEND_COMMAND = 1;
constexpr int SG_DXFER_NONE = -1, SG_DXFER_TO_DEV = -2, SG_DXFER_FROM_DEV = -3;
constexpr const char *NODE = "/dev/sda";

struct sg_io_hdr {
  int interface_id;
  int dxfer_direction;
  unsigned char cmd_len;
  unsigned char mx_sb_len;
  unsigned short iovec_count;
  unsigned int dxfer_len;
  void *dxferp;
  const unsigned char *cmdp;
  unsigned char *sbp;
  unsigned int timeout;
  unsigned int flags;
  int pack_id;
  void *usr_ptr;
  unsigned char status;
  unsigned char masked_status;
  unsigned char msg_status;
  unsigned char sb_len_wr;
  unsigned short host_status;
  unsigned short driver_status;
  int resid;
  unsigned int duration;
  unsigned int info;
};
static_assert(sizeof(sg_io_hdr) == 64);

struct iovec {
  void *base;
  unsigned long len;
};

int memcmp_(const void *a, const void *b, unsigned long n) {
  auto *x = (const unsigned char *)a, *y = (const unsigned char *)b;
  for (unsigned long i = 0; i < n; i++) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

long ioctl(long fd, unsigned long cmd, const void *arg) { return sys::call(NR_IOCTL, fd, (long)cmd, (long)arg); }

void setup() {
  sys::call(sys::NR_MKDIR, (long)"/sys", 0755);
  sys::call(sys::NR_MKDIR, (long)"/dev", 0755);
  sys::call(sys::NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
  char dev[32];
  if (text::slurp("/sys/block/sda/dev", dev, sizeof(dev)) < 0) return;
  unsigned long major = 0, minor = 0;
  const char *p = dev;
  while (*p >= '0' && *p <= '9') major = major * 10 + (unsigned long)(*p++ - '0');
  if (*p == ':') p++;
  while (*p >= '0' && *p <= '9') minor = minor * 10 + (unsigned long)(*p++ - '0');
  sys::call(NR_MKNOD, (long)NODE, 0060600, (long)((minor & 0xff) | (major << 8) | ((minor & ~0xfful) << 12)));
}

unsigned char sense[64];

// One command through SG_IO: the ioctl's result; the header is left in *h.
long run(long fd, const unsigned char *cdb, unsigned char cdb_len, int dir, void *buf, unsigned int len,
         sg_io_hdr *h) {
  *h = {};
  h->interface_id = 'S';
  h->dxfer_direction = dir;
  h->cmd_len = cdb_len;
  h->mx_sb_len = sizeof(sense);
  h->dxfer_len = len;
  h->dxferp = buf;
  h->cmdp = cdb;
  h->sbp = sense;
  return ioctl(fd, SG_IO, h);
}

void queries() {
  long fd = sys::open(NODE, sys::O_RDONLY);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  int v = 0;
  TAP_EXPECT_EQ(ioctl(fd, SG_GET_VERSION_NUM, &v), 0);
  TAP_EXPECT_EQ(v, 30527);
  TAP_EXPECT_EQ(ioctl(fd, SG_EMULATED_HOST, &v), 0);
  TAP_EXPECT_EQ(v, 1);
  int size = -1;
  TAP_EXPECT_EQ(ioctl(fd, SG_SET_RESERVED_SIZE, &size), -EINVAL);
  size = 0x7fffffff;  // cut to the queue's byte limit
  TAP_EXPECT_EQ(ioctl(fd, SG_SET_RESERVED_SIZE, &size), 0);
  TAP_EXPECT_EQ(ioctl(fd, SG_GET_RESERVED_SIZE, &v), 0);
  TAP_EXPECT_GT(v, 0);
  TAP_EXPECT_TRUE(v < 0x7fffffff);
  sys::close((int)fd);
}

void inquiry_and_round_trip() {
  long fd = sys::open(NODE, sys::O_RDWR);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  sg_io_hdr h;
  static unsigned char inq[96];
  const unsigned char inquiry[6] = {0x12, 0, 0, 0, sizeof(inq), 0};
  TAP_EXPECT_EQ(run(fd, inquiry, 6, SG_DXFER_FROM_DEV, inq, sizeof(inq), &h), 0);
  TAP_EXPECT_EQ(h.status, 0);
  TAP_EXPECT_EQ(h.info, 0u);
  TAP_EXPECT_EQ(inq[0] & 0x1f, 0);  // a disk
  TAP_EXPECT_GE(inq[4] + 5, 36);

  static unsigned char out[1024], in[1024];
  for (unsigned int i = 0; i < sizeof(out); i++) out[i] = (unsigned char)(i * 7 + 3);
  const unsigned char write10[10] = {0x2a, 0, 0, 0, 0, 8, 0, 0, 2, 0};
  TAP_EXPECT_EQ(run(fd, write10, 10, SG_DXFER_TO_DEV, out, sizeof(out), &h), 0);
  TAP_EXPECT_EQ(h.status, 0);
  const unsigned char read10[10] = {0x28, 0, 0, 0, 0, 8, 0, 0, 2, 0};
  TAP_EXPECT_EQ(run(fd, read10, 10, SG_DXFER_FROM_DEV, in, sizeof(in), &h), 0);
  TAP_EXPECT_EQ(h.status, 0);
  TAP_EXPECT_EQ(h.resid, 0);
  TAP_EXPECT_EQ(memcmp_(in, out, sizeof(in)), 0);
  // The same blocks through a two-piece I/O vector.
  static unsigned char a[300], b[724];
  iovec iov[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
  h = {};
  h.interface_id = 'S';
  h.dxfer_direction = SG_DXFER_FROM_DEV;
  h.cmd_len = 10;
  h.dxfer_len = sizeof(in);
  h.dxferp = iov;
  h.cmdp = read10;
  h.iovec_count = 2;
  TAP_EXPECT_EQ(ioctl(fd, SG_IO, &h), 0);
  TAP_EXPECT_EQ(memcmp_(a, out, sizeof(a)), 0);
  TAP_EXPECT_EQ(memcmp_(b, out + sizeof(a), sizeof(b)), 0);
  sys::close((int)fd);
}

void header_checks() {
  long fd = sys::open(NODE, sys::O_RDWR);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  sg_io_hdr h;
  const unsigned char tur[6] = {0, 0, 0, 0, 0, 0};
  static unsigned char buf[512];
  struct {
    int dir;
    unsigned int len;
    long want;
  } cases[] = {
      {-7, 0, 0},                      // no data: the direction is not looked at
      {-7, 512, -EINVAL},              // data in an unknown direction
      {SG_DXFER_NONE, 0, 0},
      {SG_DXFER_FROM_DEV, 0x7fffffff, -EIO},  // beyond the queue's transfer limit
  };
  for (auto &c : cases) TAP_EXPECT_EQ(run(fd, tur, 6, c.dir, buf, c.len, &h), c.want);
  run(fd, tur, 6, SG_DXFER_NONE, nullptr, 0, &h);
  h.interface_id = 'Q';
  TAP_EXPECT_EQ(ioctl(fd, SG_IO, &h), -EINVAL);
  // A 24-byte command travels in its own buffer (this host cannot take it).
  static unsigned char cdb24[24] = {0x7f};
  TAP_EXPECT_EQ(run(fd, cdb24, 24, SG_DXFER_NONE, nullptr, 0, &h), 0);
  TAP_EXPECT_EQ(h.info, 1u);
  // An operation the device does not know: CHECK CONDITION with sense.
  const unsigned char unknown[6] = {0x02, 0, 0, 0, 0, 0};
  TAP_EXPECT_EQ(run(fd, unknown, 6, SG_DXFER_NONE, nullptr, 0, &h), 0);
  TAP_EXPECT_EQ(h.status, 2);
  TAP_EXPECT_EQ(h.masked_status, 1);
  TAP_EXPECT_EQ(h.host_status, 0);  // the device answered: no transport failure
  TAP_EXPECT_GT(h.sb_len_wr, 0);
  TAP_EXPECT_EQ(sense[2] & 0xf, 5);  // ILLEGAL REQUEST
  TAP_EXPECT_EQ(h.info, 1u);
  sys::close((int)fd);
}

// The legacy request: lengths above a page are refused; an INQUIRY's data
// comes back at offset 8.
void legacy_send_command() {
  long fd = sys::open(NODE, sys::O_RDWR);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  static unsigned int rec[64];
  rec[0] = 4097;
  rec[1] = 4097;
  TAP_EXPECT_EQ(ioctl(fd, SCSI_IOCTL_SEND_COMMAND, rec), -EINVAL);
  rec[0] = 0;
  rec[1] = 36;
  auto *bytes = (unsigned char *)&rec[2];
  const unsigned char inquiry[6] = {0x12, 0, 0, 0, 36, 0};
  for (int i = 0; i < 6; i++) bytes[i] = inquiry[i];
  TAP_EXPECT_EQ(ioctl(fd, SCSI_IOCTL_SEND_COMMAND, rec), 0);
  TAP_EXPECT_EQ(bytes[0] & 0x1f, 0);
  TAP_EXPECT_GE(bytes[4] + 5, 36);
  sys::close((int)fd);
}

struct fds {
  long ro, rw;
};

// Without capabilities (uid 1000): a read-only opener may INQUIRE and READ
// but not WRITE; a writable opener may WRITE; a command in neither set is refused.
int unprivileged(void *arg) {
  auto *f = (fds *)arg;
  if (sys::call(NR_SETRESUID, 1000, 1000, 1000)) return 10;
  sg_io_hdr h;
  static unsigned char buf[512];
  const unsigned char read10[10] = {0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0};
  const unsigned char write10[10] = {0x2a, 0, 0, 0, 0, 8, 0, 0, 1, 0};
  const unsigned char format[6] = {0x04, 0, 0, 0, 0, 0};
  const unsigned char sync16[16] = {0x91};
  if (run(f->ro, read10, 10, SG_DXFER_FROM_DEV, buf, sizeof(buf), &h) != 0 || h.status) return 11;
  if (run(f->ro, write10, 10, SG_DXFER_TO_DEV, buf, sizeof(buf), &h) != -EPERM) return 12;
  if (run(f->rw, write10, 10, SG_DXFER_TO_DEV, buf, sizeof(buf), &h) != 0 || h.status) return 13;
  if (run(f->ro, format, 6, SG_DXFER_NONE, nullptr, 0, &h) != -EPERM) return 14;
  if (run(f->rw, sync16, 16, SG_DXFER_NONE, nullptr, 0, &h) != -EPERM) return 15;
  return 0;
}

void command_filter() {
  fds f = {sys::open(NODE, sys::O_RDONLY), sys::open(NODE, sys::O_RDWR)};
  if (!TAP_EXPECT_GE(f.ro, 0) || !TAP_EXPECT_GE(f.rw, 0)) return;
  TAP_EXPECT_EQ(sys::run_child(unprivileged, &f), 0);
  // With the raw-I/O capability WRITE(10) goes through a read-only open.
  sg_io_hdr h;
  static unsigned char buf[512];
  const unsigned char write10[10] = {0x2a, 0, 0, 0, 0, 8, 0, 0, 1, 0};
  TAP_EXPECT_EQ(run(f.ro, write10, 10, SG_DXFER_TO_DEV, buf, sizeof(buf), &h), 0);
  sys::close((int)f.ro);
  sys::close((int)f.rw);
}

const tap::test_case cases[] = {
    {"queries", queries},
    {"inquiry_and_round_trip", inquiry_and_round_trip},
    {"header_checks", header_checks},
    {"legacy_send_command", legacy_send_command},
    {"command_filter", command_filter},
};

}  // namespace

extern "C" int main() {
  setup();
  tap::run("sgio", cases, sizeof(cases) / sizeof(cases[0]));
}
