// The shared-memory filesystem ("tmpfs"): file data kept only in the page
// cache (and swap), the per-inode and per-mount records, the page-get modes,
// the exported page functions and the internal files other subsystems make
// on the internal mount (shared anonymous mappings, System V segments,
// sealed memory files).
#pragma once

#include "nolvo/fs.h"
#include "nolvo/list.h"
#include "nolvo/types.h"
#include "nolvo/xattr.h"

struct fault_desc;
struct file;
struct fs_context;
struct mount;
struct vm_area_struct;
struct user_struct;
struct wait_queue_head;

#define TMPFS_MAGIC 0x01021994u
#define TMPFS_TYPE_FLAGS 0x2008u
#define TMPFS_MAX_BYTES 0xffffffff000ll

// File seals: the seal word of a shared-memory inode.
enum : u32 {
  SEAL_LOCK_SEALS = 0x1,        // no further seals
  SEAL_NO_SHRINK = 0x2,
  SEAL_NO_GROW = 0x4,
  SEAL_NO_WRITE = 0x8,          // no writes and no writable shared mappings
  SEAL_NO_FUTURE_WRITE = 0x10,  // no new writable access
};
#define SEAL_ALL 0x1fu

// `area_flags` of an inode.
#define SHMEM_CHARGE_PER_PAGE 0x200000u  // VM_NORESERVE: pages charged one at a time
#define SHMEM_LOCKED 0x2000u             // VM_LOCKED: pages locked in memory

struct shmem_inode {
  u32 seal_bits;
  u32 area_flags;
  u32 pages_held;     // data pages, in the page cache or in swap
  u32 pages_swapped;  // of these, pages in swap
  struct list_head huge_shrink_link;  // empty in this build
  struct list_head swap_link;         // in shmem_swapped_inodes
  struct simple_xattr_list attr_list;
  atomic_t unuse_busy;
  struct inode vfs_inode;
};

static inline struct shmem_inode *SHMEM_I(struct inode *inode) {
  return container_of(inode, struct shmem_inode, vfs_inode);
}

struct shmem_sb {
  u32 page_limit;  // 0: unlimited
  u64 pages_used;
  u32 inode_limit;  // 0: unlimited
  u32 inodes_left;
  u16 mode;
  u8 huge_policy;   // always 0 ("never")
  u32 uid, gid;
  bool wide_inode_numbers;  // always false
  u32 next_inode_number;
  u32 *inode_number_batch;  // internal mounts only
  void *memory_policy;      // always null
  struct list_head huge_shrink_list;
  unsigned long huge_shrink_count;
};

// The range record of a running fallocate, on the caller's stack and
// published in the inode's i_private while the call runs.
struct shmem_falloc_range {
  struct wait_queue_head *punch_queue;  // a hole punch's waiters; null during preallocation
  unsigned long range_first, range_next;  // pages punched / first and next page to preallocate
  unsigned long pages_preallocated, pages_refused_swap;
};

static inline struct shmem_sb *SHMEM_SB(struct super_block *sb) { return (struct shmem_sb *)sb->s_fs_private; }

// Page-get modes of shmem_obtain_page.
enum shmem_get_mode : int {
  SGP_READ = 0,    // existing up-to-date page or none; never allocates
  SGP_CACHE = 1,   // find or allocate a cleared page; -EINVAL at or beyond the end
  SGP_WRITE = 4,   // find or allocate; a new page is left for the writer to fill
  SGP_FALLOC = 5,  // find or allocate; a new page is returned without clearing
};

// 0 with a locked, referenced page in *pagep (null in read mode when there
// is none), or a negative error.  area, desc and fault_result may be null.
int shmem_obtain_page(struct inode *inode, unsigned long index, struct page **pagep, enum shmem_get_mode mode,
                      gfp_t gfp, struct vm_area_struct *area, struct fault_desc *desc, unsigned int *fault_result);
// Mode cache with these flags: the page referenced and unlocked, or an
// error pointer.  Only for shared-memory mappings.
struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp);
// Removes the byte range [lstart, lend] (lend -1: to the end), then sets the times.
void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend);
static inline bool mapping_is_shmem(struct address_space *mapping) {
  extern bool shmem_mapping(struct address_space *);
  return shmem_mapping(mapping);
}
int shmem_set_locked(struct file *file, int lock, struct user_struct *user);
void shmem_mapping_make_evictable(struct address_space *mapping);
int shmem_unuse_all(unsigned int type, bool frontswap, unsigned long *budget);
// The inode's pages charged to its mount and the committed total, recounted.
void shmem_reconcile_counts(struct inode *inode);

// Internal files: an open, unlinked, read-write file, or an error pointer.
struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
struct file *shmem_file_setup_with_mnt(struct mount *mnt, const char *name, loff_t size, unsigned long flags);
struct file *shmem_file_setup_internal(const char *name, loff_t size, unsigned long flags);
// A new inode, or null when no inode is left or memory ran out.
struct inode *shmem_new_inode(struct super_block *sb, const struct inode *dir, unsigned short mode, u32 dev,
                              unsigned long flags);
// Whether the file is one of this filesystem's regular files.
bool file_is_shmem(const struct file *file);

// The mount side: the type, the context set-up (also used for a tmpfs
// root), the internal mount (an error pointer when start-up failed).
extern struct fs_type shmem_fs_type;
int shmem_init_fs_context(struct fs_context *fc);
extern struct mount *shmem_internal_mount;
// The defaults of a user mount: pages and inodes.
unsigned long shmem_default_page_limit(void);
unsigned long shmem_default_inode_limit(void);
// "size=" with a trailing "%": value x 4096 x managed RAM pages / 100 bytes,
// in 64 bits and saturated at the largest value.
u64 shmem_percent_bytes(u64 value, unsigned long ram_pages);

// Operation tables shared between the page side and the mount side.
extern const struct aops shmem_aops;
extern const struct file_ops shmem_file_ops;
extern const struct inode_ops shmem_file_inode_ops;
extern const struct vm_operations_struct shmem_vm_ops;
void shmem_evict_inode(struct inode *inode);
