// The hardware RNG core with test generators: registration refusals, the
// choice of the current generator by quality and by name, the attributes,
// the fill thread, the device's buffered reads and open rule; and the Geode
// and VIA drivers on mocked register, MSR and instruction accesses.
#include "../hwrng_internal.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/gfp.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/string.h"

namespace {

constexpr unsigned long UADDR = 0x38000000;

// A generator that hands out 0, 1, 2 ... per call (up to `max`), or
// nothing while `dry`.
struct test_gen {
  struct hwrng rng;
  unsigned calls, inits, cleanups;
  bool dry;
  int init_error;
};

test_gen *gen_of(struct hwrng *r) { return container_of(r, test_gen, rng); }

int gen_read(struct hwrng *r, void *data, size_t max, bool) {
  test_gen *g = gen_of(r);
  g->calls++;
  if (g->dry) return 0;
  for (size_t i = 0; i < max; i++) ((u8 *)data)[i] = (u8)i;
  return (int)max;
}
int gen_init(struct hwrng *r) {
  gen_of(r)->inits++;
  return gen_of(r)->init_error;
}
void gen_cleanup(struct hwrng *r) { gen_of(r)->cleanups++; }

test_gen make(const char *name, u16 quality) {
  test_gen g = {};
  g.rng.name = name;
  g.rng.read = gen_read;
  g.rng.init = gen_init;
  g.rng.cleanup = gen_cleanup;
  g.rng.quality = quality;
  return g;
}

// A show buffer: page-aligned, as sysfs gives one.
char *page;
const char *available() {
  hwrng_show_available(page);
  return page;
}
const char *current() {
  hwrng_show_current(page);
  return page;
}

void t_register_and_choose(struct ktest *t) {
  page = (char *)__get_free_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  test_gen a = make("kt_a", 100), b = make("kt_b", 100), c = make("kt_c", 300);
  struct hwrng nameless = {}, no_read = {};
  nameless.read = gen_read;
  no_read.name = "kt_no_read";
  KT_EXPECT_EQ(t, hwrng_register(&nameless), -EINVAL);
  KT_EXPECT_EQ(t, hwrng_register(&no_read), -EINVAL);
  KT_ASSERT_EQ(t, hwrng_register(&a.rng), 0);
  KT_EXPECT_EQ(t, a.inits, 1u);
  KT_EXPECT_GT(t, a.calls, 0u);  // the first sample for the pool
  KT_ASSERT_EQ(t, hwrng_register(&b.rng), 0);
  test_gen dup = make("kt_a", 5);
  KT_EXPECT_EQ(t, hwrng_register(&dup.rng), -EEXIST);
  // Equal quality: the first stays current and is listed first.
  KT_EXPECT_STREQ(t, current(), "kt_a\n");
  KT_EXPECT_STREQ(t, available(), "kt_a kt_b \n");
  KT_EXPECT_EQ(t, b.inits, 0u);
  // A name written selects it; a better generator then does not take over.
  KT_EXPECT_EQ(t, hwrng_store_current("kt_b\n", 5), 5);
  KT_EXPECT_STREQ(t, current(), "kt_b\n");
  KT_EXPECT_EQ(t, a.cleanups, 1u);
  hwrng_show_selected(page);
  KT_EXPECT_STREQ(t, page, "1\n");
  KT_ASSERT_EQ(t, hwrng_register(&c.rng), 0);
  KT_EXPECT_STREQ(t, current(), "kt_b\n");
  KT_EXPECT_STREQ(t, available(), "kt_c kt_a kt_b \n");
  // An unknown name changes nothing; an empty line brings the best back.
  KT_EXPECT_EQ(t, hwrng_store_current("kt_none", 7), 7);
  KT_EXPECT_STREQ(t, current(), "kt_b\n");
  KT_EXPECT_EQ(t, hwrng_store_current("\n", 1), 1);
  KT_EXPECT_STREQ(t, current(), "kt_c\n");
  hwrng_show_selected(page);
  KT_EXPECT_STREQ(t, page, "0\n");
  // Unregistering the current one makes the head current.
  hwrng_unregister(&c.rng);
  KT_EXPECT_STREQ(t, current(), "kt_a\n");
  KT_EXPECT_EQ(t, c.cleanups, 1u);
  hwrng_unregister(&b.rng);
  hwrng_unregister(&a.rng);
  KT_EXPECT_STREQ(t, current(), "none\n");
  KT_EXPECT_STREQ(t, available(), "\n");
  // A failing init while becoming current fails the registration.
  test_gen bad = make("kt_bad", 10);
  bad.init_error = -EIO;
  KT_EXPECT_EQ(t, hwrng_register(&bad.rng), -EIO);
  // It is not left listed, and its name can be registered again.
  KT_EXPECT_STREQ(t, available(), "\n");
  test_gen again = make("kt_bad", 10);
  const int again_ret = hwrng_register(&again.rng);
  KT_EXPECT_EQ(t, again_ret, 0);
  if (!again_ret) {
    KT_EXPECT_STREQ(t, current(), "kt_bad\n");
    KT_EXPECT_STREQ(t, available(), "kt_bad \n");
    hwrng_unregister(&again.rng);
  }
  hwrng_unregister(&bad.rng);
  KT_EXPECT_STREQ(t, current(), "none\n");
  KT_EXPECT_STREQ(t, available(), "\n");
}

void t_quality_and_fill_thread(struct ktest *t) {
  KT_ASSERT_TRUE(t, page != nullptr);
  u16 saved_default = hwrng_default_quality;
  hwrng_default_quality = 0;
  test_gen q0 = make("kt_q0", 0);
  KT_ASSERT_EQ(t, hwrng_register(&q0.rng), 0);
  KT_EXPECT_EQ(t, hwrng_current_quality, 0);
  KT_EXPECT_TRUE(t, hwrng_fill == nullptr);
  test_gen hi = make("kt_hi", 2000);
  KT_ASSERT_EQ(t, hwrng_register(&hi.rng), 0);
  KT_EXPECT_STREQ(t, current(), "kt_hi\n");
  KT_EXPECT_EQ(t, hwrng_current_quality, 1024);
  KT_EXPECT_TRUE(t, hwrng_fill != nullptr);
  // Back to a quality-0 generator: the thread stops.
  KT_EXPECT_EQ(t, hwrng_store_current("kt_q0", 5), 5);
  KT_EXPECT_TRUE(t, hwrng_fill == nullptr);
  // The default quality applies to a generator without its own.
  hwrng_default_quality = 700;
  KT_EXPECT_EQ(t, hwrng_store_current("", 0), 0);
  KT_EXPECT_STREQ(t, current(), "kt_hi\n");
  KT_EXPECT_EQ(t, hwrng_store_current("kt_q0", 5), 5);
  KT_EXPECT_EQ(t, hwrng_current_quality, 700);
  KT_EXPECT_TRUE(t, hwrng_fill != nullptr);
  hwrng_unregister(&hi.rng);
  hwrng_unregister(&q0.rng);
  KT_EXPECT_TRUE(t, hwrng_fill == nullptr);  // the last one gone
  hwrng_default_quality = saved_default;
}

ssize_t dev_read(struct file *f, size_t n) {
  loff_t pos = 0;
  return hwrng_chrdev_ops.read(f, (char *)UADDR, n, &pos);
}

void t_device_reads(struct ktest *t) {
  ktest_user_window win(t, UADDR, 1);
  KT_ASSERT_TRUE(t, win);
  struct file f = {};
  f.f_mode = FM_READ | FM_WRITE;
  KT_EXPECT_EQ(t, hwrng_chrdev_ops.open(nullptr, &f), -EINVAL);
  f.f_mode = FM_WRITE;
  KT_EXPECT_EQ(t, hwrng_chrdev_ops.open(nullptr, &f), -EINVAL);
  f.f_mode = FM_READ;
  KT_EXPECT_EQ(t, hwrng_chrdev_ops.open(nullptr, &f), 0);
  KT_EXPECT_EQ(t, dev_read(&f, 8), -ENODEV);
  test_gen g = make("kt_dev", 0);  // no fill thread reads it meanwhile
  KT_ASSERT_EQ(t, hwrng_register(&g.rng), 0);
  hwrng_buffered = 0;
  KT_EXPECT_EQ(t, dev_read(&f, 0), 0);
  // One fetch of 64 bytes; reads take the last buffered bytes first.
  unsigned before = g.calls;
  KT_EXPECT_EQ(t, dev_read(&f, 10), 10);
  KT_EXPECT_EQ(t, g.calls, before + 1);
  KT_EXPECT_EQ(t, hwrng_buffered, 54u);
  KT_EXPECT_EQ(t, win.obj<u8>(0), 54);
  KT_EXPECT_EQ(t, win.obj<u8>(9), 63);
  KT_EXPECT_EQ(t, dev_read(&f, 60), 60);  // 54 buffered, then a new fetch
  KT_EXPECT_EQ(t, g.calls, before + 2);
  KT_EXPECT_EQ(t, win.obj<u8>(0), 0);
  KT_EXPECT_EQ(t, win.obj<u8>(53), 53);
  KT_EXPECT_EQ(t, win.obj<u8>(54), 58);
  KT_EXPECT_EQ(t, hwrng_buffered, 58u);
  // A dry generator: a non-blocking read fails with -EAGAIN.
  hwrng_buffered = 0;
  g.dry = true;
  f.f_flags = O_NONBLOCK;
  KT_EXPECT_EQ(t, dev_read(&f, 8), -EAGAIN);
  g.dry = false;
  // A bad buffer.
  loff_t pos = 0;
  KT_EXPECT_EQ(t, hwrng_chrdev_ops.read(&f, (char *)(UADDR + 4096), 8, &pos), -EFAULT);
  hwrng_unregister(&g.rng);
  hwrng_buffered = 0;
}

// ---- the chip drivers -------------------------------------------------------------------------------

u32 geode_status, geode_data = 0x12345678;
unsigned geode_status_reads;
u32 geode_read32(unsigned long base, unsigned int off) {
  if (off == 0x54) {
    geode_status_reads++;
    return geode_status;
  }
  return off == 0x50 ? geode_data : 0;
}
const struct geode_rng_access geode_mock = {geode_read32};

void t_geode(struct ktest *t) {
  const struct geode_rng_access *saved = geode_rng_io;
  geode_rng_io = &geode_mock;
  struct hwrng r = {};
  struct {
    u32 status;
    int wait;
    int present;
    unsigned reads;
  } cases[] = {{0, 1, 0, 20}, {0, 0, 0, 1}, {1, 1, 1, 1}, {0x80, 0, 1, 1}};
  for (auto &c : cases) {
    geode_status = c.status;
    geode_status_reads = 0;
    KT_EXPECT_EQ(t, geode_rng_data_present(&r, c.wait), c.present);
    KT_EXPECT_EQ(t, geode_status_reads, c.reads);
  }
  u32 w = 0;
  KT_EXPECT_EQ(t, geode_rng_data_read(&r, &w), 4);
  KT_EXPECT_EQ(t, w, 0x12345678u);
  geode_rng_io = saved;
}

unsigned via_family, via_model, via_stepping;
bool via_rng_en;
u64 via_msr;
bool via_msr_sticks;  // writes reach the register
unsigned via_msr_writes;
u32 via_count, via_word;
unsigned via_xstores;
u32 via_xstore(u32 *addr, u32 edx) {
  via_xstores++;
  if (edx == 3) addr[0] = via_word;
  return via_count;
}
int via_msr_read(u32 msr, u64 *v) {
  *v = msr == 0x110b ? via_msr : 0;
  return 0;
}
int via_msr_write(u32 msr, const u64 *v) {
  via_msr_writes++;
  if (msr == 0x110b && via_msr_sticks) via_msr = *v;
  return 0;
}
void via_cpu(unsigned *f, unsigned *m, unsigned *s, bool *en) {
  *f = via_family;
  *m = via_model;
  *s = via_stepping;
  *en = via_rng_en;
}
const struct via_rng_access via_mock = {via_xstore, via_msr_read, via_msr_write, via_cpu};

void t_via(struct ktest *t) {
  const struct via_rng_access *saved = via_rng_io;
  via_rng_io = &via_mock;
  struct {
    unsigned family, model, stepping;
    bool rng_en;
    u64 msr;
    bool sticks;
    int result;
    u64 msr_after;
    unsigned writes;
  } cases[] = {
      {6, 15, 0, true, 0, true, 0, 0, 0},                                  // XSTORE enabled: nothing to do
      {7, 0, 0, false, 0, true, -ENODEV, 0, 0},                            // not enabled
      {6, 9, 8, false, 0xabcd0000ffffffffull, true, 0, 0xabcd0000ff801ff0ull | 0x340, 1},
      {6, 9, 7, false, 0x0000000000000000ull, true, 0, 0x140, 1},
      {6, 10, 0, false, 0x340, true, 0, 0x340, 0},                         // already set: no write
      {6, 7, 0, false, 0, false, -ENODEV, 0, 1},                           // the bit does not stick
  };
  ktest_capture_buffer<512> log;
  for (auto &c : cases) {
    via_family = c.family;
    via_model = c.model;
    via_stepping = c.stepping;
    via_rng_en = c.rng_en;
    via_msr = c.msr;
    via_msr_sticks = c.sticks;
    via_msr_writes = 0;
    log.start();
    KT_EXPECT_EQ(t, via_rng_init(nullptr), c.result);
    log.stop();
    KT_EXPECT_EQ(t, via_msr_writes, c.writes);
    if (c.family == 6 && c.model < 15) KT_EXPECT_EQ(t, via_msr, c.msr_after);
    if (c.result && c.family > 6) KT_EXPECT_TRUE(t, log.has("via_rng: can't enable hardware RNG if XSTORE is not enabled"));
    if (c.result && c.family == 6) KT_EXPECT_TRUE(t, log.has("via_rng: cannot enable VIA C3 RNG, aborting"));
  }
  struct hwrng r = {};
  struct {
    u32 count;
    int wait;
    int present;
    unsigned xstores;
  } reads[] = {{0, 1, 0, 20}, {0, 0, 0, 1}, {1, 1, 1, 1}, {0x11, 0, 1, 1}, {0x10, 0, 0, 1}};
  for (auto &c : reads) {
    via_count = c.count;
    via_word = 0xa5;
    via_xstores = 0;
    KT_EXPECT_EQ(t, via_rng_data_present(&r, c.wait), c.present);
    KT_EXPECT_EQ(t, via_xstores, c.xstores);
  }
  u32 w = 0;
  KT_EXPECT_EQ(t, via_rng_data_read(&r, &w), 1);
  KT_EXPECT_EQ(t, w, 0xa5u);
  via_rng_io = saved;
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_register_and_choose), KTEST_CASE(t_quality_and_fill_thread), KTEST_CASE(t_device_reads),
    KTEST_CASE(t_geode),               KTEST_CASE(t_via),
};

}  // namespace

KTEST_SUITE(hwrng, cases);
