// Scalable bitmaps: tags (small integers) spread over short words so that
// allocators touch different words, with freed bits gathered in a cleared
// mask and folded back lazily.  The tag queue adds an allocation hint and
// eight wait queues whose sleepers are woken in batches, in rotation.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/bitops.h"
#include "nolvo/compiler.h"
#include "nolvo/gfp.h"
#include "nolvo/wait.h"

struct seq_file;

struct sbitmap_word {
  unsigned int bit_count;  // bits of this word in use
  unsigned long word;      // 1 = taken
  unsigned long cleared;   // freed, not yet removed from word
};
static_assert(sizeof(unsigned long) == 4, "a word holds 32 tags");

struct sbitmap {
  unsigned int depth;
  unsigned int shift;   // log2 of the bits per word
  unsigned int map_nr;  // words
  struct sbitmap_word *words;
};

#define SBQ_WAIT_QUEUES 8
#define SBQ_WAKE_BATCH 8

struct sbq_wait_state {
  atomic_t wait_cnt;  // frees left before this queue is woken
  struct wait_queue_head wait;
};

struct sbitmap_queue {
  struct sbitmap sb;
  unsigned int *alloc_hint;  // one per processor
  unsigned int wake_batch;
  atomic_t wake_index;
  struct sbq_wait_state *ws;
  atomic_t ws_active;
  bool round_robin;
  unsigned int min_shallow_depth;
};

// A sleeper's record: the queue it is counted in, or none.
struct sbq_waiter {
  struct sbitmap_queue *queue;
  struct wait_entry wait;
};

static inline unsigned int sbitmap_bits_per_word(const struct sbitmap *sb) { return 1u << sb->shift; }
// Plain bit updates for maps that never defer their clears.
static inline void sbitmap_set_bit(struct sbitmap *sb, unsigned int bitnr) {
  set_bit(bitnr & (sbitmap_bits_per_word(sb) - 1), &sb->words[bitnr >> sb->shift].word);
}
static inline void sbitmap_clear_bit(struct sbitmap *sb, unsigned int bitnr) {
  clear_bit(bitnr & (sbitmap_bits_per_word(sb) - 1), &sb->words[bitnr >> sb->shift].word);
}

int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node);
void sbitmap_free(struct sbitmap *sb);
void sbitmap_resize(struct sbitmap *sb, unsigned int depth);
bool sbitmap_any_bit_set(const struct sbitmap *sb);
// A tag or -1.
int sbitmap_get(struct sbitmap *sb, unsigned int hint, bool round_robin);
int sbitmap_get_shallow(struct sbitmap *sb, unsigned int hint, unsigned long shallow_depth);
// Taken tags (set in word and not cleared).
unsigned int sbitmap_weight(const struct sbitmap *sb);
void sbitmap_show(struct sbitmap *sb, struct seq_file *m);
void sbitmap_bitmap_show(struct sbitmap *sb, struct seq_file *m);
// True while the tag is taken.
bool sbitmap_test_bit(const struct sbitmap *sb, unsigned int bitnr);
// Calls fn(bitnr, data) for each taken tag in order; a false return stops.
void sbitmap_for_each_set(struct sbitmap *sb, bool (*fn)(struct sbitmap *sb, unsigned int bitnr, void *data),
                          void *data);

int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin,
                            gfp_t flags, int node);
void sbitmap_queue_free(struct sbitmap_queue *sbq);
void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth);
void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int shallow_depth);
int __sbitmap_queue_get(struct sbitmap_queue *sbq);
int __sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth);
void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
void sbitmap_queue_wake_up(struct sbitmap_queue *sbq);
void sbitmap_queue_wake_all(struct sbitmap_queue *sbq);
void sbitmap_queue_show(struct sbitmap_queue *sbq, struct seq_file *m);

// Waiting for a tag: the wait state is one of the queue's eight.
void sbitmap_prepare_to_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_waiter *w,
                             long state);
void sbitmap_finish_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_waiter *w);
void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_waiter *w);
void sbitmap_del_wait_queue(struct sbq_waiter *w);
