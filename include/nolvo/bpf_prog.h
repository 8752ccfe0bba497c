// Loaded BPF programs: the load attributes, the program-type table, the
// program object's references, id and "bpf-prog" descriptor, the program
// list arrays that hooks run, and the program-array compatibility rule.
#pragma once

#include "nolvo/bpf_map.h"
#include "nolvo/filter.h"

// ---- the load attributes ----------------------------------------------------------------------

struct bpf_attr_prog_load {
  u32 prog_type, insn_cnt;
  u64 insns;
  u64 reserved;
  u32 log_level, log_size;
  u64 log_buf;
  u32 unused;
  u32 prog_flags;
  char prog_name[16];
  u32 prog_ifindex, expected_attach, prog_btf_fd, func_info_rec_size;
  u64 func_info;
  u32 func_info_cnt, line_info_rec_size;
  u64 line_info;
  u32 line_info_cnt, attach_btf_id, attach_prog_fd;
} __attribute__((packed, aligned(4)));
static_assert(__builtin_offsetof(bpf_attr_prog_load, prog_name) == 48 &&
              __builtin_offsetof(bpf_attr_prog_load, func_info) == 80 &&
              __builtin_offsetof(bpf_attr_prog_load, attach_prog_fd) == 112 && sizeof(bpf_attr_prog_load) == 116,
              "user ABI record");
static_assert(sizeof(bpf_attr_prog_load) <= BPF_ATTR_SIZE);

inline constexpr u32 PROG_LOAD_FLAGS = 0x1f, PROG_FLAG_SLEEPABLE = 0x10;
inline constexpr u32 PROG_INSNS_UNPRIV = 4096, PROG_INSNS_PRIV = 1000000;

long bpf_cmd_prog_load(union bpf_call_attr *attr, void __user *uattr);

// The attachment, link, test-run, iterator, map-binding and task commands.
long bpf_cmd_prog_attach(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_prog_detach(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_prog_query(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_prog_test_run(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_raw_tp_open(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_link_create(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_link_update(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_link_detach(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_iter_create(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_prog_bind_map(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_task_fd_query(union bpf_call_attr *attr, void __user *uattr);
// Pinning in the BPF filesystem and opening a pinned object.
long bpf_cmd_obj_pin(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_obj_get(union bpf_call_attr *attr, void __user *uattr);
// The program pinned at a path (kernel name space, links followed) with a new
// reference: -EINVAL for a map, a link or another type, -EACCES for other files.
struct bpf_prog *bpf_prog_get_type_path(const char *name, u32 type);
// 0 when the program may be attached with this attach type, else -EINVAL or -EPERM.
int bpf_prog_attach_type_ok(const struct bpf_prog *prog, u32 attach_type);

// ---- the program-type table -------------------------------------------------------------------

// Operations of a program type as the commands reach them (slot 0: the test run).
struct bpf_prog_ops {
  int (*test_run)(struct bpf_prog *prog, const union bpf_call_attr *attr, union bpf_call_attr __user *uattr);
};

// One entry per loadable type: what the verifier is told, and the type's operations.
struct bpf_prog_type {
  const struct bpf_verifier_ops *verifier;
  const struct bpf_prog_ops *ops;
};

inline constexpr u32 PROG_TYPE_MAX = 30;
// Indexed by program type; null: the type cannot be loaded (-EINVAL).
extern const struct bpf_prog_type *const bpf_prog_types[PROG_TYPE_MAX + 1];

// ---- the program object -----------------------------------------------------------------------

// The program behind a descriptor with a new reference: -EBADF for a
// closed descriptor, -EINVAL for one that is not a program (error pointers).
struct bpf_prog *bpf_prog_by_fd(int fd);
// As bpf_prog_by_fd, and -EINVAL for another type or for a program loaded
// for a device when attach_drv is false.
struct bpf_prog *bpf_prog_get_type_dev(int fd, u32 type, bool attach_drv);
// A "bpf-prog" descriptor (read-write, close-on-exec) that takes over the caller's reference.
int bpf_prog_open_fd(struct bpf_prog *prog);
// The program of a "bpf-prog" file, or null for another file.
struct bpf_prog *bpf_prog_of_file(const struct file *file);
// The program's run count and total run time, read together.
void bpf_prog_read_stats(const struct bpf_prog *prog, u64 *run_cnt, u64 *run_time_ns);
// Makes the program visible under an id, cyclic in [1, 0x7fffffff]: 0 or an error.
int bpf_prog_alloc_id(struct bpf_prog *prog);
void bpf_prog_remove_id(struct bpf_prog *prog);
struct bpf_prog *bpf_prog_inc_not_zero(struct bpf_prog *prog);
// The live program with the smallest id at or above *id (stored there), with a new reference; or null.
struct bpf_prog *bpf_prog_next_live(u32 *id);
// The loading user's locked-memory pages (a null user is not charged).
int bpf_prog_charge_pages(struct user_struct *user, u32 pages);
void bpf_prog_uncharge_pages(struct user_struct *user, u32 pages);

// ---- program arrays and list arrays -----------------------------------------------------------

// Whether prog may sit in (or tail-call through) the program array: the
// first program gives the array its type and kind of execution.
bool bpf_tail_call_map_accepts(struct bpf_map *map, const struct bpf_prog *prog);

struct bpf_prog_list_item {
  struct bpf_prog *prog;
  void *storage[2];
};
static_assert(sizeof(struct bpf_prog_list_item) == 12);

struct bpf_prog_list_array {
  struct rcu_entry rcu;
  struct bpf_prog_list_item items[];
};
static_assert(__builtin_offsetof(bpf_prog_list_array, items) == 8);

// The shared array of no programs: allocating none returns it, freeing it does nothing.
extern struct bpf_prog_list_array *const bpf_prog_list_array_empty;
extern struct bpf_prog bpf_placeholder_prog;

struct bpf_prog_list_array *bpf_prog_list_array_alloc(u32 count, gfp_t flags);
void bpf_prog_list_array_free(struct bpf_prog_list_array *array);
int bpf_prog_list_array_length(const struct bpf_prog_list_array *array);
bool bpf_prog_list_array_is_empty(const struct bpf_prog_list_array *array);
int bpf_prog_list_array_ids_to_user(const struct bpf_prog_list_array *array, u32 __user *ids, u32 count);
void bpf_prog_list_array_clear_prog(struct bpf_prog_list_array *array, struct bpf_prog *prog);
int bpf_prog_list_array_clear_at(struct bpf_prog_list_array *array, int index);
int bpf_prog_list_array_set_at(struct bpf_prog_list_array *array, int index, struct bpf_prog *prog);
int bpf_prog_list_array_rebuild(struct bpf_prog_list_array *old, struct bpf_prog *exclude, struct bpf_prog *include,
                                struct bpf_prog_list_array **out);
int bpf_prog_list_array_ids(const struct bpf_prog_list_array *array, u32 *ids, u32 request, u32 *count);

// Drops the program's map references, telling each map kind first.
void bpf_prog_release_used_maps(struct bpf_prog_aux *aux, struct bpf_map **maps, u32 count);
