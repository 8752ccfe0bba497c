// The xHCI quirk set of a PCI controller, decided from its identity.
#include "xhci.h"

namespace {

// The literal is 64 bits wide because bits up to 44 are set below, and a plain int cannot be
// shifted that far.
constexpr u64 Q(unsigned int bit) { return 1ull << bit; }

// Scans until the first hit. The count n has to match the length of ids, and an n of 0 gives
// false.
bool any_of(u16 dev, const u16 *ids, unsigned int n) {
  for (unsigned int i = 0; i < n; i++)
    if (ids[i] == dev) return true;
  return false;
}

constexpr u16 PCI_VENDOR_AMD = 0x1022, PCI_VENDOR_INTEL = 0x8086, PCI_VENDOR_FRESCO = 0x1b73,
              PCI_VENDOR_NEC = 0x1033, PCI_VENDOR_ETRON = 0x1b6f, PCI_VENDOR_RENESAS = 0x1912,
              PCI_VENDOR_VIA = 0x1106, PCI_VENDOR_ASMEDIA = 0x1b21, PCI_VENDOR_TI = 0x104c,
              PCI_VENDOR_BROADCOM = 0x14e4, PCI_VENDOR_CAVIUM = 0x177d;

}  // namespace

// Starts from the caller's driver_quirks and only ORs bits in, so overlapping rules add up and
// their order does not change the result. AMD device 0x15e0, for example, gains bits 10, 30 and 35
// from its device rules. The limit is written for one Intel device alone, so the caller has to
// preset it and take an unchanged value as no limit.
u64 xhci_pci_quirk_bits(const struct xhci_pci_identity *id, unsigned int *active_ep_limit) {
  u16 v = id->vendor, dev = id->device;
  u8 rev = id->revision;
  u64 q = id->driver_quirks;
  // Device 0x1400 skips the choice by revision and takes just bits 6 and 10 here, while 0x1000 at
  // revision 4 takes 6, 10, 17 and 19.
  if (v == PCI_VENDOR_FRESCO && (dev == 0x1000 || dev == 0x1400)) {
    if (dev == 0x1000) {
      if (rev == 0)
        q |= Q(1) | Q(19);  // trace: "QUIRK: Fresco Logic xHC needs configure endpoint cmd after reset endpoint"
      else if (rev == 4)
        q |= Q(17) | Q(19);  // trace: "QUIRK: Fresco Logic xHC revision %umust be suspended extra slowly"
      else
        q |= Q(19);
    }
    q |= Q(6) | Q(10);  // trace: "QUIRK: Fresco Logic revision %u has broken MSI implementation"
  }
  if (v == PCI_VENDOR_FRESCO && dev == 0x1009) q |= Q(19);
  if (v == PCI_VENDOR_FRESCO && dev == 0x1100) q |= Q(10);
  if (v == PCI_VENDOR_NEC) q |= Q(2);
  if (v == PCI_VENDOR_AMD) {
    if (id->hci_version == 0x96) q |= Q(9);
    if (id->amd_pll_fix) q |= Q(3);
    if (dev == 0x145c || dev == 0x43bb || dev == 0x15e0 || dev == 0x15e1) q |= Q(30);
    if (dev == 0x15e0 || dev == 0x15e1) q |= Q(35);
    if (dev == 0x15e5) q |= Q(7) | Q(38);
    q |= Q(10);
    // Both ends are included, so 0x43bb falls in this range as well as in the separate tests for
    // bits 30 and 40.
    if (dev >= 0x43b9 && dev <= 0x43bc) q |= Q(27);
  }
  if (v == PCI_VENDOR_INTEL) {
    q |= Q(11) | Q(12) | Q(15);
    if (dev == 0x1e31) {
      q |= Q(5) | Q(8) | Q(13);
      if (active_ep_limit) *active_ep_limit = 64;
    }
    if (dev == 0x9c31 || dev == 0x9cb1) q |= Q(13) | Q(18);
    // A device may stand in several lists: 0x22b5 collects bits 20, 24 and 31 from them, and bit
    // 22 from its own test.
    static const u16 dsm[] = {0x22b5, 0x5aa8, 0x19d0, 0xa3af, 0x0aa8, 0x1aa8, 0x9d2f, 0xa12f};
    static const u16 role_switch[] = {0x22b5, 0x5aa8, 0x9d2f};
    static const u16 bit24[] = {0x22b5, 0x5aa8, 0x9d2f, 0xa12f, 0x19d0};
    static const u16 bit33[] = {0x15b5, 0x15b6, 0x15c1, 0x15d4, 0x15db, 0x15e9,
                                0x15ec, 0x15f0, 0x8a13, 0x9a13, 0x1138};
    if (any_of(dev, dsm, ARRAY_SIZE(dsm))) q |= Q(20);
    if (dev == 0x22b5) q |= Q(22);
    if (any_of(dev, role_switch, ARRAY_SIZE(role_switch))) q |= Q(31);
    if (any_of(dev, bit24, ARRAY_SIZE(bit24))) q |= Q(24);
    if (dev == 0x51ed) q |= Q(44);
    if (any_of(dev, bit33, ARRAY_SIZE(bit33))) q |= Q(33);
  }
  if (v == PCI_VENDOR_ETRON && dev == 0x7023) q |= Q(7) | Q(10) | Q(19);
  if (v == PCI_VENDOR_RENESAS && dev == 0x0014) q |= Q(10) | Q(32);
  if (v == PCI_VENDOR_RENESAS && dev == 0x0015) q |= Q(7) | Q(32);
  if (v == PCI_VENDOR_VIA) {
    q |= Q(7);
    if (dev == 0x3432) q |= Q(19);
    if (dev == 0x3483) q |= Q(11) | Q(42);
  }
  if (v == PCI_VENDOR_ASMEDIA) {
    if (dev == 0x1042) q |= Q(4) | Q(19);
    if (dev == 0x1142) q |= Q(10) | Q(23) | Q(28);
    if (dev == 0x1242 || dev == 0x3242 || dev == 0x2142) q |= Q(23);
  }
  if (v == PCI_VENDOR_TI && dev == 0x8241) q |= Q(26);
  if ((v == PCI_VENDOR_BROADCOM || v == PCI_VENDOR_CAVIUM) && dev == 0x9026) q |= Q(34);
  if (v == PCI_VENDOR_AMD && (dev == 0x43b9 || dev == 0x43bb)) q |= Q(40);
  // Holds for every vendor from version 0x120 upwards; the Intel devices in bit33 get the same bit
  // whatever their version.
  if (id->hci_version > 0x11f) q |= Q(33);
  // Bit 7: trace "QUIRK: Resetting on resume".
  return q;
}
