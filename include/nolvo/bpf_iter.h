// BPF iterators: a program attached to a named target (a kernel
// collection) through an iterator link; each file opened from the link
// walks the collection and runs the program once per object, and once more
// with no object at the end, into a sequential file that user space reads.
#pragma once

#include "nolvo/bpf_map.h"
#include "nolvo/filter.h"
#include "nolvo/seq_file.h"

// What a target's attach operation is given and keeps for the link.
struct bpf_iter_aux_info {
  struct bpf_map *map;  // the map of a map-element link (a user reference)
};

// The iterator information record of the link-create attributes.
struct bpf_iter_link_info {
  u32 map_fd;
};
static_assert(sizeof(struct bpf_iter_link_info) == 4, "user ABI record");

// A context slot the program may see as something other than a number.
struct bpf_iter_ctx_arg {
  u32 offset;    // byte offset in the context
  u32 reg_type;  // the register type a load from it gives
  u32 btf_id;
};

// How a file of the target walks its collection.
struct bpf_iter_seq_info {
  const struct seq_ops *seq_ops;
  int (*init_seq_private)(void *priv, struct bpf_iter_aux_info *aux);  // optional
  void (*fini_seq_private)(void *priv);                                 // optional
  u32 seq_priv_size;
};

inline constexpr u32 BPF_ITER_CTX_ARG_MAX = 2;

struct bpf_iter_target_info {
  const char *target;
  int (*attach_target)(struct bpf_prog *prog, const struct bpf_iter_link_info *linfo, struct bpf_iter_aux_info *aux);
  void (*detach_target)(struct bpf_iter_aux_info *aux);
  void (*show_fdinfo)(const struct bpf_iter_aux_info *aux, struct seq_file *seq);
  int (*fill_link_info)(const struct bpf_iter_aux_info *aux, void *kind_area);
  u32 ctx_arg_info_size;
  struct bpf_iter_ctx_arg ctx_arg_info[BPF_ITER_CTX_ARG_MAX];
  const struct bpf_iter_seq_info *seq_info;  // null: the map kind supplies it
};

// Context slot 0 of every iterator program points here.
struct bpf_iter_meta {
  union {
    struct seq_file *seq;
    u64 seq_slot;
  };
  u64 session_id;
  u64 seq_num;
};
static_assert(sizeof(struct bpf_iter_meta) == 24, "program context");

// An 8-byte context slot holding a pointer (high half zero).
static inline u64 bpf_iter_slot(const void *p) { return (u64)(unsigned long)p; }

// The iterator link kind's area in the link information record.
struct bpf_iter_link_kind_info {
  u64 target_name;
  u32 target_name_len;
  u32 map_id;
};
static_assert(sizeof(struct bpf_iter_link_kind_info) == 16, "user ABI record");

// The attach function name prefix of iterator programs.
inline constexpr char BPF_ITER_FUNC_PREFIX[] = "bpf_iter_";
// The expected attach type of iterator programs.
inline constexpr u32 BPF_TRACE_ITER = 28;

int bpf_iter_register_target(const struct bpf_iter_target_info *info);
void bpf_iter_unregister_target(const struct bpf_iter_target_info *info);
// Whether an iterator program's attach name names a registered target; a
// match caches the program's attach BTF id and gives it the target's context arguments.
bool bpf_iter_prog_matches_target(struct bpf_prog *prog);
bool bpf_link_is_iter(const struct bpf_link *link);
// The link-create attributes and the program (whose reference the link
// takes on success): a link descriptor or an error.
int bpf_iter_attach_link(const union bpf_call_attr *attr, struct bpf_prog *prog);
// A new "bpf_iter" descriptor reading the link's iteration.
int bpf_iter_open_file(struct bpf_link *link);
// The iterator file operations, for pinned iterator links.
extern const struct file_ops bpf_iter_fops;
// The program of meta->seq's iteration with the session id and sequence
// number filled in; null for another file, or at stop time after the final call.
struct bpf_prog *bpf_iter_prog_for_seq(struct bpf_iter_meta *meta, bool in_stop);
// 0 when the program returned 0, else -EAGAIN.
int bpf_iter_prog_run(struct bpf_prog *prog, void *ctx);
// Runs the program of seq's iteration, if any, on ctx, whose first slot it
// fills with the iteration's metadata (the rest are the target's); 0 when
// there is no program (another file, or the final call already made).
int bpf_iter_seq_run(struct seq_file *seq, u64 *ctx, bool in_stop);
// The target's private data of an iteration (the file's private pointer) for the seq_ops.
static inline void *bpf_iter_seq_private(struct seq_file *seq) { return seq->private_data; }
// Shows one element of a map-element iteration: the context (metadata, map,
// key, value; null key and value for the final call at stop time).
int bpf_iter_map_elem_show(struct seq_file *seq, struct bpf_map *map, void *key, void *value, bool in_stop);
