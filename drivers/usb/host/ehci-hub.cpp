// The EHCI root hub: port power and the "companion" attribute.
#include "ehci.h"

#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/kstrtox.h"
#include "nolvo/sysfs.h"

namespace ehci {

void ehci_port_power(struct ehci_hcd *e, int portnum, bool enable) {
  void *reg = ehci_op(e, PORTSC0 + 4 * (unsigned)portnum);
  u32 temp = ehci_readl(e, reg) & ~PORT_RWC_BITS;
  ehci_writel(e, enable ? temp | PORT_POWER : temp & ~PORT_POWER, reg);
  struct usb_hcd *hcd = ehci_to_hcd(e);
  if (hcd->driver->port_power) hcd->driver->port_power(hcd, portnum, enable);
}

// Smallest form: the port requests, reset timing and hand-over come with the root-hub Part.
int ehci_hub_status_data(struct usb_hcd *, char *) { return 0; }
int ehci_hub_control(struct usb_hcd *, u16, u16, u16, char *, u16) { return -EPIPE; }
void ehci_relinquish_port(struct usb_hcd *, int) {}
int ehci_port_handed_over(struct usb_hcd *, int) { return 0; }
void ehci_free_dev(struct usb_hcd *, struct usb_device *) {}

static ssize_t companion_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct ehci_hcd *e = hcd_to_ehci((struct usb_hcd *)dev_get_drvdata(dev));
  int n = 0;
  for (unsigned i = 0; i < HCS_N_PORTS(e->hcs_params); i++)
    if (test_bit((int)i, &e->companion_ports)) n += sysfs_emit_at(buf, n, "%u\n", i + 1);
  return n;
}

// Smallest form: the owner hand-over of a written port comes with the root-hub Part; the mask is kept.
static ssize_t companion_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct ehci_hcd *e = hcd_to_ehci((struct usb_hcd *)dev_get_drvdata(dev));
  int portnum;
  if (kstrtoint(buf, 10, &portnum) < 0) return -EINVAL;
  bool new_owner = portnum >= 0;
  if (portnum < 0) portnum = -portnum;
  if (portnum <= 0 || portnum > (int)HCS_N_PORTS(e->hcs_params)) return -ENOENT;
  if (new_owner)
    set_bit(portnum - 1, &e->companion_ports);
  else
    clear_bit(portnum - 1, &e->companion_ports);
  return (ssize_t)count;
}

const struct device_attribute_file dev_attr_companion = {{"companion", 0644}, companion_show, companion_store};

}  // namespace ehci
