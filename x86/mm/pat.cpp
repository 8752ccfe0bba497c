// The page attribute table and the memory-type registry: programming the
// PAT register, deriving the cache-mode translation from it, and keeping
// every physical range mapped with one memory type only.  RAM pages carry
// their type in two page-flag bits; other ranges live in an interval tree
// of reservations.
#include "nolvo/kernel.h"
#include "nolvo/debugfs.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/interval_tree_generic.h"
#include "nolvo/io.h"
#include "nolvo/ioport.h"
#include "nolvo/mm.h"
#include "nolvo/mm_types.h"
#include "nolvo/page-flags.h"
#include "nolvo/sched.h"
#include "nolvo/setup.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/user_pages.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/e820.h"
#include "nolvo/x86/kdebugfs.h"
#include "nolvo/x86/mtrr.h"
#include "nolvo/x86/pat.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/x86_init.h"
#include "../kernel/cpu/probe.h"

// Boot code calls x86_pat_init on the boot processor first, which programs the register and fills
// the cache-mode tables; later calls only write the register on other processors.
// x86_init_cache_modes fills the tables from the current register when that did not happen. After
// that, mapping code passes through memtype_reserve and memtype_free, which send RAM to the page
// flags and everything else to the tree. The I/O and frame-mapping functions at the end wrap this
// pair: they reserve first, compare the granted type with the wanted one, and undo the reservation
// on refusal. While pat_enabled is false, reservations succeed without being recorded.
#define MSR_IA32_CR_PAT 0x277

bool pat_enabled;
// A one-way latch: once set, x86_pat_init returns at its first line on every processor.
static bool pat_disabled;
// Separates the boot processor's call of x86_pat_init from the later ones and closes the window
// for x86_pat_disable.
static bool pat_bp_initialized;
static bool pat_cm_initialized;
bool pat_debug_enable;

#define dprintk(...)                             \
  do {                                           \
    if (pat_debug_enable) pr_info(__VA_ARGS__);  \
  } while (0)

// The memory-type encodings of the PAT entries.
enum : u8 { PAT_UC = 0, PAT_WC = 1, PAT_WT = 4, PAT_WP = 5, PAT_WB = 6, PAT_UC_MINUS = 7 };

// Entry 0 goes in the lowest byte. With p0 = PAT_WB (6) and p1 = PAT_WC (1) the low 16 bits are
// 0x0106.
static constexpr u64 pat_value(u8 p0, u8 p1, u8 p2, u8 p3, u8 p4, u8 p5, u8 p6, u8 p7) {
  // Each byte is widened to u64 before the shift; a u8 would promote to int, where shifts of 32
  // and more are undefined.
  return (u64)p0 | (u64)p1 << 8 | (u64)p2 << 16 | (u64)p3 << 24 | (u64)p4 << 32 | (u64)p5 << 40 |
         (u64)p6 << 48 | (u64)p7 << 56;
}
static_assert(pat_value(PAT_WB, PAT_WC, PAT_UC_MINUS, PAT_UC, PAT_WB, PAT_WP, PAT_UC_MINUS, PAT_WT) ==
              0x0407050600070106ULL);

void x86_pat_disable(const char *reason) {
  if (pat_disabled) return;
  // By now the register and tables may be in use, so the request is refused with a warning and the
  // state stays as it is.
  if (pat_bp_initialized) {
    WARN_ONCE(1, "x86/PAT: PAT cannot be disabled after initialization\n");
    return;
  }
  pat_disabled = true;
  pr_info("x86/PAT: %s\n", reason);
}

// Has an effect only when parsed before the first x86_pat_init; later, x86_pat_disable merely
// warns.
static int __init nopat(char *) {
  x86_pat_disable("PAT support disabled via boot option.");
  return 0;
}
early_param("nopat", nopat);

static int __init pat_debug_setup(char *) {
  pat_debug_enable = true;
  return 0;
}
early_param("debugpat", pat_debug_setup);

// The cache mode of one PAT entry's encoding; reserved encodings read as WB.
static enum page_cache_mode pat_get_cache_mode(u8 encoding, char *name) {
  enum page_cache_mode mode;
  const char *s;
  switch (encoding) {
    case PAT_UC: mode = _PAGE_CACHE_MODE_UC, s = "UC  "; break;
    case PAT_WC: mode = _PAGE_CACHE_MODE_WC, s = "WC  "; break;
    case PAT_WT: mode = _PAGE_CACHE_MODE_WT, s = "WT  "; break;
    case PAT_WP: mode = _PAGE_CACHE_MODE_WP, s = "WP  "; break;
    case PAT_UC_MINUS: mode = _PAGE_CACHE_MODE_UC_MINUS, s = "UC- "; break;
    default: mode = _PAGE_CACHE_MODE_WB, s = "WB  "; break;
  }
  // Copies four characters without a terminator, so the caller must provide the room and end the
  // string itself.
  memcpy(name, s, 4);
  return mode;
}

void x86_pat_init_cache_modes(u64 pat) {
  char line[8 * 4 + 1];
  WARN_ON_ONCE(pat_cm_initialized);
  // From the top down, so that a mode listed twice keeps its lower index.
  for (int i = 7; i >= 0; i--) {
    // In the full layout UC- sits at entries 6 and 2. Entry 6 is stored first and entry 2 then
    // replaces it in the mode-to-bits table, so UC- is encoded as PCD alone. The bits-to-mode
    // table keeps both entries.
    enum page_cache_mode mode = pat_get_cache_mode((u8)(pat >> (i * 8)), &line[i * 4]);
    x86_set_cachemode_entry((unsigned int)i, mode);
  }
  line[32] = 0;
  pr_info("x86/PAT: Configuration [0-7]: %s\n", line);
  pat_cm_initialized = true;
}

void x86_init_cache_modes(void) {
  // Nothing to do when x86_pat_init already built the tables; otherwise they are derived from the
  // register as it stands, without writing it.
  if (pat_cm_initialized) return;
  u64 pat = 0;
  if (boot_cpu_has(X86_FEATURE_PAT)) probe_msr_read(MSR_IA32_CR_PAT, &pat);
  // Without a usable PAT register the processor works with its reset value.
  if (!pat) pat = pat_value(PAT_WB, PAT_WT, PAT_UC_MINUS, PAT_UC, PAT_WB, PAT_WT, PAT_UC_MINUS, PAT_UC);
  x86_pat_init_cache_modes(pat);
}

u64 x86_pat_value(const struct cpu_data *c) {
  // Older Intel parts lose the upper four entries to an erratum: they
  // repeat the lower half, which keeps WB, WC, UC- and UC.
  if (c->vendor == X86_VENDOR_INTEL && ((c->family == 6 && c->model < 14) || (c->family == 15 && c->model < 7)))
    return pat_value(PAT_WB, PAT_WC, PAT_UC_MINUS, PAT_UC, PAT_WB, PAT_WC, PAT_UC_MINUS, PAT_UC);
  // All six modes have an entry here. In the shorter layout above WT and WP have none, so their
  // defaults in cachemode2pte_tbl remain and both are mapped as UC-.
  return pat_value(PAT_WB, PAT_WC, PAT_UC_MINUS, PAT_UC, PAT_WB, PAT_WP, PAT_UC_MINUS, PAT_WT);
}

void x86_pat_init(void) {
  if (pat_disabled) return;
  u64 pat = x86_pat_value(&boot_cpu_data);

  if (!pat_bp_initialized) {
    u64 cur = 0;
    if (!boot_cpu_has(X86_FEATURE_PAT)) {
      x86_pat_disable("PAT not supported by the CPU.");
    } else if (probe_msr_read(MSR_IA32_CR_PAT, &cur), !cur) {
      x86_pat_disable("PAT support disabled by the firmware.");
    } else {
      // The register is written before pat_enabled is set and the tables are filled, so no new
      // encoding is handed out while the register still holds the old layout.
      probe_msr_write(MSR_IA32_CR_PAT, pat);
      pat_enabled = true;
      x86_pat_init_cache_modes(pat);
    }
    // Set last, because x86_pat_disable in the branches above would otherwise refuse. If one of
    // them ran, later processors leave at the pat_disabled test.
    pat_bp_initialized = true;
    return;
  }
  // Reached only when the boot processor enabled PAT. The page-table bits already follow the new
  // layout, so a processor that cannot interpret them must not go on.
  if (!boot_cpu_has(X86_FEATURE_PAT)) panic("x86/PAT: PAT enabled, but not supported by secondary CPU\n");
  probe_msr_write(MSR_IA32_CR_PAT, pat);
}

// Returns the former value so that a caller can restore it. Only the flag changes, not the
// register, tables or tree. A range reserved while it is on must also be freed while it is on, or
// its record stays.
bool x86_pat_state_set(bool enabled) {
  bool old = pat_enabled;
  pat_enabled = enabled;
  return old;
}

// ---- RAM page types ------------------------------------------------------------

#define PAT_PG_WC (1UL << PG_arch_1)
#define PAT_PG_UC_MINUS (1UL << PG_uncached)
// Serves as the mask and also as the value for WT: no bit is WB, PG_arch_1 alone WC, PG_uncached
// alone UC-, and both WT.
#define PAT_PG_MASK (PAT_PG_WC | PAT_PG_UC_MINUS)

// The recorded mode of a RAM page; WB when none is recorded.
static enum page_cache_mode page_memtype(const struct page *pg) {
  // One load supplies both bits, so a concurrent change cannot be seen half done and read as a
  // third type.
  unsigned long bits = READ_ONCE(pg->flags) & PAT_PG_MASK;
  if (bits == PAT_PG_WC) return _PAGE_CACHE_MODE_WC;
  if (bits == PAT_PG_UC_MINUS) return _PAGE_CACHE_MODE_UC_MINUS;
  if (bits == PAT_PG_MASK) return _PAGE_CACHE_MODE_WT;
  return _PAGE_CACHE_MODE_WB;
}

static void set_page_memtype(struct page *pg, enum page_cache_mode mode) {
  unsigned long bits;
  switch (mode) {
    case _PAGE_CACHE_MODE_WC: bits = PAT_PG_WC; break;
    case _PAGE_CACHE_MODE_UC_MINUS: bits = PAT_PG_UC_MINUS; break;
    case _PAGE_CACHE_MODE_WT: bits = PAT_PG_MASK; break;
    default: bits = 0; break;
  }
  // Other flag bits change under us: swap the two bits in one step.
  unsigned long old = READ_ONCE(pg->flags), seen;
  for (;;) {
    unsigned long nv = (old & ~PAT_PG_MASK) | bits;
    // cmpxchg returns the value it found. If that differs from old, another flag changed
    // meanwhile, and the loop recomputes from the found value so that the other change is kept.
    seen = cmpxchg(&pg->flags, old, nv);
    if (seen == old) break;
    old = seen;
  }
}

// WB leaves no bits, so a page reserved as WB counts as untracked and can be reserved again, while
// a WC, UC- or WT page must be freed first.
static inline bool page_tracked(const struct page *pg) { return READ_ONCE(pg->flags) & PAT_PG_MASK; }

struct ram_walk {
  bool ram, not_ram;
  // The first frame not yet covered by a RAM piece; a piece that starts beyond it reveals a hole.
  unsigned long next;
};

static int ram_piece(unsigned long pfn, unsigned long nr, void *arg) {
  auto *w = (struct ram_walk *)arg;
  if (pfn > w->next) w->not_ram = true;
  w->ram = true;
  w->next = pfn + nr;
  // Once a hole and RAM have both been seen the answer is fixed at mixed, so a nonzero result ends
  // the walk.
  return w->not_ram ? 1 : 0;
}

// 1 when [start, end) is all RAM, 0 when none of it is, -1 when mixed.
// The first MiB never counts as RAM here.
int x86_pat_range_is_ram(u64 start, u64 end) {
  unsigned long start_pfn = (unsigned long)(start >> 12);
  unsigned long end_pfn = (unsigned long)((end + 4095) >> 12);
  // Frame 256 is 1 MiB. For [0x80000, 0x180000) only frames 0x100 to 0x17f are judged; a range
  // wholly below 1 MiB gives 0.
  if (start_pfn < 256) start_pfn = 256;
  if (start_pfn >= end_pfn) return 0;
  struct ram_walk w = {false, false, start_pfn};
  walk_system_ram_pages(start_pfn, end_pfn - start_pfn, &w, ram_piece);
  // Finds a hole at the end, which ram_piece cannot see. For frames 0x100 to 0x1ff with one piece
  // of 0x80 frames, next stops at 0x180, below 0x200, and the result is -1.
  if (w.ram && !w.not_ram && w.next < end_pfn) w.not_ram = true;
  if (w.ram && w.not_ram) return -1;
  return w.ram ? 1 : 0;
}

static int reserve_ram_pages_type(u64 start, u64 end, enum page_cache_mode req, enum page_cache_mode *new_type) {
  // The two page bits have no state left for WP, so it is refused and UC- is handed back as a
  // hint.
  if (req == _PAGE_CACHE_MODE_WP) {
    if (new_type) *new_type = _PAGE_CACHE_MODE_UC_MINUS;
    return -EINVAL;
  }
  if (req == _PAGE_CACHE_MODE_UC) {
    // A RAM page has no plain UC state: UC- is the nearest.
    WARN_ON_ONCE(1);
    req = _PAGE_CACHE_MODE_UC_MINUS;
  }
  // All pages are checked before the first one is marked, so a refusal leaves every page as it
  // was. A tracked page is refused even when its type equals the request, because the bits hold no
  // count of users.
  for (u64 pfn = start >> 12; pfn < (end + 4095) >> 12; pfn++) {
    struct page *pg = pfn_to_page((unsigned long)pfn);
    if (page_tracked(pg)) {
      enum page_cache_mode cur = page_memtype(pg);
      pr_info("x86/PAT: reserve_ram_pages_type failed [mem %#010llx-%#010llx], track 0x%x, req 0x%x\n",
              (unsigned long long)start, (unsigned long long)(end - 1), (unsigned int)cur, (unsigned int)req);
      if (new_type) *new_type = cur;
      return -EBUSY;
    }
  }
  if (new_type) *new_type = req;
  for (u64 pfn = start >> 12; pfn < (end + 4095) >> 12; pfn++)
    set_page_memtype(pfn_to_page((unsigned long)pfn), req);
  return 0;
}

static void free_ram_pages_type(u64 start, u64 end) {
  for (u64 pfn = start >> 12; pfn < (end + 4095) >> 12; pfn++)
    set_page_memtype(pfn_to_page((unsigned long)pfn), _PAGE_CACHE_MODE_WB);
}

// ---- reservations of device ranges -------------------------------------------------

struct memtype {
  u64 start, end;  // end exclusive
  // The largest closed end in the subtree below this node, which lets a search skip subtrees that
  // end before the wanted range.
  u64 subtree_max_end;
  struct rb_tree_node node;
  enum page_cache_mode type;
};

// The tree keeps closed intervals [start, end - 1].
struct memtype_traits {
  using record = struct memtype;
  using value = u64;
  static struct rb_tree_node *node(record *m) { return &m->node; }
  static record *entry(struct rb_tree_node *n) { return container_of(n, struct memtype, node); }
  static value start(const record *m) { return m->start; }
  // With closed ends, neighbours do not overlap: [0x1000, 0x2000) ends at 0x1fff, below the 0x2000
  // where the next one starts.
  static value own(const record *m) { return m->end - 1; }
  static value &aug(record *m) { return m->subtree_max_end; }
};
using memtype_tree = interval_tree_of<memtype_traits>;

static struct rb_tree_root_cached memtype_rbroot;

// The range must not be empty, since end - 1 would then lie before start.
static struct memtype *memtype_first(u64 start, u64 end) { return memtype_tree::iter_first(&memtype_rbroot, start, end - 1); }
static struct memtype *memtype_next(struct memtype *m, u64 start, u64 end) {
  return memtype_tree::iter_next(m, start, end - 1);
}

// The legacy ISA window is never recorded; the platform decides what it spans.
static inline bool pat_range_untracked(u64 start, u64 end) { return x86_platform.pat_range_untracked(start, end); }

// Checks a new reservation against the overlapping ones and takes their
// type when the caller accepts any (`ret` set); -16 on a conflict.
static int memtype_check_insert(struct memtype *entry, enum page_cache_mode *ret) {
  struct memtype *first = memtype_first(entry->start, entry->end);
  if (first) {
    enum page_cache_mode existing = first->type, bad = entry->type;
    bool ok = true;
    // Without `ret` the caller cannot learn of another type, so the types must match exactly. With
    // it, a UC- request over an existing WC range becomes WC.
    if (!ret && entry->type != existing) ok = false;
    // Existing ranges may also disagree among themselves. If [0x1000, 0x2000) is WC and [0x2000,
    // 0x3000) is UC-, a request for [0x1000, 0x3000) fails even with `ret` set.
    for (struct memtype *m = first; ok && m; m = memtype_next(m, entry->start, entry->end)) {
      dprintk("x86/PAT: Overlap at 0x%llx-0x%llx\n", (unsigned long long)m->start, (unsigned long long)m->end);
      if (m->type != existing) {
        ok = false;
        bad = existing;
        existing = m->type;
      }
    }
    if (!ok) {
      pr_info("x86/PAT: %s:%d conflicting memory types %llx-%llx %s<->%s\n", current_task->comm,
              current_task->pid, (unsigned long long)entry->start, (unsigned long long)entry->end,
              cache_mode_name(bad), cache_mode_name(existing));
      return -EBUSY;
    }
    if (ret) {
      entry->type = existing;
      *ret = existing;
    }
  }
  // An equal range is inserted as a node of its own, so a range reserved twice must be freed
  // twice.
  memtype_tree::insert(entry, &memtype_rbroot);
  return 0;
}

int memtype_reserve(u64 start, u64 end, enum page_cache_mode req, enum page_cache_mode *ret) {
  // Also catches a start + size that wrapped around in the caller.
  if (start >= end) {
    WARN(1, "%s failed: [mem %#010llx-%#010llx], req %s\n", "memtype_reserve", (unsigned long long)start,
         (unsigned long long)(end - 1), cache_mode_name(req));
    return -EINVAL;
  }
  if (!pat_enabled) {
    if (ret) *ret = req;
    return 0;
  }
  // Reported as WB whatever was asked, which is why x86_memtype_allowed makes an exception for
  // these ranges.
  if (pat_range_untracked(start, end)) {
    if (ret) *ret = _PAGE_CACHE_MODE_WB;
    return 0;
  }
  enum page_cache_mode actual = req;
  if (req == _PAGE_CACHE_MODE_WB) {
    u8 uniform;
    // WB in the page tables cannot override an MTRR of another type, so the range is recorded as
    // UC- instead.
    if (x86_mtrr_type_lookup(start, end, &uniform) != MTRR_TYPE_WRBACK) actual = _PAGE_CACHE_MODE_UC_MINUS;
  }
  if (ret) *ret = actual;

  int is_ram = x86_pat_range_is_ram(start, end);
  // RAM gets the original request, and *ret is overwritten with the outcome, so the MTRR
  // adjustment above affects only tree entries.
  if (is_ram == 1) return reserve_ram_pages_type(start, end, req, ret);
  // A mixed range fits neither the page flags nor a tree entry as a whole.
  if (is_ram < 0) return -EINVAL;

  // GFP_KERNEL may sleep, so callers must be in a context that allows it.
  auto *entry = (struct memtype *)kzalloc(sizeof(struct memtype), GFP_KERNEL);
  if (!entry) return -ENOMEM;
  entry->start = start;
  entry->end = end;
  entry->type = actual;
  int err = memtype_check_insert(entry, ret);
  if (err) {
    pr_info("x86/PAT: memtype_reserve failed [mem %#010llx-%#010llx], track %s, req %s\n",
            (unsigned long long)start, (unsigned long long)(end - 1), cache_mode_name(entry->type),
            cache_mode_name(req));
    // The entry never entered the tree and is still owned here; it is freed only after the message
    // has read its type.
    kfree(entry);
    return err;
  }
  dprintk("x86/PAT: memtype_reserve added [mem %#010llx-%#010llx], track %s, req %s, ret %s\n",
          (unsigned long long)start, (unsigned long long)(end - 1), cache_mode_name(entry->type),
          cache_mode_name(req), ret ? cache_mode_name(*ret) : "-");
  return 0;
}

int memtype_free(u64 start, u64 end) {
  if (!pat_enabled || pat_range_untracked(start, end)) return 0;
  int is_ram = x86_pat_range_is_ram(start, end);
  if (is_ram == 1) {
    free_ram_pages_type(start, end);
    return 0;
  }
  if (is_ram < 0) return -EINVAL;

  struct memtype *m = memtype_first(start, end), *tail = nullptr;
  for (; m; m = memtype_next(m, start, end)) {
    // An exact match wins over a tail match, so the search continues after a tail candidate is
    // found.
    if (m->start == start && m->end == end) break;
    // Only the end of a reservation can be cut off. Freeing [0x18000, 0x20000) from [0x10000,
    // 0x20000) leaves [0x10000, 0x18000); freeing its head or middle returns -EINVAL.
    if (!tail && m->start < start && m->end == end) tail = m;
  }
  if (m) {
    memtype_tree::remove(m, &memtype_rbroot);
    kfree(m);
  } else if (tail) {
    // The tail of a mapping was released: the reservation keeps its head.
    memtype_tree::remove(tail, &memtype_rbroot);
    // The end is changed while the node is out of the tree, because the subtree_max_end values
    // above it are computed from it.
    tail->end = start;
    memtype_tree::insert(tail, &memtype_rbroot);
  } else {
    pr_info("x86/PAT: %s:%d freeing invalid memtype [mem %#010llx-%#010llx]\n", current_task->comm,
            current_task->pid, (unsigned long long)start, (unsigned long long)(end - 1));
    return -EINVAL;
  }
  dprintk("x86/PAT: memtype_free request [mem %#010llx-%#010llx]\n", (unsigned long long)start,
          (unsigned long long)(end - 1));
  return 0;
}

unsigned int memtype_count(void) {
  unsigned int n = 0;
  for (struct rb_tree_node *p = memtype_rbroot.leftmost; p; p = rb_next(p)) n++;
  return n;
}

// The debug file "pat_memtype_list": every reservation in start order.
static int memtype_list_show(struct seq_file *m, void *) {
  seq_printf(m, "PAT memtype list:\n");
  for (struct rb_tree_node *p = memtype_rbroot.leftmost; p; p = rb_next(p)) {
    struct memtype *e = memtype_traits::entry(p);
    // The end printed here is exclusive, unlike the log messages, which print end - 1.
    seq_printf(m, "PAT: [mem 0x%016llx-0x%016llx] %s\n", (unsigned long long)e->start, (unsigned long long)e->end,
               cache_mode_name(e->type));
  }
  return 0;
}
static int memtype_list_open(struct inode *, struct file *file) { return single_open(file, memtype_list_show, nullptr); }
static const struct file_ops memtype_list_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = memtype_list_open, .release = single_release};

static int __init pat_memtype_list_setup(void) {
  // Created only if PAT is on by the time late initcalls run.
  if (pat_enabled) debugfs_create_file("pat_memtype_list", 0400, arch_debugfs_dir, nullptr, &memtype_list_fops);
  return 0;
}
late_initcall(pat_memtype_list_setup);

enum page_cache_mode x86_lookup_memtype(u64 paddr) {
  if (pat_range_untracked(paddr, paddr + 4096)) return _PAGE_CACHE_MODE_WB;
  if (x86_pat_range_is_ram(paddr, paddr + 4096) == 1) return page_memtype(pfn_to_page((unsigned long)(paddr >> 12)));
  // The first overlap is enough, since memtype_check_insert lets only ranges of one type overlap.
  // A page nobody reserved reads as UC-.
  struct memtype *m = memtype_first(paddr, paddr + 4096);
  return m ? m->type : _PAGE_CACHE_MODE_UC_MINUS;
}

bool pat_pfn_immune_to_uc_mtrr(unsigned long pfn) {
  enum page_cache_mode m = x86_lookup_memtype((u64)pfn << 12);
  // An uncached MTRR makes WB, WT and WP accesses uncached, while these three modes keep their
  // behaviour under it.
  return m == _PAGE_CACHE_MODE_WC || m == _PAGE_CACHE_MODE_UC_MINUS || m == _PAGE_CACHE_MODE_UC;
}

// ---- I/O and raw-frame mappings ----------------------------------------------------

// RAM pages of the direct mapping take the mode of a mapping of them, so
// that no page is mapped twice with different types.
int x86_memtype_kernel_map_sync(u64 base, unsigned long size, enum page_cache_mode mode) {
  // Memory above max_low_pfn has no direct mapping to keep in step.
  if (base >= ((u64)max_low_pfn << 12)) return 0;
  if (!page_is_ram((unsigned long)(base >> 12))) return 0;
  // Only the directly mapped part is changed. If low memory ends at 0x38000000, base 0x37fff000
  // with size 0x3000 changes one page.
  u64 end = min(base + size, (u64)max_low_pfn << 12);
  unsigned long vaddr = (unsigned long)__va((unsigned long)base);
  if (x86_ioremap_change_attr(vaddr, (unsigned long)(end - base), mode) < 0) {
    printk(KERN_INFO "x86/PAT: %s:%d ioremap_change_attr failed %s for [mem %#010llx-%#010llx]\n",
           current_task->comm, current_task->pid, cache_mode_name(mode), (unsigned long long)base,
           (unsigned long long)(end - 1));
    return -EINVAL;
  }
  return 0;
}

// Pairs a mapping may not accept: it asked for an uncached or combining
// type and got write-back, or asked for write-through and got combining.
bool x86_memtype_allowed(u64 start, u64 end, enum page_cache_mode req, enum page_cache_mode got) {
  if (pat_range_untracked(start, end)) return true;
  if ((req == _PAGE_CACHE_MODE_UC_MINUS || req == _PAGE_CACHE_MODE_WC || req == _PAGE_CACHE_MODE_WT) &&
      got == _PAGE_CACHE_MODE_WB)
    return false;
  if (req == _PAGE_CACHE_MODE_WT && got == _PAGE_CACHE_MODE_WC) return false;
  return true;
}

// *mode is the request on entry and the granted type on success; on failure it keeps the request
// and no reservation remains.
int x86_memtype_reserve_io(u64 start, u64 end, enum page_cache_mode *mode) {
  enum page_cache_mode req = *mode, got;
  // Only warns; the reservation goes on.
  WARN_ON_ONCE(iomem_range_conflict_check(start, end - start));
  int ret = memtype_reserve(start, end, req, &got);
  if (ret) return ret;
  if (got != req && !x86_memtype_allowed(start, end, req, got)) {
    memtype_free(start, end);
    return -EBUSY;
  }
  if (x86_memtype_kernel_map_sync(start, (unsigned long)(end - start), got) < 0) {
    memtype_free(start, end);
    return -EBUSY;
  }
  *mode = got;
  return 0;
}

void x86_memtype_free_io(u64 start, u64 end) { memtype_free(start, end); }

// The granted type stays in the local variable, so success can also mean that the range keeps
// another permitted type, such as an existing UC-.
int arch_io_reserve_memtype_wc(u64 start, u64 size) {
  enum page_cache_mode type = _PAGE_CACHE_MODE_WC;
  return x86_memtype_reserve_io(start, start + size, &type);
}

void arch_io_free_memtype_wc(u64 start, u64 size) { x86_memtype_free_io(start, start + size); }

// The bits are ORed in without clearing old ones, so prot must come without cache bits. In the
// programmed layouts WC is PWT, and together with a leftover PCD it would select entry 3, UC.
pgprot_t pgprot_writecombine(pgprot_t prot) { return prot | cachemode2protval(_PAGE_CACHE_MODE_WC); }
pgprot_t pgprot_writethrough(pgprot_t prot) { return prot | cachemode2protval(_PAGE_CACHE_MODE_WT); }

static inline pgprot_t prot_with_mode(pgprot_t prot, enum page_cache_mode mode) {
  return (prot & ~_PAGE_CACHE_MASK) | cachemode2protval(mode);
}

int x86_phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long size, pgprot_t *prot) {
  // x86_devmem_page_allowed gives 0 for RAM and exclusive regions from 1 MiB up; its results 1 and
  // 2 both pass here.
  if (pat_enabled)
    for (unsigned long i = 0; i < (size + 4095) >> 12; i++)
      if (!x86_devmem_page_allowed(pfn + i)) return 0;
  // A file opened with O_DSYNC gets uncached access, any other caller write-back.
  enum page_cache_mode mode = (file && (file->f_flags & O_DSYNC)) ? _PAGE_CACHE_MODE_UC_MINUS : _PAGE_CACHE_MODE_WB;
  *prot = prot_with_mode(*prot, mode);
  return 1;
}

pgprot_t x86_phys_mem_access_prot(struct file *, unsigned long, unsigned long, pgprot_t prot) { return prot; }

int x86_reserve_pfn_range(u64 paddr, unsigned long size, pgprot_t *prot, bool strict) {
  enum page_cache_mode want = x86_pgprot_to_cachemode(*prot), got;
  int is_ram = x86_pat_range_is_ram(paddr, paddr + size);
  // Mixed ranges (-1) take this path too. Nothing is reserved, and the first page's type decides
  // the protection for the whole range.
  if (is_ram != 0) {
    // RAM keeps the type recorded in its pages.
    if (!pat_enabled) return 0;
    got = x86_lookup_memtype(paddr);
    if (want != got) {
      pr_warn("x86/PAT: %s:%d map pfn RAM range req %s for [mem %#010llx-%#010llx], got %s\n",
              current_task->comm, current_task->pid, cache_mode_name(want), (unsigned long long)paddr,
              (unsigned long long)(paddr + size - 1), cache_mode_name(got));
      *prot = prot_with_mode(*prot, got);
    }
    return 0;
  }
  int ret = memtype_reserve(paddr, paddr + size, want, &got);
  if (ret) return ret;
  if (got != want) {
    // A strict caller cannot use another type; otherwise a permitted one is accepted and written
    // into *prot.
    if (strict || !x86_memtype_allowed(paddr, paddr + size, want, got)) {
      memtype_free(paddr, paddr + size);
      pr_err("x86/PAT: %s:%d map pfn expected mapping type %s for [mem %#010llx-%#010llx], got %s\n",
             current_task->comm, current_task->pid, cache_mode_name(want), (unsigned long long)paddr,
             (unsigned long long)(paddr + size - 1), cache_mode_name(got));
      return -EINVAL;
    }
    *prot = prot_with_mode(*prot, got);
  }
  if (x86_memtype_kernel_map_sync(paddr, size, got) < 0) {
    memtype_free(paddr, paddr + size);
    return -EINVAL;
  }
  return 0;
}

static void free_pfn_range(u64 paddr, unsigned long size) {
  // Mirrors x86_reserve_pfn_range, which reserves only when the RAM test gives 0; page types of
  // RAM belong to whoever set them.
  if (x86_pat_range_is_ram(paddr, paddr + size) == 0) memtype_free(paddr, paddr + size);
}

// The physical start and protection of an area through its first page.
static int area_first_phys(struct vm_area_struct *area, u64 *paddr, pgprot_t *prot) {
  pte_t *pte;
  spinlock_t *ptl;
  if (follow_pte(area->owner_mm, area->start, &pte, &ptl)) return -EINVAL;
  pte_t e = READ_ONCE(*pte);
  table_unmap_entry(pte);
  *paddr = e & PTE_FRAME_MASK;
  *prot = e & PTE_FLAGS_MASK;
  return 0;
}

int pat_pfn_range_copy_reserve(struct vm_area_struct *area) {
  if (!(area->flags & VM_PAT)) return 0;
  u64 paddr;
  pgprot_t prot;
  if (area_first_phys(area, &paddr, &prot)) {
    WARN_ON_ONCE(1);
    return -EINVAL;
  }
  // A scratch copy: the area's entries already exist, so a changed protection could not be
  // applied, and strict mode turns a differing type into an error.
  pgprot_t p = prot;
  return x86_reserve_pfn_range(paddr, area->end - area->start, &p, true);
}

int pat_pfn_remap_track(struct vm_area_struct *area, pgprot_t *prot, unsigned long pfn, unsigned long addr,
                        unsigned long size) {
  u64 paddr = (u64)pfn << 12;
  // Only a mapping of the whole area, or one without an area, makes a reservation. VM_PAT then
  // records that the area has one to release.
  if (!area || (addr == area->start && size == area->end - area->start)) {
    int ret = x86_reserve_pfn_range(paddr, size, prot, false);
    if (!ret && area) area->flags |= VM_PAT;
    return ret;
  }
  if (!pat_enabled) return 0;
  // A part of an area: every page must already have the first one's type.
  enum page_cache_mode mode = x86_lookup_memtype(paddr);
  // Starts at the second page because the first supplied mode; a size of 0x3000 checks offsets
  // 0x1000 and 0x2000.
  for (unsigned long off = 4096; off < size; off += 4096)
    if (x86_lookup_memtype(paddr + off) != mode) return -EINVAL;
  *prot = prot_with_mode(*prot, mode);
  return 0;
}

void pat_pfn_insert_prot(struct vm_area_struct *, pgprot_t *prot, unsigned long pfn) {
  if (!pat_enabled) return;
  *prot = prot_with_mode(*prot, x86_lookup_memtype((u64)pfn << 12));
}

void pat_pfn_range_untrack(struct vm_area_struct *area, unsigned long pfn, unsigned long size) {
  // Without VM_PAT the area holds no reservation, as after a partial mapping. A call without an
  // area always goes on to the release.
  if (area && !(area->flags & VM_PAT)) return;
  u64 paddr = (u64)pfn << 12;
  // Zero for both means the whole area. Its physical start is read from the first page-table
  // entry, so this must run before the entries are cleared.
  if (!pfn && !size) {
    if (!area) return;
    pgprot_t prot;
    if (area_first_phys(area, &paddr, &prot)) {
      WARN_ON_ONCE(1);
      area->flags &= ~VM_PAT;
      return;
    }
    size = area->end - area->start;
  }
  free_pfn_range(paddr, size);
  if (area) area->flags &= ~VM_PAT;
}

// Drops the mark but not the reservation, so a later pat_pfn_range_untrack on this area returns
// early and the record stays in the tree.
void pat_pfn_untrack_moved(struct vm_area_struct *area) { area->flags &= ~VM_PAT; }
