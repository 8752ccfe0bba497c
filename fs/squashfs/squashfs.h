// squashfs: the image format (little-endian on disk, read as it lies on
// this little-endian machine), the state of one mounted image, its caches,
// output actors and compressor records, and the calls the files of the
// filesystem share.
#pragma once

#include "nolvo/fs.h"
#include "nolvo/mutex.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"

struct bio;
struct page;
struct fs_context;
struct super_block;

// Stored little-endian, the bytes on disk are 68 73 71 73.
constexpr u32 SQUASHFS_MAGIC = 0x73717368;             // "hsqs"
constexpr u64 SQUASHFS_INVALID_BLK = ~0ull;            // an absent table or block
constexpr u32 SQUASHFS_INVALID_FRAG = 0xFFFFFFFFu;     // a file without a fragment
constexpr unsigned int SQUASHFS_METADATA_SIZE = 8192;  // uncompressed bytes of a metadata block
constexpr unsigned int SQUASHFS_FILE_MAX_SIZE = 1048576;
// The base-2 logarithm of the maximum block size: 1 << 20 is 1048576. The two constants must
// change together.
constexpr unsigned int SQUASHFS_FILE_MAX_LOG = 20;
constexpr unsigned int SQUASHFS_PAGE_SIZE = 4096;
constexpr unsigned int SQUASHFS_SB_BYTES = 96;
constexpr u16 SQUASHFS_FLAG_COMP_OPT = 0x0400;         // compressor options follow the superblock
// The top bit of a 16-bit word, which leaves 15 bits for the length. For example, 0x8123 is a
// block of 0x123 = 291 bytes stored uncompressed.
constexpr u16 SQUASHFS_METADATA_UNCOMPRESSED = 0x8000; // metadata length word: stored as is
// Bit 24, just above the 24 length bits. The word 0x01001000 means 4096 bytes stored uncompressed.
constexpr u32 SQUASHFS_DATA_UNCOMPRESSED = 0x01000000; // data length word: stored as is
// Lies above SQUASHFS_DATA_WORD_MAX, so a word accepted from a table cannot be mistaken for it.
constexpr u32 SQUASHFS_DATA_IO_ERROR = 0x80000000u;    // data length word: always an I/O error
// The uncompressed flag with all 24 length bits set. It also fits in a positive int, which leaves
// negative values free for errors.
constexpr u32 SQUASHFS_DATA_WORD_MAX = 0x01FFFFFF;     // larger words in tables are refused
constexpr unsigned int SQUASHFS_NAME_LEN = 256;
constexpr unsigned int SQUASHFS_DIR_COUNT = 256;       // entries in one directory run
constexpr unsigned int SQUASHFS_META_SLOTS = 8;        // block-list index cache
constexpr unsigned int SQUASHFS_META_ENTRIES = 127;
// Block-list words are 4 bytes, so 2048 of them fill one 8192-byte metadata block. With 128 KiB
// data blocks, one granule covers 256 MiB of file.
constexpr unsigned int SQUASHFS_META_INDEXES = 2048;   // block-list words per index granule
constexpr unsigned int SQUASHFS_CACHED_FRAGMENTS = 3;
constexpr unsigned int SQUASHFS_CACHED_METADATA = 8;

// Compressor ids of the superblock.
enum : u16 {
  // These values are stored in images, so they must not be renumbered.
  SQUASHFS_ZLIB = 1,
  SQUASHFS_LZMA = 2,
  SQUASHFS_LZO = 3,
  SQUASHFS_XZ = 4,
  SQUASHFS_LZ4 = 5,
  SQUASHFS_ZSTD = 6,
};

// Packed to match the disk byte for byte: five u32 fields, six u16 and eight u64 make 20 + 12 + 64
// = 96 bytes.
struct squashfs_super_block {
  u32 magic;
  u32 inode_count;
  u32 mkfs_time;  // not read
  u32 block_size;
  u32 fragment_count;
  u16 compressor_id;
  // Base-2 logarithm of block_size: 17 goes with 131072.
  u16 block_log;
  u16 flags;
  u16 id_count;
  u16 version_major;
  u16 version_minor;
  // Packed like every inode reference, with the metadata block position above bit 16 and the
  // offset inside the block in the low 16 bits.
  u64 root_inode_ref;
  u64 image_bytes;
  u64 id_index_start;
  u64 xattr_index_start;
  u64 inode_table_start;
  u64 dir_table_start;
  u64 fragment_index_start;
  u64 export_index_start;
} __attribute__((packed));
static_assert(sizeof(struct squashfs_super_block) == SQUASHFS_SB_BYTES);
// The size check alone would not notice fields that moved within the struct. These offsets pin the
// first u16, the first u64 and the last field.
static_assert(__builtin_offsetof(struct squashfs_super_block, compressor_id) == 20);
static_assert(__builtin_offsetof(struct squashfs_super_block, root_inode_ref) == 32);
static_assert(__builtin_offsetof(struct squashfs_super_block, export_index_start) == 88);

// Inode records: the base header, then the fields of each type.
struct squashfs_base_inode {
  u16 inode_type;
  u16 mode;
  // Both ids are indexes into the id table, resolved with squashfs_id_get.
  u16 uid_index;
  u16 gid_index;
  u32 mtime;
  u32 inode_number;
} __attribute__((packed));
static_assert(sizeof(struct squashfs_base_inode) == 16);

enum : u16 {
  // Each long type is its short type plus 7: directory 1 and 8, regular file 2 and 9, socket 7 and
  // 14. The values are stored in images, and inode loading also compares them by order.
  SQUASHFS_DIR_TYPE = 1,
  SQUASHFS_REG_TYPE = 2,
  SQUASHFS_SYMLINK_TYPE = 3,
  SQUASHFS_BLKDEV_TYPE = 4,
  SQUASHFS_CHRDEV_TYPE = 5,
  SQUASHFS_FIFO_TYPE = 6,
  SQUASHFS_SOCKET_TYPE = 7,
  SQUASHFS_LDIR_TYPE = 8,
  SQUASHFS_LREG_TYPE = 9,
  SQUASHFS_LSYMLINK_TYPE = 10,
  SQUASHFS_LBLKDEV_TYPE = 11,
  SQUASHFS_LCHRDEV_TYPE = 12,
  SQUASHFS_LFIFO_TYPE = 13,
  SQUASHFS_LSOCKET_TYPE = 14,
};

struct squashfs_dir_inode {
  struct squashfs_base_inode base;
  u32 start_block;
  u32 nlink;
  // Only 16 bits, so a listing size above 65535 needs the long record, where the field has 32.
  u16 file_size;
  u16 offset;
  u32 parent_inode;
} __attribute__((packed));
static_assert(sizeof(struct squashfs_dir_inode) == 32);

// Has no link count and only 32-bit size and start fields. A file that needs more uses
// squashfs_lreg_inode.
struct squashfs_reg_inode {
  struct squashfs_base_inode base;
  u32 start_block;
  u32 fragment;
  u32 fragment_offset;
  u32 file_size;
} __attribute__((packed));
static_assert(sizeof(struct squashfs_reg_inode) == 32);

// The link text of symlink_size bytes comes right after this struct on disk and is not part of it.
struct squashfs_symlink_inode {
  struct squashfs_base_inode base;
  u32 nlink;
  u32 symlink_size;
} __attribute__((packed));
static_assert(sizeof(struct squashfs_symlink_inode) == 24);

struct squashfs_dev_inode {
  struct squashfs_base_inode base;
  u32 nlink;
  u32 rdev;
} __attribute__((packed));
static_assert(sizeof(struct squashfs_dev_inode) == 24);

struct squashfs_ipc_inode {
  struct squashfs_base_inode base;
  u32 nlink;
} __attribute__((packed));
static_assert(sizeof(struct squashfs_ipc_inode) == 20);

// The fields are ordered differently from the short directory record, so the two cannot be read
// through each other's struct.
struct squashfs_ldir_inode {
  struct squashfs_base_inode base;
  u32 nlink;
  u32 file_size;
  u32 start_block;
  u32 parent_inode;
  u16 index_count;
  u16 offset;
  u32 xattr;
} __attribute__((packed));
static_assert(sizeof(struct squashfs_ldir_inode) == 40);

struct squashfs_lreg_inode {
  struct squashfs_base_inode base;
  u64 start_block;
  u64 file_size;
  // Bytes of file_size that are holes. Inode loading subtracts them when it works out i_blocks.
  u64 hole_bytes;
  u32 nlink;
  u32 fragment;
  u32 fragment_offset;
  u32 xattr;
} __attribute__((packed));
static_assert(sizeof(struct squashfs_lreg_inode) == 56);

// Begins exactly like squashfs_dev_inode and appends xattr, so the shared fields can be read
// through either struct. squashfs_lipc_inode extends squashfs_ipc_inode in the same way.
struct squashfs_ldev_inode {
  struct squashfs_base_inode base;
  u32 nlink;
  u32 rdev;
  u32 xattr;
} __attribute__((packed));
static_assert(sizeof(struct squashfs_ldev_inode) == 28);

struct squashfs_lipc_inode {
  struct squashfs_base_inode base;
  u32 nlink;
  u32 xattr;
} __attribute__((packed));
static_assert(sizeof(struct squashfs_lipc_inode) == 24);

// Every member starts with the base header, so base.inode_type is valid whichever record was read,
// and it tells which member to use. The union is as large as its biggest member, the 56-byte lreg.
union squashfs_inode_record {
  struct squashfs_base_inode base;
  struct squashfs_dir_inode dir;
  struct squashfs_ldir_inode ldir;
  struct squashfs_reg_inode reg;
  struct squashfs_lreg_inode lreg;
  struct squashfs_symlink_inode symlink;
  struct squashfs_dev_inode dev;
  struct squashfs_ldev_inode ldev;
  struct squashfs_ipc_inode ipc;
  struct squashfs_lipc_inode lipc;
};

// Directory listings: runs of a header and its entries.
struct squashfs_dir_header {
  // A value of 0 means one entry, and 255 means the full run of SQUASHFS_DIR_COUNT.
  u32 count;        // entries minus 1
  u32 start_block;  // inode block of the run, relative to the inode table
  u32 inode_number; // base inode number
} __attribute__((packed));
static_assert(sizeof(struct squashfs_dir_header) == 12);

struct squashfs_dir_entry {
  // Offset of the inode inside its metadata block. Together with the run's start_block it forms
  // the inode reference: (start_block << 16) | offset.
  u16 offset;
  // Signed, because an entry may have a lower number than the base: base 100 with -3 gives inode
  // 97.
  s16 inode_number;  // difference to the run's base
  u16 type;
  // The name has size + 1 bytes and no terminating zero, so the next entry begins 8 + size + 1
  // bytes after this one.
  u16 size;          // name length minus 1
  char name[];
} __attribute__((packed));
static_assert(sizeof(struct squashfs_dir_entry) == 8);

struct squashfs_dir_index {
  u32 index;        // listing position of the first run in that block
  u32 start_block;  // that block, relative to the directory table
  u32 size;         // name length minus 1
  char name[];
} __attribute__((packed));
static_assert(sizeof(struct squashfs_dir_index) == 12);

// At 16 bytes each, 512 entries fill a metadata block. Fragment 1000 is therefore in block 1 of
// the table, entry 488, at byte 7808.
struct squashfs_fragment_entry {
  u64 start_block;
  // A data length word, so it may carry SQUASHFS_DATA_UNCOMPRESSED besides the length.
  u32 size;
  u32 unused;
} __attribute__((packed));
static_assert(sizeof(struct squashfs_fragment_entry) == 16);

// Compressor options of xz, as stored.
struct squashfs_xz_disk_options {
  u32 dictionary_bytes;
  u32 filter_flags;
} __attribute__((packed));
static_assert(sizeof(struct squashfs_xz_disk_options) == 8);

// ---- output actors ----------------------------------------------------------------------

struct squashfs_output_actor {
  // Which member is valid depends on the constructor that made the actor: squashfs_actor_new takes
  // buffers, squashfs_actor_new_mapped takes pages.
  union {
    void **buffers;       // buffer kind
    struct page **pages;  // page kind
  } targets;
  void *mapped_addr;
  // The inline wrappers below call through these three pointers, so a decompressor can fill its
  // output without knowing which kind of target is behind it.
  void *(*start_op)(struct squashfs_output_actor *actor);
  void *(*advance_op)(struct squashfs_output_actor *actor);
  void (*end_op)(struct squashfs_output_actor *actor);
  int page_count;
  int length;
  int next_index;
};

struct squashfs_output_actor *squashfs_actor_new(void **buffers, int count, int length);
struct squashfs_output_actor *squashfs_actor_new_mapped(struct page **pages, int count, int length);
static inline void *squashfs_actor_start(struct squashfs_output_actor *a) { return a->start_op(a); }
static inline void *squashfs_actor_advance(struct squashfs_output_actor *a) { return a->advance_op(a); }
static inline void squashfs_actor_end(struct squashfs_output_actor *a) { a->end_op(a); }

// ---- compressors --------------------------------------------------------------------------

struct squashfs_sb_info;

// One table for each compressor. Its working state is an opaque stream pointer, so the shared code
// does not depend on any compressor's own types.
struct squashfs_compressor_ops {
  void *(*init)(struct squashfs_sb_info *msblk, void *options);
  void *(*parse_options)(struct squashfs_sb_info *msblk, void *buffer, int length);
  void (*release)(void *stream);
  int (*decompress)(struct squashfs_sb_info *msblk, void *stream, struct bio *bio, int offset, int length,
                    struct squashfs_output_actor *actor);
  int id;
  const char *name;
  int readable;
};

const struct squashfs_compressor_ops *squashfs_compressor_find(int id);
extern const struct squashfs_compressor_ops squashfs_xz_ops;
void *squashfs_decomp_setup(struct super_block *sb, unsigned short flags);
void squashfs_stream_destroy(struct squashfs_sb_info *msblk);
int squashfs_stream_count(void);
int squashfs_decompress_block(struct squashfs_sb_info *msblk, struct bio *bio, int offset, int length,
                              struct squashfs_output_actor *actor);

// ---- caches --------------------------------------------------------------------------------

struct squashfs_entry_cache;

// A lookup hands out a slot with a reference held, and squashfs_cache_release has to give it back.
// Until then the slot cannot be reused for another block.
struct squashfs_cache_slot {
  u64 block;
  int length;
  int refcount;
  // Where the following block starts on disk. Stored lengths vary, so this cannot be worked out
  // from block alone, and a read that crosses the end of the block needs it.
  u64 next_block;
  int pending;
  int error;
  int waiter_count;
  // For callers waiting for this slot's contents. The queue in the cache itself is for callers
  // waiting until a slot becomes free.
  struct wait_queue_head wait_queue;
  struct squashfs_entry_cache *owner;
  void **data;
  struct squashfs_output_actor *actor;
};

struct squashfs_entry_cache {
  const char *name;
  int entry_count;
  int search_from;
  int evict_next;
  int waiter_count;
  int free_count;
  int block_size;
  // The data of an entry is split into page-sized pieces: an 8192-byte metadata block takes two.
  int pages_per_entry;
  struct wait_queue_head wait_queue;
  struct squashfs_cache_slot *entry;
};

struct squashfs_entry_cache *squashfs_cache_create(const char *name, int entry_count, int block_size);
void squashfs_cache_destroy(struct squashfs_entry_cache *cache);
struct squashfs_cache_slot *squashfs_cache_lookup(struct super_block *sb, struct squashfs_entry_cache *cache,
                                                  u64 block, int length);
void squashfs_cache_release(struct squashfs_cache_slot *slot);
int squashfs_copy_out(void *dest, struct squashfs_cache_slot *slot, int offset, int length);
// Both block and offset are read and then updated, so consecutive calls read consecutive bytes.
// Reading 4 bytes at offset 8190 takes 2 from this block and 2 from the next, and leaves offset at
// 2. A negative result is an error.
int squashfs_read_meta(struct super_block *sb, void *dest, u64 *block, int *offset, int length);
void *squashfs_read_raw_table(struct super_block *sb, u64 block, int length);
struct squashfs_cache_slot *squashfs_fragment_block_get(struct super_block *sb, u64 start, int length);
struct squashfs_cache_slot *squashfs_data_block_get(struct super_block *sb, u64 start, int length);

// ---- the mounted image ---------------------------------------------------------------------

struct squashfs_meta_entry {
  u64 data_block;
  u32 index_block;
  u16 index_offset;
};

// With 16-byte entries, 127 of them and the 16-byte head make exactly 2048 bytes for each slot.
struct squashfs_meta_index {
  // Because 0 marks a free slot, no inode with number 0 can be held here.
  u32 inode_number;  // 0: free
  u32 first;
  u16 entry_count;
  u16 skip;
  u16 locked;
  struct squashfs_meta_entry entries[SQUASHFS_META_ENTRIES];
};

struct squashfs_sb_info {
  const struct squashfs_compressor_ops *decompressor;
  int dev_block_size;
  int dev_block_log;
  struct squashfs_entry_cache *meta_cache;
  struct squashfs_entry_cache *fragment_cache;
  struct squashfs_entry_cache *data_cache;
  int next_meta_slot;
  u64 *id_index;
  u64 *fragment_index;
  struct mutex meta_index_mutex;
  struct squashfs_meta_index *meta_index;
  void *decomp_stream;
  u64 *export_index;
  // Inode references are relative to this position, so loading an inode adds it to the block part.
  u64 inode_table_start;
  u64 dir_table_start;
  u64 xattr_table_start;
  unsigned int block_size;
  u16 block_log;
  s64 image_bytes;
  unsigned int inode_count;
  unsigned int fragment_count;
  unsigned int id_count;
};

// Valid only once s_fs_private has been set for this superblock.
static inline struct squashfs_sb_info *squashfs_sb(const struct super_block *sb) {
  return (struct squashfs_sb_info *)sb->s_fs_private;
}

// ---- block reading --------------------------------------------------------------------------

int squashfs_read_block(struct super_block *sb, u64 index, int length, u64 *next_index,
                        struct squashfs_output_actor *actor);
int squashfs_bio_fetch(struct super_block *sb, u64 index, int length, struct bio **biop, int *block_offset);
void squashfs_bio_free(struct bio *bio);

// ---- inodes, directories, tables --------------------------------------------------------------

struct squashfs_incore_inode {
  // The meaning depends on the file type: start of the data for a regular file, the listing's
  // block as stored in the record for a directory, and the metadata block of the text for a
  // symlink.
  u64 start_block;
  // Offset that goes with the block list of a regular file, the listing of a directory or the text
  // of a symlink.
  int meta_offset;
  // The first group belongs to regular files and the second to directories. They share storage, so
  // the inode's type must be checked first: index_count, for example, occupies the same bytes as
  // fragment_offset.
  union {
    struct {
      u64 fragment_block;
      int fragment_size;
      int fragment_offset;
      u64 block_list_block;
    };
    struct {
      u64 index_start;
      int index_offset;
      int index_count;
      int parent_ino;
    };
  };
  struct inode vfs_inode;
};

// The VFS inode is embedded in the larger struct, so this only steps back to its start. It must be
// used only on inodes allocated as part of a squashfs_incore_inode.
static inline struct squashfs_incore_inode *squashfs_i(struct inode *inode) {
  return container_of(inode, struct squashfs_incore_inode, vfs_inode);
}

struct inode *squashfs_inode_get(struct super_block *sb, u64 ino_ref, unsigned int ino_number);
int squashfs_inode_load(struct inode *inode, u64 ino_ref);
int squashfs_id_get(struct super_block *sb, unsigned int index, unsigned int *id);
// Returns the fragment's length word or a negative error, and stores its position through
// start_block.
int squashfs_fragment_locate(struct super_block *sb, unsigned int fragment, u64 *start_block);
// The index has one u64 for each metadata block of the table. Ids take 4 bytes, so 2048 fit in a
// block, and 3000 ids need 2 index entries.
u64 *squashfs_load_id_index(struct super_block *sb, u64 start, u64 next, unsigned int count);
// Export entries are 8-byte inode references, 1024 to a metadata block.
u64 *squashfs_load_export_index(struct super_block *sb, u64 start, u64 next, unsigned int count);
u64 *squashfs_load_fragment_index(struct super_block *sb, u64 start, u64 next, unsigned int count);

extern const struct inode_ops squashfs_dir_inode_ops;
extern const struct file_ops squashfs_dir_ops;
extern const struct aops squashfs_aops;
extern const struct aops squashfs_symlink_aops;
extern const struct inode_ops squashfs_symlink_inode_ops;
extern const struct export_ops squashfs_export_ops;

int squashfs_read_file_page(struct file *file, struct page *page);
