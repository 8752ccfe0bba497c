// The "system" driver: the system-board devices PNP0c01 and PNP0c02 keep
// the port and memory ranges they describe away from other drivers.
#include "nolvo/kernel.h"
#include "nolvo/pnp.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/printk.h"
#include "nolvo/init.h"

namespace {

void system_reserve_range(struct pnp_device *dev, struct resource *r, bool port) {
  auto *regionid = static_cast<char *>(kmalloc(16, GFP_KERNEL));
  if (!regionid) return;
  snprintf(regionid, 16, "pnp %s", dev_name(&dev->dev));
  resource_size_t start = r->start, len = r->end - r->start + 1;
  struct resource *res = port ? request_region(start, len, regionid) : request_mem_region(start, len, regionid);
  if (res) res->flags &= ~(unsigned long)PNP_RES_BUSY;
  else kfree(regionid);
  // The request stays: the range remains the system board's.
  dev_info(&dev->dev, "%pR %s reserved\n", r, res ? "has been" : "could not be");
}

int system_pnp_probe(struct pnp_device *dev, const struct pnp_match_id *) {
  for (unsigned int i = 0;; i++) {
    struct resource *r = pnp_get_resource(dev, PNP_RES_IO, i);
    if (!r) break;
    // Ports below 0x100 are the motherboard's fixed devices, which their
    // own drivers claim.
    if ((r->flags & PNP_RES_DISABLED) || r->start < 0x100 || r->end < r->start) continue;
    system_reserve_range(dev, r, true);
  }
  for (unsigned int i = 0;; i++) {
    struct resource *r = pnp_get_resource(dev, PNP_RES_MEM, i);
    if (!r) break;
    if (r->flags & PNP_RES_DISABLED) continue;
    system_reserve_range(dev, r, false);
  }
  return 0;
}

const struct pnp_match_id system_pnp_ids[] = {{"PNP0c01", 0}, {"PNP0c02", 0}, {"", 0}};

struct pnp_device_driver system_pnp_driver = {
    .name = "system",
    .id_table = system_pnp_ids,
    .flags = PNP_DRIVER_RES_DO_NOT_CHANGE,
    .probe = system_pnp_probe,
    .remove = nullptr,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {},
};

}  // namespace

// Registered at the file-system level, ahead of the ACPI PnP protocol's
// enumeration at the same level (link order).
static int pnp_system_init(void) { return pnp_register_driver(&system_pnp_driver); }
fs_initcall(pnp_system_init);
