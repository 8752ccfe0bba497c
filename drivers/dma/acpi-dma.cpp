// DMA channels of ACPI-described clients: controllers register with a
// translate callback and, when the firmware's CSRT table describes them,
// the range of request lines they serve; a client's FixedDMA resources
// name the channel and request line it is wired to.
#include "nolvo/dmaengine.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_resource.h"
#include "nolvo/bug.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/fwnode.h"
#include "nolvo/kernel.h"
#include "nolvo/mutex.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Ties ACPI clients to DMA controllers through acpi_dma_list, which acpi_dma_lock guards.
// Registration builds a record for a controller, tries to fill its request-line range from the
// CSRT table, and then appends it to the list. A request picks the client's n-th FixedDMA
// resource, walks the list in registration order and lets a matching controller's translate
// callback produce the channel. A controller has to register before its clients can get a channel;
// until then they receive -EPROBE_DEFER.
int acpi_register_gsi(void *dev, u32 gsi, int trigger, int polarity);

namespace {

LIST_HEAD(acpi_dma_list);
DEFINE_MUTEX(acpi_dma_lock);

// One resource group of the CSRT table with the shared information of a
// DMA controller.
struct __packed csrt_group {
  u32 length;
  u32 vendor_id;
  u32 subvendor_id;
  u16 device_id;
  u16 subdevice_id;
  u16 revision;
  u16 reserved;
  u32 shared_info_length;
};
static_assert(sizeof(csrt_group) == 24);

struct __packed csrt_shared_info {
  u16 major_version;
  u16 minor_version;
  u32 mmio_base_low;
  u32 mmio_base_high;
  u32 gsi_interrupt;
  u8 interrupt_polarity;
  u8 interrupt_mode;
  u8 num_channels;
  u8 dma_address_width;
  u16 base_request_line;
  u16 num_handshake_signals;
  u32 max_block_size;
};
static_assert(sizeof(csrt_shared_info) == 28);

// 1 when the group describes this controller (its request lines are then
// recorded), 0 when it does not, -ENODEV when the group is malformed.
int parse_group(const struct csrt_group *grp, struct device *dev, struct acpi_device *adev, struct acpi_dma *adma) {
  // A shared part of another size does not have the layout read below, so the negative result ends
  // the walk in parse_csrt. A return of 0 lets it go on to the next group.
  if (grp->shared_info_length != sizeof(struct csrt_shared_info)) return -ENODEV;
  const auto *si = (const struct csrt_shared_info *)(grp + 1);
  struct list_head resources;
  INIT_LIST_HEAD(&resources);
  if (acpi_dev_get_resources(adev, &resources, nullptr, nullptr) <= 0) return 0;
  u64 mem = 0;
  u64 irq = 0;
  struct resource_list_entry *e;
  list_for_each_entry(e, &resources, node) {
    if (resource_type(e->res) == IORESOURCE_MEM)
      mem = e->res->start;
    else if (resource_type(e->res) == IORESOURCE_IRQ)
      irq = e->res->start;
  }
  acpi_dev_free_resource_list(&resources);
  if (!mem && !irq) return 0;
  // The table splits the address: 0x1fe000000 must appear as low 0xfe000000 and high 0x1.
  if (si->mmio_base_low != (u32)mem || si->mmio_base_high != (u32)(mem >> 32)) return 0;
  // The table holds a GSI while the resource holds an interrupt number, so the GSI is mapped first
  // and the result compared.
  int ret = acpi_register_gsi(nullptr, si->gsi_interrupt, si->interrupt_mode, si->interrupt_polarity);
  if (ret < 0 || (u64)ret != irq) return 0;
  if (si->base_request_line == 0 && si->num_handshake_signals == 0) return 0;
  u64 mask = DMA_BIT_MASK(si->dma_address_width);
  if (dma_set_mask(dev, mask) || dma_set_coherent_mask(dev, mask)) return 0;
  adma->base_request_line = si->base_request_line;
  // The end is inclusive: base 16 with 16 signals gives 31. The check for 0 and 0 above keeps this
  // from wrapping to 65535.
  adma->end_request_line = (u16)(si->base_request_line + si->num_handshake_signals - 1);
  return 1;
}

void parse_csrt(struct device *dev, struct acpi_device *adev, struct acpi_dma *adma) {
  struct acpi_table_header *csrt;
  acpi_status status = acpi_get_table("CSRT", 0, &csrt);
  if (status) {
    // A machine without the table gets no warning: the range stays 0 to 0 from kzalloc, and the
    // lookup leaves the choice to the callback.
    if (status != AE_NOT_FOUND) dev_warn(&adev->dev, "failed to get the CSRT table\n");
    return;
  }
  const u8 *p = (const u8 *)csrt + sizeof(*csrt);
  const u8 *end = (const u8 *)csrt + csrt->length;
  while (p < end) {
    const auto *grp = (const struct csrt_group *)p;
    // A group must hold its header and stay inside the table; one that
    // does not would send the walk past the table or round in place.
    if ((size_t)(end - p) < sizeof(*grp) || grp->length < sizeof(*grp) || grp->length > (size_t)(end - p) ||
        (grp->shared_info_length == sizeof(struct csrt_shared_info) &&
         grp->length < sizeof(*grp) + sizeof(struct csrt_shared_info)) ||
        parse_group(grp, dev, adev, adma) < 0) {
      dev_warn(&adev->dev, "error in parsing resource group\n");
      break;
    }
    p += grp->length;
  }
  acpi_put_table(csrt);
}

// State for one pass over a device's resources; seen counts FixedDMA entries only. With index 1
// and the resources interrupt, FixedDMA, FixedDMA, the interrupt leaves seen at 0 and the second
// FixedDMA fills req.
struct fixed_dma_search {
  size_t index;
  size_t seen;
  struct acpi_dma_request req;
};

// Sees every raw resource and keeps none in the list.
int find_fixed_dma(struct acpi_resource *res, void *data) {
  auto *s = (struct fixed_dma_search *)data;
  if (res->type == ACPI_RESOURCE_TYPE_FIXED_DMA && s->seen++ == s->index) {
    s->req.chan_id = res->data.fixed_dma.channels;
    s->req.slave_id = res->data.fixed_dma.request_lines;
  }
  return 1;
}

void managed_free(struct device *dev, void *) { acpi_dma_controller_free(dev); }

}  // namespace

int acpi_dma_controller_register(struct device *dev, acpi_dma_xlate_fn xlate, void *data) {
  if (!dev || !xlate) return -EINVAL;
  struct acpi_device *adev = acpi_companion(dev);
  if (!adev) return -EINVAL;
  auto *adma = (struct acpi_dma *)kzalloc(sizeof(struct acpi_dma), GFP_KERNEL);
  if (!adma) return -ENOMEM;
  adma->dev = dev;
  adma->acpi_dma_xlate = xlate;
  adma->data = data;
  // The range is filled in before the record is on the list, so a lookup can't see half of it. A
  // CSRT failure does not fail the registration.
  parse_csrt(dev, adev, adma);
  mutex_lock(&acpi_dma_lock);
  list_add_tail(&adma->dma_controllers, &acpi_dma_list);
  mutex_unlock(&acpi_dma_lock);
  return 0;
}
EXPORT_SYMBOL(acpi_dma_controller_register);

int acpi_dma_controller_free(struct device *dev) {
  if (!dev) return -EINVAL;
  mutex_lock(&acpi_dma_lock);
  struct acpi_dma *adma;
  list_for_each_entry(adma, &acpi_dma_list, dma_controllers) {
    if (adma->dev == dev) {
      // Lookups hold the same lock for their whole walk, so none can still be using the record
      // when it is freed.
      list_del(&adma->dma_controllers);
      mutex_unlock(&acpi_dma_lock);
      kfree(adma);
      return 0;
    }
  }
  mutex_unlock(&acpi_dma_lock);
  return -ENODEV;
}
EXPORT_SYMBOL(acpi_dma_controller_free);

int devm_acpi_dma_controller_register(struct device *dev, acpi_dma_xlate_fn xlate, void *data) {
  void *res = devres_alloc(managed_free, 0, GFP_KERNEL);
  if (!res) return -ENOMEM;
  int ret = acpi_dma_controller_register(dev, xlate, data);
  if (ret) {
    devres_free(res);
    return ret;
  }
  devres_add(dev, res);
  return 0;
}
EXPORT_SYMBOL(devm_acpi_dma_controller_register);

void devm_acpi_dma_controller_free(struct device *dev) { WARN_ON(devres_release(dev, managed_free, nullptr, nullptr)); }
EXPORT_SYMBOL(devm_acpi_dma_controller_free);

struct dma_channel *acpi_dma_request_slave_chan_by_index(struct device *dev, size_t index) {
  if (!dev) return (struct dma_channel *)ERR_PTR(-ENODEV);
  struct acpi_device *adev = acpi_companion(dev);
  if (!adev) return (struct dma_channel *)ERR_PTR(-ENODEV);
  // Both ids start at -1, so a missing entry shows up as negative after the walk and yields
  // -ENODEV.
  struct fixed_dma_search search = {index, 0, {-1, -1, nullptr}};
  struct list_head resources;
  INIT_LIST_HEAD(&resources);
  int ret = acpi_dev_get_resources(adev, &resources, find_fixed_dma, &search);
  acpi_dev_free_resource_list(&resources);
  if (ret < 0) return (struct dma_channel *)ERR_PTR(ret);
  if (search.req.chan_id < 0 || search.req.slave_id < 0) return (struct dma_channel *)ERR_PTR(-ENODEV);

  struct dma_channel *chan = (struct dma_channel *)ERR_PTR(-EPROBE_DEFER);
  // The callbacks run with this mutex held, so they must not register or free an ACPI DMA
  // controller.
  mutex_lock(&acpi_dma_lock);
  struct acpi_dma *adma;
  list_for_each_entry(adma, &acpi_dma_list, dma_controllers) {
    // A fresh copy per controller, because the callback and the subtraction below may change it.
    struct acpi_dma_request req = search.req;
    req.dev = adma->dev;
    if (adma->base_request_line == 0 && adma->end_request_line == 0) {
      // no request-line range known: the controller decides
      struct dma_channel *c = adma->acpi_dma_xlate(&req, adma);
      if (c) {
        chan = c;
        break;
      }
      continue;
    }
    if (req.slave_id < adma->base_request_line || req.slave_id > adma->end_request_line) continue;
    req.slave_id -= adma->base_request_line;
    struct dma_channel *c = adma->acpi_dma_xlate(&req, adma);
    // The first range that covers the line ends the search; a callback that gives null leaves
    // -EPROBE_DEFER in place.
    if (c) chan = c;
    break;
  }
  mutex_unlock(&acpi_dma_lock);
  return chan;
}
EXPORT_SYMBOL(acpi_dma_request_slave_chan_by_index);

struct dma_channel *acpi_dma_request_slave_chan_by_name(struct device *dev, const char *name) {
  int index = device_property_match_string(dev, "dma-names", name);
  // Without a matching dma-names entry, only tx and rx have a fixed place: the first and second
  // FixedDMA resource.
  if (index < 0) {
    if (!strcmp(name, "tx"))
      index = 0;
    else if (!strcmp(name, "rx"))
      index = 1;
    else
      return (struct dma_channel *)ERR_PTR(-ENODEV);
  }
  return acpi_dma_request_slave_chan_by_index(dev, (size_t)index);
}
EXPORT_SYMBOL(acpi_dma_request_slave_chan_by_name);

// Translate callback for controllers whose data is a filter record. A null return, also given
// without a filter, makes the lookup try the next controller when no range is known.
struct dma_channel *acpi_dma_simple_xlate(struct acpi_dma_request *req, struct acpi_dma *adma) {
  auto *info = (struct acpi_dma_filter_info *)adma->data;
  if (!info || !info->filter_fn) return nullptr;
  return dma_request_channel(&info->dma_cap, info->filter_fn, req);
}
EXPORT_SYMBOL(acpi_dma_simple_xlate);
