// PCI Express and PCI-X parameters: payload and read-request sizes, PCI-X
// read byte counts, link speed and width capabilities, the bandwidth a
// function can use and its report, and AtomicOp routing to the root.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"

static bool is_power_of_two(unsigned long v) { return v && !(v & (v - 1)); }
static int log2_of(unsigned long v) { return 31 - __builtin_clz((unsigned int)v); }

int pcie_get_mps(struct pci_dev *dev) {
  u16 ctl;
  pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
  return 128 << ((ctl & PCI_EXP_DEVCTL_PAYLOAD) >> 5);
}

int pcie_set_mps(struct pci_dev *dev, int mps) {
  if (mps < 128 || mps > 4096 || !is_power_of_two((unsigned long)mps)) return -EINVAL;
  int v = log2_of((unsigned long)mps) - 7;
  if (v > dev->mps_supported) return -EINVAL;
  return pci_code_to_errno(
      pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_PAYLOAD, (u16)(v << 5)));
}

int pcie_get_readrq(struct pci_dev *dev) {
  u16 ctl;
  pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
  return 128 << ((ctl & PCI_EXP_DEVCTL_READRQ) >> 12);
}

int pcie_set_readrq(struct pci_dev *dev, int rq) {
  if (rq < 128 || rq > 4096 || !is_power_of_two((unsigned long)rq)) return -EINVAL;
  if (pcie_tuning_mode == PCIE_BUS_PERFORMANCE) {
    int mps = pcie_get_mps(dev);
    if (mps < rq) rq = mps;
  }
  int v = log2_of((unsigned long)rq) - 7;
  return pci_code_to_errno(
      pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_READRQ, (u16)(v << 12)));
}

int pcix_get_max_mmrbc(struct pci_dev *dev) {
  int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
  if (!cap) return -EINVAL;
  u32 stat;
  if (pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat)) return -EINVAL;
  return 512 << ((stat >> 21) & 3);
}

int pcix_get_mmrbc(struct pci_dev *dev) {
  int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
  if (!cap) return -EINVAL;
  u16 cmd;
  if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd)) return -EINVAL;
  return 512 << ((cmd >> 2) & 3);
}

int pcix_set_mmrbc(struct pci_dev *dev, int mmrbc) {
  if (mmrbc < 512 || mmrbc > 4096 || !is_power_of_two((unsigned long)mmrbc)) return -EINVAL;
  int v = log2_of((unsigned long)mmrbc) - 9;
  int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
  if (!cap) return -EINVAL;
  u32 stat;
  if (pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat)) return -EINVAL;
  if (v > (int)((stat >> 21) & 3)) return -E2BIG;
  u16 cmd;
  if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd)) return -EINVAL;
  int o = (cmd >> 2) & 3;
  if (o == v) return 0;
  if (v > o && (dev->bus->restriction_flags & PCI_BUS_FLAGS_NO_MMRBC)) return -EIO;
  cmd = (u16)((cmd & ~0x000c) | (v << 2));
  if (pci_write_config_word(dev, cap + PCI_X_CMD, cmd)) return -EIO;
  return 0;
}

unsigned int pcie_get_speed_cap(struct pci_dev *dev) {
  u32 lnkcap2 = 0, lnkcap = 0;
  pcie_capability_read_dword(dev, PCI_EXP_LNKCAP2, &lnkcap2);
  if (lnkcap2) {
    if (lnkcap2 & (1u << 5)) return PCIE_SPEED_32_0GT;
    if (lnkcap2 & (1u << 4)) return PCIE_SPEED_16_0GT;
    if (lnkcap2 & (1u << 3)) return PCIE_SPEED_8_0GT;
    if (lnkcap2 & (1u << 2)) return PCIE_SPEED_5_0GT;
    if (lnkcap2 & (1u << 1)) return PCIE_SPEED_2_5GT;
    return PCI_SPEED_UNKNOWN;
  }
  pcie_capability_read_dword(dev, PCI_EXP_LNKCAP, &lnkcap);
  if ((lnkcap & PCI_EXP_LNKCAP_SLS) == 2) return PCIE_SPEED_5_0GT;
  if ((lnkcap & PCI_EXP_LNKCAP_SLS) == 1) return PCIE_SPEED_2_5GT;
  return PCI_SPEED_UNKNOWN;
}

unsigned int pcie_get_width_cap(struct pci_dev *dev) {
  u32 lnkcap;
  pcie_capability_read_dword(dev, PCI_EXP_LNKCAP, &lnkcap);
  if (lnkcap) return (lnkcap & PCI_EXP_LNKCAP_MLW) >> 4;
  return 0xff;
}

// Megabits per second of one lane at a speed.
static u32 pcie_lane_rate(unsigned int speed) {
  switch (speed) {
  case PCIE_SPEED_2_5GT: return 2000;
  case PCIE_SPEED_5_0GT: return 4000;
  case PCIE_SPEED_8_0GT: return 7876;
  case PCIE_SPEED_16_0GT: return 15753;
  case PCIE_SPEED_32_0GT: return 31507;
  }
  return 0;
}

u32 pcie_bandwidth_available(struct pci_dev *dev, struct pci_dev **limiting_dev, unsigned int *speed,
                             unsigned int *width) {
  u32 bw = 0;
  if (speed) *speed = PCI_SPEED_UNKNOWN;
  if (width) *width = 0xff;
  // A virtual function has no link of its own: its physical function's counts.
  if (dev) dev = pci_physfn(dev);
  while (dev) {
    u16 lnksta;
    pcie_capability_read_word(dev, PCI_EXP_LNKSTA, &lnksta);
    unsigned int next_speed = pcie_link_speed_value(lnksta & PCI_EXP_LNKSTA_CLS);
    unsigned int next_width = (lnksta & PCI_EXP_LNKSTA_NLW) >> 4;
    u32 next_bw = next_width * pcie_lane_rate(next_speed);
    if (!bw || next_bw <= bw) {
      bw = next_bw;
      if (limiting_dev) *limiting_dev = dev;
      if (speed) *speed = next_speed;
      if (width) *width = next_width;
    }
    dev = pci_upstream_bridge(dev);
  }
  return bw;
}

static u32 pcie_bandwidth_capable(struct pci_dev *dev, unsigned int *speed, unsigned int *width) {
  *speed = pcie_get_speed_cap(dev);
  *width = pcie_get_width_cap(dev);
  if (*speed == PCI_SPEED_UNKNOWN || *width == 0xff) return 0;
  return *width * pcie_lane_rate(*speed);
}

static void __pcie_print_link_status(struct pci_dev *dev, bool verbose) {
  struct pci_dev *limiting_dev = nullptr;
  unsigned int speed_cap, width_cap, speed, width;
  u32 bw_cap = pcie_bandwidth_capable(dev, &speed_cap, &width_cap);
  u32 bw_avail = pcie_bandwidth_available(dev, &limiting_dev, &speed, &width);
  if (bw_avail >= bw_cap && verbose)
    pci_info(dev, "%u.%03u Gb/s available PCIe bandwidth (%s x%d link)\n", bw_cap / 1000, bw_cap % 1000,
             pci_speed_string(speed_cap), width_cap);
  else if (bw_avail < bw_cap)
    pci_info(dev, "%u.%03u Gb/s available PCIe bandwidth, limited by %s x%d link at %s (capable of %u.%03u Gb/s with %s x%d link)\n",
             bw_avail / 1000, bw_avail % 1000, pci_speed_string(speed), width,
             limiting_dev ? pci_name(limiting_dev) : "<unknown>", bw_cap / 1000, bw_cap % 1000,
             pci_speed_string(speed_cap), width_cap);
}

void pcie_print_link_status(struct pci_dev *dev) { __pcie_print_link_status(dev, true); }
void pcie_report_downtraining(struct pci_dev *dev) { __pcie_print_link_status(dev, false); }

int pci_enable_atomic_ops_to_root(struct pci_dev *dev, u32 cap_mask) {
  if (!pci_is_pcie(dev)) return -EINVAL;
  switch (pci_pcie_type(dev)) {
  case PCI_EXP_TYPE_ENDPOINT:
  case PCI_EXP_TYPE_LEG_END:
  case PCI_EXP_TYPE_RC_END: break;
  default: return -EINVAL;
  }
  struct pci_bus *bus = dev->bus;
  while (bus->parent) {
    struct pci_dev *bridge = bus->bridge_dev;
    u32 cap;
    pcie_capability_read_dword(bridge, PCI_EXP_DEVCAP2, &cap);
    switch (pci_pcie_type(bridge)) {
    case PCI_EXP_TYPE_UPSTREAM:
    case PCI_EXP_TYPE_DOWNSTREAM:
      if (!(cap & PCI_EXP_DEVCAP2_ATOMIC_ROUTE)) return -EINVAL;
      break;
    case PCI_EXP_TYPE_ROOT_PORT:
      if ((cap & cap_mask) != cap_mask) return -EINVAL;
      break;
    }
    if (pci_pcie_type(bridge) == PCI_EXP_TYPE_UPSTREAM) {
      u32 ctl2;
      pcie_capability_read_dword(bridge, PCI_EXP_DEVCTL2, &ctl2);
      if (ctl2 & PCI_EXP_DEVCTL2_ATOMIC_EGRESS_BLOCK) return -EINVAL;
    }
    bus = bus->parent;
  }
  pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_ATOMIC_REQ);
  return 0;
}
