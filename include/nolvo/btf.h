// BTF: the type descriptions user space hands in beside programs and maps,
// their checking passes, the reference-counted objects and the type queries.
#pragma once
#include "nolvo/atomic.h"
#include "nolvo/compiler.h"
#include "nolvo/uaccess.h"
#include "nolvo/refcount.h"
#include "nolvo/rcupdate.h"
#include "nolvo/types.h"

struct verify_log;

inline constexpr u16 BTF_MAGIC = 0xeb9f;
inline constexpr u8 BTF_VERSION = 1;
inline constexpr u32 BTF_MAX_SIZE = 16 * 1024 * 1024;
inline constexpr u32 BTF_MAX_TYPE = 0xfffff;
inline constexpr u32 BTF_MAX_NAME_OFFSET = 0xffffff;
inline constexpr u32 BTF_MAX_VLEN = 0xffff;
inline constexpr u32 BTF_NAME_MAX = 128;
inline constexpr u32 BTF_INT_BITS_MAX = 128;
inline constexpr u32 BTF_RESOLVE_DEPTH = 32;
inline constexpr u32 BTF_TYPE_SLOTS_MAX = 1048575;

struct btf_header {
  u16 magic;
  u8 version, flags;
  u32 hdr_len, type_off, type_len, str_off, str_len;
};
static_assert(sizeof(btf_header) == 24, "blob layout");

struct btf_type {
  u32 name_off;
  u32 info;  // vlen 0-15, kind 24-27, kind_flag 31
  u32 size_or_type;
};
static_assert(sizeof(btf_type) == 12, "blob layout");

enum btf_kind : u8 {
  BTF_KIND_UNKN, BTF_KIND_INT, BTF_KIND_PTR, BTF_KIND_ARRAY, BTF_KIND_STRUCT, BTF_KIND_UNION, BTF_KIND_ENUM,
  BTF_KIND_FWD, BTF_KIND_TYPEDEF, BTF_KIND_VOLATILE, BTF_KIND_CONST, BTF_KIND_RESTRICT, BTF_KIND_FUNC,
  BTF_KIND_FUNC_PROTO, BTF_KIND_VAR, BTF_KIND_DATASEC, BTF_KIND_COUNT
};

struct btf_array { u32 type, index_type, nelems; };
struct btf_member { u32 name_off, type, offset; };
struct btf_enum { u32 name_off; s32 val; };
struct btf_param { u32 name_off, type; };
struct btf_var { u32 linkage; };
struct btf_var_secinfo { u32 type, offset, size; };
static_assert(sizeof(btf_array) == 12 && sizeof(btf_member) == 12 && sizeof(btf_enum) == 8 &&
              sizeof(btf_param) == 8 && sizeof(btf_var_secinfo) == 12, "blob layout");

constexpr u32 btf_info_kind(u32 info) { return (info >> 24) & 0xf; }
constexpr u32 btf_info_vlen(u32 info) { return info & 0xffff; }
constexpr bool btf_info_kflag(u32 info) { return info >> 31; }
constexpr u32 btf_int_encoding(u32 v) { return (v >> 24) & 0xf; }
constexpr u32 btf_int_offset(u32 v) { return (v >> 16) & 0xff; }
constexpr u32 btf_int_bits(u32 v) { return v & 0xff; }
inline u32 btf_kind(const btf_type *t) { return btf_info_kind(t->info); }
inline u32 btf_vlen(const btf_type *t) { return btf_info_vlen(t->info); }
inline bool btf_kflag(const btf_type *t) { return btf_info_kflag(t->info); }
inline u32 btf_int_data(const btf_type *t) { return *(const u32 *)(t + 1); }
inline const btf_array *btf_array_of(const btf_type *t) { return (const btf_array *)(t + 1); }
inline const btf_member *btf_members(const btf_type *t) { return (const btf_member *)(t + 1); }
inline const btf_enum *btf_enums(const btf_type *t) { return (const btf_enum *)(t + 1); }
inline const btf_param *btf_params(const btf_type *t) { return (const btf_param *)(t + 1); }
inline const btf_var_secinfo *btf_secinfos(const btf_type *t) { return (const btf_var_secinfo *)(t + 1); }
inline u32 btf_member_bit_offset(const btf_type *s, const btf_member *m) {
  return btf_kflag(s) ? m->offset & 0xffffff : m->offset;
}
inline u32 btf_member_bitfield_size(const btf_type *s, const btf_member *m) {
  return btf_kflag(s) ? m->offset >> 24 : 0;
}

struct btf {
  void *data;
  const btf_type **types;
  u32 *resolved_ids;
  u32 *resolved_sizes;
  const char *strings;
  void *nohdr_data;
  struct btf_header hdr;
  u32 nr_types, types_size;
  u32 data_size;
  refcount_t refcnt;
  u32 id;
  struct rcu_entry rcu;
};

// Load attributes of the bpf() BTF load command.
struct bpf_attr_btf_load {
  u64 btf, btf_log_buf;
  u32 btf_size, btf_log_size, btf_log_level;
};
static_assert(sizeof(bpf_attr_btf_load) == 28 && __builtin_offsetof(bpf_attr_btf_load, btf_log_level) == 24);

struct bpf_btf_info {
  u64 btf;
  u32 btf_size, id;
};
static_assert(sizeof(bpf_btf_info) == 16, "user ABI record");

union bpf_call_attr;
struct idr;
extern struct idr btf_idr;  // ids of all published objects
struct file_ops;
extern const struct file_ops btf_fops;

// Checks a blob already copied to kernel memory, writing complaints into
// `log` (which may be null); on success returns the unpublished object
// (count 1, no id), else an error pointer.  Takes ownership of `data`.
struct btf *btf_parse(void *data, u32 size, struct verify_log *log);
void btf_free(struct btf *btf);

long bpf_cmd_btf_load(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_btf_fd_by_id(union bpf_call_attr *attr, void __user *uattr);
long bpf_cmd_btf_next_id(union bpf_call_attr *attr, void __user *uattr);
int btf_new_fd(struct btf *btf);
struct btf *btf_get_by_fd(int fd);
int btf_get_fd_by_id(u32 id);
int btf_get_info(struct btf *btf, union bpf_call_attr *attr, void __user *uattr, u64 info_addr, u32 info_len);
void btf_put(struct btf *btf);
u32 btf_obj_id(const struct btf *btf);
int btf_publish(struct btf *btf);  // assigns the id

const btf_type *btf_type_at(const struct btf *btf, u32 id);
const char *btf_string_at(const struct btf *btf, u32 off);
const char *btf_name_of(const struct btf *btf, u32 off);  // "(anon)", "(invalid-name-offset)" or the name
int btf_find_named_type(const struct btf *btf, const char *name, u32 kind);
const btf_type *btf_strip_modifiers(const struct btf *btf, u32 id, u32 *res_id);
const btf_type *btf_pointee(const struct btf *btf, u32 id, u32 *res_id);
const btf_type *btf_pointee_func_proto(const struct btf *btf, u32 id);
bool btf_is_void(const btf_type *t);
// The printed kind name ("INT", "PTR", ...) of a type.
const char *btf_kind_name(const btf_type *t);

struct seq_file;
// Writes one value of type `id` (a valid id of the object) compactly into the file.
void btf_show_value(const struct btf *btf, u32 id, const void *data, struct seq_file *m);

// Function linkage of a FUNC type (its vlen field).
inline constexpr u32 BTF_FUNC_STATIC = 0, BTF_FUNC_GLOBAL = 1;
// The size of a scalar type after modifiers: 4 for a PTR, `size` for an INT
// or ENUM; else -EINVAL with the offending type in *bad (void for a bad id).
int btf_scalar_type_size(const struct btf *btf, u32 id, const btf_type **bad);
struct btf_func_model;
struct bpf_func_info;
struct bpf_prog;
// The shape of a function for a trampoline; the default shape without a prototype. 0 or -EINVAL.
int btf_make_func_model(struct verify_log *log, const struct btf *btf, const btf_type *proto, const char *name,
                        struct btf_func_model *model);
// Whether an extension's function has the shape of the target's function: 0, -EINVAL or -EFAULT.
int btf_check_extension_match(struct verify_log *log, const struct bpf_prog *prog, const struct btf *target_btf,
                              const struct bpf_func_info *target_info);

struct verify_env;
struct tracked_reg;
// The context record type behind a pointer argument: never known here.
const btf_type *btf_prog_ctx_type(struct verify_log *log, const struct btf *btf, const btf_type *t, u32 prog_type,
                                  int arg);
// Whether R1-R5 match subprogram s's prototype: 0, -EINVAL or -EFAULT.
int btf_check_subprog_call(struct verify_env *env, int subprog, struct tracked_reg *regs);
// Sets the starting types of R1-R5 of global function s: 0, -EINVAL or -EFAULT.
int btf_prepare_global_func(struct verify_env *env, int subprog, struct tracked_reg *regs);
int btf_spin_lock_offset(const struct btf *btf, const btf_type *t);
bool btf_member_is_plain_int(const struct btf *btf, const btf_type *s, const btf_member *m, u32 off, u32 size);
bool btf_id_set_has(const u32 *set, u32 id);
const btf_type *btf_sized_type(const struct btf *btf, u32 *id, u32 *size);
const btf_type *btf_total_size(const struct btf *btf, const btf_type *t, u32 *size, const btf_type **elem_type,
                               u32 *elem_id, u32 *total_nelems, u32 *mod_id);
bool btf_int_is_regular(const btf_type *t);
