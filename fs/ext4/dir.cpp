// ext4 open directories: readdir in the linear order of the directory file
// (positions are byte offsets) or, for indexed and one-block directories, in
// the order of the name hashes (positions are hash cookies and the names
// gathered from the index wait in a tree hung on the open file), with seek,
// open and release.
#include "ext4.h"
#include "inline.h"
#include "ext4_dir.h"

#include "nolvo/bdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/dirent.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kernel.h"
#include "nolvo/libfs.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/rbtree.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Directory blocks borrow the bitmap-verified bit to remember that their checksum matched, so it
// is computed once per cached buffer rather than on each readdir.
bool block_verified(const struct buffer_head *bh) { return test_bit(BH_BITMAP_VERIFIED, &bh->b_state); }
void set_block_verified(struct buffer_head *bh) { set_bit(BH_BITMAP_VERIFIED, &bh->b_state); }

// The directory's change counter as readdir compares it with the open file's
// saved version (the "queried" bit left out).
u64 dir_version(const struct inode *inode) { return inode->i_version & ~1ull; }

// A file with neither hash flag set counts as 32-bit.
bool is_32bit_api(const struct file *file) {
  return (file->f_mode & FM_32BITHASH) || !(file->f_mode & FM_64BITHASH);
}
// Halving the major hash keeps the position positive. Major 0x80000002 with minor 5 becomes
// 0x40000001 in the 32-bit form and 0x4000000100000005 in the 64-bit form; pos2maj_hash shifts
// back to 0x80000002. Bit 0 of the major hash does not survive the trip.
loff_t hash2pos(const struct file *file, u32 major, u32 minor) {
  if (is_32bit_api(file)) return major >> 1;
  return (loff_t)((u64)(major >> 1) << 32 | minor);
}
u32 pos2maj_hash(const struct file *file, loff_t pos) {
  if (is_32bit_api(file)) return (u32)((u64)pos << 1);
  return (u32)(((u64)pos >> 32) << 1);
}
// The 32-bit form has no room for the minor hash, so a seek there resumes at the start of the
// major hash and may list colliding names again.
u32 pos2min_hash(const struct file *file, loff_t pos) { return is_32bit_api(file) ? 0 : (u32)pos; }
loff_t htree_eof(const struct file *file) {
  return is_32bit_api(file) ? (loff_t)EXT4_HTREE_EOF_32BIT : (loff_t)EXT4_HTREE_EOF_64BIT;
}

struct ext4_dir_hash_name *fname_of(struct rb_tree_node *node) {
  return container_of(node, struct ext4_dir_hash_name, rb_hash);
}

// The zeroed state is an empty tree with no pending name and last_pos 0, so an open file whose
// first read starts elsewhere takes the seek path in ext4_dx_readdir.
struct ext4_dir_readdir_state *create_state(struct file *file, loff_t pos) {
  auto *p = (struct ext4_dir_readdir_state *)kzalloc(sizeof(struct ext4_dir_readdir_state), GFP_KERNEL);
  if (!p) return nullptr;
  p->curr_hash = pos2maj_hash(file, pos);
  p->curr_minor_hash = pos2min_hash(file, pos);
  return p;
}

// Emits a gathered name and every name chained behind it: 1 when the
// caller's buffer refused one (it waits as the pending name), else 0.
int call_filldir(struct file *file, struct dir_context *ctx, struct ext4_dir_hash_name *fname) {
  struct ext4_dir_readdir_state *info = (struct ext4_dir_readdir_state *)file->private_data;
  struct inode *inode = file_inode(file);
  if (!fname) {
    printk(KERN_ERR "%s:%d: inode #%lu: comm %s: called with null fname?!?\n", "call_filldir", __LINE__,
           inode->i_ino, current_task->comm);
    return 0;
  }
  // Chained names share one position, so it is set once. On a refusal it stays at this hash, and
  // extra_fname remembers how far into the chain the listing got.
  ctx->pos = hash2pos(file, fname->hash, fname->minor_hash);
  for (; fname; fname = fname->next) {
    if (!dir_emit(ctx, fname->name, fname->name_len, fname->inode,
                  ext4_filetype_to_dtype(inode->i_sb, fname->file_type))) {
      info->extra_fname = fname;
      return 1;
    }
  }
  return 0;
}

// curr_node points into the tree, so it must be cleared together with it.
void discard_names(struct ext4_dir_readdir_state *info) {
  ext4_dir_free_hash_names(&info->root);
  info->curr_node = nullptr;
}

int ext4_dx_readdir(struct file *file, struct dir_context *ctx) {
  struct inode *inode = file_inode(file);
  auto *info = (struct ext4_dir_readdir_state *)file->private_data;
  struct ext4_dir_hash_name *fname;
  int ret = 0;
  if (!info) {
    info = create_state(file, ctx->pos);
    if (!info) return -ENOMEM;
    file->private_data = info;
  }
  if (ctx->pos == htree_eof(file)) return 0;
  // Moved behind our back (a seek): start again from the position's hash.
  if (info->last_pos != ctx->pos) {
    discard_names(info);
    info->extra_fname = nullptr;
    info->curr_hash = pos2maj_hash(file, ctx->pos);
    info->curr_minor_hash = pos2min_hash(file, ctx->pos);
  }
  // Finish the chain that was cut short, then step past its node. curr_node still refers to that
  // node, so starting the loop normally would emit the whole chain again.
  if (info->extra_fname) {
    if (call_filldir(file, ctx, info->extra_fname)) goto finished;
    info->extra_fname = nullptr;
    goto next_node;
  } else if (!info->curr_node) {
    info->curr_node = rb_first(&info->root);
  }
  for (;;) {
    // An exhausted batch and a changed directory are handled alike: the tree is dropped and
    // refilled from curr_hash and curr_minor_hash, which name the next entry due, so the listing
    // goes on from there.
    if (!info->curr_node || file->f_version != dir_version(inode)) {
      discard_names(info);
      file->f_version = dir_version(inode);
      // A negative result is an error, zero means no names are left, and a positive one that the
      // tree has been filled. next_hash receives the start of the following batch.
      ret = ext4_dx_gather_names(file, info->curr_hash, info->curr_minor_hash, &info->next_hash);
      if (ret < 0) goto finished;
      if (ret == 0) {
        ctx->pos = htree_eof(file);
        break;
      }
      info->curr_node = rb_first(&info->root);
    }
    fname = fname_of(info->curr_node);
    info->curr_hash = fname->hash;
    info->curr_minor_hash = fname->minor_hash;
    // The buffer is full: curr_node is kept so that the next call can carry on after the pending
    // name.
    if (call_filldir(file, ctx, fname)) break;
  next_node:
    info->curr_node = rb_next(info->curr_node);
    if (info->curr_node) {
      fname = fname_of(info->curr_node);
      info->curr_hash = fname->hash;
      info->curr_minor_hash = fname->minor_hash;
    } else {
      // ~0 marks the end of the index. Otherwise the null curr_node makes the next turn of the
      // loop gather from next_hash.
      if (info->next_hash == ~0u) {
        ctx->pos = htree_eof(file);
        break;
      }
      info->curr_hash = info->next_hash;
      info->curr_minor_hash = 0;
    }
  }
finished:
  // Recorded on errors too, so that the next call can tell a seek from a plain continuation.
  info->last_pos = ctx->pos;
  return ret < 0 ? ret : 0;
}

// Drives read-ahead of the directory's blocks on the block device, one page
// at a time, when the block's page is outside the file's window.
void dir_readahead(struct file *file, struct inode *inode, u64 pblock) {
  struct super_block *sb = inode->i_sb;
  if (!sb->s_bdev || !sb->s_bdev->bd_host_inode) return;
  struct readahead_window *ra = &file->f_ra;
  // Converts a block number to a page number: with 1024-byte blocks and 4096-byte pages the shift
  // is 2, so block 4103 lies in page 1025.
  const unsigned long index = (unsigned long)(pblock >> (PAGE_SHIFT - sb->s_blocksize_bits));
  if (index < ra->start || index >= ra->start + ra->size) {
    struct readahead_request request = {file, sb->s_bdev->bd_host_inode->i_mapping, index, 0, 0};
    page_cache_sync_ra(&request, ra, 1);
  }
  ra->last_pos = (loff_t)index << PAGE_SHIFT;
}

}  // namespace

// Decides whether positions are hashes or byte offsets. Readdir and llseek both ask here, so they
// must get the same answer for a position to keep its meaning.
bool ext4_dir_is_indexed(struct inode *inode) {
  if (ext4_dir_has_index_flag(inode)) return true;
  if ((inode->i_size >> inode->i_sb->s_blocksize_bits) == 1) return true;
  return ext4_has_inline_data(inode);
}

// Adds a copy of one name to the tree, ordered by hash and then minor hash. private_data must
// already hold the state that ext4_dx_readdir creates, as it is used without a test. The extra
// zeroed byte terminates the name.
int ext4_dir_hash_name_store(struct file *dir_file, u32 hash, u32 minor_hash, struct ext4_disk_dir_entry *dirent,
                             const char *name, int name_len) {
  auto *info = (struct ext4_dir_readdir_state *)dir_file->private_data;
  struct rb_tree_node **p = &info->root.node, *parent = nullptr;
  auto *new_fn = (struct ext4_dir_hash_name *)kzalloc(sizeof(struct ext4_dir_hash_name) + name_len + 1, GFP_KERNEL);
  if (!new_fn) return -ENOMEM;
  new_fn->hash = hash;
  new_fn->minor_hash = minor_hash;
  new_fn->inode = dirent->inode;
  new_fn->name_len = (u8)name_len;
  new_fn->file_type = dirent->file_type;
  memcpy(new_fn->name, name, name_len);
  while (*p) {
    parent = *p;
    struct ext4_dir_hash_name *fname = fname_of(parent);
    if (new_fn->hash < fname->hash || (new_fn->hash == fname->hash && new_fn->minor_hash < fname->minor_hash)) {
      p = &(*p)->left;
    } else if (new_fn->hash > fname->hash || new_fn->minor_hash > fname->minor_hash) {
      p = &(*p)->right;
    } else {
      // Same hash and minor hash: chained right behind the name in the tree.
      new_fn->next = fname->next;
      // The newcomer goes directly behind the tree node: A, B and C with equal hashes are listed
      // as A, C, B. Only A is linked into the tree.
      fname->next = new_fn;
      return 0;
    }
  }
  rb_link_node(&new_fn->rb_hash, parent, p);
  rb_insert_color(&new_fn->rb_hash, &info->root);
  return 0;
}

void ext4_dir_free_hash_names(struct rb_tree_root *root) {
  struct rb_tree_node *node = rb_first_postorder(root);
  while (node) {
    // The successor is fetched first because the node is embedded in the name about to be freed.
    // Post-order visits children before their parent, so no freed node is read again.
    struct rb_tree_node *next = rb_next_postorder(node);
    struct ext4_dir_hash_name *fname = fname_of(node);
    while (fname) {
      struct ext4_dir_hash_name *chained = fname->next;
      kfree(fname);
      fname = chained;
    }
    node = next;
  }
  root->node = nullptr;
}

// Runs with the inode lock held shared and returns with it held, though it is released for a
// moment between blocks.
int ext4_readdir(struct file *file, struct dir_context *ctx) {
  struct inode *inode = file_inode(file);
  struct super_block *sb = inode->i_sb;
  const unsigned int blocksize = sb->s_blocksize;
  struct buffer_head *bh = nullptr;

  if (EXT4_I(inode)->i_flags & EXT4_ENCRYPT_FL) return -EOPNOTSUPP;
  if (ext4_dir_is_indexed(inode)) {
    int err = ext4_dx_readdir(file, ctx);
    if (err != ERR_BAD_DX_DIR) return err;
    // A damaged index: list the blocks in file order instead; without
    // checksums the index is forgotten for as long as the inode is cached.
    if (!ext4_has_metadata_csum(sb)) EXT4_I(inode)->i_flags &= ~EXT4_INDEX_FL;
  }
  if (ext4_has_inline_data(inode)) {
    int has_inline = 1;
    // If has_inline comes back as zero the result is ignored and the block walk below takes over.
    int ret = ext4_read_inline_dir(file, ctx, &has_inline);
    if (has_inline) return ret;
  }

  while (ctx->pos < inode->i_size) {
    if (task_fatal_signal_pending(current_task)) return -ERESTARTSYS;
    _cond_resched();
    unsigned int offset = (unsigned int)(ctx->pos & (blocksize - 1));
    struct ext4_map_request map = {};
    map.m_lblock = (u32)(ctx->pos >> sb->s_blocksize_bits);
    map.m_len = 1;
    int err = ext4_map_blocks(nullptr, inode, &map, 0);
    if (err == 0) {
      // A hole: skip what it covers.
      if (map.m_len == 0) map.m_len = 1;
      // A hole of 3 blocks of 4096 bytes moves the position on by 12288.
      ctx->pos += (loff_t)map.m_len * blocksize;
      continue;
    }
    if (err > 0) {
      dir_readahead(file, inode, map.m_pblock);
      bh = ext4_bread(nullptr, inode, map.m_lblock, 0);
      if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    }
    // A block that is missing or failed to map is stepped over, unless the position is already
    // beyond the space allocated to the inode (i_blocks counts 512-byte units), which ends the
    // listing.
    if (!bh) {
      if (ctx->pos > (loff_t)(inode->i_blocks << 9)) break;
      ctx->pos += blocksize - offset;
      continue;
    }
    if (!block_verified(bh)) {
      if (!ext4_dirblock_csum_verify(inode, bh)) {
        ext4_report_file_error(file, __func__, __LINE__, map.m_pblock, "directory fails checksum at offset %llu",
                               (unsigned long long)ctx->pos);
        // Moves to the next block: at position 5000 with 4096-byte blocks, offset is 904 and
        // adding 3192 gives 8192.
        ctx->pos += blocksize - offset;
        brelse(bh);
        bh = nullptr;
        continue;
      }
      set_block_verified(bh);
    }
    // The directory changed since the position was handed out (or the file
    // was seeked): resynchronise on a record boundary at or before it.
    if (file->f_version != dir_version(inode)) {
      unsigned int i = 0;
      // Walks from the block start to the first boundary not below the offset: with records at 0,
      // 12, 24 and 44, offset 30 becomes 44. A record length below the minimum ends the walk, so a
      // zero length cannot loop forever.
      while (i < offset && i + sizeof(struct ext4_disk_dir_entry) <= blocksize) {
        auto *de = (struct ext4_disk_dir_entry *)(bh->b_bytes + i);
        if (de->rec_len < ext4_dir_rec_len(1)) break;
        i += de->rec_len;
      }
      offset = i;
      ctx->pos = (ctx->pos & ~(loff_t)(blocksize - 1)) | offset;
      file->f_version = dir_version(inode);
    }
    while (ctx->pos < inode->i_size && offset < blocksize) {
      auto *de = (struct ext4_disk_dir_entry *)(bh->b_bytes + offset);
      // A record whose fixed part crosses the block end cannot be read.
      if (offset + sizeof(*de) > blocksize ||
          ext4_validate_dir_entry(inode, file, de, bh, bh->b_bytes, (int)blocksize, offset)) {
        // Gives up on the rest of the block: 5000 | 4095 is 8191, and one more is 8192.
        ctx->pos = (ctx->pos | (loff_t)(blocksize - 1)) + 1;
        break;
      }
      offset += de->rec_len;
      // Inode 0 marks an unused record, which is passed over. When the caller's buffer is full,
      // ctx->pos has not moved yet, so the next call offers this same entry again.
      if (de->inode &&
          !dir_emit(ctx, de->name, de->name_len, de->inode, ext4_filetype_to_dtype(sb, de->file_type))) {
        brelse(bh);
        return 0;
      }
      ctx->pos += de->rec_len;
    }
    brelse(bh);
    bh = nullptr;
    if (ctx->pos < inode->i_size) {
      // Letting go of the lock gives waiting writers a turn. The directory may have been removed
      // meanwhile, hence the IF_DEAD test; other changes show up in the version comparison on the
      // next block.
      inode_unlock_shared(inode);
      inode_lock_shared(inode);
      if (inode->i_flags & IF_DEAD) return 0;
    }
  }
  return 0;
}

namespace {

loff_t ext4_dir_file_llseek(struct file *file, loff_t offset, int whence) {
  struct inode *inode = file_inode(file);
  loff_t ret;
  if (ext4_dir_is_indexed(inode)) {
    const loff_t eof = htree_eof(file);
    // The hash limit serves as both maximum and end of file, so SEEK_END lands on the position
    // that readdir treats as finished.
    ret = generic_file_llseek_size(file, offset, whence, eof, eof);
  } else {
    ret = ext4_llseek(file, offset, whence);
  }
  // dir_version has bit 0 clear, so one less is odd and matches no later version: 6 gives 5. The
  // next readdir is thus forced to resynchronise or gather again.
  file->f_version = dir_version(inode) - 1;
  return ret;
}

int ext4_dir_file_open(struct inode *inode, struct file *) {
  // No filename encryption here: such directories cannot be opened.
  if (EXT4_I(inode)->i_flags & EXT4_ENCRYPT_FL) return -EACCES;
  return 0;
}

// The gathered names belong to the open file, so they go before the state that holds their root.
int ext4_dir_file_release(struct inode *, struct file *file) {
  if (auto *info = (struct ext4_dir_readdir_state *)file->private_data) {
    ext4_dir_free_hash_names(&info->root);
    kfree(info);
    file->private_data = nullptr;
  }
  return 0;
}

}  // namespace

// Reading goes through iterate_shared, which allows several readers of one directory at a time;
// each open file keeps its own position and name tree.
const struct file_ops ext4_dir_file_ops = {
    .llseek = ext4_dir_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = ext4_readdir,
    .ioctl = ext4_ioctl,
    .open = ext4_dir_file_open,
    .release = ext4_dir_file_release,
    .fsync = ext4_sync_file,
};
