// The bsg node of the boot's RAM LUN disk from user space
// (/dev/bsg/0:0:0:0, made from /sys/class/bsg): version-4 headers carrying
// INQUIRY, READ CAPACITY(10) and a WRITE(10)/READ(10) round trip, sense
// data of a refused command, the refused headers (magic, protocol and
// subprotocol, both directions, lengths beyond the queue's limit), and the
// node's own ioctls.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

// Sends SCSI commands to a disk through its bsg character device and checks the status, sense and
// data that come back. Before the tests run, main makes the device node from the number published
// in sysfs, and each test then opens that node for itself. Commands go through one helper that
// fills a version-4 request, which a test may alter before handing it to SG_IO. Every request
// points at the same sense buffer, so its contents must be checked before another command is
// issued. Kernel errors arrive as negative return values, while a command the disk rejects still
// returns 0 and reports through the status fields.
enum : long { NR_MKNOD = 14, NR_IOCTL = 54 };
constexpr long EINVAL = 22, EOPNOTSUPP = 95, ENOTTY = 25;
constexpr unsigned long SG_IO = 0x2285, SG_GET_VERSION_NUM = 0x2282, SG_GET_COMMAND_Q = 0x2270,
                        SG_SET_COMMAND_Q = 0x2271, SCSI_IOCTL_SEND_COMMAND = 1;
constexpr const char *NODE = "/dev/bsg/0:0:0:0";

// The kernel reads and writes this record by offset, so field order and widths are fixed.
// Addresses take 64 bits even where a pointer is 32, and every 64-bit field falls on a multiple of
// 8, so no hidden padding arises.
struct sg_io_v4 {
  int magic;
  unsigned int proto, subproto, req_len;
  unsigned long long req_buf, req_tag;
  unsigned int req_attr, req_prio, req_extra, resp_cap;
  unsigned long long resp_buf;
  unsigned int out_vec_count, out_len, in_vec_count, in_len;
  unsigned long long out_buf, in_buf;
  unsigned int timeout_ms, v4_flags;
  unsigned long long user_cookie;
  unsigned int in_spare, drv_status, xport_status, dev_status, retry_wait, info_flags, duration_ms,
      resp_written;
  int in_residual, out_residual;
  unsigned long long gen_tag;
  unsigned int out_spare, pad;
};
static_assert(sizeof(sg_io_v4) == 160);

long ioctl(long fd, unsigned long cmd, const void *arg) { return sys::call(NR_IOCTL, fd, (long)cmd, (long)arg); }

// Moves the caller's pointer past the digits, so two calls can split "major:minor": on "250:3" the
// first returns 250 and leaves p at the colon. Without a leading digit it returns 0 and p stays
// put.
unsigned long parse_num(const char *&p) {
  unsigned long v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + (unsigned long)(*p++ - '0');
  return v;
}

void setup() {
  sys::call(sys::NR_MKDIR, (long)"/sys", 0755);
  sys::call(sys::NR_MKDIR, (long)"/dev", 0755);
  sys::call(sys::NR_MKDIR, (long)"/dev/bsg", 0755);
  sys::call(sys::NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
  char dev[32];
  // Without the sysfs entry no node is made, and the tests then report the failure when they open
  // it.
  if (text::slurp("/sys/class/bsg/0:0:0:0/dev", dev, sizeof(dev)) < 0) return;
  const char *p = dev;
  unsigned long major = parse_num(p);
  if (*p == ':') p++;
  unsigned long minor = parse_num(p);
  // The device number holds minor's low byte, then major, then the rest of minor: 250:300 gives
  // 0x2c | 0xfa00 | 0x100000 = 0x10fa2c.
  sys::call(NR_MKNOD, (long)NODE, 0020600, (long)((minor & 0xff) | (major << 8) | ((minor & ~0xfful) << 12)));
}

unsigned char sense[64];

// A SCSI-flavour header for the command, data in (`in`) or out.
void header(sg_io_v4 *h, const unsigned char *cdb, unsigned int cdb_len, void *buf, unsigned int len, bool in) {
  *h = {};
  // 'Q' with protocol and subprotocol left at zero selects a SCSI command. Only addresses are
  // stored, so the command bytes and data buffer must stay alive until the ioctl returns.
  h->magic = 'Q';
  h->req_buf = (unsigned long)cdb;
  h->req_len = cdb_len;
  h->resp_buf = (unsigned long)sense;
  h->resp_cap = sizeof(sense);
  if (in) {
    h->in_buf = (unsigned long)buf;
    h->in_len = len;
  } else {
    h->out_buf = (unsigned long)buf;
    h->out_len = len;
  }
}

void node_present() {
  char name[64];
  TAP_EXPECT_GE(text::slurp("/sys/class/bsg/0:0:0:0/dev", name, sizeof(name)), 0);
  long fd = sys::open(NODE, sys::O_RDONLY);
  TAP_EXPECT_GE(fd, 0);
  if (fd >= 0) sys::close((int)fd);
}

void inquiry_and_capacity() {
  long fd = sys::open(NODE, sys::O_RDONLY);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  sg_io_v4 h;
  static unsigned char inq[96];
  const unsigned char inquiry[6] = {0x12, 0, 0, 0, sizeof(inq), 0};
  header(&h, inquiry, 6, inq, sizeof(inq), true);
  TAP_EXPECT_EQ(ioctl(fd, SG_IO, &h), 0);
  TAP_EXPECT_EQ(h.dev_status, 0u);
  TAP_EXPECT_EQ(h.info_flags, 0u);
  TAP_EXPECT_EQ(inq[0] & 0x1f, 0);  // a disk
  // Byte 4 counts the bytes that follow it, so the whole reply is that value plus 5; 31 there
  // means the standard 36 bytes.
  TAP_EXPECT_GE(inq[4] + 5, 36);
  static unsigned char cap[8];
  const unsigned char readcap[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  header(&h, readcap, 10, cap, sizeof(cap), true);
  TAP_EXPECT_EQ(ioctl(fd, SG_IO, &h), 0);
  TAP_EXPECT_EQ(h.dev_status, 0u);
  // The reply is big-endian and gives the last block's address, not the block count: 00 00 07 ff
  // is 2047, hence 2048 blocks of 512 bytes, 1 MiB.
  unsigned int last = (unsigned int)cap[0] << 24 | cap[1] << 16 | cap[2] << 8 | cap[3];
  unsigned int block = (unsigned int)cap[4] << 24 | cap[5] << 16 | cap[6] << 8 | cap[7];
  TAP_EXPECT_EQ(last, 2047u);
  TAP_EXPECT_EQ(block, 512u);
  sys::close((int)fd);
}

void round_trip_and_sense() {
  long fd = sys::open(NODE, sys::O_RDWR);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  sg_io_v4 h;
  static unsigned char out[1024], in[1024];
  for (unsigned int i = 0; i < sizeof(out); i++) out[i] = (unsigned char)(i * 13 + 5);
  // Bytes 2 to 5 hold the start block, 16, and bytes 7 and 8 the block count, 2, which matches the
  // 1024-byte buffer.
  const unsigned char write10[10] = {0x2a, 0, 0, 0, 0, 16, 0, 0, 2, 0};
  header(&h, write10, 10, out, sizeof(out), false);
  TAP_EXPECT_EQ(ioctl(fd, SG_IO, &h), 0);
  TAP_EXPECT_EQ(h.dev_status, 0u);
  TAP_EXPECT_EQ(h.out_residual, 0);
  const unsigned char read10[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 2, 0};
  header(&h, read10, 10, in, sizeof(in), true);
  h.v4_flags = 0x10;  // at the tail
  TAP_EXPECT_EQ(ioctl(fd, SG_IO, &h), 0);
  // The input buffer starts zeroed and the pattern starts with 5, so a read that transfers nothing
  // cannot pass.
  bool same = true;
  for (unsigned int i = 0; i < sizeof(in); i++) same = same && in[i] == out[i];
  TAP_EXPECT_TRUE(same);
  // An operation the device does not know: CHECK CONDITION, sense cut to the buffer.
  const unsigned char unknown[6] = {0x02, 0, 0, 0, 0, 0};
  header(&h, unknown, 6, nullptr, 0, true);
  h.resp_cap = 8;
  TAP_EXPECT_EQ(ioctl(fd, SG_IO, &h), 0);
  // The ioctl itself succeeds; the refusal shows only in the device status, the info flag and the
  // sense key in the low four bits of sense byte 2.
  TAP_EXPECT_EQ(h.dev_status, 2u);
  TAP_EXPECT_EQ(h.info_flags, 1u);
  TAP_EXPECT_EQ(h.resp_written, 8u);
  TAP_EXPECT_EQ(sense[2] & 0xf, 5);  // ILLEGAL REQUEST
  sys::close((int)fd);
}

void refused_headers() {
  long fd = sys::open(NODE, sys::O_RDWR);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  sg_io_v4 h;
  const unsigned char tur[6] = {0, 0, 0, 0, 0, 0};
  static unsigned char a[512], b[512];
  static unsigned char big[1 << 20];  // beyond the queue's 512 KiB per request
  // The count 0x0800 is 2048 blocks, exactly the disk's size and the buffer's 1 MiB, so the
  // request is within the disk and its length alone is what gets refused.
  const unsigned char read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0x08, 0, 0};
  struct {
    int magic;
    unsigned int proto, subproto;
    long want;
  } bad[] = {{'S', 0, 0, -EINVAL}, {'Q', 1, 0, -EINVAL}, {'Q', 0, 2, -EINVAL}, {'Q', 0, 1, -EINVAL}};
  // Each row departs from a valid header in one field, and the header is rebuilt every time so
  // that nothing carries over from the previous row.
  for (auto &c : bad) {
    header(&h, tur, 6, nullptr, 0, true);
    h.magic = c.magic;
    h.proto = c.proto;
    h.subproto = c.subproto;
    TAP_EXPECT_EQ(ioctl(fd, SG_IO, &h), c.want);
  }
  header(&h, tur, 6, a, sizeof(a), true);
  // The header already describes an input buffer; adding an output one asks for both directions at
  // once, which has its own error code.
  h.out_buf = (unsigned long)b;
  h.out_len = sizeof(b);
  TAP_EXPECT_EQ(ioctl(fd, SG_IO, &h), -EOPNOTSUPP);
  header(&h, read10, 10, big, sizeof(big), true);
  TAP_EXPECT_EQ(ioctl(fd, SG_IO, &h), -EINVAL);
  const unsigned char write10[10] = {0x2a, 0, 0, 0, 0, 0, 0, 0x08, 0, 0};
  header(&h, write10, 10, big, sizeof(big), false);
  TAP_EXPECT_EQ(ioctl(fd, SG_IO, &h), -EINVAL);
  sys::close((int)fd);
}

void node_ioctls() {
  long fd = sys::open(NODE, sys::O_RDONLY);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  int v = 0;
  TAP_EXPECT_EQ(ioctl(fd, SG_GET_VERSION_NUM, &v), 0);
  TAP_EXPECT_EQ(v, 30527);
  TAP_EXPECT_EQ(ioctl(fd, SG_GET_COMMAND_Q, &v), 0);
  // This expects the starting value, so it has to come before the change to 16 below.
  TAP_EXPECT_EQ(v, 64);
  v = 0;
  TAP_EXPECT_EQ(ioctl(fd, SG_SET_COMMAND_Q, &v), -EINVAL);
  v = 16;
  TAP_EXPECT_EQ(ioctl(fd, SG_SET_COMMAND_Q, &v), 0);
  // A second open shares the open device and sees the cap.
  long fd2 = sys::open(NODE, sys::O_RDONLY);
  TAP_EXPECT_GE(fd2, 0);
  // Cleared because v still holds the 16 just set, which would otherwise hide a call that stores
  // nothing.
  v = 0;
  TAP_EXPECT_EQ(ioctl(fd2, SG_GET_COMMAND_Q, &v), 0);
  TAP_EXPECT_EQ(v, 16);
  static unsigned int rec[16];
  TAP_EXPECT_EQ(ioctl(fd, SCSI_IOCTL_SEND_COMMAND, rec), -EINVAL);
  TAP_EXPECT_EQ(ioctl(fd, 0x5309, rec), -ENOTTY);
  sys::close((int)fd2);
  sys::close((int)fd);
}

const tap::test_case cases[] = {
    {"node_present", node_present},
    {"inquiry_and_capacity", inquiry_and_capacity},
    {"round_trip_and_sense", round_trip_and_sense},
    {"refused_headers", refused_headers},
    {"node_ioctls", node_ioctls},
};

}  // namespace

extern "C" int main() {
  setup();
  tap::run("bsg", cases, sizeof(cases) / sizeof(cases[0]));
}
