// The debugfs tree of an xHCI controller.
#include "xhci.h"

// The tree under "xhci" comes with the debug Part (smallest form: no
// files are made yet).
void xhci_debugfs_init(struct xhci_controller *) {}
void xhci_debugfs_exit(struct xhci_controller *) {}
void xhci_debugfs_create_root(void) {}
