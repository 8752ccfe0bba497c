// The option-ROM scan over a planted copy of the legacy area: the video
// ROM, an adapter ROM and where the scan continues, a bad checksum, a ROM
// crossing the extension ROM, and finding a device's ROM by its ids.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/pci.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/probe_roms.h"
#include "nolvo/ktest_exports.h"

// A ROM image of `blocks` 512-byte units at phys, with a PCI data
// structure naming vendor:device, summing to 0 unless `bad`.
static void plant(u8 *window, unsigned long phys, unsigned int blocks, u16 vendor, u16 device, bool bad) {
  u8 *r = window + phys;
  unsigned long len = blocks * 512ul;
  memset(r, 0, len);
  r[0] = 0x55, r[1] = 0xaa, r[2] = (u8)blocks;
  r[0x18] = 0x40;
  memcpy(r + 0x44, &vendor, 2);
  memcpy(r + 0x46, &device, 2);
  u8 sum = 0;
  for (unsigned long i = 0; i < len - 1; i++) sum = (u8)(sum + r[i]);
  r[len - 1] = (u8)(0 - sum + (bad ? 1 : 0));
}

static void t_scan(struct ktest *t) {
  u8 *buf = (u8 *)vzalloc(0x40000);
  KT_ASSERT_TRUE(t, buf != nullptr);
  u8 *window = buf - 0xc0000;
  plant(window, 0xc0000, 0x40, 0x1234, 0x1111, false);  // video, 32 KiB
  plant(window, 0xc8000, 0x40, 0x8086, 0x100e, false);  // adapter, 32 KiB
  plant(window, 0xd0000, 0x04, 0x8086, 0x2222, true);   // bad checksum
  plant(window, 0xd8000, 0x80, 0x8086, 0x3333, false);  // 64 KiB: crosses 0xe0000
  plant(window, 0xe0000, 0x80, 0x1af4, 0x4444, false);  // extension ROM, 64 KiB
  struct option_rom_set set;
  option_rom_set_init(&set);
  x86_option_roms_scan(&set, window, false);
  KT_EXPECT_EQ(t, (unsigned long)set.video.start, 0xc0000ul);
  KT_EXPECT_EQ(t, (unsigned long)set.video.end, 0xc7ffful);
  KT_EXPECT_EQ(t, (unsigned long)set.adapter[0].start, 0xc8000ul);
  KT_EXPECT_EQ(t, (unsigned long)set.adapter[0].end, 0xcfffful);
  KT_EXPECT_STREQ(t, set.adapter[0].name, "Adapter ROM");
  KT_EXPECT_EQ(t, (unsigned long)set.adapter[1].end, 0ul);  // the rest were refused

  struct pci_dev dev = {};
  dev.vendor = 0x8086, dev.device = 0x100e;
  KT_EXPECT_TRUE(t, x86_find_oprom(&set, window, &dev) == &set.adapter[0]);
  dev.device = 0x2222;
  KT_EXPECT_TRUE(t, x86_find_oprom(&set, window, &dev) == nullptr);

  // Without the extension ROM the 64 KiB one fits below the system ROM.
  memset(window + 0xe0000, 0, 0x10000);
  plant(window, 0xd8000, 0x80, 0x8086, 0x3333, false);
  option_rom_set_init(&set);
  x86_option_roms_scan(&set, window, false);
  KT_EXPECT_EQ(t, (unsigned long)set.adapter[1].start, 0xd8000ul);
  KT_EXPECT_EQ(t, (unsigned long)set.adapter[1].end, 0xe7ffful);
  vfree(buf);
}

// Drivers reach the ROM of their device through these.
static void t_biosrom_exported(struct ktest *t) {
  static const struct ktest_export exports[] = {KTEST_EXPORT(pci_map_biosrom), KTEST_EXPORT(pci_unmap_biosrom),
                                                KTEST_EXPORT(pci_biosrom_size)};
  ktest_expect_exported(t, exports);
}

static const struct ktest_case probe_roms_cases[] = {
    KTEST_CASE(t_scan),
    KTEST_CASE(t_biosrom_exported),
};
KTEST_SUITE(probe_roms, probe_roms_cases);
