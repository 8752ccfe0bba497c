// ACPI OS services: port and memory access, the cached mappings of
// physical memory (early boot mappings until the tables are permanent),
// the root pointer ("acpi_rsdp=", the platform's record, the low-memory
// scan), the clock, delays and the global lock protocol.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_event.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/delay.h"
#include "nolvo/init.h"
#include "nolvo/highmem.h"
#include "nolvo/io.h"
#include "nolvo/iomap.h"
#include "nolvo/ioport.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/rculist.h"
#include "nolvo/rcupdate.h"
#include "nolvo/workqueue.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/x86/fixmap.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/x86_init.h"

// Gives the ACPI interpreter its kernel services: memory, port and PCI access, time, semaphores,
// deferred work, the SCI and boot switches. Mappings are counted records on a list changed under a
// mutex and read under RCU, so an access covered by a record takes no mutex; until
// acpi_permanent_mmap is set, early boot mappings serve instead. acpi_os_initialize maps the fixed
// registers and makes semaphores real, and acpi_os_initialize_late creates the workqueues
// acpi_os_execute needs. acpi_os_terminate takes down the interrupt first, then the mappings, then
// the queues.
bool acpi_permanent_mmap;
// Zero means not given, so "acpi_rsdp=0" has no effect.
u64 acpi_rsdp_cmdline;

// ---------------------------------------------------------------------------
// Mappings.

struct acpi_mapping {
  struct list_head list;
  // virt and phys are page starts and size is a whole number of pages, so one record can serve
  // many smaller requests.
  void *virt;
  u64 phys;
  u32 size;
  // Map calls not yet undone, changed under acpi_mapping_lock. At zero the record leaves the list.
  u32 refcount;
  struct rcu_work_item track;  // the release, one grace period after removal
};

// Changed under acpi_mapping_lock; the memory read and write services walk
// it without the mutex, as RCU readers.
static LIST_HEAD(acpi_mappings);
static DEFINE_MUTEX(acpi_mapping_lock);

// Runs a grace period after the record left the list: no reader can still
// be using its mapping.
static void acpi_map_release_work(struct work_item *work) {
  struct acpi_mapping *map = container_of(to_rcu_work(work), struct acpi_mapping, track);
  unsigned long pfn = (unsigned long)(map->phys >> 12);
  // Mirrors how acpi_os_map_memory made the mapping: ioremap for what is not RAM, a kmap slot for
  // high RAM. A low RAM page was reached through its standing kernel address, so there is nothing
  // to undo.
  if (!page_is_ram(pfn)) iounmap(map->virt);
  else if (PageHighMem(pfn_to_page(pfn))) kunmap_high(pfn_to_page(pfn));
  kfree(map);
}

// The last reference went (acpi_mapping_lock held): the record leaves the
// list now and is released after a grace period.
static void acpi_map_put_last(struct acpi_mapping *map) {
  // A reader already standing on the record can still follow its next pointer, so nothing in it
  // may be freed or reused yet.
  list_del_rcu(&map->list);
  INIT_RCU_WORK(&map->track, acpi_map_release_work);
  queue_rcu_work(system_wq, &map->track);
}

// The range has to lie within a single record; neighbouring records are not joined. The caller
// holds acpi_mapping_lock, which keeps the result on the list.
static struct acpi_mapping *acpi_map_lookup(u64 phys, u32 size) {
  struct acpi_mapping *map;
  list_for_each_entry(map, &acpi_mappings, list)
    if (map->phys <= phys && phys + size <= map->phys + map->size) return map;
  return nullptr;
}

static struct acpi_mapping *acpi_map_lookup_virt(void *virt, u32 size) {
  struct acpi_mapping *map;
  unsigned long v = (unsigned long)virt;
  list_for_each_entry(map, &acpi_mappings, list) {
    unsigned long start = (unsigned long)map->virt;
    if (start <= v && v + size <= start + map->size) return map;
  }
  return nullptr;
}

void *acpi_os_map_memory(u64 phys, u32 size) {
  // A range may end exactly at 4 GiB: 0xfffff000 with size 0x1000 passes, one byte more is
  // refused.
  if (phys + size > 0x100000000ull) {
    printk(KERN_ERR "ACPI: Cannot map memory that high\n");
    return nullptr;
  }
  if (!acpi_permanent_mmap) {
    if (!phys || !size) return nullptr;
    // Early mappings are not put on the list, so each must be undone before acpi_permanent_mmap is
    // set; after that, unmapping searches the list and would not find them.
    return early_memremap(phys, size);
  }
  mutex_lock(&acpi_mapping_lock);
  struct acpi_mapping *map = acpi_map_lookup(phys, size);
  if (map) {
    map->refcount++;
    goto found;
  }
  map = (struct acpi_mapping *)kzalloc(sizeof(*map), GFP_KERNEL);
  if (!map) goto fail;
  {
    u64 start = phys & ~0xfffull;
    // Widened to whole pages: phys 0xfed00ff8 with size 0x10 starts at 0xfed00000 and gets length
    // 0x2000, because it crosses a page boundary.
    u32 length = (u32)(((phys + size + 0xfff) & ~0xfffull) - start);
    void *virt;
    if (page_is_ram((unsigned long)(start >> 12))) {
      // A RAM page, one page only: a low one through its own kernel
      // address, a high one through a kmap slot.
      if (length > 4096) {
        kfree(map);
        goto fail;
      }
      struct page *page = pfn_to_page((unsigned long)(start >> 12));
      virt = PageHighMem(page) ? kmap_high(page) : lowmem_page_address(page);
    } else {
      virt = ioremap_cache(start, length);
    }
    if (!virt) {
      kfree(map);
      goto fail;
    }
    // All fields are filled in before list_add_tail_rcu publishes the record, since a reader may
    // use it at once without the mutex.
    map->virt = virt;
    map->phys = start;
    map->size = length;
    map->refcount = 1;
    list_add_tail_rcu(&map->list, &acpi_mappings);
  }
found:
  {
    // The record starts at a page boundary; adding the offset leads back to the byte the caller
    // asked for.
    void *ret = (u8 *)map->virt + (phys - map->phys);
    mutex_unlock(&acpi_mapping_lock);
    return ret;
  }
fail:
  mutex_unlock(&acpi_mapping_lock);
  return nullptr;
}

// virt may point anywhere into a mapping, as long as virt and size stay within one record. The
// mapping goes only with its last reference, and then after a grace period.
void acpi_os_unmap_memory(void *virt, u32 size) {
  if (!acpi_permanent_mmap) {
    early_memunmap(virt, size);
    return;
  }
  mutex_lock(&acpi_mapping_lock);
  struct acpi_mapping *map = acpi_map_lookup_virt(virt, size);
  if (!map) {
    mutex_unlock(&acpi_mapping_lock);
    WARN(1, "ACPI: %s: bad address %p\n", "acpi_os_unmap_iomem", virt);
    return;
  }
  if (--map->refcount == 0) acpi_map_put_last(map);
  mutex_unlock(&acpi_mapping_lock);
}

// ---------------------------------------------------------------------------
// Port and memory access.

// A register model (tests) standing in for the port, or null.
static struct iomap_model *port_model(unsigned long port) {
  return iomap_model_of((const void *)(PIO_OFFSET + (port & 0xffff)));
}

// Widths are rounded up to a size the port instructions have: 12 bits use two bytes, anything
// above 16 four.
static unsigned int port_bytes(u32 width) { return width <= 8 ? 1 : width <= 16 ? 2 : 4; }

acpi_status acpi_os_read_port(unsigned long port, u32 *value, u32 width) {
  u32 scratch;
  // The port is read even when the caller wants no value, since a read can itself act on the
  // device.
  if (!value) value = &scratch;
  *value = 0;
  if (struct iomap_model *m = port_model(port)) {
    unsigned int n = port_bytes(width);
    *value = m->read(m, PIO_OFFSET + (port & 0xffff) - (unsigned long)m->cookie, n);
    // Cuts the model's answer to the width read: two bytes keep 0xffff. Four bytes need no mask,
    // and shifting a 32-bit 1 by 32 would be undefined.
    if (n < 4) *value &= (1u << (8 * n)) - 1;
  } else if (width <= 8)
    *value = inb((u16)port);
  else if (width <= 16)
    *value = inw((u16)port);
  else
    *value = inl((u16)port);
  return AE_OK;
}

acpi_status acpi_os_write_port(unsigned long port, u32 value, u32 width) {
  if (struct iomap_model *m = port_model(port))
    m->write(m, PIO_OFFSET + (port & 0xffff) - (unsigned long)m->cookie, value, port_bytes(width));
  else if (width <= 8)
    outb((u8)value, (u16)port);
  else if (width <= 16)
    outw((u16)value, (u16)port);
  else
    outl(value, (u16)port);
  return AE_OK;
}

// A mapping just for one access, where no record covers the range: a low
// RAM page through its kernel address, a high one through an atomic kmap
// (the platform's ioremap refuses RAM in use), anything else cached.
static void *acpi_map_temporary(u64 phys, u32 size, bool *kmapped) {
  unsigned long pfn = (unsigned long)(phys >> 12);
  *kmapped = false;
  if (!page_is_ram(pfn)) return ioremap_cache(phys, size);
  // Only one page is mapped, so an access must not cross its end: at offset 0xffc 4 bytes fit,
  // while 8 are refused and the caller returns AE_BAD_ADDRESS.
  if (((phys & 0xfff) + size) > 4096) return nullptr;
  struct page *page = pfn_to_page(pfn);
  if (!PageHighMem(page)) return (u8 *)lowmem_page_address(page) + (phys & 0xfff);
  *kmapped = true;
  // An atomic kmap forbids sleeping until acpi_unmap_temporary; the single access in between keeps
  // to that.
  return (u8 *)kmap_atomic(page) + (phys & 0xfff);
}

static void acpi_unmap_temporary(u64 phys, void *virt, bool kmapped) {
  // kunmap_atomic gets the page's start, so the offset added when mapping is masked off. A low RAM
  // page needs no undoing.
  if (kmapped) kunmap_atomic((void *)((unsigned long)virt & ~0xffful));
  else if (!page_is_ram((unsigned long)(phys >> 12))) iounmap(virt);
}

// A read replaces only the low width bits of *value: 0x1234 read with width 8 from a byte 0x56
// becomes 0x1256. A caller that wants the upper bits clear has to zero them first. Widths other
// than 8, 16, 32 and 64 stop the kernel.
static void acpi_access_width(volatile u8 *p, u64 *value, u32 width, bool write) {
  switch (width) {
  case 8: if (write) *p = (u8)*value; else *value = (*value & ~0xffull) | *p; break;
  case 16: if (write) *(volatile u16 *)p = (u16)*value; else *value = (*value & ~0xffffull) | *(volatile u16 *)p; break;
  case 32: if (write) *(volatile u32 *)p = (u32)*value; else *value = (*value & ~0xffffffffull) | *(volatile u32 *)p; break;
  case 64:
    // Done as two 32-bit accesses, low half first; the device sees two transfers, not one.
    if (write) {
      ((volatile u32 *)p)[0] = (u32)*value;
      ((volatile u32 *)p)[1] = (u32)(*value >> 32);
    } else {
      u64 lo = ((volatile u32 *)p)[0];
      *value = lo | (u64)((volatile u32 *)p)[1] << 32;
    }
    break;
  default: BUG();
  }
}

static acpi_status acpi_os_access_memory(u64 phys, u64 *value, u32 width, bool write) {
  u32 size = width / 8;
  u64 scratch = 0;
  // The access takes place even when the caller has no use for the value read.
  if (!value) value = &scratch;
  // A record that covers the range serves the access; the read section
  // keeps its mapping until the access is done.
  rcu_read_lock();
  struct acpi_mapping *map;
  list_for_each_entry_rcu(map, &acpi_mappings, list) {
    if (map->phys <= phys && phys + size <= map->phys + map->size) {
      acpi_access_width((volatile u8 *)map->virt + (phys - map->phys), value, width, write);
      rcu_read_unlock();
      return AE_OK;
    }
  }
  rcu_read_unlock();
  // Before the permanent mappings exist, each access makes and drops its own early mapping.
  if (!acpi_permanent_mmap) {
    void *early = early_memremap(phys, size);
    if (!early) return AE_BAD_ADDRESS;
    acpi_access_width((volatile u8 *)early, value, width, write);
    early_memunmap(early, size);
    return AE_OK;
  }
  bool kmapped;
  void *virt = acpi_map_temporary(phys, size, &kmapped);
  if (!virt) return AE_BAD_ADDRESS;
  acpi_access_width((volatile u8 *)virt, value, width, write);
  acpi_unmap_temporary(phys, virt, kmapped);
  return AE_OK;
}

acpi_status acpi_os_read_memory(u64 phys, u64 *value, u32 width) {
  return acpi_os_access_memory(phys, value, width, false);
}

acpi_status acpi_os_write_memory(u64 phys, u64 value, u32 width) {
  return acpi_os_access_memory(phys, &value, width, true);
}

// ---------------------------------------------------------------------------
// Time.

void acpi_os_stall(u32 us) {
  // Busy-waits in slices of at most 1000 microseconds, so one __udelay call never gets a long
  // count: 2500 becomes 1000, 1000 and 500.
  while (us) {
    u32 slice = us > 1000 ? 1000 : us;
    __udelay(slice);
    us -= slice;
  }
}

// In 100 ns units since boot.
u64 acpi_os_get_timer(void) { return (u64)(get_jiffies_64() - INITIAL_JIFFIES) * (10000000 / HZ); }

// ---------------------------------------------------------------------------
// The root pointer.

static int __init acpi_rsdp_setup(char *value) {
  // The option given without a value arrives as null.
  if (!value) return -EINVAL;
  u64 address;
  // Read as hexadecimal, with or without 0x in front.
  if (kstrtoull(value, 16, &address)) return -EINVAL;
  acpi_rsdp_cmdline = address;
  return 0;
}
early_param("acpi_rsdp", acpi_rsdp_setup);

// Three sources in falling order: the command line, the platform's record, then the memory scan.
// An address of 0 from one of the first two means it has none, and the next is tried.
u64 acpi_os_get_root_pointer(void) {
  if (acpi_rsdp_cmdline) {
    // The address from the command line is also handed to the platform's setter, if there is one,
    // so both agree on it.
    if (x86_setup_hooks.acpi_root_pointer_set) x86_setup_hooks.acpi_root_pointer_set(acpi_rsdp_cmdline);
    return acpi_rsdp_cmdline;
  }
  u64 address = x86_setup_hooks.acpi_root_pointer_get ? x86_setup_hooks.acpi_root_pointer_get() : 0;
  if (address) return address;
  return acpi_find_root_pointer();
}


// ---------------------------------------------------------------------------
// PCI configuration through the platform's raw access.

#include "nolvo/x86/pci_x86.h"

acpi_status acpi_os_read_pci_configuration(const struct acpi_pci_id *id, u32 reg, u64 *value, u32 width) {
  if (!value) return AE_BAD_PARAMETER;
  int len;
  switch (width) {
  case 8: len = 1; break;
  case 16: len = 2; break;
  case 32: len = 4; break;
  default: return AE_ERROR;
  }
  // v starts at 0 and has 32 bits, so the upper part of *value is clear whatever the width. *value
  // is written on failure too, so callers must go by the status.
  u32 v = 0;
  // Device and function are packed into one number, three bits for the function: device 31,
  // function 2 gives 0xfa.
  int ret = raw_config_read(id->segment, id->bus, (u32)id->device << 3 | id->function, (int)reg, len, &v);
  *value = v;
  return ret ? AE_ERROR : AE_OK;
}

acpi_status acpi_os_write_pci_configuration(const struct acpi_pci_id *id, u32 reg, u64 value, u32 width) {
  int len;
  switch (width) {
  case 8: len = 1; break;
  case 16: len = 2; break;
  case 32: len = 4; break;
  default: return AE_ERROR;
  }
  // The cast loses nothing that would be written, since widths above 32 bits were refused above.
  int ret = raw_config_write(id->segment, id->bus, (u32)id->device << 3 | id->function, (int)reg, len, (u32)value);
  return ret ? AE_ERROR : AE_OK;
}

// ---------------------------------------------------------------------------
// Generic addresses.

void *acpi_os_map_generic_address(const struct acpi_generic_address *gas) {
  // Null also comes back for registers in port space, so it need not mean that mapping failed. The
  // size is the width in bytes: 32 bits map 4.
  if (gas->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY || !gas->address || !gas->bit_width) return nullptr;
  return acpi_os_map_memory(gas->address, gas->bit_width / 8);
}

void acpi_os_unmap_generic_address(const struct acpi_generic_address *gas) {
  if (gas->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY || !gas->address || !gas->bit_width) return;
  mutex_lock(&acpi_mapping_lock);
  // Found by physical address, so the caller need not have kept the pointer from mapping. Without
  // a covering record nothing happens.
  struct acpi_mapping *map = acpi_map_lookup(gas->address, gas->bit_width / 8);
  if (map && --map->refcount == 0) acpi_map_put_last(map);
  mutex_unlock(&acpi_mapping_lock);
}

// Finds an existing mapping and does not create one: null means no record covers the range. A hit
// takes a reference, which the caller gives back with acpi_os_unmap_memory.
void *acpi_os_get_iomem(u64 phys, u32 size) {
  mutex_lock(&acpi_mapping_lock);
  struct acpi_mapping *map = acpi_map_lookup(phys, size);
  void *virt = nullptr;
  if (map) {
    map->refcount++;
    virt = (u8 *)map->virt + (phys - map->phys);
  }
  mutex_unlock(&acpi_mapping_lock);
  return virt;
}

// ---------------------------------------------------------------------------
// Semaphores, locks and caches.

#include "nolvo/semaphore.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"

// Until this is set, semaphore waits and signals report success without touching the semaphore.
bool acpi_os_initialized;

acpi_status acpi_os_create_semaphore(u32, u32 initial_units, void **handle) {
  // With interrupts off the allocation must not sleep.
  gfp_t gfp = irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL;
  struct semaphore *sem = (struct semaphore *)kzalloc(sizeof(*sem), gfp);
  if (!sem) return AE_NO_MEMORY;
  sema_init(sem, initial_units);
  *handle = sem;
  return AE_OK;
}

acpi_status acpi_os_delete_semaphore(void *handle) {
  if (!handle) return AE_BAD_PARAMETER;
  // Freed at once, so no one may still be waiting on it or about to signal it.
  kfree(handle);
  return AE_OK;
}

acpi_status acpi_os_wait_semaphore(void *handle, u32 units, u16 timeout) {
  // Tested before the arguments, so during early start-up even a null handle is accepted.
  if (!acpi_os_initialized) return AE_OK;
  if (!handle || !units) return AE_BAD_PARAMETER;
  // Units are taken one at a time; asking for several is refused, not split into repeated waits.
  if (units > 1) return AE_SUPPORT;
  struct semaphore *sem = (struct semaphore *)handle;
  // The largest timeout value means wait without limit.
  if (timeout == 0xffff) {
    down(sem);
    return AE_OK;
  }
  // Milliseconds are rounded up to ticks so that a short wait does not become none: with HZ 250, 1
  // ms gives 1 tick and 5 ms give 2. A timeout of 0 stays 0.
  long ticks = (long)(((unsigned long)timeout * HZ + 999) / 1000);
  return down_timeout(sem, ticks) ? AE_TIME : AE_OK;
}

acpi_status acpi_os_signal_semaphore(void *handle, u32 units) {
  if (!acpi_os_initialized) return AE_OK;
  if (!handle || !units) return AE_BAD_PARAMETER;
  if (units > 1) return AE_SUPPORT;
  up((struct semaphore *)handle);
  return AE_OK;
}

unsigned long acpi_os_acquire_lock(void *) { return arch_local_irq_save(); }
void acpi_os_release_lock(void *, unsigned long flags) { arch_local_irq_restore(flags); }

acpi_status acpi_os_create_cache(const char *name, u16 size, u16, struct kmem_cache **cache) {
  *cache = kmem_cache_create(name, size, 0, 0, nullptr);
  return *cache ? AE_OK : AE_ERROR;
}
acpi_status acpi_os_purge_cache(struct kmem_cache *cache) {
  kmem_cache_shrink(cache);
  return AE_OK;
}
acpi_status acpi_os_delete_cache(struct kmem_cache *cache) {
  kmem_cache_destroy(cache);
  return AE_OK;
}
acpi_status acpi_os_release_object(struct kmem_cache *cache, void *object) {
  kmem_cache_free(cache, object);
  return AE_OK;
}
void acpi_os_free(void *p) { kfree(p); }
// Gives up the CPU, so it is for process context only, unlike acpi_os_stall.
void acpi_os_sleep(u64 ms) { msleep((unsigned int)ms); }

// ---------------------------------------------------------------------------
// Console output, signals, overrides.

#include "nolvo/sprintf.h"
#include <stdarg.h>

// Room for 99 characters and the terminator. An empty name means no override.
static char acpi_os_name_override[100];
bool acpi_rev_override;

void acpi_os_vprintf(const char *fmt, va_list args) {
  static char buffer[512];
  // Longer output is cut at 511 characters.
  vscnprintf(buffer, sizeof(buffer), fmt, args);
  // Text carrying its own log level prefix is printed as it is. Other text goes out as a
  // continuation, so a line the interpreter prints in pieces stays together.
  if (buffer[0] == '\001' && ((buffer[1] >= '0' && buffer[1] <= '7') || buffer[1] == 'c'))
    printk("%s", buffer);
  else
    printk(KERN_CONT "%s", buffer);
}

void acpi_os_printf(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  acpi_os_vprintf(fmt, args);
  va_end(args);
}

acpi_status acpi_os_get_line(char *, u32, u32 *) { return AE_ERROR; }

acpi_status acpi_os_signal(u32 kind, void *) {
  // A fatal opcode is only logged; the status still lets the caller go on.
  if (kind == 0) printk(KERN_ERR "ACPI: Fatal opcode executed\n");
  return AE_OK;
}

acpi_status acpi_os_predefined_override(const struct acpi_predefined_names *init, const char **value) {
  if (!init || !value) return AE_BAD_PARAMETER;
  *value = nullptr;
  // Names are compared as exactly four bytes, with no need for a terminator in the table. A null
  // *value on return means the built-in definition stands.
  if (!memcmp(init->name, "_OS_", 4) && acpi_os_name_override[0]) {
    printk(KERN_INFO "ACPI: Overriding _OS definition to '%s'\n", acpi_os_name_override);
    *value = acpi_os_name_override;
  }
  // For _REV the number 5 itself travels in the pointer: the receiver has to take it as an integer
  // and must not follow it.
  if (!memcmp(init->name, "_REV", 4) && acpi_rev_override) {
    printk(KERN_INFO "ACPI: Overriding _REV return value to 5\n");
    *value = (const char *)5;
  }
  return AE_OK;
}

// No table is replaced: AE_OK with a null *out tells the caller to keep the one it has. The
// physical variant below says the same with address 0 and length 0.
acpi_status acpi_os_table_override(const struct acpi_table_header *existing, struct acpi_table_header **out) {
  if (!existing || !out) return AE_BAD_PARAMETER;
  *out = nullptr;
  return AE_OK;
}

acpi_status acpi_os_physical_table_override(const struct acpi_table_header *, u64 *address, u32 *length) {
  *address = 0;
  *length = 0;
  return AE_OK;
}

// There is room for one hook: setting another replaces it, and null removes it.
static int (*acpi_prepare_sleep_hook)(u8 state, u32 a, u32 b);
void acpi_os_set_prepare_sleep(int (*hook)(u8, u32, u32)) { acpi_prepare_sleep_hook = hook; }
acpi_status acpi_os_prepare_sleep(u8 state, u32 a, u32 b) {
  // Hardware-reduced platforms skip the hook even if one is set.
  if (acpi_gbl_FADT.flags & ACPI_FADT_HW_REDUCED) return AE_OK;
  if (!acpi_prepare_sleep_hook) return AE_OK;
  int r = acpi_prepare_sleep_hook(state, a, b);
  if (r < 0) return AE_ERROR;
  // The hook's result has three meanings: negative is an error, 0 lets the normal path go on, and
  // a positive value asks the caller to stop there.
  return r > 0 ? AE_CTRL_TERMINATE : AE_OK;
}

// "acpi_os_name=": letters, digits, blanks and ':' are kept, quotes are
// skipped, anything else ends the name.
void acpi_os_name_parse(const char *value) {
  // Writing starts at the front, so a later call replaces the earlier name, and a null value
  // clears it. For example "Test OS-2" in quotes is stored as Test OS: the quote is skipped and
  // the '-' ends the name.
  char *p = acpi_os_name_override;
  int left = (int)sizeof(acpi_os_name_override) - 1;
  for (; value && *value && left > 0; value++) {
    char c = *value;
    if (c == '\'' || c == '"') continue;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == ':')) break;
    *p++ = c;
    left--;
  }
  *p = '\0';
}

static int __init acpi_os_name_setup(char *value) {
  acpi_os_name_parse(value);
  // A __setup handler returns 1 to say the option was taken.
  return 1;
}
__setup("acpi_os_name=", acpi_os_name_setup);

static int __init acpi_rev_override_setup(char *) {
  acpi_rev_override = true;
  return 1;
}
__setup("acpi_rev_override", acpi_rev_override_setup);

const char *acpi_os_name(void) { return acpi_os_name_override; }

// The interpreter's start-up switches.
static int __init acpi_no_auto_serialize_setup(char *) {
  acpi_gbl_auto_serialize_methods = false;
  pr_info("ACPI: auto-serialization disabled\n");
  return 1;
}
__setup("acpi_no_auto_serialize", acpi_no_auto_serialize_setup);

static int __init acpi_no_static_ssdt_setup(char *) {
  acpi_gbl_disable_ssdt_table_install = true;
  pr_info("ACPI: static SSDT installation disabled\n");
  // An early_param handler reports success with 0, unlike the __setup handlers, which return 1.
  return 0;
}
early_param("acpi_no_static_ssdt", acpi_no_static_ssdt_setup);

static int __init acpi_no_auto_repair_setup(char *) {
  acpi_gbl_disable_auto_repair = true;
  pr_notice("ACPI: ACPI: Predefined validation mechanism disabled\n");
  return 0;
}
early_param("acpica_no_return_repair", acpi_no_auto_repair_setup);

// ---------------------------------------------------------------------------
// Resource enforcement against the firmware's operation regions.

static int acpi_enforce_resources = 2;  // 0 no, 1 lax, 2 strict

static int __init acpi_enforce_resources_setup(char *value) {
  // A missing value or an unknown word keeps the current mode, which is strict unless an earlier
  // option changed it.
  if (!value) return 1;
  if (!strcmp(value, "strict")) acpi_enforce_resources = 2;
  else if (!strcmp(value, "lax")) acpi_enforce_resources = 1;
  else if (!strcmp(value, "no")) acpi_enforce_resources = 0;
  return 1;
}
__setup("acpi_enforce_resources=", acpi_enforce_resources_setup);

bool acpi_resources_are_enforced(void) { return acpi_enforce_resources == 2; }

int acpi_check_range_conflict(u32 space, u64 start, u64 length) {
  // In mode "no" the operation regions are not even looked at, so nothing is logged either.
  if (!acpi_enforce_resources) return 0;
  if (acpi_check_address_range(space, start, length, true) == AE_OK) return 0;
  if (acpi_enforce_resources == 1)
    printk(KERN_NOTICE "ACPI: This conflict may cause random problems and system instability\n");
  printk(KERN_INFO "ACPI: If an ACPI driver is available for this device, you should use it instead of the native driver\n");
  // Both remaining modes log the conflict, but only strict refuses the range; lax lets the driver
  // go on.
  return acpi_enforce_resources == 2 ? -EBUSY : 0;
}

int acpi_check_resource_conflict(const struct resource *res) {
  if (!(res->flags & (IORESOURCE_IO | IORESOURCE_MEM))) return 0;
  // end is inclusive, hence the + 1: 0x3f8 to 0x3ff is 8 ports. Widening to u64 first keeps a
  // range over the whole address space from wrapping to 0.
  return acpi_check_range_conflict((res->flags & IORESOURCE_IO) ? 1 : 0, res->start, (u64)res->end - res->start + 1);
}

int acpi_check_region(resource_size_t start, resource_size_t n, const char *) {
  return acpi_check_range_conflict(1, start, n);
}

// The system-memory regions whose start lies in [start, end).
struct acpi_release_range {
  u64 start, end;
  u32 regions;
};

static acpi_status acpi_release_region(acpi_handle handle, u32, void *context, void **) {
  struct acpi_release_range *r = (struct acpi_release_range *)context;
  u32 space;
  u64 address;
  if (acpi_region_space_address(handle, &space, &address) == AE_OK && space == ACPI_ADR_SPACE_SYSTEM_MEMORY &&
      (u32)address >= r->start && (u32)address < r->end)
    r->regions++;  // the interpreter maps a memory region for each access: nothing of it stays mapped
  return AE_OK;
}

acpi_status acpi_release_memory(acpi_handle handle, const struct resource *res, u32 depth) {
  if (!(res->flags & IORESOURCE_MEM)) return AE_TYPE;
  struct acpi_release_range range = {res->start, res->end, 0};
  acpi_status s = acpi_walk_namespace(ACPI_TYPE_REGION, handle, depth, acpi_release_region, nullptr, &range, nullptr);
  if (ACPI_FAILURE(s)) return s;
  // The mappings already released go now: the grace period, the release
  // callbacks and the work they queued on the system workqueue.
  synchronize_rcu();
  // The order counts: the release work is queued by RCU callbacks, so the workqueue is flushed
  // only after rcu_barrier has seen them all run.
  rcu_barrier();
  flush_workqueue(system_wq);
  return AE_OK;
}

// ---------------------------------------------------------------------------
// Deferred execution and the workqueues.

#include "nolvo/workqueue.h"

// Null before acpi_os_initialize_late and again after acpi_os_terminate.
static struct workqueue *kacpid_wq, *kacpi_notify_wq, *kacpi_hotplug_wq;

// One pending call: allocated by acpi_os_execute and freed by acpi_os_execute_deferred once the
// function has returned.
struct acpi_os_deferred_call {
  void (*function)(void *);
  void *context;
  struct work_item work;
};

static void acpi_os_execute_deferred(struct work_item *work) {
  struct acpi_os_deferred_call *dpc = container_of(work, struct acpi_os_deferred_call, work);
  dpc->function(dpc->context);
  kfree(dpc);
}

acpi_status acpi_os_execute(u32 kind, void (*function)(void *), void *context) {
  if (kind == ACPI_OSL_DEBUGGER_EXEC) {
    printk(KERN_ERR "Call to kthread_create() failed.\n");
    return AE_ERROR;
  }
  // Allocated without sleeping, so that a call can also be deferred from interrupt context.
  struct acpi_os_deferred_call *dpc = (struct acpi_os_deferred_call *)kzalloc(sizeof(*dpc), GFP_ATOMIC);
  if (!dpc) return AE_NO_MEMORY;
  dpc->function = function;
  dpc->context = context;
  INIT_WORK(&dpc->work, acpi_os_execute_deferred);
  struct workqueue *wq;
  // Notify handlers and GPE work have separate queues, so a notify handler that blocks does not
  // hold up the GPE work.
  if (kind == ACPI_OSL_NOTIFY_HANDLER) {
    wq = kacpi_notify_wq;
  } else if (kind == ACPI_OSL_GPE_HANDLER) {
    wq = kacpid_wq;
  } else {
    printk(KERN_ERR "Unsupported os_execute type %d.\n", kind);
    kfree(dpc);
    return AE_ERROR;
  }
  // The queue is null until acpi_os_initialize_late has run. If nothing was queued, the deferred
  // function will not run to free dpc, so it is freed here.
  if (!wq || !queue_work(wq, &dpc->work)) {
    printk(KERN_ERR "ACPI: Call to queue_work() failed.\n");
    kfree(dpc);
    return AE_ERROR;
  }
  return AE_OK;
}

// The caller provides the work item and keeps it alive until it has run; false means it was
// already pending. The queue is not tested for null, so call this only between
// acpi_os_initialize_late and acpi_os_terminate.
bool acpi_queue_hotplug_work(struct work_item *work) { return queue_work(kacpi_hotplug_wq, work); }

// ---------------------------------------------------------------------------
// The SCI.

#include "nolvo/interrupt.h"

static u32 (*acpi_sci_handler)(void *context);
static void *acpi_sci_context;
static int acpi_sci_irq = -1;
// The SCI's interrupt number once installed, else -1.
int acpi_sci_irq_number(void) { return acpi_sci_irq; }
u32 acpi_sci_handled, acpi_sci_not_handled;
int acpi_gsi_to_irq(u32 gsi, unsigned int *irq);

static irqreturn_t acpi_sci_interrupt(int, void *) {
  // Called without a null test. This holds because the handler is set before request_irq and
  // cleared only after free_irq.
  if (acpi_sci_handler(acpi_sci_context)) {
    acpi_sci_handled++;
    return IRQ_CLAIMED;
  }
  acpi_sci_not_handled++;
  // The line is shared, so an interrupt this handler does not recognise is left for the other
  // devices on it.
  return IRQ_UNCLAIMED;
}

acpi_status acpi_os_install_interrupt_handler(u32 gsi, u32 (*handler)(void *), void *context) {
  acpi_irq_stats_init();
  // The only interrupt accepted is the SCI the FADT names, and it takes one handler at a time.
  if (gsi != acpi_gbl_FADT.sci_interrupt) return AE_BAD_PARAMETER;
  if (acpi_sci_handler) return AE_ALREADY_ACQUIRED;
  unsigned int irq;
  // An SCI without an interrupt number is only logged: the status is AE_OK, nothing is installed,
  // and acpi_sci_irq_number() stays at -1.
  if (acpi_gsi_to_irq(gsi, &irq) < 0) {
    printk(KERN_ERR "ACPI: SCI (ACPI GSI %d) not registered\n", gsi);
    return AE_OK;
  }
  // Set before request_irq, because the interrupt may arrive before that call returns; cleared
  // again if the request fails.
  acpi_sci_handler = handler;
  acpi_sci_context = context;
  // The handler variable's address serves as the unique cookie a shared interrupt needs. free_irq
  // must be given the same one.
  if (request_irq(irq, acpi_sci_interrupt, IRQ_REQ_SHARED, "acpi", (void *)&acpi_sci_handler)) {
    printk(KERN_ERR "ACPI: SCI (IRQ%d) allocation failed\n", irq);
    acpi_sci_handler = nullptr;
    return AE_NOT_ACQUIRED;
  }
  acpi_sci_irq = (int)irq;
  return AE_OK;
}

acpi_status acpi_os_remove_interrupt_handler(u32 gsi, u32 (*)(void *)) {
  if (gsi != acpi_gbl_FADT.sci_interrupt || acpi_sci_irq < 0) return AE_BAD_PARAMETER;
  // free_irq comes first: once it returns, no interrupt is running that could still call the
  // handler cleared below.
  free_irq((unsigned int)acpi_sci_irq, (void *)&acpi_sci_handler);
  acpi_sci_handler = nullptr;
  acpi_sci_irq = -1;
  return AE_OK;
}

void acpi_os_wait_events_complete(void) {
  // The interrupt is waited for first, since a handler still running may queue more work; the
  // queues are drained after it. The hotplug queue is not flushed here.
  if (acpi_sci_irq >= 0) synchronize_irq((unsigned int)acpi_sci_irq);
  if (kacpid_wq) flush_workqueue(kacpid_wq);
  if (kacpi_notify_wq) flush_workqueue(kacpi_notify_wq);
}

// ---------------------------------------------------------------------------
// Start-up and shut-down.

static void *gpe0_block, *gpe1_block;

acpi_status acpi_os_initialize(void) {
  struct acpi_table_fadt *f = &acpi_gbl_FADT;
  // Only registers in system memory are mapped; port blocks come back null and need nothing. With
  // these records listed, later accesses find a mapping and need no temporary one.
  acpi_os_map_generic_address(&f->xpm1a_event_block);
  acpi_os_map_generic_address(&f->xpm1b_event_block);
  gpe0_block = acpi_os_map_generic_address(&f->xgpe0_block);
  gpe1_block = acpi_os_map_generic_address(&f->xgpe1_block);
  // The reset register is valid only when the FADT's flag says so; acpi_os_terminate tests the
  // same flag to keep the references balanced.
  if (f->flags & ACPI_FADT_RESET_REGISTER) acpi_os_map_generic_address(&f->reset_register);
  acpi_os_initialized = true;
  return AE_OK;
}

acpi_status acpi_os_initialize_late(void) {
  kacpid_wq = alloc_workqueue("kacpid", 0, 1);
  kacpi_notify_wq = alloc_workqueue("kacpi_notify", 0, 1);
  // Ordered: hotplug items run one at a time, in the order they were queued.
  kacpi_hotplug_wq = alloc_ordered_workqueue("kacpi_hotplug", 0);
  BUG_ON(!kacpid_wq || !kacpi_notify_wq || !kacpi_hotplug_wq);
  acpi_osi_setup_late();
  return AE_OK;
}

acpi_status acpi_os_terminate(void) {
  // The interrupt goes before the workqueues, since its handler could otherwise queue work on a
  // queue already destroyed.
  if (acpi_sci_irq >= 0) acpi_os_remove_interrupt_handler(acpi_gbl_FADT.sci_interrupt, nullptr);
  struct acpi_table_fadt *f = &acpi_gbl_FADT;
  // Each call drops the one reference acpi_os_initialize took, so a mapping that others still use
  // stays.
  acpi_os_unmap_generic_address(&f->xgpe1_block);
  acpi_os_unmap_generic_address(&f->xgpe0_block);
  acpi_os_unmap_generic_address(&f->xpm1b_event_block);
  acpi_os_unmap_generic_address(&f->xpm1a_event_block);
  gpe0_block = gpe1_block = nullptr;
  if (f->flags & ACPI_FADT_RESET_REGISTER) acpi_os_unmap_generic_address(&f->reset_register);
  destroy_workqueue(kacpid_wq);
  destroy_workqueue(kacpi_notify_wq);
  destroy_workqueue(kacpi_hotplug_wq);
  kacpid_wq = kacpi_notify_wq = kacpi_hotplug_wq = nullptr;
  return AE_OK;
}

// The fixed hardware blocks the FADT names, in the I/O-port or memory tree.
static void acpi_request_block(const struct acpi_generic_address *gas, u32 length, const char *name) {
  // An address or length of 0 means the block does not exist. The outcome of the request is not
  // looked at, so a range already taken stays with its holder.
  if (!gas->address || !length) return;
  if (gas->space_id == ACPI_ADR_SPACE_SYSTEM_IO)
    request_region((resource_size_t)gas->address, length, name);
  else if (gas->space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY)
    request_mem_region((resource_size_t)gas->address, length, name);
}

// The FADT's 32-bit block as a generic I/O address when it has no extended one.
static struct acpi_generic_address block_of(const struct acpi_generic_address *x, u32 legacy, u32 fadt_len,
                                            u32 offset) {
  struct acpi_generic_address gas = {};
  // The extended address counts only if the table is long enough to hold all of it and it is not
  // zero. At offset 148, with a 12-byte address structure, the table must have at least 160 bytes;
  // otherwise the 32-bit field is used as an I/O port.
  if (fadt_len >= offset + sizeof(gas) && x->address) return *x;
  gas.space_id = ACPI_ADR_SPACE_SYSTEM_IO;
  gas.address = legacy;
  return gas;
}

static int __init acpi_reserve_resources(void) {
  struct acpi_table_fadt *f = &acpi_gbl_FADT;
  u32 len = f->header.length;
  // Nothing is reserved with ACPI off or with a table too short for the fields read below.
  if (acpi_disabled || len < 116) return 0;
  struct acpi_generic_address b;
  b = block_of(&f->xpm1a_event_block, f->pm1a_event_block, len, 148);
  acpi_request_block(&b, f->pm1_event_length, "ACPI PM1a_EVT_BLK");
  b = block_of(&f->xpm1b_event_block, f->pm1b_event_block, len, 160);
  acpi_request_block(&b, f->pm1_event_length, "ACPI PM1b_EVT_BLK");
  b = block_of(&f->xpm1a_control_block, f->pm1a_control_block, len, 172);
  acpi_request_block(&b, f->pm1_control_length, "ACPI PM1a_CNT_BLK");
  b = block_of(&f->xpm1b_control_block, f->pm1b_control_block, len, 184);
  acpi_request_block(&b, f->pm1_control_length, "ACPI PM1b_CNT_BLK");
  // The timer is reserved only with a length of exactly 4; any other value is taken as no timer.
  if (f->pm_timer_length == 4) {
    b = block_of(&f->xpm_timer_block, f->pm_timer_block, len, 208);
    acpi_request_block(&b, 4, "ACPI PM_TMR");
  }
  b = block_of(&f->xpm2_control_block, f->pm2_control_block, len, 196);
  acpi_request_block(&b, f->pm2_control_length, "ACPI PM2_CNT_BLK");
  // Odd block lengths are invalid.
  if (!(f->gpe0_block_length & 1)) {
    // A GPE block is split into equal halves, status and enable, which is why only an even length
    // makes sense.
    b = block_of(&f->xgpe0_block, f->gpe0_block, len, 220);
    acpi_request_block(&b, f->gpe0_block_length, "ACPI GPE0_BLK");
  }
  if (!(f->gpe1_block_length & 1)) {
    b = block_of(&f->xgpe1_block, f->gpe1_block, len, 232);
    acpi_request_block(&b, f->gpe1_block_length, "ACPI GPE1_BLK");
  }
  return 0;
}
fs_initcall(acpi_reserve_resources);
