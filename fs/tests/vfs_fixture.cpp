// The fixture filesystem instance of the dentry- and inode-cache suites.
#include "vfs_fixture.h"

#include "nolvo/kernel.h"
#include "nolvo/limits.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk_ringbuffer.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"
#include "nolvo/writeback.h"

namespace vfs_fixture {

namespace {

// Sets up a superblock by hand, without a mount call, so that cache tests can watch the callbacks
// it triggers. The callbacks get from the embedded sb back to the enclosing fixture with
// container_of, so counts and chosen answers belong to one instance. fixture_init must run before
// the other fixture helpers, and fixture_teardown reports whether the instance emptied. The log
// search stands apart from the instances and works on the kernel's ring buffer.
struct fixture_fs *fixture_of(struct super_block *sb) { return container_of(sb, struct fixture_fs, sb); }

void fx_dirty_inode(struct inode *inode, int flags) {
  struct fixture_fs *f = fixture_of(inode->i_sb);
  f->dirty_inode_calls++;
  f->last_dirty_flags = flags;
}

int fx_write_inode(struct inode *inode, struct writeback_request *wbc) {
  fixture_of(inode->i_sb)->write_inode_calls++;
  return 0;
}

void fx_evict_inode(struct inode *inode) {
  fixture_of(inode->i_sb)->evict_calls++;
  // Pages go first because clear_inode expects an inode whose page cache is already empty.
  truncate_inode_pages_final(&inode->i_data);
  clear_inode(inode);
}

void fx_release_dentry(struct dentry *dentry) { fixture_of(dentry->d_sb)->dentry_releases++; }

struct dentry *fx_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) { return nullptr; }

// Shared by the calls of log_has_since, so its text lasts only until the next record is read.
char record_text[512];

} // namespace

const struct inode_ops dir_inode_ops = {.lookup = fx_lookup};

int fixture_drop_inode(struct inode *inode) { return fixture_of(inode->i_sb)->drop_answer; }

int fixture_delete_dentry(const struct dentry *dentry) { return fixture_of(dentry->d_sb)->delete_answer; }

bool fixture_init(struct fixture_fs *f, const char *id) {
  // Has to come first: it zeroes the counters, both answers and the operation slots that stay
  // unset.
  memset(f, 0, sizeof(*f));
  f->type.name = "fixture";
  f->ops.dirty_inode = fx_dirty_inode;
  f->ops.write_inode = fx_write_inode;
  f->ops.evict_inode = fx_evict_inode;
  f->dops.release = fx_release_dentry;
  struct super_block *sb = &f->sb;
  sb->s_type = &f->type;
  sb->s_op = &f->ops;
  sb->s_default_dentry_ops = &f->dops;
  sb->s_flags = SB_ACTIVE | SB_BORN;
  sb->s_blocksize_bits = 12;
  sb->s_maxbytes = LLONG_MAX;
  sb->s_time_granularity = 1;
  sb->s_time_min = LLONG_MIN;
  sb->s_time_max = LLONG_MAX;
  strscpy(sb->s_id, id, sizeof(sb->s_id));
  init_rwsem(&sb->s_umount);
  if (sb_writers_init(sb)) return false;
  mutex_init(&sb->s_vfs_rename_mutex);
  INIT_HLIST_HEAD(&sb->s_roots);
  INIT_LIST_HEAD(&sb->s_inodes);
  if (__list_lru_init(&sb->s_dentry_lru, false, nullptr)) return false;
  if (__list_lru_init(&sb->s_inode_lru, false, nullptr)) return false;
  struct inode *root = fixture_inode(f, 1, S_IFDIR | 0755);
  f->root = d_make_root(root);
  if (!f->root) return false;
  sb->s_root = f->root;
  f->mnt.mnt_root = f->root;
  f->mnt.mnt_sb = sb;
  f->mnt.mnt_flags = 0;
  return true;
}

bool fixture_teardown(struct fixture_fs *f) {
  struct super_block *sb = &f->sb;
  down_write(&sb->s_umount);
  // Restores the root from the fixture's own copy, so the release starts there even if a test
  // changed s_root.
  sb->s_root = f->root;
  // Dentries hold inode references, so they go before evict_inodes, which passes over inodes still
  // in use.
  dentry_tree_release_for_umount(sb);
  sb->s_flags &= ~SB_ACTIVE;
  evict_inodes(sb);
  up_write(&sb->s_umount);
  // Waits for RCU callbacks already queued, so deferred frees finish before the lists are checked
  // and destroyed.
  rcu_barrier();
  bool empty = list_empty(&sb->s_inodes) && list_lru_count(&sb->s_dentry_lru) == 0 &&
               list_lru_count(&sb->s_inode_lru) == 0 && hlist_empty(&sb->s_roots);
  list_lru_destroy(&sb->s_dentry_lru);
  list_lru_destroy(&sb->s_inode_lru);
  sb_writers_free(sb);
  return empty;
}

struct inode *fixture_inode(struct fixture_fs *f, unsigned long ino, unsigned short mode) {
  struct inode *inode = new_inode(&f->sb);
  if (!inode) return nullptr;
  inode->i_ino = ino;
  inode->i_mode = mode;
  if (S_ISDIR(mode)) inode->i_op = &dir_inode_ops;
  return inode;
}

struct inode *fixture_iget(struct fixture_fs *f, unsigned long ino) {
  struct inode *inode = iget_locked(&f->sb, ino);
  // A newly made inode comes back locked and would block later lookups of its number; a cached one
  // lacks ISTATE_NEW.
  if (inode && (inode->i_state & ISTATE_NEW)) unlock_new_inode(inode);
  return inode;
}

struct hashed_name fixture_name(const struct dentry *parent, const char *name) {
  // The low half is the hash and the high half the length: 0x3deadbeef splits into hash 0xdeadbeef
  // and length 3.
  u64 hl = hashlen_string(parent, name);
  return {(u32)hl, (u32)(hl >> 32), (const unsigned char *)name};
}

struct dentry *fixture_child(struct dentry *parent, const char *name, struct inode *inode) {
  struct hashed_name q = fixture_name(parent, name);
  struct dentry *d = d_alloc(parent, &q);
  if (d) d_add(d, inode);
  return d;
}

u64 log_mark(void) { return prb_end_seq(prb); }

bool log_has_since(u64 seq, const char *text) {
  struct printk_info info;
  struct prb_record r = {&info, record_text, sizeof(record_text) - 1};
  // Steps on from info.seq, the record actually read, which may lie beyond the one asked for.
  for (; prb_read_record(prb, seq, &r); seq = info.seq + 1) {
    // Terminates the text for strstr; a text_len of 600 is clamped to index 511, the byte kept
    // free above.
    record_text[min((unsigned int)info.text_len, (unsigned int)sizeof(record_text) - 1)] = 0;
    if (strstr(record_text, text)) return true;
  }
  return false;
}

} // namespace vfs_fixture
