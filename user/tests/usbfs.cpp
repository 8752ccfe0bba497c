// QEMU's usb-storage driven through its USB device file (made from the
// device's sysfs "dev"): the descriptor stream, control transfers,
// interface claims and their refusals, Bulk-Only commands through BULK and
// through SUBMITURB/REAPURB (from program buffers and from one mapped area
// shared by several URBs), a bulk failure refusing its continuations with
// -121, completion signals, the memory limit and the connection records.
// Booted with "usbfs-unplug" on the command line, one case waits for the
// runner to unplug the stick and reaps after it; with "usbfs-audio" the
// device is QEMU's usb-audio and isochronous OUT is driven instead, with
// "usbfs-uas" QEMU's usb-uas and its bulk streams.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long {
  NR_MKNOD = 14, NR_LSEEK = 19, NR_IOCTL = 54, NR_POLL = 168, NR_MUNMAP = 91, NR_MMAP2 = 192,
  NR_RT_SIGPROCMASK = 175, NR_RT_SIGTIMEDWAIT = 421, NR_STATX = 383,
};
constexpr long EPERM = 1, ENOENT = 2, EINTR = 4, EAGAIN = 11, ENOMEM = 12, EACCES = 13, EBUSY = 16, ENODEV = 19,
               EINVAL = 22, ENOTTY = 25, EPIPE = 32, ENODATA = 61, EREMOTEIO = 121;
constexpr int SIGUSR1 = 10, SIGUSR2 = 12, SI_ASYNCIO = -4;

// The records, 32-bit layout.
struct ctrl_transfer {
  unsigned char bRequestType, bRequest;
  unsigned short wValue, wIndex, wLength;
  unsigned int timeout;
  void *data;
};
static_assert(sizeof(ctrl_transfer) == 16);
struct bulk_transfer {
  unsigned int ep, len, timeout;
  void *data;
};
static_assert(sizeof(bulk_transfer) == 16);
struct get_driver {
  unsigned int interface;
  char driver[256];
};
static_assert(sizeof(get_driver) == 260);
struct connect_info {
  unsigned int devnum;
  unsigned char slow, pad[3];
};
static_assert(sizeof(connect_info) == 8);
struct connect_info_full {
  unsigned int size, busnum, devnum, speed;
  unsigned char num_ports, ports[7];
};
static_assert(sizeof(connect_info_full) == 24);
struct driver_ioctl {
  int ifno, ioctl_code;
  void *data;
};
static_assert(sizeof(driver_ioctl) == 12);
struct usb_urb {
  unsigned char type, endpoint, pad[2];
  int status;
  unsigned int flags;
  void *buffer;
  int buffer_length, actual_length, start_frame, number_of_packets, error_count;
  unsigned int signr;
  void *usercontext;
};
static_assert(sizeof(usb_urb) == 44);
struct detach_claim {
  unsigned int interface, flags;
  char driver[256];
};
static_assert(sizeof(detach_claim) == 264);
struct disc_signal {
  unsigned int signr;
  void *context;
};
static_assert(sizeof(disc_signal) == 8);

constexpr unsigned long CONTROL = 0xc0105500, BULK = 0xc0105502, SETCONFIGURATION = 0x80045505,
                        GETDRIVER = 0x41045508, SUBMITURB = 0x802c550a, DISCARDURB = 0x550b, REAPURB = 0x4004550c,
                        REAPURBNDELAY = 0x4004550d, DISCSIGNAL = 0x8008550e, CLAIMINTERFACE = 0x8004550f,
                        RELEASEINTERFACE = 0x80045510, CONNECTINFO = 0x40085511, IOCTL = 0xc00c5512,
                        CLEAR_HALT = 0x80045515, RESET = 0x5514, GETCAPS = 0x8004551a, DETACH_AND_CLAIM = 0x8108551b,
                        LIMIT_RIGHTS = 0x4004551e, GETSPEED = 0x551f;
constexpr unsigned long connectinfo_full(unsigned long size) { return 0x80005520 | size << 16; }
constexpr unsigned int DETACH_DRIVER = 0x5516;
constexpr unsigned int URB_BULK = 3, URB_CONTROL = 2, URB_CONTINUATION = 0x04;

long ioctl(long fd, unsigned long cmd, const void *arg) { return sys::call(NR_IOCTL, fd, (long)cmd, (long)arg); }
long ioctl_value(long fd, unsigned long cmd, unsigned long v) { return sys::call(NR_IOCTL, fd, (long)cmd, (long)v); }
long ioctl_u32(long fd, unsigned long cmd, unsigned int v) { return ioctl(fd, cmd, &v); }

void pause_ms(long ms) {
  struct { long s, ns; } t = {ms / 1000, (ms % 1000) * 1000000};
  sys::call(sys::NR_NANOSLEEP, (long)&t, 0);
}

bool write_text(const char *path, const char *text) {
  long fd = sys::open(path, sys::O_WRONLY);
  if (fd < 0) return false;
  long n = sys::write((int)fd, text, text::length(text));
  sys::close((int)fd);
  return n == (long)text::length(text);
}

constexpr const char *NODE = "/dev/usbstick";
unsigned char ep_in = 0x81, ep_out = 0x02;
bool unplug_boot, audio_boot, uas_boot;
// The stick as sysfs shows it: its directory, bus, number and speed code.
char sysdir[48];
unsigned long busnum, devnum, speed_code;

unsigned long parse_num(const char *&p) {
  unsigned long v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + (unsigned long)(*p++ - '0');
  return v;
}

unsigned long sys_number(const char *file) {
  char path[80], buf[24];
  tap::format(path, sizeof(path), "%s/%s", sysdir, file);
  if (text::slurp(path, buf, sizeof(buf)) <= 0) return 0;
  const char *p = buf;
  return parse_num(p);
}

// The stick is the only device: 1-1 behind EHCI, 2-1 on xHCI's SuperSpeed
// bus; waited for while the hub driver enumerates it.
void setup() {
  sys::call(sys::NR_MKDIR, (long)"/sys", 0755);
  sys::call(sys::NR_MKDIR, (long)"/proc", 0755);
  sys::call(sys::NR_MKDIR, (long)"/dev", 0755);
  sys::call(sys::NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
  sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  static char cmdline[512];
  if (text::slurp("/proc/cmdline", cmdline, sizeof(cmdline)) > 0) {
    unplug_boot = text::contains(cmdline, "usbfs-unplug");
    audio_boot = text::contains(cmdline, "usbfs-audio");
    uas_boot = text::contains(cmdline, "usbfs-uas");
  }
  char dev[32];
  for (int i = 0; i < 100 && !sysdir[0]; i++) {
    static const char *const names[] = {"1-1", "2-1"};
    for (const char *name : names) {
      char path[64];
      tap::format(path, sizeof(path), "/sys/bus/usb/devices/%s/idVendor", name);
      if (text::slurp(path, dev, sizeof(dev)) > 0 && text::starts(dev, "46f4"))
        tap::format(sysdir, sizeof(sysdir), "/sys/bus/usb/devices/%s", name);
    }
    if (!sysdir[0]) pause_ms(100);
  }
  char path[80];
  tap::format(path, sizeof(path), "%s/dev", sysdir);
  if (!sysdir[0] || text::slurp(path, dev, sizeof(dev)) < 0) return;
  const char *p = dev;
  unsigned long major = parse_num(p);
  if (*p == ':') p++;
  unsigned long minor = parse_num(p);
  sys::call(NR_MKNOD, (long)NODE, 0020600, (long)((minor & 0xff) | (major << 8) | ((minor & ~0xfful) << 12)));
  busnum = sys_number("busnum");
  devnum = sys_number("devnum");
  unsigned long mbps = sys_number("speed");
  speed_code = mbps == 480 ? 3 : mbps == 5000 ? 5 : mbps == 12 ? 2 : 0;
}

long open_stick() { return sys::open(NODE, sys::O_RDWR); }

// ---- Bulk-Only transport ---------------------------------------------------------------------------

struct cbw {
  unsigned char bytes[31];
};
cbw make_cbw(unsigned int tag, unsigned int length, bool in, const unsigned char *cdb, int cdblen) {
  cbw c = {};
  const unsigned char sig[4] = {'U', 'S', 'B', 'C'};
  for (int i = 0; i < 4; i++) c.bytes[i] = sig[i];
  for (int i = 0; i < 4; i++) c.bytes[4 + i] = (unsigned char)(tag >> (8 * i));
  for (int i = 0; i < 4; i++) c.bytes[8 + i] = (unsigned char)(length >> (8 * i));
  c.bytes[12] = in ? 0x80 : 0;
  c.bytes[13] = 0;
  c.bytes[14] = (unsigned char)cdblen;
  for (int i = 0; i < cdblen; i++) c.bytes[15 + i] = cdb[i];
  return c;
}
bool csw_ok(const unsigned char *csw, unsigned int tag) {
  return csw[0] == 'U' && csw[1] == 'S' && csw[2] == 'B' && csw[3] == 'S' && csw[4] == (unsigned char)tag &&
         csw[12] == 0;
}

// One command through BULK: the CBW, the data stage, the CSW.
bool bulk_command(long fd, unsigned int tag, const unsigned char *cdb, int cdblen, void *data, unsigned int len,
                  bool in) {
  cbw c = make_cbw(tag, len, in, cdb, cdblen);
  bulk_transfer b = {ep_out, 31, 5000, c.bytes};
  if (!TAP_EXPECT_EQ(ioctl(fd, BULK, &b), 31)) return false;
  if (len) {
    bulk_transfer d = {in ? ep_in : ep_out, len, 5000, data};
    if (!TAP_EXPECT_EQ(ioctl(fd, BULK, &d), (long)len)) return false;
  }
  unsigned char csw[13] = {};
  bulk_transfer s = {ep_in, 13, 5000, csw};
  if (!TAP_EXPECT_EQ(ioctl(fd, BULK, &s), 13)) return false;
  return TAP_EXPECT_TRUE(csw_ok(csw, tag));
}

const unsigned char INQUIRY[6] = {0x12, 0, 0, 0, 36, 0};

// ---- cases -----------------------------------------------------------------------------------------

// The device descriptor, then the configuration as the device gave it; no position from the end.
void descriptors() {
  long fd = open_stick();
  if (!TAP_EXPECT_GE(fd, 0)) return;
  static unsigned char buf[512];
  long n = sys::read((int)fd, buf, sizeof(buf));
  TAP_EXPECT_GT(n, 18 + 9);
  TAP_EXPECT_EQ(buf[0], 18);
  TAP_EXPECT_EQ(buf[1], 1);
  TAP_EXPECT_EQ(buf[8] | buf[9] << 8, 0x46f4);  // QEMU's vendor id
  TAP_EXPECT_EQ(buf[19], 2);                    // a configuration follows
  TAP_EXPECT_EQ(n, 18 + (buf[20] | buf[21] << 8));
  // Its bulk endpoints, for the other cases.
  for (long i = 18; i + 6 < n; i += buf[i] ? buf[i] : n) {
    if (buf[i + 1] == 5 && (buf[i + 3] & 3) == 2) {
      if (buf[i + 2] & 0x80) TAP_EXPECT_EQ(buf[i + 2], ep_in);
      else TAP_EXPECT_EQ(buf[i + 2], ep_out);
    }
  }
  TAP_EXPECT_EQ(sys::call(NR_LSEEK, fd, 18, 0), 18);
  unsigned char conf[2] = {};
  TAP_EXPECT_EQ(sys::read((int)fd, conf, 2), 2);
  TAP_EXPECT_EQ(conf[1], 2);
  TAP_EXPECT_EQ(sys::call(NR_LSEEK, fd, 0, 2), -EINVAL);
  sys::close((int)fd);
  // Every command needs the file open for writing.
  long ro = sys::open(NODE, sys::O_RDONLY);
  TAP_EXPECT_GE(ro, 0);
  TAP_EXPECT_EQ(ioctl_value(ro, GETSPEED, 0), -EPERM);
  sys::close((int)ro);
}

// GET_DESCRIPTOR and GET_STATUS through CONTROL, and the refused lengths.
void control_transfers() {
  long fd = open_stick();
  if (!TAP_EXPECT_GE(fd, 0)) return;
  unsigned char desc[18] = {}, from_read[18] = {};
  TAP_EXPECT_EQ(sys::read((int)fd, from_read, 18), 18);
  ctrl_transfer c = {0x80, 6, 0x0100, 0, 18, 1000, desc};
  TAP_EXPECT_EQ(ioctl(fd, CONTROL, &c), 18);
  bool same = true;
  for (int i = 0; i < 18; i++) same = same && desc[i] == from_read[i];
  TAP_EXPECT_TRUE(same);
  unsigned char status[2] = {0xff, 0xff};
  ctrl_transfer s = {0x80, 0, 0, 0, 2, 1000, status};
  TAP_EXPECT_EQ(ioctl(fd, CONTROL, &s), 2);
  TAP_EXPECT_EQ(status[1], 0);
  static unsigned char big[4097];
  ctrl_transfer b = {0x80, 6, 0x0100, 0, 4097, 1000, big};
  TAP_EXPECT_EQ(ioctl(fd, CONTROL, &b), -EINVAL);
  ctrl_transfer f = {0x80, 6, 0x0100, 0, 18, 1000, (void *)0xc0000000};
  TAP_EXPECT_EQ(ioctl(fd, CONTROL, &f), -14);
  sys::close((int)fd);
}

// Claims by number, the driver's name, rights once limited.
void claims() {
  long fd = open_stick();
  if (!TAP_EXPECT_GE(fd, 0)) return;
  struct {
    unsigned long cmd;
    unsigned int ifnum;
    long want;
  } const steps[] = {
      {CLAIMINTERFACE, 32, -EINVAL}, {CLAIMINTERFACE, 5, -ENOENT}, {RELEASEINTERFACE, 0, -EINVAL},
      {CLAIMINTERFACE, 0, 0},        {CLAIMINTERFACE, 0, 0},       {RELEASEINTERFACE, 0, 0},
      {RELEASEINTERFACE, 0, -EINVAL}, {RELEASEINTERFACE, 40, -EINVAL},
  };
  for (const auto &s : steps) TAP_EXPECT_EQ(ioctl_u32(fd, s.cmd, s.ifnum), s.want);
  get_driver gd = {0, {}};
  TAP_EXPECT_EQ(ioctl(fd, GETDRIVER, &gd), -ENODATA);
  TAP_EXPECT_EQ(ioctl_u32(fd, CLAIMINTERFACE, 0), 0);
  TAP_EXPECT_EQ(ioctl(fd, GETDRIVER, &gd), 0);
  TAP_EXPECT_EQ(sys::strcmp(gd.driver, "usbfs"), 0);
  // A second file finds the interface taken; DETACH_AND_CLAIM by name.
  long other = open_stick();
  TAP_EXPECT_EQ(ioctl_u32(other, CLAIMINTERFACE, 0), -EBUSY);
  detach_claim dc = {0, 0x01, "hub"};
  TAP_EXPECT_EQ(ioctl(other, DETACH_AND_CLAIM, &dc), -EBUSY);
  detach_claim dc2 = {0, 0x02, "usbfs"};
  TAP_EXPECT_EQ(ioctl(other, DETACH_AND_CLAIM, &dc2), -EBUSY);
  // The configuration stays while an interface is bound.
  TAP_EXPECT_EQ(ioctl_u32(fd, SETCONFIGURATION, 1), -EBUSY);
  TAP_EXPECT_EQ(ioctl_u32(fd, RELEASEINTERFACE, 0), 0);
  // The active value re-sends the configuration and keeps the interface.
  TAP_EXPECT_EQ(ioctl_u32(fd, SETCONFIGURATION, 1), 0);
  TAP_EXPECT_EQ(ioctl(other, DETACH_AND_CLAIM, &dc2), 0);
  TAP_EXPECT_EQ(ioctl(fd, GETDRIVER, &gd), 0);
  // With rights limited the device is not reset under another file's claim.
  long limited = open_stick();
  TAP_EXPECT_EQ(ioctl_u32(limited, LIMIT_RIGHTS, 0xffffffff), 0);
  TAP_EXPECT_EQ(ioctl_value(limited, RESET, 0), -EACCES);
  sys::close((int)limited);
  sys::close((int)other);
  // A reset through the hub driver; the device answers after it.
  TAP_EXPECT_EQ(ioctl_value(fd, RESET, 0), 0);
  unsigned char desc[18] = {};
  ctrl_transfer c = {0x80, 6, 0x0100, 0, 18, 1000, desc};
  TAP_EXPECT_EQ(ioctl(fd, CONTROL, &c), 18);
  TAP_EXPECT_EQ(ioctl(fd, GETDRIVER, &gd), -ENODATA);
  // Nothing bound: detaching has no driver; usbfs passes no driver ioctls.
  driver_ioctl di = {0, (int)DETACH_DRIVER, nullptr};
  TAP_EXPECT_EQ(ioctl(fd, IOCTL, &di), -ENODATA);
  TAP_EXPECT_EQ(ioctl_u32(fd, CLAIMINTERFACE, 0), 0);
  driver_ioctl unknown = {0, 0x5533, nullptr};
  TAP_EXPECT_EQ(ioctl(fd, IOCTL, &unknown), -ENOTTY);
  // Limited rights: the claimed interface may be released, not claimed again.
  TAP_EXPECT_EQ(ioctl_u32(fd, LIMIT_RIGHTS, 0x2), 0);
  TAP_EXPECT_EQ(ioctl_u32(fd, RELEASEINTERFACE, 0), 0);
  TAP_EXPECT_EQ(ioctl_u32(fd, CLAIMINTERFACE, 0), -EACCES);
  TAP_EXPECT_EQ(ioctl_u32(fd, LIMIT_RIGHTS, 0xffffffff), 0);
  TAP_EXPECT_EQ(ioctl_u32(fd, CLAIMINTERFACE, 0), -EACCES);
  TAP_EXPECT_EQ(ioctl(fd, IOCTL, &di), -EACCES);
  TAP_EXPECT_EQ(ioctl(fd, DETACH_AND_CLAIM, &dc2), -EACCES);  // nothing bound: a plain claim, outside the mask
  TAP_EXPECT_EQ(ioctl_value(fd, 0x55ff, 0), -ENOTTY);
  sys::close((int)fd);
}

// INQUIRY and a WRITE(10)/READ(10) round trip at LBA 100 through BULK.
void bulk_only() {
  long fd = open_stick();
  if (!TAP_EXPECT_GE(fd, 0)) return;
  static unsigned char inq[36];
  if (!bulk_command(fd, 1, INQUIRY, 6, inq, 36, true)) return;
  char vendor[25] = {};
  for (int i = 0; i < 24; i++) vendor[i] = (char)inq[8 + i];
  TAP_EXPECT_TRUE(text::starts(vendor, "QEMU    QEMU HARDDISK"));
  static unsigned char out[512], back[512];
  for (int i = 0; i < 512; i++) out[i] = (unsigned char)(i * 7 + 3);
  const unsigned char write10[10] = {0x2a, 0, 0, 0, 0, 100, 0, 0, 1, 0};
  const unsigned char read10[10] = {0x28, 0, 0, 0, 0, 100, 0, 0, 1, 0};
  if (!bulk_command(fd, 2, write10, 10, out, 512, false)) return;
  if (!bulk_command(fd, 3, read10, 10, back, 512, true)) return;
  bool same = true;
  for (int i = 0; i < 512; i++) same = same && back[i] == out[i];
  TAP_EXPECT_TRUE(same);
  // 32 KiB at LBA 200 each way as one URB (in 16 KiB scatter-gather pieces where the controller takes them).
  static unsigned char big_out[32768], big_back[32768];
  for (int i = 0; i < 32768; i++) big_out[i] = (unsigned char)(i / 512 + i * 13);
  const unsigned char write64[10] = {0x2a, 0, 0, 0, 0, 200, 0, 0, 64, 0};
  const unsigned char read64[10] = {0x28, 0, 0, 0, 0, 200, 0, 0, 64, 0};
  for (int dir = 0; dir < 2; dir++) {
    cbw c = make_cbw(4 + dir, 32768, dir == 1, dir ? read64 : write64, 10);
    bulk_transfer b = {ep_out, 31, 5000, c.bytes};
    TAP_EXPECT_EQ(ioctl(fd, BULK, &b), 31);
    static usb_urb data;
    data = {3, dir ? ep_in : ep_out, {}, 0, 0, dir ? big_back : big_out, 32768, 0, 0, 0, 0, 0, nullptr};
    TAP_EXPECT_EQ(ioctl(fd, SUBMITURB, &data), 0);
    usb_urb *got;
    TAP_EXPECT_EQ(ioctl(fd, REAPURB, &got), 0);
    TAP_EXPECT_EQ(data.status, 0);
    TAP_EXPECT_EQ(data.actual_length, 32768);
    unsigned char csw[13] = {};
    bulk_transfer st = {ep_in, 13, 5000, csw};
    TAP_EXPECT_EQ(ioctl(fd, BULK, &st), 13);
    TAP_EXPECT_TRUE(csw_ok(csw, 4 + dir));
  }
  bool big_same = true;
  for (int i = 0; i < 32768; i++) big_same = big_same && big_back[i] == big_out[i];
  TAP_EXPECT_TRUE(big_same);
  // The endpoint must be one of the device's; a zero-size endpoint 0 has no bulk pipe.
  bulk_transfer bad = {0x85, 4, 100, back};
  TAP_EXPECT_EQ(ioctl(fd, BULK, &bad), -ENOENT);
  bulk_transfer dir = {0x7f, 4, 100, back};
  TAP_EXPECT_EQ(ioctl(fd, BULK, &dir), -EINVAL);
  sys::close((int)fd);
}

long reap(long fd, bool wait, usb_urb **got) {
  *got = nullptr;
  return ioctl(fd, wait ? REAPURB : REAPURBNDELAY, got);
}

// INQUIRY as three URBs: the CBW from a program buffer, data and status
// into one mapped area; the mapping goes before the reap and stays until then.
void submit_and_reap() {
  long fd = open_stick();
  if (!TAP_EXPECT_GE(fd, 0)) return;
  usb_urb *got;
  TAP_EXPECT_EQ(reap(fd, false, &got), -EAGAIN);
  TAP_EXPECT_EQ(ioctl_value(fd, DISCARDURB, 0x1000), -EINVAL);
  for (int round = 0; round < 2; round++) {
    unsigned char *map = (unsigned char *)sys::call6(NR_MMAP2, 0, 8192, 3, 1, fd, 0);
    if (!TAP_EXPECT_TRUE((unsigned long)map < 0xfffff000ul)) return;
    for (int i = 0; i < 64; i++) map[1024 + i] = 0xee;
    cbw c = make_cbw(10 + round, 36, true, INQUIRY, 6);
    static usb_urb urbs[3];
    urbs[0] = {URB_BULK, ep_out, {}, 0, 0, c.bytes, 31, 0, 0, 0, 0, 0, (void *)0x100};
    urbs[1] = {URB_BULK, ep_in, {}, 0, 0, map + 1024, 36, 0, 0, 0, 0, 0, (void *)0x101};
    urbs[2] = {URB_BULK, ep_in, {}, 0, 0, map + 2048, 13, 0, 0, 0, 0, 0, (void *)0x102};
    // The stick answers IN only after a CBW: the CBW is reaped before the IN requests go.
    TAP_EXPECT_EQ(ioctl(fd, SUBMITURB, &urbs[0]), 0);
    TAP_EXPECT_EQ(reap(fd, true, &got), 0);
    TAP_EXPECT_TRUE(got == &urbs[0]);
    if (round == 0) TAP_EXPECT_TRUE(write_text("/sys/module/usbcore/parameters/usbfs_snoop", "1"));
    TAP_EXPECT_EQ(ioctl(fd, SUBMITURB, &urbs[1]), 0);
    TAP_EXPECT_EQ(ioctl(fd, SUBMITURB, &urbs[2]), 0);
    if (round == 1) TAP_EXPECT_EQ(sys::call(NR_MUNMAP, (long)map, 8192), 0);
    for (int i = 1; i < 3; i++) {
      TAP_EXPECT_EQ(reap(fd, true, &got), 0);
      TAP_EXPECT_TRUE(got == &urbs[i]);
    }
    if (round == 0) {
      write_text("/sys/module/usbcore/parameters/usbfs_snoop", "0");
      // IN data that came into the mapped area is dumped like any other (the INQUIRY's vendor).
      static char log[16384];
      long k = sys::open("/dev/kmsg", sys::O_RDONLY | 04000);
      bool dumped = false;
      for (;;) {
        long n = sys::read((int)k, log, sizeof(log) - 1);
        if (n <= 0) break;
        log[n] = 0;
        if (text::contains(log, "data: ") && text::contains(log, "51 45 4d 55 20 20 20 20")) dumped = true;
      }
      sys::close((int)k);
      TAP_EXPECT_TRUE(dumped);
    }
    TAP_EXPECT_EQ(urbs[0].status, 0);
    TAP_EXPECT_EQ(urbs[0].actual_length, 31);
    TAP_EXPECT_EQ(urbs[1].actual_length, 36);
    TAP_EXPECT_EQ(urbs[2].actual_length, 13);
    if (round == 0) {
      TAP_EXPECT_EQ(map[1024 + 8], 'Q');
      TAP_EXPECT_EQ(map[1024 + 36], 0xee);  // nothing past the data
      TAP_EXPECT_TRUE(csw_ok(map + 2048, 10));
      TAP_EXPECT_EQ(sys::call(NR_MUNMAP, (long)map, 8192), 0);
    }
  }
  // A buffer starting in the area must end there.
  unsigned char *map = (unsigned char *)sys::call6(NR_MMAP2, 0, 4096, 3, 1, fd, 0);
  usb_urb over = {URB_BULK, ep_in, {}, 0, 0, map + 4000, 200, 0, 0, 0, 0, 0, nullptr};
  TAP_EXPECT_EQ(ioctl(fd, SUBMITURB, &over), -EINVAL);
  // Flags, types, lengths.
  static unsigned char buf[64];
  struct {
    unsigned char type, ep;
    unsigned int flags;
    void *buffer;
    int length;
    long want;
  } const refused[] = {
      {URB_BULK, ep_in, 0x100, buf, 13, -EINVAL},        // an unknown flag
      {URB_BULK, ep_in, 0x02, buf, 13, -EINVAL},         // next-frame on a bulk URB
      {URB_BULK, ep_in, 0, nullptr, 13, -EINVAL},        // a length without a buffer
      {URB_BULK, ep_in, 0, buf, -1, -EINVAL},            // a negative length
      {URB_BULK, 0x83, 0, buf, 13, -ENOENT},             // no such endpoint
      {1, ep_in, 0, buf, 13, -EINVAL},                   // interrupt on a bulk endpoint
      {0, ep_in, 0, buf, 13, -EINVAL},                   // isochronous without packets
      {URB_CONTROL, 0, 0, buf, 7, -EINVAL},              // shorter than a setup packet
      {URB_BULK, ep_in, 0, (void *)0xc0000000, 13, -14}, // not the program's memory
  };
  for (const auto &r : refused) {
    usb_urb u = {r.type, r.ep, {}, 0, r.flags, r.buffer, r.length, 0, 0, 0, 0, 0, nullptr};
    TAP_EXPECT_EQ(ioctl(fd, SUBMITURB, &u), r.want);
  }
  // wLength beyond the buffer.
  unsigned char setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  usb_urb ctl = {URB_CONTROL, 0, {}, 0, 0, setup, 8, 0, 0, 0, 0, 0, nullptr};
  TAP_EXPECT_EQ(ioctl(fd, SUBMITURB, &ctl), -EINVAL);
  sys::close((int)fd);
}

// A control URB asking IN with no data runs on the OUT pipe (the snooped
// line says which), and the completion signal carries the user URB's
// address (not its user context).
void control_urb_and_signal() {
  long fd = open_stick();
  if (!TAP_EXPECT_GE(fd, 0)) return;
  TAP_EXPECT_TRUE(write_text("/sys/module/usbcore/parameters/usbfs_snoop", "1"));
  unsigned long long set = 1ULL << (SIGUSR1 - 1);
  sys::call(NR_RT_SIGPROCMASK, 0, (long)&set, 0, 8);
  static unsigned char setup[8] = {0x80, 0, 0, 0, 0, 0, 0, 0};  // GET_STATUS, wLength 0
  static usb_urb u;
  u = {URB_CONTROL, 0x80, {}, 0, 0, setup, 8, 0, 0, 0, 0, SIGUSR1, (void *)0x5a5a};
  TAP_EXPECT_EQ(ioctl(fd, SUBMITURB, &u), 0);
  int info[32] = {};
  struct { long long s, ns; } t = {5, 0};
  TAP_EXPECT_EQ(sys::call(NR_RT_SIGTIMEDWAIT, (long)&set, (long)info, (long)&t, 8), SIGUSR1);
  TAP_EXPECT_EQ(info[1], 0);           // the URB's status as the error number
  TAP_EXPECT_EQ(info[2], SI_ASYNCIO);
  TAP_EXPECT_EQ(info[5], (int)(unsigned long)&u);  // the user URB's address
  // A completed request makes the file writable for poll.
  struct { int fd; short events, revents; } pfd = {(int)fd, 0x104, 0};
  TAP_EXPECT_EQ(sys::call(NR_POLL, (long)&pfd, 1, 0), 1);
  TAP_EXPECT_EQ(pfd.revents, 0x104);
  usb_urb *got;
  // A reap is a use of the file: its access time moves past the submission's modification time.
  pause_ms(50);
  TAP_EXPECT_EQ(reap(fd, true, &got), 0);
  TAP_EXPECT_TRUE(got == &u);
  static unsigned char stx[256];
  TAP_EXPECT_EQ(sys::call(NR_STATX, fd, (long)"", 0x1000, 0xfff, (long)stx), 0);
  long long asec, msec;
  unsigned int ansec, mnsec;
  __builtin_memcpy(&asec, stx + 64, 8);
  __builtin_memcpy(&ansec, stx + 72, 4);
  __builtin_memcpy(&msec, stx + 112, 8);
  __builtin_memcpy(&mnsec, stx + 120, 4);
  TAP_EXPECT_TRUE(asec > msec || (asec == msec && ansec > mnsec));
  TAP_EXPECT_EQ(u.status, 0);
  TAP_EXPECT_EQ(u.actual_length, 0);
  // The device descriptor a CONTROL reads is dumped with the snooped lines.
  unsigned char desc[18] = {};
  ctrl_transfer c = {0x80, 6, 0x0100, 0, 18, 1000, desc};
  TAP_EXPECT_EQ(ioctl(fd, CONTROL, &c), 18);
  write_text("/sys/module/usbcore/parameters/usbfs_snoop", "0");
  // The kernel log's snooped submission names the pipe.
  static char log[16384];
  long k = sys::open("/dev/kmsg", sys::O_RDONLY | 04000);
  bool out_pipe = false, in_pipe = false, dump_info = false, dump_other = false;
  for (;;) {
    long n = sys::read((int)k, log, sizeof(log) - 1);
    if (n <= 0) break;
    log[n] = 0;
    if (text::contains(log, ", ep0 ctrl-out, length 0")) out_pipe = true;
    if (text::contains(log, ", ep0 ctrl-in, length 0")) in_pipe = true;
    // Each record starts with its level: 6 is information.
    if (text::contains(log, "data: 12 01")) (log[0] == '6' && log[1] == ',' ? dump_info : dump_other) = true;
  }
  sys::close((int)k);
  TAP_EXPECT_TRUE(out_pipe);
  TAP_EXPECT_TRUE(!in_pipe);
  TAP_EXPECT_TRUE(dump_info);
  TAP_EXPECT_TRUE(!dump_other);
  sys::close((int)fd);
}

// A bulk IN that must not be short fails (-121) on the INQUIRY's 36
// bytes: later continuations on that endpoint are refused with -121 until
// a request without the flag starts a new transfer (here the CSW).
void bulk_continuation() {
  long fd = open_stick();
  if (!TAP_EXPECT_GE(fd, 0)) return;
  cbw c = make_cbw(20, 36, true, INQUIRY, 6);
  bulk_transfer b = {ep_out, 31, 5000, c.bytes};
  TAP_EXPECT_EQ(ioctl(fd, BULK, &b), 31);
  static unsigned char buf[512];
  static usb_urb first, cont, fresh;
  first = {URB_BULK, ep_in, {}, 0, 0x01, buf, 512, 0, 0, 0, 0, 0, nullptr};
  TAP_EXPECT_EQ(ioctl(fd, SUBMITURB, &first), 0);
  usb_urb *got;
  TAP_EXPECT_EQ(reap(fd, true, &got), 0);
  TAP_EXPECT_EQ(first.status, -EREMOTEIO);
  TAP_EXPECT_EQ(first.actual_length, 36);
  TAP_EXPECT_EQ(buf[8], 'Q');
  cont = {URB_BULK, ep_in, {}, 0, URB_CONTINUATION, buf, 512, 0, 0, 0, 0, 0, nullptr};
  TAP_EXPECT_EQ(ioctl(fd, SUBMITURB, &cont), -EREMOTEIO);
  TAP_EXPECT_EQ(ioctl(fd, SUBMITURB, &cont), -EREMOTEIO);
  fresh = {URB_BULK, ep_in, {}, 0, 0, buf, 13, 0, 0, 0, 0, 0, nullptr};
  TAP_EXPECT_EQ(ioctl(fd, SUBMITURB, &fresh), 0);
  TAP_EXPECT_EQ(reap(fd, true, &got), 0);
  TAP_EXPECT_EQ(fresh.status, 0);
  TAP_EXPECT_EQ(fresh.actual_length, 13);
  TAP_EXPECT_TRUE(csw_ok(buf, 20));
  TAP_EXPECT_EQ(reap(fd, false, &got), -EAGAIN);
  sys::close((int)fd);
}

// "usbfs_memory_mb" 1: a 2 MiB transfer is refused before anything moves.
void memory_limit() {
  long fd = open_stick();
  if (!TAP_EXPECT_GE(fd, 0)) return;
  static unsigned char big[2 << 20];
  TAP_EXPECT_TRUE(write_text("/sys/module/usbcore/parameters/usbfs_memory_mb", "1"));
  bulk_transfer b = {ep_in, sizeof(big), 100, big};
  TAP_EXPECT_EQ(ioctl(fd, BULK, &b), -ENOMEM);
  usb_urb u = {URB_BULK, ep_in, {}, 0, 0, big, sizeof(big), 0, 0, 0, 0, 0, nullptr};
  TAP_EXPECT_EQ(ioctl(fd, SUBMITURB, &u), -ENOMEM);
  long m = sys::call6(NR_MMAP2, 0, 1 << 20, 3, 1, fd, 0);
  TAP_EXPECT_EQ(m, -ENOMEM);
  TAP_EXPECT_TRUE(write_text("/sys/module/usbcore/parameters/usbfs_memory_mb", "16"));
  m = sys::call6(NR_MMAP2, 0, 1 << 16, 3, 1, fd, 0);
  TAP_EXPECT_TRUE((unsigned long)m < 0xfffff000ul);
  sys::close((int)fd);
}

// The connection records against sysfs, and the capabilities.
void connection() {
  long fd = open_stick();
  if (!TAP_EXPECT_GE(fd, 0)) return;
  connect_info ci = {};
  TAP_EXPECT_EQ(ioctl(fd, CONNECTINFO, &ci), 0);
  TAP_EXPECT_EQ(ci.devnum, devnum);
  TAP_EXPECT_EQ(ci.slow, 0);
  connect_info_full full = {};
  TAP_EXPECT_EQ(ioctl(fd, connectinfo_full(sizeof(full)), &full), 0);
  TAP_EXPECT_EQ(full.size, 24u);
  TAP_EXPECT_EQ(full.busnum, busnum);
  TAP_EXPECT_EQ(full.devnum, devnum);
  TAP_EXPECT_EQ(full.speed, speed_code);
  TAP_EXPECT_EQ(full.num_ports, 1);
  TAP_EXPECT_EQ(full.ports[0], 1);
  // Copied only up to the size in the command; below 4 refused.
  connect_info_full part = {};
  part.devnum = 77;
  TAP_EXPECT_EQ(ioctl(fd, connectinfo_full(8), &part), 0);
  TAP_EXPECT_EQ(part.busnum, busnum);
  TAP_EXPECT_EQ(part.devnum, 77u);
  TAP_EXPECT_EQ(ioctl(fd, connectinfo_full(3), &part), -EINVAL);
  TAP_EXPECT_EQ(ioctl_value(fd, GETSPEED, 0), (long)speed_code);
  TAP_EXPECT_GT(speed_code, 0);
  unsigned int caps = 0;
  TAP_EXPECT_EQ(ioctl(fd, GETCAPS, &caps), 0);
  TAP_EXPECT_EQ(caps & 0xf5u, 0xf5u);  // all but the controller's two
  sys::close((int)fd);
}

// The stick's root hub through its own node: the hub driver's port
// information through IOCTL (copied back), and port claims.
void root_hub_ports() {
  char path[64], dev[32];
  tap::format(path, sizeof(path), "/sys/bus/usb/devices/usb%lu/dev", busnum);
  if (!TAP_EXPECT_GT(text::slurp(path, dev, sizeof(dev)), 0)) return;
  const char *p = dev;
  unsigned long major = parse_num(p);
  if (*p == ':') p++;
  unsigned long minor = parse_num(p);
  sys::call(NR_MKNOD, (long)"/dev/usbroot", 0020600, (long)((minor & 0xff) | (major << 8)));
  long fd = sys::open("/dev/usbroot", sys::O_RDWR);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  unsigned char info[128];
  for (auto &b : info) b = 0xff;
  driver_ioctl portinfo = {0, (int)0x80805513, info};
  TAP_EXPECT_EQ(ioctl(fd, IOCTL, &portinfo), 4 + (busnum == 1 && speed_code == 3 ? 2 : 0) + 1);  // the bytes
  TAP_EXPECT_EQ(info[0], 4 + (busnum == 1 && speed_code == 3 ? 2 : 0));  // EHCI's 6 ports, xHCI's 4
  TAP_EXPECT_EQ(info[1], devnum);  // the stick on port 1
  driver_ioctl other = {0, 0x5533, nullptr};
  TAP_EXPECT_TRUE(ioctl(fd, IOCTL, &other) < 0);
  constexpr unsigned long CLAIM_PORT = 0x80045518, RELEASE_PORT = 0x80045519;
  const struct {
    unsigned long cmd;
    unsigned int port;
    long want;
  } steps[] = {
      {CLAIM_PORT, 2, 0}, {CLAIM_PORT, 2, -EBUSY}, {CLAIM_PORT, 0, -EINVAL}, {CLAIM_PORT, 99, -EINVAL},
      {RELEASE_PORT, 2, 0}, {RELEASE_PORT, 2, -ENOENT}, {CLAIM_PORT, 3, 0},
  };
  for (const auto &s : steps) TAP_EXPECT_EQ(ioctl_u32(fd, s.cmd, s.port), s.want);
  // Closing the file gives its ports back.
  sys::close((int)fd);
  fd = sys::open("/dev/usbroot", sys::O_RDWR);
  TAP_EXPECT_EQ(ioctl_u32(fd, CLAIM_PORT, 3), 0);
  sys::close((int)fd);
}

// The runner unplugs the stick: the disconnect signal arrives with -32's
// number, completed requests are still reaped, then -19; the rest is -19.
void unplug() {
  if (!unplug_boot) return;
  long fd = open_stick();
  if (!TAP_EXPECT_GE(fd, 0)) return;
  unsigned long long set = 1ULL << (SIGUSR2 - 1);
  sys::call(NR_RT_SIGPROCMASK, 0, (long)&set, 0, 8);
  disc_signal ds = {SIGUSR2, (void *)0x77};
  TAP_EXPECT_EQ(ioctl(fd, DISCSIGNAL, &ds), 0);
  static unsigned char inq[36];
  cbw c = make_cbw(30, 36, true, INQUIRY, 6);
  static usb_urb done, pending;
  done = {URB_BULK, ep_out, {}, 0, 0, c.bytes, 31, 0, 0, 0, 0, 0, nullptr};
  TAP_EXPECT_EQ(ioctl(fd, SUBMITURB, &done), 0);
  pause_ms(200);
  // Never answered: the stick waits for nothing more on the OUT endpoint.
  pending = {URB_BULK, ep_out, {}, 0, 0, inq, 31, 0, 0, 0, 0, 0, nullptr};
  TAP_EXPECT_EQ(ioctl(fd, SUBMITURB, &pending), 0);
  sys::print("usbfs: unplug now\n");
  int info[32] = {};
  struct { long long s, ns; } t = {20, 0};
  TAP_EXPECT_EQ(sys::call(NR_RT_SIGTIMEDWAIT, (long)&set, (long)info, (long)&t, 8), SIGUSR2);
  TAP_EXPECT_EQ(info[1], EPIPE);
  TAP_EXPECT_EQ(info[5], 0x77);
  usb_urb *got;
  TAP_EXPECT_EQ(reap(fd, false, &got), 0);
  TAP_EXPECT_TRUE(got == &done);
  TAP_EXPECT_EQ(done.status, 0);
  TAP_EXPECT_EQ(reap(fd, false, &got), 0);
  TAP_EXPECT_TRUE(got == &pending);
  TAP_EXPECT_TRUE(pending.status < 0);
  TAP_EXPECT_EQ(reap(fd, false, &got), -ENODEV);
  TAP_EXPECT_EQ(reap(fd, true, &got), -ENODEV);
  TAP_EXPECT_EQ(ioctl_value(fd, GETSPEED, 0), -ENODEV);
  unsigned char b[4];
  TAP_EXPECT_EQ(sys::read((int)fd, b, 4), -ENODEV);
  sys::close((int)fd);
  (void)EINTR;
}

// QEMU's usb-audio: its streaming interface's altsetting with an
// isochronous OUT endpoint selected by SETINTERFACE, eight packets sent as
// one URB (each sent whole), the refused packet records, the altsetting back to 0.
void isochronous_out() {
  long fd = open_stick();
  if (!TAP_EXPECT_GE(fd, 0)) return;
  static unsigned char d[1024];
  long n = sys::read((int)fd, d, sizeof(d));
  TAP_EXPECT_GT(n, 18);
  unsigned int ifnum = 0, alt = 0, ep = 0, maxp = 0, cur_if = 0, cur_alt = 0;
  bool streaming = false;
  for (long i = 18; i + 1 < n && d[i]; i += d[i]) {
    if (d[i + 1] == 4) {
      cur_if = d[i + 2];
      cur_alt = d[i + 3];
      streaming = d[i + 5] == 1 && d[i + 6] == 2;
    } else if (d[i + 1] == 5 && streaming && (d[i + 3] & 3) == 1 && !ep) {
      ifnum = cur_if;
      alt = cur_alt;
      ep = d[i + 2];
      maxp = (unsigned int)(d[i + 4] | (d[i + 5] & 7) << 8);
    }
  }
  if (!TAP_EXPECT_GT(ep, 0)) return;
  TAP_EXPECT_EQ(ep & 0x80, 0);
  unsigned int sel[2] = {ifnum, 9};
  TAP_EXPECT_EQ(ioctl(fd, 0x80085504, sel), -EINVAL);
  sel[1] = alt;
  TAP_EXPECT_EQ(ioctl(fd, 0x80085504, sel), 0);
  struct iso_urb {
    usb_urb u;
    unsigned int packets[129][3];
  };
  static iso_urb iso;
  static unsigned char samples[8 * 1024];
  for (unsigned int i = 0; i < sizeof(samples); i++) samples[i] = (unsigned char)i;
  iso.u = {0, (unsigned char)ep, {}, 0, 0x02, samples, 0, 0, 0, 8, 0, 0, nullptr};
  for (int i = 0; i < 8; i++) {
    iso.packets[i][0] = maxp;
    iso.packets[i][1] = 0xdead;
    iso.packets[i][2] = 0xdead;
  }
  TAP_EXPECT_EQ(ioctl(fd, SUBMITURB, &iso), 0);
  usb_urb *got;
  TAP_EXPECT_EQ(reap(fd, true, &got), 0);
  TAP_EXPECT_TRUE(got == &iso.u);
  TAP_EXPECT_EQ(iso.u.status, 0);
  TAP_EXPECT_EQ(iso.u.actual_length, (long)(8 * maxp));
  for (int i = 0; i < 8; i++) {
    TAP_EXPECT_EQ(iso.packets[i][1], maxp);
    TAP_EXPECT_EQ(iso.packets[i][2], 0u);
  }
  // 129 packets, a packet above 98304 bytes, the flag bulk URBs may not carry.
  iso.u.number_of_packets = 129;
  TAP_EXPECT_EQ(ioctl(fd, SUBMITURB, &iso), -EINVAL);
  iso.u.number_of_packets = 1;
  iso.packets[0][0] = 98305;
  TAP_EXPECT_EQ(ioctl(fd, SUBMITURB, &iso), -EINVAL);
  sel[1] = 0;
  TAP_EXPECT_EQ(ioctl(fd, 0x80085504, sel), 0);
  sys::close((int)fd);
}

// QEMU's usb-uas on xHCI's SuperSpeed bus: the UAS altsetting selected,
// streams allocated on its bulk endpoints and freed, the refused records.
void uas_streams() {
  long fd = open_stick();
  if (!TAP_EXPECT_GE(fd, 0)) return;
  static unsigned char d[1024];
  long n = sys::read((int)fd, d, sizeof(d));
  TAP_EXPECT_GT(n, 18);
  unsigned int ifnum = 0, alt = 0, cur_if = 0, cur_alt = 0;
  bool uas = false, found = false;
  unsigned char eps[4] = {};
  int neps = 0;
  for (long i = 18; i + 1 < n && d[i]; i += d[i]) {
    if (d[i + 1] == 4) {
      cur_if = d[i + 2];
      cur_alt = d[i + 3];
      uas = d[i + 5] == 8 && d[i + 7] == 0x62;  // mass storage, the UAS protocol
      if (uas && !found) {
        found = true;
        ifnum = cur_if;
        alt = cur_alt;
      }
    } else if (d[i + 1] == 5 && uas && cur_alt == alt && (d[i + 3] & 3) == 2 && neps < 4) {
      eps[neps++] = d[i + 2];
    }
  }
  if (!TAP_EXPECT_TRUE(found)) return;
  TAP_EXPECT_EQ(neps, 4);
  unsigned int sel[2] = {ifnum, alt};
  TAP_EXPECT_EQ(ioctl(fd, 0x80085504, sel), 0);
  struct {
    unsigned int num_streams, num_eps;
    unsigned char eps[4];
  } st = {16, 2, {eps[1], eps[2], 0, 0}};  // the data endpoints, IN and OUT
  struct {
    unsigned int streams, count;
    long want;
  } const refused[] = {{1, 2, -EINVAL}, {65537, 2, -EINVAL}, {16, 0, -EINVAL}, {16, 31, -EINVAL}};
  for (const auto &r : refused) {
    auto bad = st;
    bad.num_streams = r.streams;
    bad.num_eps = r.count;
    TAP_EXPECT_EQ(ioctl(fd, 0x8008551c, &bad), r.want);
  }
  auto missing = st;
  missing.eps[1] = 0x8f;
  TAP_EXPECT_EQ(ioctl(fd, 0x8008551c, &missing), -EINVAL);  // no such endpoint
  TAP_EXPECT_GE(ioctl(fd, 0x8008551c, &st), 2);
  TAP_EXPECT_EQ(ioctl(fd, 0x8008551c, &st), -EINVAL);  // streams are there already
  TAP_EXPECT_EQ(ioctl(fd, 0x8008551d, &st), 0);
  TAP_EXPECT_EQ(ioctl(fd, 0x8008551d, &st), -EINVAL);  // and gone
  sys::close((int)fd);
}

const tap::test_case uas_cases[] = {
    {"uas_streams", uas_streams},
};

const tap::test_case audio_cases[] = {
    {"isochronous_out", isochronous_out},
};

const tap::test_case cases[] = {
    {"descriptors", descriptors},
    {"control_transfers", control_transfers},
    {"claims", claims},
    {"bulk_only", bulk_only},
    {"submit_and_reap", submit_and_reap},
    {"control_urb_and_signal", control_urb_and_signal},
    {"bulk_continuation", bulk_continuation},
    {"memory_limit", memory_limit},
    {"connection", connection},
    {"root_hub_ports", root_hub_ports},
    {"unplug", unplug},
};

}  // namespace

int main() {
  setup();
  if (audio_boot) tap::run("usbfs", audio_cases, sizeof(audio_cases) / sizeof(audio_cases[0]));
  if (uas_boot) tap::run("usbfs", uas_cases, sizeof(uas_cases) / sizeof(uas_cases[0]));
  tap::run("usbfs", cases, sizeof(cases) / sizeof(cases[0]));
}
