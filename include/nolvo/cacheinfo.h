// Cache information of each processor: one leaf per cache, as the
// architecture describes them, published under the processor's sysfs
// directory as cache/indexN.
#pragma once

#include "nolvo/types.h"

struct sysfs_attribute_group;

// Leaf types as the core numbers them.
enum : u32 {
  CACHE_TYPE_NOCACHE = 0,
  CACHE_TYPE_INST = 1,
  CACHE_TYPE_DATA = 2,
  CACHE_TYPE_UNIFIED = 4,
};

// Policy flags.
#define CACHE_WRITE_THROUGH 0x01
#define CACHE_WRITE_BACK 0x02
#define CACHE_READ_ALLOCATE 0x04
#define CACHE_WRITE_ALLOCATE 0x08
#define CACHE_ID_VALID 0x10

struct cache_leaf {
  u32 id;
  u32 type;
  u32 level;
  u32 coherency_line_size;
  u32 number_of_sets;
  u32 ways_of_associativity;
  u32 physical_line_partition;
  u32 size;  // bytes
  unsigned long shared_cpu_map;
  u32 policy_flags;
  u32 unused[2];
  void *private_data;
  bool hidden;  // no sysfs device
};

struct cpu_cacheinfo_record {
  struct cache_leaf *leaves;
  u32 level_count;
  u32 leaf_count;
  bool sharing_filled;  // the architecture filled the sharing maps itself
};

// The record of a processor (only CPU 0 has one).
struct cpu_cacheinfo_record *cpu_cacheinfo_record(unsigned int cpu);

// The architecture's part: level and leaf counts, then the leaves; an
// extra attribute group for a leaf, or null.
int x86_cacheinfo_count_levels(unsigned int cpu);
int x86_cacheinfo_fill_leaves(unsigned int cpu);
const struct sysfs_attribute_group *amd_l3_cache_attr_group(struct cache_leaf *leaf);

// Bringing a processor's cache directory up and down (the hot-plug step's
// callbacks).
int cacheinfo_cpu_online(unsigned int cpu);
int cacheinfo_cpu_offline(unsigned int cpu);
