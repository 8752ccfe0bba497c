// Partition-table reading: the scan state the readers fill, sector access
// through the whole disk's page cache, and the GPT and MBR readers.
#pragma once

#include "nolvo/gendisk.h"

struct bdev;
struct page;
struct request_queue;

struct part_scan_slot {
  u64 first;    // 512-byte sectors
  u64 length;   // 0: empty
  struct disk_part_meta meta;
};

#define PART_SCAN_MSG_LEN 4096

struct part_scan_state {
  struct bdev *disk_bdev;
  char label_prefix[32];
  struct part_scan_slot *slots;  // slot_limit of them
  int next_logical;
  int slot_limit;
  bool beyond_end;
  char *message;                 // PART_SCAN_MSG_LEN bytes
};

// A filled state, none (nullptr) or an error pointer.
struct part_scan_state *part_table_scan(struct gendisk *disk, struct bdev *bdev);
void part_scan_state_free(struct part_scan_state *state);
// The 512 bytes of a sector, mapped, with the page in *handle; none on failure.
const unsigned char *part_sector_read(struct part_scan_state *state, u64 sector, struct page **handle);
void part_sector_put(struct page *handle);
// Appends to the message (cut at its end).
void part_msg_append(struct part_scan_state *state, const char *fmt, ...) __printf(2, 3);
// Records slot n (when below the limit) and names it in the message: true when recorded.
bool part_slot_put(struct part_scan_state *state, int n, u64 first, u64 length);
// The logical block size over 512.
unsigned int part_scan_scale(struct part_scan_state *state);
u64 part_scan_capacity(struct part_scan_state *state);

// Readers: 1 recognised, 0 not this format, negative when a read failed.
int gpt_table_read(struct part_scan_state *state);
int mbr_table_read(struct part_scan_state *state);
// Set by "gpt" on the command line.
extern bool gpt_forced;

// The alignment attributes of a partition starting at `start`.
unsigned int part_alignment_offset(struct request_queue *q, u64 start);
unsigned int part_discard_alignment(struct request_queue *q, u64 start);

// Partition devices.
struct disk_part *disk_part_add(struct gendisk *disk, int partno, u64 start, u64 len,
                                const struct disk_part_meta *meta);
bool disk_part_overlaps(struct gendisk *disk, u64 start, u64 len, int skip);
int bdev_part_add(struct bdev *bdev, int partno, u64 start, u64 len);
int bdev_part_delete(struct bdev *bdev, int partno);
int bdev_part_resize(struct bdev *bdev, int partno, u64 start, u64 len);
bool disk_native_capacity_unlock(struct gendisk *disk);

// Little-endian fields at any alignment.
static inline u16 load_le16(const void *p) {
  const unsigned char *b = (const unsigned char *)p;
  return (u16)(b[0] | b[1] << 8);
}
static inline u32 load_le32(const void *p) {
  const unsigned char *b = (const unsigned char *)p;
  return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}
