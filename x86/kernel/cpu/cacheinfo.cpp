// Processor cache information: the deterministic cache leaves (CPUID 4,
// or 0x8000001D on AMD and Hygon, or their emulation from the older AMD
// leaves), the leaf count, the cache sizes of Intel-style processors from
// the leaves or the leaf-2 descriptors, the last-level-cache id of AMD and
// Hygon, and the description of each leaf to the cache-information core.
#include "nolvo/kernel.h"
#include "nolvo/cacheinfo.h"
#include "nolvo/capability.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mm_types.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/x86/amd_nb.h"
#include "nolvo/x86/cpufeature.h"
#include "cpu.h"
#include "probe.h"

// Leaf reading brings the different CPUID sources into one register layout, so later code decodes
// type, level, ways, line size and sets the same way for each vendor. The vendor init functions
// set the shared cache_leaf_count, which has to happen before the core asks for levels, as a zero
// count is answered with -ENOENT. That count goes into the per-CPU record, and filling walks as
// many leaves. On AMD and Hygon, leaves from index 3 on also carry an amd_nb_node chosen by
// llc_id, and the sysfs attributes reach the level-3 controls through that pointer.
u16 cache_leaf_count;
static bool intel_leaves_counted;

// Base-2 logarithm rounded up: 0 and 1 give 0, while 6 and 8 both give 3. The 64-bit constant
// keeps the comparison right for n above 2^31, where the result is 32.
unsigned int cpu_count_order(unsigned int n) {
  unsigned int bits = 0;
  while (bits < 32 && (1ull << bits) < n) bits++;
  return bits;
}

namespace {

enum : u8 { LVL_1_INST = 1, LVL_1_DATA, LVL_2, LVL_3, LVL_TRACE };

// Maps one leaf-2 descriptor byte to a cache kind and a size in KB. A byte without an entry adds
// nothing, and LVL_TRACE entries match no case in the summing switch, so they are not counted
// either.
struct cache_desc {
  u8 descriptor, kind;
  u16 size_kb;
};
constexpr cache_desc cache_descriptor_table[] = {
    {0x06, LVL_1_INST, 8},     {0x08, LVL_1_INST, 16},    {0x09, LVL_1_INST, 32},
    {0x0a, LVL_1_DATA, 8},     {0x0c, LVL_1_DATA, 16},    {0x0d, LVL_1_DATA, 16},
    {0x0e, LVL_1_DATA, 24},    {0x21, LVL_2, 256},        {0x22, LVL_3, 512},
    {0x23, LVL_3, 1024},       {0x25, LVL_3, 2048},       {0x29, LVL_3, 4096},
    {0x2c, LVL_1_DATA, 32},    {0x30, LVL_1_INST, 32},    {0x39, LVL_2, 128},
    {0x3a, LVL_2, 192},        {0x3b, LVL_2, 128},        {0x3c, LVL_2, 256},
    {0x3d, LVL_2, 384},        {0x3e, LVL_2, 512},        {0x3f, LVL_2, 256},
    {0x41, LVL_2, 128},        {0x42, LVL_2, 256},        {0x43, LVL_2, 512},
    {0x44, LVL_2, 1024},       {0x45, LVL_2, 2048},       {0x46, LVL_3, 4096},
    {0x47, LVL_3, 8192},       {0x48, LVL_2, 3072},       {0x49, LVL_3, 4096},
    {0x4a, LVL_3, 6144},       {0x4b, LVL_3, 8192},       {0x4c, LVL_3, 12288},
    {0x4d, LVL_3, 16384},      {0x4e, LVL_2, 6144},       {0x60, LVL_1_DATA, 16},
    {0x66, LVL_1_DATA, 8},     {0x67, LVL_1_DATA, 16},    {0x68, LVL_1_DATA, 32},
    {0x70, LVL_TRACE, 12},     {0x71, LVL_TRACE, 16},     {0x72, LVL_TRACE, 32},
    {0x73, LVL_TRACE, 64},     {0x78, LVL_2, 1024},       {0x79, LVL_2, 128},
    {0x7a, LVL_2, 256},        {0x7b, LVL_2, 512},        {0x7c, LVL_2, 1024},
    {0x7d, LVL_2, 2048},       {0x7f, LVL_2, 512},        {0x80, LVL_2, 512},
    {0x82, LVL_2, 256},        {0x83, LVL_2, 512},        {0x84, LVL_2, 1024},
    {0x85, LVL_2, 2048},       {0x86, LVL_2, 512},        {0x87, LVL_2, 1024},
    {0xd0, LVL_3, 512},        {0xd1, LVL_3, 1024},       {0xd2, LVL_3, 2048},
    {0xd6, LVL_3, 1024},       {0xd7, LVL_3, 2048},       {0xd8, LVL_3, 4096},
    {0xdc, LVL_3, 2048},       {0xdd, LVL_3, 4096},       {0xde, LVL_3, 8192},
    {0xe2, LVL_3, 2048},       {0xe3, LVL_3, 4096},       {0xe4, LVL_3, 8192},
    {0xea, LVL_3, 12288},      {0xeb, LVL_3, 18432},      {0xec, LVL_3, 24576},
};

// The AMD legacy leaves: kind and level by leaf, ways by associativity code.
constexpr u8 amd_legacy_type[4] = {CACHE_LEAF_X86_DATA, CACHE_LEAF_X86_INST, CACHE_LEAF_X86_UNIFIED,
                                   CACHE_LEAF_X86_UNIFIED};
constexpr u8 amd_legacy_level[4] = {1, 1, 2, 3};
// Indexed by the 4-bit associativity code, which is not itself a way count: code 6 means 8 ways
// and code 8 means 16. 0xffff stands for fully associative, and codes without a way count hold 0.
constexpr u16 amd_assoc_ways[16] = {0, 1, 2, 0, 4, 0, 8, 0, 16, 0, 32, 48, 64, 96, 128, 0xffff};

bool amd_style(const struct cpu_data *c) { return c->vendor == X86_VENDOR_AMD || c->vendor == X86_VENDOR_HYGON; }

// Fills the leaf registers from CPUID 0x80000005/6 (AMD without topology
// extensions); an empty source leaves them zero.
void amd_legacy_leaf(unsigned int leaf, u32 *eax, u32 *ebx, u32 *ecx) {
  *eax = *ebx = *ecx = 0;
  u32 a, b, l1d, l1i, l2, l3;
  probe_cpuid(0x80000005, &a, &b, &l1d, &l1i);
  probe_cpuid(0x80000006, &a, &b, &l2, &l3);
  unsigned int line = 0, lines_per_tag = 0, assoc = 0, size_kb = 0;
  const struct cpu_data *bc = &boot_cpu_data;
  switch (leaf) {
  case 0: case 1: {
    u32 src = leaf == 0 ? l1d : l1i;
    if (!src) return;
    line = src & 0xff;
    lines_per_tag = (src >> 8) & 0xff;
    assoc = (src >> 16) & 0xff;
    size_kb = src >> 24;
    break;
  }
  case 2:
    if (!l2) return;
    line = l2 & 0xff;
    lines_per_tag = (l2 >> 8) & 0xf;
    assoc = (l2 >> 12) & 0xf;
    // The level-2 size comes from the boot CPU's record, not from the register, so cache_size_kb
    // must be set before this leaf is read.
    size_kb = bc->cache_size_kb;
    break;
  case 3:
    if (!l3) return;
    line = l3 & 0xff;
    lines_per_tag = (l3 >> 8) & 0xf;
    assoc = (l3 >> 12) & 0xf;
    // The size field counts units of 512 KB: a field of 12 gives 6144 KB.
    size_kb = (l3 >> 18) * 512;
    break;
  default: return;
  }
  // A zero line size would divide by zero in the set count below. Returning with eax still zero
  // makes cpuid4_leaf_read answer -EIO.
  if (!line) return;
  unsigned int ways = assoc < 16 ? amd_assoc_ways[assoc] : (assoc == 0xff ? 0xffff : assoc);
  bool fully = assoc == 0xf || assoc == 0xff;
  // Ways and size are halved together, which keeps the set count: 12288 KB with 16 ways becomes
  // 6144 KB with 8 ways, and both give 12288 sets of 64-byte lines.
  if (leaf == 3 && cpu_has(bc, X86_FEATURE_AMD_DCM)) {
    ways >>= 1;
    size_kb >>= 1;
  }
  // The field stores cores minus one, so a zero count is raised to 1; otherwise the subtraction
  // would wrap and fill bits 26 to 31.
  u32 max_cores = bc->max_cores ? bc->max_cores : 1;
  *eax = (u32)amd_legacy_type[leaf] | (u32)amd_legacy_level[leaf] << 5 | 1u << 8 | (fully ? 1u << 9 : 0) |
         (max_cores - 1) << 26;
  *ebx = ((u32)line - 1) | ((u32)lines_per_tag - 1) << 12 | ((u32)ways - 1) << 22;
  // The ways field of ebx has ten bits, so the set count must use the ways a reader decodes after
  // truncation: 0xffff becomes 1023. In an ordinary case, 64 KB with 64-byte lines and 2 ways
  // gives 65536 / 64 / 2 - 1 = 511, the sets minus one.
  u32 ways_counted = (((u32)ways - 1) & 0x3ff) + 1;
  *ecx = (u32)size_kb * 1024 / line / ways_counted - 1;
}

} // namespace

// Hygon uses 0x8000001D without a feature test, AMD only with topology extensions, and other
// vendors use leaf 4. On -EIO the record is not written, so callers must check the result before
// they read it.
int cpuid4_leaf_read(unsigned int index, struct cpuid4_regs *r) {
  const struct cpu_data *c = &boot_cpu_data;
  u32 a, b, cx, d;
  if (amd_style(c) && (c->vendor == X86_VENDOR_HYGON || cpu_has(c, X86_FEATURE_TOPOEXT))) {
    probe_cpuid_count(0x8000001d, index, &a, &b, &cx, &d);
  } else if (c->vendor == X86_VENDOR_AMD) {
    amd_legacy_leaf(index, &a, &b, &cx);
  } else {
    probe_cpuid_count(4, index, &a, &b, &cx, &d);
  }
  // Type 0 means that there is no cache at this index.
  if ((a & 0x1f) == 0) return -EIO;
  // Below index 3, and on other vendors, nb is null, which later keeps the level-3 attributes off
  // those leaves.
  r->nb = amd_style(c) && index >= 3 ? amd_l3_init_leaf() : nullptr;
  r->eax = a;
  r->ebx = b;
  r->ecx = cx;
  // Each field holds its value minus one. With 16 ways, 1 partition, 64-byte lines and ecx of
  // 1023, the size is 16 * 1 * 64 * 1024 bytes, or 1 MB.
  unsigned int ways = ((b >> 22) & 0x3ff) + 1, parts = ((b >> 12) & 0x3ff) + 1, line = (b & 0xfff) + 1;
  r->size = (unsigned long)ways * parts * line * (cx + 1);
  return 0;
}

// Counts up to the first leaf of type 0. The limit ends the loop on a CPU that never reports such
// a leaf, and the result is then 65.
static unsigned int count_leaves(u32 leaf) {
  unsigned int i = 0;
  for (;; i++) {
    u32 a, b, c, d;
    probe_cpuid_count(leaf, i, &a, &b, &c, &d);
    if ((a & 0x1f) == 0 || i > 64) break;
  }
  return i;
}

void amd_cacheinfo_init(struct cpu_data *c) {
  // Without topology extensions the count has to fit the indexes that amd_legacy_leaf emulates: 4
  // if the level-3 associativity code in bits 12 to 15 is nonzero, otherwise 3. If neither source
  // exists, the count is left as it was.
  if (boot_cpu_has(X86_FEATURE_TOPOEXT))
    cache_leaf_count = (u16)count_leaves(0x8000001d);
  else if (c->extended_cpuid_level >= 0x80000006)
    cache_leaf_count = (probe_cpuid_edx(0x80000006) & 0xf000) ? 4 : 3;
}

void hygon_cacheinfo_init(struct cpu_data *c) { cache_leaf_count = (u16)count_leaves(0x8000001d); }

// llc_id keeps its old value when edx of 0x80000006, the level-3 description, is zero.
// amd_l3_init_leaf looks up its node by this id.
void amd_cacheinfo_init_llc_id(struct cpu_data *c) {
  if (!probe_cpuid_edx(0x80000006)) return;
  if (c->family <= 0x16) {
    llc_id = c->cpu_die_id;
  } else if (c->family == 0x17 && c->model <= 0x1f) {
    // Eight consecutive APIC ids share one cache id: 8 to 15 all give 1.
    llc_id = (u16)(c->apic_id >> 3);
  } else {
    // The last leaf is taken as the last-level cache. If its sharing field is 15, 16 ids share it,
    // the shift is 4, and APIC id 0x23 gives cache id 2.
    unsigned int n = count_leaves(0x8000001d);
    if (!n) return;
    u32 a, b, cx, d;
    probe_cpuid_count(0x8000001d, n - 1, &a, &b, &cx, &d);
    if (a) llc_id = (u16)(c->apic_id >> cpu_count_order(((a >> 14) & 0xfff) + 1));
  }
}

void hygon_cacheinfo_init_llc_id(struct cpu_data *c) {
  if (!probe_cpuid_edx(0x80000006)) return;
  llc_id = (u16)(c->apic_id >> 3);
}

// Keeps two sets of sizes in KB: the new_ variables come from the deterministic leaves, the others
// are sums over leaf-2 descriptors. They are merged only at the end.
void intel_cacheinfo_init(struct cpu_data *c) {
  unsigned int l1i = 0, l1d = 0, l2 = 0, l3 = 0;
  unsigned int new_l1i = 0, new_l1d = 0, new_l2 = 0, new_l3 = 0;
  if (c->cpuid_level > 3) {
    // The count is shared by all CPUs, so only the first call that gets here probes for it, and
    // later calls reuse it.
    if (!intel_leaves_counted) {
      cache_leaf_count = (u16)count_leaves(4);
      intel_leaves_counted = true;
    }
    for (unsigned int i = 0; i < cache_leaf_count; i++) {
      struct cpuid4_regs r;
      if (cpuid4_leaf_read(i, &r)) continue;
      unsigned int level = (r.eax >> 5) & 7, type = r.eax & 0x1f;
      unsigned int kb = (unsigned int)(r.size / 1024);
      if (level == 1 && type == CACHE_LEAF_X86_DATA) new_l1d = kb;
      else if (level == 1 && type == CACHE_LEAF_X86_INST) new_l1i = kb;
      else if (level == 2) new_l2 = kb;
      else if (level == 3) new_l3 = kb;
    }
  }
  // Leaf 2 is the fallback when no leaves were counted. Family 15 enters even with leaves, but
  // then the sums stay zero.
  if ((!cache_leaf_count || c->family == 15) && c->cpuid_level > 1) {
    u32 regs[4];
    probe_cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
    // The low byte of eax says how many times leaf 2 has to be run. It is not a descriptor, which
    // is why the byte loop starts at 1. The first round uses the registers already read.
    unsigned int n = regs[0] & 0xff;
    for (unsigned int i = 0; i < n; i++) {
      if (i) probe_cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
      for (unsigned int j = 0; j < 3; j++)
        if (regs[j] & (1u << 31)) regs[j] = 0;
      for (unsigned int j = 1; j < 16; j++) {
        // j / 4 picks the register and j % 4 the byte in it: j = 6 reads bits 16 to 23 of ebx.
        u8 desc = (u8)(regs[j / 4] >> (8 * (j % 4)));
        if (!desc) continue;
        for (const cache_desc &e : cache_descriptor_table) {
          if (e.descriptor != desc) continue;
          if (cache_leaf_count) break;  // family 15 with leaves: read, not added
          switch (e.kind) {
          case LVL_1_INST: l1i += e.size_kb; break;
          case LVL_1_DATA: l1d += e.size_kb; break;
          case LVL_2: l2 += e.size_kb; break;
          case LVL_3: l3 += e.size_kb; break;
          }
          break;
        }
      }
    }
  }
  // A nonzero size from the deterministic leaves replaces the descriptor sum and is not added to
  // it.
  if (new_l1d) l1d = new_l1d;
  if (new_l1i) l1i = new_l1i;
  if (new_l2) l2 = new_l2;
  if (new_l3) l3 = new_l3;
  // The outermost level with a known size wins; the level-1 caches are added together only when
  // neither level 2 nor level 3 has one.
  c->cache_size_kb = l3 ? l3 : (l2 ? l2 : l1i + l1d);
  if (!l2) cpu_detect_cache_sizes(c);
}

// ---- the cache-information core's view -------------------------------------------------

int x86_cacheinfo_count_levels(unsigned int cpu) {
  struct cpu_cacheinfo_record *ci = cpu_cacheinfo_record(cpu);
  if (!cache_leaf_count) return -ENOENT;
  if (!ci) return -EINVAL;
  // The number of levels is fixed, and only the leaf count depends on the CPU.
  // x86_cacheinfo_fill_leaves loops up to the leaf_count stored here, so ci->leaves needs at least
  // that many entries by then.
  ci->level_count = 3;
  ci->leaf_count = cache_leaf_count;
  return 0;
}

int x86_cacheinfo_fill_leaves(unsigned int cpu) {
  struct cpu_cacheinfo_record *ci = cpu_cacheinfo_record(cpu);
  if (!ci) return -EINVAL;
  // Indexed by the CPUID type code, so the order of entries matters. Codes of 4 and above are
  // mapped to CACHE_TYPE_NOCACHE below.
  static const u8 core_types[4] = {CACHE_TYPE_NOCACHE, CACHE_TYPE_DATA, CACHE_TYPE_INST, CACHE_TYPE_UNIFIED};
  for (unsigned int i = 0; i < ci->leaf_count; i++) {
    struct cpuid4_regs r;
    int err = cpuid4_leaf_read(i, &r);
    // Leaves before the failing one stay filled in, but sharing_filled is not set by this call.
    if (err) return err;
    struct cache_leaf *l = &ci->leaves[i];
    // The field holds the number of sharing ids minus one. cpu_count_order rounds the number up to
    // a power of two, so 6 sharers shift the APIC id by 3.
    unsigned int sharing = ((r.eax >> 14) & 0xfff) + 1;
    l->id = (u32)boot_cpu_data.apic_id >> cpu_count_order(sharing);
    unsigned int t = r.eax & 0x1f;
    l->type = t < 4 ? core_types[t] : (u8)CACHE_TYPE_NOCACHE;
    l->level = (r.eax >> 5) & 7;
    l->coherency_line_size = (r.ebx & 0xfff) + 1;
    l->number_of_sets = r.ecx + 1;
    l->ways_of_associativity = ((r.ebx >> 22) & 0x3ff) + 1;
    l->physical_line_partition = ((r.ebx >> 12) & 0x3ff) + 1;
    l->size = (u32)r.size;
    l->shared_cpu_map = 1;
    l->policy_flags |= CACHE_ID_VALID;
    // This hands the node to the sysfs side: leaf_nb and amd_l3_cache_attr_group read it back, and
    // null there means no level-3 controls.
    l->private_data = r.nb;
  }
  ci->sharing_filled = true;
  return 0;
}

// ---- the AMD level-3 controls ------------------------------------------------------------------------

struct amd_nb_node *amd_l3_init_leaf(void) {
  struct amd_nb_node *nb = node_to_amd_nb(llc_id);
  if (!nb || !nb->misc) return nullptr;
  struct amd_l3_cache *l3 = &nb->l3_cache;
  // indices doubles as the "already done" mark: while it is zero the register is read and
  // evaluated, and later calls for the same node skip that.
  if (!l3->indices) {
    u32 val = 0;
    pci_read_config_dword(nb->misc, 0x1c4, &val);
    // The register bits work in reverse: a clear bit counts as 1, a set bit as 0.
    auto clear = [val](unsigned int bit) { return (u8)!(val & (1u << bit)); };
    l3->subcaches[0] = clear(0);
    l3->subcaches[1] = clear(4);
    if (boot_cpu_data.family == 0x15) {
      l3->subcaches[0] = (u8)(l3->subcaches[0] + clear(1));
      l3->subcaches[1] = (u8)(l3->subcaches[1] + clear(5));
    }
    l3->subcaches[2] = (u8)(clear(8) + clear(9));
    l3->subcaches[3] = (u8)(clear(12) + clear(13));
    u8 most = 0;
    for (u8 s : l3->subcaches) most = s > most ? s : most;
    // The largest subcache sets the highest valid index. A register value of 0 outside family 0x15
    // gives the counts 1, 1, 2 and 2, so indices becomes 2 * 1024 - 1 = 2047.
    l3->indices = (unsigned int)most * 1024 - 1;
  }
  return nb;
}

namespace {

struct amd_nb_node *leaf_nb(struct device *dev) {
  struct cache_leaf *leaf = (struct cache_leaf *)dev_get_drvdata(dev);
  return leaf ? (struct amd_nb_node *)leaf->private_data : nullptr;
}

// The index a disable slot holds, or -1 when it is free.
int l3_slot_index(struct amd_nb_node *nb, unsigned int slot) {
  u32 reg = 0;
  pci_read_config_dword(nb->misc, 0x1bc + slot * 4, &reg);
  // Either of bits 30 and 31 marks the slot as taken, so a slot also counts as used between the
  // two writes of l3_disable_index. The index sits in the low 12 bits.
  return (reg & (3u << 30)) ? (int)(reg & 0xfff) : -1;
}

// The slot must be free, the index within range and not already held by the other slot, which
// !slot selects. Both kinds of conflict return -EEXIST, and no register is written until all
// checks pass.
int l3_disable_index(struct amd_nb_node *nb, unsigned int slot, unsigned long index) {
  if (l3_slot_index(nb, slot) >= 0) return -EEXIST;
  if (index > nb->l3_cache.indices) return -EINVAL;
  if ((long)index == l3_slot_index(nb, !slot)) return -EEXIST;
  for (unsigned int i = 0; i < 4; i++) {
    if (!nb->l3_cache.subcaches[i]) continue;
    // Bits 20 and 21 select the subcache. Index 5 in subcache 2 is written as 0x40200005 and,
    // after the flush, as 0xc0200005 with bit 31 added. Subcaches with a zero count are skipped.
    u32 reg = (u32)index | 1u << 30 | i << 20;
    pci_write_config_dword(nb->misc, 0x1bc + slot * 4, reg);
    __asm__ __volatile__("wbinvd" ::: "memory");  // the lines of the index leave the cache first
    pci_write_config_dword(nb->misc, 0x1bc + slot * 4, reg | 1u << 31);
  }
  return 0;
}

ssize_t disable_show(struct device *dev, unsigned int slot, char *buf) {
  struct amd_nb_node *nb = leaf_nb(dev);
  if (!nb) return -EINVAL;
  int index = l3_slot_index(nb, slot);
  return index >= 0 ? snprintf(buf, PAGE_SIZE, "%d\n", index) : snprintf(buf, PAGE_SIZE, "FREE\n");
}

// Takes a decimal index. None of these functions clears a slot, so a second write to a used one
// fails with -EEXIST and logs the warning.
ssize_t disable_store(struct device *dev, unsigned int slot, const char *buf, size_t count) {
  struct amd_nb_node *nb = leaf_nb(dev);
  if (!nb) return -EINVAL;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  unsigned long index;
  if (kstrtoul(buf, 10, &index)) return -EINVAL;
  int err = l3_disable_index(nb, slot, index);
  if (err == -EEXIST) pr_warn("L3 slot %d in use/index already disabled!\n", slot);
  return err ? err : (ssize_t)count;
}

ssize_t disable_0_show(struct device *dev, struct device_attribute_file *, char *buf) { return disable_show(dev, 0, buf); }
ssize_t disable_1_show(struct device *dev, struct device_attribute_file *, char *buf) { return disable_show(dev, 1, buf); }
ssize_t disable_0_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  return disable_store(dev, 0, buf, count);
}
ssize_t disable_1_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  return disable_store(dev, 1, buf, count);
}

ssize_t subcaches_show(struct device *, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%x\n", amd_l3_subcache_mask_get(0));
}

ssize_t subcaches_store(struct device *, struct device_attribute_file *, const char *buf, size_t count) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  unsigned long mask;
  // The mask is read as hexadecimal, matching the %x output of subcaches_show. A parse error and a
  // rejected mask both become -EINVAL.
  if (kstrtoul(buf, 16, &mask) || amd_l3_subcache_mask_set(0, mask)) return -EINVAL;
  return (ssize_t)count;
}

struct device_attribute_file dev_attr_cache_disable_0 = {{"cache_disable_0", 0644}, disable_0_show, disable_0_store};
struct device_attribute_file dev_attr_cache_disable_1 = {{"cache_disable_1", 0644}, disable_1_show, disable_1_store};
struct device_attribute_file dev_attr_subcaches = {{"subcaches", 0644}, subcaches_show, subcaches_store};

// Returning 0 hides the file. An attribute appears only if the leaf has a node and the matching
// feature is present, and attributes are told apart by address.
u16 amd_l3_attr_visible(struct kobject *kobj, struct sysfs_attribute *attr, int) {
  if (!leaf_nb(kobj_to_dev(kobj))) return 0;
  if (attr == &dev_attr_subcaches.attr) return amd_nb_has_feature(AMD_NB_L3_PARTITIONING) ? attr->mode : 0;
  if (attr == &dev_attr_cache_disable_0.attr || attr == &dev_attr_cache_disable_1.attr)
    return amd_nb_has_feature(AMD_NB_L3_INDEX_DISABLE) ? attr->mode : 0;
  return 0;
}

// Built on first use by amd_l3_cache_attr_group and then shared by the leaves that get the group;
// until then l3_group has no attribute list.
struct sysfs_attribute **l3_attrs;
struct sysfs_attribute_group l3_group = {nullptr, amd_l3_attr_visible, nullptr, nullptr, nullptr};

}  // namespace

const struct sysfs_attribute_group *amd_l3_cache_attr_group(struct cache_leaf *leaf) {
  struct amd_nb_node *nb = (struct amd_nb_node *)leaf->private_data;
  if (leaf->level < 3 || !nb) return nullptr;
  if (!nb->l3_cache.indices) return &l3_group;
  if (!l3_attrs) {
    const bool disable = amd_nb_has_feature(AMD_NB_L3_INDEX_DISABLE);
    const bool partitioning = amd_nb_has_feature(AMD_NB_L3_PARTITIONING);
    // The extra element stays zero from kzalloc and ends the list. With both features, four
    // pointers are allocated and three are filled.
    l3_attrs = (struct sysfs_attribute **)kzalloc(sizeof(*l3_attrs) * (1 + (disable ? 2 : 0) + (partitioning ? 1 : 0)),
                                                  GFP_KERNEL);
    // After a failed allocation the group is returned without its list, and because l3_attrs is
    // still null the next call tries again.
    if (!l3_attrs) return &l3_group;
    unsigned int n = 0;
    if (disable) {
      l3_attrs[n++] = &dev_attr_cache_disable_0.attr;
      l3_attrs[n++] = &dev_attr_cache_disable_1.attr;
    }
    if (partitioning) l3_attrs[n++] = &dev_attr_subcaches.attr;
    l3_group.attrs = l3_attrs;
  }
  return &l3_group;
}
