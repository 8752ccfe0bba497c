// The space-map query: for a physical range of the filesystem's devices,
// which blocks are free and which hold fixed metadata (superblock copies,
// descriptors, bitmaps, inode tables) or the external journal. Blocks of
// files are reported only as gaps of unknown owner. The walk goes group by
// group over the allocator's free runs, merging a free run that ends at a
// group's end with the next group's first run.
#include "ext4.h"
#include "mballoc.h"

#include "nolvo/bdev.h"
#include "nolvo/list.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sort.h"
#include "nolvo/stat.h"
#include "nolvo/uaccess.h"

namespace {

// Record flags and owners.
constexpr u32 FMR_OF_SPECIAL_OWNER = 0x10, FMR_OF_LAST = 0x20;
constexpr u32 FMH_OF_DEV_T = 0x1;
constexpr u64 OWN_FREE = 0x1, OWN_UNKNOWN = 0x2, OWN_FS = 0x0000005800000001ull, OWN_LOG = 0x0000005800000002ull,
              OWN_INODES = 0x0000005800000005ull, OWN_GDT = 0x0000006600000001ull,
              OWN_RESV_GDT = 0x0000006600000002ull, OWN_BLKBM = 0x0000006600000003ull,
              OWN_INOBM = 0x0000006600000004ull;
constexpr int QUERY_STOP = 1;

// One record as user space sees it.
struct fsmap_user {
  u32 fmr_device;
  u32 fmr_flags;
  u64 fmr_physical;  // bytes
  u64 fmr_owner;
  u64 fmr_offset;
  u64 fmr_length;  // bytes
  u64 fmr_reserved[3];
};
static_assert(sizeof(fsmap_user) == 64);
static_assert(__builtin_offsetof(fsmap_user, fmr_physical) == 8 && __builtin_offsetof(fsmap_user, fmr_length) == 32);

struct fsmap_head_user {
  u32 fmh_iflags;
  u32 fmh_oflags;
  u32 fmh_count;    // slots after the head; 0: only count
  u32 fmh_entries;  // records filled (or counted)
  u64 fmh_reserved[6];
  struct fsmap_user fmh_keys[2];
};
static_assert(sizeof(fsmap_head_user) == 192);
static_assert(__builtin_offsetof(fsmap_head_user, fmh_keys) == 64);

// A key or record inside the walk: blocks instead of bytes.
struct fsmap_key {
  u32 device;
  u32 flags;
  u64 pblk;
  u64 owner;
  u64 len;
};

// One fixed-metadata extent.
struct ext4_fsmap_rec {
  struct list_head link;
  struct fsmap_key key;
};

using fsmap_out_fn = int (*)(const struct fsmap_user *rec, void *priv);

struct ext4_fsmap_query {
  struct fsmap_head_user *head;
  fsmap_out_fn out;
  void *out_priv;
  u64 next_fsblk;  // the next block expected; a record beyond it leaves a gap
  u32 dev;
  u32 group;
  struct fsmap_key low, high;  // the walk's keys for the current group
  struct fsmap_key lastfree;   // a free extent held back to merge with the next group; owner 0: none
  struct list_head meta_list;
  bool last;
  unsigned int written;  // records written to user space
};

u32 data_device(struct super_block *sb) { return new_encode_dev(sb->s_dev); }
bool has_log_device(struct super_block *sb) { return EXT4_SB(sb)->s_journal_bdev != nullptr; }
u32 log_device(struct super_block *sb) { return new_encode_dev(EXT4_SB(sb)->s_journal_bdev->bd_devnum); }

int emit(struct super_block *sb, struct ext4_fsmap_query *q, const struct fsmap_key &k, u32 flags) {
  struct fsmap_user rec = {};
  rec.fmr_device = q->dev;
  rec.fmr_flags = flags;
  rec.fmr_physical = k.pblk << sb->s_blocksize_bits;
  rec.fmr_owner = k.owner;
  rec.fmr_length = k.len << sb->s_blocksize_bits;
  int err = q->out(&rec, q->out_priv);
  if (err) return err;
  q->head->fmh_entries++;
  q->written++;
  return 0;
}

// The common step: a gap before the record is reported as unknown, then the
// record itself (unless this is the closing empty record).
int report(struct super_block *sb, struct ext4_fsmap_query *q, const struct fsmap_key &rec) {
  if (task_fatal_signal_pending(current_task)) return -EINTR;
  u64 end = rec.pblk + rec.len;
  if (rec.pblk < q->low.pblk) {
    if (end > q->next_fsblk) q->next_fsblk = end;
    return 0;
  }
  struct fsmap_head_user *h = q->head;
  if (h->fmh_count == 0) {
    if (h->fmh_entries == 0xFFFFFFFFu) return QUERY_STOP;
    if (rec.pblk > q->next_fsblk) h->fmh_entries++;
    if (!q->last) h->fmh_entries++;
    q->next_fsblk = end;
    return 0;
  }
  if (rec.pblk > q->next_fsblk) {
    if (h->fmh_entries >= h->fmh_count) return QUERY_STOP;
    struct fsmap_key gap = {q->dev, 0, q->next_fsblk, OWN_UNKNOWN, rec.pblk - q->next_fsblk};
    int err = emit(sb, q, gap, FMR_OF_SPECIAL_OWNER);
    if (err) return err;
  }
  if (!q->last) {
    if (h->fmh_entries >= h->fmh_count) return QUERY_STOP;
    int err = emit(sb, q, rec, FMR_OF_SPECIAL_OWNER);
    if (err) return err;
  }
  q->next_fsblk = end;
  return 0;
}

// ---- the data device --------------------------------------------------------------------------------

int add_meta(struct ext4_fsmap_query *q, u64 pblk, u64 len, u64 owner) {
  if (!len) return 0;
  auto *r = (struct ext4_fsmap_rec *)kmalloc(sizeof(struct ext4_fsmap_rec), GFP_NOFS);
  if (!r) return -ENOMEM;
  r->key = {q->dev, 0, pblk, owner, len};
  list_add_tail(&r->link, &q->meta_list);
  return 0;
}

void free_meta(struct ext4_fsmap_query *q) {
  while (!list_empty(&q->meta_list)) {
    struct ext4_fsmap_rec *r = list_first_entry(&q->meta_list, struct ext4_fsmap_rec, link);
    list_del(&r->link);
    kfree(r);
  }
}

int meta_cmp(void *, const struct list_head *a, const struct list_head *b) {
  u64 pa = list_entry(a, struct ext4_fsmap_rec, link)->key.pblk;
  u64 pb = list_entry(b, struct ext4_fsmap_rec, link)->key.pblk;
  return pa < pb ? -1 : pa > pb ? 1 : 0;
}

int build_meta_list(struct super_block *sb, struct ext4_fsmap_query *q) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  const struct ext4_disk_super *es = sbi->s_disk_super;
  bool meta_bg = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG);
  for (u32 g = 0; g < sbi->s_group_count; g++) {
    u64 first = ext4_group_first_block(sb, g);
    bool has_super = ext4_group_has_sb_backup(sb, g);
    int err = 0;
    if (has_super) err = add_meta(q, first, 1, OWN_FS);
    u32 gdb = ext4_group_desc_blocks_in_group(sb, g);
    u64 at = first + (has_super ? 1 : 0);
    if (!err) err = add_meta(q, at, gdb, OWN_GDT);
    // Reserved descriptor blocks follow the descriptors of groups the meta_bg layout does not cover.
    if (!err && has_super && (!meta_bg || g / sbi->s_descs_per_block < es->s_first_meta_group))
      err = add_meta(q, at + gdb, es->s_reserved_desc_blocks, OWN_RESV_GDT);
    if (err) return err;
    struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, g, nullptr);
    if (!gd) return -EFSCORRUPTED;
    err = add_meta(q, ext4_gd_block_bitmap_location(sb, gd), 1, OWN_BLKBM);
    if (!err) err = add_meta(q, ext4_gd_inode_bitmap_location(sb, gd), 1, OWN_INOBM);
    if (!err) err = add_meta(q, ext4_gd_inode_table_location(sb, gd), sbi->s_itable_blocks_per_group, OWN_INODES);
    if (err) return err;
  }
  list_sort(nullptr, &q->meta_list, meta_cmp);
  // Merge neighbours with the same owner.
  struct ext4_fsmap_rec *prev = nullptr, *r, *tmp;
  list_for_each_entry_safe(r, tmp, &q->meta_list, link) {
    if (prev && prev->key.owner == r->key.owner && prev->key.pblk + prev->key.len == r->key.pblk) {
      prev->key.len += r->key.len;
      list_del(&r->link);
      kfree(r);
      continue;
    }
    prev = r;
  }
  return 0;
}

// Reports (and drops) the metadata extents before `fsb`; those already passed are only dropped.
int report_meta_before(struct super_block *sb, struct ext4_fsmap_query *q, u64 fsb) {
  struct ext4_fsmap_rec *p, *tmp;
  list_for_each_entry_safe(p, tmp, &q->meta_list, link) {
    if (p->key.pblk + p->key.len <= q->next_fsblk) {
      list_del(&p->link);
      kfree(p);
      continue;
    }
    if (p->key.pblk > fsb) break;
    int err = report(sb, q, p->key);
    list_del(&p->link);
    kfree(p);
    if (err) return err;
  }
  return 0;
}

int report_lastfree(struct super_block *sb, struct ext4_fsmap_query *q) {
  if (!q->lastfree.owner) return 0;
  int err = report(sb, q, q->lastfree);
  q->lastfree.owner = 0;
  return err;
}

int datadev_free_run(struct super_block *sb, u32 group, int start, int len, void *priv) {
  auto *q = (struct ext4_fsmap_query *)priv;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u64 fsb = ext4_group_first_block(sb, group) + ((u64)start << sbi->s_cluster_bits);
  u64 fslen = (u64)len << sbi->s_cluster_bits;
  if (q->lastfree.owner) {
    if (fsb == q->lastfree.pblk + q->lastfree.len) {
      q->lastfree.len += fslen;
      return 0;
    }
    int err = report_lastfree(sb, q);
    if (err) return err;
  }
  int err = report_meta_before(sb, q, fsb);
  if (err) return err;
  struct fsmap_key rec = {q->dev, 0, fsb, OWN_FREE, fslen};
  // A run reaching the next group's first block may go on there.
  if (group + 1 < sbi->s_group_count && fsb + fslen == ext4_group_first_block(sb, group + 1)) {
    q->lastfree = rec;
    return 0;
  }
  return report(sb, q, rec);
}

int getfsmap_datadev(struct super_block *sb, struct fsmap_key *keys, struct ext4_fsmap_query *q) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u64 bofs = sbi->s_disk_super->s_first_data_block, eofs = ext4_blocks_count(sb);
  if (keys[0].pblk >= eofs) return 0;
  if (keys[0].pblk < bofs) keys[0].pblk = bofs;
  if (keys[1].pblk >= eofs) keys[1].pblk = eofs - 1;
  if (keys[1].pblk < keys[0].pblk) return 0;
  u64 start_fsblk = keys[0].pblk, end_fsblk = keys[1].pblk;
  u32 start_ag = ext4_block_to_group(sb, start_fsblk), end_ag = ext4_block_to_group(sb, end_fsblk);
  u32 start_cluster = (u32)((start_fsblk - ext4_group_first_block(sb, start_ag)) >> sbi->s_cluster_bits);
  u32 end_cluster = (u32)((end_fsblk - ext4_group_first_block(sb, end_ag)) >> sbi->s_cluster_bits);
  q->low = keys[0];
  q->lastfree.owner = 0;
  int err = build_meta_list(sb, q);
  for (u32 g = start_ag; !err && g <= end_ag; g++) {
    q->group = g;
    int first = g == start_ag ? (int)start_cluster : 0;
    int last = g == end_ag ? (int)end_cluster : (int)sbi->s_clusters_per_group - 1;
    q->high = g == end_ag ? keys[1] : fsmap_key{q->dev, 0, ~0ull, ~0ull, 0};
    err = ext4_mb_query_free_ranges(sb, g, first, last, datadev_free_run, q);
  }
  if (!err) err = report_lastfree(sb, q);
  if (!err) {
    // The closing empty record, just past the range, so that a trailing gap
    // up to and including its last block is reported.
    struct fsmap_key tail = {q->dev, 0, end_fsblk + 1, OWN_UNKNOWN, 0};
    err = report_meta_before(sb, q, end_fsblk);
    if (!err) {
      q->last = true;
      err = report(sb, q, tail);
    }
  }
  free_meta(q);
  return err;
}

// ---- the external journal ---------------------------------------------------------------------------

int getfsmap_logdev(struct super_block *sb, struct fsmap_key *keys, struct ext4_fsmap_query *q) {
  journal_t *journal = EXT4_SB(sb)->s_journal;
  if (keys[0].pblk > 0 || !journal) return 0;
  q->low = keys[0];
  q->high = keys[1];
  struct fsmap_key rec = {q->dev, 0, journal->j_log_first, OWN_LOG, (u64)journal->j_log_end - journal->j_log_first};
  return report(sb, q, rec);
}

// ---- the query ---------------------------------------------------------------------------------------

bool key_device_ok(struct super_block *sb, u32 dev) {
  return dev == 0 || dev == 0xFFFFFFFFu || dev == data_device(sb) || (has_log_device(sb) && dev == log_device(sb));
}

// (device, physical, owner) order.
bool key_below(const struct fsmap_key &a, const struct fsmap_key &b) {
  if (a.device != b.device) return a.device < b.device;
  if (a.pblk != b.pblk) return a.pblk < b.pblk;
  return a.owner < b.owner;
}

struct fsmap_handler {
  u32 dev;
  int (*fn)(struct super_block *sb, struct fsmap_key *keys, struct ext4_fsmap_query *q);
};

int ext4_getfsmap(struct super_block *sb, struct fsmap_head_user *head, const struct fsmap_key *ukeys,
                  fsmap_out_fn out, void *priv) {
  if (head->fmh_iflags || !key_device_ok(sb, ukeys[0].device) || !key_device_ok(sb, ukeys[1].device))
    return -EINVAL;
  head->fmh_entries = 0;
  fsmap_handler handlers[2];
  int nr = 0;
  handlers[nr++] = {data_device(sb), getfsmap_datadev};
  if (has_log_device(sb)) {
    handlers[nr++] = {log_device(sb), getfsmap_logdev};
    if (handlers[1].dev < handlers[0].dev) {
      fsmap_handler t = handlers[0];
      handlers[0] = handlers[1];
      handlers[1] = t;
    }
  }
  // The low key moves past a previous call's last record so that it can be passed to go on.
  struct fsmap_key dkeys[2];
  dkeys[0] = ukeys[0];
  dkeys[0].pblk += dkeys[0].len;
  dkeys[0].owner = 0;
  dkeys[0].len = 0;
  dkeys[1] = {0xFFFFFFFFu, 0, ~0ull, ~0ull, ~0ull};
  if (!key_below(dkeys[0], ukeys[1])) return -EINVAL;
  struct ext4_fsmap_query q = {};
  q.head = head;
  q.out = out;
  q.out_priv = priv;
  q.next_fsblk = ukeys[0].pblk + ukeys[0].len;
  INIT_LIST_HEAD(&q.meta_list);
  int err = 0;
  for (int i = 0; i < nr; i++) {
    if (handlers[i].dev < ukeys[0].device) continue;
    if (handlers[i].dev > ukeys[1].device) break;
    dkeys[1] = handlers[i].dev == ukeys[1].device ? ukeys[1] : fsmap_key{0xFFFFFFFFu, 0, ~0ull, ~0ull, ~0ull};
    if (handlers[i].dev > ukeys[0].device) dkeys[0] = {};
    q.dev = handlers[i].dev;
    q.last = false;
    err = handlers[i].fn(sb, dkeys, &q);
    if (err) break;
    q.next_fsblk = 0;
  }
  head->fmh_oflags = FMH_OF_DEV_T;
  return err;
}

struct user_out {
  struct fsmap_user __user *recs;
  unsigned int idx;
  u32 last_flags;
};

int copy_record_out(const struct fsmap_user *rec, void *priv) {
  auto *o = (struct user_out *)priv;
  if (_copy_to_user(&o->recs[o->idx], rec, sizeof(*rec))) return -EFAULT;
  o->last_flags = rec->fmr_flags;
  o->idx++;
  return 0;
}

bool key_reserved_clear(const struct fsmap_user &k) {
  return !k.fmr_reserved[0] && !k.fmr_reserved[1] && !k.fmr_reserved[2];
}

}  // namespace

int ext4_ioctl_getfsmap(struct super_block *sb, unsigned long arg) {
  auto __user *uhead = (struct fsmap_head_user __user *)arg;
  struct fsmap_head_user head;
  if (_copy_from_user(&head, uhead, sizeof(head))) return -EFAULT;
  for (u64 r : head.fmh_reserved)
    if (r) return -EINVAL;
  if (!key_reserved_clear(head.fmh_keys[0]) || !key_reserved_clear(head.fmh_keys[1]) ||
      head.fmh_keys[0].fmr_offset || (head.fmh_keys[1].fmr_offset != 0 && head.fmh_keys[1].fmr_offset != ~0ull))
    return -EINVAL;
  unsigned int bits = sb->s_blocksize_bits;
  struct fsmap_key keys[2];
  for (int i = 0; i < 2; i++) {
    const struct fsmap_user &k = head.fmh_keys[i];
    keys[i] = {k.fmr_device, k.fmr_flags, k.fmr_physical >> bits, k.fmr_owner, k.fmr_length >> bits};
  }
  struct user_out out = {(struct fsmap_user __user *)((char __user *)uhead + sizeof(head)), 0, 0};
  int err = ext4_getfsmap(sb, &head, keys, copy_record_out, &out);
  if (err == QUERY_STOP) {
    err = 0;
  } else if (err) {
    return err;
  } else if (out.idx) {
    // A complete answer marks its last record.
    u32 flags = out.last_flags | FMR_OF_LAST;
    if (_copy_to_user(&out.recs[out.idx - 1].fmr_flags, &flags, sizeof(flags))) return -EFAULT;
  }
  if (_copy_to_user(uhead, &head, sizeof(head))) return -EFAULT;
  return err;
}
