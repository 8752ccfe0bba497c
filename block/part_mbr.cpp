// The DOS master boot record: primary entries, the extended partition's
// chain of logical partitions, and the tables that are not partition
// tables (a foreign volume label, a FAT boot sector).
#include "part_table.h"

#include "nolvo/printk.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {

constexpr int ENTRIES_AT = 446;
constexpr int MAX_EMPTY_LINKS = 100;

// The mask drops bit 7, so 0x05 and 0x85 both match; 0x0f is compared whole, so 0x8f does not.
bool is_extended(u8 type) { return (type & 0x7f) == 0x05 || type == 0x0f; }

bool has_signature(const unsigned char *sec) { return sec[510] == 0x55 && sec[511] == 0xAA; }

// i runs from 0 to 3: the fourth entry ends at 446 + 64 = 510, where the signature begins.
const unsigned char *entry(const unsigned char *sec, int i) { return sec + ENTRIES_AT + i * 16; }
u8 entry_type(const unsigned char *e) { return e[4]; }
u32 entry_start(const unsigned char *e) { return load_le32(e + 8); }
u32 entry_length(const unsigned char *e) { return load_le32(e + 12); }

void slot_meta(struct part_scan_state *state, int slot, u32 signature) {
  // Signature 0x1234abcd and slot 5 give "1234abcd-05".
  snprintf(state->slots[slot].meta.uuid, sizeof(state->slots[slot].meta.uuid), "%08x-%02x", signature,
           (unsigned int)slot);
  state->slots[slot].meta.volume_name[0] = 0;
}

// A foreign volume label: no partition of the usual types, "_LVM" in sector 7.
bool aix_label(struct part_scan_state *state, const unsigned char *sec) {
  static const unsigned char mark[4] = {0xC9, 0xC2, 0xD4, 0xC1};
  if (memcmp(sec, mark, 4)) return false;
  for (int i = 0; i < 4; i++) {
    switch (entry_type(entry(sec, i))) {
    case 0x05: case 0x0F: case 0x82: case 0x83: case 0x85: case 0x8E: case 0xFD:
      return false;
    default:
      break;
    }
  }
  struct page *page;
  const unsigned char *s7 = part_sector_read(state, 7, &page);
  if (!s7) return false;
  bool lvm = !memcmp(s7, "_LVM", 4);
  part_sector_put(page);
  return lvm;
}

bool fat_boot_sector(const unsigned char *sec) {
  // In a FAT boot sector these are the reserved sector count, the number of FATs and the media
  // byte: the first two can't be zero, and the media byte is 0xF0 or 0xF8 and up.
  return load_le16(sec + 14) && sec[16] && (sec[21] == 0xF0 || sec[21] >= 0xF8);
}

// Walks the linked sectors of an extended partition. Each may describe logical partitions and a
// link to the next, and slots are handed out in the order found. On an unreadable or unsigned
// sector the walk ends and the partitions already recorded stay.
void logical_chain_read(struct part_scan_state *state, u64 first, u64 size, u32 signature) {
  unsigned int scale = part_scan_scale(state);
  u64 rec = first, rec_size = size;
  int empty_links = 0;
  for (;;) {
    // Counts sectors in a row that gave no partition, so links that point back at each other end
    // the walk. A loop that does give partitions ends at slot_limit instead.
    if (++empty_links > MAX_EMPTY_LINKS) return;
    // Logical slots start at 5: a disk with fewer slots has none to give.
    if (state->next_logical >= state->slot_limit) return;
    struct page *page;
    const unsigned char *sec = part_sector_read(state, rec, &page);
    if (!sec) return;
    if (!has_signature(sec)) {
      part_sector_put(page);
      return;
    }
    for (int i = 0; i < 4; i++) {
      const unsigned char *e = entry(sec, i);
      if (!entry_length(e) || is_extended(entry_type(e))) continue;
      // A logical partition's start is relative to the sector that describes it, and is widened
      // before scaling so that large 32-bit values don't wrap.
      u64 offset = (u64)entry_start(e) * scale, len = (u64)entry_length(e) * scale, pos = rec + offset;
      // The last two entries are taken if they fit both the current link's size and the whole
      // extended partition; the first two are taken without this test.
      if (i >= 2 && (offset + len > rec_size || pos < first || pos + len > first + size)) continue;
      int slot = state->next_logical;
      part_slot_put(state, slot, pos, len);
      slot_meta(state, slot, signature);
      empty_links = 0;
      if (++state->next_logical >= state->slot_limit) {
        part_sector_put(page);
        return;
      }
    }
    int next = -1;
    for (int i = 0; i < 4; i++) {
      const unsigned char *e = entry(sec, i);
      if (entry_length(e) && is_extended(entry_type(e))) {
        next = i;
        break;
      }
    }
    if (next < 0) {
      part_sector_put(page);
      return;
    }
    // Links, unlike partitions, count from the start of the whole extended partition: with first
    // at 10000 and a link start of 500 at scale 1, the next sector is 10500, wherever the current
    // one is. Both values are read before the page is released.
    rec = first + (u64)entry_start(entry(sec, next)) * scale;
    rec_size = (u64)entry_length(entry(sec, next)) * scale;
    part_sector_put(page);
  }
}

} // namespace

int mbr_table_read(struct part_scan_state *state) {
  unsigned int scale = part_scan_scale(state);
  struct page *page;
  const unsigned char *s0 = part_sector_read(state, 0, &page);
  if (!s0) return -1;
  // A private copy, so the page can be released before aix_label and the logical chain map other
  // sectors.
  unsigned char sec[512];
  memcpy(sec, s0, sizeof(sec));
  part_sector_put(page);

  if (aix_label(state, sec)) {
    part_msg_append(state, " [AIX]");
    return 0;
  }
  if (!has_signature(sec)) return 0;
  for (int i = 0; i < 4; i++) {
    u8 boot = entry(sec, i)[0];
    // A boot flag is 0x00 or 0x80; anything else means these bytes are not a partition table. If
    // the first entry is the odd one and the sector looks like FAT, the disk is accepted with no
    // partitions, which also stops the scan.
    if (boot == 0x00 || boot == 0x80) continue;
    if (i == 0 && fat_boot_sector(sec)) {
      part_msg_append(state, "\n");
      return 1;
    }
    return 0;
  }
  // A 0xEE entry marks a GPT disk. Should the GPT reader have turned it down, its protective entry
  // must not show up as a real partition.
  for (int i = 0; i < 4; i++)
    if (entry_type(entry(sec, i)) == 0xEE) return 0;
  u32 signature = load_le32(sec + 440);
  // Slots 1 to 4 belong to the primary entries even when some are empty. The counter is set once,
  // so a second extended partition continues the numbering of the first.
  state->next_logical = 5;
  for (int i = 0; i < 4; i++) {
    const unsigned char *e = entry(sec, i);
    int slot = i + 1;
    if (!entry_length(e)) continue;
    u64 start = (u64)entry_start(e) * scale, size = (u64)entry_length(e) * scale;
    if (is_extended(entry_type(e))) {
      // The extended partition's own slot covers just its first sectors, not the logical
      // partitions inside: 2 sectors at scale 1, 8 at scale 8, or less if it is smaller.
      u64 own = min(size, (u64)max(scale, 2u));
      part_slot_put(state, slot, start, own);
      part_msg_append(state, " <");
      logical_chain_read(state, start, size, signature);
      part_msg_append(state, " >");
      continue;
    }
    if (part_slot_put(state, slot, start, size)) slot_meta(state, slot, signature);
    if (entry_type(e) == 0x54) part_msg_append(state, "[DM]");
    if (entry_type(e) == 0x55) part_msg_append(state, "[EZD]");
  }
  part_msg_append(state, "\n");
  // Nested labels (BSD, Solaris, UnixWare, Minix...) add nothing here: such
  // partitions stay plain primary partitions.
  return 1;
}
