// Client uncore types on MSRs: the Nehalem client box (one unnamed type),
// the SandyBridge-class and Skylake-class "cbox" (one per core, the first
// with the fixed clock counter) and the "arb" box, and the model table.
#include "uncore.h"
#include "uncore_server.h"

#include "nolvo/errno.h"
#include "nolvo/io.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"

namespace {

// The fixed counter and its control trade places between the families: 0x394 is the counter and
// 0x395 the control on Nehalem, the reverse on SandyBridge, so the two sets can't be merged. The
// eighth box's offset works out as 0xF70 - 0x700 = 0x870, a distance from box 0 and not a multiple
// of the 0x10 step.
enum : u32 {
  NHM_UNC_PERF_GLOBAL_CTL = 0x391,
  NHM_UNC_FIXED_CTR = 0x394,
  NHM_UNC_FIXED_CTR_CTRL = 0x395,
  NHM_UNC_PERFEVTSEL0 = 0x3C0,
  NHM_UNC_UNCORE_PMC0 = 0x3B0,
  SNB_UNC_CTL_EN = 1u << 22,
  SNB_UNC_PERF_GLOBAL_CTL = 0x391,
  SNB_UNC_FIXED_CTR = 0x395,
  SNB_UNC_FIXED_CTR_CTRL = 0x394,
  SNB_UNC_CBO_0_PERFEVTSEL0 = 0x700,
  SNB_UNC_CBO_0_PER_CTR0 = 0x706,
  SNB_UNC_CBO_MSR_OFFSET = 0x10,
  SNB_UNC_ARB_PER_CTR0 = 0x3B0,
  SNB_UNC_ARB_PERFEVTSEL0 = 0x3B2,
  SKL_UNC_PERF_GLOBAL_CTL = 0xE01,
  SKL_UNC_CBO_7_OFFSET = 0xF70 - SNB_UNC_CBO_0_PERFEVTSEL0,  // the eighth box's separate block
};
constexpr u64 SNB_UNC_GLOBAL_CTL_CORE_ALL = 0xF;
constexpr u64 SKL_UNC_GLOBAL_CTL_CORE_ALL = 0x1F;
constexpr u64 SNB_UNC_GLOBAL_CTL_EN = 1ull << 29;
constexpr u64 NHM_UNC_GLOBAL_CTL_EN_PC_ALL = 0xFF;
constexpr u64 NHM_UNC_GLOBAL_CTL_EN_FC = 1ull << 32;
// Event, unit mask, edge, invert and the 5-bit threshold.
constexpr u64 SNB_UNC_RAW_EVENT_MASK = 0xFFull | 0xFF00ull | (1ull << 18) | (1ull << 23) | (0x1Full << 24);
// The same fields as the SandyBridge mask, except that the threshold takes all of bits 24-31 and
// not just bits 24-28.
constexpr u64 NHM_UNC_RAW_EVENT_MASK = 0xFFull | 0xFF00ull | (1ull << 18) | (1ull << 23) | (0xFFull << 24);
constexpr int SNB_UNC_CBOX_MAX = 4, SKL_UNC_CBOX_MAX = 8;

u64 uncore_msr_read_counter(struct uncore_box *box, struct perf_event *event) {
  (void)box;
  return x86_pmu_rdmsr(event->x86.counter_msr);
}

// A general counter gets its event selection plus the enable bit; the fixed one has no event to
// select, so its control gets the enable bit alone and hw_config is left out.
void snb_uncore_msr_enable_event(struct uncore_box *box, struct perf_event *event) {
  (void)box;
  struct x86_hw_event *hwc = &event->x86;
  if (hwc->counter < UNCORE_PMC_IDX_FIXED)
    x86_pmu_wrmsr(hwc->config_msr, hwc->hw_config | SNB_UNC_CTL_EN);
  else
    x86_pmu_wrmsr(hwc->config_msr, SNB_UNC_CTL_EN);
}

// Writing 0 drops the event selection along with the enable bit, so nothing may rely on the
// control's old content: the enable functions write the full value each time. The Nehalem
// operations share this function.
void snb_uncore_msr_disable_event(struct uncore_box *box, struct perf_event *event) {
  (void)box;
  x86_pmu_wrmsr(event->x86.config_msr, 0);
}

// The global control is one register for the boxes of the type, so box 0 alone writes it:
// 0x2000000F, the enable in bit 29 plus the four core bits. Writing it from other boxes would only
// repeat the same value.
void snb_uncore_msr_init_box(struct uncore_box *box) {
  if (box->pmu->pmu_idx == 0)
    x86_pmu_wrmsr(SNB_UNC_PERF_GLOBAL_CTL, SNB_UNC_GLOBAL_CTL_EN | SNB_UNC_GLOBAL_CTL_CORE_ALL);
}

void snb_uncore_msr_exit_box(struct uncore_box *box) {
  if (box->pmu->pmu_idx == 0) x86_pmu_wrmsr(SNB_UNC_PERF_GLOBAL_CTL, 0);
}

void skl_uncore_msr_init_box(struct uncore_box *box) {
  if (box->pmu->pmu_idx == 0)
    x86_pmu_wrmsr(SKL_UNC_PERF_GLOBAL_CTL, SNB_UNC_GLOBAL_CTL_EN | SKL_UNC_GLOBAL_CTL_CORE_ALL);
  // The eighth box's registers don't follow the 0x10 step; the flag marks the box for the separate
  // offset that uncore_cbox7_offset() returns. It must be set before a register address is worked
  // out for this box.
  if (box->pmu->pmu_idx == 7) box->flags |= UNCORE_BOX_FLAG_CFL8_CBOX_MSR_OFFS;
}

void skl_uncore_msr_exit_box(struct uncore_box *box) {
  if (box->pmu->pmu_idx == 0) x86_pmu_wrmsr(SKL_UNC_PERF_GLOBAL_CTL, 0);
}

void nhm_uncore_msr_disable_box(struct uncore_box *box) {
  (void)box;
  x86_pmu_wrmsr(NHM_UNC_PERF_GLOBAL_CTL, 0);
}

// Nehalem starts and stops counting as a whole through the global control. The value is
// 0x1000000FF: one bit for each of the eight general counters and bit 32 for the fixed one. The
// type has a single box, so a box operation may own this register.
void nhm_uncore_msr_enable_box(struct uncore_box *box) {
  (void)box;
  x86_pmu_wrmsr(NHM_UNC_PERF_GLOBAL_CTL, NHM_UNC_GLOBAL_CTL_EN_PC_ALL | NHM_UNC_GLOBAL_CTL_EN_FC);
}

void nhm_uncore_msr_enable_event(struct uncore_box *box, struct perf_event *event) {
  (void)box;
  struct x86_hw_event *hwc = &event->x86;
  if (hwc->counter < UNCORE_PMC_IDX_FIXED)
    x86_pmu_wrmsr(hwc->config_msr, hwc->hw_config | SNB_UNC_CTL_EN);
  else
    x86_pmu_wrmsr(hwc->config_msr, 1);  // the fixed counter's enable
}

// The two leading nulls are the init and exit operations: enable_box writes the whole global
// control each time, so there is nothing to prepare or undo.
const struct uncore_box_ops nhm_uncore_msr_ops = {
    nullptr, nullptr, nhm_uncore_msr_disable_box, nhm_uncore_msr_enable_box,
    snb_uncore_msr_disable_event, nhm_uncore_msr_enable_event, uncore_msr_read_counter, nullptr, nullptr, nullptr,
};

const struct uncore_box_ops snb_uncore_msr_ops = {
    snb_uncore_msr_init_box, snb_uncore_msr_exit_box, nullptr, nullptr,
    snb_uncore_msr_disable_event, snb_uncore_msr_enable_event, uncore_msr_read_counter, nullptr, nullptr, nullptr,
};

const struct uncore_box_ops skl_uncore_msr_ops = {
    skl_uncore_msr_init_box, skl_uncore_msr_exit_box, nullptr, nullptr,
    snb_uncore_msr_disable_event, snb_uncore_msr_enable_event, uncore_msr_read_counter, nullptr, nullptr, nullptr,
};

const struct uncore_event_desc nhm_uncore_events[] = {
    {"clockticks", "event=0xff,umask=0", nullptr, nullptr},
    {"qmc_writes_full_any", "event=0x2f,umask=0x0f", nullptr, nullptr},
    {"qmc_normal_reads_any", "event=0x2c,umask=0x0f", nullptr, nullptr},
    {"qhl_request_ioh_reads", "event=0x20,umask=0x01", nullptr, nullptr},
    {"qhl_request_ioh_writes", "event=0x20,umask=0x02", nullptr, nullptr},
    {"qhl_request_remote_reads", "event=0x20,umask=0x04", nullptr, nullptr},
    {"qhl_request_remote_writes", "event=0x20,umask=0x08", nullptr, nullptr},
    {"qhl_request_local_reads", "event=0x20,umask=0x10", nullptr, nullptr},
    {"qhl_request_local_writes", "event=0x20,umask=0x20", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// The second value is a bit mask of allowed counters: 0x1 ties both events to counter 0, so two of
// them can't count at once in this box.
const struct counter_constraint snb_uncore_arb_constraints[] = {
    EVENT_CONSTRAINT(0x80, 0x1),
    EVENT_CONSTRAINT(0x83, 0x1),
    EVENT_CONSTRAINT_END,
};

struct uncore_unit_type nhm_uncore = {
    "", 8, 1, 48, 48, 0,
    NHM_UNC_UNCORE_PMC0, NHM_UNC_PERFEVTSEL0, NHM_UNC_RAW_EVENT_MASK, 0,
    NHM_UNC_FIXED_CTR, NHM_UNC_FIXED_CTR_CTRL, 0,
    0, nullptr, 0, 0, false, false, uncore_access::msr,
    nhm_uncore_events, nullptr, nullptr, &nhm_uncore_msr_ops, {}, nullptr, nullptr, &nhm_uncore_format_group, {}, {}, nullptr,
};

// Each list ends with a null entry; a new type goes in before it.
struct uncore_unit_type *nhm_msr_uncores[] = {&nhm_uncore, nullptr};
struct uncore_unit_type *snb_msr_uncores[] = {&snb_uncore_cbox, &snb_uncore_arb, nullptr};
struct uncore_unit_type *skl_msr_uncores[] = {&skl_uncore_cbox, &snb_uncore_arb, nullptr};


// The client memory controller: its counters lie in the MCHBAR window of
// the host bridge (device 00:00.0, register 0x48, bit 0 enable, a 32 KiB
// aligned base), mapped for 0x6000 bytes.
constexpr int SNB_UNCORE_PCI_IMC_BAR_OFFSET = 0x48;
constexpr u32 SNB_UNCORE_PCI_IMC_BAR_SIZE = 0x6000;
constexpr u32 SNB_UNCORE_PCI_IMC_DATA_READS_BASE = 0x5050, SNB_UNCORE_PCI_IMC_DATA_WRITES_BASE = 0x5054;
constexpr u32 SNB_UNCORE_PCI_IMC_GT_REQUESTS_BASE = 0x5040, SNB_UNCORE_PCI_IMC_IA_REQUESTS_BASE = 0x5044,
              SNB_UNCORE_PCI_IMC_IO_REQUESTS_BASE = 0x5048;

// The host bridge when it is Intel's, or null.
struct pci_dev *snb_imc_dev(void) {
  // The lookup returns the device with a reference held. A bridge of another vendor is given back
  // here; otherwise the reference passes to the caller, who must call pci_dev_put().
  struct pci_dev *pdev = pci_get_domain_bus_and_slot(0, 0, 0);
  if (pdev && pdev->vendor != 0x8086) {
    pci_dev_put(pdev);
    pdev = nullptr;
  }
  return pdev;
}

// Tests just that the bridge is there. Whether its memory window is enabled is not known until
// snb_imc_map() reads the register, so a set-up that succeeds here can still end with an unmapped
// box.
int snb_imc_find(void) {
  struct pci_dev *pdev = snb_imc_dev();
  if (!pdev) {
    pr_warn("perf uncore: Cannot find matched IMC device.\n");
    return -ENODEV;
  }
  pci_dev_put(pdev);
  return 0;
}

void *snb_imc_map(u32 size) {
  struct pci_dev *pdev = snb_imc_dev();
  if (!pdev) return nullptr;
  u32 lo = 0, hi = 0;
  pci_read_config_dword(pdev, SNB_UNCORE_PCI_IMC_BAR_OFFSET, &lo);
  pci_read_config_dword(pdev, SNB_UNCORE_PCI_IMC_BAR_OFFSET + 4, &hi);
  // Both halves of the base register have been read, so the device is no longer needed; putting it
  // here covers each of the return paths below.
  pci_dev_put(pdev);
  if (!(lo & 1)) {
    pr_warn("perf uncore: MCHBAR is disabled. Failed to map IMC free-running counters.\n");
    return nullptr;
  }
  // The low 15 bits hold the enable bit and other non-address bits and must be cleared: a low half
  // of 0x00018001 gives the base 0x00018000. The high half is widened before the shift, or its
  // bits would be lost.
  u64 base = ((u64)hi << 32) | (lo & ~0x7FFFu);
  void *addr = ioremap(base, size);
  if (!addr) pr_warn("perf uncore: Failed to ioremap for %s.\n", "imc");
  return addr;
}

void snb_imc_unmap(void *addr) { iounmap(addr); }

const struct uncore_imc_map_ops snb_imc_map_ops = {snb_imc_find, snb_imc_map, snb_imc_unmap};

// A failed mapping is not reported to the caller: the box keeps a null address and a size of 0.
// The timer interval is set either way. At 64 bytes a count, a 32-bit counter wraps after 2^32 *
// 64 bytes, which is 256 GiB of traffic.
void snb_uncore_imc_init_box(struct uncore_box *box) {
  u32 size = box->pmu->type->mmio_map_size;
  box->io_addr = uncore_imc_map->map(size);
  box->io_size = box->io_addr ? size : 0;
  box->hrtimer_duration = SNB_UNCORE_PCI_IMC_HRTIMER_INTERVAL;  // 32-bit counters wrap quickly
}

// Clearing the address and size after the unmap makes a second call do nothing and leaves no stale
// mapping behind.
void snb_uncore_imc_exit_box(struct uncore_box *box) {
  if (box->io_addr) uncore_imc_map->unmap(box->io_addr);
  box->io_addr = nullptr;
  box->io_size = 0;
}

// The counters run freely and can't be started, stopped or frozen, so enable and disable do
// nothing and there are no box-wide operations.
const struct uncore_box_ops snb_uncore_imc_ops = {
    snb_uncore_imc_init_box, snb_uncore_imc_exit_box, nullptr, nullptr,
    uncore_freerunning_nop, uncore_freerunning_nop, uncore_mmio_read_counter32, nullptr, nullptr, nullptr,
};

// One 32-bit counter per group: data reads, data writes and (Skylake
// class) the GT, IA and I/O requests, in 64-byte lines.
const struct freerunning_counters snb_imc_freerunning[] = {
    {SNB_UNCORE_PCI_IMC_DATA_READS_BASE, 0, 0, 1, 32, nullptr},
    {SNB_UNCORE_PCI_IMC_DATA_WRITES_BASE, 0, 0, 1, 32, nullptr},
    {SNB_UNCORE_PCI_IMC_GT_REQUESTS_BASE, 0, 0, 1, 32, nullptr},
    {SNB_UNCORE_PCI_IMC_IA_REQUESTS_BASE, 0, 0, 1, 32, nullptr},
    {SNB_UNCORE_PCI_IMC_IO_REQUESTS_BASE, 0, 0, 1, 32, nullptr},
};

// 64 bytes per count, shown in MiB: 64 / 2^20.
const struct uncore_event_desc snb_uncore_imc_events[] = {
    {"data_reads", "event=0xff,umask=0x10", "6.103515625e-5", "MiB"},
    {"data_writes", "event=0xff,umask=0x20", "6.103515625e-5", "MiB"},
    {nullptr, nullptr, nullptr, nullptr},
};
// The high digit of the unit mask runs from 1 to 5 in the order of snb_imc_freerunning, so a new
// alias needs its group added at the matching place in that table.
const struct uncore_event_desc skl_uncore_imc_events[] = {
    {"data_reads", "event=0xff,umask=0x10", "6.103515625e-5", "MiB"},
    {"data_writes", "event=0xff,umask=0x20", "6.103515625e-5", "MiB"},
    {"gt_requests", "event=0xff,umask=0x30", "6.103515625e-5", "MiB"},
    {"ia_requests", "event=0xff,umask=0x40", "6.103515625e-5", "MiB"},
    {"io_requests", "event=0xff,umask=0x50", "6.103515625e-5", "MiB"},
    {nullptr, nullptr, nullptr, nullptr},
};

struct uncore_unit_type *snb_imc_uncores[] = {&snb_uncore_imc, nullptr};
struct uncore_unit_type *skl_imc_uncores[] = {&skl_uncore_imc, nullptr};

// Keeps the box count within what the family's registers provide: 10 cores with a maximum of 8
// give 8, while 2 cores give 2.
int clamp_cores(int max) {
  int n = uncore_nr_cores();
  return n < max ? n : max;
}

}  // namespace

// The box count here is the maximum; snb_uncore_cpu_init() lowers it to the core count. With the
// step of 0x10, box 2 has its controls from 0x720 and its counters from 0x726.
struct uncore_unit_type snb_uncore_cbox = {
    "cbox", 2, SNB_UNC_CBOX_MAX, 44, 48, 0,
    SNB_UNC_CBO_0_PER_CTR0, SNB_UNC_CBO_0_PERFEVTSEL0, SNB_UNC_RAW_EVENT_MASK, 0,
    SNB_UNC_FIXED_CTR, SNB_UNC_FIXED_CTR_CTRL, 0,
    SNB_UNC_CBO_MSR_OFFSET, nullptr, 0, 0, true, false, uncore_access::msr,
    uncore_clockticks_events, nullptr, nullptr, &snb_uncore_msr_ops, {}, nullptr, nullptr, &snb_uncore_format_group, {}, {}, nullptr,
};

struct uncore_unit_type skl_uncore_cbox = {
    "cbox", 4, SKL_UNC_CBOX_MAX, 44, 48, 0,
    SNB_UNC_CBO_0_PER_CTR0, SNB_UNC_CBO_0_PERFEVTSEL0, SNB_UNC_RAW_EVENT_MASK, 0,
    SNB_UNC_FIXED_CTR, SNB_UNC_FIXED_CTR_CTRL, 0,
    SNB_UNC_CBO_MSR_OFFSET, nullptr, 0, 0, true, false, uncore_access::msr,
    uncore_clockticks_events, nullptr, nullptr, &skl_uncore_msr_ops, {}, nullptr, nullptr, &snb_uncore_format_group, {}, {}, nullptr,
};

struct uncore_unit_type snb_uncore_arb = {
    "arb", 2, 1, 44, 0, 0,
    SNB_UNC_ARB_PER_CTR0, SNB_UNC_ARB_PERFEVTSEL0, SNB_UNC_RAW_EVENT_MASK, 0,
    0, 0, 0,
    0, nullptr, 0, 0, false, false, uncore_access::msr,
    nullptr, nullptr, nullptr, &snb_uncore_msr_ops, {}, snb_uncore_arb_constraints, nullptr, &snb_uncore_format_group, {}, {}, nullptr,
};

// No programmable counters, just two free-running groups, so this type uses the first two entries
// of snb_imc_freerunning; the Skylake-class type below uses all five.
struct uncore_unit_type snb_uncore_imc = {
    "imc", 0, 1, 32, 0, 2,
    0, 0, 0, 0,
    0, 0, 0,
    0, nullptr, SNB_UNCORE_PCI_IMC_BAR_SIZE, 0, false, false, uncore_access::mmio,
    snb_uncore_imc_events, snb_imc_freerunning, nullptr, &snb_uncore_imc_ops, {}, nullptr, nullptr,
    &snb_uncore_imc_format_group, {}, {}, nullptr,
};

struct uncore_unit_type skl_uncore_imc = {
    "imc", 0, 1, 32, 0, 5,
    0, 0, 0, 0,
    0, 0, 0,
    0, nullptr, SNB_UNCORE_PCI_IMC_BAR_SIZE, 0, false, false, uncore_access::mmio,
    skl_uncore_imc_events, snb_imc_freerunning, nullptr, &snb_uncore_imc_ops, {}, nullptr, nullptr,
    &snb_uncore_imc_format_group, {}, {}, nullptr,
};

// The set-up functions and the box operations reach the controller through this pointer, so
// replacing it changes find, map and unmap together. A mapping must be undone by the same set that
// made it.
const struct uncore_imc_map_ops *uncore_imc_map = &snb_imc_map_ops;

// The type list is published only when the host bridge was found; on failure uncore_mmio_uncores
// keeps its former value and the error goes to the caller.
int snb_uncore_pci_init(void) {
  int ret = uncore_imc_map->find();
  if (!ret) uncore_mmio_uncores = snb_imc_uncores;
  return ret;
}

int skl_uncore_pci_init(void) {
  int ret = uncore_imc_map->find();
  if (!ret) uncore_mmio_uncores = skl_imc_uncores;
  return ret;
}

u32 uncore_cbox7_offset(void) { return SKL_UNC_CBO_7_OFFSET; }

int uncore_nr_cores(void) {
  u32 r[4];
  x86_pmu_cpuid(0, 0, r);
  // Leaf 0 reports the highest leaf the processor knows. Without leaf 4 there is no core count to
  // read, and one core is assumed.
  if (r[0] < 4) return 1;
  x86_pmu_cpuid(4, 0, r);
  // Bits 26-31 hold the count less one: a field of 3 gives 4 cores, and the result is never below
  // 1.
  return (int)((r[0] >> 26) & 0x3F) + 1;
}

int nhm_uncore_cpu_init(void) {
  uncore_msr_uncores = nhm_msr_uncores;
  return 0;
}

int snb_uncore_cpu_init(void) {
  uncore_msr_uncores = snb_msr_uncores;
  // Changes the shared type object, so this has to run before boxes are created from its box
  // count.
  snb_uncore_cbox.num_boxes = clamp_cores(SNB_UNC_CBOX_MAX);
  return 0;
}

int skl_uncore_cpu_init(void) {
  uncore_msr_uncores = skl_msr_uncores;
  skl_uncore_cbox.num_boxes = clamp_cores(SKL_UNC_CBOX_MAX);
  return 0;
}
