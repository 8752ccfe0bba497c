// A test filesystem for the page-cache suites: one file per record, whose
// contents are a pattern of (file id, offset) until written; written pages
// go to a backing store.  Reads complete from a kernel thread (so waits
// really sleep) or at once, and fail on request; writes end writeback at
// once or when the test says; launder, release, invalidate and freepage
// hooks count their calls.
#pragma once

#include "nolvo/backing-dev.h"
#include "nolvo/dcache.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/ktest.h"
#include "nolvo/mount.h"
#include "nolvo/pagemap.h"
#include "nolvo/uio.h"
#include "nolvo/writeback.h"

namespace testfs {

#define TESTFS_LOG 512

// Larger than a kernel stack: tests keep theirs in static storage.
struct tfile {
  struct super_block sb;
  struct inode inode;
  struct file file;
  struct dentry dentry;        // the file's name, for its path
  struct mount mnt;
  u32 id;
  // Reading.
  bool async_read;             // complete reads from the I/O thread
  long fail_index;             // readpage of this index fails ...
  int fail_count;              // ... this many more times (-EIO)
  unsigned int reads;
  unsigned long read_log[TESTFS_LOG];
  // Writing.
  unsigned int write_begins;
  unsigned int begin_lens[TESTFS_LOG];
  unsigned int writes;
  unsigned long write_log[TESTFS_LOG];
  int write_error;             // writepage fails with this
  long activate_index;         // writepage leaves this page locked (0x80000)
  long redirty_index;          // dirty this page again once it is under writeback
  bool hold_writeback;         // end writeback only in complete_writes()
  struct page *held[64];       // pages whose writeback is held
  unsigned int nheld;
  // Other hooks.
  int launder_result;
  unsigned int launders, releases, invalidates, freepages;
  bool refuse_release;
  ssize_t direct_limit;        // direct_io moves at most this many bytes
  unsigned int direct_calls;
  unsigned int fsyncs;
  int begin_error;             // write_begin fails with this (after counting the call)
  // The backing store of written data: `store_pages` pages, null = pattern only.
  u8 *store;
  unsigned long store_pages;
};

// The pattern byte of a file at an offset.
static inline u8 pattern(u32 id, u64 off) { return (u8)((off ^ (off >> 9) ^ (off >> 17)) * 29 + id * 7 + 1); }

// Sets a file up with `size` bytes and a store for `store_pages` pages (0: none).
bool init(struct tfile *f, u32 id, loff_t size, unsigned long store_pages = 0);
// Ends held writeback and outstanding reads, drops every page, frees the file's parts.
void destroy(struct tfile *f);

// Reads / writes through the file's read_iter / write_iter with a kernel buffer.
ssize_t read(struct tfile *f, loff_t pos, void *buf, size_t len, unsigned int ki_flags = 0);
ssize_t write(struct tfile *f, loff_t pos, const void *buf, size_t len, unsigned int ki_flags = 0);
// The same with a user address as the buffer.
ssize_t read_user(struct tfile *f, loff_t pos, unsigned long ubuf, size_t len);
ssize_t write_user(struct tfile *f, loff_t pos, unsigned long ubuf, size_t len);

// Waits until no read queued on the I/O thread is outstanding.
void flush_reads(void);
// Ends the writeback of every held page.
void complete_writes(struct tfile *f);
// The page at an index, with a reference, or null.
struct page *cached(struct tfile *f, unsigned long index);
// True when the page's bytes [from, to) all equal `value` / the file's pattern.
bool page_bytes_are(struct page *page, unsigned int from, unsigned int to, int value);
bool page_matches_pattern(struct tfile *f, struct page *page);
// Makes page `index` cached, up to date and unlocked (with the pattern), referenced.
struct page *populate(struct tfile *f, unsigned long index);

extern const struct aops testfs_aops;

} // namespace testfs
