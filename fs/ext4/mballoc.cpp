// ext4's multiblock allocator, the buddy side: for every group an in-core
// copy of its block bitmap and a buddy block (a stack of bitmaps in which a
// clear bit of order k marks a free, aligned run of 2^k clusters), both in
// the page cache of a private inode so that the memory manager may drop
// them; finding, taking and giving back runs; bitmap prefetch; the set-up
// and release at mount with the tunables; the "mb_groups" listing.
#include "mballoc.h"

#include "nolvo/bitops.h"
#include "nolvo/blkdev.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/highmem.h"
#include "nolvo/spinlock.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/rbtree.h"
#include "nolvo/proc_fs.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/x86/tsc.h"

// Raised by ext4_mb_mark_used and mb_free_blocks once their argument checks have passed and before
// they touch the group's counts. One counter serves all groups of all mounts, so a changed value
// doesn't tell which group moved.
u64 ext4_mb_change_seq;

namespace {

// Both caches are filled in by ext4_mb_caches_create and set back to null by
// ext4_mb_caches_destroy; ext4_mb_context_alloc relies on that null to refuse an allocation.
struct kmem_cache *ext4_ac_cachep;
struct kmem_cache *ext4_free_data_cachep;

// Bit n sits in byte n / 8, so bit 13 is mask 0x20 of byte 1. A set bit means "not free as a buddy
// of this order"; in the order 0 bitmap it means the cluster is unavailable.
inline bool mb_test_bit(int bit, const void *map) { return ((const u8 *)map)[bit >> 3] & (1u << (bit & 7)); }
// A plain read-modify-write of a whole byte, not an atomic one: two writers working on
// neighbouring bits must exclude each other, or one update is lost.
inline void mb_set_bit(int bit, void *map) { ((u8 *)map)[bit >> 3] |= (u8)(1u << (bit & 7)); }
inline void mb_clear_bit(int bit, void *map) { ((u8 *)map)[bit >> 3] &= (u8)~(1u << (bit & 7)); }

// The next clear or set bit of a block bitmap at or after `from`, below `max`; `max` when none.
inline int mb_find_next_zero_bit(const void *map, int max, int from) {
  return (int)find_next_zero_bit((const unsigned long *)map, (unsigned long)max, (unsigned long)from);
}
inline int mb_find_next_bit(const void *map, int max, int from) {
  return (int)find_next_bit((const unsigned long *)map, (unsigned long)max, (unsigned long)from);
}

// With interrupts off, no handler on this CPU can run between the load and the store of the 64-bit
// counter.
void bump_change_seq() {
  unsigned long flags;
  local_irq_save(flags);
  ext4_mb_change_seq++;
  local_irq_restore(flags);
}

// The highest order kept. With 4 KiB blocks it is 13: the bitmap has 32768 bits, so the top level
// describes four runs of 8192 clusters. Arrays indexed by order therefore need s_blocksize_bits +
// 2 entries.
int max_order(const struct super_block *sb) { return sb->s_blocksize_bits + 1; }

// Order 0 is the cluster bitmap itself; orders from 1 up lie one after another in the buddy block,
// at the offsets computed at mount. *max receives the number of valid bits of that level. An order
// out of range gives null and a *max of 0, which callers use to detect the top.
void *buddy_level_at(struct super_block *sb, void *buddy, void *bitmap, int order, int *max) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (order == 0) {
    *max = (int)(sb->s_blocksize << 3);
    return bitmap;
  }
  if (order < 0 || order > max_order(sb)) {
    *max = 0;
    return nullptr;
  }
  *max = (int)sbi->s_buddy_maxbits[order];
  return (u8 *)buddy + sbi->s_buddy_offsets[order];
}

// Recomputes the cached order from the counters, so it has to run after the last counter change of
// an operation. A group with no free cluster keeps -1.
void set_largest_order(struct super_block *sb, struct ext4_groupinfo *grp) {
  grp->gi_largest_order = -1;
  for (int k = max_order(sb); k >= 0; k--)
    if (grp->gi_counters[k] > 0) {
      grp->gi_largest_order = k;
      return;
    }
}

// Enters a free run as the largest aligned buddies that fit.
void mark_free_simple(struct super_block *sb, void *buddy, void *bitmap, int first, int len,
                      struct ext4_groupinfo *grp) {
  // The caller must hand in a buddy block filled with ones and zeroed counters, as bits are only
  // cleared and counts only raised here.
  if (WARN_ON(len > (int)EXT4_SB(sb)->s_clusters_per_group)) return;
  // This extra bit is 1 << max_order. It caps the alignment found below at the top order and keeps
  // __ffs from seeing zero when the run starts at cluster 0.
  unsigned int border = 2u << sb->s_blocksize_bits;
  while (len > 0) {
    // The order is the smaller of what the start's alignment allows and what the length allows. A
    // run of 11 from cluster 5 becomes order 0 at 5, order 1 at 6 and order 3 at 8.
    int a = (int)__ffs((unsigned long)((unsigned int)first | border));
    int b = fls((unsigned int)len) - 1;
    int k = a < b ? a : b;
    grp->gi_counters[k]++;
    // An order 0 piece needs no mark: its clear bit is already in the cluster bitmap.
    if (k > 0) {
      int max;
      void *bb = buddy_level_at(sb, buddy, bitmap, k, &max);
      mb_clear_bit(first >> k, bb);
    }
    first += 1 << k;
    len -= 1 << k;
  }
}

}  // namespace

// ---- bit runs ----------------------------------------------------------------------------------------------

void ext4_bitmap_set_run(void *bitmap, int first, int count) {
  // Goes bit by bit up to a multiple of 32, then by whole words, then bit by bit again. Setting
  // 30..69 touches bits 30 and 31, the word 32..63, and bits 64..69. A count of 0 changes nothing.
  int end = first + count;
  while (first < end && (first & 31)) mb_set_bit(first++, bitmap);
  for (; first + 32 <= end; first += 32) ((u32 *)bitmap)[first >> 5] = 0xFFFFFFFFu;
  while (first < end) mb_set_bit(first++, bitmap);
}

void ext4_bitmap_clear_run(void *bitmap, int first, int count) {
  int end = first + count;
  while (first < end && (first & 31)) mb_clear_bit(first++, bitmap);
  for (; first + 32 <= end; first += 32) ((u32 *)bitmap)[first >> 5] = 0;
  while (first < end) mb_clear_bit(first++, bitmap);
}

// Clears the whole run in any case and returns the lowest bit that was clear beforehand, or -1
// when all were set. mb_free_blocks uses this to notice a double free in the same pass that
// performs the free.
int ext4_bitmap_test_clear_run(void *bitmap, int first, int count) {
  int end = first + count, already = -1;
  auto one = [&](int bit) {
    if (!mb_test_bit(bit, bitmap) && already < 0) already = bit;
    mb_clear_bit(bit, bitmap);
  };
  while (first < end && (first & 31)) one(first++);
  for (; first + 32 <= end; first += 32) {
    u32 *w = (u32 *)bitmap + (first >> 5);
    // The inverted word has ones where clusters were already free, so its lowest one is the first
    // such cluster.
    if (*w != 0xFFFFFFFFu && already < 0) already = first + (int)__ffs(~*w);
    *w = 0;
  }
  while (first < end) one(first++);
  return already;
}

// ---- the buddy structure --------------------------------------------------------------------------------

void *ext4_mb_buddy_level(struct ext4_buddy_view *v, int order, int *max) {
  return buddy_level_at(v->bv_sb, v->bv_buddy, v->bv_bitmap, order, max);
}

// A free run is recorded at one order only, the largest it fits, so the first clear bit met on the
// way up names the buddy that holds the cluster. The result 0 also comes back for a cluster in
// use; the caller must have tested the order 0 bit first.
int ext4_mb_block_order(struct ext4_buddy_view *v, int cluster) {
  for (int order = 1; order <= v->bv_blkbits + 1; order++) {
    int max;
    void *bb = ext4_mb_buddy_level(v, order, &max);
    if (!mb_test_bit(cluster >> order, bb)) return order;
  }
  return 0;
}

// Measures the free run from x onwards, joining adjacent buddies until `needed` is reached or a
// used cluster stops it. The result may exceed `needed`, since whole buddies are added, and it
// doesn't extend to the left of x. A used or out-of-range x yields 0 and a zeroed extent.
int mb_find_extent(struct ext4_buddy_view *v, int x, int needed, struct ext4_mb_extent *ex) {
  struct super_block *sb = v->bv_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  int max;
  void *bitmap = ext4_mb_buddy_level(v, 0, &max);
  memset(ex, 0, sizeof(*ex));
  if (WARN_ON(x < 0 || x >= max)) return 0;
  if (mb_test_bit(x, bitmap)) return 0;
  int k = ext4_mb_block_order(v, x);
  int b = x >> k;
  ex->ex_start = x;
  ex->ex_group = v->bv_group;
  // Leaves out the part of the buddy before x. For x = 10 inside the order 3 buddy 8..15, b is 1
  // and the length is 8 - (10 - 8) = 6.
  ex->ex_len = (1 << k) - (x - (b << k));
  while (needed > ex->ex_len) {
    int bmax;
    if (!ext4_mb_buddy_level(v, k, &bmax)) break;
    if (b + 1 >= bmax) break;
    // The first cluster after the current buddy. With the buddy 8..15 that is 16; if an order 4
    // buddy starts there, a length of 6 grows to 22.
    int n = (b + 1) << k;
    if (n >= max || mb_test_bit(n, bitmap)) break;
    k = ext4_mb_block_order(v, n);
    b = n >> k;
    ex->ex_len += 1 << k;
  }
  // The bitmap can have more bits than the group has clusters. A run reaching past the group's end
  // means that bitmap and buddy disagree, so the extent is wiped and the caller gets nothing to
  // allocate.
  if (ex->ex_start + ex->ex_len > (int)sbi->s_clusters_per_group) {
    WARN_ON_ONCE(1);
    ext4_report_group_error(__func__, __LINE__, sb, v->bv_group, 0, 0,
                            "corruption or bug in mb_find_extent block=%d, order=%d needed=%d ex=%u/%d/%d@%u", b,
                            k, needed, ex->ex_group, ex->ex_start, ex->ex_len, ex->ex_lblk);
    memset(ex, 0, sizeof(*ex));
    return 0;
  }
  return ex->ex_len;
}

// Takes a run that must be wholly free, such as one found by mb_find_extent, out of the buddy
// levels, the counters and the bitmap. Larger buddies are split until the pieces match the run
// exactly.
int ext4_mb_mark_used(struct ext4_buddy_view *v, struct ext4_mb_extent *ex) {
  struct ext4_groupinfo *grp = v->bv_info;
  int start = ex->ex_start, len = ex->ex_len, max;
  void *bitmap = ext4_mb_buddy_level(v, 0, &max);
  if (WARN_ON(ex->ex_group != v->bv_group || start < 0 || len <= 0 || start + len > max)) return -EFSCORRUPTED;
  bump_change_seq();
  grp->gi_free -= len;
  // The new value isn't searched for, so the cluster it names may be in use. It stays a lower
  // bound: no free cluster lies below it.
  if (grp->gi_first_free == start) grp->gi_first_free += len;
  // The neighbours decide the fragment count. Free on both sides, the run is cut out of the middle
  // and one fragment becomes two; used on both sides, a whole fragment vanishes; otherwise a
  // fragment merely shrinks.
  bool l = start > 0 && !mb_test_bit(start - 1, bitmap);
  bool r = start + len < max && !mb_test_bit(start + len, bitmap);
  if (l && r)
    grp->gi_fragments++;
  else if (!l && !r)
    grp->gi_fragments--;
  // Taking 2..4 from a free buddy 0..7 splits it into 0..3 and 4..7, then 0..3 into pairs, and
  // takes 2..3 whole. Next 4..7 is split down to single clusters at 4 and 5, and 4 is taken. Left
  // free are 0..1 and 6..7 at order 1 and 5 at order 0.
  int first = start, left = len;
  while (left > 0) {
    int k = ext4_mb_block_order(v, first);
    int bmax;
    // The buddy is taken whole when it starts at `first` and doesn't reach past the run. An order
    // 0 buddy meets both conditions, so the split below has a lower level to go to.
    if ((first & ((1 << k) - 1)) == 0 && left >= (1 << k)) {
      mb_set_bit(first >> k, ext4_mb_buddy_level(v, k, &bmax));
      grp->gi_counters[k]--;
      first += 1 << k;
      left -= 1 << k;
      continue;
    }
    if (WARN_ON(k == 0)) return -EFSCORRUPTED;
    // The split retires the buddy at order k and enters its two halves at k - 1. `first` doesn't
    // move: the next turn looks up the half that contains it.
    mb_set_bit(first >> k, ext4_mb_buddy_level(v, k, &bmax));
    grp->gi_counters[k]--;
    void *lower = ext4_mb_buddy_level(v, k - 1, &bmax);
    // Rounding down to an even index gives the left half even when `first` lies in the right one.
    int j = (first >> (k - 1)) & ~1;
    mb_clear_bit(j, lower);
    mb_clear_bit(j + 1, lower);
    grp->gi_counters[k - 1] += 2;
  }
  set_largest_order(v->bv_sb, grp);
  // Pieces taken at order 1 and above had just their buddy bit set, so the cluster bits of the run
  // are set here.
  ext4_bitmap_set_run(bitmap, start, len);
  return 0;
}

// Gives a run back and merges it upwards with free neighbours. The inode serves the error report
// and may be null. In a group whose bitmap is flagged corrupt nothing is changed.
void mb_free_blocks(struct inode *inode, struct ext4_buddy_view *v, int first, int count) {
  struct super_block *sb = v->bv_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_groupinfo *grp = v->bv_info;
  int max;
  void *bitmap = ext4_mb_buddy_level(v, 0, &max);
  if (count == 0) {
    WARN_ON_ONCE(1);
    return;
  }
  int last = first + count - 1;
  if (WARN_ON(first < 0 || count < 0 || last >= max)) return;
  if (ext4_group_bbitmap_corrupt(grp)) return;
  bump_change_seq();
  grp->gi_free += count;
  if (first < grp->gi_first_free) grp->gi_first_free = first;
  // Both neighbours lie outside the run, so clearing it between the two tests doesn't affect what
  // they see.
  bool l = first > 0 && !mb_test_bit(first - 1, bitmap);
  int already = ext4_bitmap_test_clear_run(bitmap, first, count);
  bool r = last + 1 < max && !mb_test_bit(last + 1, bitmap);
  // At least one cluster was free already, so merging step by step would count it twice. The buddy
  // is built anew from the bitmap instead.
  if (already >= 0) {
    if (!(sbi->s_mount_state & EXT4_FC_REPLAY)) {
      u64 block = ext4_group_first_block(sb, v->bv_group) + ((u64)already << sbi->s_cluster_bits);
      ext4_report_group_error(__func__, __LINE__, sb, v->bv_group, inode ? inode->i_ino : 0, block,
                              "freeing already freed block (bit %u); block bitmap corrupt.", (unsigned int)already);
      ext4_flag_group_bitmap_bad(sb, v->bv_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
    }
    // The count raised above took the already free clusters twice: the
    // rebuild starts from what the bitmap shows, so that it finds no second
    // inconsistency (and during replay flags nothing).
    grp->gi_free = (s32)ext4_bitmap_count_free(bitmap, sbi->s_clusters_per_group / 8);
    // ext4_mb_generate_buddy clears bits and adds to counters, so it has to start from all ones
    // and zeros.
    memset(v->bv_buddy, 0xFF, sb->s_blocksize);
    grp->gi_fragments = 0;
    memset(grp->gi_counters, 0, sizeof(s32) * (sb->s_blocksize_bits + 2));
    ext4_mb_generate_buddy(sb, v->bv_buddy, v->bv_bitmap, v->bv_group);
    set_largest_order(sb, grp);
    return;
  }
  // Free on both sides, the run joins two fragments into one; used on both sides, it forms a new
  // one.
  if (l && r)
    grp->gi_fragments--;
  else if (!l && !r)
    grp->gi_fragments++;
  // Order 0: an odd first cluster pairs only with its left neighbour, an
  // even last one only with its right neighbour.
  if (first & 1) {
    // The free left neighbour was a lone order 0 buddy. It stops being one, and the pair goes up
    // to order 1. Otherwise the first cluster stays behind at order 0 and the rest of the run
    // moves on.
    if (l) {
      grp->gi_counters[0]--;
    } else {
      grp->gi_counters[0]++;
      first++;
    }
  }
  if (!(last & 1)) {
    if (r) {
      grp->gi_counters[0]--;
    } else {
      grp->gi_counters[0]++;
      last--;
    }
  }
  // A run used up by its odd ends has nothing left to enter at higher orders; freeing a single
  // cluster whose partner is in use ends here.
  if (first <= last) {
    first >>= 1;
    last >>= 1;
    // At each order, first..last are free buddies not yet marked at that level. Their ends are
    // either marked here or paired with a free neighbour, and the even-sized rest moves up.
    // Freeing 2..3 beside a free 0..1 starts with first = last = 1 at order 1: bit 0 is clear, so
    // it is withdrawn, and 0..3 is entered at order 2 if 4..7 isn't a free buddy.
    for (int k = 1;; k++) {
      int bmax, nmax;
      void *bb = ext4_mb_buddy_level(v, k, &bmax);
      if (first & 1) {
        // The left partner isn't a free buddy of this order, so the end piece can't grow and is
        // marked here.
        if (mb_test_bit(first - 1, bb)) {
          mb_clear_bit(first, bb);
          first++;
          grp->gi_counters[k]++;
        } else {
          // The left partner is taken into the range and its own mark withdrawn, since the merged
          // buddy will be recorded higher up.
          first--;
          mb_set_bit(first, bb);
          grp->gi_counters[k]--;
        }
      }
      if (!(last & 1)) {
        // The last bit of a level may have no right partner at all; this is handled like a partner
        // in use.
        if (last + 1 >= bmax || mb_test_bit(last + 1, bb)) {
          mb_clear_bit(last, bb);
          last--;
          grp->gi_counters[k]++;
        } else {
          last++;
          mb_set_bit(last, bb);
          grp->gi_counters[k]--;
        }
      }
      if (first > last) break;
      // With no higher level, everything left is marked at this order. That includes neighbours
      // absorbed just above: their mark was removed and their count lowered, and both are restored
      // here.
      if (first == last || !ext4_mb_buddy_level(v, k + 1, &nmax)) {
        ext4_bitmap_clear_run(bb, first, last - first + 1);
        grp->gi_counters[k] += last - first + 1;
        break;
      }
      first >>= 1;
      last >>= 1;
    }
  }
  set_largest_order(sb, grp);
}

// Builds the buddy levels and the group's counts from the in-core bitmap, one free run at a time.
// The buddy block must hold all ones and the counters zeros; fill_cache_page and mb_free_blocks
// see to both before calling.
void ext4_mb_generate_buddy(struct super_block *sb, void *buddy, void *bitmap, u32 group) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_groupinfo *grp = ext4_get_group_info(sb, group);
  if (!grp) return;
  u64 t0 = rdtsc_read();
  int m = (int)sbi->s_clusters_per_group;
  int i = mb_find_next_zero_bit(bitmap, m, 0);
  int fragments = 0;
  u32 free = 0;
  // A full group gets the value m, one past its last cluster, and the loop is skipped.
  grp->gi_first_free = i;
  while (i < m) {
    fragments++;
    int e = mb_find_next_bit(bitmap, m, i);
    free += (u32)(e - i);
    if (e - i > 1)
      mark_free_simple(sb, buddy, bitmap, i, e - i, grp);
    else
      grp->gi_counters[0]++;
    if (e >= m) break;
    i = mb_find_next_zero_bit(bitmap, m, e);
  }
  grp->gi_fragments = fragments;
  // The free count held in the group record must match the bitmap. When it doesn't, the bitmap's
  // count is adopted and the group is flagged corrupt.
  if (free != (u32)grp->gi_free) {
    ext4_report_group_error(__func__, __LINE__, sb, group, 0, 0,
                            "block bitmap and bg descriptor inconsistent: %u vs %u free clusters", free,
                            (u32)grp->gi_free);
    grp->gi_free = (s32)free;
    ext4_flag_group_bitmap_bad(sb, group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
  }
  set_largest_order(sb, grp);
  // Cleared after the counts are complete, as ext4_mb_load_buddy and the listing take a clear flag
  // to mean that the record is filled in.
  clear_bit(EXT4_GI_NEED_INIT, &grp->gi_state);
  sbi->s_stat_generated++;
  sbi->s_stat_generation_time += rdtsc_read() - t0;
}

// ---- the buddy cache ----------------------------------------------------------------------------------------

namespace {

// With 4 KiB pages, 1 KiB blocks give 4, so that a page holds bitmap and buddy of two groups; 4
// KiB blocks give 1, and a group is spread over two pages.
unsigned int blocks_per_page(struct super_block *sb) { return (unsigned int)(PAGE_SIZE >> sb->s_blocksize_bits); }

bool buffer_bitmap_verified(const struct buffer_head *bh) { return test_bit(BH_BITMAP_VERIFIED, &bh->b_state); }

// Fills the page's in-core bitmaps from the groups' block bitmaps and their
// buddies from the in-core bitmaps; the page is locked by the caller.
int fill_cache_page(struct page *page, void *incore, gfp_t gfp) {
  struct inode *inode = page->mapping->host;
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  unsigned int p = blocks_per_page(sb);
  unsigned int n = p / 2 > 1 ? p / 2 : 1;
  // Block 2g of the cache inode is the bitmap of group g and block 2g + 1 its buddy. With 4 blocks
  // a page, page 3 holds blocks 12..15 and so groups 6 and 7; with 1 block a page, pages 6 and 7
  // both belong to group 3.
  u32 first_group = (u32)(page->index * p / 2);
  struct buffer_head *one = nullptr, **bhs = &one;
  if (n > 1) {
    bhs = (struct buffer_head **)kcalloc(n, sizeof(void *), gfp);
    if (!bhs) return -ENOMEM;
  }
  int err = 0;
  for (unsigned int i = 0; i < n && first_group + i < sbi->s_group_count; i++) {
    u32 g = first_group + i;
    struct ext4_groupinfo *grp = ext4_get_group_info(sb, g);
    if (!grp) continue;
    // On a page that is already valid, a group that has been initialised keeps its data; copying
    // the disk bitmap over it again would disturb a neighbour in use.
    if (PageUptodate(page) && !test_bit(EXT4_GI_NEED_INIT, &grp->gi_state)) continue;
    // Reads are started for all groups of the page before the first wait below, so that they can
    // proceed side by side.
    struct buffer_head *bh = ext4_read_block_bitmap_nowait(sb, g, false);
    if (IS_ERR(bh)) {
      err = (int)PTR_ERR(bh);
      goto out;
    }
    bhs[i] = bh;
  }
  for (unsigned int i = 0; i < n && first_group + i < sbi->s_group_count; i++) {
    if (!bhs[i]) continue;
    int e = ext4_wait_block_bitmap(sb, first_group + i, bhs[i]);
    // The first error is kept while the other reads are still waited for. Groups with verified
    // bitmaps get filled even so, but the page isn't marked up to date.
    if (e && !err) err = e;
  }
  {
    u8 *base = (u8 *)page_address(page);
    unsigned int blocks = p ? p : 1;
    for (unsigned int i = 0; i < blocks; i++) {
      u32 g = (u32)((page->index * blocks + i) / 2);
      if (g >= sbi->s_group_count) break;
      struct buffer_head *bh = bhs[g - first_group];
      if (!bh || !buffer_bitmap_verified(bh)) continue;
      struct ext4_groupinfo *grp = ext4_get_group_info(sb, g);
      u8 *d = base + i * sb->s_blocksize;
      if (((page->index * blocks + i) & 1) == 0) {
        // `incore` is null before a bitmap block and set before a buddy block. On a shared page
        // the previous turn sets it; when the buddy has a page of its own, the caller passes the
        // bitmap in.
        if (WARN_ON(incore)) {
          err = err ? err : -EFSCORRUPTED;
          break;
        }
        // The copy and the overlays below are made under one hold of the group lock, so
        // preallocations and pending frees guarded by it can't change halfway.
        ext4_group_lock(sb, g);
        memcpy(d, bh->b_bytes, sb->s_blocksize);
        // Preallocated clusters, and clusters freed by uncommitted
        // transactions, stay unavailable.
        ext4_mb_mark_pa_clusters(sb, g, d);
        for (struct rb_tree_node *node = rb_first(&grp->gi_free_tree); node; node = rb_next(node)) {
          struct ext4_free_data *fd = rb_entry(node, struct ext4_free_data, fd_node);
          ext4_bitmap_set_run(d, fd->fd_start, fd->fd_count);
        }
        ext4_group_unlock(sb, g);
        incore = d;
      } else {
        if (WARN_ON(!incore)) {
          err = err ? err : -EFSCORRUPTED;
          break;
        }
        grp->gi_fragments = 0;
        memset(grp->gi_counters, 0, sizeof(s32) * (sb->s_blocksize_bits + 2));
        ext4_group_lock(sb, g);
        memset(d, 0xFF, sb->s_blocksize);
        ext4_mb_generate_buddy(sb, d, incore, g);
        ext4_group_unlock(sb, g);
        incore = nullptr;
      }
    }
  }
  if (!err) SetPageUptodate(page);
out:
  for (unsigned int i = 0; i < n; i++) brelse(bhs[i]);
  if (n > 1) kfree(bhs);
  return err;
}

// The locked page of buddy-cache block `block`, or null (an error in *err).
struct page *lock_cache_page(struct super_block *sb, u32 block, gfp_t gfp, int *err) {
  struct inode *inode = EXT4_SB(sb)->s_buddy_cache_inode;
  unsigned long pnum = block / blocks_per_page(sb);
  struct page *page = find_or_create_page(inode->i_mapping, pnum, gfp);
  if (!page) {
    *err = -ENOMEM;
    return nullptr;
  }
  if (WARN_ON(page->mapping != inode->i_mapping)) {
    unlock_page(page);
    put_page(page);
    *err = -EFSCORRUPTED;
    return nullptr;
  }
  return page;
}

// A referenced, up-to-date page of block `block`, filled when needed.
struct page *get_cache_page(struct super_block *sb, u32 block, void *incore, gfp_t gfp, int *err) {
  struct inode *inode = EXT4_SB(sb)->s_buddy_cache_inode;
  unsigned long pnum = block / blocks_per_page(sb);
  struct page *page = pagecache_get_page(inode->i_mapping, pnum, FIND_ACCESSED, 0);
  // The usual path: a valid page is returned without taking its lock.
  if (page && PageUptodate(page)) return page;
  if (page) put_page(page);
  page = lock_cache_page(sb, block, gfp, err);
  if (!page) return nullptr;
  // Tested again under the page lock, because another task may have filled the page in the
  // meantime.
  if (!PageUptodate(page)) {
    int e = fill_cache_page(page, incore, gfp);
    if (e) {
      unlock_page(page);
      put_page(page);
      *err = e;
      return nullptr;
    }
  }
  unlock_page(page);
  if (!PageUptodate(page)) {
    put_page(page);
    *err = -EIO;
    return nullptr;
  }
  return page;
}

// With 4 blocks a page, block 13 is the second block of its page.
void *block_address(struct super_block *sb, struct page *page, u32 block) {
  return (u8 *)page_address(page) + (block % blocks_per_page(sb)) * sb->s_blocksize;
}

}  // namespace

// Builds bitmap and buddy of one group while holding the locks of all pages involved, the bitmap's
// page first. No reference is kept; ext4_mb_load_buddy fetches the pages again.
int ext4_mb_init_group_buddy(struct super_block *sb, u32 group, gfp_t gfp) {
  struct ext4_groupinfo *grp = ext4_get_group_info(sb, group);
  if (!grp) return -EFSCORRUPTED;
  int err = 0;
  struct page *bitmap_page = lock_cache_page(sb, 2 * group, gfp, &err);
  if (!bitmap_page) return err;
  struct page *buddy_page = nullptr;
  if (blocks_per_page(sb) < 2) {
    buddy_page = lock_cache_page(sb, 2 * group + 1, gfp, &err);
    if (!buddy_page) {
      unlock_page(bitmap_page);
      put_page(bitmap_page);
      return err;
    }
  }
  // Looked at once the page locks are held: a task that waited for them may find the group already
  // built by the one before it.
  if (test_bit(EXT4_GI_NEED_INIT, &grp->gi_state)) {
    err = fill_cache_page(bitmap_page, nullptr, gfp);
    if (!err && !PageUptodate(bitmap_page)) err = -EIO;
    // With separate pages the buddy is derived from the bitmap page just filled, which is still
    // locked here.
    if (!err && buddy_page) {
      err = fill_cache_page(buddy_page, block_address(sb, bitmap_page, 2 * group), gfp);
      if (!err && !PageUptodate(buddy_page)) err = -EIO;
    }
  }
  unlock_page(bitmap_page);
  put_page(bitmap_page);
  if (buddy_page) {
    unlock_page(buddy_page);
    put_page(buddy_page);
  }
  return err;
}

// On success the view holds a reference on each page, even if both blocks share one, and
// ext4_mb_release_buddy must drop them. On failure nothing stays held.
int ext4_mb_load_buddy(struct super_block *sb, u32 group, struct ext4_buddy_view *v, gfp_t gfp) {
  memset(v, 0, sizeof(*v));
  v->bv_sb = sb;
  v->bv_group = group;
  v->bv_blkbits = (u16)sb->s_blocksize_bits;
  v->bv_info = ext4_get_group_info(sb, group);
  if (!v->bv_info) return -EFSCORRUPTED;
  int err = 0;
  if (test_bit(EXT4_GI_NEED_INIT, &v->bv_info->gi_state)) {
    err = ext4_mb_init_group_buddy(sb, group, gfp);
    if (err) return err;
  }
  // An initialised group may still have lost its pages to memory reclaim, in which case
  // get_cache_page fills them again.
  v->bv_bitmap_page = get_cache_page(sb, 2 * group, nullptr, gfp, &err);
  if (!v->bv_bitmap_page) goto fail;
  v->bv_bitmap = block_address(sb, v->bv_bitmap_page, 2 * group);
  v->bv_buddy_page = get_cache_page(sb, 2 * group + 1, v->bv_bitmap, gfp, &err);
  if (!v->bv_buddy_page) goto fail;
  v->bv_buddy = block_address(sb, v->bv_buddy_page, 2 * group + 1);
  return 0;
fail:
  if (v->bv_bitmap_page) put_page(v->bv_bitmap_page);
  v->bv_bitmap_page = nullptr;
  v->bv_bitmap = nullptr;
  v->bv_buddy = nullptr;
  return err;
}

// The bitmap and buddy addresses stay in the view but must not be used after this, as the pages
// may now go away.
void ext4_mb_release_buddy(struct ext4_buddy_view *v) {
  if (v->bv_bitmap_page) put_page(v->bv_bitmap_page);
  if (v->bv_buddy_page) put_page(v->bv_buddy_page);
  v->bv_bitmap_page = v->bv_buddy_page = nullptr;
}

// ---- prefetch --------------------------------------------------------------------------------------------------

namespace {

// A read pays off if the group isn't built yet, has free clusters, and has a bitmap on disk; with
// descriptor checksums, BLOCK_UNINIT says that it has none.
bool worth_prefetching(struct super_block *sb, u32 group, struct ext4_groupinfo *grp) {
  if (!test_bit(EXT4_GI_NEED_INIT, &grp->gi_state)) return false;
  struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, group, nullptr);
  if (!gd || !ext4_gd_free_clusters(sb, gd)) return false;
  return !(ext4_has_group_desc_csum(sb) && (gd->gd_flags & EXT4_BG_BLOCK_UNINIT));
}

}  // namespace

// Starts bitmap reads for `count` groups, wrapping after the last, and returns the group to go on
// with. `ios` may be null; otherwise it is raised for each buffer not up to date when the read
// call returns.
u32 ext4_mb_prefetch_bitmaps(struct super_block *sb, u32 group, unsigned int count, unsigned int *ios) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct task_plug plug;
  blk_start_plug(&plug);
  while (count--) {
    struct ext4_groupinfo *grp = ext4_get_group_info(sb, group);
    // The flag is set before the group is judged, so a group is considered once, even if it turned
    // out not to be worth reading.
    if (grp && !test_and_set_bit(EXT4_GI_BBITMAP_READ, &grp->gi_state) && worth_prefetching(sb, group, grp)) {
      struct buffer_head *bh = ext4_read_block_bitmap_nowait(sb, group, true);
      if (!IS_ERR_OR_NULL(bh)) {
        if (!buffer_uptodate(bh) && ios) (*ios)++;
        brelse(bh);
      }
    }
    if (++group >= sbi->s_group_count) group = 0;
  }
  blk_finish_plug(&plug);
  return group;
}

// Takes the group returned by ext4_mb_prefetch_bitmaps and walks backwards over the same range.
// After prefetching 3 groups from 5, it is called with 8 and builds 7, 6 and 5. The first failure
// ends the walk.
void ext4_mb_prefetch_finish(struct super_block *sb, u32 group, unsigned int count) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  while (count--) {
    group = group ? group - 1 : sbi->s_group_count - 1;
    struct ext4_groupinfo *grp = ext4_get_group_info(sb, group);
    if (grp && worth_prefetching(sb, group, grp) && ext4_mb_init_group_buddy(sb, group, GFP_NOFS)) break;
  }
}

// ---- mount set-up and release -------------------------------------------------------------------------

int ext4_mb_caches_create(void) {
  if (ext4_mb_pa_cache_create()) return -ENOMEM;
  ext4_ac_cachep = kmem_cache_create("ext4_allocation_context", sizeof(struct ext4_allocation_context), 0,
                                     SLAB_RECLAIM_ACCOUNT, nullptr);
  ext4_free_data_cachep =
      kmem_cache_create("ext4_free_data", sizeof(struct ext4_free_data), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  if (ext4_ac_cachep && ext4_free_data_cachep) return 0;
  // Copes with a half-finished set-up, since it skips whichever of the two caches is null.
  ext4_mb_caches_destroy();
  return -ENOMEM;
}

void ext4_mb_caches_destroy(void) {
  // Records freed after a grace period must be back in their caches first.
  rcu_barrier();
  if (ext4_ac_cachep) kmem_cache_destroy(ext4_ac_cachep);
  if (ext4_free_data_cachep) kmem_cache_destroy(ext4_free_data_cachep);
  ext4_mb_pa_cache_destroy();
  ext4_mb_groupinfo_caches_destroy();
  ext4_ac_cachep = nullptr;
  ext4_free_data_cachep = nullptr;
}

struct ext4_free_data *ext4_mb_free_data_alloc(void) {
  // Recording a freed run must not fail, hence __GFP_NOFAIL; GFP_NOFS keeps reclaim from entering
  // the filesystem again.
  auto *fd = (struct ext4_free_data *)kmem_cache_alloc(ext4_free_data_cachep, GFP_NOFS | __GFP_NOFAIL);
  if (fd) memset(fd, 0, sizeof(*fd));
  return fd;
}

void ext4_mb_free_data_free(struct ext4_free_data *fd) { kmem_cache_free(ext4_free_data_cachep, fd); }

// Unlike the free records, a context may be refused: callers must expect null.
struct ext4_allocation_context *ext4_mb_context_alloc(void) {
  if (!ext4_ac_cachep) return nullptr;
  auto *ac = (struct ext4_allocation_context *)kmem_cache_alloc(ext4_ac_cachep, GFP_NOFS);
  if (ac) memset(ac, 0, sizeof(*ac));
  return ac;
}

void ext4_mb_context_free(struct ext4_allocation_context *ac) { kmem_cache_free(ext4_ac_cachep, ac); }

// Sets up the allocator of one mount. On failure the labels undo the steps in reverse, and `done`
// tells how many group records exist by then.
int ext4_mb_mount_init(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  unsigned int orders = sb->s_blocksize_bits + 2;
  u32 done = 0;
  int err;
  sbi->s_buddy_offsets = (u16 *)kcalloc(orders, sizeof(u16), GFP_KERNEL);
  sbi->s_buddy_maxbits = (u32 *)kcalloc(orders, sizeof(u32), GFP_KERNEL);
  if (!sbi->s_buddy_offsets || !sbi->s_buddy_maxbits) {
    err = -ENOMEM;
    goto out_layout;
  }
  err = ext4_mb_groupinfo_cache_get(sb);
  if (err) goto out_layout;
  sbi->s_buddy_maxbits[0] = (u32)(sb->s_blocksize << 3);
  sbi->s_buddy_offsets[0] = 0;
  sbi->s_buddy_offsets[1] = 0;
  // Each level has half the bits of the one below. With 4 KiB blocks, order 1 has 16384 bits at
  // offset 0, order 2 has 8192 at 2048, order 3 has 4096 at 3072, and order 13 has 4 bits in the
  // last byte.
  for (unsigned int k = 1; k < orders; k++) {
    sbi->s_buddy_maxbits[k] = (u32)((sb->s_blocksize << 3) >> k);
    if (k + 1 < orders) sbi->s_buddy_offsets[k + 1] = (u16)(sbi->s_buddy_offsets[k] + (sb->s_blocksize >> k));
  }
  sbi->s_pending_free = 0;
  INIT_LIST_HEAD(&sbi->s_deferred_frees);
  sbi->s_mb_stream_req = 16;
  sbi->s_mb_max_to_scan = 200;
  sbi->s_mb_min_to_scan = 10;
  sbi->s_mb_stats = 0;
  sbi->s_mb_order2_req = 2;
  sbi->s_mb_group_prealloc = (512u >> sbi->s_cluster_bits) > 32 ? (512u >> sbi->s_cluster_bits) : 32;
  // Rounded up to a multiple of the stripe: 512 with a stripe of 96 becomes 6 * 96 = 576.
  if (sbi->s_stripe > 1)
    sbi->s_mb_group_prealloc = (sbi->s_mb_group_prealloc + sbi->s_stripe - 1) / sbi->s_stripe * sbi->s_stripe;
  sbi->s_mb_max_inode_prealloc = 512;
  sbi->s_stream_last_group = 0;
  sbi->s_stream_last_start = 0;
  sbi->s_lg = (struct ext4_locality_group *)kzalloc(sizeof(struct ext4_locality_group), GFP_KERNEL);
  if (!sbi->s_lg) {
    err = -ENOMEM;
    goto out_layout;
  }
  __mutex_init(&sbi->s_lg->lg_mutex, "&lg->lg_mutex", nullptr);
  for (auto &l : sbi->s_lg->lg_prealloc_list) INIT_LIST_HEAD(&l);
  spin_lock_init(&sbi->s_lg->lg_pa_lock);

  err = ext4_mb_grow_group_info_array(sb, sbi->s_group_count);
  if (err) goto out_lg;
  sbi->s_buddy_cache_inode = new_inode(sb);
  if (!sbi->s_buddy_cache_inode) {
    ext4_error(sb, "can't get new inode");
    err = -ENOMEM;
    goto out_groups;
  }
  sbi->s_buddy_cache_inode->i_ino = 1;
  EXT4_I(sbi->s_buddy_cache_inode)->i_disksize = 0;
  // Buddy pages are read through their direct addresses.
  mapping_set_gfp_mask(sbi->s_buddy_cache_inode->i_mapping, GFP_NOFS);
  for (; done < sbi->s_group_count; done++) {
    struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, done, nullptr);
    if (!gd) {
      ext4_error(sb, "can't read descriptor %u", done);
      err = -ENOMEM;
      goto out_groups;
    }
    err = ext4_mb_add_group_info(sb, done, gd);
    if (err) goto out_groups;
    _cond_resched();
  }
  if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG)) {
    u32 lf = sbi->s_disk_super->s_log_groups_per_flex;
    // Checked before the shift below, which is undefined for 32 or more.
    if (lf >= 32) {
      // No flex_bg filesystem has such a size: the superblock is corrupt, memory is not short.
      ext4_error(sb, "too many log groups per flexible block group");
      err = -EFSCORRUPTED;
      goto out_groups;
    }
    u32 a = lf >= 31 ? 0x80000000u : 1u << lf;
    u32 b = 65536u >> (sb->s_blocksize_bits - 9);
    // With 16 groups per flex group and 4 KiB blocks, a is 16 and b is 8192, giving a window of
    // 128 groups and a limit of 512, both cut to the number of groups.
    sbi->s_mb_prefetch = (a < b ? a : b) * 8;
  } else {
    sbi->s_mb_prefetch = 32;
  }
  if (sbi->s_mb_prefetch > sbi->s_group_count) sbi->s_mb_prefetch = sbi->s_group_count;
  sbi->s_mb_prefetch_limit = 4 * sbi->s_mb_prefetch;
  if (sbi->s_mb_prefetch_limit > sbi->s_group_count) sbi->s_mb_prefetch_limit = sbi->s_group_count;
  return 0;

out_groups:
  // Frees just the records added so far; the group at which the loop stopped isn't counted in
  // `done`.
  ext4_mb_free_group_records(sb, done);
  if (sbi->s_buddy_cache_inode) iput(sbi->s_buddy_cache_inode);
  sbi->s_buddy_cache_inode = nullptr;
  // Apart from corruption, every failure that passes through here is reported as a lack of memory.
  if (err != -EFSCORRUPTED) err = -ENOMEM;
out_lg:
  kfree(sbi->s_lg);
  sbi->s_lg = nullptr;
out_layout:
  kfree(sbi->s_buddy_offsets);
  kfree(sbi->s_buddy_maxbits);
  sbi->s_buddy_offsets = nullptr;
  sbi->s_buddy_maxbits = nullptr;
  return err;
}

// The order matters: pending frees are unlinked from trees in the group records and drop pages of
// the cache inode, so both must outlive that loop.
void ext4_mb_mount_release(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // A failed mount releases the allocator before its journal: no commit may call back into it.
  if (sbi->s_journal && sbi->s_journal->j_on_commit_done == ext4_journal_commit_callback)
    sbi->s_journal->j_on_commit_done = nullptr;
  // Preallocation records still on the groups' lists go, writing nothing.
  if (sbi->s_group_info_table)
    for (u32 g = 0; g < sbi->s_group_count; g++) {
      ext4_mb_pa_drop_group(sb, g);
      _cond_resched();
    }
  // Frees whose transaction never committed (an aborted journal) are dropped
  // with the pages their groups kept.
  while (!list_empty(&sbi->s_deferred_frees)) {
    struct ext4_free_data *fd = list_first_entry(&sbi->s_deferred_frees, struct ext4_free_data, fd_link);
    list_del(&fd->fd_link);
    struct ext4_groupinfo *grp = ext4_get_group_info(sb, fd->fd_group);
    if (grp) {
      rb_erase(&fd->fd_node, &grp->gi_free_tree);
      // The extra page references belong to the group's tree as a whole, so they are dropped with
      // its last record.
      if (!grp->gi_free_tree.node) {
        // One reference was kept on each block's page (twice on a shared page).
        for (u32 b = 2 * fd->fd_group; b <= 2 * fd->fd_group + 1; b++) {
          // The lookup takes a reference of its own. The first put returns that one, the second
          // the one kept for the pending frees.
          struct page *page = find_get_page(sbi->s_buddy_cache_inode->i_mapping, b / blocks_per_page(sb));
          if (!page) continue;
          put_page(page);
          put_page(page);
        }
      }
    }
    ext4_mb_free_data_free(fd);
  }
  sbi->s_pending_free = 0;
  if (sbi->s_group_info_table) ext4_mb_free_group_records(sb, sbi->s_group_count);
  kfree(sbi->s_buddy_offsets);
  kfree(sbi->s_buddy_maxbits);
  sbi->s_buddy_offsets = nullptr;
  sbi->s_buddy_maxbits = nullptr;
  if (sbi->s_buddy_cache_inode) iput(sbi->s_buddy_cache_inode);
  sbi->s_buddy_cache_inode = nullptr;
  if (sbi->s_mb_stats) {
    ext4_msg(sb, KERN_INFO, "mballoc: %u blocks %u reqs (%u success)", sbi->s_stat_allocated, sbi->s_stat_reqs,
             sbi->s_stat_success);
    ext4_msg(sb, KERN_INFO, "mballoc: %u extents scanned, %u goal hits, %u 2^N hits, %u breaks, %u lost",
             sbi->s_stat_extents_scanned, sbi->s_stat_goal_hits, sbi->s_stat_2n_hits, sbi->s_stat_breaks,
             sbi->s_stat_lost);
    ext4_msg(sb, KERN_INFO, "mballoc: %lu generated and it took %llu", (unsigned long)sbi->s_stat_generated,
             (unsigned long long)sbi->s_stat_generation_time);
    ext4_msg(sb, KERN_INFO, "mballoc: %u preallocated, %u discarded", sbi->s_stat_preallocated,
             sbi->s_stat_discarded);
  }
  kfree(sbi->s_lg);
  sbi->s_lg = nullptr;
}

// ---- "mb_groups" ---------------------------------------------------------------------------------------------

namespace {

// The superblock the listing's proc entry was made for.
struct super_block *seq_sb(struct seq_file *m) {
  if (m->private_data) return (struct super_block *)m->private_data;
  return (struct super_block *)PDE_DATA(file_inode(m->file));
}

void *mb_groups_start(struct seq_file *m, loff_t *pos) {
  struct super_block *sb = seq_sb(m);
  if (*pos < 0 || *pos >= (loff_t)EXT4_SB(sb)->s_group_count) return nullptr;
  // The iterator value is the group number plus 1, because null for group 0 would end the listing
  // at once.
  return (void *)(unsigned long)(*pos + 1);
}

void *mb_groups_next(struct seq_file *m, void *, loff_t *pos) {
  ++*pos;
  return mb_groups_start(m, pos);
}

void mb_groups_stop(struct seq_file *, void *) {}

int mb_groups_show(struct seq_file *m, void *v) {
  struct super_block *sb = seq_sb(m);
  u32 g = (u32)((unsigned long)v - 1);
  if (g == 0)
    seq_puts(m, "#group: free  frags first [ 2^0   2^1   2^2   2^3   2^4   2^5   2^6   2^7   2^8   2^9   2^10  2^11  "
                "2^12  2^13  ]\n");
  struct ext4_groupinfo *grp = ext4_get_group_info(sb, g);
  if (!grp) return 0;
  struct ext4_buddy_view view;
  bool loaded = false;
  // A group not yet built has no counts to show, so its buddy is loaded first. For the others the
  // group record is enough and no page is touched.
  if (test_bit(EXT4_GI_NEED_INIT, &grp->gi_state)) {
    if (ext4_mb_load_buddy(sb, g, &view, GFP_NOFS)) {
      // The error takes the place of the group's line, and returning 0 lets the listing go on with
      // the next group.
      seq_printf(m, "#%-5u: I/O error\n", g);
      return 0;
    }
    loaded = true;
  }
  // The highest order this block size has. With 1 KiB blocks it is 11, so the columns for orders
  // 12 and 13 print the zeros that `counters` starts with.
  int top = (int)(sb->s_blocksize_bits < 16 ? sb->s_blocksize_bits : 16) + 1;
  s32 counters[14] = {};
  // The values are copied under the lock, so that they belong together, and formatted after it is
  // released.
  ext4_group_lock(sb, g);
  s32 free = grp->gi_free, frags = grp->gi_fragments, first = grp->gi_first_free;
  for (int k = 0; k < 14 && k <= top; k++) counters[k] = grp->gi_counters[k];
  ext4_group_unlock(sb, g);
  if (loaded) ext4_mb_release_buddy(&view);
  seq_printf(m, "#%-5u: %-5u %-5u %-5u [", g, (u32)free, (u32)frags, (u32)first);
  for (int k = 0; k < 14; k++) seq_printf(m, " %-5u", (u32)counters[k]);
  seq_puts(m, " ]\n");
  return 0;
}

}  // namespace

const struct seq_ops ext4_mb_groups_seq_ops = {
    .start = mb_groups_start,
    .stop = mb_groups_stop,
    .next = mb_groups_next,
    .show = mb_groups_show,
};
