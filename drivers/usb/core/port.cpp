// Hub ports as devices of kind "usb_port" ("%s-port%d", children of the hub
// interface): their attributes, their lock, and the "peer" link between the
// USB 2 and the SuperSpeed port of one connector.
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/kstrtox.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/usb_hub.h"
#include "usb_internal.h"

// Creates and removes the device behind each hub port and pairs it with the other-speed port of
// the same connector. Creation fills in the port, registers it with the sysfs attributes for its
// speed, then looks for a peer by location or, failing a location, by equal port number. Two ports
// are peers when each peer pointer names the other and both have a "peer" link in sysfs. Removal
// breaks the pair before unregistering the device, whose release callback frees the port.
static bool peering_warned;

static ssize_t connect_type_show(struct device *dev, struct device_attribute_file *, char *buf) {
  const char *result;
  switch (to_usb_port(dev)->connect_type) {
    case USB_PORT_CONNECT_TYPE_HOT_PLUG:
      result = "hotplug";
      break;
    case USB_PORT_CONNECT_TYPE_HARD_WIRED:
      result = "hardwired";
      break;
    case USB_PORT_NOT_USED:
      result = "not used";
      break;
    default:
      result = "unknown";
      break;
  }
  return sprintf(buf, "%s\n", result);
}

static ssize_t location_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sprintf(buf, "0x%08x\n", to_usb_port(dev)->location);
}

static ssize_t quirks_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sprintf(buf, "%08x\n", to_usb_port(dev)->quirks);
}

// Reads the value as hexadecimal: writing "1f" stores 31, which reads back as 0000001f. On a parse
// error the old quirks stay.
static ssize_t quirks_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  unsigned int value;
  if (kstrtouint(buf, 16, &value)) return -EINVAL;
  to_usb_port(dev)->quirks = value;
  return (ssize_t)count;
}

static ssize_t over_current_count_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sprintf(buf, "%u\n", to_usb_port(dev)->over_current_count);
}

// Turns the two permit bits into one word, the same words the store method accepts: U1 alone gives
// "u1", both give "u1_u2", neither gives "0".
static ssize_t usb3_lpm_permit_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct usb_port *port = to_usb_port(dev);
  const char *p;
  if (port->usb3_lpm_u1_permit)
    p = port->usb3_lpm_u2_permit ? "u1_u2" : "u1";
  else
    p = port->usb3_lpm_u2_permit ? "u2" : "0";
  return sprintf(buf, "%s\n", p);
}

static ssize_t usb3_lpm_permit_store(struct device *dev, struct device_attribute_file *, const char *buf,
                                     size_t count) {
  struct usb_port *port = to_usb_port(dev);
  // The longest word is tested first, because each test compares only a prefix: "u1_u2" would also
  // pass the "u1" test and lose its U2 permit. Prefix tests also let the newline from a shell
  // write through.
  if (!strncmp(buf, "u1_u2", 5)) {
    port->usb3_lpm_u1_permit = 1;
    port->usb3_lpm_u2_permit = 1;
  } else if (!strncmp(buf, "u1", 2)) {
    port->usb3_lpm_u1_permit = 1;
    port->usb3_lpm_u2_permit = 0;
  } else if (!strncmp(buf, "u2", 2)) {
    port->usb3_lpm_u1_permit = 0;
    port->usb3_lpm_u2_permit = 1;
  } else if (!strncmp(buf, "0", 1)) {
    port->usb3_lpm_u1_permit = 0;
    port->usb3_lpm_u2_permit = 0;
  } else {
    return -EINVAL;
  }
  // A device behind the port takes the new permits at once.
  struct usb_device *udev = port->child;
  if (udev) {
    if (!udev->bus) return -EINVAL;
    struct usb_hcd *hcd = bus_to_hcd(udev->bus);
    // The device lock is taken outside the bandwidth mutex, and they are released in reverse; keep
    // this order.
    usb_lock_device(udev);
    mutex_lock(hcd->bandwidth_mutex);
    // Link power management is switched off and on again so that the enable step works from the
    // new permits. If the disable fails, the enable is skipped.
    if (!usb_disable_lpm(udev)) usb_enable_lpm(udev);
    mutex_unlock(hcd->bandwidth_mutex);
    usb_unlock_device(udev);
  }
  return (ssize_t)count;
}

static struct device_attribute_file dev_attr_connect_type = {{"connect_type", 0444}, connect_type_show, nullptr};
static struct device_attribute_file dev_attr_location = {{"location", 0444}, location_show, nullptr};
static struct device_attribute_file dev_attr_quirks = {{"quirks", 0644}, quirks_show, quirks_store};
static struct device_attribute_file dev_attr_over_current_count = {
    {"over_current_count", 0444}, over_current_count_show, nullptr};
static struct device_attribute_file dev_attr_usb3_lpm_permit = {
    {"usb3_lpm_permit", 0644}, usb3_lpm_permit_show, usb3_lpm_permit_store};

static struct sysfs_attribute *port_dev_attrs[] = {&dev_attr_connect_type.attr, &dev_attr_location.attr,
                                                   &dev_attr_quirks.attr, &dev_attr_over_current_count.attr, nullptr};
static const struct sysfs_attribute_group port_dev_attr_grp = {nullptr, nullptr, nullptr, port_dev_attrs, nullptr};
static const struct sysfs_attribute_group *port_dev_group[] = {&port_dev_attr_grp, nullptr};
static struct sysfs_attribute *port_dev_usb3_attrs[] = {&dev_attr_usb3_lpm_permit.attr, nullptr};
static const struct sysfs_attribute_group port_dev_usb3_attr_grp = {nullptr, nullptr, nullptr, port_dev_usb3_attrs,
                                                                    nullptr};
// SuperSpeed ports get the common group plus the permit group, so usb3_lpm_permit appears only on
// them. Both levels of array end in null.
static const struct sysfs_attribute_group *port_dev_usb3_group[] = {&port_dev_attr_grp, &port_dev_usb3_attr_grp,
                                                                    nullptr};

// Runs when the last reference to the port device is dropped. The device is embedded in the port,
// so this frees both; req may be null by then, which kfree accepts.
static void usb_port_device_release(struct device *dev) {
  struct usb_port *port = to_usb_port(dev);
  kfree(port->req);
  kfree(port);
}

// The groups are left null here because each port sets dev.groups itself, according to its speed.
const struct device_type usb_port_device_type = {
    .name = "usb_port",
    .groups = nullptr,
    .uevent = nullptr,
    .devnode = nullptr,
    .release = usb_port_device_release,
    .pm = nullptr,
};

// The port driver "usb", bound to every port device as it is added (ports
// are not members of the bus, so no match ever reaches it); its shutdown
// does nothing here.
static void usb_port_shutdown(struct device *) {}
struct device_driver usb_port_driver = {.name = "usb", .shutdown = usb_port_shutdown};

static bool is_superspeed_port(struct usb_port *p) { return p->is_superspeed; }

// Returns 0 for a pair that is already linked, so it can be reached from either side, and -EBUSY
// if either port has another partner.
static int link_peers(struct usb_port *left, struct usb_port *right) {
  if (left->peer == right && right->peer == left) return 0;
  if (left->peer || right->peer) {
    struct usb_port *lpeer = left->peer, *rpeer = right->peer;
    const char *method = (left->location && left->location == right->location) ? "location" : "default";
    dev_dbg(&left->dev, "failed to peer %s and %s by %s (%s -> %p) (%s -> %p)\n", dev_name(&left->dev),
            dev_name(&right->dev), method, dev_name(&left->dev), lpeer, dev_name(&right->dev), rpeer);
    return -EBUSY;
  }
  // Both sysfs links are made before either pointer is set. A failure on the second removes the
  // first, so an error leaves no half-made pair.
  int rc = sysfs_create_link(&left->dev.kobj, &right->dev.kobj, "peer");
  if (rc) return rc;
  rc = sysfs_create_link(&right->dev.kobj, &left->dev.kobj, "peer");
  if (rc) {
    sysfs_remove_link(&left->dev.kobj, "peer");
    return rc;
  }
  // Exactly one of the two is the SuperSpeed port of the connector.
  if (is_superspeed_port(left) == is_superspeed_port(right))
    dev_warn(&left->dev, "%s and %s are not a USB 2 and SuperSpeed pair\n", dev_name(&left->dev),
             dev_name(&right->dev));
  left->peer = right;
  right->peer = left;
  return 0;
}

// Failure to pair is reported but not passed back, so the port stays usable without a peer. The
// general warning is printed for the first failure, while each failure gets a debug line.
static void link_peers_report(struct usb_port *left, struct usb_port *right) {
  int rc = link_peers(left, right);
  if (rc == 0) {
    dev_dbg(&left->dev, "peered to %s\n", dev_name(&right->dev));
  } else {
    dev_dbg(&left->dev, "failed to peer to %s (%d)\n", dev_name(&right->dev), rc);
    if (!peering_warned) {
      peering_warned = true;
      pr_warn("usb: port power management may be unreliable\n");
    }
  }
}

// Undoes link_peers on both sides. Clearing both pointers matters because link_peers refuses a
// port whose peer is still set.
static void unlink_peers(struct usb_port *left, struct usb_port *right) {
  if (left->peer != right || right->peer != left)
    dev_warn(&left->dev, "%s and %s are not peers?\n", dev_name(&left->dev), dev_name(&right->dev));
  sysfs_remove_link(&left->dev.kobj, "peer");
  right->peer = nullptr;
  sysfs_remove_link(&right->dev.kobj, "peer");
  left->peer = nullptr;
}

// Carries the search through usb_for_each_dev: port goes in, found comes out and stays null if
// nothing matches.
struct peer_match {
  struct usb_port *port;
  struct usb_port *found;
};

// Called for each USB device; returning 1 ends the walk, 0 continues it.
static int match_location(struct usb_device *peer_hdev, void *p) {
  struct peer_match *m = (struct peer_match *)p;
  struct usb_port *port = m->port;
  // The port's parent is the hub interface, and the interface's parent is the hub device.
  struct usb_device *hdev = to_usb_device(port->dev.parent->parent);
  struct usb_hcd *hcd = bus_to_hcd(hdev->bus);
  struct usb_hcd *peer_hcd = bus_to_hcd(peer_hdev->bus);
  struct usb_hub *peer_hub = usb_hub_to_struct_hub(peer_hdev);
  if (peer_hdev->parent || !peer_hub || peer_hcd != hcd->shared_hcd) return 0;  // the partner's root hub only
  for (int port1 = 1; port1 <= peer_hdev->maxchild; port1++) {
    struct usb_port *peer = peer_hub->ports[port1 - 1];
    // Two unset locations cannot match here, because the search is started only for a port with a
    // nonzero location.
    if (peer && peer->location == port->location) {
      m->found = peer;
      return 1;
    }
  }
  return 0;
}

// Finds the port of the other speed that shares this one's connector.
static void find_and_link_peer(struct usb_hub *hub, int port1) {
  struct usb_port *port = hub->ports[port1 - 1], *peer = nullptr;
  struct usb_device *hdev = hub->hdev;
  struct usb_device *peer_hdev;
  struct usb_hub *peer_hub;

  // A known location is decisive: if no port matches it, there is no fallback to port numbers.
  if (port->location) {
    struct peer_match m = {port, nullptr};
    usb_for_each_dev(&m, match_location);
    if (m.found) link_peers_report(port, m.found);
    return;
  }
  // On a root hub, the counterpart is the root hub of the partner controller; without a partner
  // there is no peer.
  if (!hdev->parent) {
    struct usb_hcd *hcd = bus_to_hcd(hdev->bus);
    struct usb_hcd *peer_hcd = hcd->shared_hcd;
    if (!peer_hcd) return;
    peer_hdev = peer_hcd->self.root_hub;
  } else {
    // Below the root, the pairing one tier up is followed. If this hub hangs off port 3 and that
    // port is peered, the device on the peer port is taken as the hub's other half, and port 2
    // here pairs with port 2 there. Upper tiers must therefore be paired first.
    struct usb_hub *upstream_hub = usb_hub_to_struct_hub(hdev->parent);
    if (!upstream_hub) return;
    struct usb_port *upstream = upstream_hub->ports[hdev->portnum - 1];
    if (!upstream || !upstream->peer) return;
    peer_hdev = upstream->peer->child;
  }
  peer_hub = usb_hub_to_struct_hub(peer_hdev);
  // The two halves may have different port counts, so a port number beyond the other's range has
  // no peer.
  if (!peer_hub || port1 > peer_hdev->maxchild) return;
  peer = peer_hub->ports[port1 - 1];
  // A candidate that has a location is skipped, as a match by number is meant for two ports that
  // both lack one.
  if (peer && peer->location == 0) link_peers_report(port, peer);
}

// Returns 0 even if no peer is found. The port is zeroed on allocation, so it starts without a
// peer, location or permits.
int usb_hub_create_port_device(struct usb_hub *hub, int port1) {
  struct usb_port *port = (struct usb_port *)kzalloc(sizeof(*port), GFP_KERNEL);
  if (!port) return -ENOMEM;
  port->req = kzalloc(sizeof(long), GFP_KERNEL);
  if (!port->req) {
    kfree(port);
    return -ENOMEM;
  }
  // Port numbers start at 1: port 3 sits in ports[2], while its bit in power_bits is bit 3.
  hub->ports[port1 - 1] = port;
  port->portnum = (u8)port1;
  set_bit((unsigned int)port1, hub->power_bits);
  port->dev.parent = hub->intfdev;
  if (hub->hdev->descriptor.bDeviceProtocol == 3) {  // a SuperSpeed hub
    port->usb3_lpm_u1_permit = 1;
    port->usb3_lpm_u2_permit = 1;
    port->dev.groups = port_dev_usb3_group;
    port->is_superspeed = 1;
  } else {
    port->dev.groups = port_dev_group;
  }
  // A child of the hub's interface, not a member of the bus: the bus lists devices and interfaces.
  port->dev.type = &usb_port_device_type;
  dev_set_name(&port->dev, "%s-port%d", dev_name(&hub->hdev->dev), port1);
  mutex_init(&port->status_lock);
  int retval = device_register(&port->dev);
  if (retval) {
    hub->ports[port1 - 1] = nullptr;
    // After device_register has been called, even if it failed, the port belongs to its reference
    // count. Dropping the reference runs the release callback, which frees port and req; a direct
    // kfree would free them twice.
    put_device(&port->dev);
    return retval;
  }
  port->dev.driver = &usb_port_driver;
  // A hub that switches port power needs no power request record.
  if ((hub->descriptor->wHubCharacteristics & HUB_CHAR_LPSM) < HUB_CHAR_NO_LPSM) {
    kfree(port->req);
    // Cleared so that the release callback does not free the record a second time.
    port->req = nullptr;
  }
  // Comes after registration because the "peer" links need both port directories in sysfs.
  find_and_link_peer(hub, port1);
  return 0;
}

void usb_hub_remove_port_device(struct usb_hub *hub, int port1) {
  struct usb_port *port = hub->ports[port1 - 1];
  struct usb_port *peer = port->peer;
  // The partner holds a pointer and a link to this port, so both must go before the port can be
  // freed.
  if (peer) unlink_peers(port, peer);
  // May drop the last reference and free the port, so port must not be used after this.
  device_unregister(&port->dev);
  hub->ports[port1 - 1] = nullptr;
}
