// Flash nodes: the targets an offload adapter keeps in its firmware, shown
// as a session node ("flashnode_sess-H:I") under the host with one
// connection node ("flashnode_conn-H:I:0") beneath it, on the bus
// "iscsi_flashnode".
#include "nolvo/scsi_transport_iscsi.h"

#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"

namespace {

// Accepts any pairing of device and driver on this bus, so the bus itself filters nothing.
int flashnode_bus_match(struct device *, struct device_driver *) { return 1; }

struct bus_type iscsi_flashnode_bus = {.name = "iscsi_flashnode", .match = flashnode_bus_match};

// Runs when the last reference is dropped. It frees the strings the node owns, where unset ones
// are null and kfree() ignores them, and the driver's data goes with the node because both share
// one allocation.
void flashnode_sess_release(struct device *dev) {
  auto *s = container_of(dev, struct iscsi_bus_flash_session, dev);
  kfree(s->targetname);
  kfree(s->targetalias);
  kfree(s->portal_type);
  kfree(s);
}

void flashnode_conn_release(struct device *dev) {
  auto *c = container_of(dev, struct iscsi_bus_flash_conn, dev);
  kfree(c->ipaddress);
  kfree(c->redirect_ipaddr);
  kfree(c->link_local_ipv6_addr);
  kfree(c);
}

int is_flashnode_conn(struct device *dev, void *) { return iscsi_is_flashnode_conn_dev(dev); }

// Returns 0 for foreign children too, since a non-zero value would end the walk and leave later
// connections registered.
int destroy_conn_fn(struct device *dev, void *) {
  if (!iscsi_is_flashnode_conn_dev(dev)) return 0;
  device_unregister(dev);
  return 0;
}

// A host has other children besides flash nodes, so the type is checked before container_of() is
// applied.
int destroy_sess_fn(struct device *dev, void *) {
  if (!iscsi_is_flashnode_sess_dev(dev)) return 0;
  iscsi_destroy_flashnode_sess(container_of(dev, struct iscsi_bus_flash_session, dev));
  return 0;
}

}  // namespace

bool iscsi_flashnode_bus_match(struct device *, struct device_driver *) { return true; }
// The release function serves as the type mark of a node, so it has to be set before a device can
// be recognised by this test and the one below.
bool iscsi_is_flashnode_sess_dev(const struct device *dev) { return dev->release == flashnode_sess_release; }
bool iscsi_is_flashnode_conn_dev(const struct device *dev) { return dev->release == flashnode_conn_release; }

struct iscsi_bus_flash_session *iscsi_create_flashnode_sess(struct scsi_host *host, int index,
                                                            struct iscsi_transport_ops *transport, int dd_size) {
  // The driver's private area follows the structure in the same block, and zeroing leaves the
  // string pointers null for the release function.
  auto *s = static_cast<struct iscsi_bus_flash_session *>(
      kzalloc(sizeof(struct iscsi_bus_flash_session) + dd_size, GFP_KERNEL));
  if (!s) return nullptr;
  s->transport = transport;
  s->index = (u32)index;
  s->dev.bus = &iscsi_flashnode_bus;
  s->dev.type = iscsi_flashnode_sess_type();
  s->dev.parent = &host->shost_gendev;
  s->dev.release = flashnode_sess_release;
  dev_set_name(&s->dev, "flashnode_sess-%u:%u", host->host_no, (unsigned int)index);
  if (dd_size) s->dd_data = &s[1];
  // After a failed registration the node is dropped with put_device(), not kfree(): the device
  // already has a reference count and a name, and the release function frees the block.
  if (device_register(&s->dev)) {
    dev_printk(KERN_ERR, &host->shost_gendev, "Adding %s failed\n", dev_name(&s->dev));
    put_device(&s->dev);
    return nullptr;
  }
  return s;
}

struct iscsi_bus_flash_conn *iscsi_create_flashnode_conn(struct scsi_host *host,
                                                         struct iscsi_bus_flash_session *fnode_sess,
                                                         struct iscsi_transport_ops *transport, int dd_size) {
  auto *c = static_cast<struct iscsi_bus_flash_conn *>(kzalloc(sizeof(struct iscsi_bus_flash_conn) + dd_size, GFP_KERNEL));
  if (!c) return nullptr;
  c->transport = transport;
  c->dev.bus = &iscsi_flashnode_bus;
  c->dev.type = iscsi_flashnode_conn_type();
  // Being a child of the session is what lets iscsi_find_flashnode_conn() and the session's
  // destruction find this connection.
  c->dev.parent = &fnode_sess->dev;
  c->dev.release = flashnode_conn_release;
  dev_set_name(&c->dev, "flashnode_conn-%u:%u:0", host->host_no, fnode_sess->index);
  if (dd_size) c->dd_data = &c[1];
  if (device_register(&c->dev)) {
    dev_printk(KERN_ERR, &host->shost_gendev, "Adding %s failed\n", dev_name(&c->dev));
    put_device(&c->dev);
    return nullptr;
  }
  return c;
}

// fn returns non-zero for the wanted child. The device comes back with a reference that the caller
// must drop with put_device(); null means no match.
struct device *iscsi_find_flashnode_sess(struct scsi_host *host, void *data, int (*fn)(struct device *dev, void *data)) {
  return device_find_child(&host->shost_gendev, data, fn);
}

struct device *iscsi_find_flashnode_conn(struct iscsi_bus_flash_session *fnode_sess) {
  return device_find_child(&fnode_sess->dev, nullptr, is_flashnode_conn);
}

// Connections go first, because they are children of the session device.
void iscsi_destroy_flashnode_sess(struct iscsi_bus_flash_session *fnode_sess) {
  int err = device_for_each_child(&fnode_sess->dev, nullptr, destroy_conn_fn);
  if (err)
    pr_err("Could not delete all connections for %s. Error %d.\n", dev_name(&fnode_sess->dev), err);
  device_unregister(&fnode_sess->dev);
}

void iscsi_destroy_all_flashnode(struct scsi_host *host) {
  device_for_each_child(&host->shost_gendev, nullptr, destroy_sess_fn);
}

// Registered at the subsystem stage, so that the bus exists before drivers create nodes on it.
static int __init iscsi_flashnode_init(void) { return bus_register(&iscsi_flashnode_bus); }
subsys_initcall(iscsi_flashnode_init);
