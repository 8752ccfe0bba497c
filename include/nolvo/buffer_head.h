// Buffer heads: the buffer layer's page operations the page cache falls
// back to when a mapping has none of its own.
#pragma once

struct page;

// Frees the buffers of a locked page: non-zero when none are left.
int try_to_free_buffers(struct page *page);
// The dirtying of a page with buffers: 1 when the page became dirty.
int __set_page_dirty_buffers(struct page *page);
// Invalidates the buffers of a page that lie in [offset, offset + length).
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length);

struct inode;
// Whether buffers of other mappings are associated with the inode (its
// mapping's private list), and their release: true when none are left.
bool inode_has_buffer_list(struct inode *inode);
bool inode_drop_clean_buffer_list(struct inode *inode);

#include "nolvo/list.h"
#include "nolvo/types.h"

struct bdev;
struct address_space;

// A block of a device inside a page, or the mapping record a filesystem's
// block mapper fills.
struct buffer_head {
  u32 b_state;                        // BH_*
  struct buffer_head *b_page_next;    // the page's ring
  struct page *b_host_page;
  u64 b_blocknr;                      // in units of b_size; all ones while unmapped
  u32 b_size;
  char *b_bytes;
  struct bdev *b_device;
  void (*b_done)(struct buffer_head *bh, int uptodate);
  void *b_owner_data;
  struct list_head b_assoc_link;
  struct address_space *b_assoc_mapping;
  s32 b_refs;
};

// Bits of `b_state`.
#define BH_UPTODATE 0x1u
#define BH_DIRTY 0x2u
#define BH_LOCKED 0x4u
#define BH_REQUESTED 0x8u
#define BH_MAPPED 0x10u
#define BH_NEW 0x20u
#define BH_ASYNC_READ 0x40u
#define BH_ASYNC_WRITE 0x80u
#define BH_DELAYED 0x100u
#define BH_BOUNDARY 0x200u
#define BH_WRITE_IO_ERROR 0x400u
#define BH_UNWRITTEN 0x800u
#define BH_QUIET 0x1000u
#define BH_META 0x2000u
#define BH_PRIO 0x4000u
#define BH_COMPLETE_IN_WORKER 0x8000u
