// Crash-dump information for a crash kernel: the information text and its
// ELF note, the per-processor register notes, and the "crashkernel=" sizes
// the boot reservation asks for.
#include "nolvo/kernel.h"
#include "nolvo/crash_core.h"
#include "nolvo/cmdline.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/kexec.h"
#include "nolvo/ioport.h"
#include "nolvo/mm.h"
#include "nolvo/mutex.h"
#include "nolvo/slab.h"
#include "nolvo/gfp.h"
#include "nolvo/mm_types.h"
#include "nolvo/mmzone.h"
#include "nolvo/page-flags.h"
#include "nolvo/printk_ringbuffer.h"
#include "nolvo/setup.h"
#include "nolvo/utsname.h"
#include "nolvo/vmalloc.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/ptrace.h"

// The dead kernel's core header when this kernel is the crash-dump kernel
// ("elfcorehdr=[size@]address"); all ones on a normal boot.
unsigned long long elfcorehdr_addr = ~0ull;
EXPORT_SYMBOL(elfcorehdr_addr);
unsigned long long elfcorehdr_size;

int elfcorehdr_parse(const char *arg) {
  if (!arg) return -EINVAL;
  char *end;
  unsigned long long v = memparse(arg, &end);
  if (end == arg) return -EINVAL;
  if (*end == '@') {
    const char *addr = end + 1;
    unsigned long long a = memparse(addr, &end);
    if (end == addr) return -EINVAL;
    elfcorehdr_size = v;
    v = a;
  }
  elfcorehdr_addr = v;
  return 0;
}
static int __init setup_elfcorehdr(char *arg) { return elfcorehdr_parse(arg); }
early_param("elfcorehdr", setup_elfcorehdr);

// ---- ELF notes ------------------------------------------------------------------------------------

struct elf_note_header {
  u32 namesz, descsz, type;
};
static_assert(sizeof(elf_note_header) == 12);

// Writes one note (header, name padded to 4, data padded to 4) at `buf`;
// returns the word after it.
static u32 *elf_note_append(u32 *buf, const char *name, u32 type, const void *data, size_t data_len) {
  size_t name_len = strlen(name) + 1;
  struct elf_note_header h = {(u32)name_len, (u32)data_len, type};
  memcpy(buf, &h, sizeof(h));
  u8 *p = (u8 *)buf + sizeof(h);
  memset(p, 0, ALIGN_UP(name_len, 4));
  memcpy(p, name, name_len);
  p += ALIGN_UP(name_len, 4);
  memset(p, 0, ALIGN_UP(data_len, 4));
  memcpy(p, data, data_len);
  p += ALIGN_UP(data_len, 4);
  return (u32 *)p;
}

// The end of a note list: a header of three zero words.
static void elf_note_final(u32 *buf) { memset(buf, 0, sizeof(struct elf_note_header)); }

// ---- The information text -------------------------------------------------------------------------

static char vmcoreinfo_data[VMCOREINFO_BYTES] __aligned(4);
static size_t vmcoreinfo_size;
// Header, "VMCOREINFO" padded to 12, the text, and the end note.
static u8 vmcoreinfo_note[VMCOREINFO_NOTE_SIZE] __aligned(4);
static_assert(VMCOREINFO_NOTE_SIZE == 12 + 12 + VMCOREINFO_BYTES + 12);

// The text lines go to; the safe copy in a loaded crash image's control
// page once the crash time is added.
static char *vmcoreinfo_buf = vmcoreinfo_data;
static char *vmcoreinfo_safe_copy;

void vmcoreinfo_append(const char *fmt, ...) {
  char line[80];
  va_list args;
  va_start(args, fmt);
  int n = vscnprintf(line, sizeof(line), fmt, args);
  va_end(args);
  size_t len = (size_t)n;
  if (len > VMCOREINFO_BYTES - vmcoreinfo_size) len = VMCOREINFO_BYTES - vmcoreinfo_size;
  memcpy(vmcoreinfo_buf + vmcoreinfo_size, line, len);
  vmcoreinfo_size += len;
}

void vmcoreinfo_note_update(void) {
  u32 *buf = (u32 *)vmcoreinfo_note;
  if (!vmcoreinfo_size) return;
  buf = elf_note_append(buf, "VMCOREINFO", 0, vmcoreinfo_buf, vmcoreinfo_size);
  elf_note_final(buf);
}

const char *vmcoreinfo_text(size_t *len) {
  *len = vmcoreinfo_size;
  return vmcoreinfo_buf;
}

void vmcoreinfo_set_safe_copy(void *copy) {
  if (copy) memcpy(copy, vmcoreinfo_data, VMCOREINFO_BYTES);
  vmcoreinfo_safe_copy = (char *)copy;
  if (!copy) vmcoreinfo_buf = vmcoreinfo_data;
}

// On the crash path: the text a loaded crash kernel finds is the copy
// kept beside its image, with the time of the crash added.
void vmcoreinfo_save_crash_time(void) {
  if (vmcoreinfo_safe_copy) vmcoreinfo_buf = vmcoreinfo_safe_copy;
  vmcoreinfo_append("CRASHTIME=%lld\n", (long long)ktime_get_real_seconds());
  vmcoreinfo_note_update();
}

void vmcoreinfo_reset_for_test(void) {
  vmcoreinfo_size = 0;
  vmcoreinfo_buf = vmcoreinfo_data;
  memset(vmcoreinfo_data, 0, sizeof(vmcoreinfo_data));
  memset(vmcoreinfo_note, 0, sizeof(vmcoreinfo_note));
}

extern "C" const char __start_notes[], __stop_notes[], _stext[];

// The hex text of the image's own "GNU" build-id note (type 3), or false.
static bool vmcoreinfo_build_id(char *hex, size_t hex_size) {
  const u8 *p = (const u8 *)__start_notes, *end = (const u8 *)__stop_notes;
  while (p + sizeof(elf_note_header) <= end) {
    struct elf_note_header h;
    memcpy(&h, p, sizeof(h));
    const u8 *name = p + sizeof(h), *desc = name + ALIGN_UP(h.namesz, 4u);
    if (desc > end || h.descsz > (size_t)(end - desc)) break;
    if (h.type == 3 && h.namesz == 4 && !memcmp(name, "GNU", 4)) {
      if (h.descsz > 20) {
        pr_warn("Build ID is too large to include in vmcoreinfo: %u > %u\n", h.descsz, 20u);
        return false;
      }
      for (u32 i = 0; i < h.descsz && 2 * i + 2 < hex_size; i++) snprintf(hex + 2 * i, 3, "%02x", desc[i]);
      return true;
    }
    p = desc + ALIGN_UP(h.descsz, 4u);
  }
  return false;
}

// The online memory nodes as a dump reader reads them (the bits of a node
// mask): one node, node 0.
struct node_mask {
  unsigned long bits[1];
};
static const struct node_mask node_online_map = {{1ul}};

// Builds the text once: release, build identifier, page size, and the
// symbols, sizes and field offsets a dump reader walks memory with.
static int vmcoreinfo_init(void) {
  vmcoreinfo_append("OSRELEASE=%s\n", UTS_RELEASE);
  char build_id[41] = "";
  if (vmcoreinfo_build_id(build_id, sizeof(build_id))) vmcoreinfo_append("BUILD-ID=%s\n", build_id);
  vmcoreinfo_append("PAGESIZE=%ld\n", (long)PAGE_SIZE);
  auto symbol = [](const char *name, const void *addr) {
    vmcoreinfo_append("SYMBOL(%s)=%lx\n", name, (unsigned long)addr);
  };
  symbol("init_uts_ns", &init_uts_ns);
  symbol("node_online_map", &node_online_map);
  symbol("swapper_pg_dir", swapper_pg_dir);
  symbol("_stext", _stext);
  symbol("vmap_area_list", vmap_area_list_head());
  symbol("mem_map", mem_map);
  symbol("contig_page_data", &contig_page_data);
  auto size = [](const char *name, unsigned long n) { vmcoreinfo_append("SIZE(%s)=%lu\n", name, n); };
  size("page", sizeof(struct page));
  size("pglist_data", sizeof(struct pglist_data));
  size("zone", sizeof(struct zone));
  size("free_area", sizeof(struct free_area));
  size("list_head", sizeof(struct list_head));
  size("nodemask_t", sizeof(struct node_mask));
  auto offset = [](const char *rec, const char *field, unsigned long n) {
    vmcoreinfo_append("OFFSET(%s.%s)=%lu\n", rec, field, n);
  };
#define VMCOREINFO_OFFSET(rec, field, member) offset(#rec, #field, __builtin_offsetof(struct rec, member))
  VMCOREINFO_OFFSET(page, flags, flags);
  VMCOREINFO_OFFSET(page, _refcount, _refcount);
  VMCOREINFO_OFFSET(page, mapping, mapping);
  VMCOREINFO_OFFSET(page, lru, lru);
  VMCOREINFO_OFFSET(page, _mapcount, _mapcount);
  VMCOREINFO_OFFSET(page, private, private_data);
  VMCOREINFO_OFFSET(page, compound_dtor, compound_dtor);
  VMCOREINFO_OFFSET(page, compound_order, compound_order);
  VMCOREINFO_OFFSET(page, compound_head, compound_head);
  VMCOREINFO_OFFSET(pglist_data, node_zones, node_zones);
  VMCOREINFO_OFFSET(pglist_data, nr_zones, nr_zones);
  VMCOREINFO_OFFSET(pglist_data, node_mem_map, node_mem_map);
  VMCOREINFO_OFFSET(pglist_data, node_start_pfn, node_start_pfn);
  VMCOREINFO_OFFSET(pglist_data, node_spanned_pages, node_spanned_pages);
  VMCOREINFO_OFFSET(pglist_data, node_id, node_id);
  VMCOREINFO_OFFSET(zone, free_area, free_area);
  VMCOREINFO_OFFSET(zone, vm_stat, vm_stat);
  VMCOREINFO_OFFSET(zone, spanned_pages, spanned_pages);
  VMCOREINFO_OFFSET(free_area, free_list, free_list);
  VMCOREINFO_OFFSET(list_head, next, next);
  VMCOREINFO_OFFSET(list_head, prev, prev);
  VMCOREINFO_OFFSET(vmap_area, va_start, va_start);
  VMCOREINFO_OFFSET(vmap_area, list, list);
#undef VMCOREINFO_OFFSET
  auto length = [](const char *name, unsigned long n) { vmcoreinfo_append("LENGTH(%s)=%lu\n", name, n); };
  length("zone.free_area", MAX_ORDER);
  log_buf_vmcoreinfo_describe();
  length("free_area.free_list", MIGRATE_TYPES);
  auto number = [](const char *name, long n) { vmcoreinfo_append("NUMBER(%s)=%ld\n", name, n); };
  number("NR_FREE_PAGES", NR_FREE_PAGES);
  number("PG_lru", PG_lru);
  number("PG_private", PG_private);
  number("PG_swapcache", PG_swapcache);
  number("PG_swapbacked", PG_swapbacked);
  number("PG_slab", PG_slab);
  number("PG_head_mask", (long)PG_head_mask);
  number("PAGE_BUDDY_MAPCOUNT_VALUE", PAGE_BUDDY_MAPCOUNT_VALUE);
  vmcoreinfo_note_update();
  return 0;
}
subsys_initcall(vmcoreinfo_init);

phys_addr_t paddr_vmcoreinfo_note(void) { return (phys_addr_t)__pa(vmcoreinfo_note); }
EXPORT_SYMBOL(paddr_vmcoreinfo_note);
const void *vmcoreinfo_note_block(void) { return vmcoreinfo_note; }

// ---- Processor notes ------------------------------------------------------------------------------

// The i386 core-dump status record: the process id at 24, the 17 registers
// at 72 in saved_regs order, and the floating-point-valid word.
struct elf_prstatus32 {
  u8 head[24];
  s32 pid, ppid, pgrp, sid;
  u8 times[32];
  u32 regs[17];
  s32 fpvalid;
};
static_assert(sizeof(elf_prstatus32) == 144);
static_assert(__builtin_offsetof(elf_prstatus32, pid) == 24);
static_assert(__builtin_offsetof(elf_prstatus32, regs) == 72);
static_assert(sizeof(saved_regs) == sizeof(((elf_prstatus32 *)nullptr)->regs));

struct crash_note_block {
  u8 bytes[CRASH_NOTES_BYTES];
} __aligned(256);
static_assert(CRASH_NOTES_BYTES == 12 + 8 + sizeof(elf_prstatus32) + 12);
static crash_note_block crash_notes[CRASH_NOTE_CPUS];

void crash_save_cpu_note(const struct saved_regs *regs, unsigned int cpu) {
  if (cpu >= CRASH_NOTE_CPUS) return;
  struct elf_prstatus32 status;
  memset(&status, 0, sizeof(status));
  status.pid = current_task ? current_task->pid : 0;
  memcpy(status.regs, regs, sizeof(status.regs));
  // A trap frame's segment slots hold a 16-bit selector; the upper half of
  // the word is whatever the push left there.  The record widens each
  // selector to 32 bits and keeps gs as 0.
  static constexpr unsigned int segment_slots[] = {7, 8, 9, 13, 16};  // ds, es, fs, cs, ss
  for (unsigned int i : segment_slots) status.regs[i] &= 0xffff;
  status.regs[10] = 0;
  u32 *buf = (u32 *)crash_notes[cpu].bytes;
  buf = elf_note_append(buf, "CORE", 1, &status, sizeof(status));
  elf_note_final(buf);
}

const void *crash_notes_block(unsigned int cpu) { return cpu < CRASH_NOTE_CPUS ? crash_notes[cpu].bytes : nullptr; }

// ---- "crashkernel=" -------------------------------------------------------------------------------

// The last "crashkernel=" word whose text ends with `suffix` (or, with no
// suffix, with neither ",high" nor ",low"); its text in *start, *end.
static bool crash_word_find(const char *cmdline, const char *suffix, const char **start, const char **end) {
  static const char key[] = "crashkernel=";
  bool found = false;
  for (const char *p = cmdline; (p = strstr(p, key)); p += sizeof(key) - 1) {
    if (p != cmdline && p[-1] != ' ') continue;
    const char *s = p + sizeof(key) - 1, *e = s;
    while (*e && *e != ' ') e++;
    auto ends_with = [&](const char *x) {
      size_t n = strlen(x);
      return (size_t)(e - s) >= n && !memcmp(e - n, x, n);
    };
    bool take = suffix ? ends_with(suffix) : !ends_with(",high") && !ends_with(",low");
    if (take) {
      *start = s;
      *end = e;
      found = true;
    }
  }
  return found;
}

// A memory value; false when no digit stood at *p.
static bool crash_value(const char **p, unsigned long long *v) {
  char *next;
  *v = memparse(*p, &next);
  if (next == *p) return false;
  *p = next;
  return true;
}

static int crash_ranges_parse(const char *p, const char *end, unsigned long long ram, unsigned long long *size,
                              unsigned long long *base) {
  while (p < end) {
    unsigned long long start, stop, sz;
    if (!crash_value(&p, &start)) {
      pr_warn("crashkernel: Memory value expected\n");
      return -EINVAL;
    }
    if (*p != '-') {
      pr_warn("crashkernel: '-' expected\n");
      return -EINVAL;
    }
    p++;
    if (*p == ':') {
      stop = ~0ull;
    } else {
      if (!crash_value(&p, &stop)) {
        pr_warn("crashkernel: Memory value expected\n");
        return -EINVAL;
      }
      if (stop <= start) {
        pr_warn("crashkernel: end <= start\n");
        return -EINVAL;
      }
    }
    if (*p != ':') {
      pr_warn("crashkernel: ':' expected\n");
      return -EINVAL;
    }
    p++;
    if (!crash_value(&p, &sz)) {
      pr_warn("Memory value expected\n");
      return -EINVAL;
    }
    if (sz >= ram) {
      pr_warn("crashkernel: invalid size\n");
      return -EINVAL;
    }
    if (ram >= start && ram < stop) {
      *size = sz;
      break;
    }
    if (*p != ',') break;
    p++;
  }
  if (!*size) {
    pr_info("crashkernel size resulted in zero bytes\n");
    return 0;
  }
  while (p < end && *p != '@') p++;
  if (p < end) {
    p++;
    if (!crash_value(&p, base)) {
      pr_warn("Memory value expected after '@'\n");
      return -EINVAL;
    }
  }
  return 0;
}

int crash_size_spec_parse(const char *cmdline, unsigned long long ram, unsigned long long *size,
                          unsigned long long *base, const char *suffix) {
  *size = 0;
  *base = 0;
  const char *p = cmdline, *end = cmdline;
  if (!crash_word_find(cmdline, suffix, &p, &end)) return -EINVAL;
  if (suffix) {
    if (!crash_value(&p, size)) {
      pr_warn("crashkernel: memory value expected\n");
      return -EINVAL;
    }
    size_t n = strlen(suffix);
    if (p + n != end || memcmp(p, suffix, n)) {
      pr_warn("crashkernel: unrecognized char: %c\n", *p);
      return -EINVAL;
    }
    return 0;
  }
  for (const char *c = p; c < end; c++)
    if (*c == ':') return crash_ranges_parse(p, end, ram, size, base);
  if (!crash_value(&p, size)) {
    pr_warn("crashkernel: memory value expected\n");
    return -EINVAL;
  }
  if (p < end && *p == '@') {
    p++;
    crash_value(&p, base);
  }
  if (p < end) {
    pr_warn("crashkernel: unrecognized char: %c\n", *p);
    return -EINVAL;
  }
  return 0;
}

int parse_crashkernel(const char *cmdline, unsigned long long ram, unsigned long long *size,
                      unsigned long long *base) {
  return crash_size_spec_parse(cmdline, ram, size, base, nullptr);
}
int parse_crashkernel_high(const char *cmdline, unsigned long long ram, unsigned long long *size,
                           unsigned long long *base) {
  return crash_size_spec_parse(cmdline, ram, size, base, ",high");
}
int parse_crashkernel_low(const char *cmdline, unsigned long long ram, unsigned long long *size,
                          unsigned long long *base) {
  return crash_size_spec_parse(cmdline, ram, size, base, ",low");
}

// ---- The crash region ----------------------------------------------------------------------------

struct resource crash_region = {0, 0, "Crash kernel", IORESOURCE_BUSY | IORESOURCE_SYSTEM_RAM, IORES_DESC_CRASH_KERNEL,
                                nullptr, nullptr, nullptr};
DEFINE_MUTEX(image_load_mutex);

size_t crash_region_size(void) {
  struct mutex_guard guard(&image_load_mutex);
  return crash_region.end != crash_region.start ? (size_t)(crash_region.end - crash_region.start + 1) : 0;
}

// Gives the tail of the region from `new_size` on back to the page
// allocator and enters it in the memory map as ordinary RAM.
int crash_region_shrink(unsigned long new_size) {
  struct mutex_guard guard(&image_load_mutex);
  if (kexec_crash_loaded()) return -ENOENT;
  if (!crash_region.end) return new_size ? -EINVAL : 0;
  unsigned long old_size = (unsigned long)(crash_region.end - crash_region.start + 1);
  if (new_size >= old_size) return new_size == old_size ? 0 : -EINVAL;
  struct resource *ram = (struct resource *)kzalloc(sizeof(*ram), GFP_KERNEL);
  if (!ram) return -ENOMEM;
  phys_addr_t end = crash_region.start + ALIGN_UP((phys_addr_t)new_size, (phys_addr_t)PAGE_SIZE);
  reserved_range_release(__va(end), __va(crash_region.end + 1), -1, nullptr);
  if (end == crash_region.start) release_resource(&crash_region);
  ram->start = end;
  ram->end = crash_region.end;
  ram->name = "System RAM";
  ram->flags = IORESOURCE_BUSY | IORESOURCE_SYSTEM_RAM;
  crash_region.end = end - 1;
  insert_resource(&iomem_resource, ram);
  return 0;
}
