// BPF maps and links: the attribute record of the bpf() call, the map record
// every map kind embeds first, the kind operations table, the link record,
// and the object core's references, ids, descriptors and memory charges.
#pragma once

#include "nolvo/atomic64.h"
#include "nolvo/mutex.h"
#include "nolvo/types.h"
#include "nolvo/workqueue.h"

#ifndef __user
#define __user
#endif

struct file;
struct seq_file;
struct poll_table;
struct vm_area_struct;
struct user_struct;
struct btf;
struct bpf_prog;
struct bpf_prog_aux;
struct bpf_insn;

// ---- the attribute record ---------------------------------------------------------------------

inline constexpr unsigned int BPF_ATTR_SIZE = 120;
inline constexpr unsigned int BPF_ATTR_MAX_USER = 4096;

struct bpf_attr_map_create {
  u32 map_type, key_size, value_size, max_entries, map_flags, inner_fd, numa_node;
  char name[16];
  u32 ifindex, btf_fd, key_type_id, value_type_id, kernel_value_type_id;
};
static_assert(__builtin_offsetof(bpf_attr_map_create, name) == 28 && sizeof(bpf_attr_map_create) == 64);

struct bpf_attr_map_elem {
  u32 map_fd, pad;
  u64 key, value;  // value is next_key for the next-key command
  u64 flags;
};
static_assert(__builtin_offsetof(bpf_attr_map_elem, flags) == 24 && sizeof(bpf_attr_map_elem) == 32);

struct bpf_attr_map_batch {
  u64 in_batch, out_batch, keys, values;
  u32 count, map_fd;
  u64 elem_flags, flags;
} __attribute__((packed, aligned(4)));
static_assert(__builtin_offsetof(bpf_attr_map_batch, count) == 32 &&
              __builtin_offsetof(bpf_attr_map_batch, elem_flags) == 40 && sizeof(bpf_attr_map_batch) == 56);

struct bpf_attr_ids {
  u32 start_id, next_id, open_flags;
};
static_assert(sizeof(bpf_attr_ids) == 12);

union bpf_call_attr {
  u8 raw[BPF_ATTR_SIZE];
  bpf_attr_map_create create;
  bpf_attr_map_elem elem;
  bpf_attr_map_batch batch;
  bpf_attr_ids ids;
  u32 words[BPF_ATTR_SIZE / 4];
};
static_assert(sizeof(bpf_call_attr) == BPF_ATTR_SIZE, "user ABI record");

// Command numbers of the bpf() call.
enum bpf_cmd : int {
  CMD_MAP_CREATE = 0, CMD_MAP_LOOKUP, CMD_MAP_UPDATE, CMD_MAP_DELETE, CMD_MAP_NEXT_KEY, CMD_PROG_LOAD,
  CMD_OBJ_PIN, CMD_OBJ_GET, CMD_PROG_ATTACH, CMD_PROG_DETACH, CMD_PROG_TEST_RUN, CMD_PROG_NEXT_ID,
  CMD_MAP_NEXT_ID, CMD_PROG_FD_BY_ID, CMD_MAP_FD_BY_ID, CMD_OBJ_INFO, CMD_PROG_QUERY, CMD_RAW_TP_OPEN,
  CMD_BTF_LOAD, CMD_BTF_FD_BY_ID, CMD_TASK_FD_QUERY, CMD_MAP_LOOKUP_DELETE, CMD_MAP_FREEZE, CMD_BTF_NEXT_ID,
  CMD_MAP_LOOKUP_BATCH, CMD_MAP_LOOKUP_DELETE_BATCH, CMD_MAP_UPDATE_BATCH, CMD_MAP_DELETE_BATCH,
  CMD_LINK_CREATE, CMD_LINK_UPDATE, CMD_LINK_FD_BY_ID, CMD_LINK_NEXT_ID, CMD_ENABLE_STATS, CMD_ITER_CREATE,
  CMD_LINK_DETACH, CMD_PROG_BIND_MAP, CMD_COUNT
};

// A command handler: the kernel copy and the user record's address.
typedef long (*bpf_cmd_fn)(union bpf_call_attr *attr, void __user *uattr);

// ---- maps -------------------------------------------------------------------------------------

inline constexpr u32 MAP_TYPE_MAX = 27;
enum : u32 {
  MAP_HASH = 1, MAP_ARRAY = 2, MAP_PROG_ARRAY = 3, MAP_PERF_EVENT_ARRAY = 4, MAP_PERCPU_HASH = 5,
  MAP_PERCPU_ARRAY = 6, MAP_STACK_TRACE = 7, MAP_CGROUP_ARRAY = 8, MAP_LRU_HASH = 9, MAP_LRU_PERCPU_HASH = 10,
  MAP_LPM_TRIE = 11, MAP_ARRAY_OF_MAPS = 12, MAP_HASH_OF_MAPS = 13, MAP_DEVMAP = 14, MAP_CPUMAP = 16,
  MAP_REUSEPORT_ARRAY = 20, MAP_PERCPU_CGROUP_STORAGE = 21, MAP_SK_STORAGE = 24, MAP_DEVMAP_HASH = 25,
  MAP_QUEUE = 22, MAP_STACK = 23, MAP_STRUCT_OPS = 26, MAP_RINGBUF = 27,
};

// Creation flags.
enum : u32 {
  MAP_F_NO_PREALLOC = 0x1, MAP_F_NO_COMMON_LRU = 0x2, MAP_F_NUMA_NODE = 0x4, MAP_F_USER_READ_ONLY = 0x8,
  MAP_F_USER_WRITE_ONLY = 0x10, MAP_F_STACK_BUILD_ID = 0x20, MAP_F_ZERO_SEED = 0x40, MAP_F_PROG_READ_ONLY = 0x80,
  MAP_F_PROG_WRITE_ONLY = 0x100, MAP_F_CLONE = 0x200, MAP_F_MMAPABLE = 0x400, MAP_F_PRESERVE_ELEMS = 0x800,
  MAP_F_INNER_MAP = 0x1000,
};
inline constexpr u32 MAP_F_USER_ACCESS = MAP_F_USER_READ_ONLY | MAP_F_USER_WRITE_ONLY;

// Element-update flags.
enum : u64 { UPDATE_ANY = 0, UPDATE_NOEXIST = 1, UPDATE_EXIST = 2, UPDATE_LOCK = 4 };

struct bpf_map_charge {
  u32 pages;
  struct user_struct *user;
};

struct bpf_map;
struct bpf_map_kind_ops;

struct bpf_map {
  const struct bpf_map_kind_ops *ops;
  struct bpf_map *inner_meta;
  u32 map_type, key_size, value_size, max_entries, map_flags;
  s32 spin_lock_off;
  u32 id;
  s32 numa_node;
  u32 key_btf_id, value_btf_id;
  struct btf *btf;
  struct bpf_map_charge charge;
  char name[16];
  u32 kernel_value_btf_id;
  bool spec_bypass;
  bool frozen;
  // The counts start a new cache line, apart from the read-mostly fields.
  alignas(64) atomic64_t refs;
  atomic64_t user_refs;
  struct work_item free_work;
  struct mutex freeze_mutex;
  atomic64_t writable_mmaps;
};
static_assert(__builtin_offsetof(bpf_map, ops) == 0 && __builtin_offsetof(bpf_map, refs) % 64 == 0);

// The mask that keeps an index inside an array map's slots.
u32 bpf_array_index_mask(const struct bpf_map *map);

// The kind's operations; a null slot makes the generic caller refuse.
struct bpf_map_kind_ops {
  int (*map_alloc_check)(union bpf_call_attr *attr);                                         // 0
  struct bpf_map *(*map_alloc)(union bpf_call_attr *attr);                                   // 1
  void (*map_release)(struct bpf_map *map, struct file *file);                               // 2
  void (*map_free)(struct bpf_map *map);                                                     // 3
  int (*map_get_next_key)(struct bpf_map *map, void *key, void *next_key);                   // 4
  void (*map_release_uref)(struct bpf_map *map);                                             // 5
  void *(*map_lookup_elem_sys_only)(struct bpf_map *map, void *key);                         // 6
  int (*map_lookup_batch)(struct bpf_map *map, union bpf_call_attr *attr, void __user *uattr);  // 7
  int (*map_lookup_and_delete_batch)(struct bpf_map *map, union bpf_call_attr *attr, void __user *uattr);
  int (*map_update_batch)(struct bpf_map *map, union bpf_call_attr *attr, void __user *uattr);  // 9
  int (*map_delete_batch)(struct bpf_map *map, union bpf_call_attr *attr, void __user *uattr);  // 10
  void *(*map_lookup_elem)(struct bpf_map *map, void *key);                                  // 11
  int (*map_update_elem)(struct bpf_map *map, void *key, void *value, u64 flags);            // 12
  int (*map_delete_elem)(struct bpf_map *map, void *key);                                    // 13
  int (*map_push_elem)(struct bpf_map *map, void *value, u64 flags);                         // 14
  int (*map_pop_elem)(struct bpf_map *map, void *value);                                     // 15
  int (*map_peek_elem)(struct bpf_map *map, void *value);                                    // 16
  void *(*map_fd_get_ptr)(struct bpf_map *map, struct file *map_file, int fd);               // 17
  void (*map_fd_put_ptr)(void *ptr);                                                         // 18
  int (*map_gen_lookup)(struct bpf_map *map, struct bpf_insn *insn_buf);                     // 19
  u32 (*map_fd_sys_lookup_elem)(void *ptr);                                                  // 20
  void (*map_seq_show_elem)(struct bpf_map *map, void *key, struct seq_file *m);             // 21
  int (*map_check_btf)(const struct bpf_map *map, const struct btf *btf, const void *key_type,
                       const void *value_type);                                              // 22
  int (*map_poke_add)(struct bpf_map *map, struct bpf_prog_aux *aux);                        // 23
  void (*map_poke_remove)(struct bpf_map *map, struct bpf_prog_aux *aux);                    // 24
  void (*map_poke_update)(struct bpf_map *map, u32 key, struct bpf_prog *old_prog, struct bpf_prog *new_prog);
  int (*map_direct_value_addr)(const struct bpf_map *map, u64 *imm, u32 off);                // 26
  int (*map_direct_value_meta)(const struct bpf_map *map, u64 imm, u32 *off);                // 27
  int (*map_mmap)(struct bpf_map *map, struct vm_area_struct *vma);                          // 28
  unsigned int (*map_poll)(struct bpf_map *map, struct file *file, struct poll_table *pt);   // 29
  int (*map_storage_charge)(struct bpf_map *map, void *owner, u32 size);                     // 30
  void (*map_storage_uncharge)(struct bpf_map *map, void *owner, u32 size);                  // 31
  void **(*map_owner_storage)(void *owner);                                                  // 32
  bool (*map_inner_compatible)(const struct bpf_map *meta, const struct bpf_map *map);       // 33
  const char *map_btf_name;                                                                  // 34
  u32 *map_btf_id;                                                                           // 35
  const void *iter_seq_info;                                                                 // 36
};
static_assert(__builtin_offsetof(bpf_map_kind_ops, map_btf_name) == 34 * sizeof(void *) &&
              sizeof(bpf_map_kind_ops) == 37 * sizeof(void *));

// The kind table, indexed by map type (null: no kind).
extern const struct bpf_map_kind_ops *const bpf_map_kinds[MAP_TYPE_MAX + 1];

// Kind operation tables.
extern const struct bpf_map_kind_ops array_map_ops, percpu_array_map_ops;
extern const struct bpf_map_kind_ops prog_array_map_ops, perf_event_array_map_ops, cgroup_array_map_ops,
    array_of_maps_map_ops;
extern const struct bpf_map_kind_ops htab_map_ops, htab_percpu_map_ops, htab_lru_map_ops, htab_lru_percpu_map_ops;
extern const struct bpf_map_kind_ops trie_map_ops, queue_map_ops, stack_map_ops, ringbuf_map_ops, stack_trace_map_ops;
extern const struct bpf_map_kind_ops dev_map_ops, dev_map_hash_ops, cpu_map_ops, reuseport_array_ops,
    sk_storage_map_ops;

// The bpf() lookup and update of the reuse-port socket array: the stored
// socket's cookie (8-byte values only), and a store by socket descriptor.
int reuseport_array_lookup_cookie(struct bpf_map *map, void *key, u64 *value);
int reuseport_array_update_fd(struct bpf_map *map, void *key, void *value, u64 flags);

// The XDP redirect path's side of the device and CPU maps.  `value` is the
// stored value a lookup of the map returned (the redirect target).
struct net_device;
struct skbuff;
struct xdp_run_buf;
bool devmap_can_have_prog(const struct bpf_map *map);
struct net_device *devmap_entry_device(void *value);
int devmap_xdp_enqueue(struct net_device *dev, struct xdp_run_buf *xdp, struct net_device *dev_rx);
int devmap_enqueue(void *value, struct xdp_run_buf *xdp, struct net_device *dev_rx);
int devmap_generic_redirect(void *value, struct skbuff *skb, struct bpf_prog *prog);
void devmap_flush(void);
bool cpumap_can_have_prog(const struct bpf_map *map);
int cpumap_enqueue(void *value, struct xdp_run_buf *xdp, struct net_device *dev_rx);
void cpumap_flush(void);

// Object core: references.
void bpf_map_inc(struct bpf_map *map);
void bpf_map_inc_with_uref(struct bpf_map *map);
struct bpf_map *bpf_map_inc_not_zero(struct bpf_map *map);
void bpf_map_put(struct bpf_map *map);
void bpf_map_drop_user_ref(struct bpf_map *map);
struct bpf_map *bpf_map_by_fd(int fd);
struct bpf_map *bpf_map_by_fd_with_uref(int fd);
// The map of an open file without a new reference; -EINVAL (file released) for another file.
struct bpf_map *bpf_map_from_file(struct file *file);
int bpf_map_open_fd(struct bpf_map *map, unsigned int open_flags);
struct bpf_map *bpf_map_next_live(u32 *id);
bool bpf_map_has_writers(const struct bpf_map *map);
// Makes the map visible: its id (cyclic in [1, 0x7fffffff]); 0 or an error.
int bpf_map_alloc_id(struct bpf_map *map);
// Hides the map from id lookups (idempotent).
void bpf_map_remove_id(struct bpf_map *map);
// Whether the descriptor may read or write (a frozen map is never writable).
bool bpf_map_file_readable(const struct file *file);
bool bpf_map_file_writable(const struct file *file);
// The map of a "bpf-map" file, or null for another file.
struct bpf_map *bpf_map_of_file(const struct file *file);

// Object core: memory and charges.
void *bpf_map_mem_alloc(u64 size, int numa_node);
void *bpf_map_mem_alloc_mmapable(u64 size, int numa_node);
void bpf_map_mem_free(void *area);
void bpf_map_fill_from_attr(struct bpf_map *map, const union bpf_call_attr *attr);
int bpf_map_charge_start(struct bpf_map_charge *charge, u64 bytes);
void bpf_map_charge_end(struct bpf_map_charge *charge);
void bpf_map_charge_transfer(struct bpf_map_charge *dst, struct bpf_map_charge *src);
// A zeroed map record of `size` bytes starting with its struct bpf_map, filled from attr and charged 4 bytes a
// slot, and in *table a zeroed table of `slots` pointers; or an error pointer with nothing held.
struct bpf_map *bpf_map_alloc_with_table(union bpf_call_attr *attr, size_t size, u32 slots, void **table);
int bpf_map_charge_more(struct bpf_map *map, u32 pages);
void bpf_map_charge_less(struct bpf_map *map, u32 pages);
// The shared slot-33 test: equal type, key size, value size and flags.
bool bpf_map_meta_equal(const struct bpf_map *meta, const struct bpf_map *map);

// Names and descriptor modes.
int bpf_object_name_copy(char *dst, const char *src, unsigned int size);
// The open mode (O_RDONLY, O_WRONLY, O_RDWR) of the access bits, or -EINVAL for both.
int bpf_open_flags_from_attr(u32 flags);

// Whether the caller holds CAP_BPF, else CAP_SYS_ADMIN.
bool bpf_capable(void);

// User-side sizes and transfers of the map commands.
u32 bpf_map_user_value_size(const struct bpf_map *map);
int bpf_map_read_value(struct bpf_map *map, void *key, void *value, u64 flags);
int bpf_map_write_value(struct bpf_map *map, struct file *file, void *key, void *value, u64 flags);
int bpf_map_batch_lookup_generic(struct bpf_map *map, union bpf_call_attr *attr, void __user *uattr);
int bpf_map_batch_update_generic(struct bpf_map *map, union bpf_call_attr *attr, void __user *uattr);
int bpf_map_batch_delete_generic(struct bpf_map *map, union bpf_call_attr *attr, void __user *uattr);

// Kind entry points the map commands call for the per-CPU kinds.
int percpu_array_copy_all(struct bpf_map *map, void *key, void *value);
int percpu_array_update_all(struct bpf_map *map, void *key, void *value, u64 flags);
int percpu_hash_copy_all(struct bpf_map *map, void *key, void *value);
int percpu_hash_update_all(struct bpf_map *map, void *key, void *value, u64 flags);
// The bpf() lookup of a stack-trace map: the stack under an id, zero-filled past its frames.
int stack_map_copy(struct bpf_map *map, void *key, void *value);
// The id of an address stack in a stack-trace map (skip in the flags' low byte), entered when new.
int stack_map_store_ips(struct bpf_map *map, const u64 *ips, u32 chain_len, u64 flags);

// The text view of one element (key, ": ", value, newline) through the map's BTF.
void bpf_map_show_elem_btf(struct bpf_map *map, void *key, struct seq_file *m);
// The per-CPU kinds' view: key, ": {", then a "\tcpuN: " line with each CPU's value, then "}".
void bpf_map_show_elem_btf_percpu(struct bpf_map *map, void *key, struct seq_file *m);

// The descriptor arrays (program, perf-event, cgroup arrays and arrays of
// maps): the id in a slot (-ENOTSUPP for kinds without ids, -ENOENT for an
// empty slot or an index past the end), and a store by descriptor.
bool bpf_map_is_fd_array(const struct bpf_map *map);
int fd_array_lookup_id(struct bpf_map *map, void *key, u32 *value);
int fd_array_update(struct bpf_map *map, struct file *map_file, void *key, u32 fd, u64 flags);
void prog_array_owner(const struct bpf_map *map, u32 *type, bool *jited);

// The hash of maps: the stored inner map's id (-ENOTSUPP for kinds without
// ids, -ENOENT for an absent key), and a store by map descriptor.
extern const struct bpf_map_kind_ops htab_of_maps_map_ops;
int fd_hash_lookup_id(struct bpf_map *map, void *key, u32 *value);
int fd_hash_update(struct bpf_map *map, struct file *map_file, void *key, u32 fd, u64 flags);
// What the two map-in-map kinds share: the inner-map template from the
// creation's inner descriptor and its free, the descriptor-to-map slots
// (17, 18, 20), and the slot-22 refusal of any BTF (-ENOTSUPP).
struct bpf_map *bpf_map_meta_alloc(int inner_fd);
void bpf_map_meta_free(struct bpf_map *meta);
void *bpf_map_fd_get_map(struct bpf_map *map, struct file *map_file, int fd);
void bpf_map_fd_put_map(void *ptr);
u32 bpf_map_fd_map_id(void *ptr);
int bpf_map_no_btf(const struct bpf_map *map, const struct btf *btf, const void *key_type, const void *value_type);

// The map commands.
long bpf_cmd_map_create(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_map_lookup(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_map_update(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_map_delete(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_map_next_key(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_map_lookup_delete(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_map_freeze(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_map_batch(int cmd, union bpf_call_attr *attr, void __user *uattr);
// The id commands of maps and links.
long bpf_cmd_map_next_id(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_link_next_id(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_map_fd_by_id(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_link_fd_by_id(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_obj_info(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_prog_next_id(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_prog_fd_by_id(union bpf_call_attr *attr, void __user *uattr);

// The shared rule for user records that grow: -E2BIG above 4096 bytes or
// for a non-zero byte beyond the expected size, -EFAULT when unreadable, else 0.
int bpf_user_tail_is_zero(const void __user *addr, size_t expected, size_t actual);

// ---- links ------------------------------------------------------------------------------------

enum bpf_link_type : u32 {
  LINK_TYPE_UNSPEC = 0, LINK_TYPE_RAW_TRACEPOINT, LINK_TYPE_TRACING, LINK_TYPE_CGROUP, LINK_TYPE_ITER,
  LINK_TYPE_NETNS, LINK_TYPE_XDP, LINK_TYPE_COUNT
};

struct bpf_link;
struct bpf_link_ops {
  void (*release)(struct bpf_link *link);
  void (*dealloc)(struct bpf_link *link);
  int (*detach)(struct bpf_link *link);
  int (*update_prog)(struct bpf_link *link, struct bpf_prog *new_prog, struct bpf_prog *old_prog);
  void (*show_fdinfo)(const struct bpf_link *link, struct seq_file *m);
  int (*fill_link_info)(const struct bpf_link *link, void *info);
};

struct bpf_link {
  atomic64_t refs;
  u32 id;
  u32 link_type;
  const struct bpf_link_ops *ops;
  struct bpf_prog *prog;
  struct work_item free_work;
};

struct bpf_link_reservation {
  struct bpf_link *link;
  struct file *file;
  int fd;
  u32 id;
};

void bpf_link_setup(struct bpf_link *link, u32 type, const struct bpf_link_ops *ops, struct bpf_prog *prog);
int bpf_link_reserve(struct bpf_link *link, struct bpf_link_reservation *res);
int bpf_link_publish(struct bpf_link_reservation *res);
void bpf_link_unreserve(struct bpf_link_reservation *res);
void bpf_link_hold(struct bpf_link *link);
void bpf_link_drop(struct bpf_link *link);
int bpf_link_open_fd(struct bpf_link *link);
struct bpf_link *bpf_link_by_fd(int fd);
struct bpf_link *bpf_link_find_by_id(u32 id);
