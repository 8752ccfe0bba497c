// The GUID partition table: protective MBR, primary and alternate headers,
// their checks and comparison, and the entries.
#include "part_table.h"

#include "nolvo/bdev.h"
#include "nolvo/crc32.h"
#include "nolvo/errno.h"
#include "nolvo/mm_util.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {

constexpr u64 GPT_SIGNATURE = 0x5452415020494645ull;  // "EFI PART"
// header_check refuses a table with any other entry size, which is what lets the loaded array be
// indexed as struct gpt_entry.
constexpr u32 GPT_ENTRY_SIZE = 128;
// Limit in bytes on the entry array, because its count comes from the disk: 4194304 / 128 allows
// 32768 entries.
constexpr u32 GPT_ARRAY_MAX = 4194304;

// Laid directly over the block as read. The fields end at byte 92, which is not a multiple of
// eight, so without __packed the struct could be padded to 96 and header_check would refuse a
// header_size of 92.
struct gpt_header {
  __le64 signature;
  __le32 revision;
  __le32 header_size;
  __le32 header_crc;
  __le32 reserved;
  __le64 my_lba;
  __le64 alternate_lba;
  __le64 first_usable_lba;
  __le64 last_usable_lba;
  u8 disk_guid[16];
  __le64 entries_lba;
  __le32 num_entries;
  __le32 entry_size;
  __le32 entries_crc;
} __packed;
static_assert(sizeof(struct gpt_header) == 92);

// The name is 36 UTF-16 code units and may fill them without a closing zero, so entry_meta adds
// its own terminator.
struct gpt_entry {
  u8 type_guid[16];
  u8 unique_guid[16];
  __le64 first_lba;
  __le64 last_lba;
  __le64 attributes;
  __le16 name[36];
} __packed;
static_assert(sizeof(struct gpt_entry) == 128);

// This processor is little-endian: the on-disk fields are read as they are.
u32 gpt_crc(const void *p, size_t len) { return ~crc32_le(~0u, p, len); }

struct gpt_read {
  struct part_scan_state *state;
  unsigned int lbs;    // logical block size in bytes
  // 512-byte sectors per logical block: 1 for 512-byte blocks, 8 for 4096. Block numbers from the
  // table are multiplied by it before they reach part_sector_read or a slot.
  unsigned int scale;
  u64 last_block;
};

// Copies up to `count` bytes from logical block `lba` on; stops at the first unreadable sector.
size_t read_blocks(struct gpt_read *g, u64 lba, void *buf, size_t count) {
  // Refused before the multiplication, so a wild block number from the disk can't overflow it. It
  // doesn't set beyond_end in the scan state either, while a range that starts inside the disk and
  // runs off its end does, through part_sector_read.
  if (lba > g->last_block) return 0;
  u64 sector = lba * g->scale;
  size_t done = 0;
  while (done < count) {
    struct page *page;
    const unsigned char *data = part_sector_read(g->state, sector++, &page);
    if (!data) break;
    // The last piece may be shorter than a sector: three entries are 384 bytes, so 384 are copied.
    size_t n = min((size_t)512, count - done);
    memcpy((char *)buf + done, data, n);
    part_sector_put(page);
    done += n;
  }
  return done;
}

// The header at `lba` and its entries when both are valid (the caller frees both).
bool header_check(struct gpt_read *g, u64 lba, struct gpt_header **hdrp, struct gpt_entry **entp) {
  auto *block = (unsigned char *)kmalloc(g->lbs, GFP_KERNEL);
  if (!block) return false;
  struct gpt_entry *entries = nullptr;
  auto *hdr = (struct gpt_header *)block;
  // A short read is a failure, since the rest of the buffer was never filled in.
  if (read_blocks(g, lba, block, g->lbs) < g->lbs) goto fail;
  if ((hdr->signature) != GPT_SIGNATURE) goto fail;
  {
    u32 hsize = (hdr->header_size);
    // This size comes from the disk and sets how far the checksum reads; above lbs it would run
    // past the buffer.
    if (hsize < sizeof(struct gpt_header) || hsize > g->lbs) goto fail;
    u32 crc = (hdr->header_crc);
    // The stored checksum was computed with its own field at zero, so the field is cleared for the
    // calculation and put back afterwards.
    hdr->header_crc = 0;
    u32 computed = gpt_crc(block, hsize);
    hdr->header_crc = (crc);
    if (computed != crc) goto fail;
  }
  // A header names the block it belongs in, so an intact copy found somewhere else is refused.
  if ((hdr->my_lba) != lba) goto fail;
  {
    u64 first = (hdr->first_usable_lba), last = (hdr->last_usable_lba);
    if (first > g->last_block || last > g->last_block || last < first) goto fail;
  }
  if ((hdr->entry_size) != GPT_ENTRY_SIZE) goto fail;
  {
    // Widened before multiplying: 0x02000000 entries times 128 is 2^32, which would wrap to 0 in
    // 32 bits.
    u64 bytes = (u64)(hdr->num_entries) * GPT_ENTRY_SIZE;
    if (!bytes || bytes > GPT_ARRAY_MAX) goto fail;
    entries = (struct gpt_entry *)kvmalloc((size_t)bytes, GFP_KERNEL);
    if (!entries) goto fail;
    if (read_blocks(g, (hdr->entries_lba), entries, (size_t)bytes) < bytes) goto fail;
    if (gpt_crc(entries, (size_t)bytes) != (hdr->entries_crc)) goto fail;
  }
  *hdrp = hdr;
  *entp = entries;
  return true;
fail:
  // When an early check fails, entries is still null, which kvfree accepts. The out parameters are
  // not written on this path, so the caller's pointers stay null.
  kvfree(entries);
  kfree(block);
  return false;
}

void report_pair(long long a, long long b) { pr_warn("GPT:%lld != %lld\n", a, b); }

// Both headers have already passed header_check. Differences are just logged: nothing is returned,
// and gpt_table_read goes on with the primary whatever is found here.
void headers_compare(struct gpt_read *g, const struct gpt_header *p, const struct gpt_header *a) {
  int errors = 0;
  if ((p->my_lba) != (a->alternate_lba)) {
    pr_warn("GPT:Primary header LBA != Alt. header alternate_lba\n");
    report_pair((long long)(p->my_lba), (long long)(a->alternate_lba));
    errors++;
  }
  if ((p->alternate_lba) != (a->my_lba)) {
    pr_warn("GPT:Primary header alternate_lba != Alt. header my_lba\n");
    report_pair((long long)(p->alternate_lba), (long long)(a->my_lba));
    errors++;
  }
  if ((p->first_usable_lba) != (a->first_usable_lba)) {
    pr_warn("GPT:first_usable_lbas don't match.\n");
    report_pair((long long)(p->first_usable_lba), (long long)(a->first_usable_lba));
    errors++;
  }
  if ((p->last_usable_lba) != (a->last_usable_lba)) {
    pr_warn("GPT:last_usable_lbas don't match.\n");
    report_pair((long long)(p->last_usable_lba), (long long)(a->last_usable_lba));
    errors++;
  }
  if (memcmp(p->disk_guid, a->disk_guid, 16)) {
    pr_warn("GPT:disk_guids don't match.\n");
    errors++;
  }
  if (p->num_entries != a->num_entries) {
    pr_warn("GPT:num_partition_entries don't match: 0x%x != 0x%x\n", (p->num_entries),
            (a->num_entries));
    errors++;
  }
  if (p->entry_size != a->entry_size) {
    pr_warn("GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n", (p->entry_size),
            (a->entry_size));
    errors++;
  }
  if (p->entries_crc != a->entries_crc) {
    pr_warn("GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n", (p->entries_crc),
            (a->entries_crc));
    errors++;
  }
  // This happens when an image is copied to a larger disk: alternate_lba still says 2097151 while
  // last_block has become 4194303.
  if ((p->alternate_lba) != g->last_block) {
    pr_warn("GPT:Primary header thinks Alt. header is not at the end of the disk.\n");
    report_pair((long long)(p->alternate_lba), (long long)g->last_block);
    errors++;
  }
  if ((a->my_lba) != g->last_block) {
    pr_warn("GPT:Alternate GPT header not at the end of the disk.\n");
    report_pair((long long)(a->my_lba), (long long)g->last_block);
    errors++;
  }
  if (errors) pr_warn("GPT: Use GNU Parted to correct GPT errors.\n");
}

// Sector 0 is a protective MBR: the signature and a 0xEE entry starting at 1.
bool protective_mbr(struct gpt_read *g) {
  unsigned char mbr[512];
  if (read_blocks(g, 0, mbr, 512) < 512) return false;
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return false;
  for (int i = 0; i < 4; i++) {
    const unsigned char *e = mbr + 446 + i * 16;
    // One matching entry among the four is enough, so other entries may stand beside it.
    if (e[4] == 0xEE && load_le32(e + 8) == 1) return true;
  }
  return false;
}

bool label_printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

void entry_meta(const struct gpt_entry *e, struct disk_part_meta *meta) {
  const u8 *u = e->unique_guid;
  // The first three GUID fields are little-endian numbers and the rest are bytes in order: leading
  // bytes 01 02 03 04 print as "04030201".
  snprintf(meta->uuid, sizeof(meta->uuid), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
           load_le32(u), load_le16(u + 4), load_le16(u + 6), u[8], u[9], u[10], u[11],
           u[12], u[13], u[14], u[15]);
  for (int i = 0; i < 36; i++) {
    // Just the low byte of each UTF-16 unit is kept: 0x0041 gives 'A', while 0x00E9 gives 0xE9,
    // which is not printable ASCII and becomes '!'. Zero is kept and ends the name.
    unsigned char c = (unsigned char)(load_le16((const u8 *)e->name + 2 * i) & 0xff);
    meta->volume_name[i] = (char)(c && !label_printable(c) ? '!' : c);
  }
  meta->volume_name[36] = 0;
}

} // namespace

int gpt_table_read(struct part_scan_state *state) {
  struct gpt_read g;
  g.state = state;
  g.lbs = bdev_logical_block_size(state->disk_bdev);
  g.scale = g.lbs / 512;
  u64 bytes = part_scan_capacity(state) << 9;
  // Guards the subtraction below: with less than one block, bytes / lbs is 0 and last_block would
  // wrap to the largest u64.
  if (bytes < g.lbs) return 0;
  g.last_block = bytes / g.lbs - 1;
  // Without a protective MBR the disk is left to the next reader, unless "gpt" was given.
  if (!gpt_forced && !protective_mbr(&g)) return 0;

  struct gpt_header *pri = nullptr, *alt = nullptr;
  struct gpt_entry *pri_ent = nullptr, *alt_ent = nullptr;
  bool pri_ok = header_check(&g, 1, &pri, &pri_ent);
  bool alt_ok = false;
  if (pri_ok) {
    // The primary's own pointer is tried first; the last block is a second guess made under
    // gpt_forced. A pointer past the end simply fails in read_blocks.
    alt_ok = header_check(&g, (pri->alternate_lba), &alt, &alt_ent);
    if (!alt_ok && gpt_forced) alt_ok = header_check(&g, g.last_block, &alt, &alt_ent);
  } else {
    // With a bad primary, the alternate is looked for under gpt_forced alone. Nothing needs
    // freeing here, as a failed header_check leaves no buffers behind.
    if (!gpt_forced) return 0;
    alt_ok = header_check(&g, g.last_block, &alt, &alt_ent);
  }
  if (!pri_ok && !alt_ok) return 0;
  if (pri_ok && alt_ok) headers_compare(&g, pri, alt);
  struct gpt_header *hdr;
  struct gpt_entry *ent;
  if (pri_ok) {
    hdr = pri;
    ent = pri_ent;
    if (!alt_ok) pr_warn("Alternate GPT is invalid, using primary GPT.\n");
  } else {
    hdr = alt;
    ent = alt_ent;
    pr_warn("Primary GPT is invalid, using alternate GPT.\n");
  }
  static const u8 zero_guid[16] = {};
  u32 n = (hdr->num_entries);
  // Slot 0 is not used, so a limit of 16 takes entries 0 to 14 into slots 1 to 15.
  for (u32 i = 0; i < n && (int)i < state->slot_limit - 1; i++) {
    const struct gpt_entry *e = &ent[i];
    if (!memcmp(e->type_guid, zero_guid, 16)) continue;
    u64 first = (e->first_lba), last = (e->last_lba);
    if (first > g.last_block || last > g.last_block) continue;
    // An entry ending before it starts describes nothing.
    if (last < first) continue;
    // The slot follows the entry's index, not a running count, so skipped entries leave gaps and
    // the other partitions keep their numbers.
    int slot = (int)i + 1;
    // last_lba is inclusive, hence the + 1: blocks 2048 to 4095 at scale 8 become start 16384 and
    // length 16384 in sectors.
    if (part_slot_put(state, slot, first * g.scale, (last - first + 1) * g.scale))
      entry_meta(e, &state->slots[slot].meta);
  }
  part_msg_append(state, "\n");
  kfree(pri);
  kvfree(pri_ent);
  kfree(alt);
  kvfree(alt_ent);
  return 1;
}
