// Cache information of the processor: the "cache" directory under the CPU
// device with one "indexN" device per leaf the architecture reports, set
// up and taken down by the CPU hot-plug step "base/cacheinfo:online".
#include "nolvo/kernel.h"
#include "nolvo/cacheinfo.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/init.h"
#include "nolvo/slab.h"
#include "nolvo/sysfs.h"

namespace {

// File-wide state for one set of devices: the leaves hang off cpu0_cacheinfo, cache_dev is the
// parent, and index_devs holds index_dev_count children. Each child keeps a raw pointer to its
// leaf as driver data, so the leaves are filled before the devices appear and freed after they are
// gone.
struct cpu_cacheinfo_record cpu0_cacheinfo;
struct device *cache_dev;
struct device **index_devs;
unsigned int index_dev_count;
unsigned long cache_dev_cpus;
// Running maximum over the leaves seen by cacheinfo_cpu_online; taking the processor down does not
// lower it.
u32 largest_line_size;

struct cache_leaf *leaf_of(struct device *dev) { return (struct cache_leaf *)dev_get_drvdata(dev); }

// Pastes the field name into a show function, an attribute object and the file name, so renaming a
// struct field also renames its sysfs file. LEAF_U32(level) gives level_show, dev_attr_level and a
// read-only file "level".
#define LEAF_U32(field)                                                                          \
  ssize_t field##_show(struct device *dev, struct device_attribute_file *, char *buf) {          \
    return sysfs_emit(buf, "%u\n", leaf_of(dev)->field);                                         \
  }                                                                                              \
  struct device_attribute_file dev_attr_##field = {{#field, 0444}, field##_show, nullptr};
LEAF_U32(id)
LEAF_U32(level)
LEAF_U32(coherency_line_size)
LEAF_U32(ways_of_associativity)
LEAF_U32(number_of_sets)
LEAF_U32(physical_line_partition)
#undef LEAF_U32

ssize_t type_show(struct device *dev, struct device_attribute_file *, char *buf) {
  switch (leaf_of(dev)->type) {
  case CACHE_TYPE_DATA: return sysfs_emit(buf, "%s\n", "Data");
  case CACHE_TYPE_INST: return sysfs_emit(buf, "%s\n", "Instruction");
  case CACHE_TYPE_UNIFIED: return sysfs_emit(buf, "%s\n", "Unified");
  default: return -EINVAL;
  }
}
ssize_t size_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // Bytes become KiB, rounded down: 32768 >> 10 prints 32K, while anything below 1024 would print
  // 0K.
  return sysfs_emit(buf, "%uK\n", leaf_of(dev)->size >> 10);
}
ssize_t shared_cpu_map_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // The 1 is the number of bits to print, so the output covers CPU 0 alone.
  return sysfs_emit(buf, "%*pb\n", 1, &leaf_of(dev)->shared_cpu_map);
}
ssize_t shared_cpu_list_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%*pbl\n", 1, &leaf_of(dev)->shared_cpu_map);
}
ssize_t allocation_policy_show(struct device *dev, struct device_attribute_file *, char *buf) {
  u32 f = leaf_of(dev)->policy_flags;
  const char *p = nullptr;
  // The combined test has to come first, because a leaf with both bits would also pass either
  // single test below.
  if ((f & (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE)) == (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE))
    p = "ReadWriteAllocate";
  else if (f & CACHE_READ_ALLOCATE)
    p = "ReadAllocate";
  else if (f & CACHE_WRITE_ALLOCATE)
    p = "WriteAllocate";
  // With neither bit set the read is empty; cache_attr_visible normally leaves the file out for
  // such a leaf.
  return p ? sysfs_emit(buf, "%s\n", p) : 0;
}
ssize_t write_policy_show(struct device *dev, struct device_attribute_file *, char *buf) {
  u32 f = leaf_of(dev)->policy_flags;
  if (f & CACHE_WRITE_THROUGH) return sysfs_emit(buf, "WriteThrough\n");
  if (f & CACHE_WRITE_BACK) return sysfs_emit(buf, "WriteBack\n");
  return 0;
}

struct device_attribute_file dev_attr_type = {{"type", 0444}, type_show, nullptr};
struct device_attribute_file dev_attr_size = {{"size", 0444}, size_show, nullptr};
struct device_attribute_file dev_attr_shared_cpu_map = {{"shared_cpu_map", 0444}, shared_cpu_map_show, nullptr};
struct device_attribute_file dev_attr_shared_cpu_list = {{"shared_cpu_list", 0444}, shared_cpu_list_show, nullptr};
struct device_attribute_file dev_attr_allocation_policy = {{"allocation_policy", 0444}, allocation_policy_show,
                                                           nullptr};
struct device_attribute_file dev_attr_write_policy = {{"write_policy", 0444}, write_policy_show, nullptr};

struct sysfs_attribute *cache_default_attrs[] = {
    &dev_attr_id.attr,
    &dev_attr_type.attr,
    &dev_attr_level.attr,
    &dev_attr_shared_cpu_map.attr,
    &dev_attr_shared_cpu_list.attr,
    &dev_attr_coherency_line_size.attr,
    &dev_attr_ways_of_associativity.attr,
    &dev_attr_number_of_sets.attr,
    &dev_attr_size.attr,
    &dev_attr_allocation_policy.attr,
    &dev_attr_write_policy.attr,
    &dev_attr_physical_line_partition.attr,
    nullptr,
};

// Decides per leaf which files exist; a mode of 0 suppresses the file. The answer comes from the
// leaf's values when the device is created, so the leaf must be complete by then. An attribute
// added to cache_default_attrs also needs a branch here, or it falls through to the final 0 and
// never shows up.
u16 cache_attr_visible(struct kobject *kobj, struct sysfs_attribute *attr, int) {
  const struct cache_leaf *l = leaf_of(kobj_to_dev(kobj));
  u16 mode = attr->mode;
  if (attr == &dev_attr_id.attr) return (l->policy_flags & CACHE_ID_VALID) ? mode : 0;
  if (attr == &dev_attr_type.attr) return l->type ? mode : 0;
  if (attr == &dev_attr_level.attr) return l->level ? mode : 0;
  if (attr == &dev_attr_shared_cpu_map.attr || attr == &dev_attr_shared_cpu_list.attr)
    return l->shared_cpu_map ? mode : 0;
  if (attr == &dev_attr_coherency_line_size.attr) return l->coherency_line_size ? mode : 0;
  // Gated on size instead of on the field itself, so a leaf with a known size and a ways value of
  // 0 still gets the file, reading 0.
  if (attr == &dev_attr_ways_of_associativity.attr) return l->size ? mode : 0;
  if (attr == &dev_attr_number_of_sets.attr) return l->number_of_sets ? mode : 0;
  if (attr == &dev_attr_size.attr) return l->size ? mode : 0;
  if (attr == &dev_attr_allocation_policy.attr)
    return (l->policy_flags & (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE)) ? mode : 0;
  if (attr == &dev_attr_write_policy.attr)
    return (l->policy_flags & (CACHE_WRITE_THROUGH | CACHE_WRITE_BACK)) ? mode : 0;
  if (attr == &dev_attr_physical_line_partition.attr) return l->physical_line_partition ? mode : 0;
  return 0;
}

const struct sysfs_attribute_group cache_default_group = {.attr_visible = cache_attr_visible,
                                                           .attrs = cache_default_attrs};
const struct sysfs_attribute_group *cache_plain_groups[] = {&cache_default_group, nullptr};
// Slot 1 is filled by create_devices with the first extra group it meets and is then kept; the
// last null ends the list. Leaves without an extra group use cache_plain_groups, so they do not
// inherit it.
const struct sysfs_attribute_group *cache_private_groups[] = {&cache_default_group, nullptr, nullptr};

void free_leaves(struct cpu_cacheinfo_record *ci) {
  kfree(ci->leaves);
  ci->leaves = nullptr;
}

// Unregisters the index devices from last to first, then their parent. It also copes with a
// half-built set: a zero count skips the loop, kfree accepts null, and cache_dev is tested.
// Resetting the globals makes a second call harmless and lets create_devices start afresh.
void remove_devices() {
  for (unsigned int i = index_dev_count; i-- > 0;) device_unregister(index_devs[i]);
  kfree(index_devs);
  index_devs = nullptr;
  index_dev_count = 0;
  if (cache_dev) device_unregister(cache_dev);
  cache_dev = nullptr;
}

int create_devices(unsigned int cpu, struct cpu_cacheinfo_record *ci) {
  struct device *parent = get_cpu_device(cpu);
  if (!parent) return -ENODEV;
  cache_dev = cpu_device_create(parent, nullptr, nullptr, "cache");
  if (IS_ERR(cache_dev)) {
    int err = (int)PTR_ERR(cache_dev);
    // Leaves null instead of an error pointer, since remove_devices unregisters whatever non-null
    // value it finds here.
    cache_dev = nullptr;
    return err;
  }
  // Sized for the case where no leaf is skipped; index_dev_count tells how many slots are really
  // in use.
  index_devs = (struct device **)kzalloc(sizeof(*index_devs) * ci->leaf_count, GFP_KERNEL);
  if (!index_devs) {
    remove_devices();
    return -ENOMEM;
  }
  for (unsigned int i = 0; i < ci->leaf_count; i++) {
    struct cache_leaf *l = &ci->leaves[i];
    // A hidden leaf is skipped but a leaf without a type ends the walk. Names use the leaf number,
    // so hiding leaf 1 of 3 gives index0 and index2, stored in slots 0 and 1.
    if (l->hidden) continue;
    if (!l->type) break;
    const struct sysfs_attribute_group **groups = cache_plain_groups;
    const struct sysfs_attribute_group *extra = amd_l3_cache_attr_group(l);
    if (extra) {
      if (!cache_private_groups[1]) cache_private_groups[1] = extra;
      groups = cache_private_groups;
    }
    struct device *d = cpu_device_create(cache_dev, l, groups, "index%1u", i);
    if (IS_ERR(d)) {
      int err = (int)PTR_ERR(d);
      remove_devices();
      return err;
    }
    index_devs[index_dev_count++] = d;
  }
  return 0;
}

} // namespace

struct cpu_cacheinfo_record *cpu_cacheinfo_record(unsigned int cpu) { return cpu == 0 ? &cpu0_cacheinfo : nullptr; }

// Order matters: count the leaves, allocate them, fill them, complete the sharing data, then
// create devices that expose them. Every failure after the allocation frees the leaves again, so
// offline finds nothing left over.
int cacheinfo_cpu_online(unsigned int cpu) {
  struct cpu_cacheinfo_record *ci = cpu_cacheinfo_record(cpu);
  if (!ci) return -ENOENT;
  if (x86_cacheinfo_count_levels(cpu) || !ci->leaf_count) return -ENOENT;
  ci->leaves = (struct cache_leaf *)kzalloc(sizeof(struct cache_leaf) * ci->leaf_count, GFP_KERNEL);
  if (!ci->leaves) return -ENOMEM;
  int err = x86_cacheinfo_fill_leaves(cpu);
  if (err) {
    free_leaves(ci);
    return err;
  }
  if (!ci->sharing_filled) {
    for (unsigned int i = 0; i < ci->leaf_count; i++) {
      struct cache_leaf *l = &ci->leaves[i];
      // A leaf without sharing data is taken to belong to this CPU alone: for CPU 0 the map
      // becomes 1.
      if (!l->shared_cpu_map) l->shared_cpu_map = 1ul << cpu;
      if (l->coherency_line_size > largest_line_size) largest_line_size = l->coherency_line_size;
    }
  }
  err = create_devices(cpu, ci);
  if (err) {
    free_leaves(ci);
    return err;
  }
  // Set only after full success; cacheinfo_cpu_offline uses this bit to tell whether there are
  // devices to remove.
  cache_dev_cpus |= 1ul << cpu;
  return 0;
}

int cacheinfo_cpu_offline(unsigned int cpu) {
  struct cpu_cacheinfo_record *ci = cpu_cacheinfo_record(cpu);
  if (!ci) return 0;
  if (cache_dev_cpus & (1ul << cpu)) {
    cache_dev_cpus &= ~(1ul << cpu);
    remove_devices();
  }
  // Comes after remove_devices, because the show functions read the leaves through the devices.
  free_leaves(ci);
  return 0;
}

static int __init cacheinfo_sysfs_init(void) {
  int ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "base/cacheinfo:online", true, cacheinfo_cpu_online,
                                cacheinfo_cpu_offline, false);
  // A processor without cache leaves gets no directory; that is no failure.
  (void)ret;
  return 0;
}
device_initcall(cacheinfo_sysfs_init);
