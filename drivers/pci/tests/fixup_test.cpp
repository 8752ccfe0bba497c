// The fixup table: matching by ids and by class with its shift, the
// gate of the final stage and its start-up pass, unknown stages, timing
// lines, and the system cache-line size the pass settles.
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "../pci_internal.h"

namespace {

bool armed;
int calls_any, calls_shift0, calls_shift8, calls_shift16, calls_vendor;

void hook_any(struct pci_dev *) {
  if (armed) calls_any++;
}
void hook_shift0(struct pci_dev *) {
  if (armed) calls_shift0++;
}
void hook_shift8(struct pci_dev *) {
  if (armed) calls_shift8++;
}
void hook_shift16(struct pci_dev *) {
  if (armed) calls_shift16++;
}
void hook_vendor(struct pci_dev *) {
  if (armed) calls_vendor++;
}

} // namespace

DECLARE_PCI_FIXUP(final, PCI_ANY_FIXUP_ID, PCI_ANY_FIXUP_ID, hook_any);
DECLARE_PCI_FIXUP_CLASS(early, PCI_ANY_FIXUP_ID, PCI_ANY_FIXUP_ID, 0xfe1234, 0, hook_shift0);
DECLARE_PCI_FIXUP_CLASS(early, PCI_ANY_FIXUP_ID, PCI_ANY_FIXUP_ID, 0xfe12, 8, hook_shift8);
DECLARE_PCI_FIXUP_CLASS(early, PCI_ANY_FIXUP_ID, PCI_ANY_FIXUP_ID, 0xfe, 16, hook_shift16);
DECLARE_PCI_FIXUP(header, 0xfeed, 0xbeef, hook_vendor);

namespace {

void reset(void) { calls_any = calls_shift0 = calls_shift8 = calls_shift16 = calls_vendor = 0; }

void t_matching(struct ktest *t) {
  static struct pci_dev dev;
  armed = true;
  static const struct {
    u32 class_code;
    int shift0, shift8, shift16;
  } table[] = {
      {0xfe1234, 1, 1, 1}, {0xfe1299, 0, 1, 1}, {0xfe5599, 0, 0, 1}, {0xfd1234, 0, 0, 0},
  };
  for (const auto &c : table) {
    reset();
    dev.class_code = c.class_code;
    dev.vendor = 0x1234;
    dev.device = 0x0001;
    pci_fixup_device(pci_fixup_early, &dev);
    KT_EXPECT_EQ(t, calls_shift0, c.shift0);
    KT_EXPECT_EQ(t, calls_shift8, c.shift8);
    KT_EXPECT_EQ(t, calls_shift16, c.shift16);
  }
  // Ids: both must match; any-id entries match every device.
  static const struct {
    u16 vendor, device;
    int calls;
  } ids[] = {{0xfeed, 0xbeef, 1}, {0xfeed, 0xbeee, 0}, {0x1234, 0xbeef, 0}};
  for (const auto &c : ids) {
    reset();
    dev.vendor = c.vendor;
    dev.device = c.device;
    pci_fixup_device(pci_fixup_header, &dev);
    KT_EXPECT_EQ(t, calls_vendor, c.calls);
    pci_fixup_device(pci_fixup_final, &dev);
    KT_EXPECT_EQ(t, calls_any, 1);
  }
  // Stages beyond the table do nothing.
  reset();
  pci_fixup_device((enum pci_fixup_stage)8, &dev);
  pci_fixup_device((enum pci_fixup_stage)-1, &dev);
  KT_EXPECT_EQ(t, calls_any + calls_vendor + calls_shift0, 0);
  armed = false;
}

void t_debug_lines(struct ktest *t) {
  static struct pci_dev dev;
  dev.vendor = 0xfeed;
  dev.device = 0xbeef;
  dev.class_code = 0xfe1234;
  static ktest_capture_buffer<4096> cap;
  bool debug = initcall_debug;
  initcall_debug = true;
  armed = true;
  reset();
  cap.start();
  pci_fixup_device(pci_fixup_early, &dev);
  cap.stop();
  initcall_debug = debug;
  armed = false;
  KT_EXPECT_EQ(t, calls_shift0 + calls_shift8 + calls_shift16, 3);
  // Two lines for every hook, however fast.
  KT_EXPECT_EQ(t, cap.count("calling  0x"), 3u);
  KT_EXPECT_EQ(t, cap.count(" usecs\n"), 3u);
  cap.start();
  pci_fixup_device(pci_fixup_early, &dev);
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("calling"), 0u);
}

// Entries name single ids where a quirk lists ids and ranges: a device
// just outside a range reaches no hook of its vendor (no timing line), one
// inside reaches exactly one, and the suspend_late slice holds its entry.
// Classes avoid every class entry, so only the test's own any-device hook
// adds lines (at the final stage).
void t_listed_ids_only(struct ktest *t) {
  static struct pci_dev dev;
  static const struct {
    enum pci_fixup_stage stage;
    u16 vendor, device;
    u32 class_code;
    unsigned int hooks;
  } rows[] = {
      {pci_fixup_early, 0x8086, 0x6f01, 0x000000, 1}, {pci_fixup_early, 0x8086, 0x6f0f, 0x000000, 0},
      {pci_fixup_early, 0x8086, 0x2f0e, 0x000000, 1}, {pci_fixup_early, 0x1022, 0x1a03, 0x000000, 0},
      {pci_fixup_header, 0x8086, 0x25c0, 0xff0000, 1}, {pci_fixup_header, 0x8086, 0x25c1, 0xff0000, 0},
      {pci_fixup_final, 0x8086, 0x260b, 0xff0000, 1},  {pci_fixup_final, 0x8086, 0x2600, 0xff0000, 0},
      {pci_fixup_suspend_late, 0x8086, 0x1547, 0xff0000, 1},
  };
  static ktest_capture_buffer<4096> cap;
  unsigned int min_delay = pci_d3hot_min_delay_ms;
  bool debug = initcall_debug;
  initcall_debug = true;
  armed = true;
  for (const auto &r : rows) {
    dev = {};
    dev.vendor = r.vendor;
    dev.device = r.device;
    dev.class_code = r.class_code;
    reset();
    cap.start();
    pci_fixup_device(r.stage, &dev);
    cap.stop();
    KT_EXPECT_EQ(t, cap.count("calling  "), r.hooks + (unsigned int)calls_any);
  }
  armed = false;
  initcall_debug = debug;
  pci_d3hot_min_delay_ms = min_delay;
  // The slices hold what the stages list; a test kernel adds its own.
  KT_EXPECT_EQ(t, __end_pci_fixups_suspend_late - __start_pci_fixups_suspend_late, 1);
  KT_EXPECT_GE(t, __end_pci_fixups_header - __start_pci_fixups_header, 234);
  KT_EXPECT_GE(t, __end_pci_fixups_final - __start_pci_fixups_final, 312);
}

int count_devices(void) {
  int n = 0;
  struct pci_dev *dev = nullptr;
  while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) n++;
  return n;
}

void t_final_stage_gate(struct ktest *t) {
  struct pci_dev *first = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr);
  KT_ASSERT_TRUE(t, first != nullptr);
  armed = true;
  reset();
  pci_final_fixups_ready = false;
  pci_fixup_device(pci_fixup_final, first);
  KT_EXPECT_EQ(t, calls_any, 0);
  // The pass gives every device its final stage.
  pci_apply_final_quirks();
  KT_EXPECT_TRUE(t, pci_final_fixups_ready);
  KT_EXPECT_EQ(t, calls_any, count_devices());
  armed = false;
  pci_dev_put(first);
}

void t_cache_line_size(struct ktest *t) {
  struct pci_dev *devs[32];
  u8 saved[32];
  int n = 0;
  struct pci_dev *dev = nullptr;
  while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) && n < 32) {
    devs[n] = pci_dev_get(dev);
    pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &saved[n]);
    pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, 0);
    n++;
  }
  pci_dev_put(dev);
  KT_ASSERT_GE(t, n, 3);
  u8 units = pci_cache_line_units;
  static ktest_capture_buffer<2048> cap;
  // 8 units (32 bytes) first, 16 (64 bytes) later: the default is used.
  pci_write_config_byte(devs[n - 2], PCI_CACHE_LINE_SIZE, 8);
  pci_write_config_byte(devs[n - 1], PCI_CACHE_LINE_SIZE, 16);
  pci_cache_line_units = 0;
  cap.start();
  pci_apply_final_quirks();
  cap.stop();
  char want[96];
  snprintf(want, sizeof(want), "%s: CLS mismatch (64 != 32), using %u bytes", pci_name(devs[n - 1]),
           (unsigned)pci_default_cache_line_units << 2);
  KT_EXPECT_TRUE(t, cap.has(want));
  KT_EXPECT_EQ(t, pci_cache_line_units, pci_default_cache_line_units);
  // One value everywhere: it is taken.
  pci_write_config_byte(devs[n - 1], PCI_CACHE_LINE_SIZE, 8);
  pci_cache_line_units = 0;
  cap.start();
  pci_apply_final_quirks();
  cap.stop();
  snprintf(want, sizeof(want), "PCI: CLS 32 bytes, default %u", (unsigned)pci_default_cache_line_units << 2);
  KT_EXPECT_TRUE(t, cap.has(want));
  KT_EXPECT_EQ(t, pci_cache_line_units, 8);
  // Once set, the pass only reports it.
  cap.start();
  pci_apply_final_quirks();
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("PCI: CLS 32 bytes\n"));
  pci_cache_line_units = units;
  for (int i = 0; i < n; i++) {
    pci_write_config_byte(devs[i], PCI_CACHE_LINE_SIZE, saved[i]);
    pci_dev_put(devs[i]);
  }
}

// Drivers and modules run a stage themselves.
void t_exported(struct ktest *t) {
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(pci_fixup_device)
  };
  ktest_expect_exported(t, exports);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_matching),
    KTEST_CASE(t_debug_lines),
    KTEST_CASE(t_listed_ids_only),
    KTEST_CASE(t_final_stage_gate),
    KTEST_CASE(t_cache_line_size),
    KTEST_CASE(t_exported),
};

} // namespace

KTEST_SUITE(pci_fixup, cases);
