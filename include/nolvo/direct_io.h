// Direct I/O for filesystems that map file blocks with a get_block_fn:
// user pages are pinned, mapped in large runs, packed into bios and
// written or read without the page cache.  Holes read as zeroes; a write
// that meets a hole stops there so that the caller finishes it buffered.
#pragma once

#include "nolvo/buffer_head.h"
#include "nolvo/types.h"

struct bdev;
struct bio;
struct inode;
struct iov_iter;
struct kiocb;
struct super_block;

// Request flags of __blockdev_direct_IO.
#define DIO_LOCK_READS 0x1u    // reads take the inode lock while mapping
#define DIO_NO_HOLE_FILL 0x2u  // writes inside the file size may not allocate

// Called once the request is done: (request, offset, bytes or error, the
// mapper's owner data); 0 or an error that replaces the result.
typedef int (*dio_done_fn)(struct kiocb *iocb, loff_t offset, ssize_t bytes, void *owner_data);
// Submits a bio in place of submit_bio (bio, inode, file offset of its first byte).
typedef void (*dio_submit_fn)(struct bio *bio, struct inode *inode, loff_t file_offset);

// Bytes transferred, a negative error, or -EIOCBQUEUED when the request
// completes from its bios.  bdev may be null (no alignment finer than the
// filesystem block is then allowed).
ssize_t __blockdev_direct_IO(struct kiocb *iocb, struct inode *inode, struct bdev *bdev, struct iov_iter *iter,
                             get_block_fn get_block, dio_done_fn done_hook, dio_submit_fn submit_hook,
                             unsigned int flags);

// Creates the superblock's "dio/<id>" completion queue (0 also when
// another caller made it first); -ENOMEM.
int sb_dio_workqueue_init(struct super_block *sb);
