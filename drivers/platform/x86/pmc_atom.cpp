// The power-management controller of two Atom SoC families, found through
// its PCI bridge function: wake sources, power-off through PM1 control,
// debugfs views of device and island states and sleep residencies,
// register access, and the "clk-pmc-atom" device of its platform clocks.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/debugfs.h"
#include "nolvo/device.h"
#include "nolvo/dmi.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/io.h"
#include "nolvo/iomap.h"
#include "nolvo/pci.h"
#include "nolvo/platform_data/x86/clk-pmc-atom.h"
#include "nolvo/platform_data/x86/pmc_atom.h"
#include "nolvo/platform_device.h"
#include "nolvo/printk.h"
#include "nolvo/reboot.h"
#include "nolvo/seq_file.h"
#include "nolvo/x86/io.h"
#include "pmc_atom_internal.h"

namespace {

// Finds the power-management controller among the PCI functions, maps its registers and keeps
// everything about it in one shared pmc_device. Set-up reads two base addresses from config space,
// may install the power-off handler, writes the wake mask, creates the debugfs files and registers
// the clock device. The debugfs views decode raw registers with per-family bit tables chosen by
// PCI device id. Exported register access works only once set-up has marked the device ready, and
// teardown reverses the steps and clears the shared state. Mapping and port access go through a
// replaceable function table.
constexpr int PMC_FUNC_DIS = 0x34, PMC_FUNC_DIS_2 = 0x38, PMC_S0IX_WAKE_EN = 0x3c;
constexpr int PMC_S0IR_TMR = 0x80, PMC_PSS = 0x98, PMC_D3_STS_0 = 0xa0, PMC_D3_STS_1 = 0xa4;
constexpr u32 PMC_WAKE_EN_SETTING = 0xffe3ffcf;  // bits 4, 5, 18, 19 and 20 off
// Clears the low nine bits, which hold flags rather than address: 0xfed03002 becomes 0xfed03000.
constexpr u32 PMC_BASE_ADDR_MASK = 0xfffffe00, ACPI_BASE_ADDR_MASK = 0xfffffe00;
constexpr int PMC_MMIO_REG_LEN = 0x100;
// 0x1c00 sets all three sleep-type bits, 10 to 12, giving type 7.
constexpr u32 SLEEP_TYPE_S5 = 0x1c00, SLEEP_ENABLE = 0x2000;

// One named bit of a register; tables of these end at a null name, which is what the print loops
// stop on.
struct pmc_bit_map {
  const char *name;
  u32 bit_mask;
};

// The tables of one family. Each status table is walked together with its func_dis partner by
// position, so both must list the same devices in the same order.
struct pmc_reg_map {
  const struct pmc_bit_map *d3_sts_0, *d3_sts_1, *func_dis, *func_dis_2, *pss;
};

struct pmc_data {
  const struct pmc_reg_map *map;
  const struct pmc_clk *clks;
};

// State of the one controller. The debugfs files and the register calls share it, and init says
// whether regmap may be used by the latter.
struct pmc_dev {
  u32 acpi_base_addr;
  u32 base_addr;
  void *regmap;
  const struct pmc_reg_map *map;
  struct dentry *dbgfs_dir;
  bool init;
  struct platform_device *clkdev;
};

struct pmc_dev pmc_device;

const struct pmc_clk byt_clks[] = {{"xtal", 25000000, nullptr}, {"pll", 19200000, "xtal"}, {}};
const struct pmc_clk cht_clks[] = {{"xtal", 19200000, nullptr}, {}};

// Serves as both the D3 status and the function-disable table for both families, so a changed row
// affects all four uses.
const struct pmc_bit_map d3_sts_0_map[] = {
    {"LPSS1_F0_DMA", 0x1},       {"LPSS1_F1_PWM1", 0x2},      {"LPSS1_F2_PWM2", 0x4},
    {"LPSS1_F3_HSUART1", 0x8},   {"LPSS1_F4_HSUART2", 0x10},  {"LPSS1_F5_SPI", 0x20},
    {"LPSS1_F6_Reserved", 0x40}, {"LPSS1_F7_Reserved", 0x80}, {"SCC_EMMC", 0x100},
    {"SCC_SDIO", 0x200},         {"SCC_SDCARD", 0x400},       {"SCC_MIPI", 0x800},
    {"HDA", 0x1000},             {"LPE", 0x2000},             {"OTG", 0x4000},
    {"USH", 0x8000},             {"GBE", 0x10000},            {"SATA", 0x20000},
    {"USB_EHCI", 0x40000},       {"SEC", 0x80000},            {"PCIE_PORT0", 0x100000},
    {"PCIE_PORT1", 0x200000},    {"PCIE_PORT2", 0x400000},    {"PCIE_PORT3", 0x800000},
    {"LPSS2_F0_DMA", 0x1000000}, {"LPSS2_F1_I2C1", 0x2000000}, {"LPSS2_F2_I2C2", 0x4000000},
    {"LPSS2_F3_I2C3", 0x8000000}, {"LPSS2_F3_I2C4", 0x10000000}, {"LPSS2_F5_I2C5", 0x20000000},
    {"LPSS2_F6_I2C6", 0x40000000}, {"LPSS2_F7_I2C7", 0x80000000}, {nullptr, 0}};
const struct pmc_bit_map byt_d3_sts_1_map[] = {
    {"SMB", 0x1}, {"OTG_SS_PHY", 0x2}, {"USH_SS_PHY", 0x4}, {"DFX", 0x8}, {nullptr, 0}};
const struct pmc_bit_map cht_d3_sts_1_map[] = {{"SMB", 0x1}, {"GMM", 0x2}, {"ISH", 0x4}, {nullptr, 0}};
// Same order as cht_d3_sts_1_map but other bits: GMM is 0x2 in the status register and 0x8 here.
const struct pmc_bit_map cht_func_dis_2_map[] = {{"SMB", 0x1}, {"GMM", 0x8}, {"ISH", 0x10}, {nullptr, 0}};
const struct pmc_bit_map byt_pss_map[] = {
    {"GBE", 0x1},       {"SATA", 0x2},      {"HDA", 0x4},           {"SEC", 0x8},       {"PCIE", 0x10},
    {"LPSS", 0x20},     {"LPE", 0x40},      {"DFX", 0x80},          {"USH_CTRL", 0x100}, {"USH_SUS", 0x200},
    {"USH_VCCS", 0x400}, {"USH_VCCA", 0x800}, {"OTG_CTRL", 0x1000}, {"OTG_VCCS", 0x2000},
    {"OTG_VCCA_CLK", 0x4000}, {"OTG_VCCA", 0x8000}, {"USB", 0x10000}, {"USB_SUS", 0x20000}, {nullptr, 0}};
// Bits are not contiguous, and the printed island number is the row, not the bit: SATA is island 0
// although its mask is 0x2.
const struct pmc_bit_map cht_pss_map[] = {
    {"SATA", 0x2},         {"HDA", 0x4},           {"SEC", 0x8},           {"PCIE", 0x10},
    {"LPSS", 0x20},        {"LPE", 0x40},          {"UFS", 0x80},          {"UXD", 0x800},
    {"UXD_FD", 0x1000},    {"UX_ENG", 0x8000},     {"USB_SUS", 0x10000},   {"GMM", 0x20000},
    {"ISH", 0x40000},      {"DFX_MASTER", 0x4000000}, {"DFX_CLUSTER1", 0x8000000}, {"DFX_CLUSTER2", 0x10000000},
    {"DFX_CLUSTER3", 0x20000000}, {"DFX_CLUSTER4", 0x40000000}, {"DFX_CLUSTER5", 0x80000000}, {nullptr, 0}};

const struct pmc_reg_map byt_reg_map = {d3_sts_0_map, byt_d3_sts_1_map, d3_sts_0_map, byt_d3_sts_1_map, byt_pss_map};
const struct pmc_reg_map cht_reg_map = {d3_sts_0_map, cht_d3_sts_1_map, d3_sts_0_map, cht_func_dis_2_map,
                                        cht_pss_map};
const struct pmc_data byt_data = {&byt_reg_map, byt_clks};
const struct pmc_data cht_data = {&cht_reg_map, cht_clks};

struct pmc_id {
  unsigned int device;
  const struct pmc_data *data;
};
const struct pmc_id pmc_pci_ids[] = {{0x0f1c, &byt_data}, {0x229c, &cht_data}};

u32 real_inl(u16 port) { return inl(port); }
void real_outl(u32 v, u16 port) { outl(v, port); }
void real_unmap(void *addr) { iounmap(addr); }
const struct pmc_atom_io real_io = {ioremap, real_unmap, real_inl, real_outl};
// Teardown unmaps through whatever table is installed at that time, so a mapping should be undone
// with the same table that made it.
const struct pmc_atom_io *io = &real_io;

// The cast makes reg a byte offset into the mapped block.
u32 pmc_reg_read(struct pmc_dev *pmc, int reg) { return ioread32((u8 *)pmc->regmap + reg); }
void pmc_reg_write(struct pmc_dev *pmc, int reg, u32 val) { iowrite32(val, (u8 *)pmc->regmap + reg); }

} // namespace

// Reads PM1 control, adds the S5 sleep type and the enable bit, and writes it back, which starts
// the power-off. It relies on acpi_base_addr, so set-up installs it only when that is nonzero.
void pmc_power_off(void) {
  pr_info("pmc_atom: Preparing to enter system sleep state S5\n");
  // PM1 control lies 4 above the ACPI base: base 0x400 gives port 0x404.
  u16 pm1_cnt_port = (u16)(pmc_device.acpi_base_addr + 4);
  u32 pm1_cnt_value = io->inl(pm1_cnt_port);
  // OR alone is enough because S5 sets every sleep-type bit, leaving no old type behind; a value
  // of 0x1 becomes 0x3c01.
  pm1_cnt_value |= SLEEP_TYPE_S5 | SLEEP_ENABLE;
  io->outl(pm1_cnt_value, pm1_cnt_port);
}

namespace {

// Prints one line per row of sts_map, taking the disable bit from the same row of fd_map; only
// sts_map is checked for the end.
void pmc_dev_state_print(struct seq_file *s, int reg_index, u32 sts, const struct pmc_bit_map *sts_map, u32 fd,
                         const struct pmc_bit_map *fd_map) {
  for (int index = 0; sts_map[index].name; index++) {
    // The second register's rows continue the numbering at 32, so GMM in row 1 appears as device
    // 33.
    seq_printf(s, "Dev: %-2d - %-32s\tState: %s [%s]\n", reg_index * 32 + index, sts_map[index].name,
               fd_map[index].bit_mask & fd ? "Disabled" : "Enabled ",
               sts_map[index].bit_mask & sts ? "D3" : "D0");
  }
}

int pmc_dev_state_show(struct seq_file *s, void *) {
  struct pmc_dev *pmc = (struct pmc_dev *)s->private_data;
  const struct pmc_reg_map *m = pmc->map;
  // Each register is read once before printing, so all lines drawn from it reflect the same
  // moment.
  u32 func_dis = pmc_reg_read(pmc, PMC_FUNC_DIS), func_dis_2 = pmc_reg_read(pmc, PMC_FUNC_DIS_2);
  u32 d3_sts_0 = pmc_reg_read(pmc, PMC_D3_STS_0), d3_sts_1 = pmc_reg_read(pmc, PMC_D3_STS_1);
  pmc_dev_state_print(s, 0, d3_sts_0, m->d3_sts_0, func_dis, m->func_dis);
  pmc_dev_state_print(s, 1, d3_sts_1, m->d3_sts_1, func_dis_2, m->func_dis_2);
  return 0;
}

int pmc_pss_state_show(struct seq_file *s, void *) {
  struct pmc_dev *pmc = (struct pmc_dev *)s->private_data;
  const struct pmc_bit_map *map = pmc->map->pss;
  u32 pss = pmc_reg_read(pmc, PMC_PSS);
  // A set bit means the island is off.
  for (int index = 0; map[index].name; index++)
    seq_printf(s, "Island: %-2d - %-32s\tState: %s\n", index, map[index].name,
               map[index].bit_mask & pss ? "Off" : "On");
  return 0;
}

int pmc_sleep_tmr_show(struct seq_file *s, void *) {
  struct pmc_dev *pmc = (struct pmc_dev *)s->private_data;
  static const char *const labels[] = {"S0IR Residency:\t%lldus\n", "S0I1 Residency:\t%lldus\n",
                                       "S0I2 Residency:\t%lldus\n", "S0I3 Residency:\t%lldus\n",
                                       "S0   Residency:\t%lldus\n"};
  // The five timers sit 4 bytes apart, from 0x80 to 0x90, in the order of the labels.
  for (int i = 0; i < 5; i++) {
    // Widening before the multiplication matters: a full counter of 0xffffffff gives 137438953440
    // us, which does not fit in 32 bits.
    long long us = (long long)pmc_reg_read(pmc, PMC_S0IR_TMR + 4 * i) * 32;  // units of 32 us
    seq_printf(s, labels[i], us);
  }
  return 0;
}

// Builds the open function and file operations around an existing name##_show. The inode's private
// pointer, the pmc passed to debugfs_create_file, becomes the private_data that the show function
// reads.
#define PMC_SHOW_FOPS(name)                                                                                \
  int name##_open(struct inode *inode, struct file *file) { return single_open(file, name##_show, inode->i_private); } \
  const struct file_ops name##_fops = {                                                                    \
      .llseek = seq_lseek, .read = seq_read, .open = name##_open, .release = single_release}
PMC_SHOW_FOPS(pmc_dev_state);
PMC_SHOW_FOPS(pmc_pss_state);
PMC_SHOW_FOPS(pmc_sleep_tmr);

void pmc_dbgfs_register(struct pmc_dev *pmc) {
  struct dentry *dir = debugfs_create_dir("pmc_atom", nullptr);
  pmc->dbgfs_dir = dir;
  debugfs_create_file("dev_state", 0444, dir, pmc, &pmc_dev_state_fops);
  debugfs_create_file("pss_state", 0444, dir, pmc, &pmc_pss_state_fops);
  debugfs_create_file("sleep_state", 0444, dir, pmc, &pmc_sleep_tmr_fops);
}

// Both fields must match for the entry to apply, and DMI_MATCH accepts a substring of the
// machine's field.
#define CRIT(ident_, f1, v1, f2, v2) \
  {nullptr, ident_, {DMI_MATCH(f1, v1), DMI_MATCH(f2, v2)}, nullptr}
// Systems whose platform clocks must stay on.
const struct dmi_system_id critclk_systems[] = {
    CRIT("MPL CEC1x", DMI_SYS_VENDOR, "MPL AG", DMI_PRODUCT_NAME, "CEC10 Family"),
    {nullptr, "Lex BayTrail", {DMI_MATCH(DMI_SYS_VENDOR, "Lex BayTrail")}, nullptr},
    CRIT("Beckhoff Baytrail", DMI_SYS_VENDOR, "Beckhoff Automation", DMI_PRODUCT_FAMILY, "CBxx63"),
    CRIT("SIMATIC IPC227E", DMI_SYS_VENDOR, "SIEMENS AG", DMI_PRODUCT_VERSION, "6ES7647-8B"),
    CRIT("SIMATIC IPC277E", DMI_SYS_VENDOR, "SIEMENS AG", DMI_PRODUCT_VERSION, "6AV7882-0"),
    CRIT("CONNECT X300", DMI_SYS_VENDOR, "SIEMENS AG", DMI_PRODUCT_VERSION, "A5E45074588"),
    {}};

// Registers the clock device as a child of the PCI function, passing it the mapped registers and
// the family's clock list. On a listed machine the clocks are also marked critical.
int pmc_setup_clks(struct pci_dev *pdev, void *pmc_regmap, const struct pmc_data *data) {
  struct pmc_clk_data clk_data = {};
  clk_data.base = pmc_regmap;
  clk_data.clks = data->clks;
  const struct dmi_system_id *d = dmi_first_match(critclk_systems);
  if (d) {
    clk_data.critical = true;
    pr_info("pmc_atom: %s critclks quirk enabled\n", d->ident);
  }
  struct platform_device_params params = {};
  params.parent = &pdev->dev;
  params.name = "clk-pmc-atom";
  params.id = PLATFORM_DEVID_NONE;
  params.data = &clk_data;
  params.data_size = sizeof(clk_data);
  struct platform_device *clkdev = platform_device_register_full(&params);
  // clkdev stays null on failure, so teardown skips the unregistering.
  if (IS_ERR(clkdev)) return (int)PTR_ERR(clkdev);
  pmc_device.clkdev = clkdev;
  return 0;
}

// Fills pmc_device in dependency order: base addresses, mapping, bit tables, then the users of
// these. A failed mapping ends set-up with init still false.
int pmc_setup_dev(struct pci_dev *pdev, const struct pmc_data *data) {
  struct pmc_dev *pmc = &pmc_device;
  pci_read_config_dword(pdev, 0x40, &pmc->acpi_base_addr);
  pmc->acpi_base_addr &= ACPI_BASE_ADDR_MASK;
  if (pmc->acpi_base_addr && !pm_power_off) pm_power_off = pmc_power_off;  // an earlier handler is kept
  pci_read_config_dword(pdev, 0x44, &pmc->base_addr);
  pmc->base_addr &= PMC_BASE_ADDR_MASK;
  pmc->regmap = io->map(pmc->base_addr, PMC_MMIO_REG_LEN);
  if (!pmc->regmap) {
    dev_err(&pdev->dev, "error: ioremap failed\n");
    return -ENOMEM;
  }
  // Has to precede the debugfs files, whose show functions follow pmc->map.
  pmc->map = data->map;
  pmc_reg_write(pmc, PMC_S0IX_WAKE_EN, PMC_WAKE_EN_SETTING);
  pmc_dbgfs_register(pmc);
  int ret = pmc_setup_clks(pdev, pmc->regmap, data);
  // A clock failure is not undone: registers and debugfs views stay in place and init is still
  // set, though the error is returned.
  if (ret) dev_warn(&pdev->dev, "platform clocks register failed: %d\n", ret);
  pmc->init = true;
  return ret;
}

} // namespace

// Accepts only Intel's vendor id, 0x8086, with a device id from the table; the matching row picks
// the family's data.
int pmc_atom_setup(struct pci_dev *pdev) {
  if (pdev->vendor != 0x8086) return -ENODEV;
  for (const auto &id : pmc_pci_ids)
    if (pdev->device == id.device) return pmc_setup_dev(pdev, id.data);
  return -ENODEV;
}

int pmc_atom_scan(void) {
  struct pci_dev *pdev = nullptr;
  // pci_get_device drops the reference on the function passed in and takes one on the next, so
  // only leaving the loop early needs the pci_dev_put below.
  while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev))) {
    int ret = pmc_atom_setup(pdev);
    // Clock registration could also return -ENODEV, but init is set by then, so the walk stops at
    // that controller instead of going on.
    if (ret == -ENODEV && !pmc_device.init) continue;  // not a controller
    pci_dev_put(pdev);
    return ret;
  }
  return -ENODEV;
}

static int __init pmc_atom_init(void) { return pmc_atom_scan(); }
device_initcall(pmc_atom_init);

void pmc_atom_set_io(const struct pmc_atom_io *ops) { io = ops ? ops : &real_io; }

// Copes with a partial set-up by checking each piece. The clock device and debugfs files go before
// the mapping they read through, and clearing the structure makes later register calls return
// -ENODEV.
void pmc_atom_teardown(void) {
  struct pmc_dev *pmc = &pmc_device;
  if (pmc->clkdev) platform_device_unregister(pmc->clkdev);
  debugfs_remove(pmc->dbgfs_dir);
  if (pmc->regmap) io->unmap(pmc->regmap);
  // A handler installed by someone else is left alone.
  if (pm_power_off == pmc_power_off) pm_power_off = nullptr;
  *pmc = {};
}

// Takes a byte offset into the block; before set-up it returns -ENODEV and leaves *value
// untouched.
int pmc_atom_read(int offset, u32 *value) {
  if (!pmc_device.init) return -ENODEV;
  *value = pmc_reg_read(&pmc_device, offset);
  return 0;
}
EXPORT_SYMBOL(pmc_atom_read);

int pmc_atom_write(int offset, u32 value) {
  if (!pmc_device.init) return -ENODEV;
  pmc_reg_write(&pmc_device, offset, value);
  return 0;
}
EXPORT_SYMBOL(pmc_atom_write);
