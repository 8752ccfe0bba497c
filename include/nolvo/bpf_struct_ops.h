// Kernel operations tables implemented by BPF programs: the descriptor a
// subsystem provides for a table type, and the map kind (26) whose one value
// is a filled table.  The descriptors are described by the kernel's own type
// information, which this kernel does not carry, so none is ever usable.
#pragma once

#include "nolvo/bpf_map.h"
#include "nolvo/bpf_trampoline.h"

struct btf;
struct btf_type;
struct btf_member;
struct bpf_verifier_ops;

inline constexpr u32 BPF_STRUCT_OPS_MAX_MEMBERS = 64;
// The kernel value's states.
enum : u32 { STRUCT_OPS_INIT = 0, STRUCT_OPS_INUSE = 1, STRUCT_OPS_TOBEFREE = 2 };
// The owner field of a filled table.
inline constexpr unsigned long STRUCT_OPS_OWNER = 0x3ae7c;

struct bpf_struct_ops {
  const struct bpf_verifier_ops *verifier_ops;
  int (*init)(const struct btf *btf);
  int (*check_member)(const struct btf_type *t, const struct btf_member *member);
  // Negative: an error; positive: the member is filled; 0: the generic code fills it.
  int (*init_member)(const struct btf_type *t, const struct btf_member *member, void *kdata, const void *udata);
  int (*reg)(void *kdata);
  void (*unreg)(void *kdata);
  const struct btf_type *type, *value_type;
  const char *name;
  struct btf_func_model func_models[BPF_STRUCT_OPS_MAX_MEMBERS];
  u32 type_id, value_id;
};

// The value as user space sees it: count, state, then the table.
struct bpf_struct_ops_value {
  u32 refcnt;
  u32 state;
  alignas(8) char data[];
};
static_assert(sizeof(struct bpf_struct_ops_value) == 8, "user ABI record");

// TCP congestion control's descriptor ("tcp_congestion_ops").
extern struct bpf_struct_ops bpf_tcp_congestion_ops;

extern const struct bpf_map_kind_ops bpf_struct_ops_map_ops;

// Registers the descriptors against the kernel's type information (never present here).
void bpf_struct_ops_register_types(const struct btf *btf);
// The descriptor whose table type id is type_id, or null (always without kernel type information).
const struct bpf_struct_ops *bpf_struct_ops_by_type_id(u32 type_id);
// A reference on the kernel value holding the table, unless its count is 0.
bool bpf_struct_ops_value_get(const void *kdata);
void bpf_struct_ops_value_put(const void *kdata);
// The bpf() lookup of key 0.
int bpf_struct_ops_read_value(struct bpf_map *map, void *key, void *value);
