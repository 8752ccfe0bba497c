// MTRR rules against stand-in registers: firmware masks, the effective
// type of a range, the range checks, the K6, Cyrix and Centaur encodings
// and the core's reference counts on a register file of its own.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/fcntl.h"
#include "nolvo/fs.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mount.h"
#include "nolvo/proc_fs.h"
#include "nolvo/string.h"
#include "nolvo/x86/e820.h"
#include "nolvo/x86/mtrr.h"
#include "nolvo/mm_types.h"
#include "nolvo/x86/pat.h"
#include "nolvo/x86/processor.h"
#include "../../probe.h"
#include "../../../../../fs/kernfs/tests/kernfs_fixture.h"

// The global MTRR state, saved around a case that changes it.
static struct mtrr_state_type saved_state;
static bool saved_valid;
// Shared by state_save and fake_install, so a case must not nest the two: the inner save would
// overwrite the count of the outer one.
static unsigned int saved_count;
static u64 saved_above, saved_high;

static void state_save(void) {
  memcpy(&saved_state, &mtrr_state, sizeof(saved_state));
  saved_valid = mtrr_state_valid;
  saved_count = mtrr_variable_count;
  saved_above = mtrr_above_width_mask;
  saved_high = mtrr_high_page_mask;
}

static void state_restore(void) {
  memcpy(&mtrr_state, &saved_state, sizeof(saved_state));
  mtrr_state_valid = saved_valid;
  mtrr_variable_count = saved_count;
  mtrr_above_width_mask = saved_above;
  mtrr_high_page_mask = saved_high;
}

// The masks for 36 address bits, in page numbers: 36 - 12 leaves 24 valid bits, and the second
// mask picks bits 20 to 23 of them.
static void set_36_bits(void) {
  mtrr_above_width_mask = 0xffffffffff000000ULL;
  mtrr_high_page_mask = 0x00f00000ULL;
}

static void t_firmware_masks(struct ktest *t) {
  state_save();
  set_36_bits();
  // The base register holds type 6, write-back, at address 0. In the mask 0x800 is the valid bit,
  // and the page part 0xff0000 leaves 0x1000000 - 0xff0000 = 0x10000 pages, or 256 MiB.
  struct probe_msr msrs[] = {{0x200, 0x6, false, 0}, {0x201, 0xff0000800ULL, false, 0}};
  struct probe_table tab = {};
  tab.msrs = msrs;
  tab.nmsrs = ARRAY_SIZE(msrs);
  struct probe_table *old = cpu_probe_install(&tab);
  unsigned long base, size;
  u8 type;
  ktest_capture_buffer<512> log;
  log.start();
  mtrr_generic_get(0, &base, &size, &type);
  log.stop();
  KT_EXPECT_EQ(t, size, 65536ul);
  KT_EXPECT_EQ(t, type, MTRR_TYPE_WRBACK);
  KT_EXPECT_FALSE(t, log.has("incorrect mask"));
  // The high half left out: repaired, with a warning each time.
  msrs[1].value = 0xf0000800ULL;
  // The page part is now 0xf0000. Adding the high page mask 0xf00000 gives 0xff0000 again, hence
  // the same size as before.
  log.start();
  mtrr_generic_get(0, &base, &size, &type);
  log.stop();
  KT_EXPECT_EQ(t, size, 65536ul);
  KT_EXPECT_TRUE(t, log.has("your BIOS has configured an incorrect mask, fixing it."));
  cpu_probe_install(old);
  state_restore();
}

// Fills one variable range as the hardware encodes it. For a size of 0x200000 the low mask is
// 0xffe00000 with the valid bit 0x800. The high mask is fixed at 0xf, so sizes have to be powers
// of two of at most 4 GiB.
static void var(unsigned int i, u64 base, u64 size, u8 type) {
  mtrr_state.variable[i] = {(u32)base | type, (u32)(base >> 32), (u32)(0 - size) | 0x800u, 0xfu};
}

static void t_type_lookup(struct ktest *t) {
  state_save();
  set_36_bits();
  memset(&mtrr_state, 0, sizeof(mtrr_state));
  mtrr_state_valid = true;
  mtrr_variable_count = 8;
  // Includes the bit with value 2, the one mtrr_boot_setup tests to see whether MTRRs are on.
  mtrr_state.enabled = 3;
  mtrr_state.fixed_present = 1;
  mtrr_state.default_type = MTRR_TYPE_UNCACHABLE;
  // Only the first fixed entry is set; the memset left the others at 0, uncachable.
  mtrr_state.fixed[0] = MTRR_TYPE_WRBACK;
  var(0, 0, 0x200000, MTRR_TYPE_WRBACK);
  static const struct {
    u64 start, end;
    u8 type, uniform;
  } cases[] = {
      {0, 0x1000, MTRR_TYPE_WRBACK, 0},                       // a fixed range
      {0x100000, 0x200000, MTRR_TYPE_WRBACK, 1},              // inside one register
      {0x100000, 0x300000, MTRR_TYPE_UNCACHABLE, 0},          // split at 2 MiB: WB and the UC default
      {0x400000, 0x500000, MTRR_TYPE_UNCACHABLE, 1},          // the default type
  };
  for (const auto &c : cases) {
    // Neither 0 nor 1, so a lookup that forgets to write the flag is caught.
    u8 uniform = 9;
    KT_EXPECT_EQ(t, x86_mtrr_type_lookup(c.start, c.end, &uniform), c.type);
    KT_EXPECT_EQ(t, uniform, c.uniform);
  }
  static const struct {
    u8 a, b, result;
  } pairs[] = {
      {MTRR_TYPE_WRBACK, MTRR_TYPE_WRTHROUGH, MTRR_TYPE_WRTHROUGH},
      {MTRR_TYPE_WRCOMB, MTRR_TYPE_WRBACK, MTRR_TYPE_UNCACHABLE},
      {MTRR_TYPE_WRCOMB, MTRR_TYPE_WRCOMB, MTRR_TYPE_WRCOMB},
  };
  for (const auto &p : pairs) {
    // Register 1 covers 16 to 32 MiB and register 2 the first 4 MiB of that, so the page looked up
    // lies in both and shows how the two types combine.
    var(1, 0x1000000, 0x1000000, p.a);
    var(2, 0x1000000, 0x400000, p.b);
    u8 uniform;
    KT_EXPECT_EQ(t, x86_mtrr_type_lookup(0x1000000, 0x1001000, &uniform), p.result);
  }
  // TOM2 makes write-back only a range that starts at 4 GiB or above: one
  // that starts below in a combining register and is split there stays
  // uncachable.
  u64 saved_top2 = mtrr_amd_top2;
  // Puts the top of the upper memory at 8 GiB. Register 3 then covers the last 256 MiB below 4
  // GiB, and the first row's range crosses its end.
  mtrr_amd_top2 = 0x200000000ULL;
  var(3, 0xf0000000, 0x10000000, MTRR_TYPE_WRCOMB);
  static const struct {
    u64 start, end;
    u8 type;
  } top2[] = {
      {0xf8000000, 0x108000000ULL, MTRR_TYPE_UNCACHABLE},
      {0x100000000ULL, 0x100100000ULL, MTRR_TYPE_WRBACK},
      {0x1ff000000ULL, 0x201000000ULL, MTRR_TYPE_UNCACHABLE},
  };
  for (const auto &c : top2) {
    u8 uniform;
    u8 type = x86_mtrr_type_lookup(c.start, c.end, &uniform);
    // Reported by hand so that a failure names the range.
    if (type != c.type) KT_FAIL(t, "[%#llx, %#llx): type %u, want %u", c.start, c.end, type, c.type);
  }
  mtrr_amd_top2 = saved_top2;
  mtrr_state.enabled = 0;
  // With MTRRs off the lookup has no type to give; the call also shows that a null uniform pointer
  // is accepted in that case.
  KT_EXPECT_EQ(t, x86_mtrr_type_lookup(0, 0x1000, nullptr), MTRR_TYPE_INVALID);
  state_restore();
  static const struct ktest_export exports[] = {KTEST_EXPORT(mtrr_state)};
  ktest_expect_exported(t, exports);
}

// Sizes have to be powers of two and bases multiples of the size. Page 1 with size 1 passes and
// with size 2 fails; 0x3000 is no power of two, and 0xd0800 is no multiple of 0x1000. The value
// -22 is -EINVAL.
static void t_validate(struct ktest *t) {
  static const struct {
    unsigned long base, size;
    int ret;
  } cases[] = {
      {0xd0000, 0x1000, 0}, {0xd0000, 0x10, 0}, {0x1, 0x1, 0},
      {0x1, 0x2, -22},      {0xd0000, 0x3000, -22}, {0xd0800, 0x1000, -22},
  };
  for (const auto &c : cases) KT_EXPECT_EQ(t, mtrr_generic_validate(c.base, c.size, MTRR_TYPE_WRCOMB), c.ret);
}

static void t_vendor_backends(struct ktest *t) {
  // K6: a 128 KiB write-combining region at 0xe0000000 in region 0.
  struct probe_msr msrs[] = {{0xc0000085, 0, false, 0}, {0x110, 0, false, 0}};
  struct probe_table tab = {};
  tab.msrs = msrs;
  tab.nmsrs = ARRAY_SIZE(msrs);
  tab.cyrix_ports = true;
  struct probe_table *old = cpu_probe_install(&tab);
  unsigned long base, size;
  u8 type;
  KT_EXPECT_EQ(t, mtrr_k6_backend.validate(0xe0000, 32, MTRR_TYPE_WRCOMB), 0);
  // 16 pages are 64 KiB, below the 128 KiB that the K6 needs.
  KT_EXPECT_EQ(t, mtrr_k6_backend.validate(0xe0000, 16, MTRR_TYPE_WRCOMB), -22);
  mtrr_k6_backend.set_range(0, 0xe0000, 32, MTRR_TYPE_WRCOMB);
  // The base 0xe0000000, the mask bits 0x1fffc for 128 KiB and the write-combining bit 2 add up to
  // this value.
  KT_EXPECT_EQ(t, (u32)msrs[0].value, 0xe001fffeu);
  mtrr_k6_backend.get_range(0, &base, &size, &type);
  KT_EXPECT_EQ(t, base, 0xe0000ul);
  KT_EXPECT_EQ(t, size, 32ul);
  KT_EXPECT_EQ(t, type, MTRR_TYPE_WRCOMB);

  // Cyrix: 64 KiB is size code 5 in ARR0-6; ARR7 counts 64-page units.
  mtrr_cyrix_backend.set_range(0, 0xd0000, 16, MTRR_TYPE_WRCOMB);
  // The size code goes up by one with each doubling from 4 KiB at code 1, so the 16 pages here
  // give 5.
  KT_EXPECT_EQ(t, tab.cyrix_regs[0xc6] & 0xf, 5);
  KT_EXPECT_EQ(t, tab.cyrix_regs[0xdc], 9);
  mtrr_cyrix_backend.get_range(0, &base, &size, &type);
  KT_EXPECT_EQ(t, base, 0xd0000ul);
  KT_EXPECT_EQ(t, size, 16ul);
  KT_EXPECT_EQ(t, type, MTRR_TYPE_WRCOMB);
  KT_EXPECT_EQ(t, mtrr_cyrix_backend.pick_register(0, 32, 7), 1);  // too small to replace ARR7
  mtrr_cyrix_backend.set_range(7, 0x10000, 64, MTRR_TYPE_WRBACK);
  mtrr_cyrix_backend.get_range(7, &base, &size, &type);
  // A single 64-page unit, the smallest size that ARR7 can hold, comes back unchanged.
  KT_EXPECT_EQ(t, size, 64ul);
  KT_EXPECT_EQ(t, type, MTRR_TYPE_WRBACK);
  mtrr_cyrix_backend.set_range(0, 0, 0, 0);
  mtrr_cyrix_backend.set_range(7, 0, 0, 0);

  // Centaur: write-combining only.
  ktest_capture_buffer<256> log;
  // The refusal logs a warning, which is captured so that its text can be checked.
  log.start();
  int wb = mtrr_centaur_backend.validate(0x1000, 0x10, MTRR_TYPE_WRBACK);
  log.stop();
  KT_EXPECT_EQ(t, wb, -22);
  KT_EXPECT_TRUE(t, log.has("mtrr: only write-combining is supported"));
  mtrr_centaur_backend.set_range(0, 0xd0000, 0x100, MTRR_TYPE_WRCOMB);
  // The base goes in the high half. The low half holds the negated size, 0xfff00000 for the 0x100
  // pages of 1 MiB, with 0x1f in its low bits.
  KT_EXPECT_EQ(t, msrs[1].value, (0xd0000000ULL << 32) | 0xfff0001fULL);
  mtrr_centaur_backend.set_range(0, 0, 0, 0);
  cpu_probe_install(old);
}


// ---- the core on a register file of its own ---------------------------------------

static struct {
  unsigned long base, size;
  u8 type;
} fake_regs[8];

// Stores exactly what the core passes, with no encoding, so the cases can read fake_regs to see
// each write.
static void fake_set(unsigned int r, unsigned long base, unsigned long size, u8 type) {
  fake_regs[r] = {base, size, type};
}
static void fake_get(unsigned int r, unsigned long *base, unsigned long *size, u8 *type) {
  *base = fake_regs[r].base, *size = fake_regs[r].size, *type = fake_regs[r].type;
}
static int fake_has_wc(void) { return 1; }

// Register choice and range checks are the generic ones, but uses_generic is 0. That keeps
// generic_in_use false, so the null reload_all is not called.
static const struct mtrr_backend fake_backend = {
    .vendor = X86_VENDOR_INTEL,
    .uses_generic = 0,
    .set_range = fake_set,
    .reload_all = nullptr,
    .get_range = fake_get,
    .pick_register = mtrr_generic_pick_register,
    .validate = mtrr_generic_validate,
    .has_wc = fake_has_wc,
};

static const struct mtrr_backend *saved_backend;
static bool saved_enabled;
static unsigned int saved_usage[8];

static void fake_install(void) {
  saved_backend = mtrr_backend;
  saved_enabled = mtrr_enabled;
  saved_count = mtrr_variable_count;
  memcpy(saved_usage, mtrr_usage_table, sizeof(saved_usage));
  memset(fake_regs, 0, sizeof(fake_regs));
  mtrr_backend = &fake_backend;
  mtrr_enabled = true;
  mtrr_variable_count = 8;
  for (auto &u : mtrr_usage_table) u = 0;
}

static void fake_remove(void) {
  mtrr_backend = saved_backend;
  mtrr_enabled = saved_enabled;
  mtrr_variable_count = saved_count;
  memcpy(mtrr_usage_table, saved_usage, sizeof(saved_usage));
}

static void t_core_counts(struct ktest *t) {
  fake_install();
  // A firmware write-back register over the first 256 MiB.
  fake_regs[0] = {0, 0x10000, MTRR_TYPE_WRBACK};
  mtrr_usage_table[0] = 1;
  // Register 0 is taken, so the range goes to register 1. Its 16 MiB are stored as 0x1000 pages.
  int reg = x86_mtrr_add(0xd0000000ul, 0x1000000ul, MTRR_TYPE_WRCOMB, true);
  KT_EXPECT_EQ(t, reg, 1);
  // The same range again shares register 1 and raises its count to 2.
  KT_EXPECT_EQ(t, x86_mtrr_add(0xd0000000ul, 0x1000000ul, MTRR_TYPE_WRCOMB, true), 1);
  KT_EXPECT_EQ(t, mtrr_usage_table[1], 2u);
  // The first delete takes the count from 2 to 1 and the range stays; the second empties the
  // register.
  KT_EXPECT_EQ(t, x86_mtrr_del_page(1, 0, 0), 1);
  KT_EXPECT_EQ(t, fake_regs[1].size, 0x1000ul);
  KT_EXPECT_EQ(t, x86_mtrr_del_page(1, 0, 0), 1);
  KT_EXPECT_EQ(t, fake_regs[1].size, 0ul);
  ktest_capture_buffer<2048> log;
  log.start();
  // The register is empty by now, so the size test refuses this before the count is looked at.
  int unused = x86_mtrr_del_page(1, 0, 0);
  log.stop();
  KT_EXPECT_EQ(t, unused, -22);
  KT_EXPECT_TRUE(t, log.has("MTRR 1 not used"));

  // Inside the write-back register: uncachable is compatible, combining is not.
  fake_regs[0].type = MTRR_TYPE_UNCACHABLE;
  // Pages 0x100 to 0x1ff lie inside register 0 with a different but compatible type, so the scan
  // goes on and a register of their own is used.
  KT_EXPECT_EQ(t, x86_mtrr_add_page(0x100, 0x100, MTRR_TYPE_WRBACK, true), 1);
  KT_EXPECT_EQ(t, x86_mtrr_del_page(1, 0, 0), 1);
  fake_regs[0].type = MTRR_TYPE_WRBACK;
  log.start();
  int mismatch = x86_mtrr_add_page(0x100, 0x100, MTRR_TYPE_WRCOMB, true);
  // Pages 0xff00 to 0x100ff run over the end of register 0 at 0xffff. The type is the same, yet a
  // partial overlap is refused.
  int partial = x86_mtrr_add_page(0xff00, 0x200, MTRR_TYPE_WRBACK, true);
  // The base is aligned but the size 0x1800 is not, so mtrr_check stops the request before it
  // reaches the back-end.
  int misaligned = x86_mtrr_add(0x1000, 0x1800, MTRR_TYPE_UNCACHABLE, true);
  log.stop();
  KT_EXPECT_EQ(t, mismatch, -22);
  KT_EXPECT_TRUE(t, log.has("type mismatch for 100000,100000 old: write-back new: write-combining"));
  KT_EXPECT_EQ(t, partial, -22);
  KT_EXPECT_TRUE(t, log.has("overlaps existing"));
  KT_EXPECT_EQ(t, misaligned, -22);
  KT_EXPECT_TRUE(t, log.has("size and base must be multiples of 4 kiB"));

  // A request enclosing a register of its type replaces it, keeping its count.
  KT_EXPECT_EQ(t, x86_mtrr_add_page(0, 0x20000, MTRR_TYPE_WRBACK, true), 0);
  // The request spans pages 0 to 0x1ffff around the old 0 to 0xffff. Register 0 is overwritten in
  // place and not emptied afterwards.
  KT_EXPECT_EQ(t, fake_regs[0].size, 0x20000ul);
  // The firmware's one use is carried over and this add makes the second.
  KT_EXPECT_EQ(t, mtrr_usage_table[0], 2u);

  // A full register file.
  for (unsigned int i = 1; i < 8; i++) fake_regs[i] = {0x100000 + i * 0x100, 0x100, MTRR_TYPE_UNCACHABLE};
  log.start();
  // The request touches none of the eight ranges, so it passes the overlap scan and fails when a
  // register is picked. The value -28 is -ENOSPC.
  int full = x86_mtrr_add_page(0x200000, 0x100, MTRR_TYPE_UNCACHABLE, true);
  log.stop();
  KT_EXPECT_EQ(t, full, -28);
  KT_EXPECT_TRUE(t, log.has("no more MTRRs available"));
  fake_remove();
}

static void t_phys_wc(struct ktest *t) {
  fake_install();
  bool old = x86_pat_state_set(true);
  // With PAT on no register is used, and the returned 0 is accepted by the delete as nothing to
  // do.
  KT_EXPECT_EQ(t, arch_phys_wc_add(0xd0000000ul, 0x100000ul), 0);
  arch_phys_wc_del(0);
  x86_pat_state_set(false);
  int handle = arch_phys_wc_add(0xd0000000ul, 0x100000ul);
  // Register 0 plus the handle offset of 1000.
  KT_EXPECT_EQ(t, handle, 1000);
  KT_EXPECT_EQ(t, fake_regs[0].type, MTRR_TYPE_WRCOMB);
  arch_phys_wc_del(handle);
  KT_EXPECT_EQ(t, fake_regs[0].size, 0ul);
  x86_pat_state_set(old);
  fake_remove();
}

// Page numbers are 32 bits: a processor with 44 or more address bits
// takes every range that does not wrap past the last page.
static void t_address_width(struct ktest *t) {
  fake_install();
  // The width is a global processor field, so it is changed just around each add and put back
  // before anything is reported.
  u8 saved_bits = boot_cpu_data.phys_addr_bits;
  // At 36 bits the last page may be 0xffffff, so 0xfff000 with 0x1000 pages fits and a base of
  // 0x1000000 does not. At 46 bits 0xfff00000 with 0x100000 pages ends on 0xffffffff, while
  // 0x200000 pages wrap.
  static const struct {
    u8 bits;
    unsigned long base, size;
    int want;
  } rows[] = {
      {36, 0xd0000, 0x1000, 0},      {36, 0xfff000, 0x1000, 0},       {36, 0x1000000, 0x1000, -22},
      {46, 0xd0000, 0x1000, 0},      {46, 0xfff00000, 0x100000, 0},   {46, 0xfff00000, 0x200000, -22},
      {52, 0x100000, 0x100000, 0},
  };
  for (const auto &r : rows) {
    boot_cpu_data.phys_addr_bits = r.bits;
    int reg = x86_mtrr_add_page(r.base, r.size, MTRR_TYPE_UNCACHABLE, true);
    boot_cpu_data.phys_addr_bits = saved_bits;
    // A row that wants 0 accepts any register number; a row that wants an error needs exactly that
    // one.
    if ((r.want ? reg : reg < 0 ? reg : 0) != r.want)
      KT_FAIL(t, "%u bits, base %#lx size %#lx: %d", r.bits, r.base, r.size, reg);
    // Empties the register again, so that no row can overlap the one before it.
    if (reg >= 0) KT_EXPECT_EQ(t, x86_mtrr_del_page(reg, 0, 0), reg);
  }
  fake_remove();
}

// /proc/mtrr on the stand-in registers: a line without its number and a
// delete of a range the file did not add fail and change nothing; the
// uses the file's ioctls added go when it is closed.
static void t_proc_file(struct ktest *t) {
  namespace kf = kernfs_fixture;
  struct mount *mnt = kern_mount(&proc_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  struct path p;
  // mtrr_if_init creates no entry on a processor without any of the range features, and then there
  // is nothing to test.
  if (kf::lookup(mnt, "mtrr", &p)) {
    ktest_note("no /proc/mtrr on this processor");
    kf::unmount(mnt);
    return;
  }
  path_put(&p);
  // Has to come before the open, which checks the back-end, and stay until after the close, which
  // deletes ranges through it.
  fake_install();
  fake_regs[0] = {0xd0000, 0x1000, MTRR_TYPE_WRCOMB};  // the firmware's, count 1
  mtrr_usage_table[0] = 1;
  struct file *f = kf::open(mnt, "mtrr", O_RDWR);
  KT_ASSERT_TRUE(t, !IS_ERR(f));

  // Each line would do harm if misread: an empty number taken as 0, or 4294967296 cut down to 32
  // bits, would name register 0, and the two base lines would add a range.
  static const char *const bad[] = {
      "disable=\n", "disable=x\n", "disable=4294967296\n", "base= size=0x1000 type=uncachable\n",
      "base=0x1000 size= type=uncachable\n",
  };
  for (const char *line : bad) {
    long r = ktest_write_user_text(t, f, line);
    // Besides the error, register 0 has to keep its size and count, and register 1 has to stay
    // empty.
    if (r != -22 || fake_regs[0].size != 0x1000 || mtrr_usage_table[0] != 1 || fake_regs[1].size)
      KT_FAIL(t, "\"%s\": %ld, reg0 size %#lx count %u", line, r, fake_regs[0].size, mtrr_usage_table[0]);
  }

  ktest_user_window w(t, 0x31000000);
  if (w) {
    // Three words in the order of mtrr_range_request: base, size, type. They name the very range
    // of register 0, in bytes.
    u32 *req = &w.obj<u32>(0);
    req[0] = 0xd0000000u, req[1] = 0x1000000u, req[2] = MTRR_TYPE_WRCOMB;
    // The range exists, but this file has added no use of it, so mtrr_file_del refuses before the
    // core is asked.
    KT_EXPECT_EQ(t, f->f_op->ioctl(f, 0x400c4d02u, w.user(0)), -22L);  // delete entry
    KT_EXPECT_EQ(t, fake_regs[0].size, 0x1000ul);
    KT_EXPECT_EQ(t, mtrr_usage_table[0], 1u);
    // Added through the file, then deleted through it.
    KT_EXPECT_EQ(t, f->f_op->ioctl(f, 0x400c4d00u, w.user(0)), 0L);  // add entry: register 0
    // One use from the firmware and one from this file.
    KT_EXPECT_EQ(t, mtrr_usage_table[0], 2u);
    KT_EXPECT_EQ(t, f->f_op->ioctl(f, 0x400c4d02u, w.user(0)), 0L);
    // The file's own count is back at 0, so a second delete must not take the firmware's use.
    KT_EXPECT_EQ(t, f->f_op->ioctl(f, 0x400c4d02u, w.user(0)), -22L);
    KT_EXPECT_EQ(t, mtrr_usage_table[0], 1u);
    req[0] = 0xf0000000u, req[1] = 0x100000u, req[2] = MTRR_TYPE_UNCACHABLE;
    // The result is the number of the register used, here 1. This use is left in place for the
    // close to give back.
    KT_EXPECT_EQ(t, f->f_op->ioctl(f, 0x400c4d00u, w.user(0)), 1L);
  }
  // A line's range is not the file's: it stays after the close.
  static const char add[] = "base=0xe0000000 size=0x100000 type=uncachable\n";
  KT_EXPECT_EQ(t, ktest_write_user_text(t, f, add), (long)strlen(add));
  // The line gives the size in bytes, and 0x100000 of them are 0x100 pages.
  KT_EXPECT_EQ(t, fake_regs[2].size, 0x100ul);
  kf::close(f);
  // The close gave back the file's one use of register 1, which emptied it. Register 0 keeps the
  // firmware's use.
  KT_EXPECT_EQ(t, fake_regs[1].size, 0ul);
  KT_EXPECT_EQ(t, fake_regs[2].size, 0x100ul);
  KT_EXPECT_EQ(t, fake_regs[0].size, 0x1000ul);
  fake_remove();
  kf::unmount(mnt);
}

// Trimming on the stand-in register file, with the memory map restored after.
static struct e820_table saved_map;

// Trimming rewrites the live memory map, so the map is saved first, put back before the last run
// and put back again at the end.
static void t_trim(struct ktest *t) {
  fake_install();
  u8 saved_default = mtrr_state.default_type;
  // Memory that no register covers takes the default type, so with uncachable it counts as lost.
  mtrr_state.default_type = MTRR_TYPE_UNCACHABLE;
  memcpy(&saved_map, e820_table_current, sizeof(saved_map));
  ktest_capture_buffer<2048> log;
  // No write-back register at all: nothing changes.
  log.start();
  // All eight registers are empty here, which is taken for a virtual machine and not for memory
  // without cover.
  int blank = mtrr_trim_uncovered_ram(max_pfn);
  log.stop();
  KT_EXPECT_EQ(t, blank, 0);
  KT_EXPECT_TRUE(t, log.has("CPU MTRRs all blank - virtualized system."));
  // Write-back over the first 32 MiB only, with an uncached hole at 16 MiB:
  // the hole and everything above 32 MiB stop being RAM.
  fake_regs[0] = {0, 0x2000, MTRR_TYPE_WRBACK};
  // Page 0x1000 is 16 MiB and 0x100 pages are 1 MiB, so the hole runs from 0x1000000 to 0x1100000,
  // the range checked below.
  fake_regs[1] = {0x1000, 0x100, MTRR_TYPE_UNCACHABLE};
  log.start();
  int trimmed = mtrr_trim_uncovered_ram(max_pfn);
  log.stop();
  KT_EXPECT_EQ(t, trimmed, 1);
  KT_EXPECT_TRUE(t, log.has("CPU MTRRs don't cover all of memory, losing"));
  KT_EXPECT_TRUE(t, e820__mapped_any(0x1000000, 0x1100000, E820_TYPE_RESERVED));
  KT_EXPECT_FALSE(t, e820__mapped_any(0x1000000, 0x1100000, E820_TYPE_RAM));
  // Page 0x2000, where register 0 ends, is address 0x2000000.
  KT_EXPECT_FALSE(t, e820__mapped_any(0x2000000, (u64)max_pfn << 12, E820_TYPE_RAM));
  KT_EXPECT_TRUE(t, e820__mapped_any(0x100000, 0x1000000, E820_TYPE_RAM));
  // A combining register among them leaves the map alone.
  memcpy(e820_table_current, &saved_map, sizeof(saved_map));
  fake_regs[2] = {0x3000, 0x100, MTRR_TYPE_WRCOMB};
  // The same two registers trimmed the map a moment ago, so the result of 0 is due to the added
  // combining register.
  KT_EXPECT_EQ(t, mtrr_trim_uncovered_ram(max_pfn), 0);
  memcpy(e820_table_current, &saved_map, sizeof(saved_map));
  mtrr_state.default_type = saved_default;
  fake_remove();
}

static const struct ktest_case mtrr_cases[] = {
    KTEST_CASE(t_firmware_masks),
    KTEST_CASE(t_type_lookup),
    KTEST_CASE(t_validate),
    KTEST_CASE(t_vendor_backends),
    KTEST_CASE(t_core_counts),
    KTEST_CASE(t_phys_wc),
    KTEST_CASE(t_trim),
    KTEST_CASE(t_address_width),
    KTEST_CASE(t_proc_file),
};
KTEST_SUITE(mtrr, mtrr_cases);
KTEST_CONFIG(mtrr, "pentium3", "-cpu pentium3", "");
