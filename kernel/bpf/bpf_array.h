// The array record that the array kinds and the descriptor arrays share:
// the map, the slot size, the index mask and a kind's own record, then
// the values (or, for the per-CPU and descriptor kinds, one pointer per slot).
#pragma once

#include "nolvo/bpf_map.h"
#include "nolvo/compiler.h"

inline constexpr u32 ARRAY_HEADER = 256;  // bytes the header counts; the values follow it

struct bpf_array {
  struct bpf_map map;
  u32 elem_size;
  u32 index_mask;
  void *aux;
  u8 pad[ARRAY_HEADER - sizeof(struct bpf_map) - 12];
  alignas(8) u8 value[];
};
static_assert(__builtin_offsetof(bpf_array, value) == ARRAY_HEADER);

static inline struct bpf_array *array_of(const struct bpf_map *map) {
  return container_of(map, struct bpf_array, map);
}
static inline void **array_ptrs(struct bpf_array *a) { return (void **)a->value; }

// The array kind's slots that the descriptor arrays build on.
int array_map_alloc_check(union bpf_call_attr *attr);
struct bpf_map *array_map_alloc(union bpf_call_attr *attr);
void array_map_free(struct bpf_map *map);
int array_map_get_next_key(struct bpf_map *map, void *key, void *next_key);
