// Loop devices from user space with the one-call binding busybox never
// uses: a free device from "loop-control", the binding record with an
// offset, a size limit and a key, its status read back (the key shown to
// administrators only), refusals, and data read at the offset; the worker
// thread's task flags; no write-back error carried from one binding to the
// next.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { NR_UNLINK = 10, NR_MKNOD = 14, NR_IOCTL = 54, NR_SETRESUID32 = 208, NR_PREAD = 180 };
constexpr long EBUSY = 16, EINVAL = 22, ENXIO = 6;

void put_text(unsigned char *dst, const char *src) {
  while ((*dst++ = (unsigned char)*src++)) {}
}
bool same_text(const unsigned char *a, const char *b) { return sys::strcmp((const char *)a, b) == 0; }

struct loop_info_wide {
  unsigned long long device, inode, rdevice, offset, size_limit;
  unsigned int number, transfer_type, key_size, flags;
  unsigned char file_name[64], crypt_name[64], key[32];
  unsigned long long init_values[2];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(loop_info_wide) == 232);

struct loop_bind_params {
  unsigned int fd, block_size;
  loop_info_wide info;
  unsigned long long reserved[8];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(loop_bind_params) == 304);

long ioctl(long fd, unsigned long cmd, long arg) { return sys::call(NR_IOCTL, fd, (long)cmd, arg); }

alignas(4096) unsigned char data[65536];
alignas(4096) unsigned char got[4096];

int loop_fd = -1;

int status_as_nobody(void *) {
  if (sys::call(NR_SETRESUID32, 65534, 65534, 65534)) return 10;
  loop_info_wide st = {};
  if (ioctl(loop_fd, 0x4C05, (long)&st)) return 11;
  for (unsigned char b : st.key)
    if (b) return 12;
  return st.key_size == 0 && st.offset == 4096 ? 0 : 13;
}

void bind_and_status() {
  sys::call(sys::NR_MKDIR, (long)"/dev", 0755);
  sys::call(NR_MKNOD, (long)"/dev/loop-control", 0020600, (10 << 8) | 237);
  long ctl = sys::open("/dev/loop-control", sys::O_RDWR);
  if (!TAP_EXPECT_GE(ctl, 0)) return;
  long n = ioctl(ctl, 0x4C82, 0);
  if (!TAP_EXPECT_GE(n, 0)) return;
  sys::call(NR_MKNOD, (long)"/dev/loopt", 0060600, (7 << 8) | n);
  for (unsigned int i = 0; i < sizeof(data); i++) data[i] = (unsigned char)(i * 7 + i / 4096);
  long bf = sys::call(sys::NR_OPEN, (long)"/lbacking", sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0600);
  TAP_EXPECT_EQ(sys::write((int)bf, data, sizeof(data)), (long)sizeof(data));
  loop_fd = (int)sys::open("/dev/loopt", sys::O_RDWR);
  if (!TAP_EXPECT_GE(loop_fd, 0)) return;
  static loop_bind_params p = {};
  p.fd = (unsigned int)bf;
  p.info.offset = 4096;
  p.info.size_limit = 32768;
  p.info.key_size = 4;
  put_text(p.info.key, "abcd");
  put_text(p.info.file_name, "lbacking");
  // Flags outside the settable set and odd block sizes are refused.
  p.info.flags = 0x2;
  TAP_EXPECT_EQ(ioctl(loop_fd, 0x4C0A, (long)&p), -EINVAL);
  p.info.flags = 0;
  p.block_size = 1000;
  TAP_EXPECT_EQ(ioctl(loop_fd, 0x4C0A, (long)&p), -EINVAL);
  p.block_size = 0;
  TAP_EXPECT_EQ(ioctl(loop_fd, 0x4C05, (long)&p.info), -ENXIO);
  TAP_EXPECT_EQ(ioctl(loop_fd, 0x4C0A, (long)&p), 0);
  TAP_EXPECT_EQ(ioctl(loop_fd, 0x4C0A, (long)&p), -EBUSY);
  TAP_EXPECT_EQ(ioctl(ctl, 0x4C81, n), -EBUSY);
  TAP_EXPECT_TRUE(ioctl(ctl, 0x4C82, 0) != n);
  static loop_info_wide st = {};
  TAP_EXPECT_EQ(ioctl(loop_fd, 0x4C05, (long)&st), 0);
  TAP_EXPECT_EQ(st.offset, 4096ull);
  TAP_EXPECT_EQ(st.size_limit, 32768ull);
  TAP_EXPECT_EQ(st.number, (unsigned int)n);
  TAP_EXPECT_EQ(st.key_size, 4u);
  TAP_EXPECT_TRUE(same_text(st.key, "abcd"));
  TAP_EXPECT_TRUE(same_text(st.file_name, "lbacking"));
  TAP_EXPECT_TRUE(st.inode != 0);
  TAP_EXPECT_EQ(sys::run_child(status_as_nobody, nullptr), 0);
  // The device is the backing file from the offset on, cut at the size limit.
  unsigned long long bytes = 0;
  TAP_EXPECT_EQ(ioctl(loop_fd, 0x80041272, (long)&bytes), 0);
  TAP_EXPECT_EQ(bytes, 32768ull);
  TAP_EXPECT_EQ(sys::call(NR_PREAD, loop_fd, (long)got, sizeof(got), 8192, 0), (long)sizeof(got));
  bool same = true;
  for (unsigned int i = 0; i < sizeof(got); i++) same = same && got[i] == data[4096 + 8192 + i];
  TAP_EXPECT_TRUE(same);
  TAP_EXPECT_EQ(ioctl(loop_fd, 0x4C01, 0), 0);
  TAP_EXPECT_EQ(ioctl(loop_fd, 0x4C01, 0), -ENXIO);
  sys::close(loop_fd);
  sys::close((int)bf);
  TAP_EXPECT_EQ(ioctl(ctl, 0x4C81, n), n);
  sys::close((int)ctl);
}

// The XOR transfer with a 3-byte key: device byte i of a piece is backing
// byte i XOR key[(i mod 512) mod 3], both ways.
void xor_transfer() {
  for (unsigned int i = 0; i < sizeof(data); i++) data[i] = (unsigned char)(i * 7 + i / 4096);
  long bf = sys::open("/lbacking", sys::O_RDWR);
  long ctl = sys::open("/dev/loop-control", sys::O_RDWR);
  long n = ioctl(ctl, 0x4C82, 0);
  if (!TAP_EXPECT_GE(n, 0)) return;
  sys::call(NR_MKNOD, (long)"/dev/loopx", 0060600, (7 << 8) | n);
  long fd = sys::open("/dev/loopx", sys::O_RDWR);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  static loop_bind_params p = {};
  p.fd = (unsigned int)bf;
  p.info.transfer_type = 1;
  p.info.key_size = 0;
  TAP_EXPECT_EQ(ioctl(fd, 0x4C0A, (long)&p), -EINVAL);  // XOR needs a key
  p.info.key_size = 3;
  put_text(p.info.key, "xyz");
  p.info.transfer_type = 7;
  TAP_EXPECT_EQ(ioctl(fd, 0x4C0A, (long)&p), -EINVAL);  // nothing registered there
  p.info.transfer_type = 1;
  TAP_EXPECT_EQ(ioctl(fd, 0x4C0A, (long)&p), 0);
  static loop_info_wide st = {};
  TAP_EXPECT_EQ(ioctl(fd, 0x4C05, (long)&st), 0);
  TAP_EXPECT_EQ(st.transfer_type, 1u);
  TAP_EXPECT_EQ(sys::call(NR_PREAD, fd, (long)got, sizeof(got), 0, 0), (long)sizeof(got));
  const char *key = "xyz";
  TAP_EXPECT_EQ(got[511], (unsigned char)(data[511] ^ key[511 % 3]));
  TAP_EXPECT_EQ(got[512], (unsigned char)(data[512] ^ key[0]));
  // Written through the device, stored transformed.
  static unsigned char zero[512];
  TAP_EXPECT_EQ(sys::call(181, fd, (long)zero, sizeof(zero), 0, 0), (long)sizeof(zero));
  TAP_EXPECT_EQ(sys::call(118, fd), 0);
  unsigned char raw[4] = {};
  TAP_EXPECT_EQ(sys::call(NR_PREAD, bf, (long)raw, sizeof(raw), 0, 0), 4);
  TAP_EXPECT_EQ(raw[0], (unsigned char)'x');
  TAP_EXPECT_EQ(raw[3], (unsigned char)'x');
  TAP_EXPECT_EQ(ioctl(fd, 0x4C01, 0), 0);
  sys::close((int)fd);
  sys::close((int)bf);
  sys::close((int)ctl);
}

// A block device opened for direct I/O as the backing file: the loop
// device sends whole requests as direct operations.
void direct_backing() {
  char dev[32] = {};
  sys::call(sys::NR_MKDIR, (long)"/sys", 0755);
  sys::call(sys::NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
  long dfd = sys::open("/sys/block/tdisk0/dev", sys::O_RDONLY);
  if (!TAP_EXPECT_GE(dfd, 0)) return;
  sys::call(sys::NR_READ, dfd, (long)dev, sizeof(dev) - 1);
  sys::close((int)dfd);
  unsigned long major = 0;
  for (const char *c = dev; *c >= '0' && *c <= '9'; c++) major = major * 10 + (unsigned long)(*c - '0');
  sys::call(NR_MKNOD, (long)"/dev/tdl", 0060600, (long)(major << 8));
  long bf = sys::open("/dev/tdl", sys::O_RDWR | 0x4000);
  if (!TAP_EXPECT_GE(bf, 0)) return;
  long ctl = sys::open("/dev/loop-control", sys::O_RDWR);
  long n = ioctl(ctl, 0x4C82, 0);
  sys::call(NR_MKNOD, (long)"/dev/loopd", 0060600, (7 << 8) | n);
  long fd = sys::open("/dev/loopd", sys::O_RDWR);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  static loop_bind_params p = {};
  p.fd = (unsigned int)bf;
  p.info.flags = 0x10;
  TAP_EXPECT_EQ(ioctl(fd, 0x4C0A, (long)&p), 0);
  static loop_info_wide st = {};
  TAP_EXPECT_EQ(ioctl(fd, 0x4C05, (long)&st), 0);
  TAP_EXPECT_EQ(st.flags & 0x10, 0x10u);
  for (unsigned int i = 0; i < 8192; i++) data[i] = (unsigned char)(i * 13 + 5);
  TAP_EXPECT_EQ(sys::call(181, fd, (long)data, 8192, 4096, 0), 8192);
  TAP_EXPECT_EQ(sys::call(118, fd), 0);
  static unsigned char back[8192] __attribute__((aligned(4096)));
  TAP_EXPECT_EQ(sys::call(NR_PREAD, bf, (long)back, sizeof(back), 4096, 0), (long)sizeof(back));
  bool same = true;
  for (unsigned int i = 0; i < sizeof(back); i++) same = same && back[i] == data[i];
  TAP_EXPECT_TRUE(same);
  TAP_EXPECT_EQ(ioctl(fd, 0x4C08, 0), 0);  // back to buffered
  TAP_EXPECT_EQ(ioctl(fd, 0x4C05, (long)&st), 0);
  TAP_EXPECT_EQ(st.flags & 0x10, 0u);
  TAP_EXPECT_EQ(ioctl(fd, 0x4C01, 0), 0);
  sys::close((int)fd);
  sys::close((int)bf);
  sys::close((int)ctl);
}

// The first place of `key` in the text at or after `t`, or null.
const char *find(const char *t, const char *key) {
  for (; *t; t++) {
    const char *a = t, *b = key;
    while (*b && *a == *b) a++, b++;
    if (!*b) return t;
  }
  return nullptr;
}

// The decimal number right after the first `key` in the text, or -1.
long number_after(const char *text, const char *key) {
  const char *a = find(text, key);
  if (!a) return -1;
  for (const char *b = key; *b; b++) a++;
  if (*a < '0' || *a > '9') return -1;
  long v = 0;
  while (*a >= '0' && *a <= '9') v = v * 10 + (*a++ - '0');
  return v;
}

// Write errors of a full backing file: the message names the position the
// write reached (a short write into the last page that fits stops at that
// page's end, not at the segment's start), and at most 10 messages come in
// a burst of failures.
void write_errors() {
  constexpr long NR_FSYNC = 118, NR_PWRITE = 181, NR_SYSLOG = 103, NR_UMOUNT2 = 52;
  sys::call(sys::NR_MKDIR, (long)"/lw", 0755);
  if (!TAP_EXPECT_EQ(sys::call(sys::NR_MOUNT, (long)"tmpfs", (long)"/lw", (long)"tmpfs", 0, (long)"size=64k"), 0))
    return;
  long bf = sys::call(sys::NR_OPEN, (long)"/lw/backing", sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0600);
  TAP_EXPECT_EQ(sys::call(93, bf, 1 << 20), 0);  // ftruncate: a sparse 1 MiB
  long ctl = sys::open("/dev/loop-control", sys::O_RDWR);
  long n = ioctl(ctl, 0x4C82, 0);
  if (!TAP_EXPECT_GE(n, 0)) return;
  sys::call(NR_MKNOD, (long)"/dev/loopw", 0060600, (7 << 8) | n);
  long fd = sys::open("/dev/loopw", sys::O_RDWR);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  static loop_bind_params p = {};
  p.fd = (unsigned int)bf;
  // Device pages straddle two pages of the backing file.
  p.info.offset = 2048;
  TAP_EXPECT_EQ(ioctl(fd, 0x4C0A, (long)&p), 0);
  static char log[65536];
  sys::call(NR_SYSLOG, 5);  // clear the ring
  for (unsigned int i = 0; i < 4096; i++) data[i] = (unsigned char)(i + 1);
  long failed = 0;
  for (long page = 0; page < 40; page++) {
    sys::call6(NR_PWRITE, fd, (long)data, 4096, page * 4096, 0, 0);
    if (sys::call(NR_FSYNC, fd) < 0) failed++;
  }
  TAP_EXPECT_GE(failed, 11L);
  long len = sys::call(NR_SYSLOG, 3, (long)log, sizeof(log) - 1);
  if (!TAP_EXPECT_GE(len, 0L)) return;
  log[len] = 0;
  long first = number_after(log, "loop: Write error at byte offset ");
  TAP_EXPECT_GE(first, 0L);
  TAP_EXPECT_EQ(first % 4096, 0L);
  long messages = 0;
  for (const char *t = log; (t = find(t, "loop: Write error")); t++) messages++;
  TAP_EXPECT_EQ(messages, 10L);
  TAP_EXPECT_EQ(ioctl(fd, 0x4C01, 0), 0);
  sys::close((int)fd);
  sys::close((int)bf);
  sys::close((int)ctl);
  sys::call(NR_UMOUNT2, (long)"/lw", 0);
}

// The whole text of a small file, NUL-terminated; its length or -1.
long read_text(const char *path, char *buf, unsigned long size) {
  long fd = sys::open(path, sys::O_RDONLY);
  if (fd < 0) return -1;
  long n = sys::read((int)fd, buf, size - 1);
  sys::close((int)fd);
  if (n < 0) return -1;
  buf[n] = 0;
  return n;
}

// The task flags (field 9 of /proc/PID/stat) of the thread named `comm`, or -1.
long long thread_flags(const char *comm) {
  static char path[48], text[512];
  for (long pid = 1; pid < 32768; pid++) {
    char *p = path;
    for (const char *q = "/proc/"; *q;) *p++ = *q++;
    char digits[12];
    int nd = 0;
    for (long v = pid; v; v /= 10) digits[nd++] = (char)('0' + v % 10);
    while (nd) *p++ = digits[--nd];
    char *end = p;
    for (const char *q = "/comm"; (*p++ = *q++);) {}
    if (read_text(path, text, sizeof(text)) <= 0) continue;
    unsigned long k = 0;
    while (comm[k] && text[k] == comm[k]) k++;
    if (comm[k] || text[k] != '\n') continue;
    p = end;
    for (const char *q = "/stat"; (*p++ = *q++);) {}
    if (read_text(path, text, sizeof(text)) <= 0) return -1;
    // Past the name in parentheses: state, then fields 4 to 9.
    const char *f = text;
    for (const char *c = text; *c; c++)
      if (*c == ')') f = c + 1;
    for (int field = 3; field < 9; field++) {
      while (*f == ' ') f++;
      while (*f && *f != ' ') f++;
    }
    while (*f == ' ') f++;
    long long v = 0;
    while (*f >= '0' && *f <= '9') v = v * 10 + (*f++ - '0');
    return v;
  }
  return -1;
}

// The worker thread of a bound device never starts I/O or filesystem
// activity from its allocations and is throttled by its own device only.
void worker_thread() {
  sys::mount_fresh("proc", "/proc", 0555);
  long ctl = sys::open("/dev/loop-control", sys::O_RDWR);
  long n = ioctl(ctl, 0x4C82, 0);
  if (!TAP_EXPECT_GE(n, 0)) return;
  sys::call(NR_MKNOD, (long)"/dev/loopk", 0060600, (7 << 8) | n);
  long bf = sys::call(sys::NR_OPEN, (long)"/lworker", sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0600);
  TAP_EXPECT_EQ(sys::call(93, bf, 1 << 16), 0);
  long fd = sys::open("/dev/loopk", sys::O_RDWR);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  static loop_bind_params p = {};
  p.fd = (unsigned int)bf;
  TAP_EXPECT_EQ(ioctl(fd, 0x4C0A, (long)&p), 0);
  char comm[16] = "loop";
  int at = 4;
  char digits[12];
  int nd = 0;
  for (long v = n; nd == 0 || v; v /= 10) digits[nd++] = (char)('0' + v % 10);
  while (nd) comm[at++] = digits[--nd];
  long long flags = thread_flags(comm);
  TAP_EXPECT_GE(flags, 0LL);
  TAP_EXPECT_EQ(flags & 0x180000LL, 0x180000LL);
  TAP_EXPECT_EQ(ioctl(fd, 0x4C01, 0), 0);
  sys::close((int)fd);
  sys::close((int)bf);
  sys::close((int)ctl);
}

// A write-back error of one binding is not reported on the next: a write
// that fails at the last close (its error seen by no one), then the device
// bound to a healthy file, whose first fsync succeeds.
void rebind_after_error() {
  constexpr long NR_FSYNC = 118, NR_PWRITE = 181, NR_UMOUNT2 = 52;
  sys::call(sys::NR_MKDIR, (long)"/lr", 0755);
  if (!TAP_EXPECT_EQ(sys::call(sys::NR_MOUNT, (long)"tmpfs", (long)"/lr", (long)"tmpfs", 0, (long)"size=16k"), 0))
    return;
  long full = sys::call(sys::NR_OPEN, (long)"/lr/backing", sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0600);
  TAP_EXPECT_EQ(sys::call(93, full, 1 << 20), 0);  // a sparse 1 MiB on 16 KiB
  long ctl = sys::open("/dev/loop-control", sys::O_RDWR);
  long n = ioctl(ctl, 0x4C82, 0);
  if (!TAP_EXPECT_GE(n, 0)) return;
  sys::call(NR_MKNOD, (long)"/dev/loopr", 0060600, (7 << 8) | n);
  long fd = sys::open("/dev/loopr", sys::O_RDWR);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  static loop_bind_params p = {};
  p.fd = (unsigned int)full;
  TAP_EXPECT_EQ(ioctl(fd, 0x4C0A, (long)&p), 0);
  for (unsigned int i = 0; i < 4096; i++) data[i] = (unsigned char)(i + 3);
  for (long page = 0; page < 16; page++) sys::call6(NR_PWRITE, fd, (long)data, 4096, page * 4096, 0, 0);
  sys::close((int)fd);  // the last close writes the pages back; most cannot be stored
  fd = sys::open("/dev/loopr", sys::O_RDWR);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  TAP_EXPECT_EQ(ioctl(fd, 0x4C01, 0), 0);
  long good = sys::call(sys::NR_OPEN, (long)"/lrgood", sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0600);
  TAP_EXPECT_EQ(sys::call(93, good, 1 << 16), 0);
  p.fd = (unsigned int)good;
  TAP_EXPECT_EQ(ioctl(fd, 0x4C0A, (long)&p), 0);
  TAP_EXPECT_EQ(sys::call6(NR_PWRITE, fd, (long)data, 4096, 0, 0, 0), 4096L);
  TAP_EXPECT_EQ(sys::call(NR_FSYNC, fd), 0L);
  TAP_EXPECT_EQ(ioctl(fd, 0x4C01, 0), 0);
  sys::close((int)fd);
  sys::close((int)good);
  sys::close((int)full);
  sys::close((int)ctl);
  sys::call(NR_UMOUNT2, (long)"/lr", 0);
}

// A free device bound to nothing yet, its node made as `node`: the open
// device's descriptor (its number in *number), or -1.
long open_free_loop(const char *node, long *number) {
  long ctl = sys::open("/dev/loop-control", sys::O_RDWR);
  long n = ioctl(ctl, 0x4C82, 0);
  sys::close((int)ctl);
  if (!TAP_EXPECT_GE(n, 0)) return -1;
  sys::call(NR_UNLINK, (long)node);
  sys::call(NR_MKNOD, (long)node, 0060600, (7 << 8) | n);
  *number = n;
  return sys::open(node, sys::O_RDWR);
}

// The pattern byte at position `at` of a backing file made by make_backing.
unsigned char pattern(unsigned long at) { return (unsigned char)(at * 11 + at / 4096); }

// A fresh backing file of `bytes` bytes of the pattern, open for reading and writing.
long make_backing(const char *path, unsigned long bytes) {
  long bf = sys::call(sys::NR_OPEN, (long)path, sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0600);
  for (unsigned long at = 0; at < bytes; at += sizeof(data)) {
    unsigned long len = bytes - at < sizeof(data) ? bytes - at : sizeof(data);
    for (unsigned long i = 0; i < len; i++) data[i] = pattern(at + i);
    sys::write((int)bf, data, len);
  }
  return bf;
}

long bind_file(long loop, long file, unsigned int flags, unsigned long long offset) {
  static loop_bind_params p;
  p = {};
  p.fd = (unsigned int)file;
  p.info.flags = flags;
  p.info.offset = offset;
  return ioctl(loop, 0x4C0A, (long)&p);
}

// "loop-control" creates no device whose number reaches past the minor
// range: its disk would take the device numbers of the next majors.
void control_numbers() {
  constexpr long NR_ACCESS = 33;
  static const struct {
    long number;
    const char *sysfs;
  } rows[] = {
      {1L << 20, "/sys/block/loop1048576"},
      {0x7fffffff, "/sys/block/loop2147483647"},
  };
  long ctl = sys::open("/dev/loop-control", sys::O_RDWR);
  if (!TAP_EXPECT_GE(ctl, 0)) return;
  for (const auto &row : rows) {
    TAP_EXPECT_EQ(ioctl(ctl, 0x4C80, row.number), -EINVAL);
    TAP_EXPECT_TRUE(sys::call(NR_ACCESS, (long)row.sysfs, 0) < 0);
    TAP_EXPECT_EQ(ioctl(ctl, 0x4C81, row.number), -19L);
  }
  sys::close((int)ctl);
}

// Refusals of the bind and setting commands, the flag rules of a status
// change, and a write on a read-only device.
void config_rules() {
  constexpr long NR_PWRITE = 181, EBADF = 9, EOVERFLOW = 75;
  long a = -1;
  long la = open_free_loop("/dev/loopca", &a);
  if (!TAP_EXPECT_GE(la, 0)) return;
  // A second device, unbound: opening its node creates it.
  sys::call(NR_UNLINK, (long)"/dev/loopcb");
  sys::call(NR_MKNOD, (long)"/dev/loopcb", 0060600, (7 << 8) | 200);
  long bf = make_backing("/lconfig", 65536);
  // Onto its own node, and onto an unbound loop device.
  long self = sys::open("/dev/loopca", sys::O_RDWR);
  TAP_EXPECT_EQ(bind_file(la, self, 0, 0), -EBADF);
  sys::close((int)self);  // a second opener would turn the detaches below into autoclear
  long other = sys::open("/dev/loopcb", sys::O_RDWR);
  TAP_EXPECT_GE(other, 0L);
  TAP_EXPECT_EQ(bind_file(la, other, 0, 0), -EINVAL);
  // An offset of 3 GiB does not fit the legacy record.
  TAP_EXPECT_EQ(bind_file(la, bf, 0x8, 3ull << 30), 0);
  static unsigned char legacy[140];
  TAP_EXPECT_EQ(ioctl(la, 0x4C03, (long)legacy), -EOVERFLOW);
  // Flags 0 keep partition scan; autoclear goes on and off.
  static loop_info_wide st = {};
  TAP_EXPECT_EQ(ioctl(la, 0x4C05, (long)&st), 0);
  st.flags = 0x4;
  TAP_EXPECT_EQ(ioctl(la, 0x4C04, (long)&st), 0);
  TAP_EXPECT_EQ(ioctl(la, 0x4C05, (long)&st), 0);
  TAP_EXPECT_EQ(st.flags & 0xc, 0xcu);
  st.flags = 0;
  TAP_EXPECT_EQ(ioctl(la, 0x4C04, (long)&st), 0);
  TAP_EXPECT_EQ(ioctl(la, 0x4C05, (long)&st), 0);
  TAP_EXPECT_EQ(st.flags & 0xc, 0x8u);
  // The same block size twice, and one too large.
  TAP_EXPECT_EQ(ioctl(la, 0x4C09, 1024), 0);
  TAP_EXPECT_EQ(ioctl(la, 0x4C09, 1024), 0);
  TAP_EXPECT_EQ(ioctl(la, 0x4C09, 8192), -EINVAL);
  TAP_EXPECT_EQ(ioctl(la, 0x4C01, 0), 0);
  // A write on a read-only device fails in the driver (the disk's own
  // read-only mark lifted), and the backing file keeps its bytes.
  TAP_EXPECT_EQ(bind_file(la, bf, 0x1, 0), 0);
  int writable = 0;
  TAP_EXPECT_EQ(ioctl(la, 0x125D, (long)&writable), 0);  // BLKROSET
  static unsigned char zeros[4096] __attribute__((aligned(4096)));
  long ro = sys::open("/dev/loopca", sys::O_RDWR | 0x4000);
  if (TAP_EXPECT_GE(ro, 0L)) {
    TAP_EXPECT_EQ(sys::call6(NR_PWRITE, ro, (long)zeros, sizeof(zeros), 0, 0, 0), -5L);
    sys::close((int)ro);
  }
  TAP_EXPECT_EQ(sys::call(NR_PREAD, bf, (long)got, sizeof(got), 0, 0), (long)sizeof(got));
  bool same = true;
  for (unsigned int i = 0; i < sizeof(got); i++) same = same && got[i] == pattern(i);
  TAP_EXPECT_TRUE(same);
  TAP_EXPECT_EQ(ioctl(la, 0x4C01, 0), 0);
  sys::close((int)other);
  sys::close((int)la);
  sys::close((int)bf);
}

// Reads past the end of a backing file cut after binding: zeros, and success.
void truncated_backing() {
  long n = -1;
  long fd = open_free_loop("/dev/looptr", &n);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  long bf = make_backing("/ltrunc", 65536);
  TAP_EXPECT_EQ(bind_file(fd, bf, 0, 0), 0);
  TAP_EXPECT_EQ(sys::call(93, bf, 16384), 0);  // ftruncate
  for (unsigned int i = 0; i < sizeof(got); i++) got[i] = 0xa5;
  TAP_EXPECT_EQ(sys::call(NR_PREAD, fd, (long)got, sizeof(got), 32768, 0), (long)sizeof(got));
  bool zero = true;
  for (unsigned char c : got) zero = zero && c == 0;
  TAP_EXPECT_TRUE(zero);
  TAP_EXPECT_EQ(ioctl(fd, 0x4C01, 0), 0);
  sys::close((int)fd);
  sys::close((int)bf);
}

// Direct backing I/O cut short by a backing device that shrank after
// binding: a write that stored only part of a request fails, and a read
// that got only part of one reads the rest again, which fails at the end.
void short_direct() {
  constexpr long NR_PWRITE = 181;
  long a = -1, b = -1;
  long la = open_free_loop("/dev/loopsa", &a);
  if (!TAP_EXPECT_GE(la, 0)) return;
  long bf = make_backing("/lshort", 65536);
  TAP_EXPECT_EQ(bind_file(la, bf, 0, 0), 0);
  long lb = open_free_loop("/dev/loopsb", &b);
  if (!TAP_EXPECT_GE(lb, 0)) return;
  long under = sys::open("/dev/loopsa", sys::O_RDWR | 0x4000);
  TAP_EXPECT_GE(under, 0L);
  TAP_EXPECT_EQ(bind_file(lb, under, 0x10, 0), 0);
  static loop_info_wide st = {};
  TAP_EXPECT_EQ(ioctl(lb, 0x4C05, (long)&st), 0);
  TAP_EXPECT_EQ(st.flags & 0x10, 0x10u);
  // The lower device now ends at 32 KiB; the upper still has 64.
  TAP_EXPECT_EQ(ioctl(la, 0x4C05, (long)&st), 0);
  st.size_limit = 32768;
  TAP_EXPECT_EQ(ioctl(la, 0x4C04, (long)&st), 0);
  long up = sys::open("/dev/loopsb", sys::O_RDWR | 0x4000);
  if (TAP_EXPECT_GE(up, 0L)) {
    static unsigned char buf[8192] __attribute__((aligned(4096)));
    TAP_EXPECT_EQ(sys::call(NR_PREAD, up, (long)buf, 4096, 24576, 0), 4096L);
    bool same = true;
    for (unsigned int i = 0; i < 4096; i++) same = same && buf[i] == pattern(24576 + i);
    TAP_EXPECT_TRUE(same);
    for (unsigned int i = 0; i < sizeof(buf); i++) buf[i] = (unsigned char)(i + 9);
    TAP_EXPECT_EQ(sys::call6(NR_PWRITE, up, (long)buf, sizeof(buf), 28672, 0, 0), -5L);
    TAP_EXPECT_EQ(sys::call(NR_PREAD, up, (long)buf, sizeof(buf), 28672, 0), -5L);
    sys::close((int)up);
  }
  TAP_EXPECT_EQ(ioctl(lb, 0x4C01, 0), 0);
  sys::close((int)under);
  TAP_EXPECT_EQ(ioctl(la, 0x4C01, 0), 0);
  sys::close((int)lb);
  sys::close((int)la);
  sys::close((int)bf);
}

const tap::test_case cases[] = {
    {"bind_and_status", bind_and_status},
    {"xor_transfer", xor_transfer},
    {"direct_backing", direct_backing},
    {"write_errors", write_errors},
    {"worker_thread", worker_thread},
    {"rebind_after_error", rebind_after_error},
    {"control_numbers", control_numbers},
    {"config_rules", config_rules},
    {"truncated_backing", truncated_backing},
    {"short_direct", short_direct},
};

}  // namespace

extern "C" int main() { tap::run("loop", cases, sizeof(cases) / sizeof(cases[0])); }
