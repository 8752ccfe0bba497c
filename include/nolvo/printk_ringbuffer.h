// The kernel log's record store: a lock-free ring of records.
//
// Two rings are recycled together: a descriptor ring (a state word and the
// text position of each record, with a parallel array of record metadata)
// and a text ring in which each record's text is one contiguous block.
// Writers reserve, fill and commit a record with local interrupts off;
// readers copy a record out by sequence number without any lock and check
// afterwards that it was not recycled meanwhile.  When space runs out the
// oldest records are dropped; a reader that asks for a dropped record gets
// the oldest remaining one and sees the gap from the sequence numbers.
//
// The layouts below are read by crash-dump tools; their sizes and offsets
// are fixed (see the static_asserts).
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/compiler.h"

// ---- identifiers and positions --------------------------------------------

// A descriptor id is a 30-bit counter; the two top bits of a state word
// hold the descriptor's state.
#define PRB_DESC_ID_MASK 0x3fffffffu
#define PRB_DESC_STATE_SHIFT 30

enum prb_desc_state : u32 {
  prb_desc_reserved = 0,   // a writer owns it
  prb_desc_committed = 1,  // complete, but the newest record may still be extended
  prb_desc_finalized = 2,  // visible to readers, never changes again
  prb_desc_reusable = 3,   // free; its text may be overwritten
  prb_desc_miss = 0xffffffffu,  // not a state: the descriptor holds another id
};

// Text positions with bit 0 set mark a record without a text block.
#define PRB_LPOS_FAILED 1u  // the text allocation failed: text lost
#define PRB_LPOS_EMPTY 3u   // the record has no text (size 0 asked for)

// Metadata flag bits (printk_info.flags).
#define PRB_FLAG_NEWLINE 2u  // the text ended with a newline, or the record is complete
#define PRB_FLAG_CONT 8u     // the text was stored with the continuation marker

// ---- records --------------------------------------------------------------

struct dev_printk_info {
  char subsystem[16];
  char device[48];
};
static_assert(sizeof(dev_printk_info) == 64);
static_assert(__builtin_offsetof(dev_printk_info, device) == 16);

// Metadata of one record.
struct printk_info {
  u64 seq;        // sequence number, 0, 1, 2 ... over the life of the system
  u64 ts_nsec;    // scheduler-clock time when the record was stored
  u16 text_len;   // text bytes (no terminator, no trailing newline)
  u8 facility;    // 0 kernel, 1 user text written through /dev/kmsg
  u8 flags : 5;   // PRB_FLAG_*
  u8 level : 3;   // 0 emergency ... 7 debug
  u32 caller_id;  // pid, or 0x80000000 + processor in interrupt context
  struct dev_printk_info dev_info;
};
static_assert(sizeof(printk_info) == 88);
static_assert(__builtin_offsetof(printk_info, ts_nsec) == 8);
static_assert(__builtin_offsetof(printk_info, text_len) == 16);
static_assert(__builtin_offsetof(printk_info, facility) == 18);
static_assert(__builtin_offsetof(printk_info, caller_id) == 20);
static_assert(__builtin_offsetof(printk_info, dev_info) == 24);

// The text block of a record: [begin, next) in text positions.
struct prb_data_blk_lpos {
  u32 begin;
  u32 next;
};
static_assert(sizeof(prb_data_blk_lpos) == 8);

struct prb_desc {
  atomic_long_t state_var;  // bits 29-0 id, bits 31-30 prb_desc_state
  struct prb_data_blk_lpos text_blk_lpos;
};
static_assert(sizeof(prb_desc) == 12);
static_assert(__builtin_offsetof(prb_desc, text_blk_lpos) == 4);

struct prb_desc_ring {
  u32 count_bits;             // log2 of the number of descriptors
  struct prb_desc *descs;
  struct printk_info *infos;  // parallel to descs
  atomic_long_t head_id;      // newest reserved descriptor
  atomic_long_t tail_id;      // oldest descriptor still in use
};
static_assert(sizeof(prb_desc_ring) == 20);
static_assert(__builtin_offsetof(prb_desc_ring, descs) == 4);
static_assert(__builtin_offsetof(prb_desc_ring, infos) == 8);
static_assert(__builtin_offsetof(prb_desc_ring, head_id) == 12);
static_assert(__builtin_offsetof(prb_desc_ring, tail_id) == 16);

struct prb_data_ring {
  u32 size_bits;            // log2 of the text array size
  char *data;
  atomic_long_t head_lpos;  // one past the newest block
  atomic_long_t tail_lpos;  // oldest block still in use
};
static_assert(sizeof(prb_data_ring) == 16);
static_assert(__builtin_offsetof(prb_data_ring, data) == 4);
static_assert(__builtin_offsetof(prb_data_ring, head_lpos) == 8);
static_assert(__builtin_offsetof(prb_data_ring, tail_lpos) == 12);

struct printk_ringbuffer {
  struct prb_desc_ring desc_ring;
  struct prb_data_ring text_data_ring;
  atomic_long_t fail;  // failed descriptor reservations
};
static_assert(sizeof(printk_ringbuffer) == 40);
static_assert(__builtin_offsetof(printk_ringbuffer, text_data_ring) == 20);
static_assert(__builtin_offsetof(printk_ringbuffer, fail) == 36);

// A caller's handle for one record.  A writer sets text_buf_size to the
// text length it wants and gets the two pointers back; a reader sets the
// pointers to where the copy goes (either may be null) and the size bounds
// the text copy.
struct prb_record {
  struct printk_info *info;
  char *text_buf;
  u32 text_buf_size;
};

// A writer's open reservation.
struct prb_entry {
  struct printk_ringbuffer *rb;
  unsigned long irqflags;
  u32 id;
  u32 text_space;  // bytes the record takes in the text ring
};

// ---- the stores of the kernel log ----------------------------------------

#define PRB_STATIC_COUNT_BITS 12  // 4096 descriptors
#define PRB_STATIC_SIZE_BITS 17   // 131072 text bytes

// The store in use: printk_rb_static, or printk_rb_resized after
// "log_buf_len" enlarged the log.
extern struct printk_ringbuffer *prb;
extern struct printk_ringbuffer printk_rb_static;
extern struct printk_ringbuffer printk_rb_resized;

// ---- operations -----------------------------------------------------------

// Zeroes both arrays (text: 2^size_bits bytes; descs and infos:
// 2^count_bits entries each) and lays down the initial state.
void prb_setup(struct printk_ringbuffer *rb, char *text, u32 size_bits, struct prb_desc *descs,
               u32 count_bits, struct printk_info *infos);

// Reserves a record of r->text_buf_size text bytes (0 allowed).  On success
// r->info points at the cleared metadata (seq already set), r->text_buf at
// the text space (null for size 0), and local interrupts stay off until the
// record is committed.  On failure *r is zeroed and false returned.
bool prb_reserve_record(struct prb_entry *e, struct printk_ringbuffer *rb, struct prb_record *r);
// Marks the record complete and restores interrupts; it stays extendable
// while it is the newest, and becomes visible once finalized.
void prb_commit_record(struct prb_entry *e);
// Marks the record finalized at once and restores interrupts.
void prb_commit_final(struct prb_entry *e);
// Reopens the newest record when it is committed (not finalized) and was
// stored by caller_id, to add r->text_buf_size bytes.  On success
// r->text_buf points at the start of the record's text and r->info's
// text_len still holds the old length; the whole text may not exceed
// max_size.  On failure *r is zeroed and false returned.
bool prb_extend_last(struct prb_entry *e, struct printk_ringbuffer *rb, struct prb_record *r,
                     u32 caller_id, u32 max_size);
u32 prb_entry_text_space(const struct prb_entry *e);

// Copies the metadata and as much text as fits of the record seq, or of the
// next readable one after it (r->info->seq tells which); false when no
// record at or after seq is finalized yet.
bool prb_read_record(struct printk_ringbuffer *rb, u64 seq, struct prb_record *r);
// The same with the metadata only, and the record's line count when
// line_count is not null.
bool prb_read_info(struct printk_ringbuffer *rb, u64 seq, struct printk_info *info,
                   unsigned int *line_count);
// Sequence number of the oldest readable record (0 when there is none), and
// one past the newest readable record.
u64 prb_oldest_seq(struct printk_ringbuffer *rb);
u64 prb_end_seq(struct printk_ringbuffer *rb);

// Appends the layout of the store to the crash-dump information text.
void log_buf_vmcoreinfo_describe(void);
