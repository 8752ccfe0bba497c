// The Geode-class watchdogs on register models: the timeouts each driver
// accepts and what reaches its registers, including the mends (an SC1200
// timeout below a minute arms one minute instead of writing the stop value
// 0; an SCx200 margin above 2047 s is refused instead of reloading 0; the
// parameters are clamped to what the registers hold), magic close and the
// unsupported options ioctl of the SCx200, and the SC1200's start-up on a
// PnP device: the PnP driver goes and the pair at its port is claimed.
#include "nolvo/kernel.h"
#include "nolvo/cs5535.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/ioport.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/miscdevice.h"
#include "nolvo/pnp.h"
#include "nolvo/reboot.h"
#include "nolvo/string.h"
#include "nolvo/x86/iosf_mbi.h"
#include "../geode_wdt_internal.h"

namespace {

// User address at which the cases ask for their memory window. Integers for ioctls sit at offset 0
// and text for writes at offset 64.
constexpr unsigned long UADDR = 0x30000000;

// MFGPT: the last value written to each register of timer 0 at 0x6100.
u16 mfgpt_regs[4];
u16 mfgpt_in16(u16) { return 0; }
void mfgpt_out16(u16 v, u16 port) {
  // Turns a word port into an index: 0x6102 is entry 1, comparator 2, and 0x6106 is entry 3, the
  // setup register. Writes to other ports are dropped.
  if (port >= 0x6100 && port < 0x6108) mfgpt_regs[(port - 0x6100) / 2] = v;
}
void no_msr(u32, u32 *lo, u32 *hi) { *lo = *hi = 0; }
void no_wrmsr(u32, u32, u32) {}
const struct cs5535_access mfgpt_model = {mfgpt_in16, mfgpt_out16, no_msr, no_wrmsr};

// SC1200: index/data pair at 0x2e with the registers 0-7.
u8 sc_regs[8];
// The register selected last through 0x2e. Accesses mask it with 7 to stay inside the array, and
// the driver's delay writes to 0x80 match neither port and are ignored.
u8 sc_index;
u8 sc_inb(u16 port) { return port == 0x2f ? sc_regs[sc_index & 7] : 0; }
void sc_outb(u8 v, u16 port) {
  if (port == 0x2e) sc_index = v;
  else if (port == 0x2f) sc_regs[sc_index & 7] = v;
}
const struct sc1200wdt_port_ops sc_model = {sc_inb, sc_outb};

// SCx200: count-down and configuration words, status byte.
u16 scx_wdto, scx_cnfg;
u8 scx_sts;
// The ports are fixed, so a case using this model has to set scx200_cb_base to 0x9000.
void scx_outw(u16 v, u16 port) {
  if (port == 0x9000) scx_wdto = v;
  else if (port == 0x9002) scx_cnfg = v;
}
void scx_outb(u8 v, u16 port) {
  if (port == 0x9004) scx_sts = v;
}
const struct scx200_wdt_port_ops scx_model = {scx_outw, scx_outb};

// One user-space int serves as both argument and result. After a refused SETTIMEOUT it still holds
// the input, so *out tells something about the driver only when the call succeeded.
long ioctl_int(const struct file_ops *ops, ktest_user_window &w, unsigned int cmd, int value, int *out) {
  w.obj<int>(0) = value;
  struct file f = {};
  long r = ops->ioctl(&f, cmd, w.user(0));
  *out = w.obj<int>(0);
  return r;
}

// Passes the text without its terminating null, so a one-letter string is a write of length 1;
// returns what the driver's write returned.
ssize_t write_text(const struct file_ops *ops, ktest_user_window &w, const char *text) {
  memcpy(&w.obj<char>(64), text, strlen(text));
  struct file f = {};
  loff_t pos = 0;
  return ops->write(&f, (const char *)w.user(64), strlen(text), &pos);
}

// A PnP protocol of the case's own for the chip's "NSC0800" device.
struct pnp_bus_protocol sc_protocol = {
    .protocol_list = {}, .name = "sc1200wdt test", .get = nullptr, .set = nullptr, .disable = nullptr,
    .can_wakeup = nullptr, .suspend = nullptr, .resume = nullptr, .number = 0, .dev = {}, .cards = {},
    .devices = {},
};

// Searches the resource tree for an entry that begins exactly at start, going down into a range
// that begins lower and covers it. Looking for 0x2e enters a parent 0x00-0xff and returns its
// child 0x2e-0x2f. Gives null if no entry begins there.
struct resource *find_region(struct resource *root, resource_size_t start) {
  for (struct resource *r = root->child; r; r = r->sibling) {
    if (r->start == start) return r;
    if (r->start < start && r->end >= start) return find_region(r, start);
  }
  return nullptr;
}

}  // namespace

static void t_sc1200wdt_pnp_start_up(struct ktest *t) {
  // The driver's state is global, so the port operations, the port and the PnP switch are saved
  // here and put back before the checks.
  const struct sc1200wdt_port_ops *saved = sc1200wdt_ports;
  int saved_io = sc1200wdt_io, saved_isapnp = sc1200wdt_isapnp;
  sc1200wdt_ports = &sc_model;
  memset(sc_regs, 0, sizeof(sc_regs));
  sc_regs[4] = 0x0e;  // the chip's power-management block
  KT_ASSERT_EQ(t, pnp_protocol_register(&sc_protocol), 0);
  struct pnp_device *dev = pnp_device_alloc(&sc_protocol, 0, "NSC0800");
  KT_ASSERT_TRUE(t, dev != nullptr);
  // The protocol has no callbacks to read or set resources, so the port range is added by hand and
  // the device is marked active.
  dev->capabilities = PNP_READ;
  strscpy(dev->name, "SC1200 watchdog", sizeof(dev->name));
  pnp_resource_add_io(dev, 0x2e, 0x2f, 0);
  dev->active = 1;
  KT_ASSERT_EQ(t, pnp_device_add(dev), 0);

  // With no port given and PnP on, the probe is the only source from which start-up can learn
  // 0x2e.
  sc1200wdt_io = -1;
  sc1200wdt_isapnp = 1;
  ktest_capture_buffer<1024> cap;
  cap.start();
  int ret = sc1200wdt_start_up();
  cap.stop();
  // The outcome is copied into locals now, because the clean-up below changes it; the checks then
  // run on the copies with everything already undone.
  bool bound = dev->driver != nullptr;
  struct resource *r = find_region(&ioport_resource, 0x2e);
  bool claimed = r && r->end == 0x2f && !strcmp(r->name, "sc1200wdt");
  int isapnp_after = sc1200wdt_isapnp;
  // A failed start-up has undone its own registrations, so only a successful one is taken down
  // here.
  if (!ret) {
    misc_deregister(&sc1200wdt_miscdev);
    unregister_reboot_notifier(&sc1200wdt_notifier);
    // With no driver bound, the claim on the ports is the one start-up made itself, and it has to
    // be released by hand.
    if (!bound) release_region(0x2e, 2);
  }
  // The device was added by this case, so it is unlinked from both PnP lists under their lock
  // before it is unregistered.
  mutex_lock(&pnp_lock);
  list_del(&dev->global_list);
  list_del(&dev->protocol_list);
  mutex_unlock(&pnp_lock);
  device_unregister(&dev->dev);  // a bound driver's removal releases its range
  pnp_protocol_unregister(&sc_protocol);
  sc1200wdt_ports = saved;
  sc1200wdt_io = saved_io;
  sc1200wdt_isapnp = saved_isapnp;

  KT_EXPECT_EQ(t, ret, 0);
  // Shows that the port came from the PnP probe; the 2 is the length of the range 0x2e-0x2f.
  KT_EXPECT_TRUE(t, cap.has("sc1200wdt: PnP device found at io port 0x2e/2"));
  KT_EXPECT_FALSE(t, bound);  // the PnP driver is gone again
  KT_EXPECT_TRUE(t, claimed);
  KT_EXPECT_EQ(t, isapnp_after, 0);
  // After the clean-up no claim on the port may remain, neither the probe's nor start-up's.
  KT_EXPECT_TRUE(t, find_region(&ioport_resource, 0x2e) == nullptr);
}

static void t_geodewdt(struct ktest *t) {
  ktest_user_window w(t, UADDR);
  KT_ASSERT_TRUE(t, (bool)w);
  // The base 0x6100 and timer number 0 match the window that the register model records.
  static struct cs5535_mfgpt_chip chip = {0, 0x6100, nullptr, true};
  static struct cs5535_mfgpt_timer timer = {&chip, 0};
  const struct cs5535_access *saved_io = cs5535_io;
  struct cs5535_mfgpt_timer *saved_timer = geodewdt_timer;
  cs5535_io = &mfgpt_model;
  geodewdt_timer = &timer;
  int out;
  // The operations are called without an open, since the ioctl handler does not look at the open
  // bit. The two refused values lie just outside 1-131.
  KT_EXPECT_EQ(t, ioctl_int(&geodewdt_fops, w, WDIOC_SETTIMEOUT, 132, &out), -EINVAL);
  KT_EXPECT_EQ(t, ioctl_int(&geodewdt_fops, w, WDIOC_SETTIMEOUT, 0, &out), -EINVAL);
  KT_EXPECT_EQ(t, ioctl_int(&geodewdt_fops, w, WDIOC_SETTIMEOUT, 131, &out), 0);
  KT_EXPECT_EQ(t, out, 131);
  // 131 s times 500 ticks, the largest timeout that still fits 16 bits.
  KT_EXPECT_EQ(t, mfgpt_regs[1], 65500);  // comparator 2
  KT_EXPECT_EQ(t, mfgpt_regs[3], 0x8000);  // counting
  // No flag set is an error; the disable flag then clears the setup register that the accepted
  // timeout had left at 0x8000.
  KT_EXPECT_EQ(t, ioctl_int(&geodewdt_fops, w, WDIOC_SETOPTIONS, 0, &out), -EINVAL);
  KT_EXPECT_EQ(t, ioctl_int(&geodewdt_fops, w, WDIOC_SETOPTIONS, WDIOS_DISABLECARD, &out), 0);
  KT_EXPECT_EQ(t, mfgpt_regs[3], 0);
  // Covers both edges of the range and values beyond them; those inside come back unchanged.
  static const struct {
    int in, out;
  } clamp[] = {{0, 1}, {-3, 1}, {1, 1}, {60, 60}, {131, 131}, {132, 131}, {1000, 131}};
  for (const auto &c : clamp) KT_EXPECT_EQ(t, geodewdt_clamp_parameter(c.in), c.out);
  geodewdt_timer = saved_timer;
  cs5535_io = saved_io;
}

static void t_sc1200wdt(struct ktest *t) {
  ktest_user_window w(t, UADDR);
  KT_ASSERT_TRUE(t, (bool)w);
  const struct sc1200wdt_port_ops *saved = sc1200wdt_ports;
  int saved_io = sc1200wdt_io, saved_timeout = sc1200wdt_timeout;
  sc1200wdt_ports = &sc_model;
  sc1200wdt_io = 0x2e;
  memset(sc_regs, 0, sizeof(sc_regs));

  // A zero parameter would open a stopped watchdog: it arms one minute.
  sc1200wdt_timeout = 0;
  struct inode inode = {};
  struct file file = {};
  KT_ASSERT_EQ(t, sc1200wdt_fops.open(&inode, &file), 0);
  KT_EXPECT_EQ(t, sc_regs[5], 1);
  // Opening sets the four trigger bits in WDCF, which the model held as 0.
  KT_EXPECT_EQ(t, sc_regs[6] & 0x0f, 0x0f);
  struct file second = {};
  // The first open still holds the flag, so a second one is refused.
  KT_EXPECT_EQ(t, sc1200wdt_fops.open(&inode, &second), -EBUSY);

  // The register column is the minutes expected after each call. The rows depend on their order:
  // the refused ones at the end must leave the 255 set by the 15359 s row, which is reported as
  // 255 * 60 = 15300.
  static const struct {
    int seconds;
    long ret;
    int reg, reported;
  } rows[] = {
      {59, 0, 1, 60},      {1, 0, 1, 60},        {60, 0, 1, 60},         {119, 0, 1, 60},
      {120, 0, 2, 120},    {15359, 0, 255, 15300}, {15360, -EINVAL, 255, 0}, {0, -EINVAL, 255, 0},
      {-60, -EINVAL, 255, 0},
  };
  for (const auto &r : rows) {
    int out;
    KT_EXPECT_EQ(t, ioctl_int(&sc1200wdt_fops, w, WDIOC_SETTIMEOUT, r.seconds, &out), r.ret);
    KT_EXPECT_EQ(t, (int)sc_regs[5], r.reg);
    if (!r.ret) KT_EXPECT_EQ(t, out, r.reported);
  }
  // Magic close stops it (0 minutes); without it the close pings.
  KT_EXPECT_EQ(t, write_text(&sc1200wdt_fops, w, "x"), 1);
  KT_EXPECT_EQ(t, sc1200wdt_fops.release(&inode, &file), 0);
  // The close without 'V' wrote the timeout again, still 255 from the table above.
  KT_EXPECT_EQ(t, sc_regs[5], 255);
  // Succeeds only because the previous release cleared the open flag, even though it left the
  // watchdog armed.
  KT_ASSERT_EQ(t, sc1200wdt_fops.open(&inode, &file), 0);
  KT_EXPECT_EQ(t, write_text(&sc1200wdt_fops, w, "V"), 1);
  KT_EXPECT_EQ(t, sc1200wdt_fops.release(&inode, &file), 0);
  KT_EXPECT_EQ(t, sc_regs[5], 0);

  static const struct {
    int in, out;
  } clamp[] = {{0, 1}, {-1, 1}, {1, 1}, {255, 255}, {256, 255}};
  for (const auto &c : clamp) KT_EXPECT_EQ(t, sc1200wdt_clamp_parameter(c.in), c.out);
  sc1200wdt_ports = saved;
  sc1200wdt_io = saved_io;
  sc1200wdt_timeout = saved_timeout;
}

static void t_scx200_wdt(struct ktest *t) {
  ktest_user_window w(t, UADDR);
  KT_ASSERT_TRUE(t, (bool)w);
  const struct scx200_wdt_port_ops *saved = scx200_wdt_ports;
  unsigned int saved_base = scx200_cb_base;
  int saved_margin = scx200_wdt_margin;
  scx200_wdt_ports = &scx_model;
  scx200_cb_base = 0x9000;
  scx200_wdt_margin = 60;
  // Set by hand because opening only loads the stored reload value; deriving it from the margin is
  // the job of init and SETTIMEOUT.
  scx200_wdt_reload = 60 * 32;

  struct inode inode = {};
  struct file file = {};
  KT_ASSERT_EQ(t, scx200_wdt_fops.open(&inode, &file), 0);
  KT_EXPECT_EQ(t, scx_cnfg, 0x00fa);
  KT_EXPECT_EQ(t, scx_wdto, 1920);
  // Rows run in order, and a refused one must keep the count of the row before it: 2047 s loads
  // 2047 * 32 = 65504, which 2048 and 0 leave in place, and 100000 leaves the 32 loaded for 1 s.
  static const struct {
    int seconds;
    long ret;
    u16 reload;
  } rows[] = {{2047, 0, 65504}, {2048, -EINVAL, 65504}, {0, -EINVAL, 65504}, {1, 0, 32}, {100000, -EINVAL, 32}};
  for (const auto &r : rows) {
    int out;
    KT_EXPECT_EQ(t, ioctl_int(&scx200_wdt_fops, w, WDIOC_SETTIMEOUT, r.seconds, &out), r.ret);
    KT_EXPECT_EQ(t, scx_wdto, r.reload);
    KT_EXPECT_NE(t, scx_wdto, 0);  // never the disable value
  }
  int out;
  // The disable request is refused as an unknown command, so the timer stays enabled for the close
  // checks that follow.
  KT_EXPECT_EQ(t, ioctl_int(&scx200_wdt_fops, w, WDIOC_SETOPTIONS, WDIOS_DISABLECARD, &out), -ENOTTY);
  // Closed without 'V' it stays enabled; with 'V' it is disabled.
  KT_EXPECT_EQ(t, scx200_wdt_fops.release(&inode, &file), 0);
  KT_EXPECT_EQ(t, scx_cnfg, 0x00fa);
  // The device can be opened again after an unexpected close, and the write then marks this
  // session for a proper stop.
  KT_ASSERT_EQ(t, scx200_wdt_fops.open(&inode, &file), 0);
  KT_EXPECT_EQ(t, write_text(&scx200_wdt_fops, w, "V"), 1);
  KT_EXPECT_EQ(t, scx200_wdt_fops.release(&inode, &file), 0);
  KT_EXPECT_EQ(t, scx_cnfg, 0);
  KT_EXPECT_EQ(t, scx_wdto, 0);

  // The edges around 2047, and 70000, whose count would not fit 16 bits either.
  static const struct {
    int in, out;
  } clamp[] = {{0, 1}, {60, 60}, {2047, 2047}, {2048, 2047}, {70000, 2047}};
  for (const auto &c : clamp) KT_EXPECT_EQ(t, scx200_wdt_clamp_parameter(c.in), c.out);
  scx200_wdt_ports = saved;
  scx200_cb_base = saved_base;
  scx200_wdt_margin = saved_margin;
}

static const struct ktest_case geode_wdt_cases[] = {
    KTEST_CASE(t_geodewdt),
    KTEST_CASE(t_sc1200wdt),
    KTEST_CASE(t_scx200_wdt),
    KTEST_CASE(t_sc1200wdt_pnp_start_up),
};
KTEST_SUITE(geode_wdt, geode_wdt_cases);
