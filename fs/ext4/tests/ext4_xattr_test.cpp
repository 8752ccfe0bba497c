// ext4 attribute areas built in memory: the entry checks against a table of
// damaged areas, and the entry and block hashes against values the host's
// debugfs prints ("block_dump -x"), with name bytes above 0x7F entering
// sign-extended.
#include "../xattr.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

alignas(4) u8 area[256];

struct ext4_disk_xattr_entry *put_entry(u32 at, const char *name, u32 value_offs, u32 value_size, u32 inum = 0) {
  auto *e = (struct ext4_disk_xattr_entry *)(area + at);
  e->e_name_len = (u8)strlen(name);
  e->e_name_index = 1;
  e->e_value_offs = (u16)value_offs;
  e->e_value_size = value_size;
  e->e_value_inum = inum;
  memcpy(e->e_name, name, e->e_name_len);
  return e;
}

void t_entry_checks(struct ktest *t) {
  // One entry "ab" at 0 (20 bytes, then the zero word at 20..23) and its value.
  static const struct {
    const char *what;
    const char *name;
    u32 offs, size, inum;
    int want;
  } cases[] = {
      {"value at the end", "ab", 248, 8, 0, 0},
      {"empty value", "ab", 0, 0, 0, 0},
      {"value in an EA inode", "ab", 0, 70000, 12, 0},
      {"zero byte in the name", "a\0", 248, 8, 0, -EFSCORRUPTED},
      {"value inside the entry list", "ab", 16, 8, 0, -EFSCORRUPTED},
      {"value on the terminating word", "ab", 20, 4, 0, -EFSCORRUPTED},
      {"value just after the list", "ab", 24, 4, 0, 0},
      {"offset past the end", "ab", 300, 4, 0, -EFSCORRUPTED},
      {"value running past the end", "ab", 250, 8, 0, -EFSCORRUPTED},
      {"padding running past the end", "ab", 251, 5, 0, -EFSCORRUPTED},
      {"size above 16 MiB", "ab", 0, (1u << 24) + 1, 12, -EFSCORRUPTED},
  };
  for (const auto &c : cases) {
    memset(area, 0, sizeof(area));
    auto *e = put_entry(0, "ab", c.offs, c.size, c.inum);
    if (c.name[1] == 0) e->e_name[1] = 0;
    int got = ext4_xattr_check_entries(e, area + sizeof(area), area);
    if (got != c.want) KT_FAIL(t, "%s: %d, not %d", c.what, got, c.want);
  }
  // An entry list running past the area's end.
  memset(area, 0, sizeof(area));
  put_entry(240, "abcdefgh", 0, 0);
  KT_EXPECT_EQ(t, ext4_xattr_check_entries((struct ext4_disk_xattr_entry *)(area + 240), area + sizeof(area), area),
               -EFSCORRUPTED);
}

void t_hashes(struct ktest *t) {
  // Name "m" and 1000 bytes of i % 251: debugfs prints hash = 852590.
  alignas(4) static u8 value[1000];
  for (u32 i = 0; i < sizeof(value); i++) value[i] = (u8)(i % 251);
  KT_EXPECT_EQ(t, ext4_xattr_entry_hash("m", 1, (const u32 *)value, 250), 852590u);
  // A byte above 0x7F enters as 0xFFFFFFxx: "\xe9t" with "hello".
  alignas(4) static const char hello[8] = "hello";
  u32 h = ext4_xattr_entry_hash("\xe9t", 2, (const u32 *)hello, 2);
  KT_EXPECT_EQ(t, h, 0x9a979148u);
  KT_EXPECT_NE(t, h, 0x65687157u);  // the same bytes taken unsigned
  // Block hash: entries folded in order; one entry of hash 0 makes it 0.
  memset(area, 0, sizeof(area));
  auto *hdr = (struct ext4_disk_xattr_block_header *)area;
  auto *first = (struct ext4_disk_xattr_entry *)(hdr + 1);
  put_entry(32, "a", 0, 0)->e_hash = 0x12345678;
  put_entry(52, "b", 0, 0)->e_hash = 0x9abcdef0;
  ext4_xattr_rehash_block(hdr, first);
  KT_EXPECT_EQ(t, hdr->h_hash, ((0x12345678u << 16 | 0x12345678u >> 16) ^ 0x9abcdef0u));
  ((struct ext4_disk_xattr_entry *)(area + 52))->e_hash = 0;
  ext4_xattr_rehash_block(hdr, first);
  KT_EXPECT_EQ(t, hdr->h_hash, 0u);
}

const struct ktest_case ext4_xattr_cases[] = {
    KTEST_CASE(t_entry_checks),
    KTEST_CASE(t_hashes),
};

}  // namespace

KTEST_SUITE(ext4_xattr, ext4_xattr_cases);
