// f2fs roll-forward recovery: after a crash the chain of node blocks written into the warm-node log
// since the last checkpoint is followed twice, first to find the inodes that were fsynced, then to
// replay their inode fields, names, inline data and block addresses; a checkpoint then makes it durable.
#include "dir.h"
#include "nolvo/bug.h"
#include "nolvo/bdev.h"
#include "nolvo/delay.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/list.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"

namespace {

// Walks the chain twice from the next free slot of the warm-node log, ending at the first block
// that has an invalid address or belongs to another checkpoint. The first walk collects entries
// that each hold an inode reference and the last address with an fsync mark. The second replays
// the nodes of those inodes and moves an entry to a done list at that address, while parent
// directories of replayed names gather on a third list. f2fs_roll_forward drives both walks under
// cp_mutex, releases the lists and then asks for a checkpoint. The entries come from a slab cache
// that must exist before it is called.
struct kmem_cache *f2fs_fsync_inode_entry_cache;

constexpr u8 FADVISE_KEEP_SIZE_BIT = 0x10;
constexpr u8 INLINE_XATTR_FL = 0x01, DATA_EXIST_FL = 0x08, EXTRA_ATTR_FL = 0x20,
             PIN_FILE_FL = 0x40;

// Each entry owns one inode reference, which release_fsync_inodes gives back.
struct fsync_inode_entry {
  struct list_head list;
  struct inode *inode;
  // Chain address of the newest node with an fsync mark; replay for this inode ends there.
  u32 last_blkaddr;
  // Chain address of the newest inode block that also asks for its name to be restored. It stays 0
  // when there was none.
  u32 dentry_blkaddr;
};

// With main_blkaddr 4096, segment 3 and offset 10 the chain starts at 4096 + 3 * 512 + 10 = 5642.
// Both walks compute this anew, so the warm-node log must not move between them.
u32 chain_start(f2fs_instance *fs) {
  const f2fs_curseg *c = &fs->sm->cursegs[CURSEG_WARM_NODE];
  return fs->sm->main_blkaddr + (c->segno << LOG_BLOCKS_PER_SEG) + c->next_blkoff;
}

// A node counts only if its footer carries the version of the current checkpoint; anything else is
// an old block and ends the chain. With CP_NOCRC_RECOVERY only the low 32 bits are compared.
bool recoverable(f2fs_instance *fs, const f2fs_disk_node_block *n) {
  const f2fs_disk_checkpoint *cp = fs->cp_image;
  if (cp->cp_flags & CP_NOCRC_RECOVERY) return (u32)cp->cp_version == (u32)n->footer.cpver;
  return f2fs_footer_cp_version(fs) == n->footer.cpver;
}

const f2fs_disk_node_block *node_of(struct page *mp) { return (const f2fs_disk_node_block *)f2fs_meta_bytes(mp); }

fsync_inode_entry *find_entry(struct list_head *head, u32 ino) {
  fsync_inode_entry *e;
  list_for_each_entry(e, head, list) if (e->inode->i_ino == ino) return e;
  return nullptr;
}

// Returns the new entry or an encoded error, never null. The allocation needs no check because
// __GFP_NOFAIL makes it wait until memory is there. Callers look with find_entry first, so an
// inode appears once per list.
fsync_inode_entry *add_fsync_inode(f2fs_instance *fs, struct list_head *head, u32 ino) {
  struct inode *inode = f2fs_iget_retry_nomem(fs->vfs_super, ino);
  if (IS_ERR(inode)) return ERR_CAST<fsync_inode_entry>(inode);
  auto *e = (fsync_inode_entry *)kmem_cache_zalloc(f2fs_fsync_inode_entry_cache, GFP_NOFS | __GFP_NOFAIL);
  e->inode = inode;
  list_add_tail(&e->list, head);
  return e;
}

// With drop set the dirty state is cleared before iput, so that a half-replayed inode is not
// written back when its last reference goes.
void release_fsync_inodes(struct list_head *head, bool drop) {
  while (!list_empty(head)) {
    fsync_inode_entry *e = list_first_entry(head, fsync_inode_entry, list);
    if (drop) f2fs_clear_inode_dirty_state(e->inode);
    iput(e->inode);
    list_del(&e->list);
    kmem_cache_free(f2fs_fsync_inode_entry_cache, e);
  }
}

bool is_dentry_inode_block(const f2fs_disk_node_block *n) {
  return f2fs_is_inode_block(n) && (n->footer.flag & NODE_DENTRY_MARK);
}

// A new file fsynced after the checkpoint has no inode block in the NAT yet: one is made from the log.
}  // namespace

// Builds a minimal inode page from the logged one and gives it a NAT entry, so that the inode can
// then be read like any other. Size, names and block addresses are left to the second walk. An
// inode that already has an address is refused with -EINVAL.
int f2fs_recreate_inode_page(f2fs_instance *fs, const f2fs_disk_node_block *logged) {
  const u32 ino = logged->footer.ino;
  f2fs_node_info ni;
  int err = f2fs_lookup_node_info(fs, ino, &ni);
  if (err) return err;
  if (ni.blkaddr != NULL_ADDR) return -EINVAL;
  struct page *page;
  while (!(page = find_or_create_page(fs->nm->node_mapping, ino, GFP_NOFS))) msleep(20);
  // The number is in use from here on, so it must leave the free list before the allocator can
  // hand it to another node.
  f2fs_unqueue_free_nid(fs, ino);
  SetPageUptodate(page);
  f2fs_disk_node_block *n = f2fs_node_of(page);
  memset(n, 0, BLKSIZE);
  n->footer.nid = n->footer.ino = ino;
  n->footer.flag = NODE_COLD_MARK;
  f2fs_disk_inode *dst = &n->inode;
  const f2fs_disk_inode *src = &logged->inode;
  // Copying stops before the largest extent. The rest stays zero from the memset, so the address
  // slots start empty and replay fills them.
  memcpy(dst, src, __builtin_offsetof(f2fs_disk_inode, largest_extent));
  dst->size = 0;
  dst->i_blocks = 1;
  dst->link_count = 1;
  dst->xattr_nid = 0;
  // Only the flags that describe the layout are kept. Flags about inline content must not be set
  // while that content is missing.
  dst->inline_flags = src->inline_flags & (INLINE_XATTR_FL | EXTRA_ATTR_FL);
  if (dst->inline_flags & EXTRA_ATTR_FL) {
    const u16 extra = src->extra.i_extra_isize;
    dst->extra.i_extra_isize = extra;
    // A field is copied only if the record's extra area is long enough to include it: with a size
    // of 8 project_id is taken, but crtime is not.
    if (f2fs_has_feature(fs, FEAT_FLEXIBLE_INLINE_XATTR) && extra > 3)
      dst->extra.i_inline_xattr_size = src->extra.i_inline_xattr_size;
    if (f2fs_has_feature(fs, FEAT_PRJQUOTA) && extra > 7) dst->extra.project_id = src->extra.project_id;
    if (f2fs_has_feature(fs, FEAT_INODE_CRTIME) && extra > 23) {
      dst->extra.crtime = src->extra.crtime;
      dst->extra.crtime_ns = src->extra.crtime_ns;
    }
  }
  // The node is counted only within the limits of node creation, and the blocks allocated since the
  // checkpoint only when it was; the inode itself exists either way.
  spin_lock(&fs->stat_lock);
  if (fs->nodes_in_use + 1 > fs->node_capacity ||
      fs->blocks_in_use + 1 > fs->user_block_count) {
    spin_unlock(&fs->stat_lock);
    WARN_ON(1);
  } else {
    fs->nodes_in_use++;
    fs->blocks_in_use++;
    fs->blocks_allocated_since_cp++;
    spin_unlock(&fs->stat_lock);
  }
  spin_lock(&fs->stat_lock);
  fs->inodes_in_use++;
  spin_unlock(&fs->stat_lock);
  const f2fs_node_info nat = {ino, ino, NULL_ADDR, ni.version};
  // NEW_ADDR records that the node exists but has not been written to a place yet.
  f2fs_set_node_blkaddr(fs, &nat, NEW_ADDR, false);
  f2fs_node_page_mark_dirty(page);
  f2fs_put_node_page(page, true);
  return 0;
}

namespace {

// Fills the list without changing inodes, apart from recreating missing ones when check_only is
// false. An invalid address or a node of another checkpoint is the normal end and returns 0.
int find_fsync_dnodes(f2fs_instance *fs, struct list_head *head, bool check_only) {
  // The chain can only occupy blocks that were free at the checkpoint, so a longer one must loop.
  // With 100 segments and 20000 blocks in use the limit is 51200 - 20000 = 31200.
  const u64 limit = (u64)fs->sm->main_segments * BLOCKS_PER_SEG - fs->blocks_in_use;
  u32 blkaddr = chain_start(fs);
  u64 count = 0;
  int err = 0;
  for (;;) {
    if (!f2fs_check_block_address(fs, blkaddr, META_POR)) break;
    struct page *mp = f2fs_read_recovery_page(fs, blkaddr);
    if (IS_ERR(mp)) {
      err = (int)PTR_ERR(mp);
      break;
    }
    const f2fs_disk_node_block *n = node_of(mp);
    if (!recoverable(fs, n)) {
      f2fs_put_meta_page(mp);
      break;
    }
    if (n->footer.flag & NODE_FSYNC_MARK) {
      fsync_inode_entry *e = find_entry(head, n->footer.ino);
      if (!e) {
        // A check-only pass creates nothing, so a new file then fails to load with -ENOENT and is
        // passed over below.
        if (!check_only && is_dentry_inode_block(n)) {
          err = f2fs_recreate_inode_page(fs, n);
          if (err) {
            f2fs_put_meta_page(mp);
            break;
          }
        }
        e = add_fsync_inode(fs, head, n->footer.ino);
        if (IS_ERR(e)) {
          err = (int)PTR_ERR(e);
          // An inode that no longer exists needs no recovery, so -ENOENT skips this node and the
          // walk goes on.
          if (err != -ENOENT) {
            f2fs_put_meta_page(mp);
            break;
          }
          err = 0;
          e = nullptr;
        }
      }
      if (e) {
        // Overwritten at each later fsync mark, so the newest one remains.
        e->last_blkaddr = blkaddr;
        if (is_dentry_inode_block(n)) e->dentry_blkaddr = blkaddr;
      }
    }
    const u32 next = n->footer.next_blkaddr;
    // Catches a node that points at itself at once, and longer loops through the block limit.
    if (++count >= limit || next == blkaddr) {
      f2fs_sb_printk(fs, KERN_NOTICE "%s: detect looped node chain, blkaddr:%u, next:%u", "find_fsync_dnodes",
                     blkaddr, next);
      f2fs_put_meta_page(mp);
      err = -EINVAL;
      break;
    }
    f2fs_put_meta_page(mp);
    blkaddr = next;
    f2fs_readahead_meta_page_if_absent(fs, blkaddr);
  }
  return err;
}

// The buffer must hold F2FS_NAME_LEN + 1 bytes. The length from disk is cut to fit, and an
// encrypted name is replaced by a placeholder because its bytes are not printable text.
void print_name(char *out, struct inode *inode, const f2fs_disk_inode *ri) {
  if (F2FS_I(inode)->advise & FADVISE_ENC_NAME_BIT) {
    strcpy(out, "<encrypted>");
    return;
  }
  const u32 len = ri->name_len < F2FS_NAME_LEN ? ri->name_len : F2FS_NAME_LEN;
  memcpy(out, ri->name, len);
  out[len] = 0;
}

// Copies the logged attributes into the live inode; block addresses and inline content follow in
// recover_dnode_data.
int recover_inode(struct inode *inode, const f2fs_disk_node_block *logged) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  const f2fs_disk_inode *ri = &logged->inode;
  struct user_namespace *ns = inode_sb_userns(inode->i_sb);
  inode->i_mode = ri->mode;
  inode->i_uid = make_kuid(ns, ri->uid);
  inode->i_gid = make_kgid(ns, ri->gid);
  if ((ri->inline_flags & EXTRA_ATTR_FL) && f2fs_has_feature(fs, FEAT_PRJQUOTA) && ri->extra.i_extra_isize > 7 &&
      ri->extra.project_id != fi->project_id) {
    // Usage is moved to the new project before the ID changes, so a failed move leaves the inode
    // with the project that is still charged.
    const int err = f2fs_move_project_quota(inode, ri->extra.project_id);
    if (err) return err;
    fi->project_id = ri->extra.project_id;
  }
  if (i_size_read(inode) != (loff_t)ri->size) {
    i_size_write(inode, (loff_t)ri->size);
    f2fs_note_inode_dirty(inode, false);
  }
  inode->i_atime = {(s64)ri->atime, (long)ri->atime_ns};
  inode->i_ctime = {(s64)ri->ctime, (long)ri->ctime_ns};
  inode->i_mtime = {(s64)ri->mtime, (long)ri->mtime_ns};
  fi->advise = ri->advise;
  fi->file_flags = ri->file_flags;
  // The VFS flags are derived from file_flags, so this has to follow the assignment above.
  f2fs_set_vfs_inode_flags(inode);
  // The on-disk dir_depth field carries the pinned file's failure count.
  fi->pin_gc_failures = (u16)ri->dir_depth;
  if (ri->inline_flags & PIN_FILE_FL) fi->state_bits |= 1ul << FI_PIN_FILE;
  else fi->state_bits &= ~(1ul << FI_PIN_FILE);
  if (ri->inline_flags & DATA_EXIST_FL) fi->state_bits |= 1ul << FI_DATA_EXIST;
  else fi->state_bits &= ~(1ul << FI_DATA_EXIST);
  f2fs_note_inode_dirty(inode, true);
  char name[F2FS_NAME_LEN + 1];
  print_name(name, inode, ri);
  f2fs_sb_printk(fs, KERN_NOTICE "recover_inode: ino = %x, name = %s, inline = %x", logged->footer.ino, name,
                 ri->inline_flags);
  return 0;
}

// Makes the logged name in the parent directory point at this inode. The parent's entry goes on
// the dirs list, which keeps the directory referenced until the replay is over and saves loading
// it again for the next name.
int recover_dentry(struct inode *inode, const f2fs_disk_node_block *logged, struct list_head *dirs) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  const f2fs_disk_inode *ri = &logged->inode;
  const u32 pino = ri->pino;
  struct inode *dir = nullptr;
  char name[F2FS_NAME_LEN + 1];
  print_name(name, inode, ri);
  int err = 0;
  fsync_inode_entry *e = find_entry(dirs, pino);
  if (!e) {
    e = add_fsync_inode(fs, dirs, pino);
    if (IS_ERR(e)) {
      err = (int)PTR_ERR(e);
      goto out;
    }
  }
  dir = e->inode;
  // The length comes from disk and must be checked before the key is built from that many bytes.
  if (ri->name_len > F2FS_NAME_LEN) {
    WARN_ON(1);
    err = -ENAMETOOLONG;
    goto out;
  }
  {
    f2fs_name_key key;
    err = f2fs_name_key_setup(dir, ri->name, ri->name_len, &key);
    if (err) goto out;
    for (;;) {
      struct page *page = nullptr;
      f2fs_disk_dirent *de = f2fs_dir_lookup(dir, &key, &page);
      // The name is already right, for example because it was in the checkpoint.
      if (de && de->ino == inode->i_ino) {
        f2fs_dir_put_page(page);
        break;
      }
      if (de) {
        struct inode *other = f2fs_iget_retry_nomem(inode->i_sb, de->ino);
        if (IS_ERR(other)) {
          WARN_ON(1);
          err = (int)PTR_ERR(other);
          // The name is taken by an inode that cannot be found, which is reported as a conflict so
          // that it does not look like a missing file.
          if (err == -ENOENT) err = -EEXIST;
          f2fs_dir_put_page(page);
          break;
        }
        // Deleting the entry may remove the other inode's last link, so room for an orphan is
        // reserved first.
        err = f2fs_orphan_reserve(fs);
        if (err) {
          iput(other);
          f2fs_dir_put_page(page);
          break;
        }
        f2fs_dir_delete_entry(de, page, dir, other);
        iput(other);
        // With the old entry gone the lookup runs again, and finding nothing it goes on to add the
        // name.
        continue;
      }
      // A lookup without an entry can mean either that the name is free or that reading failed;
      // the page pointer tells the two apart.
      if (IS_ERR(page)) {
        err = (int)PTR_ERR(page);
        break;
      }
      err = f2fs_dir_add_entry(dir, &key, nullptr, (u32)inode->i_ino, inode->i_mode);
      // Lack of memory repeats the whole lookup; success or another error ends the loop.
      if (err != -ENOMEM) break;
    }
    f2fs_name_key_release(&key);
  }
out:
  f2fs_sb_printk(fs, KERN_NOTICE "%s: ino = %x, name = %s, dir = %lx, err = %d", "recover_dentry",
                 logged->footer.ino, name, dir ? dir->i_ino : 0ul, err);
  return err;
}

int restore_inline_xattr(struct inode *inode, const f2fs_disk_node_block *logged) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  struct page *ipage = f2fs_read_node_page(fs, (u32)inode->i_ino);
  if (IS_ERR(ipage)) return (int)PTR_ERR(ipage);
  if (logged->inode.inline_flags & INLINE_XATTR_FL) {
    F2FS_I(inode)->state_bits |= 1ul << FI_INLINE_XATTR;
    // The page must not change while it is being written out.
    f2fs_wait_page_writeback_done(fs, ipage, NODE, true, true);
    const u32 bytes = F2FS_I(inode)->i_inline_xattr_size * 4u;
    // The inline attributes end where the nid array begins, so the copy is measured back from
    // there. The size counts 4-byte words: 50 words are the 200 bytes before the array. The test
    // keeps the start of the copy inside the block.
    if (bytes <= __builtin_offsetof(f2fs_disk_inode, nid))
      memcpy((u8 *)f2fs_node_of(ipage) + __builtin_offsetof(f2fs_disk_inode, nid) - bytes,
             (const u8 *)logged + __builtin_offsetof(f2fs_disk_inode, nid) - bytes, bytes);
  } else {
    F2FS_I(inode)->state_bits &= ~(1ul << FI_INLINE_XATTR);
  }
  f2fs_store_inode_to_page(inode, ipage);
  f2fs_put_node_page(ipage, true);
  return 0;
}

// Replaces the inode's xattr node as a whole: the old node is dropped, a new one is created under
// a fresh nid, and the logged content is copied into it.
int recover_xattr_node(struct inode *inode, const f2fs_disk_node_block *logged) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  if (fi->xattr_nid) {
    int err = f2fs_drop_xattr_node(inode);
    if (err) return err;
  }
  u32 nid;
  if (!f2fs_take_free_nid(fs, &nid)) return -ENOSPC;
  f2fs_dnode_handle dn;
  f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, nid);
  dn.inode = inode;
  struct page *xpage = f2fs_create_node_page(&dn, XATTR_NODE_OFFSET);
  if (IS_ERR(xpage)) {
    // The nid was only lent, so it goes back to the allocator when no node came of it.
    f2fs_nid_alloc_abort(fs, nid);
    return (int)PTR_ERR(xpage);
  }
  f2fs_nid_alloc_commit(fs, nid);
  f2fs_write_inode_record(inode);
  // The copy stops before the footer, so the new node keeps its own nid.
  memcpy(f2fs_node_of(xpage), logged, __builtin_offsetof(f2fs_disk_node_block, footer));
  f2fs_node_page_mark_dirty(xpage);
  f2fs_put_node_page(xpage, true);
  return 0;
}

// Tells real block addresses from the markers for a hole, a reserved block and a compressed
// cluster.
bool valid_address(u32 a) { return a != NULL_ADDR && a != NEW_ADDR && a != COMPRESS_ADDR; }

// An inode page and a plain node page keep their addresses at different places, so the layout is
// chosen by whether the handle's node is the inode itself.
u32 handle_slot(const f2fs_dnode_handle *dn) {
  return f2fs_node_slot_address(f2fs_node_of(dn->node_page), dn->node_page == dn->inode_page, dn->geometry,
                                dn->ofs_in_node);
}

// Clears a slot (other than the handle's) that still points at `dest`, which the handle's slot takes now.
int drop_stale_index(f2fs_instance *fs, u32 dest, f2fs_dnode_handle *dn) {
  // A block that is not live has no owner, so there is no slot to clear.
  if (!f2fs_block_live(fs, dest)) return 0;
  const u32 segno = f2fs_get_segno(fs, dest);
  // The position within the segment: 1030 blocks after segment 0 starts gives 1030 & 511 = 6.
  const u32 off = (dest - fs->sm->seg0_blkaddr) & (BLOCKS_PER_SEG - 1);
  f2fs_disk_summary sum;
  bool found = false;
  // The summary of a segment still being filled is kept in memory, so the open data logs are asked
  // before the summary block on disk.
  for (u32 t = CURSEG_HOT_DATA; t <= CURSEG_COLD_DATA; t++) {
    f2fs_curseg *c = &fs->sm->cursegs[t];
    if (c->segno != segno) continue;
    mutex_lock(&c->curseg_mutex);
    sum = c->sum_blk->entries[off];
    mutex_unlock(&c->curseg_mutex);
    found = true;
    break;
  }
  if (!found) {
    struct page *mp = f2fs_get_summary_page(fs, segno);
    if (IS_ERR(mp)) return (int)PTR_ERR(mp);
    sum = ((const f2fs_disk_summary_block *)f2fs_meta_bytes(mp))->entries[off];
    f2fs_put_meta_page(mp);
  }
  const u32 nid = sum.nid, ofs_in_node = sum.ofs_in_node;
  const bool in_inode = dn->node_page == dn->inode_page;
  const u32 max = in_inode ? dn->geometry.addrs_per_inode : dn->geometry.addrs_per_block;
  if (ofs_in_node >= max) {
    f2fs_sb_printk(fs, KERN_ERR "Inconsistent ofs_in_node:%u in summary, ino:%lu, nid:%u, max:%u", ofs_in_node,
                   dn->inode->i_ino, nid, max);
    return -EUCLEAN;
  }
  // Points the handle at the slot for a moment and releases the block only if the slot still names
  // it, since the summary may be out of date. The old offset is put back because the caller is
  // looping over it.
  auto clear_if_dest = [&](f2fs_dnode_handle *h, u32 slot) {
    const u32 saved = h->ofs_in_node;
    h->ofs_in_node = slot;
    if (handle_slot(h) == dest) f2fs_release_dnode_blocks(h, 1);
    h->ofs_in_node = saved;
  };
  if (nid == dn->ino || nid == dn->nid) {
    // The slot lies in a node this handle holds.
    f2fs_dnode_handle h = *dn;
    h.node_page = nid == dn->ino ? dn->inode_page : dn->node_page;
    // The inode page is locked for the moment when the walk below it left it unlocked.
    const bool lock = h.node_page == dn->inode_page && h.node_page != dn->node_page && !dn->inode_page_locked;
    if (lock) lock_page(h.node_page);
    clear_if_dest(&h, ofs_in_node);
    if (lock) unlock_page(h.node_page);
    return 0;
  }
  struct page *page = f2fs_read_node_page(fs, nid);
  if (IS_ERR(page)) return (int)PTR_ERR(page);
  const u32 node_ofs = f2fs_footer_offset(f2fs_node_of(page));
  const u32 owner = f2fs_node_of(page)->footer.ino;
  // The page served only to learn the owner and the node's offset, and it is given back before the
  // lookups below may want it.
  f2fs_put_node_page(page, true);
  struct inode *inode = dn->inode;
  bool other = false;
  if (owner != dn->inode->i_ino) {
    inode = f2fs_iget_retry_nomem(fs->vfs_super, owner);
    if (IS_ERR(inode)) return (int)PTR_ERR(inode);
    other = true;
  } else if (dn->inode_page_locked) {
    // The lookups below go through this same inode page and would wait forever on a lock the
    // caller's handle holds. It is locked again before returning.
    unlock_page(dn->inode_page);
  }
  f2fs_dnode_handle t;
  f2fs_dnode_handle_init(&t, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
  t.inode = inode;
  // The geometry of the owner decides the index of the slot.
  int err = f2fs_find_dnode_for_index(&t, 0, DNODE_LOOKUP);
  if (!err) {
    // A node that starts at file index 1000 and a slot offset of 7 give index 1007.
    const u64 index = f2fs_dnode_first_block_index(node_ofs, t.geometry) + ofs_in_node;
    f2fs_dnode_handle_release(&t);
    f2fs_dnode_handle_init(&t, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
    t.inode = inode;
    if (!f2fs_find_dnode_for_index(&t, index, DNODE_LOOKUP)) {
      // Released only if the slot still points at the block. A reference left standing is caught
      // by the caller, which tests afterwards whether the block is live.
      if (t.data_blkaddr == dest) f2fs_release_dnode_blocks(&t, 1);
      f2fs_dnode_handle_release(&t);
    }
  }
  if (other) iput(inode);
  else if (dn->inode_page_locked) lock_page(dn->inode_page);
  return 0;
}

// Replays one logged node: an xattr node is replaced whole, inline content is restored in place,
// and otherwise the logged addresses are put into the live node slot by slot. The log line at the
// end is written on each way out.
int recover_dnode_data(f2fs_instance *fs, struct inode *inode, const f2fs_disk_node_block *logged) {
  int recovered = 0, err = 0;
  const u32 logged_ofs = f2fs_footer_offset(logged);
  const bool logged_inode = f2fs_is_inode_block(logged);
  if (logged_inode) {
    err = restore_inline_xattr(inode, logged);
    if (err) goto out;
  } else if (logged_ofs == XATTR_NODE_OFFSET) {
    err = recover_xattr_node(inode, logged);
    if (!err) recovered = 1;
    goto out;
  }
  err = f2fs_recover_inline_area(inode, logged);
  if (err) {
    // A positive result means the content was inline and is done, so there are no addresses to
    // replay. Zero goes on to the slots.
    if (err > 0) err = 0;
    goto out;
  }
  {
    f2fs_dnode_handle dn;
    for (;;) {
      f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
      dn.inode = inode;
      // The geometry comes with the handle; the first lookup fixes the start.
      err = f2fs_find_dnode_for_index(&dn, 0, DNODE_LOOKUP);
      if (err == -ENOMEM) {
        msleep(20);
        continue;
      }
      break;
    }
    if (err) goto out;
    const f2fs_node_geometry g = dn.geometry;
    f2fs_dnode_handle_release(&dn);
    // The range of file blocks this node maps: starting at index 1000 with 1018 addresses it
    // covers 1000 to 2017, and end is one past that.
    const u64 start = f2fs_dnode_first_block_index(logged_ofs, g);
    const u64 end = start + (logged_inode ? g.addrs_per_inode : g.addrs_per_block);
    for (;;) {
      f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
      dn.inode = inode;
      // Unlike the lookup above, this creates the nodes missing on the path, since the file may
      // have grown after the checkpoint.
      err = f2fs_find_dnode_for_index(&dn, start, DNODE_ALLOC);
      if (err == -ENOMEM) {
        msleep(20);
        continue;
      }
      break;
    }
    if (err) goto out;
    f2fs_wait_page_writeback_done(fs, dn.node_page, NODE, true, true);
    f2fs_node_info ni;
    err = f2fs_lookup_node_info(fs, dn.nid, &ni);
    if (err) goto release;
    if (WARN_ON(ni.ino != logged->footer.ino)) f2fs_set_need_fsck(fs);
    {
      const u32 cur_ofs = dn.node_page == dn.inode_page ? 0 : f2fs_footer_offset(f2fs_node_of(dn.node_page));
      // The live node and the logged one must sit at the same place in the tree, or the addresses
      // would land at wrong file offsets.
      if (cur_ofs != logged_ofs) {
        f2fs_sb_printk(fs, KERN_WARNING "Inconsistent ofs_of_node, ino:%lu, ofs:%u, %u", inode->i_ino, cur_ofs,
                       logged_ofs);
        err = -EUCLEAN;
        goto release;
      }
    }
    for (u64 index = start; index < end; index++, dn.ofs_in_node++) {
      // src is what the live node holds now and dest is what the logged node says.
      const u32 src = handle_slot(&dn);
      const u32 dest = f2fs_node_slot_address(logged, logged_inode, g, dn.ofs_in_node);
      if ((valid_address(src) && !f2fs_check_block_address(fs, src, META_POR)) ||
          (valid_address(dest) && !f2fs_check_block_address(fs, dest, META_POR))) {
        err = -EUCLEAN;
        goto release;
      }
      if (src == dest) continue;
      // The block was cut off or punched out after the checkpoint, so the live one is released
      // too.
      if (dest == NULL_ADDR) {
        f2fs_release_dnode_blocks(&dn, 1);
        continue;
      }
      // Grows the file to cover a block beyond its end, unless the inode asks to keep its size.
      // With 16384 bytes, a block at index 4 makes it 20480.
      if (!(F2FS_I(inode)->advise & FADVISE_KEEP_SIZE_BIT) && i_size_read(inode) <= (loff_t)(index * BLKSIZE))
        f2fs_set_file_size(inode, (loff_t)((index + 1) * BLKSIZE));
      if (dest == NEW_ADDR) {
        // The block was reserved but not written at the time of the fsync, so the old content must
        // go and the slot becomes a fresh reservation.
        f2fs_release_dnode_blocks(&dn, 1);
        f2fs_dnode_reserve_block(&dn);
        continue;
      }
      if (valid_address(dest)) {
        // Reserving first counts the block for the file, since the replacement below only swaps
        // one address for another.
        if (src == NULL_ADDR) {
          err = f2fs_dnode_reserve_block(&dn);
          if (WARN_ON(err)) goto release;
        }
        for (;;) {
          err = drop_stale_index(fs, dest, &dn);
          if (err == -ENOMEM) {
            msleep(20);
            continue;
          }
          break;
        }
        if (err) goto release;
        // If the block is still live, something else points at it, and taking it would give one
        // block two owners.
        if (f2fs_block_live(fs, dest)) {
          f2fs_sb_printk(fs, KERN_ERR "Inconsistent dest blkaddr:%u, ino:%lu, ofs:%u", dest, inode->i_ino,
                         dn.ofs_in_node);
          err = -EUCLEAN;
          goto release;
        }
        // The slot is read again because the reservation or the stale-index step may have changed
        // it since src was taken.
        f2fs_dnode_replace_block(&dn, handle_slot(&dn), dest, ni.version, false, false);
        recovered++;
      }
    }
    {
      f2fs_disk_node_block *n = f2fs_node_of(dn.node_page);
      // The logged footer brings along its flags and version, then the live node's own numbers are
      // put back.
      n->footer = logged->footer;
      n->footer.nid = dn.nid;
      n->footer.ino = ni.ino;
      f2fs_node_page_mark_dirty(dn.node_page);
    }
  release:
    // The loop has moved the offset along the slots, so it is reset before release.
    dn.ofs_in_node = 0;
    f2fs_dnode_handle_release(&dn);
  }
out:
  f2fs_sb_printk(fs, KERN_NOTICE "recover_data: ino = %lx (i_size: %s) recovered = %d, err = %d", inode->i_ino,
                 (F2FS_I(inode)->advise & FADVISE_KEEP_SIZE_BIT) ? "keep" : "recover", recovered, err);
  return err;
}

// Second walk over the chain. Nodes of inodes not on the list are stepped over, and the first
// error ends the walk with the unfinished entries still on the inodes list.
int recover_data(f2fs_instance *fs, struct list_head *inodes, struct list_head *done, struct list_head *dirs) {
  u32 blkaddr = chain_start(fs);
  int err = 0;
  for (;;) {
    if (!f2fs_check_block_address(fs, blkaddr, META_POR)) break;
    f2fs_readahead_meta_page_if_absent(fs, blkaddr);
    struct page *mp = f2fs_read_recovery_page(fs, blkaddr);
    if (IS_ERR(mp)) {
      err = (int)PTR_ERR(mp);
      break;
    }
    const f2fs_disk_node_block *n = node_of(mp);
    if (!recoverable(fs, n)) {
      f2fs_put_meta_page(mp);
      break;
    }
    if (fsync_inode_entry *e = find_entry(inodes, n->footer.ino)) {
      // Attributes come first, then the name, then the data, because the later steps work on an
      // inode that already has its logged mode and flags.
      if (f2fs_is_inode_block(n)) err = recover_inode(e->inode, n);
      if (!err && e->dentry_blkaddr == blkaddr) err = recover_dentry(e->inode, n, dirs);
      if (!err) err = recover_dnode_data(fs, e->inode, n);
      if (err) {
        f2fs_put_meta_page(mp);
        break;
      }
      // Nodes after this address were never covered by an fsync. With the entry off the list
      // find_entry no longer matches, so they are not replayed.
      if (e->last_blkaddr == blkaddr) list_move_tail(&e->list, done);
    }
    // The link is read while the page is still held.
    blkaddr = n->footer.next_blkaddr;
    f2fs_put_meta_page(mp);
  }
  if (!err) f2fs_new_data_segments(fs);
  return err;
}

// Drops the device's cached copies of main-area blocks read while following the chain.
void forget_chain_reads(f2fs_instance *fs) {
  // The mapping is indexed by block address, so metadata blocks below the main area stay cached.
  truncate_inode_pages_range(fs->meta_mapping, (loff_t)fs->sm->main_blkaddr * PAGE_SIZE, -1);
}

}  // namespace

int f2fs_create_recovery_cache() {
  f2fs_fsync_inode_entry_cache =
      kmem_cache_create("f2fs_fsync_inode_entry", sizeof(fsync_inode_entry), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  return f2fs_fsync_inode_entry_cache ? 0 : -ENOMEM;
}

// All entries must have been freed by then, which f2fs_roll_forward does before it returns.
void f2fs_destroy_recovery_cache() {
  kmem_cache_destroy(f2fs_fsync_inode_entry_cache);
  f2fs_fsync_inode_entry_cache = nullptr;
}

bool f2fs_space_for_roll_forward(f2fs_instance *fs) {
  spin_lock(&fs->stat_lock);
  // With a limit of 1000 blocks and 900 in use at the checkpoint, 100 newly allocated ones still
  // fit and 101 do not. The sum is taken in 64 bits so that it cannot wrap.
  const bool room = (u64)fs->blocks_in_use_at_cp + fs->blocks_allocated_since_cp <= fs->user_block_count;
  spin_unlock(&fs->stat_lock);
  return room;
}

// Returns 1 if check_only is set and there is something to recover, 0 if nothing was needed or the
// replay succeeded, and a negative errno on failure.
int f2fs_roll_forward(f2fs_instance *fs, bool check_only) {
  struct super_block *sb = fs->vfs_super;
  const unsigned long saved_flags = sb->s_flags;
  if (sb->s_flags & SB_RDONLY) {
    f2fs_sb_printk(fs, KERN_INFO "recover fsync data on readonly fs");
    // Replay has to write, so the read-only flag is lifted for its duration and the saved flags
    // are restored before returning.
    sb->s_flags &= ~SB_RDONLY;
  }
  LIST_HEAD(inodes);
  LIST_HEAD(done);
  LIST_HEAD(dirs);
  int ret = 0;
  bool replayed = false;
  mutex_lock(&fs->cp_mutex);
  int err = find_fsync_dnodes(fs, &inodes, check_only);
  if (!err && !list_empty(&inodes)) {
    if (check_only) {
      ret = 1;
    } else {
      replayed = true;
      err = recover_data(fs, &inodes, &done, &dirs);
      // After a full walk each entry should have reached its last address; one left behind means
      // the chain changed between the walks, so a check is asked for.
      if (!err && WARN_ON(!list_empty(&inodes))) f2fs_set_need_fsck(fs);
      // The flags go back early here, so that the inodes released below already see the original
      // state.
      if (err) sb->s_flags = saved_flags;
    }
  }
  release_fsync_inodes(&inodes, err != 0);
  release_fsync_inodes(&done, err != 0);
  forget_chain_reads(fs);
  if (err) {
    // A failed replay leaves changed pages in both caches, and these are thrown away so that they
    // do not reach the disk.
    truncate_inode_pages(fs->nm->node_mapping, 0);
    truncate_inode_pages(fs->meta_mapping, 0);
  }
  // Cleared only on success and before the checkpoint below; after a failure the state stays set.
  if (!err) f2fs_clear_state(fs, SBI_POR_DOING);
  mutex_unlock(&fs->cp_mutex);
  // The directories are kept until the mutex is free, since dropping the last reference may start
  // work of its own.
  release_fsync_inodes(&dirs, err != 0);
  if (replayed) {
    f2fs_set_state(fs, SBI_IS_RECOVERED);
    if (!err) {
      // Until this checkpoint is written the replay exists only in memory, and another crash would
      // start again from the same chain.
      const f2fs_cp_request req = {CP_REASON_RECOVERY, 0, 0, 0};
      err = f2fs_run_checkpoint(fs, &req);
    }
  }
  sb->s_flags = saved_flags;
  return ret ? ret : err;
}
