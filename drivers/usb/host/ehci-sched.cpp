// The EHCI periodic schedule.
#include "ehci.h"

namespace ehci {

// Smallest form: interrupt and isochronous scheduling, unlinks and the descriptor caches come with the periodic-schedule Part.
void ehci_scan_intr(struct ehci_hcd *) {}
void ehci_scan_isoc(struct ehci_hcd *) {}
void ehci_poll_pss(struct ehci_hcd *) {}
void ehci_end_unlink_intr(struct ehci_hcd *) {}
void ehci_start_unlink_intrs(struct ehci_hcd *) {}
void ehci_free_cached_lists(struct ehci_hcd *) {}

// Event 9: the schedule stayed empty, so the controller stops reading it.
void ehci_disable_periodic(struct ehci_hcd *e) {
  if (e->periodic_count == 0) {
    e->command &= ~CMD_PSE;
    ehci_op_write(e, USBCMD, e->command);
  }
}

// The largest allocation of any microframe of the bandwidth table.
unsigned ehci_max_bandwidth(const struct ehci_hcd *e) {
  unsigned m = 0;
  for (u8 b : e->bandwidth) m = b > m ? b : m;
  return m;
}

}  // namespace ehci
