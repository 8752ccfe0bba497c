// AMD and Hygon northbridge functions and the access they give.
#pragma once

#include "nolvo/types.h"

struct pci_dev;
struct resource;
struct cpu_data;

// The level-3 cache behind a northbridge: the highest index a disable slot takes (0: not read yet) and
// the size of each of the four subcaches (0: absent).
struct amd_l3_cache {
  unsigned int indices;
  u8 subcaches[4];
};

struct amd_nb_node {
  struct pci_dev *root, *misc, *link;
  struct amd_l3_cache l3_cache;
};

struct amd_northbridge_info {
  u16 num;  // 0: not found yet
  u64 flags;
  struct amd_nb_node *nb;
};
extern struct amd_northbridge_info amd_nb_list;

enum : unsigned int { AMD_NB_GART = 1, AMD_NB_L3_INDEX_DISABLE = 2, AMD_NB_L3_PARTITIONING = 4 };

u16 amd_nb_num(void);
bool amd_nb_has_feature(unsigned int feature);
struct amd_nb_node *node_to_amd_nb(int node);
// The optional features of a processor family (level-3 cache present or not).
u64 amd_nb_features(const struct cpu_data *c, bool has_l3);
int amd_cache_northbridges(void);
int amd_smn_read(u16 node, u32 address, u32 *value);
int amd_smn_write(u16 node, u32 address, u32 value);
int amd_df_indirect_read(u16 node, u8 func, u16 reg, u8 instance_id, u32 *lo);
void amd_flush_garts(void);
// Installs the GART flush words (one per node) read at boot.
void amd_nb_set_flush_words(u32 *words);
struct resource *amd_mmconfig_range(struct resource *res);
int amd_l3_subcache_mask_get(int cpu);
int amd_l3_subcache_mask_set(int cpu, unsigned long mask);
