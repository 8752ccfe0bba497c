// The "pnp" bus: protocols and their devices, the drivers that bind to
// them by id, and the bus's match, probe, remove and shutdown steps.
#include "nolvo/kernel.h"
#include "nolvo/pnp.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/ctype.h"
#include "nolvo/printk.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/errno.h"
#include "nolvo/pm.h"
#include "nolvo/pci.h"

#undef MODULE_PARAM_PREFIX
// Implements a bus on top of the driver core: devices and drivers meet through id strings, a
// device is activated when its driver binds, and removal disables it again unless the driver's
// flags forbid that. pnp_lock guards the protocol, device and card-driver lists, the attach state
// and the claiming of card devices; it is dropped before a probe because attaching takes it again.
// A protocol registers first, then its devices are allocated and added, and adding one can lead
// straight into the probe step. Card drivers sit on top: one binding groups several devices of a
// card, which pass through the same probe and remove steps.
#define MODULE_PARAM_PREFIX "pnp."

DEFINE_MUTEX(pnp_lock);
LIST_HEAD(pnp_global);
LIST_HEAD(pnp_cards);
static LIST_HEAD(pnp_protocols);
static LIST_HEAD(pnp_card_drivers);

// Tested on each pnp_dbg call, so a change to the writable parameter takes effect with the next
// message.
int pnp_debug;
module_param_named(debug, pnp_debug, int, 0644);

// Formats into a fixed stack buffer, so text beyond 255 characters is cut. A null dev prints an
// empty name, and the caller supplies the newline.
void pnp_dbg(const struct pnp_device *dev, const char *fmt, ...) {
  if (!pnp_debug) return;
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  printk(KERN_DEBUG "pnp %s: %s", dev ? dev_name(&dev->dev) : "", line);
}

// Port, memory and bus ranges print both ends in hexadecimal, IRQ and DMA one decimal number:
// ports 0x3f8 to 0x3ff give "[io  0x3f8-0x3ff]" and interrupt 4 gives "[irq 4]". The text is cut
// to len, and buf is returned so that the call can stand inside a print argument.
char *pnp_format_resource(char *buf, size_t len, const struct resource *res) {
  const char *kind = "??? ";
  unsigned long type = res->flags & PNP_RES_TYPE_MASK;
  if (type == PNP_RES_IO) kind = "io  ";
  else if (type == PNP_RES_MEM) kind = "mem ";
  else if (type == PNP_RES_IRQ) kind = "irq ";
  else if (type == PNP_RES_DMA) kind = "dma ";
  else if (type == PNP_RES_BUS) kind = "bus ";
  const char *dis = (res->flags & PNP_RES_DISABLED) ? " disabled" : "";
  if (type == PNP_RES_IRQ || type == PNP_RES_DMA)
    snprintf(buf, len, "[%s%lld%s]", kind, (long long)res->start, dis);
  else
    snprintf(buf, len, "[%s%#llx-%#llx%s]", kind, (unsigned long long)res->start, (unsigned long long)res->end,
             dis);
  return buf;
}

// ---- identifiers -----------------------------------------------------------------------------------

bool pnp_id_compare(const struct pnp_id_entry *pos, const char *id) {
  // An id whose length is not seven matches nothing. A device with an empty id chain fails here
  // too, before the ANYDEVS test, so even that catch-all needs a device with at least one id.
  if (!pos || !id || strlen(id) != 7) return false;
  if (!memcmp(id, "ANYDEVS", 7)) return true;
  for (; pos; pos = pos->next) {
    if (memcmp(pos->id, id, 3)) continue;  // vendor letters are compared exactly
    bool ok = true;
    for (int i = 3; i < 7 && ok; i++) {
      char a = pos->id[i], b = id[i];
      // An upper-case X on either side accepts whatever the other side has there: PNP05XX matches
      // PNP0501. Ids stored by pnp_id_add hold these four characters in lower case, so for them
      // the wildcard can come only from the id being looked for.
      if (a == 'X' || b == 'X') continue;
      ok = tolower(a) == tolower(b);
    }
    if (ok) return true;
  }
  return false;
}

// Appends at the tail, so the id given to pnp_device_alloc stays first in the chain. No lock is
// taken; the callers here add ids before the device is put on the lists.
struct pnp_id_entry *pnp_id_add(struct pnp_device *dev, const char *id) {
  auto *e = static_cast<struct pnp_id_entry *>(kzalloc(sizeof(struct pnp_id_entry), GFP_KERNEL));
  if (!e) return nullptr;
  size_t n = strnlen(id, 7);
  // The vendor letters keep their case because pnp_id_compare checks them with memcmp. The entry
  // was allocated zeroed, so an id shorter than seven characters is still terminated.
  for (size_t i = 0; i < n; i++) e->id[i] = i < 3 ? id[i] : (char)tolower(id[i]);
  struct pnp_id_entry **tail = &dev->id;
  while (*tail) tail = &(*tail)->next;
  *tail = e;
  return e;
}

static const struct pnp_match_id *pnp_match_table(const struct pnp_device_driver *drv, const struct pnp_device *dev) {
  if (!drv->id_table) return nullptr;
  // Table order decides: the first entry that fits some id of the device wins, wherever that id
  // stands in the device's own chain. An entry with an empty id ends the table.
  for (const struct pnp_match_id *m = drv->id_table; m->id[0]; m++)
    if (pnp_id_compare(dev->id, m->id)) return m;
  return nullptr;
}

// ---- protocols and devices -------------------------------------------------------------------------

static void pnp_protocol_release(struct device *) {}

int pnp_protocol_register(struct pnp_bus_protocol *protocol) {
  INIT_LIST_HEAD(&protocol->cards);
  INIT_LIST_HEAD(&protocol->devices);
  {
    mutex_guard g(&pnp_lock);
    int nodenum = 0;
    struct pnp_bus_protocol *p;
  again:
    // Finds the lowest free number. The list is not sorted by number, so each hit restarts the
    // walk: with 1 and 0 listed, 0 is tried and found at the second entry, then 1 is tried and
    // found at the first, and 2 is left as the result.
    list_for_each_entry(p, &pnp_protocols, protocol_list) {
      if (p->number == nodenum) {
        nodenum++;
        goto again;
      }
    }
    protocol->number = (unsigned char)nodenum;
    // Choosing the number and joining the list happen under one lock hold, otherwise two
    // registrations could pick the same number.
    list_add_tail(&protocol->protocol_list, &pnp_protocols);
  }
  device_initialize(&protocol->dev);
  protocol->dev.release = pnp_protocol_release;
  dev_set_name(&protocol->dev, "pnp%d", protocol->number);
  int r = device_add(&protocol->dev);
  if (r) {
    mutex_guard g(&pnp_lock);
    list_del(&protocol->protocol_list);
  }
  return r;
}

// Leaving the list also frees the protocol's number for the next registration.
void pnp_protocol_unregister(struct pnp_bus_protocol *protocol) {
  {
    mutex_guard g(&pnp_lock);
    list_del(&protocol->protocol_list);
  }
  device_unregister(&protocol->dev);
}

// Called by the driver core when the last reference goes; the ids, resources, options and the
// device itself are freed together. The next pointer is read before kfree because the entry is
// gone afterwards.
static void pnp_device_release(struct device *d) {
  struct pnp_device *dev = to_pnp_dev(d);
  for (struct pnp_id_entry *id = dev->id; id;) {
    struct pnp_id_entry *next = id->next;
    kfree(id);
    id = next;
  }
  pnp_resources_clear(dev);
  pnp_free_options(dev);
  kfree(dev);
}

// Returns a device holding one reference, which belongs to the caller. From device_initialize on,
// the memory is governed by that reference, so a later failure goes through put_device and the
// release function instead of kfree. The lists are initialised earlier because the release step
// clears resources and options.
struct pnp_device *pnp_device_alloc(struct pnp_bus_protocol *protocol, int id, const char *pnpid) {
  auto *dev = static_cast<struct pnp_device *>(kzalloc(sizeof(struct pnp_device), GFP_KERNEL));
  if (!dev) return nullptr;
  INIT_LIST_HEAD(&dev->global_list);
  INIT_LIST_HEAD(&dev->protocol_list);
  INIT_LIST_HEAD(&dev->card_list);
  INIT_LIST_HEAD(&dev->resources);
  INIT_LIST_HEAD(&dev->options);
  dev->protocol = protocol;
  dev->number = (unsigned char)id;
  // A 24-bit mask: DMA addresses stay below 16 MB, the reach of ISA DMA. The driver core gets a
  // pointer to this field, so it has to live as long as the device.
  dev->dma_mask = 0xffffff;
  device_initialize(&dev->dev);
  dev->dev.parent = &protocol->dev;
  dev->dev.bus = &pnp_bus_type;
  dev->dev.streaming_mask = &dev->dma_mask;
  dev->dev.coherent_mask = 0xffffff;
  dev->dev.release = pnp_device_release;
  // Both numbers print as two hexadecimal digits: protocol 0 and device 10 give "00:0a".
  dev_set_name(&dev->dev, "%02x:%02x", protocol->number, dev->number);
  if (!pnp_id_add(dev, pnpid)) {
    put_device(&dev->dev);
    return nullptr;
  }
  return dev;
}

// Quirks run before the device becomes visible. The status has to be ready before device_add,
// since a probe may start inside that call and pnp_device_attach refuses any other status. On
// failure both list entries are undone, but the reference stays with the caller, who drops it with
// put_device.
int pnp_device_add_core(struct pnp_device *dev) {
  pnp_apply_quirks(dev);
  dev->status = PNP_READY;
  {
    mutex_guard g(&pnp_lock);
    list_add_tail(&dev->global_list, &pnp_global);
    list_add_tail(&dev->protocol_list, &dev->protocol->devices);
  }
  int r = device_add(&dev->dev);
  if (r) {
    dev_err(&dev->dev, "can't add device, err %d\n", r);
    mutex_guard g(&pnp_lock);
    list_del(&dev->global_list);
    list_del(&dev->protocol_list);
    return r;
  }
  if (dev->protocol->can_wakeup) dev->dev.power.can_wakeup = dev->protocol->can_wakeup(dev);
  return 0;
}

int pnp_device_add(struct pnp_device *dev) {
  // Devices that belong to a card are turned away here; this entry point takes standalone ones.
  if (dev->card) return -EINVAL;
  int r = pnp_device_add_core(dev);
  if (r) return r;
  char buf[128];
  int len = 0;
  buf[0] = 0;
  // scnprintf returns the characters really stored, so len stops at 127 and the remaining size
  // cannot go negative. A long id chain is cut in the log line only.
  for (struct pnp_id_entry *id = dev->id; id && len < (int)sizeof(buf) - 1; id = id->next)
    len += scnprintf(buf + len, sizeof(buf) - len, " %s", id->id);
  dev_printk(KERN_DEBUG, &dev->dev, "%s device, IDs%s (%s)\n", dev->protocol->name, buf,
             dev->active ? "active" : "disabled");
  return 0;
}

// ---- drivers ---------------------------------------------------------------------------------------

int pnp_device_attach(struct pnp_device *dev) {
  mutex_guard g(&pnp_lock);
  // This is the claim that keeps two drivers off one device: a second attach gets -EBUSY until the
  // status is ready again. The attached state also makes the "resources" file refuse writes.
  if (dev->status != PNP_READY) return -EBUSY;
  dev->status = PNP_ATTACHED;
  return 0;
}

void pnp_device_detach(struct pnp_device *dev) {
  mutex_guard g(&pnp_lock);
  // Only an attached device goes back to ready, so a detach without an attach changes nothing.
  if (dev->status == PNP_ATTACHED) dev->status = PNP_READY;
}

static struct pnp_device_driver *to_pnp_driver(struct device_driver *d) {
  return container_of(d, struct pnp_device_driver, driver);
}

static int pnp_bus_match(struct device *d, struct device_driver *drv) {
  return pnp_match_table(to_pnp_driver(drv), to_pnp_dev(d)) ? 1 : 0;
}

// Claims the device, brings its resources into the state the driver asked for, then calls the
// driver. It reads the driver from d->driver, which is why pnp_request_card_device sets that field
// before calling it directly.
static int pnp_bus_probe(struct device *d) {
  struct pnp_device *dev = to_pnp_dev(d);
  struct pnp_device_driver *drv = to_pnp_driver(d->driver);
  int r = pnp_device_attach(dev);
  if (r < 0) return r;
  if (!dev->active) {
    if (!(drv->flags & PNP_DRIVER_RES_DO_NOT_CHANGE)) {
      r = pnp_activate_dev(dev);
      if (r < 0) return r;
    }
  } else if ((drv->flags & PNP_DRIVER_RES_DISABLE) == PNP_DRIVER_RES_DISABLE) {
    // The comparison asks for every bit of the flag, so a driver that sets just part of them keeps
    // an active device enabled.
    r = pnp_disable_dev(dev);
    if (r < 0) return r;
  }
  if (drv->probe) {
    // The table is searched again because the match step hands on only yes or no, while the
    // driver's probe wants the entry that fitted.
    const struct pnp_match_id *m = pnp_match_table(drv, dev);
    if (m) {
      r = drv->probe(dev, m);
      if (r < 0) {
        pnp_device_detach(dev);
        return r;
      }
    }
  }
  // Set only after the probe has succeeded: remove, suspend, resume and shutdown read this field
  // to decide whether there is a driver to call.
  dev->driver = drv;
  return 0;
}

static void pnp_bus_remove(struct device *d) {
  struct pnp_device *dev = to_pnp_dev(d);
  struct pnp_device_driver *drv = dev->driver;
  if (drv) {
    // The callback runs while dev->driver is still set, because card_remove_first treats a device
    // without a driver as having no binding to end. The local drv keeps the flags reachable after
    // the field is cleared.
    if (drv->remove) drv->remove(dev);
    dev->driver = nullptr;
    if (dev->active && !(drv->flags & PNP_DRIVER_RES_DO_NOT_CHANGE)) pnp_disable_dev(dev);
  } else if (dev->active) {
    pnp_disable_dev(dev);
  }
  // Comes last, so that no other driver can claim the device while it is still being disabled.
  pnp_device_detach(dev);
}

static void pnp_bus_shutdown(struct device *d) {
  struct pnp_device *dev = to_pnp_dev(d);
  if (dev->driver && dev->driver->shutdown) dev->driver->shutdown(dev);
}

// ---- power management ------------------------------------------------------------------------------

// A console device stays powered while console suspension is turned off.
static bool pnp_console_stays(const struct pnp_device *dev) {
  return (dev->capabilities & PNP_CONSOLE) && !console_suspend_enabled;
}

// Works from the top down: the driver's callbacks first, while the device still responds, then the
// device is stopped, then the protocol is told. The first error from a driver callback or the stop
// ends the sequence. A device without a driver is left as it is.
static int pnp_bus_suspend_common(struct device *d, int event) {
  struct pnp_device *dev = to_pnp_dev(d);
  struct pnp_device_driver *drv = dev->driver;
  if (!drv) return 0;
  if (drv->driver.pm && drv->driver.pm->suspend) {
    int r = drv->driver.pm->suspend(d);
    if (r) return r;
  }
  if (drv->suspend) {
    int r = drv->suspend(dev, event);
    if (r) return r;
  }
  if (dev->protocol->disable && (dev->capabilities & PNP_DISABLE)) {
    // Leaves before both the stop and the protocol's suspend, so the console keeps running.
    if (pnp_console_stays(dev)) return 0;
    int r = pnp_stop_dev(dev);
    if (r) return r;
  }
  if (dev->protocol->suspend && !pnp_console_stays(dev)) dev->protocol->suspend(dev, event);
  return 0;
}

static int pnp_bus_suspend(struct device *d) { return pnp_bus_suspend_common(d, PM_EVENT_SUSPEND); }
static int pnp_bus_poweroff(struct device *d) { return pnp_bus_suspend_common(d, PM_EVENT_HIBERNATE); }

// Mirrors suspend from the bottom up: protocol, then resources, then the driver, which may touch
// the hardware at once. Resources are started again only if the protocol can set them and the
// device is writable.
static int pnp_resume_device(struct device *d) {
  struct pnp_device *dev = to_pnp_dev(d);
  struct pnp_device_driver *drv = dev->driver;
  if (!drv) return 0;
  if (dev->protocol->resume) {
    int r = dev->protocol->resume(dev);
    if (r) return r;
  }
  if (dev->protocol->set && (dev->capabilities & PNP_WRITE)) {
    int r = pnp_start_dev(dev);
    if (r) return r;
  }
  if (drv->driver.pm && drv->driver.pm->resume) {
    int r = drv->driver.pm->resume(d);
    if (r) return r;
  }
  if (drv->resume) return drv->resume(dev);
  return 0;
}

// The table has no freeze or thaw slots: sleep and hibernation are what
// reach a PnP device.
static const struct dev_pm_ops pnp_bus_pm_ops = {
    .suspend = pnp_bus_suspend,
    .resume = pnp_resume_device,
    .poweroff = pnp_bus_poweroff,
    .restore = pnp_resume_device,
    .runtime_suspend = nullptr,
    .runtime_resume = nullptr,
};

struct bus_type pnp_bus_type = {
    .name = "pnp",
    .device_name_prefix = nullptr,
    .root_device = nullptr,
    .directory_groups = nullptr,
    .device_groups = pnp_dev_groups,
    .driver_groups = nullptr,
    .match = pnp_bus_match,
    .uevent = nullptr,
    .probe = pnp_bus_probe,
    .sync_state = nullptr,
    .remove = pnp_bus_remove,
    .shutdown = pnp_bus_shutdown,
    .online = nullptr,
    .offline = nullptr,
    .dma_setup = nullptr,
    .pm = &pnp_bus_pm_ops,
    .subsys = nullptr,
    .lock_parent_on_probe = false,
};

// ---- card drivers ----------------------------------------------------------------------------------

// The plain removal step: the device no longer belongs to a binding.
static void card_remove(struct pnp_device *dev) { dev->card_link = nullptr; }

// The first device of a binding to go takes the binding with it: the card
// driver's remove runs once, and the card's other devices that the binding
// still holds are let go of it, so that their own removal later is the
// plain step and a binding of another card keeps its own first removal.
static void card_remove_first(struct pnp_device *dev) {
  struct pnp_card_binding *clink = dev->card_link;
  if (!dev->card || !dev->driver || !clink) {
    card_remove(dev);
    return;
  }
  // The driver's remove runs while devices still point at the binding, because
  // pnp_release_card_device needs that link. The binding is freed last, once no device of the card
  // refers to it.
  if (clink->driver->remove) clink->driver->remove(clink);
  {
    mutex_guard g(&pnp_lock);
    struct pnp_device *d;
    list_for_each_entry(d, &dev->card->devices, card_list)
      if (d->card_link == clink) d->card_link = nullptr;
  }
  dev->card_link = nullptr;
  kfree(clink);
}

static int card_suspend(struct pnp_device *dev, int event) {
  struct pnp_card_binding *clink = dev->card_link;
  // Suspend arrives once for each device of the binding, but the card driver must see it once.
  // With three devices, the first call stores the event and reaches the driver, and the other two
  // find it stored and return 0. card_resume does the same with PM_EVENT_ON.
  if (!clink || clink->pm_state == event) return 0;
  clink->pm_state = event;
  return clink->driver->suspend(clink, event);
}

static int card_resume(struct pnp_device *dev) {
  struct pnp_card_binding *clink = dev->card_link;
  if (!clink || clink->pm_state == PM_EVENT_ON) return 0;
  clink->pm_state = PM_EVENT_ON;
  return clink->driver->resume(clink);
}

// Asks only whether the card carries such a device; one already held by another binding still
// counts.
static bool card_has_device(struct pnp_card_record *card, const char *id) {
  struct pnp_device *dev;
  list_for_each_entry(dev, &card->devices, card_list)
    if (pnp_id_compare(dev->id, id)) return true;
  return false;
}

// Binds the driver to one card through the first table entry whose card id fits and whose listed
// devices are all present. Once a probe has been tried, no later entry is, whatever the result.
static void pnp_card_probe(struct pnp_card_record *card, struct pnp_card_device_driver *drv) {
  if (!drv->id_table) return;
  for (const struct pnp_card_match_id *m = drv->id_table; m->id[0]; m++) {
    if (!pnp_id_compare(card->id, m->id)) continue;
    bool all = true;
    for (int i = 0; i < PNP_MAX_DEVICES && m->devs[i].id[0] && all; i++) all = card_has_device(card, m->devs[i].id);
    if (!all) continue;
    auto *clink = static_cast<struct pnp_card_binding *>(kzalloc(sizeof(struct pnp_card_binding), GFP_KERNEL));
    if (!clink) return;
    clink->card = card;
    clink->driver = drv;
    clink->pm_state = PM_EVENT_ON;
    // On success the binding stays allocated and belongs to its devices; card_remove_first frees
    // it later.
    if (drv->probe(clink, m) >= 0) return;
    struct pnp_device *dev;
    list_for_each_entry(dev, &card->devices, card_list)
      if (dev->card_link == clink) pnp_release_card_device(dev);
    // Safe to free only after the loop above, since releasing a device reads the driver through
    // this binding.
    kfree(clink);
    return;
  }
}

int pnp_register_card_driver(struct pnp_card_device_driver *drv) {
  drv->link.name = drv->name;
  drv->link.id_table = nullptr;  // the bus never matches the inner driver on its own
  drv->link.flags = drv->flags;
  drv->link.probe = nullptr;
  drv->link.remove = card_remove_first;
  drv->link.suspend = drv->suspend ? card_suspend : nullptr;
  drv->link.resume = drv->resume ? card_resume : nullptr;
  // The inner driver is registered before the cards are probed, because pnp_request_card_device
  // binds devices to it during those probes.
  int r = pnp_register_driver(&drv->link);
  if (r < 0) return r;
  {
    mutex_guard g(&pnp_lock);
    list_add_tail(&drv->global_list, &pnp_card_drivers);
  }
  if (drv->probe) {
    // Cards are never taken away, and the lock is not held across a probe.
    struct pnp_card_record *card;
    list_for_each_entry(card, &pnp_cards, global_list) pnp_card_probe(card, drv);
  }
  return 0;
}

void pnp_unregister_card_driver(struct pnp_card_device_driver *drv) {
  {
    mutex_guard g(&pnp_lock);
    list_del(&drv->global_list);
  }
  // Called without pnp_lock: unregistering removes bound devices, and pnp_device_detach takes that
  // lock.
  pnp_unregister_driver(&drv->link);
}

struct pnp_device *pnp_request_card_device(struct pnp_card_binding *clink, const char *id,
                                           struct pnp_device *from) {
  if (!clink || !id) return nullptr;
  struct pnp_card_record *card = clink->card;
  struct pnp_card_device_driver *drv = clink->driver;
  struct pnp_device *dev = nullptr;
  {
    mutex_guard g(&pnp_lock);
    // Passing the previous result as from continues the search behind it, so a driver can collect
    // several devices with the same id. A device of another card is refused.
    if (from && from->card != card) return nullptr;
    struct list_head *pos = from ? from->card_list.next : card->devices.next;
    for (; pos != &card->devices; pos = pos->next) {
      struct pnp_device *d = list_entry(pos, struct pnp_device, card_list);
      if (!d->card_link && pnp_id_compare(d->id, id)) {
        dev = d;
        dev->card_link = clink;  // claimed under the lock: no other binding takes it
        break;
      }
    }
  }
  if (!dev) return nullptr;
  dev->dev.driver = &drv->link.driver;
  // Runs after the lock is dropped, because attaching takes pnp_lock. The claim made above keeps
  // the device reserved meanwhile.
  if (pnp_bus_probe(&dev->dev)) goto undo;
  if (device_bind_driver(&dev->dev)) {
    dev->driver = nullptr;
    pnp_device_detach(dev);
    goto undo;
  }
  return dev;
undo:
  dev->dev.driver = nullptr;
  // The claim is given up last, when the device no longer names the driver.
  mutex_guard g(&pnp_lock);
  dev->card_link = nullptr;
  return nullptr;
}

void pnp_release_card_device(struct pnp_device *dev) {
  if (!dev->driver || !dev->card_link || dev->driver != &dev->card_link->driver->link) return;
  struct pnp_card_device_driver *drv = dev->card_link->driver;
  // Swaps in the plain removal step for this one release. With card_remove_first in place, letting
  // go of a single device would run the card driver's remove and free the whole binding.
  void (*saved)(struct pnp_device *) = drv->link.remove;
  drv->link.remove = card_remove;
  device_release_driver(&dev->dev);
  drv->link.remove = saved;
}

int pnp_register_driver(struct pnp_device_driver *drv) {
  drv->driver.name = drv->name;
  drv->driver.bus = &pnp_bus_type;
  return driver_register(&drv->driver);
}

void pnp_unregister_driver(struct pnp_device_driver *drv) { driver_unregister(&drv->driver); }

static int pnp_init(void) { return bus_register(&pnp_bus_type); }
// The bus registers at subsys level, ahead of fs_initcall, where the ACPI protocol adds its
// devices.
subsys_initcall(pnp_init);
