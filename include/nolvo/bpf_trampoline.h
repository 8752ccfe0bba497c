// Trampolines (tracing and extension programs attached to a function) and
// dispatchers (the programs one hot call site may call directly).  Both keep
// their programs and an image page; the architecture steps that would build
// the images and patch the call sites refuse on this system.
#pragma once

#include "nolvo/filter.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/refcount.h"
#include "nolvo/rcupdate.h"
#include "nolvo/workqueue.h"

struct btf_type;

// The shape of a traced function as a trampoline needs it.
inline constexpr unsigned int BPF_FUNC_MODEL_MAX_ARGS = 11;
struct btf_func_model {
  u8 ret_size;                       // bytes; 0 for void
  u8 nr_args;
  u8 arg_size[BPF_FUNC_MODEL_MAX_ARGS];
};

// What resolving an attach target found.
struct attach_target {
  struct btf_func_model model;
  unsigned long address;
  const char *name;
  const struct btf_type *target_proto;  // the function prototype, or null
};

enum bpf_tramp_kind : int { TRAMP_FENTRY, TRAMP_FEXIT, TRAMP_MODIFY_RETURN, TRAMP_KINDS, TRAMP_REPLACE };
inline constexpr int BPF_MAX_TRAMP_PROGS = 40;

struct bpf_trampoline_image {
  void *image;
  struct bpf_symbol sym;
  atomic_t users;                    // callers currently inside the image
  struct rcu_entry rcu;
  struct work_item work;
  void *ip_after_call, *ip_epilogue; // filled by an image builder; never set here
};

struct bpf_trampoline {
  struct hlist_node hlist;
  u64 key;
  refcount_t refs;
  struct mutex mutex;                // "&tr->mutex": guards the rest
  struct btf_func_model model;
  void *func_addr;
  bool managed;
  struct bpf_prog *extension_prog;
  struct list_head progs[TRAMP_KINDS];
  int counts[TRAMP_KINDS];
  struct bpf_trampoline_image *cur_image;
  u64 selector;
};

// The trampoline for key with a new reference, made when absent; null when memory is short.
struct bpf_trampoline *bpf_tramp_acquire(u64 key, const struct attach_target *tgt);
void bpf_tramp_release(struct bpf_trampoline *tr);
int bpf_tramp_add_prog(struct bpf_prog *prog, struct bpf_trampoline *tr);
int bpf_tramp_remove_prog(struct bpf_prog *prog, struct bpf_trampoline *tr);
enum bpf_tramp_kind bpf_tramp_kind_of(const struct bpf_prog *prog);
// A freed program leaves its trampoline's list (or stops replacing its target) and drops the reference.
void bpf_tramp_prog_freed(struct bpf_prog *prog);

// Architecture steps; this system has none and answers -ENOTSUPP.
int bpf_arch_prepare_trampoline(struct bpf_trampoline_image *im, void *image, void *image_end,
                                const struct btf_func_model *model, u32 flags, struct bpf_prog **progs,
                                const int *counts, void *orig_call);
int bpf_arch_prepare_dispatcher(void *image, const u64 *funcs, int num_funcs);
int bpf_arch_patch_text(void *ip, int kind, void *old_addr, void *new_addr);
inline constexpr int BPF_PATCH_CALL = 0, BPF_PATCH_JUMP = 1;

// One executable page marked to reset its permissions when freed, or null.
void *bpf_exec_page_alloc(void);
void bpf_image_symbol_add(void *image, struct bpf_symbol *sym);
void bpf_image_symbol_remove(struct bpf_symbol *sym);

// Steps an image calls around each program: start time (0 without statistics) and the run count.
u64 bpf_tramp_prog_enter(struct bpf_prog *prog);
void bpf_tramp_prog_exit(struct bpf_prog *prog, u64 start);
u64 bpf_tramp_prog_enter_sleepable(struct bpf_prog *prog);
void bpf_tramp_prog_exit_sleepable(struct bpf_prog *prog, u64 start);
void bpf_tramp_enter(struct bpf_trampoline_image *im);
void bpf_tramp_exit(struct bpf_trampoline_image *im);

// A tracing link of the program to its prepared trampoline, or (extensions) to the
// function btf_id of the program target_fd: the link descriptor or an error.
long bpf_tracing_attach(struct bpf_prog *prog, u32 target_fd, u32 btf_id);

// ---- dispatchers ----

inline constexpr int BPF_DISPATCHER_MAX = 48;
struct bpf_dispatcher_slot {
  struct bpf_prog *prog;
  u32 users;
};
struct bpf_dispatcher {
  struct mutex mutex;
  void *func;                        // the call site
  const char *name;                  // the image's symbol
  struct bpf_dispatcher_slot progs[BPF_DISPATCHER_MAX];
  int num_progs;
  void *image;                       // one page, made at the first change
  u32 image_off;                     // 0 or 2048: the live half
  struct bpf_symbol ksym;
};
extern struct bpf_dispatcher bpf_dispatcher_xdp;
// Replaces old by new in the set; either may be null.
void bpf_dispatcher_swap_prog(struct bpf_dispatcher *d, struct bpf_prog *from, struct bpf_prog *to);
