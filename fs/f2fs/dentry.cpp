// f2fs directory blocks: the name hash, the level and bucket geometry, and the dentry-view routines
// shared by directory blocks and inline directory areas (find an entry, find room, store an entry,
// make the dots).
#include "dir.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

namespace {

// Four words of up to 16 name bytes, padded with the remaining length repeated in every byte.
void hash_words(const u8 *p, u32 r, u32 w[4]) {
  // For the five bytes "abcde" the pad is 0x05050505 and the words become 0x61626364, 0x05050565,
  // pad, pad.
  u32 pad = r | (r << 8);
  pad |= pad << 16;
  const u32 len = r < 16 ? r : 16;
  u32 val = pad, n = 0;
  for (u32 i = 0; i < len; i++) {
    if (i % 4 == 0) val = pad;
    val = (val << 8) + p[i];
    if (i % 4 == 3) {
      w[n++] = val;
      val = pad;
    }
  }
  // After a complete word val is back at pad, so this stores either a partial word or plain
  // padding. Sixteen bytes have already filled all four words.
  if (n < 4) w[n++] = val;
  while (n < 4) w[n++] = pad;
}

void tea_transform(u32 h[2], const u32 w[4]) {
  u32 sum = 0, b0 = h[0], b1 = h[1];
  for (int n = 0; n < 16; n++) {
    sum += 0x9E3779B9u;
    b0 += ((b1 << 4) + w[0]) ^ (b1 + sum) ^ ((b1 >> 5) + w[1]);
    b1 += ((b0 << 4) + w[2]) ^ (b0 + sum) ^ ((b0 >> 5) + w[3]);
  }
  // Adding to the old state, instead of replacing it, chains the chunks of a long name.
  h[0] += b0;
  h[1] += b1;
}

bool is_dot_or_dotdot(const u8 *p, u32 len) {
  return (len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.');
}

// Null for a view without a directory or superblock; a damaged entry then still ends the search
// but is not reported.
f2fs_instance *view_fs(const f2fs_dentry_view *v) { return v->dir && v->dir->i_sb ? F2FS_SB(v->dir->i_sb) : nullptr; }

}  // namespace

// ---- the name hash and keys ---------------------------------------------------------------------------

void f2fs_name_hash(struct inode *dir, f2fs_name_key *key) {
  (void)dir;
  const u8 *p = key->disk_name;
  u32 r = key->disk_name_len;
  if (is_dot_or_dotdot(p, r)) {
    // Matches the zero hash that f2fs_view_init_dots stores, without which a lookup of ".." would
    // miss its entry.
    key->hash = 0;
    return;
  }
  u32 h[2] = {0x67452301u, 0xEFCDAB89u}, w[4];
  for (;;) {
    hash_words(p, r, w);
    tea_transform(h, w);
    // Tested after hashing, so even an empty name gets one pass. A 20-byte name takes two: the
    // first is padded with 20, the second covers the last 4 bytes and is padded with 4.
    if (r <= 16) break;
    r -= 16;
    p += 16;
  }
  key->hash = h[0];
}

// The key borrows the name and does not copy it, so the caller's bytes must outlive the key. The
// stored form equals the user's form, as encrypted directories are refused.
int f2fs_name_key_setup(struct inode *dir, const u8 *name, u32 len, f2fs_name_key *key) {
  if (f2fs_inode_encrypted(dir)) return -EOPNOTSUPP;
  key->user_name = name;
  key->user_len = len;
  key->disk_name = name;
  key->disk_name_len = len;
  f2fs_name_hash(dir, key);
  return 0;
}

int f2fs_name_key_from_dentry(struct inode *dir, struct dentry *dentry, f2fs_name_key *key) {
  return f2fs_name_key_setup(dir, (const u8 *)dentry->d_name.name, dentry->d_name.len, key);
}

// Case-folded names do not exist on a volume this kernel mounts.
int f2fs_name_casefold_prepare(struct inode *dir, f2fs_name_key *key) {
  (void)dir;
  (void)key;
  return 0;
}

// ---- levels and buckets ------------------------------------------------------------------------------------

u32 f2fs_dir_level_buckets(u32 level, u32 dir_level) {
  // Doubles per level, starting from 2^dir_level, and stays at 2^30 from a sum of 30 upwards,
  // which keeps the shift in range.
  return level + dir_level < 31 ? 1u << (level + dir_level) : 1u << 30;
}

u32 f2fs_dir_bucket_blocks(u32 level) { return level < 31 ? 2 : 4; }

// Levels lie one after another in the file. With dir_level 0, bucket 3 of level 2 comes after 2 +
// 4 blocks of earlier levels and 3 * 2 of its own, so it starts at block 12. The result is 64-bit
// because deep levels exceed u32.
u64 f2fs_dir_bucket_first_block(u32 level, u32 dir_level, u32 bucket) {
  u64 first = 0;
  for (u32 i = 0; i < level; i++) first += (u64)f2fs_dir_level_buckets(i, dir_level) * f2fs_dir_bucket_blocks(i);
  return first + (u64)bucket * f2fs_dir_bucket_blocks(level);
}

// ---- slot bitmaps ------------------------------------------------------------------------------------------

u32 f2fs_next_used_slot(const u8 *bitmap, u32 limit, u32 from) {
  for (u32 i = from; i < limit;) {
    // On a byte boundary an empty byte is skipped whole. This can overshoot: with limit 214, i
    // goes from 208 to 216, which is why limit is returned and not i.
    if (!(i & 7) && !bitmap[i >> 3]) {
      i += 8;
      continue;
    }
    if (f2fs_slot_used(bitmap, i)) return i;
    i++;
  }
  return limit;
}

u32 f2fs_next_free_slot(const u8 *bitmap, u32 limit, u32 from) {
  for (u32 i = from; i < limit;) {
    if (!(i & 7) && bitmap[i >> 3] == 0xFF) {
      i += 8;
      continue;
    }
    if (!f2fs_slot_used(bitmap, i)) return i;
    i++;
  }
  return limit;
}

// ---- views -------------------------------------------------------------------------------------------------

void f2fs_block_view(f2fs_dentry_view *v, struct inode *dir, f2fs_dir_block *block) {
  // The view only points into the block, so it is usable just as long as the block stays mapped.
  v->dir = dir;
  v->bitmap = block->bitmap;
  v->bitmap_bytes = DENTRY_BITMAP_BYTES;
  v->entries = block->entries;
  v->names = block->names;
  v->max_slots = NR_DENTRY_IN_BLOCK;
}

// Besides the match, max_run receives the longest stretch of free slots seen before the search
// stopped, which find_in_level uses to tell whether the name would fit.
f2fs_disk_dirent *f2fs_view_find_entry(const f2fs_dentry_view *v, const f2fs_name_key *key, int *max_run) {
  f2fs_disk_dirent *found = nullptr;
  int run = 0, longest = 0;
  for (u32 i = 0; i < v->max_slots;) {
    if (!f2fs_slot_used(v->bitmap, i)) {
      i++;
      run++;
      continue;
    }
    f2fs_disk_dirent *de = &v->entries[i];
    if (!de->namelen) {
      i++;
      continue;
    }
    const u32 slots = f2fs_dir_slots(de->namelen);
    // An entry whose name runs past the view's last slot is damage: its name slots would lie outside
    // the view, so it never matches and the rest of the view is not trusted.
    if (slots > v->max_slots - i) {
      if (f2fs_instance *fs = view_fs(v)) {
        f2fs_sb_printk(fs, KERN_WARNING "%s: corrupted namelen=%d, run fsck to fix.", __func__, (int)de->namelen);
        f2fs_set_need_fsck(fs);
      }
      break;
    }
    // The cheap hash and length tests come first. A name longer than 8 bytes runs on through the
    // following name slots, which the check above has shown to lie within the view.
    if (de->name_hash == key->hash && de->namelen == key->disk_name_len &&
        !memcmp(v->names[i], key->disk_name, key->disk_name_len)) {
      found = de;
      break;
    }
    if (run > longest) longest = run;
    run = 0;
    // Steps over the name's follower slots: a 20-byte name takes 3.
    i += slots;
  }
  // Counts a free stretch that reaches the end of the view or the point where the search stopped.
  if (run > longest) longest = run;
  if (max_run) *max_run = longest;
  return found;
}

// First fit: with slots 0, 1 and 4 used and 3 wanted, the gap at 2 is too short and the result is
// 5. A result of max_slots means no room.
u32 f2fs_view_find_room(const u8 *bitmap, u32 slots, u32 max_slots) {
  u32 start = 0;
  for (;;) {
    const u32 z = f2fs_next_free_slot(bitmap, max_slots, start);
    if (z >= max_slots) return max_slots;
    const u32 e = f2fs_next_used_slot(bitmap, max_slots, z);
    if (e - z >= slots) return z;
    if (e + 1 >= max_slots) return max_slots;
    start = e + 1;
  }
}

// Does not look for room itself; the caller must pass a slot followed by enough free ones, as
// found by f2fs_view_find_room.
void f2fs_view_store_entry(u32 ino, u16 mode, const f2fs_dentry_view *v, const u8 *name, u32 len, u32 hash,
                           u32 slot) {
  f2fs_disk_dirent *de = &v->entries[slot];
  const u32 slots = f2fs_dir_slots(len);
  de->name_hash = hash;
  de->namelen = (u16)len;
  memcpy(v->names[slot], name, len);
  de->ino = ino;
  de->type_code = f2fs_mode_to_dirent_type(mode);
  for (u32 i = 0; i < slots; i++) {
    v->bitmap[(slot + i) >> 3] |= (u8)(1u << ((slot + i) & 7));
    // A zero length marks a follower slot, so a walk that starts in the middle of an entry steps
    // past it instead of reading a stale length.
    if (i) v->entries[slot + i].namelen = 0;
  }
}

// The dots must occupy slots 0 and 1, because f2fs_dir_is_empty ignores exactly those two in block
// 0.
void f2fs_view_init_dots(struct inode *dir, struct inode *parent, const f2fs_dentry_view *v) {
  f2fs_view_store_entry((u32)dir->i_ino, dir->i_mode, v, (const u8 *)".", 1, 0, 0);
  f2fs_view_store_entry((u32)parent->i_ino, parent->i_mode, v, (const u8 *)"..", 2, 0, 1);
}

unsigned char f2fs_dirent_type_to_dt(const f2fs_disk_dirent *de) { return fs_ftype_to_dtype(de->type_code); }

u8 f2fs_mode_to_dirent_type(u16 mode) { return fs_umode_to_ftype(mode); }
