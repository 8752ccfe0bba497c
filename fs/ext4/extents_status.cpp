// ext4's extent-status cache: what is known of each logical block range of
// an inode (written, unwritten, delayed, hole), asked before the block map.
#include "ext4.h"

// Smallest form: nothing is cached and every lookup misses, so block mapping
// always walks the block map; ext4's extent-status cache brings the tree.

bool ext4_es_pred_delayed(const struct ext4_extent_status *es) { return ext4_es_is_delayed(es); }
bool ext4_es_pred_delayed_only(const struct ext4_extent_status *es) { return ext4_es_is_delayed_only(es); }

int ext4_es_insert_extent(struct inode *, u32, u32, u64, unsigned int) { return 0; }
void ext4_es_cache_if_absent(struct inode *, u32, u32, u64, unsigned int) {}
int ext4_es_lookup_cached(struct inode *, u32, u32 *, struct ext4_extent_status *) { return 0; }
int ext4_es_drop_range(struct inode *, u32, u32) { return 0; }
void ext4_es_find_matching(struct inode *, ext4_es_predicate, u32, u32, struct ext4_extent_status *es) {
  *es = {};
}
bool ext4_es_range_has_match(struct inode *, ext4_es_predicate, u32, u32) { return false; }
bool ext4_es_cluster_has_match(struct inode *, ext4_es_predicate, u32) { return false; }
void ext4_es_tree_reset(struct inode *) {}
