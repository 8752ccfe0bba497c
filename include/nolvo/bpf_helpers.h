// BPF helper functions as the verifier and the call rewriting see them:
// the prototype record, its argument and return types, the helper-name
// table, the generic prototype lookup and the core helpers.
#pragma once

#include "nolvo/types.h"

struct bpf_prog;
struct bpf_map;

enum bpf_arg_type : u32 {
  ARG_NONE = 0, ARG_MAP_PTR, ARG_MAP_KEY, ARG_MAP_VALUE, ARG_MAP_VALUE_UNINIT, ARG_MAP_VALUE_OR_NULL,
  ARG_MEM, ARG_MEM_OR_NULL, ARG_MEM_UNINIT, ARG_SIZE, ARG_SIZE_OR_ZERO, ARG_CTX, ARG_CTX_OR_NULL, ARG_ANY,
  ARG_SPIN_LOCK, ARG_SOCK_COMMON, ARG_INT, ARG_LONG, ARG_SOCKET, ARG_SOCKET_OR_NULL, ARG_BTF_ID,
  ARG_ALLOC_MEM, ARG_ALLOC_MEM_OR_NULL, ARG_ALLOC_SIZE_OR_ZERO, ARG_BTF_ID_SOCK_COMMON, ARG_PERCPU_BTF_ID,
};
static_assert(ARG_PERCPU_BTF_ID == 25);

enum bpf_ret_type : u32 {
  RET_SCALAR = 0, RET_NONE, RET_MAP_VALUE, RET_MAP_VALUE_OR_NULL, RET_SOCKET_OR_NULL, RET_TCP_SOCK_OR_NULL,
  RET_SOCK_COMMON_OR_NULL, RET_ALLOC_MEM_OR_NULL, RET_BTF_ID_OR_NULL, RET_MEM_OR_BTF_ID_OR_NULL, RET_MEM_OR_BTF_ID,
};
static_assert(RET_MEM_OR_BTF_ID == 10);

typedef u64 (*bpf_helper_fn)(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);

struct helper_proto {
  bpf_helper_fn func;
  u8 pkt_access;
  enum bpf_ret_type ret_type;
  enum bpf_arg_type arg_type[5];
  u32 *arg_btf_id[5];
  u32 *ret_btf_id;
  bool (*allowed)(const struct bpf_prog *prog);
};

// A helper's record: its function, whether it may take packet pointers, its return and argument types.
constexpr struct helper_proto make_helper_proto(bpf_helper_fn fn, u8 pkt_access, enum bpf_ret_type ret,
                                                enum bpf_arg_type a1 = ARG_NONE, enum bpf_arg_type a2 = ARG_NONE,
                                                enum bpf_arg_type a3 = ARG_NONE, enum bpf_arg_type a4 = ARG_NONE,
                                                enum bpf_arg_type a5 = ARG_NONE) {
  struct helper_proto p = {};
  p.func = fn;
  p.pkt_access = pkt_access;
  p.ret_type = ret;
  p.arg_type[0] = a1;
  p.arg_type[1] = a2;
  p.arg_type[2] = a3;
  p.arg_type[3] = a4;
  p.arg_type[4] = a5;
  return p;
}

// Helper ids the verifier itself names.
inline constexpr s32 HELPER_MAP_LOOKUP = 1, HELPER_TAIL_CALL = 12, HELPER_SPIN_LOCK = 93, HELPER_SPIN_UNLOCK = 94;
inline constexpr int HELPER_ID_COUNT = 156;

// The helper's name, or "unknown".
const char *helper_name(s32 id);
// The prototype the loading task may call for this id, or null.
const struct helper_proto *bpf_generic_helper_proto(s32 id);
// The current task's thread and group ids (14), command name (16) and
// ancestor control group (123), for the program types that offer them; null
// for another id.
const struct helper_proto *bpf_task_helper_proto(s32 id);
// The current task's ids in a pid namespace named by device and inode (120)
// and the copy from user memory (148): records no program type offers.
extern const struct helper_proto bpf_get_ns_current_pid_tgid_proto, bpf_copy_from_user_proto;
// The ring-buffer helpers (ids 130 to 134), or null for another id.
const struct helper_proto *bpf_ringbuf_helper_proto(s32 id);

// The spin lock embedded in map values: 0 free, 1 held.
struct bpf_spin_lock {
  u32 val;
};
static_assert(sizeof(struct bpf_spin_lock) == 4, "map value layout");

u64 bpf_map_lookup_elem_helper(u64 map, u64 key, u64, u64, u64);
u64 bpf_map_update_elem_helper(u64 map, u64 key, u64 value, u64 flags, u64);
u64 bpf_map_delete_elem_helper(u64 map, u64 key, u64, u64, u64);
u64 bpf_map_push_elem_helper(u64 map, u64 value, u64 flags, u64, u64);
u64 bpf_map_pop_elem_helper(u64 map, u64 value, u64, u64, u64);
u64 bpf_map_peek_elem_helper(u64 map, u64 value, u64, u64, u64);
u64 bpf_ktime_get_ns_helper(u64, u64, u64, u64, u64);
u64 bpf_ktime_get_boot_ns_helper(u64, u64, u64, u64, u64);
u64 bpf_jiffies64_helper(u64, u64, u64, u64, u64);
u64 bpf_get_numa_node_id_helper(u64, u64, u64, u64, u64);
u64 bpf_spin_lock_helper(u64 lock, u64, u64, u64, u64);
u64 bpf_spin_unlock_helper(u64 lock, u64, u64, u64, u64);
// Copies one value holding a lock, under the lock of the source
// (lock_in_source) or of the destination; the lock word is not copied.
void bpf_map_value_copy_locked(const struct bpf_map *map, void *dst, void *src, bool lock_in_source);
