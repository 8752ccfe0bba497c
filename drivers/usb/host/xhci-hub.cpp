// The xHCI root hubs: the USB 2 hub of the primary instance and the USB 3
// hub of the shared one, answered from the PORTSC registers.
#include "xhci.h"

#include "nolvo/printk.h"

// Every PORTSC write starts from this, so that no change bit is cleared
// and the port is not disabled by accident.
u32 xhci_port_state_to_neutral(u32 state) { return state & 0x4e00ffe9u; }

void xhci_port_set_link_state(struct xhci_root_port *port, u32 link_state) {
  u32 portsc = xhci_readl(port->portsc);
  portsc = (xhci_port_state_to_neutral(portsc) & ~PORT_PLS_MASK) | link_state | PORT_LINK_STROBE;
  xhci_writel(portsc, port->portsc);
}

void xhci_port_clear_change(struct xhci_root_port *port, u32 change_bit) {
  u32 portsc = xhci_readl(port->portsc);
  xhci_writel(xhci_port_state_to_neutral(portsc) | change_bit, port->portsc);
}
