// The ATA transport: every port, its host link and the link's device slots
// appear in sysfs as objects of their own ("ata%d" -> "link%d" ->
// "dev%d.%d" under the controller), each in its transport class
// ("ata_port", "ata_link", "ata_device") with read-only files for the port
// number, link speeds, device class, transfer modes, IDENTIFY data, TRIM
// support and the error ring.  The same transport template carries the
// ATA recovery strategy and user scan to every port's SCSI host.
#include "nolvo/ata.h"
#include "nolvo/bug.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/scsi.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/transport_class.h"

// Builds and removes the device objects for a port, its link and its slots. ata_port_object_add
// registers the port and then calls ata_link_object_add for everything below it; a failure undoes
// the earlier steps, and deletion runs from the slots up to the port. The template's three
// attribute containers recognise an object by its release function, which decides the files it
// gets. ata_transport_init registers the classes and creates this shared template, so it has to
// succeed before ports can show their files.
struct scsi_transport_template *ata_scsi_transport_template;

namespace {

// Single values and "trim" are printed into at most this much.
constexpr size_t ATA_SHOW_MAX = 20;

// Template and containers share one allocation. Callers see just the address of t, from which
// ata_transport_template_free gets back to the whole. The containers are registered by address, so
// the structure has to stay in place until they are unregistered.
struct ata_transport {
  struct scsi_transport_template t;
  struct transport_attr_container port_attr_cont;
  struct transport_attr_container link_attr_cont;
  struct transport_attr_container dev_attr_cont;
};

struct transport_class ata_port_class = {.cls = {.name = "ata_port"}};
struct transport_class ata_link_class = {.cls = {.name = "ata_link"}};
struct transport_class ata_dev_class = {.cls = {.name = "ata_device"}};

const struct device_type ata_port_type = {.name = "ata_port"};

// The port object holds a host reference: the host (and its port records)
// outlive every port object.
void ata_tport_release(struct device *dev) { ata_host_put(container_of(dev, struct ata_port, sysfs_dev)->host); }
// Links and device slots live inside the port record.
void ata_tlink_release(struct device *) {}
// Has to stay a separate function from ata_tlink_release although both are empty: link_match and
// dev_match compare release pointers, and a shared function would make links and slots look alike.
void ata_tdev_release(struct device *) {}

// A file belongs to the class device, whose parent is the object embedded in the port, link or
// device record. That is why container_of starts from the parent in these three helpers.
struct ata_port *classdev_port(struct device *cdev) { return container_of(cdev->parent, struct ata_port, sysfs_dev); }
struct ata_link *classdev_link(struct device *cdev) { return container_of(cdev->parent, struct ata_link, sysfs_dev); }
struct ata_device *classdev_dev(struct device *cdev) {
  return container_of(cdev->parent, struct ata_device, sysfs_dev);
}

// ---- port files ---------------------------------------------------------------------------------------------

ssize_t nr_pmp_links_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  return scnprintf(buf, ATA_SHOW_MAX, "%d\n", classdev_port(cdev)->nr_pmp_links);
}
// The counter is the one port_intr_body raises when an interrupt finds nothing to do.
ssize_t idle_irq_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  return scnprintf(buf, ATA_SHOW_MAX, "%ld\n", (long)classdev_port(cdev)->stats_idle_irq);
}
ssize_t port_no_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  return scnprintf(buf, ATA_SHOW_MAX, "%u\n", classdev_port(cdev)->local_port_no);
}
struct device_attribute_file port_attr_nr_pmp_links = {{"nr_pmp_links", 0444}, nr_pmp_links_show, nullptr};
struct device_attribute_file port_attr_idle_irq = {{"idle_irq", 0444}, idle_irq_show, nullptr};
struct device_attribute_file port_attr_port_no = {{"port_no", 0444}, port_no_show, nullptr};
// The closing null ends the list, as no count is stored beside it.
struct device_attribute_file *port_attrs[] = {&port_attr_nr_pmp_links, &port_attr_idle_irq, &port_attr_port_no,
                                              nullptr};

// ---- link files ---------------------------------------------------------------------------------------------

// The generation of a limit mask's highest bit.
const char *spd_limit_name(unsigned int mask) { return sata_spd_name(mask ? (unsigned int)(32 - __builtin_clz(mask)) : 0); }

// The limit is a bit mask, not a generation number. For 0x7 there are 29 leading zeros, 32 - 29 =
// 3, so the third generation is named. A mask of 0 is handled apart because __builtin_clz is
// undefined for it.
ssize_t hw_sata_spd_limit_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  return scnprintf(buf, ATA_SHOW_MAX, "%s\n", spd_limit_name(classdev_link(cdev)->hw_sata_spd_limit));
}
ssize_t sata_spd_limit_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  return scnprintf(buf, ATA_SHOW_MAX, "%s\n", spd_limit_name(classdev_link(cdev)->sata_spd_limit));
}
// sata_spd is passed on as a generation number, without the mask conversion used for the two
// limits.
ssize_t sata_spd_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  return scnprintf(buf, ATA_SHOW_MAX, "%s\n", sata_spd_name(classdev_link(cdev)->sata_spd));
}
struct device_attribute_file link_attr_hw_sata_spd_limit = {{"hw_sata_spd_limit", 0444}, hw_sata_spd_limit_show,
                                                            nullptr};
struct device_attribute_file link_attr_sata_spd_limit = {{"sata_spd_limit", 0444}, sata_spd_limit_show, nullptr};
struct device_attribute_file link_attr_sata_spd = {{"sata_spd", 0444}, sata_spd_show, nullptr};
struct device_attribute_file *link_attrs[] = {&link_attr_hw_sata_spd_limit, &link_attr_sata_spd_limit,
                                              &link_attr_sata_spd, nullptr};

// ---- device files -------------------------------------------------------------------------------------------

ssize_t class_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  // Some class values have no name; those print an empty line rather than handing a null pointer
  // to %s.
  const char *name = ata_class_name(classdev_dev(cdev)->class_);
  return scnprintf(buf, ATA_SHOW_MAX, "%s\n", name ? name : "");
}

// Shared by the three mode files; a mode missing from the name table gives an empty line.
ssize_t mode_show(char *buf, unsigned int mode) {
  const char *name = ata_xfer_mode_name(mode);
  return scnprintf(buf, ATA_SHOW_MAX, "%s\n", name ? name : "");
}
ssize_t pio_mode_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  return mode_show(buf, classdev_dev(cdev)->pio_mode);
}
ssize_t dma_mode_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  return mode_show(buf, classdev_dev(cdev)->dma_mode);
}
ssize_t xfer_mode_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  return mode_show(buf, classdev_dev(cdev)->xfer_mode);
}

ssize_t spdn_cnt_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  return scnprintf(buf, ATA_SHOW_MAX, "%d\n", classdev_dev(cdev)->spdn_cnt);
}

// The callback of ata_ering_map gets one opaque pointer, so the buffer and the length written so
// far travel together.
struct ering_print {
  char *buf;
  ssize_t len;
};

// Indexed by bit number in err_mask, so the order must follow the AC_ERR bits. A set bit beyond
// the last name is left out of the output.
const char *const err_mask_names[] = {"DeviceError", "HostStateMachineError", "Timeout",     "MediaError",
                                      "BusError",    "HostBusError",          "SystemError", "InvalidArg",
                                      "Unknown",     "NoDeviceHint",          "NCQError"};

int ering_print_entry(struct ata_ering_entry *ent, void *arg) {
  auto *p = static_cast<struct ering_print *>(arg);
  // Timestamps are taken as hundredths of a second: 12345 splits into 123 and 45, and 45 times
  // 10000000 prints as 123.450000000.
  u64 seconds = ent->timestamp / 100;
  unsigned long rem = (unsigned long)(ent->timestamp % 100);
  // Every append is given the space still left. scnprintf returns the characters actually stored,
  // so a long ring is cut at the end of the page and len cannot pass it.
  p->len += scnprintf(p->buf + p->len, PAGE_SIZE - p->len, "[%5llu.%09lu]", (unsigned long long)seconds,
                      rem * (1000000000ul / 100));
  bool first = true;
  for (unsigned int bit = 0; bit < sizeof(err_mask_names) / sizeof(err_mask_names[0]); bit++) {
    if (!(ent->err_mask & (1u << bit))) continue;
    p->len += scnprintf(p->buf + p->len, PAGE_SIZE - p->len, "%s%s", first ? "" : ", ", err_mask_names[bit]);
    first = false;
  }
  p->len += scnprintf(p->buf + p->len, PAGE_SIZE - p->len, "\n");
  return 0;
}

ssize_t ering_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  struct ering_print p = {buf, 0};
  ata_ering_map(&classdev_dev(cdev)->ering, ering_print_entry, &p);
  return p.len;
}

ssize_t id_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  struct ata_device *dev = classdev_dev(cdev);
  // A port multiplier gets an empty id file; gscr_show is the counterpart that is empty for the
  // other classes.
  if (dev->class_ == ATA_DEV_PMP) return 0;
  ssize_t len = 0;
  // Eight words to a line: at i = 7 the remainder is 0 and the separator becomes a newline.
  for (unsigned int i = 0; i < ATA_ID_WORDS; i++)
    len += scnprintf(buf + len, PAGE_SIZE - len, "%04x%c", dev->id[i], (i + 1) % 8 ? ' ' : '\n');
  return len;
}

ssize_t gscr_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  struct ata_device *dev = classdev_dev(cdev);
  if (dev->class_ != ATA_DEV_PMP) return 0;
  ssize_t len = 0;
  // Each value takes nine characters, so 128 of them need 1152 bytes and fit in a 4096-byte page,
  // four to a line.
  for (unsigned int i = 0; i < 128; i++)
    len += scnprintf(buf + len, PAGE_SIZE - len, "%08x%c", dev->gscr[i], (i + 1) % 4 ? ' ' : '\n');
  return len;
}

// The IDENTIFY major version: the highest set bit among 1-14 of word 80.
unsigned int id_major_version(const u16 *id) {
  // Both values mean that the word carries no version. The result 0 then counts as too old in
  // trim_show.
  if (id[80] == 0 || id[80] == 0xffff) return 0;
  unsigned int version = 0;
  // The loop runs on after a hit, so the highest bit wins: 0x01f0 has bits 4 to 8 set and gives 8.
  // Bits 0 and 15 are not looked at.
  for (unsigned int bit = 1; bit <= 14; bit++)
    if (id[80] & (1u << bit)) version = bit;
  return version;
}

ssize_t trim_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  struct ata_device *dev = classdev_dev(cdev);
  const char *mode;
  // The order matters. Missing device support wins over the quirk flags, and a ban on TRIM wins
  // over a ban on its queued form. Word 169 is consulted only from major version 7 on.
  if (id_major_version(dev->id) < 7 || !(dev->id[169] & 0x1)) mode = "unsupported";
  else if (dev->horkage & ATA_HORKAGE_NOTRIM) mode = "forced_unsupported";
  else if (dev->horkage & ATA_HORKAGE_NO_NCQ_TRIM) mode = "forced_unqueued";
  else if (ata_fpdma_dsm_trim_supported(dev)) mode = "queued";
  else mode = "unqueued";
  // The longest mode, forced_unsupported, has 18 characters. With the newline and the terminating
  // zero it fills the 20 bytes of ATA_SHOW_MAX exactly, so a longer name would be cut.
  return scnprintf(buf, ATA_SHOW_MAX, "%s\n", mode);
}

struct device_attribute_file dev_attr_class = {{"class", 0444}, class_show, nullptr};
struct device_attribute_file dev_attr_pio_mode = {{"pio_mode", 0444}, pio_mode_show, nullptr};
struct device_attribute_file dev_attr_dma_mode = {{"dma_mode", 0444}, dma_mode_show, nullptr};
struct device_attribute_file dev_attr_xfer_mode = {{"xfer_mode", 0444}, xfer_mode_show, nullptr};
struct device_attribute_file dev_attr_spdn_cnt = {{"spdn_cnt", 0444}, spdn_cnt_show, nullptr};
struct device_attribute_file dev_attr_ering = {{"ering", 0444}, ering_show, nullptr};
struct device_attribute_file dev_attr_id = {{"id", 0444}, id_show, nullptr};
struct device_attribute_file dev_attr_gscr = {{"gscr", 0444}, gscr_show, nullptr};
struct device_attribute_file dev_attr_trim = {{"trim", 0444}, trim_show, nullptr};
struct device_attribute_file *dev_attrs[] = {&dev_attr_class,    &dev_attr_pio_mode, &dev_attr_dma_mode,
                                             &dev_attr_xfer_mode, &dev_attr_spdn_cnt, &dev_attr_ering,
                                             &dev_attr_id,       &dev_attr_gscr,     &dev_attr_trim,
                                             nullptr};

// ---- containers ---------------------------------------------------------------------------------------------

int port_match(struct attribute_container *, struct device *dev) { return dev->release == ata_tport_release; }
int link_match(struct attribute_container *, struct device *dev) { return dev->release == ata_tlink_release; }
int dev_match(struct attribute_container *, struct device *dev) { return dev->release == ata_tdev_release; }

void init_container(struct transport_attr_container *c, struct transport_class *tclass,
                    struct device_attribute_file **attrs, int (*match)(struct attribute_container *, struct device *)) {
  c->ac.cls = &tclass->cls;
  c->ac.attrs = attrs;
  c->ac.match = match;
}

// Removes an object from its containers and the device model and drops it.
void object_delete(struct device *dev) {
  // The class files go while the object is still registered, then the object, then the container
  // state. The put comes last because it may run the release function, which for a port drops a
  // reference on the host that holds the record.
  transport_remove_device(dev);
  device_del(dev);
  transport_destroy_device(dev);
  put_device(dev);
}

// Sets an initialised object up, adds it and its container files.
int object_add(struct device *dev) {
  transport_setup_device(dev);
  int error = device_add(dev);
  // The setup is left in place on failure; the caller has to follow with transport_destroy_device
  // and put_device, as ata_link_object_add does.
  if (error) return error;
  transport_add_device(dev);
  transport_configure_device(dev);
  return 0;
}

} // namespace

const char *ata_class_name(unsigned int class_) {
  static const char *const names[] = {"unknown", "ata", "ata", "atapi", "atapi", "pmp",
                                      "pmp",     "semb", "semb", "zac", nullptr, "none"};
  // Value 10 has a null entry and yields the same result as one past the end, so callers have to
  // handle null.
  return class_ < sizeof(names) / sizeof(names[0]) ? names[class_] : nullptr;
}

const char *ata_xfer_mode_name(unsigned int mode) {
  static const struct {
    u8 mode;
    const char *name;
  } table[] = {
      {0x47, "XFER_UDMA_7"},   {0x46, "XFER_UDMA_6"},   {0x45, "XFER_UDMA_5"},   {0x44, "XFER_UDMA_4"},
      {0x43, "XFER_UDMA_3"},   {0x42, "XFER_UDMA_2"},   {0x41, "XFER_UDMA_1"},   {0x40, "XFER_UDMA_0"},
      {0x24, "XFER_MW_DMA_4"}, {0x23, "XFER_MW_DMA_3"}, {0x22, "XFER_MW_DMA_2"}, {0x21, "XFER_MW_DMA_1"},
      {0x20, "XFER_MW_DMA_0"}, {0x12, "XFER_SW_DMA_2"}, {0x11, "XFER_SW_DMA_1"}, {0x10, "XFER_SW_DMA_0"},
      {0x0e, "XFER_PIO_6"},    {0x0d, "XFER_PIO_5"},    {0x0c, "XFER_PIO_4"},    {0x0b, "XFER_PIO_3"},
      {0x0a, "XFER_PIO_2"},    {0x09, "XFER_PIO_1"},    {0x08, "XFER_PIO_0"},    {0x00, "XFER_PIO_SLOW"},
  };
  // Exact match only: 0x13 lies between two table rows and returns null. The full unsigned value
  // is compared, so 0x145 does not pass for 0x45.
  for (const auto &row : table)
    if (row.mode == mode) return row.name;
  return nullptr;
}

int ata_link_object_add(struct ata_link *link) {
  struct ata_port *ap = link->ap;
  struct device *dev = &link->sysfs_dev;
  // From here on the object is reference counted, so failures end in put_device instead of simply
  // dropping it.
  device_initialize(dev);
  dev->parent = &ap->sysfs_dev;
  // Set before object_add, because the containers' match functions recognise a link by this
  // pointer.
  dev->release = ata_tlink_release;
  dev_set_name(dev, "link%d", ap->print_id);
  int error = object_add(dev);
  if (error) {
    transport_destroy_device(dev);
    put_device(dev);
    return error;
  }
  struct ata_device *adev = nullptr;
  // The walk covers slots without a usable device too. The deletion loops use the matching reverse
  // mode, so they visit the same set.
  while ((adev = ata_dev_next(adev, link, ATA_DITER_ALL))) {
    struct device *d = &adev->sysfs_dev;
    device_initialize(d);
    d->parent = dev;
    d->release = ata_tdev_release;
    dev_set_name(d, "dev%d.%d", ap->print_id, adev->dev_index);
    transport_setup_device(d);
    error = device_add(d);
    if (!error) {
      error = transport_add_device(d);
      // Takes the device out again, so that the clean-up below starts from the same point
      // whichever of the two calls failed.
      if (error) device_del(d);
    }
    if (error) {
      transport_destroy_device(d);
      put_device(d);
      // Undo the slots added before this one, newest first, then the link.
      struct ata_device *prev = adev;
      while ((prev = ata_dev_next(prev, link, ATA_DITER_ALL_REVERSE))) object_delete(&prev->sysfs_dev);
      // The link goes after its slots because it is their parent.
      object_delete(dev);
      return error;
    }
    transport_configure_device(d);
  }
  return 0;
}

void ata_link_object_delete(struct ata_link *link) {
  struct ata_device *adev = nullptr;
  while ((adev = ata_dev_next(adev, link, ATA_DITER_ALL_REVERSE))) object_delete(&adev->sysfs_dev);
  object_delete(&link->sysfs_dev);
}

int ata_port_object_add(struct device *parent, struct ata_port *ap) {
  struct device *dev = &ap->sysfs_dev;
  device_initialize(dev);
  dev->type = &ata_port_type;
  dev->parent = parent;
  // Taken before the release function is set: the put_device on the failure path runs
  // ata_tport_release, which gives up one host reference and needs this one to match.
  ata_host_get(ap->host);
  dev->release = ata_tport_release;
  dev_set_name(dev, "ata%d", ap->print_id);
  transport_setup_device(dev);
  int error = device_add(dev);
  if (error) goto out_destroy;
  dev->power.async_suspend = true;
  transport_add_device(dev);
  transport_configure_device(dev);
  error = ata_link_object_add(&ap->link);
  // ata_link_object_add has already undone its own work, so just the port's steps remain to be
  // reversed.
  if (error) goto out_del;
  return 0;
out_del:
  transport_remove_device(dev);
  device_del(dev);
// Reached directly when device_add failed, since there is then no registered device to delete.
out_destroy:
  transport_destroy_device(dev);
  put_device(dev);  // drops the host reference
  return error;
}

// The link goes first because the port is its parent. Deleting the port may drop the last host
// reference, so ap must not be used afterwards unless the caller holds one of its own.
void ata_port_object_delete(struct ata_port *ap) {
  ata_link_object_delete(&ap->link);
  object_delete(&ap->sysfs_dev);
}

int ata_sas_tport_add(struct device *parent, struct ata_port *ap) { return ata_port_object_add(parent, ap); }
void ata_sas_tport_delete(struct ata_port *ap) { ata_port_object_delete(ap); }

struct scsi_transport_template *ata_transport_template_create(void) {
  // The memory comes zeroed, so template hooks not set below stay null.
  auto *i = static_cast<struct ata_transport *>(kzalloc(sizeof(struct ata_transport), GFP_KERNEL));
  if (!i) return nullptr;
  i->t.eh_strategy_handler = ata_scsi_eh_strategy;
  i->t.user_scan = ata_scsi_scan_request;
  init_container(&i->port_attr_cont, &ata_port_class, port_attrs, port_match);
  init_container(&i->link_attr_cont, &ata_link_class, link_attrs, link_match);
  init_container(&i->dev_attr_cont, &ata_dev_class, dev_attrs, dev_match);
  // Registered after class, files and match function are filled in, because a registered container
  // can be matched against devices from then on.
  attribute_container_register(&i->port_attr_cont.ac);
  attribute_container_register(&i->link_attr_cont.ac);
  attribute_container_register(&i->dev_attr_cont.ac);
  return &i->t;
}

void ata_transport_template_free(struct scsi_transport_template *t) {
  auto *i = container_of(t, struct ata_transport, t);
  // A failed unregister halts here, as the containers lie in the memory freed below and a
  // registered one would leave a dangling entry behind.
  BUG_ON(attribute_container_unregister(&i->port_attr_cont.ac));
  BUG_ON(attribute_container_unregister(&i->link_attr_cont.ac));
  BUG_ON(attribute_container_unregister(&i->dev_attr_cont.ac));
  kfree(i);
}

static int __init ata_transport_init(void) {
  int error = transport_class_register(&ata_link_class);
  if (error) return error;
  error = transport_class_register(&ata_port_class);
  if (error) goto out_link;
  error = transport_class_register(&ata_dev_class);
  if (error) goto out_port;
  // Created last, since its containers point at the three classes.
  ata_scsi_transport_template = ata_transport_template_create();
  if (!ata_scsi_transport_template) {
    error = -ENOMEM;
    goto out_dev;
  }
  return 0;
// The labels undo the registrations in reverse and fall through, so a failure with the device
// class enters at out_port and removes the port and link classes.
out_dev:
  transport_class_unregister(&ata_dev_class);
out_port:
  transport_class_unregister(&ata_port_class);
out_link:
  transport_class_unregister(&ata_link_class);
  return error;
}
// Runs before device-level initcalls, so drivers started there find the template ready.
subsys_initcall(ata_transport_init);
