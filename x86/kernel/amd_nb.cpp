// AMD and Hygon northbridge functions: the per-node root, miscellaneous
// and link PCI functions found once, the optional features of the family,
// indirect register access through them, GART TLB flushing, level-3
// subcache control and the memory-mapped configuration range.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/ioport.h"
#include "nolvo/mutex.h"
#include "nolvo/pci.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/amd_nb.h"
#include "nolvo/x86/processor.h"
#include "cpu/cpu.h"
#include "cpu/probe.h"

// Holds what amd_cache_northbridges found. A count of zero means that nothing is cached, and the
// node accessors and register functions below check their node number against it before they touch
// the array.
struct amd_northbridge_info amd_nb_list;
// Keeps each index write paired with its data access in amd_smn_rw and amd_df_indirect_read.
// Without it a second caller could move the index between the two steps of the first.
static DEFINE_MUTEX(amd_nb_index_lock);
// One copy of misc register 0x9c per node, so that amd_flush_garts can start a flush without
// reading the register first. While it is null, amd_flush_garts does nothing.
static u32 *flush_words;
static u32 l3_partition_reset;
static u32 l3_ban_bits;

static const u16 amd_root_ids[] = {0x1450, 0x15d0, 0x1480, 0x1630};
static const u16 amd_misc_ids[] = {0x1103, 0x1203, 0x1603, 0x1403, 0x141d, 0x1573, 0x1533, 0x1583,
                                   0x1463, 0x15eb, 0x1493, 0x144b, 0x1703, 0x1443, 0x1653};
static const u16 amd_link_ids[] = {0x1604, 0x141e, 0x1574, 0x1534, 0x1584, 0x1464,
                                   0x15ec, 0x1494, 0x144c, 0x1444, 0x1654, 0x1704};
static const u16 hygon_root_ids[] = {0x1450};
static const u16 hygon_misc_ids[] = {0x1463};
static const u16 hygon_link_ids[] = {0x1464};

struct nb_ids {
  u16 vendor;
  const u16 *ids;
  unsigned int n;
};

static bool nb_match(const struct pci_dev *dev, const struct nb_ids *t) {
  if (dev->vendor != t->vendor) return false;
  for (unsigned int i = 0; i < t->n; i++)
    if (dev->device == t->ids[i]) return true;
  return false;
}

// The next device after `from` (whose reference is dropped) in PCI device
// order that the table names; it comes with a reference.
static struct pci_dev *next_northbridge(struct pci_dev *from, const struct nb_ids *t) {
  struct pci_dev *dev = from;
  while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
    if (nb_match(dev, t)) return dev;
  return nullptr;
}

static unsigned int count_northbridges(const struct nb_ids *t) {
  unsigned int n = 0;
  // Each step hands the previous device back to next_northbridge, which drops its reference, so a
  // finished count leaves none behind.
  for (struct pci_dev *dev = nullptr; (dev = next_northbridge(dev, t));) n++;
  return n;
}

u16 amd_nb_num(void) { return amd_nb_list.num; }
EXPORT_SYMBOL_GPL(amd_nb_num);

bool amd_nb_has_feature(unsigned int feature) { return (amd_nb_list.flags & feature) == feature; }
EXPORT_SYMBOL_GPL(amd_nb_has_feature);

struct amd_nb_node *node_to_amd_nb(int node) {
  return node >= 0 && node < amd_nb_list.num ? &amd_nb_list.nb[node] : nullptr;
}
EXPORT_SYMBOL_GPL(node_to_amd_nb);

u64 amd_nb_features(const struct cpu_data *c, bool has_l3) {
  u64 f = 0;
  if (c->vendor != X86_VENDOR_AMD) return 0;
  if (c->family == 0x0f || c->family == 0x10 || (c->family == 0x15 && c->model <= 0x0f)) f |= AMD_NB_GART;
  if (!has_l3) return f;
  // From model 0x0a up any stepping qualifies, while models 8 and 9 need a nonzero one: model 8
  // stepping 0 gets no index disable, stepping 1 does.
  if (c->family == 0x10 && (c->model >= 0x0a || ((c->model == 8 || c->model == 9) && c->stepping)))
    f |= AMD_NB_L3_INDEX_DISABLE;
  if (c->family == 0x15) f |= AMD_NB_L3_INDEX_DISABLE | AMD_NB_L3_PARTITIONING;
  return f;
}

int amd_cache_northbridges(void) {
  // Once nodes are cached a repeated call changes nothing, so pointers handed out by
  // node_to_amd_nb stay valid.
  if (amd_nb_list.num) return 0;
  bool hygon = boot_cpu_data.vendor == X86_VENDOR_HYGON;
  const struct nb_ids root = hygon ? nb_ids{0x1d94, hygon_root_ids, 1} : nb_ids{0x1022, amd_root_ids, ARRAY_SIZE(amd_root_ids)};
  const struct nb_ids misc = hygon ? nb_ids{0x1d94, hygon_misc_ids, 1} : nb_ids{0x1022, amd_misc_ids, ARRAY_SIZE(amd_misc_ids)};
  const struct nb_ids link = hygon ? nb_ids{0x1d94, hygon_link_ids, 1} : nb_ids{0x1022, amd_link_ids, ARRAY_SIZE(amd_link_ids)};

  unsigned int misc_count = count_northbridges(&misc);
  if (!misc_count) return -ENODEV;
  unsigned int root_count = count_northbridges(&root), roots_per_misc = 0;
  // Roots may outnumber misc functions by a whole factor: 8 roots and 4 misc functions give 2 per
  // node. 6 roots for 4, or 2 for 4, are refused. Finding no root is accepted, and the nodes' root
  // pointers then stay null.
  if (root_count) {
    roots_per_misc = root_count / misc_count;
    if (!roots_per_misc || root_count % misc_count) {
      pr_info("amd_nb: Unsupported AMD DF/PCI configuration found\n");
      return -ENODEV;
    }
  }
  auto *nb = (struct amd_nb_node *)kcalloc(misc_count, sizeof(struct amd_nb_node), GFP_KERNEL);
  if (!nb) return -ENOMEM;

  // Every node keeps a reference on its devices; a walk goes on from a
  // node's device through a reference of its own, and from a skipped root
  // through that root's, which the walk then drops.
  struct pci_dev *r = nullptr, *m = nullptr, *l = nullptr;
  bool r_kept = false;
  for (unsigned int i = 0; i < misc_count; i++) {
    r = next_northbridge(r && r_kept ? pci_dev_get(r) : r, &root);
    r_kept = true;
    m = next_northbridge(m ? pci_dev_get(m) : nullptr, &misc);
    l = next_northbridge(l ? pci_dev_get(l) : nullptr, &link);
    nb[i].root = r, nb[i].misc = m, nb[i].link = l;
    // Steps over the node's remaining roots so that the next round starts at the next node's first
    // one. With 2 roots per node, roots 0, 2 and 4 go to nodes 0, 1 and 2.
    for (unsigned int j = 1; r && j < roots_per_misc; j++) {
      r = next_northbridge(r_kept ? pci_dev_get(r) : r, &root);
      r_kept = false;
    }
  }
  // The last skipped root still carries the walk's reference, which no node owns.
  if (r && !r_kept) pci_dev_put(r);
  amd_nb_list.nb = nb;
  amd_nb_list.num = (u16)misc_count;
  amd_nb_list.flags = amd_nb_features(&boot_cpu_data, probe_cpuid_edx(0x80000006) != 0);
  return 0;
}
EXPORT_SYMBOL_GPL(amd_cache_northbridges);

static int __init init_amd_nbs(void) {
  // The result can be ignored: after a failure the count and the flags are still zero, so the
  // steps below find nothing to do.
  amd_cache_northbridges();
  if (amd_nb_has_feature(AMD_NB_GART)) {
    flush_words = (u32 *)kcalloc(amd_nb_list.num, sizeof(u32), GFP_KERNEL);
    if (!flush_words) {
      pr_notice("amd_nb: Cannot initialize GART flush words, GART support disabled\n");
      amd_nb_list.flags &= ~(u64)AMD_NB_GART;
    } else {
      for (unsigned int i = 0; i < amd_nb_list.num; i++)
        pci_read_config_dword(amd_nb_list.nb[i].misc, 0x9c, &flush_words[i]);
    }
  }
  if (boot_cpu_data.vendor == X86_VENDOR_AMD && boot_cpu_data.family == 0x14) {
    for (unsigned int i = 0; i < amd_nb_list.num; i++) {
      struct pci_dev *link = amd_nb_list.nb[i].link;
      u32 val;
      if (!link) continue;
      // The first node with a link function decides for the machine: a failed read or a set bit 2
      // ends the search with the MSR untouched.
      if (pci_read_config_dword(link, 0x164, &val) || (val & (1u << 2))) break;
      probe_msr_bit_set(0xc0011021, 3);
      probe_msr_bit_set(0xc0011021, 14);
      pr_info("amd_nb: x86/cpu/AMD: CPU erratum 688 worked around\n");
      break;
    }
  }
  return 0;
}
fs_initcall(init_amd_nbs);

static int amd_smn_rw(u16 node, u32 address, u32 *value, bool write) {
  if (node >= amd_nb_list.num || !amd_nb_list.nb[node].root) return -ENODEV;
  struct pci_dev *root = amd_nb_list.nb[node].root;
  mutex_lock(&amd_nb_index_lock);
  // Register 0x60 selects the address that 0x64 then reads or writes. If this write fails the
  // function must stop, since the data access would go to whatever address was selected before.
  int err = pci_write_config_dword(root, 0x60, address);
  if (err) {
    pr_warn("amd_nb: Error programming SMN address 0x%x.\n", address);
    mutex_unlock(&amd_nb_index_lock);
    return err;
  }
  err = write ? pci_write_config_dword(root, 0x64, *value) : pci_read_config_dword(root, 0x64, value);
  if (err) pr_warn("amd_nb: Error %s SMN address 0x%x.\n", write ? "writing to" : "reading from", address);
  mutex_unlock(&amd_nb_index_lock);
  return err;
}

int amd_smn_read(u16 node, u32 address, u32 *value) { return amd_smn_rw(node, address, value, false); }
EXPORT_SYMBOL_GPL(amd_smn_read);
int amd_smn_write(u16 node, u32 address, u32 value) { return amd_smn_rw(node, address, &value, true); }
EXPORT_SYMBOL_GPL(amd_smn_write);

int amd_df_indirect_read(u16 node, u8 func, u16 reg, u8 instance_id, u32 *lo) {
  if (node >= amd_nb_list.num || !amd_nb_list.nb[node].link) return -ENODEV;
  struct pci_dev *link = amd_nb_list.nb[node].link;
  // The offset keeps bits 2 to 9, the function goes to bits 11 to 13 and the instance to bits 16
  // to 23. For reg 0x1d4, func 4 and instance 2: 0x1d4 | 1 | 0x2000 | 0x20000 = 0x221d5.
  u32 ficaa = (reg & 0x3fc) | 1u | ((u32)(func & 7) << 11) | ((u32)instance_id << 16);
  mutex_lock(&amd_nb_index_lock);
  int err = pci_write_config_dword(link, 0x5c, ficaa);
  if (err) {
    pr_warn("amd_nb: Error writing DF Indirect FICAA, FICAA=0x%x\n", ficaa);
  } else {
    err = pci_read_config_dword(link, 0x98, lo);
    if (err) pr_warn("amd_nb: Error reading DF Indirect FICAD LO, FICAA=0x%x.\n", ficaa);
  }
  mutex_unlock(&amd_nb_index_lock);
  return err;
}
EXPORT_SYMBOL_GPL(amd_df_indirect_read);

// The flush bit of a healthy northbridge clears within microseconds; one
// that never clears must not hang the caller with interrupts off, so each
// node gets at most this many polls, about a millisecond apart in all.
#define GART_FLUSH_POLLS 1000

void amd_flush_garts(void) {
  if (!amd_nb_has_feature(AMD_NB_GART) || !flush_words) return;
  unsigned long flags = arch_local_irq_save();
  if (!amd_nb_list.num) {
    pr_notice("amd_nb: nothing to flush?\n");
    arch_local_irq_restore(flags);
    return;
  }
  // The flush is started on all nodes before the first wait, so the flushes overlap instead of
  // adding up.
  for (unsigned int i = 0; i < amd_nb_list.num; i++)
    pci_write_config_dword(amd_nb_list.nb[i].misc, 0x9c, flush_words[i] | 1);
  for (unsigned int i = 0; i < amd_nb_list.num; i++) {
    unsigned int polls = 0;
    for (;;) {
      u32 w = 0;
      pci_read_config_dword(amd_nb_list.nb[i].misc, 0x9c, &w);
      if (!(w & 1)) break;
      if (++polls == GART_FLUSH_POLLS) {
        pr_warn("amd_nb: GART TLB flush of node %u did not complete\n", i);
        break;
      }
      cpu_relax();
      __udelay(1);
    }
  }
  arch_local_irq_restore(flags);
}
EXPORT_SYMBOL_GPL(amd_flush_garts);

// The array needs one word for each cached node, because amd_flush_garts indexes it by node. Null
// turns flushing off.
void amd_nb_set_flush_words(u32 *words) { flush_words = words; }

struct resource *amd_mmconfig_range(struct resource *res) {
  const struct cpu_data *c = &boot_cpu_data;
  if ((c->vendor != X86_VENDOR_AMD && c->vendor != X86_VENDOR_HYGON) || c->family <= 0x0f) return nullptr;
  u64 msr = 0;
  if (probe_msr_read(0xc0010058, &msr) || !(msr & 1)) return nullptr;
  u64 start = msr & 0xfff00000u;
  // The field counts powers of two above 1 MiB: n = 8 gives 1 << 28, or 256 MiB, so a start of
  // 0xe0000000 ends at 0xefffffff.
  unsigned int n = (unsigned int)((msr >> 2) & 0xf);
  u64 size = 1ULL << (n + 20);
  if (size >= (1ULL << 32)) size = 0;
  u64 end = start + size - 1;
  // A range running past 4 GiB ends where the 32-bit memory space does.
  if (size && end > 0xffffffffULL) end = 0xffffffffULL;
  res->start = (resource_size_t)start;
  res->end = (resource_size_t)end;
  res->flags = IORESOURCE_MEM;
  return res;
}

// The northbridge of a CPU's node.
static int cpu_nb_node(int cpu) { return amd_get_nb_id(cpu); }

int amd_l3_subcache_mask_get(int cpu) {
  if (!amd_nb_has_feature(AMD_NB_L3_PARTITIONING)) return 0;
  struct amd_nb_node *nb = node_to_amd_nb(cpu_nb_node(cpu));
  if (!nb || !nb->link) return 0;
  u32 v = 0;
  pci_read_config_dword(nb->link, 0x1d4, &v);
  // A core has four bits in this register, so core 2 reads bits 8 to 11.
  return (int)((v >> (4 * boot_cpu_data.cpu_core_id)) & 0xf);
}

int amd_l3_subcache_mask_set(int cpu, unsigned long mask) {
  if (!amd_nb_has_feature(AMD_NB_L3_PARTITIONING) || mask > 0xf) return -EINVAL;
  struct amd_nb_node *nb = node_to_amd_nb(cpu_nb_node(cpu));
  if (!nb || !nb->link || !nb->misc) return -EINVAL;
  unsigned int cuid = boot_cpu_data.cpu_core_id;
  u32 reg;
  // The original values must be captured before the first write below, since later reads would
  // return what this function wrote.
  if (!l3_partition_reset) {
    pci_read_config_dword(nb->link, 0x1d4, &l3_partition_reset);
    pci_read_config_dword(nb->misc, 0x1b8, &l3_ban_bits);
    l3_ban_bits &= 3u << 19;
  }
  if (mask != 0xf) {
    pci_read_config_dword(nb->misc, 0x1b8, &reg);
    pci_write_config_dword(nb->misc, 0x1b8, reg & ~(3u << 19));
  }
  // The low part places the core's four mask bits, the high part sets bits 26 to 29 except the
  // core's own. Core 1 with mask 0x3 gives 0x30 | 0x34000000 = 0x34000030.
  u32 val = (u32)(mask << (4 * cuid)) | (0x3c000000u & ~(1u << (26 + cuid)));
  pci_write_config_dword(nb->link, 0x1d4, val);
  pci_read_config_dword(nb->link, 0x1d4, &reg);
  // When the register is back at its captured value no partitioning is left, so bits 19 and 20,
  // cleared for a partial mask, get their captured state back.
  if (reg == l3_partition_reset) {
    pci_read_config_dword(nb->misc, 0x1b8, &reg);
    pci_write_config_dword(nb->misc, 0x1b8, (reg & ~(3u << 19)) | l3_ban_bits);
  }
  return 0;
}
