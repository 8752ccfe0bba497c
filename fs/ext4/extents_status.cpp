// ext4's extent-status cache: per inode, a balanced tree of non-overlapping
// logical block ranges with what is known of each (written, unwritten,
// delayed, hole), asked before the block map; neighbouring ranges that
// continue each other are merged.  Entries other than delayed ones are
// given back under memory pressure by a per-filesystem shrinker that walks
// the inodes in turn and gives recently used entries a second chance.  For
// bigalloc, a second tree remembers the clusters allocated while some of
// their blocks were still delayed.
//
// The system runs on one processor without preemption and nothing here
// sleeps, so the sections need no lock of their own.
#include "ext4.h"

#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/timekeeping.h"

namespace {

// Both object caches serve every mounted filesystem and have to be created before the first entry
// or pending reservation is allocated.
struct kmem_cache *ext4_es_cachep;
struct kmem_cache *ext4_pending_cachep;

// The placeholder physical block of a cut-off right part that is not mapped.
constexpr u64 ES_PLACEHOLDER_PBLK = 0x7FDEADBEEFull;
// Scan budget given to ext4_es_reclaim when an allocation fails inside es_remove or
// insert_with_retry.
constexpr unsigned long ES_RETRY_SCAN = 128;

// Keyed by cluster number, not by block. pending_add keeps at most one per cluster, so its
// presence alone carries the information.
struct ext4_pending_reservation {
  struct rb_tree_node rb_node;
  u32 pending_cluster;
};

// Replay rewrites extents in place without informing this cache, so cached ranges would go stale.
// Insertions, lookups, drops and searches therefore test this first and act as if the cache were
// empty.
bool in_replay(struct inode *inode) { return EXT4_SB(inode->i_sb)->s_mount_state & EXT4_FC_REPLAY; }

// Passing null through lets es_next and es_prev end a walk with null instead of an address
// computed from nothing.
struct ext4_extent_status *es_of(struct rb_tree_node *node) {
  return node ? rb_entry(node, struct ext4_extent_status, rb_node) : nullptr;
}
struct ext4_extent_status *es_next(struct ext4_extent_status *es) { return es_of(rb_next(&es->rb_node)); }
struct ext4_extent_status *es_prev(struct ext4_extent_status *es) { return es_of(rb_prev(&es->rb_node)); }

// Physical block and status share one 64-bit word, and this replaces both. To move an entry's
// physical start, pass its current status back in, or its type and referenced bit are lost.
void es_set(struct ext4_extent_status *es, u64 pblk, unsigned int status) {
  es->es_pblk_status = (pblk & EXT4_ES_PBLK_MASK) | (u64)status << EXT4_ES_SHIFT;
}
bool es_referenced(const struct ext4_extent_status *es) { return ext4_es_status(es) & EXT4_ES_REFERENCED; }
void es_set_referenced(struct ext4_extent_status *es) { es->es_pblk_status |= (u64)EXT4_ES_REFERENCED << EXT4_ES_SHIFT; }
// The lookup sets this bit and the reclaim scan clears it, so an entry used since the last scan
// survives one more.
void es_clear_referenced(struct ext4_extent_status *es) {
  es->es_pblk_status &= ~((u64)EXT4_ES_REFERENCED << EXT4_ES_SHIFT);
}

// The entry holding lblk, else the first entry after it; null when none.
struct ext4_extent_status *es_search(struct rb_tree_root *root, u32 lblk) {
  struct rb_tree_node *node = root->node;
  struct ext4_extent_status *es = nullptr;
  while (node) {
    es = es_of(node);
    if (lblk < es->es_start)
      node = node->left;
    else if (lblk > ext4_es_end(es))
      node = node->right;
    else
      return es;
  }
  // The descent ended beside the gap holding lblk, on one side or the other. With entries 0..3 and
  // 10..12 and lblk 5, ending at 10..12 returns that entry, while ending at 0..3 returns its
  // successor.
  if (es && lblk < es->es_start) return es;
  if (es && lblk > ext4_es_end(es)) return es_next(es);
  return nullptr;
}

// ---- entries and their counts ----------------------------------------------------------------------------

struct ext4_extent_status *es_alloc(struct inode *inode, u32 lblk, u32 len, u64 pblk_status) {
  // An atomic allocation does not sleep and can fail under pressure, so each caller needs an
  // answer to null.
  auto *es = (struct ext4_extent_status *)kmem_cache_alloc(ext4_es_cachep, GFP_ATOMIC);
  if (!es) return nullptr;
  es->es_start = lblk;
  es->es_length = len;
  es->es_pblk_status = pblk_status;
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  // The status must be in place before this test, since it decides which counters the entry joins.
  // An inode is on the filesystem's list exactly while it has at least one entry that is not
  // delayed; the first such entry puts it there.
  if (!ext4_es_is_delayed(es)) {
    if (ei->i_es_reclaimable_count++ == 0) {
      list_add_tail(&ei->i_es_list_link, &sbi->s_es_list);
      sbi->s_es_nr_inode++;
    }
    sbi->s_es_reclaimable_count++;
  }
  ei->i_es_all_count++;
  sbi->s_es_all_count++;
  return es;
}

// Mirrors es_alloc, reading the delayed state again to choose the counters. An entry must
// therefore not switch between delayed and not delayed while it is linked, or the counts drift.
// The tree link has to be gone already.
void es_free(struct inode *inode, struct ext4_extent_status *es) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  ei->i_es_all_count--;
  sbi->s_es_all_count--;
  if (!ext4_es_is_delayed(es)) {
    sbi->s_es_reclaimable_count--;
    if (--ei->i_es_reclaimable_count == 0) {
      list_del_init(&ei->i_es_list_link);
      if (sbi->s_es_nr_inode == 0)
        WARN_ON(1);
      else
        sbi->s_es_nr_inode--;
    }
  }
  kmem_cache_free(ext4_es_cachep, es);
}

// Leaves i_es_last alone, so whoever erases must clear or replace that shortcut, and must fetch a
// neighbour before the call if the walk goes on.
void es_erase(struct inode *inode, struct ext4_extent_status *es) {
  rb_erase(&es->rb_node, &EXT4_I(inode)->i_es_root);
  es_free(inode, es);
}

// Whether `b` continues `a` so that they can be one entry.
bool can_merge(struct inode *inode, const struct ext4_extent_status *a, const struct ext4_extent_status *b) {
  if (ext4_es_type(a) != ext4_es_type(b)) return false;
  // The 64-bit sum matters at the top of the block space: an entry ending at 0xFFFFFFFF gives
  // 2^32, which no start can equal, where a 32-bit sum would wrap to 0 and match an entry at block
  // 0.
  if ((u64)a->es_start + a->es_length != b->es_start) return false;
  if ((u64)a->es_length + b->es_length > 0xFFFFFFFFull) {
    ext4_report_warning(inode->i_sb, "ext4_es_can_be_merged", __LINE__,
                        "ES assertion failed when merging extents. The sum of lengths of es1 (%d) and es2 (%d) is "
                        "bigger than allowed file size (%d)\n",
                        (int)a->es_length, (int)b->es_length, -1);
    return false;
  }
  // Mapped ranges must also continue physically: blocks 10..14 at 500 join an entry starting at 15
  // only if that one sits at 505. Holes and delayed-only ranges have no physical place, so logical
  // adjacency is enough.
  if (ext4_es_is_mapped(a)) return ext4_es_pblock(a) + a->es_length == ext4_es_pblock(b);
  return ext4_es_is_hole(a) || ext4_es_is_delayed_only(a);
}

// A merged entry keeps its second chance if either part had been used.
void take_referenced(struct ext4_extent_status *into, const struct ext4_extent_status *from) {
  if (es_referenced(from)) es_set_referenced(into);
}

// The left entry survives and es may be freed, so callers must go on with the returned pointer.
struct ext4_extent_status *merge_with_prev(struct inode *inode, struct ext4_extent_status *es) {
  struct ext4_extent_status *prev = es_prev(es);
  if (!prev || !can_merge(inode, prev, es)) return es;
  prev->es_length += es->es_length;
  take_referenced(prev, es);
  es_erase(inode, es);
  return prev;
}

// Here es itself survives and the right neighbour is freed.
struct ext4_extent_status *merge_with_next(struct inode *inode, struct ext4_extent_status *es) {
  struct ext4_extent_status *next = es_next(es);
  if (!next || !can_merge(inode, es, next)) return es;
  es->es_length += next->es_length;
  take_referenced(es, next);
  es_erase(inode, next);
  return es;
}

// Links a range that overlaps nothing, merging it into a neighbour when it can.
int es_insert(struct inode *inode, const struct ext4_extent_status *newes) {
  // Looks for a merge partner at each node on the way down, so an entry is allocated only if no
  // visited neighbour fits. The overlap check concerns the new start alone, which is why callers
  // must have cleared the whole range beforehand.
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct rb_tree_node **link = &ei->i_es_root.node, *parent = nullptr;
  struct ext4_extent_status *es;
  while (*link) {
    parent = *link;
    es = es_of(parent);
    if (newes->es_start < es->es_start) {
      if (can_merge(inode, newes, es)) {
        // Growing to the left moves the start in place, which keeps the tree order because nothing
        // lies between the two ranges. The physical start moves as well: 8..9 at 498 joined to
        // 10..14 at 500 gives 8..14 at 498. Only the previous entry can have become adjacent, so
        // only that side is tried next.
        es->es_start = newes->es_start;
        es->es_length += newes->es_length;
        if (ext4_es_is_mapped(es)) es_set(es, ext4_es_pblock(newes), ext4_es_status(es));
        take_referenced(es, newes);
        ei->i_es_last = merge_with_prev(inode, es);
        return 0;
      }
      link = &parent->left;
    } else if (newes->es_start > ext4_es_end(es)) {
      if (can_merge(inode, es, newes)) {
        // Growing to the right leaves start and physical block unchanged; the entry after it is
        // the only new merge candidate.
        es->es_length += newes->es_length;
        take_referenced(es, newes);
        ei->i_es_last = merge_with_next(inode, es);
        return 0;
      }
      link = &parent->right;
    } else {
      // Callers remove the range first; an overlap is a broken invariant.
      WARN_ON(1);
      return -EINVAL;
    }
  }
  // link still points at the empty child slot found by the descent, so nothing may alter the tree
  // between here and the linking.
  es = es_alloc(inode, newes->es_start, newes->es_length, newes->es_pblk_status);
  if (!es) return -ENOMEM;
  rb_link_node(&es->rb_node, parent, link);
  rb_insert_color(&es->rb_node, &ei->i_es_root);
  ei->i_es_last = es;
  return 0;
}

// ---- pending reservations ---------------------------------------------------------------------------------

u32 cluster_of(struct ext4_fs_info *sbi, u32 lblk) { return lblk >> sbi->s_cluster_bits; }
// The masks need a cluster ratio that is a power of two. With a ratio of 16, block 37 belongs to
// cluster 2, whose blocks run from 32 to 47.
u32 cluster_first(struct ext4_fs_info *sbi, u32 lblk) { return lblk & ~(sbi->s_cluster_ratio - 1); }
u32 cluster_last(struct ext4_fs_info *sbi, u32 lblk) { return lblk | (sbi->s_cluster_ratio - 1); }

struct ext4_pending_reservation *pending_of(struct rb_tree_node *node) {
  return node ? rb_entry(node, struct ext4_pending_reservation, rb_node) : nullptr;
}

// The reservation of `cluster`, else the first one after it.
struct ext4_pending_reservation *pending_search(struct inode *inode, u32 cluster, bool exact) {
  struct rb_tree_node *node = EXT4_I(inode)->i_pending_root.node;
  struct ext4_pending_reservation *pr = nullptr;
  while (node) {
    pr = pending_of(node);
    if (cluster < pr->pending_cluster)
      node = node->left;
    else if (cluster > pr->pending_cluster)
      node = node->right;
    else
      return pr;
  }
  // The inexact form gives range walks their starting point, which is how finish_count uses it.
  if (exact || !pr) return nullptr;
  if (cluster < pr->pending_cluster) return pr;
  return pending_of(rb_next(&pr->rb_node));
}

void pending_add(struct inode *inode, u32 lblk) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  u32 cluster = cluster_of(EXT4_SB(inode->i_sb), lblk);
  struct rb_tree_node **link = &ei->i_pending_root.node, *parent = nullptr;
  while (*link) {
    parent = *link;
    struct ext4_pending_reservation *pr = pending_of(parent);
    if (cluster < pr->pending_cluster)
      link = &parent->left;
    else if (cluster > pr->pending_cluster)
      link = &parent->right;
    else
      return;
  }
  auto *pr = (struct ext4_pending_reservation *)kmem_cache_alloc(ext4_pending_cachep, GFP_ATOMIC);
  if (!pr) return;  // ignored: the reservation stays counted as delayed
  pr->pending_cluster = cluster;
  rb_link_node(&pr->rb_node, parent, link);
  rb_insert_color(&pr->rb_node, &ei->i_pending_root);
}

void pending_remove(struct inode *inode, struct ext4_pending_reservation *pr) {
  rb_erase(&pr->rb_node, &EXT4_I(inode)->i_pending_root);
  kmem_cache_free(ext4_pending_cachep, pr);
}

// An inverted range holds nothing; without this test the search below would raise a warning.
bool delayed_only_in(struct inode *inode, u32 lblk, u32 end) {
  if (end < lblk) return false;
  return ext4_es_range_has_match(inode, ext4_es_pred_delayed_only, lblk, end);
}

// After a written or unwritten range [lblk, end] was recorded in a bigalloc
// file: the edge clusters that still hold delayed blocks outside it get a
// pending reservation, the others lose theirs.
void revise_pending(struct inode *inode, u32 lblk, u32 end) {
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  // Only the two edge clusters can hold blocks outside the recorded range. The caller must already
  // have inserted the range, because the neighbours are judged by what the cache says now.
  u32 first = cluster_first(sbi, lblk), last = cluster_last(sbi, end);
  auto set = [&](u32 block, bool delayed) {
    if (delayed) {
      pending_add(inode, block);
    } else if (struct ext4_pending_reservation *pr = pending_search(inode, cluster_of(sbi, block), true)) {
      pending_remove(inode, pr);
    }
  };
  // When both edges share a cluster, one decision has to cover both sides: two separate calls
  // would let an empty right side remove the reservation the left side had just added. With a
  // ratio of 16 and a range 20..22, blocks 16..19 are checked first, then 23..31.
  if (cluster_of(sbi, lblk) == cluster_of(sbi, end)) {
    if (lblk > first && delayed_only_in(inode, first, lblk - 1))
      set(lblk, true);
    else
      set(lblk, end < last && delayed_only_in(inode, end + 1, last));
    return;
  }
  set(lblk, lblk > first && delayed_only_in(inode, first, lblk - 1));
  set(end, end < last && delayed_only_in(inode, end + 1, last));
}

// ---- counting released reservations -----------------------------------------------------------------------

struct rsvd_count {
  struct inode *inode;
  // Counted in blocks when a cluster is one block, otherwise in clusters. finish_count later
  // lowers it by what must stay reserved.
  int ndelonly;
  bool found;           // a delayed-only block was removed
  u32 first_do, last_do;  // the first and last of them
  bool partial;         // a cluster partly counted so far
  // Meaningful only while partial is set.
  u32 partial_cluster;
};

// Pieces must arrive in ascending order, because the partial cluster carries over from one call to
// the next. With a null rc nothing is counted, and entries that are not delayed-only are ignored.
void count_piece(struct rsvd_count *rc, u32 lblk, u32 len, const struct ext4_extent_status *es) {
  if (!rc || len == 0 || !ext4_es_is_delayed_only(es)) return;
  struct ext4_fs_info *sbi = EXT4_SB(rc->inode->i_sb);
  u32 end = lblk + len - 1;
  if (!rc->found) {
    rc->found = true;
    rc->first_do = lblk;
  }
  rc->last_do = end;
  if (sbi->s_cluster_ratio == 1) {
    rc->ndelonly += (int)len;
    return;
  }
  // Held in 64 bits so that stepping past a piece ending at block 0xFFFFFFFF does not wrap. Worked
  // through with a ratio of 16 and a piece 10..40: the rest of cluster 0 counts one and i becomes
  // 16; one whole cluster, 16..31, counts the second; 32..40 is remembered as partial cluster 2,
  // which finish_count turns into the third.
  u64 i = lblk;
  // A partial cluster left by the previous piece counts once it is left behind.
  if (rc->partial && rc->partial_cluster != cluster_of(sbi, (u32)i)) {
    rc->ndelonly++;
    rc->partial = false;
  }
  // The rest of a cluster this piece starts inside.
  if ((i & (sbi->s_cluster_ratio - 1)) && end >= cluster_last(sbi, (u32)i)) {
    // This also settles a partial cluster left by an earlier piece in the same cluster, so the
    // flag is cleared and the cluster counts once.
    rc->ndelonly++;
    rc->partial = false;
    i = (u64)cluster_last(sbi, (u32)i) + 1;
  }
  // Whole clusters.
  if (i + sbi->s_cluster_ratio - 1 <= end) {
    u64 n = (end - i + 1) >> sbi->s_cluster_bits;
    rc->ndelonly += (int)n;
    i += n << sbi->s_cluster_bits;
  }
  // A cluster this piece ends inside.
  if (i <= end && !rc->partial) {
    rc->partial = true;
    rc->partial_cluster = cluster_of(sbi, (u32)i);
  }
}

// The reservations to release for the removed range [lblk, end].
int finish_count(struct rsvd_count *rc, u32 lblk, u32 end) {
  // Must run after the removal, since it asks the cache which delayed blocks are still there
  // outside the range.
  struct inode *inode = rc->inode;
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  if (sbi->s_cluster_ratio == 1 || !rc->found) return rc->ndelonly;
  // No further piece can complete the last open cluster, so it counts now.
  if (rc->partial) rc->ndelonly++;
  u32 first_cluster = cluster_of(sbi, rc->first_do), last_cluster = cluster_of(sbi, rc->last_do);
  bool left = lblk > cluster_first(sbi, rc->first_do) &&
              delayed_only_in(inode, cluster_first(sbi, rc->first_do), lblk - 1);
  // Delayed blocks before the range still need the first cluster's reservation, so it is not
  // released.
  if (left) rc->ndelonly--;
  bool right = false;
  // If the whole count sits in one cluster and the left side already kept it, testing the right
  // side too would subtract the same cluster twice.
  if (!(left && first_cluster == last_cluster)) {
    right = end < cluster_last(sbi, rc->last_do) && delayed_only_in(inode, end + 1, cluster_last(sbi, rc->last_do));
    if (right) rc->ndelonly--;
  }
  if (first_cluster == last_cluster && (left || right)) return rc->ndelonly;
  // Edge clusters that keep delayed blocks also keep their pending entries, so the walk leaves
  // them out.
  u64 from = first_cluster + (left ? 1 : 0);
  u64 to = (u64)last_cluster - (right ? 1 : 0);
  for (struct ext4_pending_reservation *pr = pending_search(inode, (u32)from, false);
       pr && pr->pending_cluster <= to;) {
    // Each cluster with a pending reservation is already allocated, so it comes off the count:
    // three clusters counted with one pending release two. The successor is fetched first because
    // the removal frees pr.
    struct ext4_pending_reservation *next = pending_of(rb_next(&pr->rb_node));
    pending_remove(inode, pr);
    rc->ndelonly--;
    pr = next;
  }
  return rc->ndelonly;
}

// Forgets [lblk, end]; with `rc`, counts the delayed-only blocks removed.
// 0, or -ENOMEM when a cut could not be made (the range stays cached).
int es_remove(struct inode *inode, u32 lblk, u32 end, struct rsvd_count *rc) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
retry:
  // The search returns the entry at or after lblk, so a start beyond end means nothing in the
  // range is cached. A retry has to search again, as reclaim may have freed the entry found
  // before.
  struct ext4_extent_status *es = es_search(&ei->i_es_root, lblk);
  if (!es || es->es_start > end) return 0;
  // The entries below may be trimmed or freed, so the lookup shortcut must not keep pointing at
  // one.
  ei->i_es_last = nullptr;
  // Edits below overwrite the start, length and physical block that later offsets are computed
  // from; the copy also serves to undo a failed cut.
  struct ext4_extent_status orig = *es;
  u32 orig_end = ext4_es_end(es);
  // The lengths that survive on each side of the cut. Removing 13..15 from an entry 10..19 gives
  // len1 = 3 for 10..12 and len2 = 4 for 16..19.
  u32 len1 = lblk > es->es_start ? lblk - es->es_start : 0;
  u32 len2 = orig_end > end ? orig_end - end : 0;
  if (len1 && len2) {
    // Shortened before the right part is inserted, because es_insert rejects a start that lies
    // inside an existing entry.
    es->es_length = len1;
    struct ext4_extent_status right = {};
    // The right part's physical start advances by the distance from the old start: with 10..19 at
    // 500 and a cut ending at 15, it begins at block 16 and physical 506.
    right.es_start = end + 1;
    right.es_length = len2;
    if (ext4_es_is_mapped(&orig))
      es_set(&right, ext4_es_pblock(&orig) + (end + 1 - orig.es_start), ext4_es_status(&orig));
    else
      es_set(&right, ES_PLACEHOLDER_PBLK, ext4_es_status(&orig));
    int err = es_insert(inode, &right);
    if (err) {
      *es = orig;
      if (err == -ENOMEM && ext4_es_reclaim(EXT4_SB(inode->i_sb), ES_RETRY_SCAN, inode)) goto retry;
      if (err == -ENOMEM && !ext4_es_is_delayed(&orig)) {
        // What is not delayed can be read back from disk: the whole entry is forgotten rather than left
        // to say what the range held before (the caller's new entry would then overlap it).
        es_erase(inode, es);
        return 0;
      }
      return err == -ENOMEM ? 0 : err;
    }
    // Counted only once the cut has succeeded, so a retry cannot count the same blocks twice.
    count_piece(rc, lblk, end - lblk + 1, &orig);
    return 0;
  }
  // Only a tail survives, so the entry is trimmed in place; this needs no allocation and cannot
  // fail. Its place in the tree order does not change.
  if (len2) {
    count_piece(rc, es->es_start, end - es->es_start + 1, &orig);
    es->es_start = end + 1;
    es->es_length = len2;
    if (ext4_es_is_mapped(es)) es_set(es, ext4_es_pblock(&orig) + (end + 1 - orig.es_start), ext4_es_status(es));
    return 0;
  }
  if (len1) {
    count_piece(rc, lblk, orig_end - lblk + 1, &orig);
    // The head stays, and the loop below continues with the entries after it.
    es->es_length = len1;
    es = es_next(es);
  }
  while (es && ext4_es_end(es) <= end) {
    // Counted before the erase, while the status can still be read.
    count_piece(rc, es->es_start, es->es_length, es);
    struct ext4_extent_status *next = es_next(es);
    es_erase(inode, es);
    es = next;
  }
  if (es && es->es_start <= end) {
    // This entry reaches past end, so end + 1 cannot wrap. With an entry 20..29 and end 24, cut is
    // 5: it becomes 25..29 and its physical start moves on by 5.
    u32 cut = end + 1 - es->es_start;
    count_piece(rc, es->es_start, cut, es);
    u64 pblk = ext4_es_pblock(es);
    es->es_start = end + 1;
    es->es_length -= cut;
    if (ext4_es_is_mapped(es)) es_set(es, pblk + cut, ext4_es_status(es));
  }
  return 0;
}

// Returns an inclusive end, so the last block number still fits in 32 bits. len must not be 0,
// which the callers rule out first: block 10 with length 5 ends at 14.
u32 range_end(u32 lblk, u32 len) {
  u64 end = (u64)lblk + len - 1;
  if (end > 0xFFFFFFFFull) {
    // A range passing the last block is a broken invariant: keep to the block space.
    WARN_ON(1);
    end = 0xFFFFFFFF;
  }
  return (u32)end;
}

// Inserts, reclaiming and retrying on -ENOMEM while that frees something.
int insert_with_retry(struct inode *inode, struct ext4_extent_status *newes) {
  // Each further round requires reclaim to have freed at least one entry, so the loop ends. The
  // inode is passed as the spare, whose own entries are given up last; if some are, es_insert
  // starts again from the root anyway.
  for (;;) {
    int err = es_insert(inode, newes);
    if (err != -ENOMEM) return err;
    if (!ext4_es_reclaim(EXT4_SB(inode->i_sb), ES_RETRY_SCAN, inode)) return -ENOMEM;
  }
}

}  // namespace

// ---- the operations ---------------------------------------------------------------------------------------

bool ext4_es_pred_delayed(const struct ext4_extent_status *es) { return ext4_es_is_delayed(es); }
bool ext4_es_pred_delayed_only(const struct ext4_extent_status *es) { return ext4_es_is_delayed_only(es); }

// Sets the empty state without freeing anything. On an inode that still has entries this would
// lose them and leave the filesystem-wide counters too high.
void ext4_es_tree_reset(struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  ei->i_es_root = RB_ROOT;
  ei->i_es_last = nullptr;
  INIT_LIST_HEAD(&ei->i_es_list_link);
  ei->i_es_all_count = 0;
  ei->i_es_reclaimable_count = 0;
  ei->i_es_reclaim_resume = 0;
}

// Likewise drops the tree without freeing its nodes, so it is meant for an inode that has none.
void ext4_pending_tree_reset(struct inode *inode) { EXT4_I(inode)->i_pending_root = RB_ROOT; }

void ext4_es_forget_inode(struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  // Delayed blocks left here belong to pages dropped unwritten (an unlinked file's last appends):
  // their reservations go back, or the free-block counter would keep them forever.
  ext4_es_drop_range(inode, 0, 0xFFFFFFFF);
  // The drop above ends at 0xFFFFFFFE and returns at once during replay, so this pass takes the
  // final block and whatever is left, without counting reservations.
  es_remove(inode, 0, 0xFFFFFFFF, nullptr);
  while (struct ext4_pending_reservation *pr = pending_of(rb_first(&ei->i_pending_root))) pending_remove(inode, pr);
}

// Replaces whatever was known of the range: removal comes first, then the insertion, then the
// pending reservations are revised against the result. Old delayed blocks are dropped without
// releasing reservations here.
int ext4_es_insert_extent(struct inode *inode, u32 lblk, u32 len, u64 pblk, unsigned int status) {
  if (in_replay(inode) || len == 0) return 0;
  // Only a warning: the entry is still recorded as asked.
  if ((status & EXT4_ES_DELAYED) && (status & EXT4_ES_WRITTEN))
    ext4_report_warning(inode->i_sb, "ext4_es_insert_extent", __LINE__,
                        "Inserting extent [%u/%u] as  delayed and written which can potentially  cause data loss.",
                        lblk, len);
  u32 end = range_end(lblk, len);
  struct ext4_extent_status newes = {};
  newes.es_start = lblk;
  newes.es_length = end - lblk + 1;
  // The mask strips the referenced bit, so a new entry has no second chance until a lookup uses
  // it.
  es_set(&newes, pblk, status & EXT4_ES_TYPE_MASK);
  int err = es_remove(inode, lblk, end, nullptr);
  if (err) return err;
  err = insert_with_retry(inode, &newes);
  // Block mappings can be read from disk again, so failing to cache them is harmless to the
  // caller. Delayed state exists nowhere else, and its loss must be reported.
  if (err == -ENOMEM && !(status & EXT4_ES_DELAYED)) err = 0;  // simply not cached
  if (err) return err;
  struct super_block *sb = inode->i_sb;
  if (EXT4_SB(sb)->s_cluster_ratio > 1 && test_opt(sb, EXT4_MOUNT_DELALLOC) &&
      (status & (EXT4_ES_WRITTEN | EXT4_ES_UNWRITTEN)))
    revise_pending(inode, lblk, end);
  return 0;
}

void ext4_es_cache_if_absent(struct inode *inode, u32 lblk, u32 len, u64 pblk, unsigned int status) {
  if (in_replay(inode) || len == 0) return;
  u32 end = range_end(lblk, len);
  struct ext4_extent_status *es = es_search(&EXT4_I(inode)->i_es_root, lblk);
  // One cached block anywhere in the range is enough to leave the cache as it is, even if other
  // blocks of the range are unknown.
  if (es && es->es_start <= end) return;
  struct ext4_extent_status newes = {};
  newes.es_start = lblk;
  newes.es_length = end - lblk + 1;
  es_set(&newes, pblk, status & EXT4_ES_TYPE_MASK);
  // The result is ignored and no reclaim is tried, because this entry is only an optimisation.
  es_insert(inode, &newes);
}

// Returns 1 with a copy of the entry in *out, or 0 with *out untouched. The copy is a snapshot:
// the cached entry may later be merged, trimmed or freed.
int ext4_es_lookup_cached(struct inode *inode, u32 lblk, u32 *next_lblk, struct ext4_extent_status *out) {
  if (in_replay(inode)) return 0;
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  // The last entry used is tried before the tree, which spares a descent on sequential access.
  struct ext4_extent_status *es = ei->i_es_last;
  if (!es || lblk < es->es_start || lblk > ext4_es_end(es)) {
    es = es_search(&ei->i_es_root, lblk);
    // The search may return a later entry, which does not cover lblk and counts as a miss.
    if (es && es->es_start > lblk) es = nullptr;
  }
  if (!es) {
    sbi->s_es_misses++;
    return 0;
  }
  *out = *es;
  es_set_referenced(es);
  sbi->s_es_hits++;
  // A following entry cannot start at block 0, so 0 unambiguously means there is none.
  if (next_lblk) {
    struct ext4_extent_status *next = es_next(es);
    *next_lblk = next ? next->es_start : 0;
  }
  return 1;
}

int ext4_es_drop_range(struct inode *inode, u32 lblk, u32 len) {
  if (in_replay(inode) || len == 0) return 0;
  u32 end = range_end(lblk, len);
  struct rsvd_count rc = {};
  rc.inode = inode;
  // Without delayed allocation there are no reservations to give back, so the removal runs without
  // a counter.
  bool counting = test_opt(inode->i_sb, EXT4_MOUNT_DELALLOC);
  int err = es_remove(inode, lblk, end, counting ? &rc : nullptr);
  if (err) return err;
  if (counting) {
    // The amount is in clusters, and is worked out after the removal so that surviving delayed
    // blocks in the edge clusters keep their reservation.
    int released = finish_count(&rc, lblk, end);
    if (released > 0) ext4_da_release_space(inode, released);
  }
  return 0;
}

void ext4_es_find_matching(struct inode *inode, ext4_es_predicate pred, u32 lblk, u32 end,
                           struct ext4_extent_status *out) {
  *out = {};
  if (in_replay(inode)) return;
  // A range ending before it starts is a caller's slip: warned about, then searched as asked.
  WARN_ON(end < lblk);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  // The shortcut is used only if it covers lblk; otherwise the search may begin at an entry after
  // it.
  struct ext4_extent_status *es = ei->i_es_last;
  if (!es || lblk < es->es_start || lblk > ext4_es_end(es)) es = es_search(&ei->i_es_root, lblk);
  while (es && !pred(es)) {
    es = es_next(es);
    // The end bound applies only to entries reached by stepping on, not to the first one found.
    if (es && es->es_start > end) es = nullptr;
  }
  // A first entry that matches is given even when it begins after end;
  // callers compare its start with their range.
  if (!es) return;
  *out = *es;
  ei->i_es_last = es;
}

bool ext4_es_range_has_match(struct inode *inode, ext4_es_predicate pred, u32 lblk, u32 end) {
  struct ext4_extent_status es;
  ext4_es_find_matching(inode, pred, lblk, end, &es);
  // The search clears its output first, so a length of 0 means that nothing matched.
  if (es.es_length == 0) return false;
  // The entry found may begin after end, so overlap is tested here: it must either hold lblk or
  // start inside the range.
  return (es.es_start <= lblk && lblk <= ext4_es_end(&es)) || (lblk <= es.es_start && es.es_start <= end);
}

bool ext4_es_cluster_has_match(struct inode *inode, ext4_es_predicate pred, u32 lblk) {
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  return ext4_es_range_has_match(inode, pred, cluster_first(sbi, lblk), cluster_last(sbi, lblk));
}

// Records one block as delayed. allocated tells that its cluster already has space, which is what
// a pending reservation notes for the later count.
int ext4_es_add_delayed_block(struct inode *inode, u32 lblk, bool allocated) {
  if (in_replay(inode)) return 0;
  struct ext4_extent_status newes = {};
  newes.es_start = lblk;
  newes.es_length = 1;
  es_set(&newes, EXT4_ES_NO_PBLK, EXT4_ES_DELAYED);
  int err = es_remove(inode, lblk, lblk, nullptr);
  if (err) return err;
  err = insert_with_retry(inode, &newes);
  // Unlike ext4_es_insert_extent, this passes on a memory failure in every case, since the block
  // is delayed and cannot be recovered from disk.
  if (err) return err;
  if (allocated) pending_add(inode, lblk);
  return 0;
}

unsigned int ext4_es_count_delayed_clusters(struct inode *inode, u32 lblk, u32 len) {
  // A scan of the cache like the predicate searches: nothing is found during replay.
  if (in_replay(inode) || len == 0) return 0;
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  u32 end = range_end(lblk, len);
  unsigned int n = 0;
  bool have_last = false;
  u32 last_counted = 0;
  for (struct ext4_extent_status *es = es_search(&EXT4_I(inode)->i_es_root, lblk); es && es->es_start <= end;
       es = es_next(es)) {
    if (!ext4_es_is_delayed_only(es)) continue;
    u32 from = es->es_start > lblk ? es->es_start : lblk;
    u32 to = ext4_es_end(es) < end ? ext4_es_end(es) : end;
    u32 c1 = cluster_of(sbi, from), c2 = cluster_of(sbi, to);
    // Counts the clusters touched by this entry's part of the range. Entries come in ascending
    // order, so only the last cluster counted can repeat: with a ratio of 16, 0..3 gives 1, then
    // 8..20 adds 2 and takes 1 back, for a total of 2.
    n += c2 - c1 + 1;
    if (have_last && c1 == last_counted) n--;
    last_counted = c2;
    have_last = true;
  }
  return n;
}

bool ext4_es_is_pending(struct inode *inode, u32 lblk) {
  return pending_search(inode, cluster_of(EXT4_SB(inode->i_sb), lblk), true) != nullptr;
}

// Does nothing when the cluster has no pending reservation.
void ext4_es_remove_pending(struct inode *inode, u32 lblk) {
  struct ext4_pending_reservation *pr = pending_search(inode, cluster_of(EXT4_SB(inode->i_sb), lblk), true);
  if (pr) pending_remove(inode, pr);
}

void ext4_es_clear_inode_cache(struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  ei->i_es_last = nullptr;
  struct ext4_extent_status *es = es_of(rb_first(&ei->i_es_root));
  while (es) {
    struct ext4_extent_status *next = es_next(es);
    // Delayed entries stay, because nothing on disk could restore them.
    if (!ext4_es_is_delayed(es)) es_erase(inode, es);
    es = next;
  }
  // The cache no longer holds the full mapping, so reclaim need not treat this inode as precached.
  ei->i_state_bits &= ~EXT4_STATE_EXT_PRECACHED;
}

// ---- reclaim ------------------------------------------------------------------------------------------------

namespace {

// Scans [lo, hi] of one inode; true when the budget ran out inside it.
bool reclaim_range(struct inode *inode, u32 lo, u32 hi, unsigned long *nr_to_scan, unsigned long *freed) {
  // The budget is spent on every entry visited, including delayed ones that cannot be freed, which
  // bounds the time of a scan.
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct ext4_extent_status *es = es_search(&ei->i_es_root, lo);
  while (es && es->es_start <= hi) {
    if (*nr_to_scan == 0) {
      // The next scan starts at the first entry not yet looked at, so repeated small budgets still
      // get through the whole tree.
      ei->i_es_reclaim_resume = es->es_start;
      return true;
    }
    (*nr_to_scan)--;
    struct ext4_extent_status *next = es_next(es);
    if (ext4_es_is_delayed(es)) {
      // Delayed state cannot be read back from disk.
    } else if (es_referenced(es)) {
      // Passed over this time; without another lookup before the next visit it is freed then.
      es_clear_referenced(es);
    } else {
      es_erase(inode, es);
      (*freed)++;
    }
    es = next;
  }
  // An entry left over lies beyond hi, so the next scan continues there. When hi is 0xFFFFFFFF
  // nothing can lie beyond it, so hi + 1 does not wrap.
  ei->i_es_reclaim_resume = es ? hi + 1 : 0;
  return false;
}

unsigned long reclaim_inode(struct inode *inode, unsigned long *nr_to_scan) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (ei->i_es_reclaimable_count == 0) return 0;
  if (ei->i_state_bits & EXT4_STATE_EXT_PRECACHED)
    ext4_report_warning(inode->i_sb, "es_reclaim_extents", __LINE__, "forced shrink of precached extents");
  unsigned long freed = 0;
  u32 start = ei->i_es_reclaim_resume;
  // Scans from the resume point to the top, then wraps round to the part below it if budget
  // remains. The test for a start of 0 keeps start - 1 from wrapping.
  if (!reclaim_range(inode, start, 0xFFFFFFFF, nr_to_scan, &freed) && *nr_to_scan && start != 0)
    reclaim_range(inode, 0, start - 1, nr_to_scan, &freed);
  // The shortcut may point at an entry that was just freed.
  ei->i_es_last = nullptr;
  return freed;
}

unsigned long es_count(struct shrinker *s, struct shrink_request *) {
  struct ext4_fs_info *sbi = container_of(s, struct ext4_fs_info, s_es_shrinker);
  // The counter is signed, so a value at or below zero is reported as 0 instead of a huge unsigned
  // number.
  return sbi->s_es_reclaimable_count > 0 ? (unsigned long)sbi->s_es_reclaimable_count : 0;
}

unsigned long es_scan(struct shrinker *s, struct shrink_request *req) {
  struct ext4_fs_info *sbi = container_of(s, struct ext4_fs_info, s_es_shrinker);
  // No spare is named, so no inode is held back on behalf of a caller.
  return ext4_es_reclaim(sbi, req->to_scan, nullptr);
}

}  // namespace

// Returns the number of entries freed; callers that retry an allocation stop on 0. The budget is
// shared by all inodes visited.
unsigned long ext4_es_reclaim(struct ext4_fs_info *sbi, unsigned long nr_to_scan, struct inode *spare) {
  s64 start = ktime_get();
  unsigned long freed = 0, skipped = 0;
  // The first pass leaves precached inodes alone. The second takes them too, but runs only if the
  // first freed nothing and passed over at least one inode.
  for (int pass = 0; pass < 2; pass++) {
    // The list is rotated as it is walked, so the count taken at the start limits a pass to one
    // round.
    u32 walk = sbi->s_es_nr_inode;
    while (walk-- > 0 && !list_empty(&sbi->s_es_list) && nr_to_scan > 0) {
      struct ext4_incore_inode *ei = list_first_entry(&sbi->s_es_list, struct ext4_incore_inode, i_es_list_link);
      // Moved to the tail before the scan, because reclaiming the last eligible entry takes the
      // inode off the list.
      list_move_tail(&ei->i_es_list_link, &sbi->s_es_list);
      if (&ei->vfs_inode == spare || (pass == 0 && (ei->i_state_bits & EXT4_STATE_EXT_PRECACHED))) {
        skipped++;
        continue;
      }
      freed += reclaim_inode(&ei->vfs_inode, &nr_to_scan);
    }
    if (freed || !skipped) break;
  }
  // The inode the caller is working on gives up entries only when the others yielded nothing,
  // which is why such callers must search again afterwards.
  if (!freed && spare) freed = reclaim_inode(spare, &nr_to_scan);
  u64 took = (u64)(ktime_get() - start);
  // A moving average in which the new sample weighs a quarter: with 400 stored and 800 measured,
  // it becomes (800 + 1200) / 4 = 500. A stored 0 stands for no sample yet.
  sbi->s_es_scan_avg_ns = sbi->s_es_scan_avg_ns ? (took + 3 * sbi->s_es_scan_avg_ns) / 4 : took;
  if (took > sbi->s_es_scan_max_ns) sbi->s_es_scan_max_ns = took;
  sbi->s_es_shrunk_avg = sbi->s_es_shrunk_avg ? (freed + 3 * sbi->s_es_shrunk_avg) / 4 : freed;
  return freed;
}

int ext4_es_shrinker_setup(struct ext4_fs_info *sbi) {
  INIT_LIST_HEAD(&sbi->s_es_list);
  sbi->s_es_nr_inode = 0;
  sbi->s_es_hits = sbi->s_es_misses = 0;
  sbi->s_es_all_count = sbi->s_es_reclaimable_count = 0;
  sbi->s_es_scan_avg_ns = sbi->s_es_scan_max_ns = 0;
  sbi->s_es_shrunk_avg = 0;
  sbi->s_es_shrinker = {};
  sbi->s_es_shrinker.count_freeable = es_count;
  sbi->s_es_shrinker.scan_and_free = es_scan;
  sbi->s_es_shrinker.seek_cost = 2;
  // Registered last, since the callbacks may run from then on and rely on the list and counters
  // set above.
  int err = register_shrinker(&sbi->s_es_shrinker);
  if (err) return err;
  sbi->s_es_shrinker_registered = true;
  return 0;
}

void ext4_es_shrinker_teardown(struct ext4_fs_info *sbi) {
  // The flag is set only after a successful registration, so this does nothing if setup failed or
  // teardown already ran.
  if (!sbi->s_es_shrinker_registered) return;
  unregister_shrinker(&sbi->s_es_shrinker);
  sbi->s_es_shrinker_registered = false;
}

int ext4_es_stats_show(struct seq_file *seq, void *) {
  struct ext4_fs_info *sbi = EXT4_SB((struct super_block *)seq->private_data);
  // The whole report is a single record, printed at index 0.
  if (seq->index != 0) return 0;
  struct ext4_incore_inode *max = nullptr, *ei;
  // Only inodes with an entry that is not delayed are on this list, so one holding delayed entries
  // alone is never named as the maximum. On a tie the first one found stays.
  list_for_each_entry(ei, &sbi->s_es_list, i_es_list_link) {
    if (!max || ei->i_es_all_count > max->i_es_all_count) max = ei;
  }
  seq_printf(seq, "stats:\n  %lld objects\n  %lld reclaimable objects\n", (long long)sbi->s_es_all_count,
             (long long)sbi->s_es_reclaimable_count);
  seq_printf(seq, "  %lld/%lld cache hits/misses\n", (long long)sbi->s_es_hits, (long long)sbi->s_es_misses);
  if (sbi->s_es_nr_inode) seq_printf(seq, "  %d inodes on list\n", (int)sbi->s_es_nr_inode);
  seq_printf(seq, "average:\n  %llu us scan time\n", (unsigned long long)(sbi->s_es_scan_avg_ns / 1000));
  seq_printf(seq, "  %lu shrunk objects\n", sbi->s_es_shrunk_avg);
  if (max)
    seq_printf(seq, "maximum:\n  %lu inode (%u objects, %u reclaimable)\n  %llu us max scan time\n",
               max->vfs_inode.i_ino, max->i_es_all_count, max->i_es_reclaimable_count,
               (unsigned long long)(sbi->s_es_scan_max_ns / 1000));
  return 0;
}

int ext4_es_caches_create(void) {
  ext4_es_cachep = kmem_cache_create("ext4_extent_status", sizeof(struct ext4_extent_status), 0,
                                     SLAB_RECLAIM_ACCOUNT, nullptr);
  ext4_pending_cachep = kmem_cache_create("ext4_pending_reservation", sizeof(struct ext4_pending_reservation), 0,
                                          SLAB_RECLAIM_ACCOUNT, nullptr);
  // The two caches are useful only together: if either is missing, the one that was made is
  // destroyed again.
  if (ext4_es_cachep && ext4_pending_cachep) return 0;
  ext4_es_caches_destroy();
  return -ENOMEM;
}

// Copes with a half-created pair, and clearing the pointers lets a second call find nothing to
// destroy. All entries and reservations must have been freed before this.
void ext4_es_caches_destroy(void) {
  if (ext4_es_cachep) kmem_cache_destroy(ext4_es_cachep);
  if (ext4_pending_cachep) kmem_cache_destroy(ext4_pending_cachep);
  ext4_es_cachep = ext4_pending_cachep = nullptr;
}
