// The ACPI PnP protocol: every ACPI device with a PnP id and a _CRS method
// becomes a PnP device whose resources come from _CRS, whose options come
// from _PRS, and which is programmed through _SRS and turned off with _DIS.
#include "nolvo/kernel.h"
#include "nolvo/pnp.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/acpi_resource.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/gpio_acpi.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/printk.h"
#include "nolvo/setup.h"
#include "nolvo/init.h"
#include "nolvo/errno.h"
#include "nolvo/x86/pci_x86.h"

// Enumerates the ACPI namespace once at boot and registers a PnP device for each suitable node,
// with the node kept in the device's data pointer. Reading walks the firmware's descriptors
// through callbacks that append to the resource or option list. Programming goes the other way: an
// empty template is built from the layout of _CRS, filled from the resource list and handed to
// _SRS. Both directions pair resources with descriptors by type and position, so list order
// matters. The protocol must be registered before the namespace walk, since the devices join its
// list.
int pnp_platform_devices;
// The number for the next device, and also the count reported after enumeration. It advances only
// when a device was really added, so failures leave no gap.
static int num;
static bool pnpacpi_disabled;

static int pnpacpi_setup(char *str) {
  // Any value beginning with "off" turns the protocol off. It takes effect because boot options
  // are handled before acpi_pnp_init runs.
  if (str && !strncmp(str, "off", 3)) pnpacpi_disabled = true;
  return 1;
}
__setup("pnpacpi=", pnpacpi_setup);

namespace {

int acpi_pnp_get(struct pnp_device *dev);
int acpi_pnp_set(struct pnp_device *dev);
int acpi_pnp_disable(struct pnp_device *dev);

// acpi_pnp_add_device stores the ACPI node here before anything else in this code uses it.
struct acpi_device *pnp_acpi(struct pnp_device *dev) { return static_cast<struct acpi_device *>(dev->data); }

// ---- current resources ---------------------------------------------------------------------------

u8 acpi_pnp_dma_flags(struct pnp_device *dev, int type, int bus_master, int transfer, bool *ok) {
  // Packs the ACPI codes into one byte: the type in bits 6 and 7, the transfer width in bits 0 and
  // 1. Type 2 with transfer 1 and no bus mastering gives 0x81, which acpi_pnp_encode unpacks
  // again. An unknown type clears *ok and returns 0, while an unknown transfer is reported and
  // replaced by code 1.
  u8 flags = 0;
  *ok = true;
  switch (type) {
    case 0: break;
    case 1: flags |= 0x40; break;
    case 2: flags |= 0x80; break;
    case 3: flags |= 0xc0; break;
    default:
      dev_err(&dev->dev, "invalid DMA type %d\n", type);
      *ok = false;
      return 0;
  }
  if (bus_master) flags |= PNP_DMA_MASTER;
  switch (transfer) {
    case 0: break;
    case 1: flags |= 1; break;
    case 2: flags |= 2; break;
    default:
      dev_err(&dev->dev, "invalid DMA transfer type %d\n", transfer);
      flags |= 1;
  }
  return flags;
}

// Both halves are needed: the protocol must offer a set method and this device must have the write
// capability.
bool pnp_can_write(struct pnp_device *dev) { return dev->protocol->set && (dev->capabilities & PNP_WRITE); }

// Called for each _CRS descriptor in turn, appending what it describes. The tests run from the
// address and interrupt helpers down to the plain types, and each recognised kind returns at once.
// An error status would end the walk, so descriptors of no interest here still return AE_OK.
acpi_status acpi_pnp_current_descriptor(struct acpi_resource *ares, void *data) {
  auto *dev = static_cast<struct pnp_device *>(data);
  struct resource_win win = {};
  struct resource *r = &win.res;
  if (acpi_dev_resource_address_space(ares, &win) || acpi_dev_resource_ext_address_space(ares, &win)) {
    pnp_resource_add_copy(dev, r);
    return AE_OK;
  }
  // Cleared so that the disabled test further down sees only what the interrupt helper sets, not a
  // remnant of the address helpers.
  r->flags = 0;
  if (acpi_dev_resource_interrupt(ares, 0, r)) {
    int i = 0;
    do {
      pnp_resource_add_copy(dev, r);
      // Tells the PCI code that this interrupt is taken. Disabled entries are left out because
      // their number means nothing.
      if (!(r->flags & PNP_RES_DISABLED)) pcibios_note_isa_irq_use((int)r->start, true);
      i++;
    } while (acpi_dev_resource_interrupt(ares, i, r));
    // acpi_pnp_encode writes a single interrupt into each descriptor, so setting such a device
    // would lose the others. The write capability is withdrawn instead, which requires the
    // capabilities to be set before _CRS is parsed.
    if (i > 1 && pnp_can_write(dev)) {
      dev_warn(&dev->dev, "multiple interrupts in _CRS descriptor; configuration can't be changed\n");
      dev->capabilities &= ~PNP_WRITE;
    }
    return AE_OK;
  }
  struct acpi_resource_gpio *gpio;
  if (acpi_gpio_get_irq_resource(ares, &gpio)) {
    // A GpioInt connection: the interrupt of the device's first one, or a
    // disabled IRQ while its controller gives none.
    int irq = acpi_dev_gpio_irq_get_by(pnp_acpi(dev), nullptr, 0);
    if (irq >= 0)
      pnp_resource_add_irq(dev, irq, acpi_dev_irq_flags(gpio->triggering, gpio->polarity, gpio->shareable));
    else
      pnp_resource_add_irq(dev, 0, PNP_RES_DISABLED);
    return AE_OK;
  }
  // The helper found no usable interrupt but marked the resource disabled. A disabled placeholder
  // is added so that later interrupts keep their position for encoding.
  if (r->flags & PNP_RES_DISABLED) {
    pnp_resource_add_irq(dev, 0, PNP_RES_DISABLED);
    return AE_OK;
  }
  switch (ares->type) {
    case ACPI_RESOURCE_TYPE_DMA: {
      const struct acpi_resource_dma *d = &ares->data.dma;
      bool ok = true;
      // No channel, or channel number 255, counts as unassigned and becomes a disabled entry,
      // again to hold the position.
      if (d->channel_count > 0 && d->channels[0] != 255) {
        u8 flags = acpi_pnp_dma_flags(dev, d->type, d->bus_master, d->transfer, &ok);
        if (ok) pnp_resource_add_dma(dev, d->channels[0], flags);
      } else {
        pnp_resource_add_dma(dev, 0, PNP_RES_DISABLED);
      }
      return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_IO:
    case ACPI_RESOURCE_TYPE_FIXED_IO:
      if (acpi_dev_resource_io(ares, r)) pnp_resource_add_copy(dev, r);
      return AE_OK;
    case ACPI_RESOURCE_TYPE_MEMORY24:
    case ACPI_RESOURCE_TYPE_MEMORY32:
    case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
      if (acpi_dev_resource_memory(ares, r)) pnp_resource_add_copy(dev, r);
      return AE_OK;
    case ACPI_RESOURCE_TYPE_VENDOR:
    case ACPI_RESOURCE_TYPE_START_DEPENDENT:
    case ACPI_RESOURCE_TYPE_END_DEPENDENT:
    case ACPI_RESOURCE_TYPE_END_TAG:
    case ACPI_RESOURCE_TYPE_GENERIC_REGISTER:
    case ACPI_RESOURCE_TYPE_SERIAL_BUS:  // the bus the device sits on, not a resource of its own
    case ACPI_RESOURCE_TYPE_ADDRESS16:
    case ACPI_RESOURCE_TYPE_ADDRESS32:
    case ACPI_RESOURCE_TYPE_ADDRESS64:
    case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64:
      return AE_OK;
    default:
      dev_warn(&dev->dev, "unknown resource type %d in _CRS\n", (int)ares->type);
      return AE_ERROR;
  }
}

int acpi_pnp_parse_current(struct pnp_device *dev) {
  pnp_dbg(dev, "parse allocated resources\n");
  // The callback only appends, so a repeated read without this would duplicate the list.
  pnp_resources_clear(dev);
  acpi_status st = acpi_walk_resources(pnp_acpi(dev)->handle, "_CRS", acpi_pnp_current_descriptor, dev);
  if (st == AE_OK) return 0;
  // A node without _CRS still yields -1, but without an error message.
  if (st != AE_NOT_FOUND) dev_err(&dev->dev, "can't evaluate _CRS: %d", (int)st);
  return -1;
}

// ---- options -------------------------------------------------------------------------------------

struct parse_state {
  struct pnp_device *dev;
  // The dependent set that new options belong to; 0 stands for options outside any set. It lives
  // here because one callback run has to pass it on to the next.
  u32 option_flags;
};

u8 irq_option_flags(u8 triggering, u8 polarity, u8 shareable) {
  return (u8)acpi_dev_irq_flags(triggering, polarity, shareable);
}

void add_address_option(struct pnp_device *dev, u32 option_flags, struct acpi_resource *ares) {
  struct acpi_resource_address64 a;
  if (acpi_resource_to_address64(ares, &a) != AE_OK) {
    dev_warn(&dev->dev, "can't convert resource type %d\n", (int)ares->type);
    return;
  }
  // An empty window offers nothing to allocate and is dropped. For the rest the minimum is passed
  // as both lowest and highest base, with alignment 0, so the option allows just that one address.
  if (!a.address_length) return;
  if (a.resource_type == ACPI_MEMORY_RANGE) {
    // The first attribute bit marks a read-write range.
    pnp_register_mem_option(dev, option_flags, a.minimum, a.minimum, 0, a.address_length,
                            (a.specific & 1) ? PNP_MEM_WRITEABLE : 0);
  } else if (a.resource_type == ACPI_IO_RANGE) {
    pnp_register_port_option(dev, option_flags, a.minimum, a.minimum, 0, a.address_length, PNP_PORT_FLAG_FIXED);
  }
}

// Called for each _PRS descriptor. Options take the set that is current when they are met: for
// start, port, IRQ, start, port, end, DMA, the first port and the IRQ share a set, the second port
// has its own, and the DMA option is independent.
acpi_status acpi_pnp_option_descriptor(struct acpi_resource *ares, void *data) {
  auto *ps = static_cast<parse_state *>(data);
  struct pnp_device *dev = ps->dev;
  u32 of = ps->option_flags;
  switch (ares->type) {
    case ACPI_RESOURCE_TYPE_START_DEPENDENT: {
      unsigned int prio = ares->data.start_dpf.compatibility_priority;
      if (prio > PNP_RES_PRIORITY_FUNCTIONAL) {
        dev_warn(&dev->dev, "invalid dependent option priority %d clipped to %d", 4095, 4095);
        // Priorities beyond the last defined one are kept, but marked invalid.
        prio = PNP_RES_PRIORITY_INVALID;
      }
      // A new start opens the next set directly; no end marker is needed between two sets.
      ps->option_flags = pnp_new_dependent_set(dev, prio);
      return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_END_DEPENDENT:
      ps->option_flags = 0;
      return AE_OK;
    case ACPI_RESOURCE_TYPE_IRQ: {
      const struct acpi_resource_irq *q = &ares->data.irq;
      // A bitmap of 256 interrupts in eight words: interrupt 10 sets bit 10 of word 0. Interrupt 0
      // is not offered as a choice.
      u32 map[8] = {};
      for (int i = 0; i < q->interrupt_count && i < 16; i++)
        if (q->interrupts[i]) map[q->interrupts[i] / 32] |= 1u << (q->interrupts[i] % 32);
      pnp_register_irq_option(dev, of, map, irq_option_flags(q->triggering, q->polarity, q->shareable));
      return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
      const struct acpi_resource_extended_irq *q = &ares->data.extended_irq;
      u32 map[8] = {};
      for (int i = 0; i < q->interrupt_count && i < 16; i++) {
        u32 irq = q->interrupts[i];
        // The extended form can name interrupts past the bitmap, so this test has to come before
        // map is indexed. Only the number that is too large is skipped; the others still form the
        // option. Interrupt 40 lands in word 1, bit 8.
        if (irq >= 256) {
          dev_err(&dev->dev, "ignoring IRQ %d option (too large for %d entry bitmap)\n", (int)irq, 256);
          continue;
        }
        if (irq) map[irq / 32] |= 1u << (irq % 32);
      }
      pnp_register_irq_option(dev, of, map, irq_option_flags(q->triggering, q->polarity, q->shareable));
      return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_DMA: {
      const struct acpi_resource_dma *d = &ares->data.dma;
      // One bit per channel, so channels 1 and 3 give 0x0a. Numbers above 7 do not fit the byte
      // and are ignored.
      u8 map = 0;
      for (int i = 0; i < d->channel_count && i < 8; i++)
        if (d->channels[i] < 8) map |= (u8)(1u << d->channels[i]);
      bool ok;
      u8 flags = acpi_pnp_dma_flags(dev, d->type, d->bus_master, d->transfer, &ok);
      pnp_register_dma_option(dev, of, map, flags);
      return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_IO: {
      const struct acpi_resource_io *io = &ares->data.io;
      pnp_register_port_option(dev, of, io->minimum, io->maximum, io->alignment, io->address_length,
                               io->io_decode ? PNP_PORT_FLAG_16BITADDR : 0);
      return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_FIXED_IO: {
      const struct acpi_resource_fixed_io *io = &ares->data.fixed_io;
      // A fixed port has one possible base, so it serves as both minimum and maximum.
      pnp_register_port_option(dev, of, io->address, io->address, 0, io->address_length, PNP_PORT_FLAG_FIXED);
      return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_MEMORY24: {
      // With that unit, a minimum of 0x0d00 stands for address 0xd0000.
      const struct acpi_resource_memory24 *m = &ares->data.memory24;
      // The 24-bit descriptor counts in 256-byte units.
      pnp_register_mem_option(dev, of, (resource_size_t)m->minimum << 8, (resource_size_t)m->maximum << 8,
                              m->alignment, (resource_size_t)m->address_length << 8,
                              m->write_protect ? PNP_MEM_WRITEABLE : 0);
      return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_MEMORY32: {
      const struct acpi_resource_memory32 *m = &ares->data.memory32;
      pnp_register_mem_option(dev, of, m->minimum, m->maximum, m->alignment, m->address_length,
                              m->write_protect ? PNP_MEM_WRITEABLE : 0);
      return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_FIXED_MEMORY32: {
      const struct acpi_resource_fixed_memory32 *m = &ares->data.fixed_memory32;
      pnp_register_mem_option(dev, of, m->address, m->address, 0, m->address_length,
                              m->write_protect ? PNP_MEM_WRITEABLE : 0);
      return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_ADDRESS16:
    case ACPI_RESOURCE_TYPE_ADDRESS32:
    case ACPI_RESOURCE_TYPE_ADDRESS64:
    case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64:
      add_address_option(dev, of, ares);
      return AE_OK;
    case ACPI_RESOURCE_TYPE_VENDOR:
    case ACPI_RESOURCE_TYPE_END_TAG:
    case ACPI_RESOURCE_TYPE_GENERIC_REGISTER:
      return AE_OK;
    default:
      dev_warn(&dev->dev, "unknown resource type %d in _PRS\n", (int)ares->type);
      // Ends the walk, and acpi_pnp_parse_options then reports failure; options registered up to
      // this point stay.
      return AE_ERROR;
  }
}

int acpi_pnp_parse_options(struct pnp_device *dev) {
  pnp_dbg(dev, "parse resource options\n");
  parse_state ps = {dev, 0};
  acpi_status st = acpi_walk_resources(pnp_acpi(dev)->handle, "_PRS", acpi_pnp_option_descriptor, &ps);
  // A missing _PRS is normal: the device just has no alternatives to choose from, and the result
  // is still 0.
  if (st != AE_OK && st != AE_NOT_FOUND) {
    dev_err(&dev->dev, "can't evaluate _PRS: %d", (int)st);
    return -1;
  }
  return 0;
}

// ---- programming ---------------------------------------------------------------------------------

bool encodable_type(u32 type) {
  // Shared by the counting and the copying pass, which must agree on what they skip. Address-space
  // descriptors pass too, so they reach acpi_pnp_encode, which rejects them with -EINVAL before
  // _SRS is evaluated, and nothing is dropped silently from the template.
  switch (type) {
    case ACPI_RESOURCE_TYPE_IRQ:
    case ACPI_RESOURCE_TYPE_DMA:
    case ACPI_RESOURCE_TYPE_IO:
    case ACPI_RESOURCE_TYPE_FIXED_IO:
    case ACPI_RESOURCE_TYPE_MEMORY24:
    case ACPI_RESOURCE_TYPE_MEMORY32:
    case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
    case ACPI_RESOURCE_TYPE_ADDRESS16:
    case ACPI_RESOURCE_TYPE_ADDRESS32:
    case ACPI_RESOURCE_TYPE_ADDRESS64:
    case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64:
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
      return true;
    default:
      return false;
  }
}

struct template_walk {
  struct acpi_resource *recs;
  // The number of matching descriptors in the first pass, then the index of the next free record
  // in the second.
  int n;
};

acpi_status count_descriptor(struct acpi_resource *ares, void *data) {
  if (encodable_type(ares->type)) static_cast<template_walk *>(data)->n++;
  return AE_OK;
}

// Takes over the layout, not the contents: the type, and for an IRQ its descriptor length. The
// other fields stay zero from the allocation until acpi_pnp_encode fills them.
acpi_status copy_descriptor(struct acpi_resource *ares, void *data) {
  auto *w = static_cast<template_walk *>(data);
  if (!encodable_type(ares->type)) return AE_OK;
  struct acpi_resource *rec = &w->recs[w->n++];
  rec->type = ares->type;
  rec->length = sizeof(struct acpi_resource);
  if (ares->type == ACPI_RESOURCE_TYPE_IRQ) rec->data.irq.descriptor_length = ares->data.irq.descriptor_length;
  return AE_OK;
}

// Walks _CRS twice, once to size the array and once to fill it. On success the array belongs to
// the caller, who frees buf->pointer; on failure buf is left untouched.
int acpi_pnp_build_template(struct pnp_device *dev, struct acpi_buffer *buf) {
  acpi_handle h = pnp_acpi(dev)->handle;
  template_walk w = {nullptr, 0};
  acpi_status st = acpi_walk_resources(h, "_CRS", count_descriptor, &w);
  if (st != AE_OK) {
    dev_err(&dev->dev, "can't evaluate _CRS: %d\n", (int)st);
    return -EINVAL;
  }
  // Nothing in _CRS can be programmed, so there is no template to send.
  if (!w.n) return -EINVAL;
  int count = w.n;
  // One record more than counted, for the end tag. A _CRS with a port, an IRQ and a vendor
  // descriptor counts two and allocates three.
  w.recs = static_cast<struct acpi_resource *>(kcalloc((size_t)count + 1, sizeof(struct acpi_resource), GFP_KERNEL));
  if (!w.recs) return -ENOMEM;
  w.n = 0;
  st = acpi_walk_resources(h, "_CRS", copy_descriptor, &w);
  // The method is evaluated anew for the second pass, so its count is checked against the first.
  if (st != AE_OK || w.n != count) {
    kfree(w.recs);
    dev_err(&dev->dev, "can't evaluate _CRS: %d\n", (int)st);
    return -EINVAL;
  }
  // The resource list passed to _SRS must finish with an end tag, as ACPI has no separate element
  // count.
  w.recs[count].type = ACPI_RESOURCE_TYPE_END_TAG;
  w.recs[count].length = sizeof(struct acpi_resource);
  buf->pointer = w.recs;
  buf->length = (acpi_size)(count + 1) * sizeof(struct acpi_resource);
  return 0;
}

struct irq_mode {
  u8 triggering, polarity, shareable;
};

irq_mode acpi_pnp_irq_mode(struct pnp_device *dev, unsigned long flags) {
  // Starts as edge-triggered and active high, and the cases change only what differs. An invalid
  // mode is logged and keeps these defaults, so encoding goes on.
  irq_mode m = {ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH, 0};
  switch (flags & 0xf) {
    case PNP_IRQ_HIGHEDGE: break;
    case PNP_IRQ_LOWEDGE: m.polarity = ACPI_ACTIVE_LOW; break;
    case PNP_IRQ_HIGHLEVEL: m.triggering = ACPI_LEVEL_SENSITIVE; break;
    case PNP_IRQ_LOWLEVEL:
      m.triggering = ACPI_LEVEL_SENSITIVE;
      m.polarity = ACPI_ACTIVE_LOW;
      break;
    default: dev_err(&dev->dev, "can't encode invalid IRQ mode %#x\n", (unsigned int)flags);
  }
  m.shareable = (flags & PNP_IRQ_SHAREABLE) ? ACPI_SHARED : ACPI_EXCLUSIVE;
  return m;
}

// Covers both ways a descriptor can lack a value: no resource at that position, or one that is
// disabled. The encoder then writes an empty descriptor.
bool usable(const struct resource *r) { return r && !(r->flags & PNP_RES_DISABLED); }

int acpi_pnp_encode(struct pnp_device *dev, struct acpi_buffer *buf) {
  auto *recs = static_cast<struct acpi_resource *>(buf->pointer);
  // Leaves the end tag out, which must stay as it was built.
  int n = (int)(buf->length / sizeof(struct acpi_resource)) - 1;
  pnp_dbg(dev, "encode %d resources\n", n);
  // One counter per resource type, not per descriptor type: both IRQ forms share nirq, both port
  // forms share nport, and the three memory forms share nmem. Port, IRQ, fixed port therefore take
  // port 0, IRQ 0 and port 1. A counter also advances past a disabled or missing resource,
  // otherwise every later value would slip into the wrong descriptor.
  unsigned int nirq = 0, ndma = 0, nport = 0, nmem = 0;
  for (int i = 0; i < n; i++) {
    struct acpi_resource *rec = &recs[i];
    switch (rec->type) {
      case ACPI_RESOURCE_TYPE_IRQ:
      case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
        struct resource *r = pnp_get_resource(dev, PNP_RES_IRQ, nirq);
        bool ext = rec->type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
        if (usable(r)) {
          irq_mode m = acpi_pnp_irq_mode(dev, r->flags);
          if (ext) {
            rec->data.extended_irq = {ACPI_CONSUMER, m.triggering, m.polarity, m.shareable, 0, 1, {(u32)r->start}};
            pnp_dbg(dev, "  encode irq %d %s %s %s\n", (int)r->start, m.triggering ? "edge" : "level",
                    m.polarity ? "low" : "high", m.shareable ? "shared" : "exclusive");
          } else {
            // Saved first because the assignment below replaces the whole IRQ record, including
            // the descriptor length copied from _CRS.
            u8 len = rec->data.irq.descriptor_length;
            rec->data.irq = {len, m.triggering, m.polarity, m.shareable, 0, 1, {(u8)r->start}};
            pnp_dbg(dev, "  encode irq %d %s %s %s (%d-byte descriptor)\n", (int)r->start,
                    m.triggering ? "edge" : "level", m.polarity ? "low" : "high",
                    m.shareable ? "shared" : "exclusive", len);
          }
        } else {
          // A count of zero says that no interrupt is assigned, while the descriptor keeps its
          // place in the template.
          if (ext) rec->data.extended_irq.interrupt_count = 0;
          else rec->data.irq.interrupt_count = 0;
          pnp_dbg(dev, ext ? "  encode extended irq (%s)\n" : "  encode irq (%s)\n", r ? "disabled" : "missing");
        }
        nirq++;
        break;
      }
      case ACPI_RESOURCE_TYPE_DMA: {
        struct resource *r = pnp_get_resource(dev, PNP_RES_DMA, ndma++);
        struct acpi_resource_dma *d = &rec->data.dma;
        if (usable(r)) {
          unsigned long f = r->flags;
          // The reverse of acpi_pnp_dma_flags: 0x81 gives type 2 and transfer 1.
          d->type = (f & 0xc0) == 0x40 ? 1 : (f & 0xc0) == 0x80 ? 2 : (f & 0xc0) == 0xc0 ? 3 : 0;
          d->transfer = (f & 3) == 0 ? 0 : (f & 3) == 1 ? 1 : 2;
          d->bus_master = (f & PNP_DMA_MASTER) ? 1 : 0;
          d->channel_count = 1;
          d->channels[0] = (u8)r->start;
          pnp_dbg(dev, "  encode dma %d type %#x transfer %#x master %d\n", (int)r->start, d->type, d->transfer,
                  d->bus_master);
        } else {
          d->channel_count = 0;
          pnp_dbg(dev, "  encode dma (%s)\n", r ? "disabled" : "missing");
        }
        break;
      }
      case ACPI_RESOURCE_TYPE_IO: {
        struct resource *r = pnp_get_resource(dev, PNP_RES_IO, nport++);
        struct acpi_resource_io *io = &rec->data.io;
        if (usable(r)) {
          io->io_decode = (r->flags & PNP_PORT_FLAG_16BITADDR) ? 1 : 0;
          io->minimum = (u16)r->start;
          io->maximum = (u16)r->end;
          io->alignment = 0;
          // Both ends belong to the range, so 0x3f8 to 0x3ff has length 8.
          io->address_length = (u8)(r->end - r->start + 1);
          pnp_dbg(dev, "  encode io %#x-%#x decode %#x\n", (unsigned)r->start, (unsigned)r->end, io->io_decode);
        } else {
          io->minimum = 0;
          io->address_length = 0;
        }
        break;
      }
      case ACPI_RESOURCE_TYPE_FIXED_IO: {
        struct resource *r = pnp_get_resource(dev, PNP_RES_IO, nport++);
        struct acpi_resource_fixed_io *io = &rec->data.fixed_io;
        if (usable(r)) {
          io->address = (u16)r->start;
          io->address_length = (u8)(r->end - r->start + 1);
          pnp_dbg(dev, "  encode fixed_io %#x-%#x\n", (unsigned)r->start, (unsigned)r->end);
        } else {
          io->address = 0;
          io->address_length = 0;
        }
        break;
      }
      case ACPI_RESOURCE_TYPE_MEMORY24:
      case ACPI_RESOURCE_TYPE_MEMORY32:
      case ACPI_RESOURCE_TYPE_FIXED_MEMORY32: {
        struct resource *r = pnp_get_resource(dev, PNP_RES_MEM, nmem++);
        bool ok = usable(r);
        // A resource that cannot be used gives zero for base, end and length alike, so the three
        // memory forms below need no separate empty case.
        u32 start = ok ? (u32)r->start : 0, end = ok ? (u32)r->end : 0, len = ok ? end - start + 1 : 0;
        u8 wp = ok ? (r->flags & PNP_MEM_WRITEABLE) : 0;
        if (rec->type == ACPI_RESOURCE_TYPE_MEMORY24) {
          // Back to units of 256 bytes: a range of 0x4000 bytes at 0xd0000 is written as base
          // 0xd00 and length 0x40.
          rec->data.memory24 = {wp, (u16)(start >> 8), (u16)(end >> 8), 0, (u16)(len >> 8)};
          if (ok) pnp_dbg(dev, "  encode mem24 %#x-%#x write_protect %#x\n", start, end, wp);
        } else if (rec->type == ACPI_RESOURCE_TYPE_MEMORY32) {
          rec->data.memory32 = {wp, start, end, 0, len};
          if (ok) pnp_dbg(dev, "  encode mem32 %#x-%#x write_protect %#x\n", start, end, wp);
        } else {
          rec->data.fixed_memory32 = {wp, start, len};
          if (ok) pnp_dbg(dev, "  encode fixed_mem32 %#x-%#x write_protect %#x\n", start, end, wp);
        }
        break;
      }
      default:
        dev_warn(&dev->dev, "can't encode unknown resource type %d\n", (int)rec->type);
        // Gives up on the whole template; the caller frees it and the firmware is not called.
        return -EINVAL;
    }
  }
  return 0;
}

int acpi_pnp_get(struct pnp_device *dev) {
  pnp_dbg(dev, "get resources\n");
  return acpi_pnp_parse_current(dev);
}

// Programs the resources first and powers the device up afterwards, so that it wakes with its new
// settings. A node without _SRS skips straight to the power step. The template is freed on each
// path out.
int acpi_pnp_set(struct pnp_device *dev) {
  pnp_dbg(dev, "set resources\n");
  struct acpi_device *adev = pnp_acpi(dev);
  if (!adev) return -ENODEV;
  if (acpi_has_method(adev->handle, "_SRS")) {
    struct acpi_buffer buf = {0, nullptr};
    int r = acpi_pnp_build_template(dev, &buf);
    if (r) return r;
    r = acpi_pnp_encode(dev, &buf);
    if (r) {
      kfree(buf.pointer);
      return r;
    }
    acpi_status st = acpi_set_current_resources(adev->handle, &buf);
    kfree(buf.pointer);
    if (st != AE_OK) return -EIO;
  }
  if (adev->flags & ACPI_DEV_POWER_MANAGEABLE) return acpi_device_set_power(adev, ACPI_STATE_D0);
  return 0;
}

// Lowers the power state first, then evaluates _DIS. The result of the power change is not
// checked, and a missing _DIS counts as success, so a device without one can still be turned off.
// Without an ACPI node there is nothing to do.
int acpi_pnp_disable(struct pnp_device *dev) {
  struct acpi_device *adev = pnp_acpi(dev);
  if (!adev) return 0;
  if (adev->flags & ACPI_DEV_POWER_MANAGEABLE) acpi_device_set_power(adev, ACPI_STATE_D3_COLD);
  acpi_status st = acpi_evaluate_object(adev->handle, "_DIS", nullptr, nullptr);
  if (st != AE_OK && st != AE_NOT_FOUND) return -ENODEV;
  return 0;
}

// pnp_protocol_register fills in the number and the lists. The core tests the empty wakeup,
// suspend and resume slots before use, so sleep relies on disable and set, each also subject to
// the device's capabilities.
struct pnp_bus_protocol pnpacpi_protocol = {
    .protocol_list = {},
    .name = "Plug and Play ACPI",
    .get = acpi_pnp_get,
    .set = acpi_pnp_set,
    .disable = acpi_pnp_disable,
    .can_wakeup = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .number = 0,
    .dev = {},
    .cards = {},
    .devices = {},
};

// ---- enumeration ---------------------------------------------------------------------------------

}  // namespace

bool acpi_pnp_id_valid(const char *id) {
  // Accepts three upper-case letters and four upper-case hexadecimal digits. PNP0C0F passes;
  // ACPI0003 has eight characters and fails, as does PNP0c0f with its lower-case digits. This
  // exact length is also what pnp_id_compare expects.
  if (strlen(id) != 7) return false;
  for (int i = 0; i < 3; i++)
    if (id[i] < 'A' || id[i] > 'Z') return false;
  for (int i = 3; i < 7; i++)
    if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'A' && id[i] <= 'F'))) return false;
  return true;
}

// Returns 0 both for a device that was added and for a node that does not qualify; errors are left
// for allocation and registration failures.
int acpi_pnp_add_device(struct acpi_device *adev) {
  // A node that already has a physical device attached is represented elsewhere and must not
  // appear twice.
  if (adev->physical_node_count || !acpi_has_method(adev->handle, "_CRS")) return 0;
  const char *pnpid = nullptr;
  struct acpi_hardware_id *hw;
  // The first id in valid form becomes the primary one, which the device is created with.
  list_for_each_entry(hw, &adev->pnp.ids, list) {
    if (acpi_pnp_id_valid(hw->id)) {
      pnpid = hw->id;
      break;
    }
  }
  if (!pnpid || !(adev->status & ACPI_STA_DEVICE_PRESENT)) return 0;
  struct pnp_device *dev = pnp_device_alloc(&pnpacpi_protocol, num, pnpid);
  if (!dev) return -ENOMEM;
  dev->dev.fwnode = &adev->fwnode;
  dev->data = adev;
  // Present but not enabled is a legitimate state: the device is registered as inactive and can be
  // activated later.
  dev->active = (adev->status & ACPI_STA_DEVICE_ENABLED) ? 1 : 0;
  if (acpi_has_method(adev->handle, "_SRS")) dev->capabilities |= PNP_CONFIGURABLE;
  dev->capabilities |= PNP_READ;
  // Writing needs more than an _SRS method; the node must also report its status dynamically.
  // These bits are settled before _CRS is parsed, because the parser may take the write bit away
  // again.
  if ((adev->flags & ACPI_DEV_DYNAMIC_STATUS) && (dev->capabilities & PNP_CONFIGURABLE))
    dev->capabilities |= PNP_WRITE;
  if (adev->flags & ACPI_DEV_REMOVABLE) dev->capabilities |= PNP_REMOVABLE;
  if (acpi_has_method(adev->handle, "_DIS")) dev->capabilities |= PNP_DISABLE;
  strscpy(dev->name, adev->pnp.device_name[0] ? adev->pnp.device_name : adev->pnp.bus_id, sizeof(dev->name));
  if (dev->active) acpi_pnp_parse_current(dev);
  // Alternatives matter only for a device that can be reconfigured, so _PRS is not evaluated for
  // the others.
  if (dev->capabilities & PNP_CONFIGURABLE) acpi_pnp_parse_options(dev);
  list_for_each_entry(hw, &adev->pnp.ids, list) {
    // The primary id is already in the chain; the remaining valid ones follow in firmware order.
    if (!strcmp(hw->id, pnpid) || !acpi_pnp_id_valid(hw->id)) continue;
    pnp_id_add(dev, hw->id);
  }
  if (!dev->active) pnp_resources_clear(dev);
  int r = pnp_device_add(dev);
  if (r) {
    // Drops the only reference, and the release function frees the device with its ids, resources
    // and options.
    put_device(&dev->dev);
    return r;
  }
  num++;
  return 0;
}

static acpi_status pnpacpi_visit(acpi_handle handle, u32, void *, void **) {
  struct acpi_device *adev = nullptr;
  // Without a device object for this node its children are skipped as well, but the walk goes on
  // with the siblings.
  if (acpi_bus_get_device(handle, &adev) || !adev) return AE_CTRL_DEPTH;
  // The result is not used, so one device that fails to register does not stop the enumeration.
  if (acpi_is_pnp_device(adev)) acpi_pnp_add_device(adev);
  return AE_OK;
}

static int acpi_pnp_init(void) {
  if (acpi_disabled || pnpacpi_disabled) {
    pr_info("pnp: PnP ACPI: disabled\n");
    return 0;
  }
  pr_info("pnp: PnP ACPI init\n");
  // Without a registered protocol the devices would have no parent, so the walk is left out. The
  // initcall itself still reports success.
  if (pnp_protocol_register(&pnpacpi_protocol)) return 0;
  acpi_walk_namespace(ACPI_TYPE_DEVICE, nullptr, 0xffffffffu, pnpacpi_visit, nullptr, nullptr, nullptr);
  pr_info("pnp: PnP ACPI: found %d devices\n", num);
  // Set once the walk is over, whatever number of devices it found.
  pnp_platform_devices = 1;
  return 0;
}
fs_initcall(acpi_pnp_init);
