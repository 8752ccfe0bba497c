// The "id", "options" and "resources" files of every PnP device; writing
// "resources" reads or changes the configuration by hand.
#include "nolvo/kernel.h"
#include "nolvo/pnp.h"
#include "nolvo/string.h"
#include "nolvo/slab.h"
#include "nolvo/ctype.h"
#include "nolvo/kstrtox.h"
#include "nolvo/printk.h"
#include "nolvo/errno.h"
#include "nolvo/mm_types.h"

// Turns a device's ids, options and resources into text, and parses written commands that change
// its state or its resource list. The show functions write through pnp_out, whose full flag ends
// the output cleanly at the page limit. A write is refused while a driver is attached; otherwise
// the leading word selects one command, and those that edit the resource list by hand do nothing
// on an active device. The code takes pnp_res_mutex itself where it calls the protocol directly or
// fills the list from text.
extern struct mutex pnp_res_mutex;

namespace {

// A page-sized output buffer that stops for good at the first line that
// does not fit.
struct pnp_out {
  char *buf;
  // After each write len is below size and buf[len] holds the terminator. The buffer belongs to
  // the caller.
  size_t len, size;
  bool full;
};

__printf(2, 3) void out_add(pnp_out *o, const char *fmt, ...) {
  // Once full, later pieces are dropped even if they would fit, so the text has no gaps in the
  // middle.
  if (o->full) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(o->buf + o->len, o->size - o->len, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the text would have had, so n can exceed the space left. With
  // size 4096 and len 4090, five characters fit and end at 4095; six would leave no room for the
  // terminator, so they are refused and the old end is restored.
  if (n < 0 || o->len + (size_t)n >= o->size) {
    o->buf[o->len] = 0;
    o->full = true;
    return;
  }
  o->len += (size_t)n;
}

// One option as a line, written in pieces straight into the page; a line
// that does not fit is taken back whole, so the output ends at the last
// line that fitted (an IRQ line alone can run to a thousand characters).
void option_line(pnp_out *o, const char *space, const struct pnp_option_entry *opt) {
  if (o->full) return;
  // Remembered so that a line which overflows in any of its pieces can be removed from its
  // beginning.
  size_t start = o->len;
  pnp_out &l = *o;
  switch (opt->type) {
    case PNP_RES_IO: {
      const struct pnp_port_option &p = opt->u.port;
      // A nonzero alignment prints as a mask: 8 appears as 0x7. Zero stays 0 instead of wrapping
      // around.
      out_add(&l, "%sport %#llx-%#llx, align %#llx, size %#llx, %i-bit address decoding\n", space,
              (unsigned long long)p.min, (unsigned long long)p.max,
              (unsigned long long)(p.align ? p.align - 1 : 0), (unsigned long long)p.size,
              (p.flags & PNP_PORT_FLAG_16BITADDR) ? 16 : 10);
      break;
    }
    case PNP_RES_MEM: {
      const struct pnp_port_option &p = opt->u.port;
      out_add(&l, "%sMemory %#llx-%#llx, align %#llx, size %#llx", space, (unsigned long long)p.min,
              (unsigned long long)p.max, (unsigned long long)p.align, (unsigned long long)p.size);
      if (p.flags & PNP_MEM_WRITEABLE) out_add(&l, ", writeable");
      if (p.flags & PNP_MEM_CACHEABLE) out_add(&l, ", cacheable");
      if (p.flags & PNP_MEM_RANGELENGTH) out_add(&l, ", range-length");
      if (p.flags & PNP_MEM_SHADOWABLE) out_add(&l, ", shadowable");
      if (p.flags & PNP_MEM_EXPANSIONROM) out_add(&l, ", expansion ROM");
      static const char *const widths[4] = {"8-bit", "16-bit", "8-bit&16-bit", "32-bit"};
      // The shift turns the width field into an index from 0 to 3, which has to stay inside the
      // four names.
      out_add(&l, ", %s\n", widths[(p.flags & PNP_MEM_TYPE_MASK) >> 3]);
      break;
    }
    case PNP_RES_IRQ: {
      const struct pnp_irq_option &q = opt->u.irq;
      out_add(&l, "%sirq ", space);
      bool first = true;
      for (unsigned int i = 0; i < 256; i++) {
        if (!((q.map[i / 32] >> (i % 32)) & 1)) continue;
        if (!first) out_add(&l, ",");
        first = false;
        if (i == 2 || i == 9) out_add(&l, "2/9");
        else out_add(&l, "%u", i);
      }
      if (first) out_add(&l, "<none>");
      if (q.flags & PNP_IRQ_HIGHEDGE) out_add(&l, " High-Edge");
      if (q.flags & PNP_IRQ_LOWEDGE) out_add(&l, " Low-Edge");
      if (q.flags & PNP_IRQ_HIGHLEVEL) out_add(&l, " High-Level");
      if (q.flags & PNP_IRQ_LOWLEVEL) out_add(&l, " Low-Level");
      if (q.flags & PNP_IRQ_OPTIONAL) out_add(&l, " (optional)");
      out_add(&l, "\n");
      break;
    }
    case PNP_RES_DMA: {
      const struct pnp_dma_option &d = opt->u.dma;
      out_add(&l, "%sdma ", space);
      bool first = true;
      for (int i = 0; i < 8; i++) {
        if (!((d.map >> i) & 1)) continue;
        // The separator is part of the format: channels 1 and 3 print as "1,3".
        out_add(&l, first ? "%d" : ",%d", i);
        first = false;
      }
      if (first) out_add(&l, "<none>");
      unsigned int w = d.flags & PNP_DMA_WIDTH_MASK;
      out_add(&l, " %s", w == 0 ? "8-bit" : w == 1 ? "8-bit&16-bit" : "16-bit");
      if (d.flags & PNP_DMA_MASTER) out_add(&l, " master");
      if (d.flags & PNP_DMA_BYTE) out_add(&l, " byte-count");
      if (d.flags & PNP_DMA_WORD) out_add(&l, " word-count");
      static const char *const speeds[4] = {"compatible", "type-A", "type-B", "type-F"};
      out_add(&l, " %s\n", speeds[(d.flags & PNP_DMA_SPEED_MASK) >> 6]);
      break;
    }
    default:
      return;
  }
  if (o->full) {
    o->len = start;
    o->buf[start] = 0;
  }
}

const char *priority_name(unsigned int p) {
  switch (p) {
    case PNP_RES_PRIORITY_PREFERRED: return "preferred";
    case PNP_RES_PRIORITY_ACCEPTABLE: return "acceptable";
    case PNP_RES_PRIORITY_FUNCTIONAL: return "functional";
    default: return "invalid";
  }
}

ssize_t options_show(struct device *d, struct device_attribute_file *, char *buf) {
  struct pnp_device *dev = to_pnp_dev(d);
  pnp_out o = {buf, 0, PAGE_SIZE, false};
  buf[0] = 0;
  // These two remember the previous option, so a "Dependent" heading appears once at the start of
  // a set and not before each of its lines.
  bool prev_dep = false;
  unsigned int prev_set = 0;
  struct pnp_option_entry *opt;
  list_for_each_entry(opt, &dev->options, list) {
    const char *space = "";
    if (pnp_option_is_dependent(opt)) {
      unsigned int set = pnp_option_set(opt);
      if (!prev_dep || set != prev_set)
        out_add(&o, "Dependent: %02i - Priority %s\n", set, priority_name(pnp_option_priority(opt)));
      prev_dep = true;
      prev_set = set;
      space = "  ";
    } else {
      // An independent option breaks the run, so the heading is printed again even if the same set
      // number follows.
      prev_dep = false;
    }
    option_line(&o, space, opt);
    if (o.full) break;
  }
  return (ssize_t)o.len;
}

ssize_t id_show(struct device *d, struct device_attribute_file *, char *buf) {
  struct pnp_device *dev = to_pnp_dev(d);
  pnp_out o = {buf, 0, PAGE_SIZE, false};
  // One id per line, in chain order, so the id the device was created with comes first.
  for (struct pnp_id_entry *id = dev->id; id; id = id->next) out_add(&o, "%s\n", id->id);
  return (ssize_t)o.len;
}

// These names are also the words set_items accepts, so an enabled line such as "io 0x3f8-0x3ff"
// can be written back behind "set".
const char *type_name(unsigned long flags) {
  switch (flags & PNP_RES_TYPE_MASK) {
    case PNP_RES_IO: return "io";
    case PNP_RES_MEM: return "mem";
    case PNP_RES_IRQ: return "irq";
    case PNP_RES_DMA: return "dma";
    case PNP_RES_BUS: return "bus";
    default: return "???";
  }
}

ssize_t resources_show(struct device *d, struct device_attribute_file *, char *buf) {
  if (!d) return -EINVAL;
  struct pnp_device *dev = to_pnp_dev(d);
  pnp_out o = {buf, 0, PAGE_SIZE, false};
  out_add(&o, "state = %s\n", dev->active ? "active" : "disabled");
  struct pnp_resource_entry *e;
  // Entries are printed in list order, and a disabled one shows its type without numbers, since it
  // holds no assignment.
  list_for_each_entry(e, &dev->resources, list) {
    const struct resource *r = &e->res;
    unsigned long type = r->flags & PNP_RES_TYPE_MASK;
    if (r->flags & PNP_RES_DISABLED) out_add(&o, "%s disabled\n", type_name(r->flags));
    else if (type == PNP_RES_IRQ || type == PNP_RES_DMA)
      out_add(&o, "%s %lld\n", type_name(r->flags), (long long)r->start);
    else
      out_add(&o, "%s %#llx-%#llx%s\n", type_name(r->flags), (unsigned long long)r->start,
              (unsigned long long)r->end, (r->flags & PNP_RES_WINDOW) ? " window" : "");
  }
  return (ssize_t)o.len;
}

// The next word of a bounded command buffer, compared case-insensitively.
bool take_word(const char **p, const char *word) {
  // Only a prefix is compared, so "activate" followed by a newline is accepted. On a mismatch the
  // position does not move, which lets the callers try one word after another.
  size_t n = strlen(word);
  if (strncasecmp(*p, word, n)) return false;
  *p += n;
  return true;
}

void skip_blanks(const char **p) {
  while (**p && isspace((unsigned char)**p)) (*p)++;
}

// The "set" items: "io", "mem", "bus" start[-end], "irq" and "dma" number.
void set_items(struct pnp_device *dev, const char *p) {
  // Reads items until a word is not recognised or the text ends; what was added before that stays.
  // "io 0x3f8-0x3ff irq 4" adds the port range 0x3f8 to 0x3ff, then interrupt 4.
  for (;;) {
    skip_blanks(&p);
    unsigned long type;
    if (take_word(&p, "io")) type = PNP_RES_IO;
    else if (take_word(&p, "mem")) type = PNP_RES_MEM;
    else if (take_word(&p, "irq")) type = PNP_RES_IRQ;
    else if (take_word(&p, "dma")) type = PNP_RES_DMA;
    else if (take_word(&p, "bus")) type = PNP_RES_BUS;
    else return;
    skip_blanks(&p);
    char *endp;
    // Base 0 lets the prefix decide: 0x means hexadecimal, a leading 0 octal, anything else
    // decimal.
    unsigned long long start = simple_strtoull(p, &endp, 0);
    p = endp;
    if (type == PNP_RES_IRQ) {
      pnp_resource_add_irq(dev, (int)start, 0);
      continue;
    }
    if (type == PNP_RES_DMA) {
      pnp_resource_add_dma(dev, (int)start, 0);
      continue;
    }
    // Without a "-" the range is a single address, so "io 0x80" adds 0x80 to 0x80.
    unsigned long long end = start;
    skip_blanks(&p);
    if (*p == '-') {
      p = skip_spaces(p + 1);
      end = simple_strtoull(p, &endp, 0);
      p = endp;
    }
    if (type == PNP_RES_IO) pnp_resource_add_io(dev, start, end, 0);
    else if (type == PNP_RES_MEM) pnp_resource_add_mem(dev, start, end, 0);
    else pnp_resource_add_bus(dev, start, end);
  }
}

ssize_t resources_store(struct device *d, struct device_attribute_file *, const char *ubuf, size_t count) {
  struct pnp_device *dev = to_pnp_dev(d);
  // Resources must not change under a driver that is using them.
  if (dev->status == PNP_ATTACHED) {
    dev_info(&dev->dev, "in use; can't configure\n");
    return -EBUSY;
  }
  // The whole input is read: a terminated copy of all of it, so that a long
  // "set" list is never cut inside an item.
  auto *cmd = static_cast<char *>(kmalloc(count + 1, GFP_KERNEL));
  if (!cmd) return -ENOMEM;
  memcpy(cmd, ubuf, count);
  cmd[count] = 0;
  const char *p = cmd;
  skip_blanks(&p);
  int r = 0;
  if (take_word(&p, "disable")) {
    r = pnp_disable_dev(dev);
  } else if (take_word(&p, "activate")) {
    r = pnp_activate_dev(dev);
  } else if (take_word(&p, "fill")) {
    // Keeps the resources already listed and configures from there, whereas "auto" empties the
    // list first and starts afresh.
    if (!dev->active) r = pnp_auto_config(dev);
  } else if (take_word(&p, "auto")) {
    if (!dev->active) {
      pnp_resources_clear(dev);
      r = pnp_auto_config(dev);
    }
  } else if (take_word(&p, "clear")) {
    if (!dev->active) pnp_resources_clear(dev);
  } else if (take_word(&p, "get")) {
    // The protocol is called directly here, so the mutex is taken here; it is released at the end
    // of this branch.
    mutex_guard g(&pnp_res_mutex);
    if (dev->protocol->get && (dev->capabilities & PNP_READ)) dev->protocol->get(dev);
  } else if (take_word(&p, "set")) {
    if (!dev->active) {
      pnp_resources_clear(dev);
      mutex_guard g(&pnp_res_mutex);
      set_items(dev, p);
    }
  }
  kfree(cmd);
  // Returning count marks the whole input as consumed, so the writer does not send the rest again.
  // A command skipped on an active device, or an unknown one, also ends here with count.
  return r < 0 ? r : (ssize_t)count;
}

struct device_attribute_file dev_attr_id = {{"id", 0444}, id_show, nullptr};
struct device_attribute_file dev_attr_options = {{"options", 0444}, options_show, nullptr};
struct device_attribute_file dev_attr_resources = {{"resources", 0644}, resources_show, resources_store};

struct sysfs_attribute *pnp_dev_attrs[] = {&dev_attr_id.attr, &dev_attr_options.attr, &dev_attr_resources.attr,
                                           nullptr};
const struct sysfs_attribute_group pnp_dev_group = {nullptr, nullptr, nullptr, pnp_dev_attrs, nullptr};

}  // namespace

// Stands outside the unnamed namespace because the bus type in core.cpp refers to it by name. The
// null entry ends the list.
const struct sysfs_attribute_group *pnp_dev_groups[] = {&pnp_dev_group, nullptr};
