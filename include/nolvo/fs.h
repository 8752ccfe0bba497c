// The page-cache side of files: the address_space every regular file and
// block device has, and the inode that owns it.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/gfp.h"
#include "nolvo/list.h"
#include "nolvo/rbtree.h"
#include "nolvo/rwsem.h"
#include "nolvo/spinlock.h"
#include "nolvo/xarray.h"

struct inode;
struct address_space_operations;

// A write-back error and a count of how often one was seen.
typedef u32 errseq_t;

// Bits of an address_space's `flags`.
#define AS_EIO 0          // an I/O error was recorded
#define AS_ENOSPC 1       // a no-space error was recorded
#define AS_UNEVICTABLE 3  // the pages must stay in memory
#define AS_EXITING 4      // final eviction is tearing the mapping down

struct address_space {
  struct inode *host;                // may be null
  struct xa_array pages;             // the page index, with the dirty, writeback and to-write marks
  gfp_t page_alloc_flags;            // for new page-cache pages of this file
  atomic_t writable_map_count;       // writable shared mappings
  struct rb_tree_root_cached map_tree;  // the areas that map this file
  struct rwsem i_mmap_rwsem;  // guards map_tree
  unsigned int nr_cached_pages;
  unsigned int nr_shadow_entries;
  unsigned long writeback_cursor;    // where the next cyclic writeback pass starts
  const struct address_space_operations *aops;
  unsigned long flags;               // AS_*
  errseq_t wb_error_seq;
  // The buffer layer's.
  spinlock_t private_lock;
  struct list_head private_list;
  void *private_data;
};

static inline bool mapping_unevictable(const struct address_space *mapping) {
  return mapping && (mapping->flags >> AS_UNEVICTABLE) & 1;
}

// Smallest form: an inode is its write count and its mapping until the inode cache exists.
struct inode {
  atomic_t i_writecount;             // > 0 open for writing, < 0 writes denied (executing, deny-write maps)
  struct address_space *i_mapping;
};
