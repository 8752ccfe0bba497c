// ACPI OS services: port and memory access, the cached mappings of
// physical memory (early boot mappings until the tables are permanent),
// the root pointer ("acpi_rsdp=", the platform's record, the low-memory
// scan), the clock, delays and the global lock protocol.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/delay.h"
#include "nolvo/init.h"
#include "nolvo/io.h"
#include "nolvo/ioport.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/x86/fixmap.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/x86_init.h"

bool acpi_permanent_mmap;
u64 acpi_rsdp_cmdline;

// ---------------------------------------------------------------------------
// Mappings.

struct acpi_mapping {
  struct list_head list;
  void *virt;
  u64 phys;
  u32 size;
  u32 refcount;
};

static LIST_HEAD(acpi_mappings);
static DEFINE_MUTEX(acpi_mapping_lock);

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
  if (phys + size > 0x100000000ull) {
    printk(KERN_ERR "ACPI: Cannot map memory that high\n");
    return nullptr;
  }
  if (!acpi_permanent_mmap) {
    if (!phys || !size) return nullptr;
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
    u32 length = (u32)(((phys + size + 0xfff) & ~0xfffull) - start);
    void *virt;
    if (page_is_ram((unsigned long)(start >> 12))) {
      // A RAM page is reached through its own kernel address, one page only.
      if (length > 4096) {
        kfree(map);
        goto fail;
      }
      virt = __va(start);
    } else {
      virt = ioremap_cache(start, length);
    }
    if (!virt) {
      kfree(map);
      goto fail;
    }
    map->virt = virt;
    map->phys = start;
    map->size = length;
    map->refcount = 1;
    list_add_tail(&map->list, &acpi_mappings);
  }
found:
  {
    void *ret = (u8 *)map->virt + (phys - map->phys);
    mutex_unlock(&acpi_mapping_lock);
    return ret;
  }
fail:
  mutex_unlock(&acpi_mapping_lock);
  return nullptr;
}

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
  if (--map->refcount == 0) {
    list_del(&map->list);
    if (!page_is_ram((unsigned long)(map->phys >> 12))) iounmap(map->virt);
    kfree(map);
  }
  mutex_unlock(&acpi_mapping_lock);
}

// ---------------------------------------------------------------------------
// Port and memory access.

acpi_status acpi_os_read_port(unsigned long port, u32 *value, u32 width) {
  u32 scratch;
  if (!value) value = &scratch;
  *value = 0;
  if (width <= 8)
    *value = inb((u16)port);
  else if (width <= 16)
    *value = inw((u16)port);
  else
    *value = inl((u16)port);
  return AE_OK;
}

acpi_status acpi_os_write_port(unsigned long port, u32 value, u32 width) {
  if (width <= 8)
    outb((u8)value, (u16)port);
  else if (width <= 16)
    outw((u16)value, (u16)port);
  else
    outl(value, (u16)port);
  return AE_OK;
}

static acpi_status acpi_os_access_memory(u64 phys, u64 *value, u32 width, bool write) {
  u32 size = width / 8;
  void *virt = acpi_os_map_memory(phys, size);
  bool temporary = true;
  if (!virt) return AE_BAD_ADDRESS;
  volatile u8 *p = (volatile u8 *)virt;
  u64 scratch = 0;
  if (!value) value = &scratch;
  switch (width) {
  case 8: if (write) *p = (u8)*value; else *value = (*value & ~0xffull) | *p; break;
  case 16: if (write) *(volatile u16 *)p = (u16)*value; else *value = (*value & ~0xffffull) | *(volatile u16 *)p; break;
  case 32: if (write) *(volatile u32 *)p = (u32)*value; else *value = (*value & ~0xffffffffull) | *(volatile u32 *)p; break;
  case 64:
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
  if (temporary) acpi_os_unmap_memory(virt, size);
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
  if (!value) return -EINVAL;
  u64 address;
  if (kstrtoull(value, 16, &address)) return -EINVAL;
  acpi_rsdp_cmdline = address;
  return 0;
}
early_param("acpi_rsdp", acpi_rsdp_setup);

u64 acpi_os_get_root_pointer(void) {
  if (acpi_rsdp_cmdline) {
    if (x86_setup_hooks.acpi_root_pointer_set) x86_setup_hooks.acpi_root_pointer_set(acpi_rsdp_cmdline);
    return acpi_rsdp_cmdline;
  }
  u64 address = x86_setup_hooks.acpi_root_pointer_get ? x86_setup_hooks.acpi_root_pointer_get() : 0;
  if (address) return address;
  return acpi_find_root_pointer();
}

