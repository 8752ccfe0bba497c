// The OHCI root hub.
#include "ohci.h"

#include "nolvo/errno.h"

namespace ohci {

// Smallest form: the root hub's change bitmap and requests come with the root-hub Part; no change is reported.
int ohci_hub_status_data(struct usb_hcd *, char *) { return 0; }
// Smallest form: no root-hub request is served yet.
int ohci_hub_control(struct usb_hcd *, u16, u16, u16, char *, u16) { return -EPIPE; }

}  // namespace ohci
