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

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "pnp."

DEFINE_MUTEX(pnp_lock);
LIST_HEAD(pnp_global);
static LIST_HEAD(pnp_protocols);

int pnp_debug;
module_param_named(debug, pnp_debug, int, 0644);

void pnp_dbg(const struct pnp_device *dev, const char *fmt, ...) {
  if (!pnp_debug) return;
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  printk(KERN_DEBUG "pnp %s: %s", dev ? dev_name(&dev->dev) : "", line);
}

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
  if (!pos || !id || strlen(id) != 7) return false;
  if (!memcmp(id, "ANYDEVS", 7)) return true;
  for (; pos; pos = pos->next) {
    if (memcmp(pos->id, id, 3)) continue;  // vendor letters are compared exactly
    bool ok = true;
    for (int i = 3; i < 7 && ok; i++) {
      char a = pos->id[i], b = id[i];
      if (a == 'X' || b == 'X') continue;
      ok = tolower(a) == tolower(b);
    }
    if (ok) return true;
  }
  return false;
}

struct pnp_id_entry *pnp_id_add(struct pnp_device *dev, const char *id) {
  auto *e = static_cast<struct pnp_id_entry *>(kzalloc(sizeof(struct pnp_id_entry), GFP_KERNEL));
  if (!e) return nullptr;
  size_t n = strnlen(id, 7);
  for (size_t i = 0; i < n; i++) e->id[i] = i < 3 ? id[i] : (char)tolower(id[i]);
  struct pnp_id_entry **tail = &dev->id;
  while (*tail) tail = &(*tail)->next;
  *tail = e;
  return e;
}

static const struct pnp_match_id *pnp_match_table(const struct pnp_device_driver *drv, const struct pnp_device *dev) {
  if (!drv->id_table) return nullptr;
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
    list_for_each_entry(p, &pnp_protocols, protocol_list) {
      if (p->number == nodenum) {
        nodenum++;
        goto again;
      }
    }
    protocol->number = (unsigned char)nodenum;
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

void pnp_protocol_unregister(struct pnp_bus_protocol *protocol) {
  {
    mutex_guard g(&pnp_lock);
    list_del(&protocol->protocol_list);
  }
  device_unregister(&protocol->dev);
}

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
  dev->dma_mask = 0xffffff;
  device_initialize(&dev->dev);
  dev->dev.parent = &protocol->dev;
  dev->dev.bus = &pnp_bus_type;
  dev->dev.streaming_mask = &dev->dma_mask;
  dev->dev.coherent_mask = 0xffffff;
  dev->dev.release = pnp_device_release;
  dev_set_name(&dev->dev, "%02x:%02x", protocol->number, dev->number);
  if (!pnp_id_add(dev, pnpid)) {
    put_device(&dev->dev);
    return nullptr;
  }
  return dev;
}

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
  if (dev->card) return -EINVAL;
  int r = pnp_device_add_core(dev);
  if (r) return r;
  char buf[128];
  int len = 0;
  buf[0] = 0;
  for (struct pnp_id_entry *id = dev->id; id && len < (int)sizeof(buf) - 1; id = id->next)
    len += scnprintf(buf + len, sizeof(buf) - len, " %s", id->id);
  dev_printk(KERN_DEBUG, &dev->dev, "%s device, IDs%s (%s)\n", dev->protocol->name, buf,
             dev->active ? "active" : "disabled");
  return 0;
}

// ---- drivers ---------------------------------------------------------------------------------------

int pnp_device_attach(struct pnp_device *dev) {
  mutex_guard g(&pnp_lock);
  if (dev->status != PNP_READY) return -EBUSY;
  dev->status = PNP_ATTACHED;
  return 0;
}

void pnp_device_detach(struct pnp_device *dev) {
  mutex_guard g(&pnp_lock);
  if (dev->status == PNP_ATTACHED) dev->status = PNP_READY;
}

static struct pnp_device_driver *to_pnp_driver(struct device_driver *d) {
  return container_of(d, struct pnp_device_driver, driver);
}

static int pnp_bus_match(struct device *d, struct device_driver *drv) {
  return pnp_match_table(to_pnp_driver(drv), to_pnp_dev(d)) ? 1 : 0;
}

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
    r = pnp_disable_dev(dev);
    if (r < 0) return r;
  }
  if (drv->probe) {
    const struct pnp_match_id *m = pnp_match_table(drv, dev);
    if (m) {
      r = drv->probe(dev, m);
      if (r < 0) {
        pnp_device_detach(dev);
        return r;
      }
    }
  }
  dev->driver = drv;
  return 0;
}

static void pnp_bus_remove(struct device *d) {
  struct pnp_device *dev = to_pnp_dev(d);
  struct pnp_device_driver *drv = dev->driver;
  if (drv) {
    if (drv->remove) drv->remove(dev);
    dev->driver = nullptr;
    if (dev->active && !(drv->flags & PNP_DRIVER_RES_DO_NOT_CHANGE)) pnp_disable_dev(dev);
  } else if (dev->active) {
    pnp_disable_dev(dev);
  }
  pnp_device_detach(dev);
}

static void pnp_bus_shutdown(struct device *d) {
  struct pnp_device *dev = to_pnp_dev(d);
  if (dev->driver && dev->driver->shutdown) dev->driver->shutdown(dev);
}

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
    .pm = nullptr,
    .subsys = nullptr,
    .lock_parent_on_probe = false,
};

int pnp_register_driver(struct pnp_device_driver *drv) {
  drv->driver.name = drv->name;
  drv->driver.bus = &pnp_bus_type;
  return driver_register(&drv->driver);
}

void pnp_unregister_driver(struct pnp_device_driver *drv) { driver_unregister(&drv->driver); }

static int pnp_init(void) { return bus_register(&pnp_bus_type); }
subsys_initcall(pnp_init);
