// The Tigerlake client memory controller, "imc_free_running": three 64-bit
// free-running counters (all, read and written data in 64-byte lines) in
// the MCHBAR window of the host bridge, mapped for 0xE000 bytes.
#include "uncore.h"
#include "uncore_server.h"

#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"

namespace {

constexpr int TGL_UNCORE_PCI_IMC_MCHBAR_OFFSET = 0x48;  // enable bit 0, the base in bits 16-38
constexpr u64 TGL_UNCORE_MCHBAR_MASK = ((1ull << 39) - 1) & ~0xFFFFull;
constexpr u32 TGL_UNCORE_PCI_IMC_MAP_SIZE = 0xE000;
constexpr u32 TGL_UNCORE_IMC_DATA_TOTAL = 0xD840, TGL_UNCORE_IMC_DATA_READ = 0xD858,
              TGL_UNCORE_IMC_DATA_WRITE = 0xD8A0;

// The host bridges of the Tigerlake client processors.
const u16 tgl_uncore_imc_ids[] = {0x9A02, 0x9A04, 0x9A12, 0x9A14, 0x9A24, 0x9A26, 0x9A36};

u64 tgl_imc_base;  // the MCHBAR base found at boot

// The window of MCHBAR; a failed mapping leaves the box without registers.
void tgl_uncore_imc_init_box(struct uncore_box *box) { uncore_mmio_map_box(box, tgl_imc_base); }

const struct uncore_box_ops tgl_uncore_imc_freerunning_ops = {
    tgl_uncore_imc_init_box, uncore_mmio_exit_box, nullptr, nullptr,
    uncore_freerunning_nop, uncore_freerunning_nop, uncore_mmio_read_counter, nullptr, nullptr, nullptr,
};

const struct freerunning_counters tgl_imc_freerunning[] = {
    {TGL_UNCORE_IMC_DATA_TOTAL, 0, 0, 1, 64, nullptr},
    {TGL_UNCORE_IMC_DATA_READ, 0, 0, 1, 64, nullptr},
    {TGL_UNCORE_IMC_DATA_WRITE, 0, 0, 1, 64, nullptr},
};

// 64 bytes per count, shown in MiB: 64 / 2^20.
const struct uncore_event_desc tgl_uncore_imc_events[] = {
    {"data_total", "event=0xff,umask=0x10", "6.103515625e-5", "MiB"},
    {"data_read", "event=0xff,umask=0x20", "6.103515625e-5", "MiB"},
    {"data_write", "event=0xff,umask=0x30", "6.103515625e-5", "MiB"},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

struct uncore_unit_type tgl_uncore_imc_free_running = {
    "imc_free_running", 0, 1, 64, 0, 3,
    0, 0, 0, 0,
    0, 0, 0,
    0, nullptr, TGL_UNCORE_PCI_IMC_MAP_SIZE, 0, false, false, uncore_access::mmio,
    tgl_uncore_imc_events, tgl_imc_freerunning, nullptr, &tgl_uncore_imc_freerunning_ops, {}, nullptr, nullptr,
    &snb_uncore_imc_format_group, {}, {}, nullptr,
};

int tgl_uncore_imc_find(void) {
  struct pci_dev *pdev = nullptr;
  for (u16 id : tgl_uncore_imc_ids) {
    pdev = pci_get_device(0x8086, id, nullptr);
    if (pdev) break;
  }
  if (!pdev) {
    pr_warn("perf uncore: Cannot find matched IMC device.\n");
    return -ENODEV;
  }
  u32 lo = 0, hi = 0;
  pci_read_config_dword(pdev, TGL_UNCORE_PCI_IMC_MCHBAR_OFFSET, &lo);
  pci_read_config_dword(pdev, TGL_UNCORE_PCI_IMC_MCHBAR_OFFSET + 4, &hi);
  pci_dev_put(pdev);
  if (!(lo & 1)) {
    pr_warn("perf uncore: MCHBAR is disabled. Failed to map IMC free-running counters.\n");
    return -ENODEV;
  }
  tgl_imc_base = (((u64)hi << 32) | lo) & TGL_UNCORE_MCHBAR_MASK;
  return 0;
}

u64 tgl_uncore_imc_base(void) { return tgl_imc_base; }

namespace {
struct uncore_unit_type *tgl_mmio_uncores[] = {&tgl_uncore_imc_free_running, nullptr};
}  // namespace

int tgl_uncore_mmio_init(void) {
  int ret = tgl_uncore_imc_find();
  if (!ret) uncore_mmio_uncores = tgl_mmio_uncores;
  return ret;
}
