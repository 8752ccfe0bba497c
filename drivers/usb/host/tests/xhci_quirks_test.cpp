// The quirk set of PCI xHCI controllers by vendor, device, revision and
// interface version, with the identifier table's bits and the AMD PLL
// answer, and the Intel controller's active endpoint-context limit.
#include "../xhci.h"

#include "nolvo/ktest.h"

namespace {

// The 64-bit constant matters because the table goes up to bit 44, beyond a 32-bit shift. Expected
// sets are spelled as bit numbers, so they do not follow a change to the named quirk constants.
constexpr u64 B(unsigned int bit) { return 1ull << bit; }

void t_pci_quirk_rules(struct ktest *t) {
  // The identity lists vendor, device, revision, interface version, bits from the identifier table
  // and the AMD PLL answer. Several rows differ in one input to pin down one rule: Fresco 1000
  // gets bit 1 at revision 0, bit 17 at revision 4 and neither at 2, while interface 0x120 brings
  // bit 33 and 0x11f does not. For Renesas, table bit 36 must come through along with the bits
  // added by rule.
  struct quirk_case {
    const char *name;
    struct xhci_pci_identity id;
    u64 quirks;
    unsigned int ep_limit;
  } cases[] = {
      {"qemu-xhci (Red Hat)", {0x1b36, 0x000d, 1, 0x100, 0, false}, 0, 0},
      {"NEC uPD720200", {0x1033, 0x0194, 3, 0x96, 0, false}, B(2), 0},
      {"Fresco 1000 rev 0", {0x1b73, 0x1000, 0, 0x96, 0, false}, B(1) | B(19) | B(6) | B(10), 0},
      {"Fresco 1000 rev 4", {0x1b73, 0x1000, 4, 0x96, 0, false}, B(17) | B(19) | B(6) | B(10), 0},
      {"Fresco 1000 rev 2", {0x1b73, 0x1000, 2, 0x96, 0, false}, B(19) | B(6) | B(10), 0},
      {"Fresco 1400", {0x1b73, 0x1400, 0, 0x96, 0, false}, B(6) | B(10), 0},
      {"Fresco 1009", {0x1b73, 0x1009, 0, 0x100, 0, false}, B(19), 0},
      {"AMD 0x96 with the PLL fix", {0x1022, 0x7814, 0, 0x96, 0, true}, B(9) | B(3) | B(10), 0},
      {"AMD 43bb", {0x1022, 0x43bb, 0, 0x100, 0, false}, B(30) | B(10) | B(27) | B(40), 0},
      {"AMD 15e0", {0x1022, 0x15e0, 0, 0x110, 0, false}, B(30) | B(35) | B(10), 0},
      {"AMD 15e5", {0x1022, 0x15e5, 0, 0x110, 0, false}, B(7) | B(38) | B(10), 0},
      {"Intel 1e31", {0x8086, 0x1e31, 4, 0x100, 0, false}, B(11) | B(12) | B(15) | B(5) | B(8) | B(13), 64},
      {"Intel 9c31", {0x8086, 0x9c31, 4, 0x100, 0, false}, B(11) | B(12) | B(15) | B(13) | B(18), 0},
      {"Intel 22b5", {0x8086, 0x22b5, 0, 0x100, 0, false},
       B(11) | B(12) | B(15) | B(20) | B(22) | B(31) | B(24), 0},
      {"Intel a3af", {0x8086, 0xa3af, 0, 0x110, 0, false}, B(11) | B(12) | B(15) | B(20), 0},
      {"Intel 51ed", {0x8086, 0x51ed, 0, 0x120, 0, false}, B(11) | B(12) | B(15) | B(44) | B(33), 0},
      {"Intel 15b5", {0x8086, 0x15b5, 0, 0x110, 0, false}, B(11) | B(12) | B(15) | B(33), 0},
      {"Etron", {0x1b6f, 0x7023, 0, 0x96, 0, false}, B(7) | B(10) | B(19), 0},
      {"Renesas 0014 with its table bit", {0x1912, 0x0014, 0, 0x100, B(36), false}, B(36) | B(10) | B(32), 0},
      {"Renesas 0015", {0x1912, 0x0015, 0, 0x100, B(36), false}, B(36) | B(7) | B(32), 0},
      {"VIA 3483", {0x1106, 0x3483, 0, 0x100, 0, false}, B(7) | B(11) | B(42), 0},
      {"VIA 3432", {0x1106, 0x3432, 0, 0x96, 0, false}, B(7) | B(19), 0},
      {"ASMedia 1042", {0x1b21, 0x1042, 0, 0x96, 0, false}, B(4) | B(19), 0},
      {"ASMedia 1142", {0x1b21, 0x1142, 0, 0x100, 0, false}, B(10) | B(23) | B(28), 0},
      {"ASMedia 2142", {0x1b21, 0x2142, 0, 0x110, 0, false}, B(23), 0},
      {"TI 8241", {0x104c, 0x8241, 0, 0x96, 0, false}, B(26), 0},
      {"Cavium 9026", {0x177d, 0x9026, 0, 0x100, 0, false}, B(34), 0},
      {"Broadcom 9026", {0x14e4, 0x9026, 0, 0x100, 0, false}, B(34), 0},
      {"interface 0x120", {0x1234, 0x1111, 0, 0x120, 0, false}, B(33), 0},
      {"interface 0x11f", {0x1234, 0x1111, 0, 0x11f, 0, false}, 0, 0},
  };
  for (const auto &c : cases) {
    // Reset for each row, so a limit from an earlier controller cannot carry over. Only the Intel
    // 1e31 row expects one, 64; for the others it must still be 0 after the call.
    unsigned int limit = 0;
    u64 q = xhci_pci_quirk_bits(&c.id, &limit);
    // The whole set is compared, so an extra bit fails just as a missing one does. A mismatch is
    // reported with the row's name and the loop goes on, so one run shows every row that is wrong.
    if (q != c.quirks)
      KT_FAIL(t, "%s: %#llx, expected %#llx", c.name, (unsigned long long)q, (unsigned long long)c.quirks);
    if (limit != c.ep_limit) KT_FAIL(t, "%s: endpoint limit %u", c.name, limit);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_pci_quirk_rules),
};

}  // namespace

KTEST_SUITE(xhci_quirks, cases);
