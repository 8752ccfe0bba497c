// ACPI resource descriptors (_CRS, _DMA) as the kernel's resource records:
// memory, I/O, address-space windows with their translation offsets, and
// interrupts, which are registered as global system interrupts.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_resource.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/x86/io_apic.h"

// Turns firmware resource descriptors into kernel resource records in two layers. Each converter
// takes one descriptor and returns whether it is of a type it handles and usable, leaving the
// result in the caller's record. Above them, res_walk_one runs for each descriptor of a device
// method, lets an optional filter decide first, tries the converters in turn and appends the
// results to the caller's list. Converting an interrupt also registers it through
// acpi_register_gsi, so a walk has effects beyond the list. The first error is kept in the walk's
// state and makes get_resources give back the entries made so far.
int acpi_register_gsi(void *dev, u32 gsi, int trigger, int polarity);

// Adds bits to what is there, so the type has to be assigned to flags before the call; a plain
// assignment afterwards would wipe the disabled mark that the converters test for their return
// value.
static void set_invalid(struct resource *res) { res->flags |= IORESOURCE_DISABLED | IORESOURCE_UNSET; }

// Refuses an empty range and one that wraps past 64 bits: start 0xfffffffffffff000 with length
// 0x2000 ends at 0xfff, which is below the start.
static bool length_ok(u64 start, u64 len) { return len && start + len - 1 >= start; }

// The end is inclusive: start 0xfed00000 with length 0x400 gives 0xfed003ff. A range reaching
// above 4 GB, such as 0xfffff000 with length 0x2000, ending at 0x100000fff, keeps its memory type
// but is marked disabled.
static void fill_mem(struct resource *res, u64 start, u64 len, bool writeable) {
  res->start = (resource_size_t)start;
  res->end = (resource_size_t)(start + len - 1);
  res->flags = IORESOURCE_MEM;
  if (!length_ok(start, len) || start + len - 1 > 0xffffffffull) set_invalid(res);
  if (writeable) res->flags |= IORESOURCE_MEM_WRITEABLE;
}

bool acpi_dev_resource_memory(struct acpi_resource *ares, struct resource *res) {
  switch (ares->type) {
    case ACPI_RESOURCE_TYPE_MEMORY24:
      // The 24-bit descriptor counts in units of 256 bytes, hence the shifts: minimum 0x0d00 and
      // length 0x80 describe 0xd0000 to 0xd7fff. Widening to u64 first keeps the shifted bits.
      fill_mem(res, (u64)ares->data.memory24.minimum << 8, (u64)ares->data.memory24.address_length << 8,
               ares->data.memory24.write_protect == 1);
      break;
    case ACPI_RESOURCE_TYPE_MEMORY32:
      fill_mem(res, ares->data.memory32.minimum, ares->data.memory32.address_length,
               ares->data.memory32.write_protect == 1);
      break;
    case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
      fill_mem(res, ares->data.fixed_memory32.address, ares->data.fixed_memory32.address_length,
               ares->data.fixed_memory32.write_protect == 1);
      break;
    default: res->flags = 0; return false;
  }
  // A false return has two forms: flags of zero mean a foreign descriptor type, while a memory
  // type with the disabled bit means a range that failed its checks.
  return !(res->flags & IORESOURCE_DISABLED);
}

// The highest end accepted is 0x10002, slightly past the 64K port space. Start 0xfff0 with length
// 0x10 ends at 0xffff and passes; start 0x10000 with length 4 ends at 0x10003 and is disabled.
static void fill_io(struct resource *res, u64 start, u64 len, bool decode16) {
  res->start = (resource_size_t)start;
  res->end = (resource_size_t)(start + len - 1);
  res->flags = IORESOURCE_IO;
  if (!length_ok(start, len) || start + len - 1 > 0x10002) set_invalid(res);
  if (decode16) res->flags |= IORESOURCE_IO_16BIT_ADDR;
}

bool acpi_dev_resource_io(struct acpi_resource *ares, struct resource *res) {
  switch (ares->type) {
    case ACPI_RESOURCE_TYPE_IO:
      fill_io(res, ares->data.io.minimum, ares->data.io.address_length, ares->data.io.io_decode == 1);
      break;
    case ACPI_RESOURCE_TYPE_FIXED_IO:
      fill_io(res, ares->data.fixed_io.address, ares->data.fixed_io.address_length, false);
      break;
    default: res->flags = 0; return false;
  }
  return !(res->flags & IORESOURCE_DISABLED);
}

// One address-space record (word, dword, qword or extended) as a window.
static bool address_to_window(const struct acpi_resource_address64 *a, struct resource_win *win) {
  struct resource *res = &win->res;
  // The translation counts just for a producer, such as a bridge passing a window on to its
  // children. Bus addresses 0 to 0xffff with offset 0xe0000000 become CPU addresses 0xe0000000 to
  // 0xe000ffff, and the offset is stored in the window so that the bus address can be recovered.
  u64 offset = a->producer_consumer == ACPI_PRODUCER ? a->translation_offset : 0;
  u64 start = a->minimum + offset, end = a->maximum + offset, len = a->address_length;
  if (offset > 0xffffffffull || start > 0xffffffffull || end > 0xffffffffull) {
    pr_warn("acpi resource window ([%#llx-%#llx] ignored, not CPU addressable)\n", (unsigned long long)a->minimum,
            (unsigned long long)a->maximum);
    res->flags = 0;
    return false;
  }
  res->start = (resource_size_t)start;
  res->end = (resource_size_t)end;
  switch (a->resource_type) {
    case ACPI_MEMORY_RANGE:
      res->flags = IORESOURCE_MEM;
      if (!len || end < start) set_invalid(res);
      if (a->specific & 0x1) res->flags |= IORESOURCE_MEM_WRITEABLE;  // read-write
      // Bits 1 and 2 hold the memory kind, and the value 3 means prefetchable. A specific value of
      // 0x7 therefore gives a window that is both writeable and prefetchable.
      if (((a->specific >> 1) & 0x3) == 3) res->flags |= IORESOURCE_PREFETCH;
      break;
    case ACPI_IO_RANGE:
      res->flags = IORESOURCE_IO;
      if (!len || end < start || end > 0x10002) set_invalid(res);
      // These records have no decode field, so the granularity stands in for it: 0xfff marks
      // 10-bit decoding and other values count as 16-bit.
      if (a->granularity != 0xfff) res->flags |= IORESOURCE_IO_16BIT_ADDR;
      if ((a->specific >> 5) & 0x1) res->flags |= IORESOURCE_IO_SPARSE;  // sparse translation
      break;
    case ACPI_BUS_NUMBER_RANGE: res->flags = IORESOURCE_BUS; break;
    default: res->flags = 0; return false;
  }
  if (a->producer_consumer == ACPI_PRODUCER) res->flags |= IORESOURCE_WINDOW;
  win->offset = (resource_size_t)offset;
  return !(res->flags & IORESOURCE_DISABLED);
}

bool acpi_dev_resource_address_space(struct acpi_resource *ares, struct resource_win *win) {
  struct acpi_resource_address64 a;
  // Cleared before the type test, so that the early returns leave a record without a type instead
  // of whatever the caller had in it.
  win->res.flags = 0;
  if (ares->type < ACPI_RESOURCE_TYPE_ADDRESS16 || ares->type > ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64) return false;
  if (acpi_resource_to_address64(ares, &a)) return false;
  return address_to_window(&a, win);
}

bool acpi_dev_resource_ext_address_space(struct acpi_resource *ares, struct resource_win *win) {
  win->res.flags = 0;
  if (ares->type != ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64) return false;
  return address_to_window(&ares->data.address, win);
}

// Anything but level counts as edge, and anything but active low counts as high. Level, active low
// and shared together give the low-level flag, the shareable flag and the interrupt type bit.
unsigned long acpi_dev_irq_flags(u8 triggering, u8 polarity, u8 shareable) {
  unsigned long flags;
  if (triggering == ACPI_LEVEL_SENSITIVE)
    flags = polarity == ACPI_ACTIVE_LOW ? IORESOURCE_IRQ_LOWLEVEL : IORESOURCE_IRQ_HIGHLEVEL;
  else
    flags = polarity == ACPI_ACTIVE_LOW ? IORESOURCE_IRQ_LOWEDGE : IORESOURCE_IRQ_HIGHEDGE;
  if (shareable == ACPI_SHARED) flags |= IORESOURCE_IRQ_SHAREABLE;
  return flags | IORESOURCE_IRQ;
}

// Gives the trigger type as a number: active low is 2 for edge and 8 for level, active high is 1
// and 4. Both edges is 3, the two edge values combined; a level trigger on both polarities has no
// type and gives 0.
unsigned int acpi_dev_get_irq_type(int triggering, int polarity) {
  switch (polarity) {
    case ACPI_ACTIVE_LOW: return triggering == ACPI_EDGE_SENSITIVE ? 2 : 8;
    case ACPI_ACTIVE_HIGH: return triggering == ACPI_EDGE_SENSITIVE ? 1 : 4;
    case 2: return triggering == ACPI_EDGE_SENSITIVE ? 3 : 0;  // both edges
  }
  return 0;
}

// Keeps the interrupt number in the record while marking it unusable, so a reader of the list can
// still tell which one was refused.
static void invalid_irq(struct resource *res, u32 gsi) {
  res->start = res->end = gsi;
  res->flags = IORESOURCE_IRQ | IORESOURCE_DISABLED | IORESOURCE_UNSET;
}

static void irq_to_resource(u32 gsi, u8 triggering, u8 polarity, u8 shareable, bool legacy, struct resource *res) {
  // These two numbers are turned away before registration, so acpi_register_gsi is not called for
  // them.
  if (gsi == 0 || gsi == 2) {
    invalid_irq(res, gsi);
    return;
  }
  int t, p;
  // Firmware overrides apply to the old IRQ descriptor, for which the caller passes legacy as
  // true. t and p are used only when the lookup returns 0.
  if (legacy && !ioapic_get_gsi_override(gsi, &t, &p)) {
    // The override's encoding: trigger 1 level, polarity 1 active low.
    u8 trig = t ? ACPI_LEVEL_SENSITIVE : ACPI_EDGE_SENSITIVE, pol = p ? ACPI_ACTIVE_LOW : ACPI_ACTIVE_HIGH;
    if (trig != triggering || pol != polarity) {
      pr_warn("ACPI: IRQ %d override to %s, %s\n", gsi, t ? "level" : "edge", p ? "low" : "high");
      triggering = trig;
      polarity = pol;
    }
  }
  // Computed after a possible override, so that the flags in the record and the mode handed to
  // acpi_register_gsi agree.
  res->flags = acpi_dev_irq_flags(triggering, polarity, shareable);
  int irq = acpi_register_gsi(nullptr, gsi, triggering, polarity);
  if (irq < 0) {
    invalid_irq(res, gsi);
    return;
  }
  // The record carries the number that registration returned, which need not equal the GSI in the
  // descriptor.
  res->start = res->end = (resource_size_t)irq;
}

// True means that the descriptor has an interrupt at this index, even if the record came out
// disabled; callers must look at the flags. False past the last index is what ends the loop in
// res_walk_one.
bool acpi_dev_resource_interrupt(struct acpi_resource *ares, int index, struct resource *res) {
  switch (ares->type) {
    case ACPI_RESOURCE_TYPE_IRQ: {
      const struct acpi_resource_irq *irq = &ares->data.irq;
      if (index < 0 || index >= irq->interrupt_count) {
        invalid_irq(res, 0);
        return false;
      }
      irq_to_resource(irq->interrupts[index], irq->triggering, irq->polarity, irq->shareable, true, res);
      return true;
    }
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
      const struct acpi_resource_extended_irq *ext = &ares->data.extended_irq;
      if (index < 0 || index >= ext->interrupt_count) {
        invalid_irq(res, 0);
        return false;
      }
      irq_to_resource(ext->interrupts[index], ext->triggering, ext->polarity, ext->shareable, false, res);
      return true;
    }
    default: res->flags = 0; return false;
  }
}

// Returns 0 for a wanted type and 1 otherwise, matching the filter convention of res_walk_one,
// where a positive value skips the descriptor. A generic register counts as both memory and I/O,
// so asking for either one lets it through.
int acpi_dev_filter_resource_type(struct acpi_resource *ares, unsigned long types) {
  unsigned long type = 0;
  struct acpi_resource_address64 a;
  switch (ares->type) {
    case ACPI_RESOURCE_TYPE_MEMORY24:
    case ACPI_RESOURCE_TYPE_MEMORY32:
    case ACPI_RESOURCE_TYPE_FIXED_MEMORY32: type = IORESOURCE_MEM; break;
    case ACPI_RESOURCE_TYPE_IO:
    case ACPI_RESOURCE_TYPE_FIXED_IO: type = IORESOURCE_IO; break;
    case ACPI_RESOURCE_TYPE_IRQ:
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: type = IORESOURCE_IRQ; break;
    case ACPI_RESOURCE_TYPE_DMA:
    case ACPI_RESOURCE_TYPE_FIXED_DMA: type = IORESOURCE_DMA; break;
    case ACPI_RESOURCE_TYPE_GENERIC_REGISTER: type = IORESOURCE_MEM | IORESOURCE_IO; break;
    case ACPI_RESOURCE_TYPE_ADDRESS16:
    case ACPI_RESOURCE_TYPE_ADDRESS32:
    case ACPI_RESOURCE_TYPE_ADDRESS64:
    case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64:
      if (acpi_resource_to_address64(ares, &a)) break;
      if (a.resource_type == ACPI_MEMORY_RANGE) type = IORESOURCE_MEM;
      else if (a.resource_type == ACPI_IO_RANGE) type = IORESOURCE_IO;
      else if (a.resource_type == ACPI_BUS_NUMBER_RANGE) type = IORESOURCE_BUS;
      break;
  }
  return (type & types) ? 0 : 1;
}

// ---- lists ---------------------------------------------------------------------------------------

struct res_walk {
  struct list_head *list;
  int (*preproc)(struct acpi_resource *, void *);
  void *preproc_data;
  int count;
  // Holds the precise negative code, since the walk's own status can only say that something
  // failed.
  int error;
};

static bool add_entry(struct res_walk *w, const struct resource_win *win) {
  struct resource_list_entry *e = resource_list_create_entry(nullptr, 0);
  if (!e) {
    w->error = -ENOMEM;
    return false;
  }
  *e->res = win->res;
  e->offset = win->offset;
  list_add_tail(&e->node, w->list);
  w->count++;
  return true;
}

// Filter results below zero abort the walk, above zero skip the descriptor, and zero lets it be
// converted. A memory or port range that was marked disabled fails the whole chain of converters
// and gets no entry.
static acpi_status res_walk_one(struct acpi_resource *ares, void *context) {
  struct res_walk *w = (struct res_walk *)context;
  if (ares->type == ACPI_RESOURCE_TYPE_END_TAG) return AE_OK;
  if (w->preproc) {
    int r = w->preproc(ares, w->preproc_data);
    if (r < 0) {
      w->error = r;
      return AE_ERROR;
    }
    if (r > 0) return AE_OK;
  }
  struct resource_win win = {};
  struct resource *res = &win.res;
  if (acpi_dev_resource_memory(ares, res) || acpi_dev_resource_io(ares, res) ||
      acpi_dev_resource_address_space(ares, &win) || acpi_dev_resource_ext_address_space(ares, &win))
    return add_entry(w, &win) ? AE_OK : AE_NO_MEMORY;
  // One descriptor may list several interrupts, and each gets its own entry. A refused one still
  // returns true, so those after it are not lost.
  for (int i = 0; acpi_dev_resource_interrupt(ares, i, res); i++) {
    win.offset = 0;
    if (!add_entry(w, &win)) return AE_NO_MEMORY;
  }
  return AE_OK;
}

static int get_resources(struct acpi_device *adev, const char *method, struct list_head *list,
                         int (*preproc)(struct acpi_resource *, void *), void *preproc_data) {
  // The list must start empty because the error path frees everything on it, which would include
  // entries that the caller had put there before.
  if (!adev || !adev->handle || !list_empty(list)) return -EINVAL;
  // A device without the method is no error: the result is a count of 0 and an empty list.
  if (!acpi_has_method(adev->handle, method)) return 0;
  struct res_walk w = {list, preproc, preproc_data, 0, 0};
  acpi_status s = acpi_walk_resources(adev->handle, method, res_walk_one, &w);
  // Both are checked because the walk can fail by itself, without res_walk_one having recorded an
  // error; that case becomes -EIO.
  if (s || w.error) {
    acpi_dev_free_resource_list(list);
    return w.error ? w.error : -EIO;
  }
  return w.count;
}

int acpi_dev_get_resources(struct acpi_device *adev, struct list_head *list,
                           int (*preproc)(struct acpi_resource *, void *), void *preproc_data) {
  return get_resources(adev, "_CRS", list, preproc, preproc_data);
}

static int dma_memory_only(struct acpi_resource *ares, void *) {
  return acpi_dev_filter_resource_type(ares, IORESOURCE_MEM);
}

int acpi_dev_get_dma_resources(struct acpi_device *adev, struct list_head *list) {
  return get_resources(adev, "_DMA", list, dma_memory_only, nullptr);
}

void acpi_dev_free_resource_list(struct list_head *list) { resource_list_free(list); }
