// ext4's multiblock allocator: the buddy view of one loaded group, runs of
// clusters, allocation requests with their hint flags and the allocation
// context, and the calls the allocator's files share.
#pragma once

#include "ext4.h"
#include "nolvo/rcupdate.h"

struct page;

// A caller's hold on one loaded group: one page reference on each of the
// in-core bitmap's and the buddy block's pages until released.
struct ext4_buddy_view {
  struct page *bv_buddy_page;
  void *bv_buddy;
  struct page *bv_bitmap_page;
  void *bv_bitmap;
  struct ext4_groupinfo *bv_info;
  struct super_block *bv_sb;
  u16 bv_blkbits;
  u32 bv_group;
};

// A run of clusters inside one group.
struct ext4_mb_extent {
  u32 ex_lblk;
  s32 ex_start;
  u32 ex_group;
  s32 ex_len;
};

// Hint flags of a request.
constexpr u32 EXT4_ALLOC_MERGE = 0x0001;
constexpr u32 EXT4_ALLOC_FIRST = 0x0008;
constexpr u32 EXT4_ALLOC_DATA = 0x0020;
constexpr u32 EXT4_ALLOC_NO_PREALLOC = 0x0040;
constexpr u32 EXT4_ALLOC_GROUP_PREALLOC = 0x0080;
constexpr u32 EXT4_ALLOC_GOAL_ONLY = 0x0100;
constexpr u32 EXT4_ALLOC_TRY_GOAL = 0x0200;
constexpr u32 EXT4_ALLOC_DELALLOC_RESERVED = 0x0400;
constexpr u32 EXT4_ALLOC_STREAM = 0x0800;
constexpr u32 EXT4_ALLOC_USE_ROOT_BLOCKS = 0x1000;
constexpr u32 EXT4_ALLOC_USE_RESERVED = 0x2000;
constexpr u32 EXT4_ALLOC_STRICT_CHECK = 0x4000;
static_assert(EXT4_ALLOC_USE_ROOT_BLOCKS == EXT4_MB_USE_ROOT_BLOCKS && EXT4_ALLOC_USE_RESERVED == EXT4_MB_USE_RESERVED);

struct ext4_alloc_request {
  struct inode *ar_inode;
  u32 ar_len;
  u32 ar_lblk;
  u32 ar_lleft, ar_lright;
  u64 ar_goal;
  u64 ar_pleft, ar_pright;
  u32 ar_flags;
};

// Search status of a context.
enum : u8 { AC_STATUS_CONTINUE = 1, AC_STATUS_FOUND = 2, AC_STATUS_BREAK = 3 };

// Clusters reserved in the buddy but still free on disk, from which later
// requests of one file (inode kind) or of the small files of a locality
// group (group kind) are served without a search.
constexpr u16 EXT4_PA_INODE = 0;
constexpr u16 EXT4_PA_GROUP = 1;
constexpr int EXT4_LG_LISTS = 10;

struct ext4_prealloc_space {
  struct list_head pa_owner_link;  // the inode's list or a locality-group list; read under RCU
  struct list_head pa_group_link;  // the group's gi_pa_list
  union {
    struct list_head pa_tmp_link;  // while being discarded
    struct rcu_entry pa_rcu;       // to free it after a grace period
  };
  atomic_t pa_users;
  int pa_deleted;
  u64 pa_pblk;  // first block of the part not handed out (inode kind: of the whole record)
  u32 pa_lblk;  // logical block pa_pblk maps to (group kind: pa_pblk's low 32 bits)
  u32 pa_len;   // clusters
  u32 pa_free;  // clusters not yet handed out
  u16 pa_type;
  spinlock_t pa_lock;
  spinlock_t *pa_list_lock;
  struct inode *pa_inode;
};

// The locality group small files of this processor share: list k holds
// records whose free count has its highest bit at k (the last one 512
// clusters and more), each ordered by increasing free count.
struct ext4_locality_group {
  struct mutex lg_mutex;  // "&lg->lg_mutex"
  struct list_head lg_prealloc_list[EXT4_LG_LISTS];
  spinlock_t lg_pa_lock;
};

struct ext4_allocation_context {
  struct inode *ac_inode;
  struct super_block *ac_sb;
  struct ext4_mb_extent ac_orig, ac_goal, ac_best, ac_final;
  u16 ac_groups_scanned;
  u16 ac_found;
  u16 ac_flags;
  u8 ac_status;
  u8 ac_criteria;
  u8 ac_order2;
  struct page *ac_bitmap_page, *ac_buddy_page;
  struct ext4_prealloc_space *ac_pa;
  struct ext4_locality_group *ac_lg;
};

// One run of clusters freed by a transaction that has not committed yet.
struct ext4_free_data {
  struct list_head fd_link;    // in s_deferred_frees, in transaction order
  struct rb_tree_node fd_node;  // in the group's gi_free_tree, by fd_start
  u32 fd_group;
  s32 fd_start;
  s32 fd_count;
  u32 fd_tid;
};

// Flags of ext4_free_blocks.
constexpr u32 EXT4_FREE_METADATA = 0x01;
constexpr u32 EXT4_FREE_FORGET = 0x02;
constexpr u32 EXT4_FREE_VALIDATED = 0x04;
constexpr u32 EXT4_FREE_NO_QUOTA_UPDATE = 0x08;
constexpr u32 EXT4_FREE_KEEP_FIRST_CLUSTER = 0x10;
constexpr u32 EXT4_FREE_KEEP_LAST_CLUSTER = 0x20;
constexpr u32 EXT4_FREE_RERESERVE_CLUSTER = 0x40;

extern u64 ext4_mb_change_seq;

// The buddy structure (mballoc.cpp).
void *ext4_mb_buddy_level(struct ext4_buddy_view *v, int order, int *max);
int ext4_mb_block_order(struct ext4_buddy_view *v, int cluster);
int mb_find_extent(struct ext4_buddy_view *v, int cluster, int needed, struct ext4_mb_extent *ex);
int ext4_mb_mark_used(struct ext4_buddy_view *v, struct ext4_mb_extent *ex);
void mb_free_blocks(struct inode *inode, struct ext4_buddy_view *v, int first, int count);
void ext4_mb_generate_buddy(struct super_block *sb, void *buddy, void *bitmap, u32 group);
int ext4_mb_load_buddy(struct super_block *sb, u32 group, struct ext4_buddy_view *v, gfp_t gfp);
void ext4_mb_release_buddy(struct ext4_buddy_view *v);
int ext4_mb_init_group_buddy(struct super_block *sb, u32 group, gfp_t gfp);
u32 ext4_mb_prefetch_bitmaps(struct super_block *sb, u32 group, unsigned int count, unsigned int *ios);
void ext4_mb_prefetch_finish(struct super_block *sb, u32 group, unsigned int count);
int ext4_mb_mount_init(struct super_block *sb);
void ext4_mb_mount_release(struct super_block *sb);
void ext4_bitmap_set_run(void *bitmap, int first, int count);
void ext4_bitmap_clear_run(void *bitmap, int first, int count);
int ext4_bitmap_test_clear_run(void *bitmap, int first, int count);
extern const struct seq_ops ext4_mb_groups_seq_ops;
int ext4_mb_caches_create(void);
struct ext4_allocation_context *ext4_mb_context_alloc(void);
void ext4_mb_context_free(struct ext4_allocation_context *ac);
void ext4_mb_caches_destroy(void);

// Freeing (mballoc_free.cpp).
struct ext4_free_data *ext4_mb_free_data_alloc(void);
void ext4_mb_free_data_free(struct ext4_free_data *fd);
void ext4_free_blocks(handle_t *handle, struct inode *inode, struct buffer_head *bh, u64 block, unsigned long count,
                      u32 flags);
// 0, or -EEXIST when the run is already waiting (the record is then freed).
int ext4_mb_free_metadata(handle_t *handle, struct ext4_buddy_view *v, struct ext4_free_data *fd);
void ext4_process_freed_data(struct super_block *sb, u32 tid);
// Adds [block, block + count) of one group to its free space (online resize): 0 or a negative error.
int ext4_group_add_blocks(handle_t *handle, struct super_block *sb, u64 block, u64 count);
// An entry of a transaction's private callback list (tx_private): once the
// transaction has committed, the commit callback takes each entry off the
// list, in order, and calls its function with whether the journal aborted.
struct ext4_journal_cb_entry {
  struct list_head jce_list;
  void (*jce_func)(struct super_block *sb, struct ext4_journal_cb_entry *jce, int aborted);
};
void ext4_journal_commit_callback(struct jbd2_journal *journal, struct jbd2_transaction *tx);

// Preallocations (mballoc_prealloc.cpp).
int ext4_mb_pa_cache_create(void);
void ext4_mb_pa_cache_destroy(void);
// An empty record with one user, attached to the context (-ENOMEM).
int ext4_mb_pa_attach(struct ext4_allocation_context *ac);
// Frees the context's record when it never became a preallocation.
void ext4_mb_pa_detach(struct ext4_allocation_context *ac);
bool ext4_mb_use_prealloc(struct ext4_allocation_context *ac);
// Turns the surplus of the run just taken into a preallocation (0 or -EFSCORRUPTED).
int ext4_mb_make_inode_pa(struct ext4_allocation_context *ac);
int ext4_mb_make_lg_pa(struct ext4_allocation_context *ac);
void ext4_mb_release_pa(struct ext4_allocation_context *ac);
void ext4_mb_trim_inode_pa(struct inode *inode);
void ext4_discard_preallocations(struct inode *inode, unsigned int needed);
u32 ext4_mb_discard_group_preallocations(struct super_block *sb, u32 group, int *busy);
void ext4_mb_discard_lg_preallocations(struct super_block *sb, struct ext4_locality_group *lg, int order,
                                       int entries);
void ext4_mb_mark_pa_deleted(struct super_block *sb, struct ext4_prealloc_space *pa);
u32 ext4_mb_release_inode_pa(struct ext4_buddy_view *v, struct buffer_head *bitmap_bh, struct ext4_prealloc_space *pa);
void ext4_mb_release_lg_pa(struct ext4_buddy_view *v, struct ext4_prealloc_space *pa);
// Sets the clusters of the group's preallocations in an in-core bitmap (under the group lock).
void ext4_mb_mark_pa_clusters(struct super_block *sb, u32 group, void *bitmap);
// Narrows [*start, *end) so that it overlaps none of the inode's live preallocations.
int ext4_mb_pa_keep_clear(struct ext4_allocation_context *ac, s64 *start, s64 *end);
// Frees the records still on the group's list at unmount, writing nothing.
void ext4_mb_pa_drop_group(struct super_block *sb, u32 group);
// Gives the clusters an inode preallocation handed to a failed request back to it.
void ext4_mb_pa_undo(struct ext4_allocation_context *ac);

// Discard and trim (mballoc_free.cpp).
struct ext4_trim_range {
  u64 start, len, minlen;  // bytes; on return len holds the bytes trimmed
};
int ext4_trim_free_space(struct super_block *sb, struct ext4_trim_range *range);
int ext4_trim_all_free(struct super_block *sb, u32 group, int first, int last, int minlen);

// Allocation requests (mballoc_alloc.cpp).
u64 ext4_mb_allocate_blocks(handle_t *handle, struct ext4_alloc_request *ar, int *errp);
u64 ext4_alloc_meta_blocks(handle_t *handle, struct inode *inode, u64 goal, u32 flags, u32 *count, int *errp);
void ext4_mb_mark_bb(struct super_block *sb, u64 block, int len, bool in_use);
typedef int (*ext4_mb_free_range_fn)(struct super_block *sb, u32 group, int start, int len, void *priv);
int ext4_mb_query_free_ranges(struct super_block *sb, u32 group, int first, int last, ext4_mb_free_range_fn fn,
                              void *priv);
