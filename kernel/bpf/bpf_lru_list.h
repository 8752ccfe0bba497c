// Free lists and LRU lists over the elements of preallocated maps.  Both
// only link nodes that live inside the caller's elements: nothing is
// allocated per operation and nothing sleeps.  The machine has one
// processor, so "the current CPU's list" is the one list.
#pragma once

#include "nolvo/list.h"
#include "nolvo/types.h"

// ---- per-CPU free list --------------------------------------------------------------------------

struct pcpu_freelist_node {
  struct pcpu_freelist_node *next;
};

struct pcpu_freelist {
  struct pcpu_freelist_node *head;  // the one CPU's list
};

int pcpu_freelist_init(struct pcpu_freelist *s);
void pcpu_freelist_destroy(struct pcpu_freelist *s);
// Links count elements of the block, elem_size apart, with the node at
// node_off in each; the last element is popped first.
void pcpu_freelist_populate(struct pcpu_freelist *s, void *block, u32 node_off, u32 elem_size, u32 count);
void pcpu_freelist_push(struct pcpu_freelist *s, struct pcpu_freelist_node *node);
struct pcpu_freelist_node *pcpu_freelist_pop(struct pcpu_freelist *s);
// The same for callers that already have interrupts off.
void __pcpu_freelist_push(struct pcpu_freelist *s, struct pcpu_freelist_node *node);
struct pcpu_freelist_node *__pcpu_freelist_pop(struct pcpu_freelist *s);

// ---- LRU ----------------------------------------------------------------------------------------

enum bpf_lru_type : u8 {
  LRU_ACTIVE = 0,
  LRU_INACTIVE = 1,
  LRU_FREE = 2,
  LRU_LOCAL_FREE = 3,
  LRU_LOCAL_PENDING = 4,
};

struct bpf_lru_node {
  struct list_head list;
  u16 cpu;
  u8 type;
  u8 ref;
};
static_assert(sizeof(struct bpf_lru_node) == 12);

struct bpf_lru_list {
  struct list_head lists[3];  // active, inactive, free
  u32 counts[2];              // active, inactive
  struct list_head *next_inactive_rotation;
};

struct bpf_lru_locallist {
  struct list_head free;
  struct list_head pending;
  u16 next_steal;
};

// The hash map's removal: unlinks the node's element if it is still in a bucket.
typedef bool (*bpf_lru_del_fn)(void *arg, struct bpf_lru_node *node);

struct bpf_lru {
  struct bpf_lru_list common;       // common form: the shared list; per-CPU form: the CPU's list
  struct bpf_lru_locallist local;   // common form: the CPU's local list
  bpf_lru_del_fn del_from_htab;
  void *del_arg;
  u32 hash_offset;                  // node to stored hash
  u32 nr_scans;
  bool percpu;
};

inline constexpr u32 LRU_LOCAL_FREE_TARGET = 128;
inline constexpr u32 LRU_PERCPU_FREE_TARGET = 4;

int bpf_lru_init(struct bpf_lru *lru, bool percpu, u32 hash_offset, bpf_lru_del_fn del, void *arg);
void bpf_lru_destroy(struct bpf_lru *lru);
void bpf_lru_populate(struct bpf_lru *lru, void *block, u32 node_off, u32 elem_size, u32 count);
struct bpf_lru_node *bpf_lru_pop_free(struct bpf_lru *lru, u32 hash);
void bpf_lru_push_free(struct bpf_lru *lru, struct bpf_lru_node *node);

static inline void bpf_lru_node_set_ref(struct bpf_lru_node *node) {
  if (!node->ref) node->ref = 1;
}
