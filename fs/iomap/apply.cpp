// The range iteration every extent operation is built from: map one
// extent, run the operation's step on the part inside the range, end it.
#include "nolvo/fs_iomap.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"

loff_t iomap_apply(struct inode *inode, loff_t pos, loff_t length, unsigned int flags, const struct iomap_ops *ops,
                   void *data, iomap_actor_t actor) {
  struct iomap iomap = {};
  struct iomap srcmap = {};
  int ret = ops->iomap_begin(inode, pos, length, flags, &iomap, &srcmap);
  if (ret) return ret;
  // An extent that does not hold pos, or holds nothing, is a fault of the
  // filesystem; the step is still ended so that its locks are released.
  if (WARN_ON(iomap.offset > pos) || WARN_ON(iomap.length == 0)) {
    if (ops->iomap_end) ops->iomap_end(inode, pos, length, 0, flags, &iomap);
    return -EIO;
  }
  loff_t end = iomap.offset + (loff_t)iomap.length;
  if (srcmap.type != IOMAP_HOLE && srcmap.offset + (loff_t)srcmap.length < end)
    end = srcmap.offset + (loff_t)srcmap.length;
  // So is an extent (or source) that ends at or before pos: the actor
  // would be handed no bytes, or a negative count, to work on.
  if (WARN_ON(end <= pos)) {
    if (ops->iomap_end) ops->iomap_end(inode, pos, length, 0, flags, &iomap);
    return -EIO;
  }
  if (pos + length > end) length = end - pos;
  loff_t written = actor(inode, pos, length, data, &iomap, srcmap.type != IOMAP_HOLE ? &srcmap : &iomap);
  if (ops->iomap_end) {
    ret = ops->iomap_end(inode, pos, length, written > 0 ? (s32)written : 0, flags, &iomap);
  }
  return written ? written : ret;
}
