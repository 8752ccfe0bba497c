// The BPF verifier: the abstract state of a path (registers, stacks,
// references), the log, the subprogram table and the environment of one
// verification.
#pragma once

#include "nolvo/bpf_helpers.h"
#include "nolvo/filter.h"
#include "nolvo/tnum.h"

struct bpf_map;

enum bpf_reg_type : u32 {
  REG_NOT_INIT = 0, REG_SCALAR, REG_CTX, REG_MAP_PTR, REG_MAP_VALUE, REG_MAP_VALUE_OR_NULL, REG_STACK,
  REG_PKT_META, REG_PKT, REG_PKT_END, REG_FLOW_KEYS, REG_SOCK, REG_SOCK_OR_NULL, REG_SOCK_COMMON,
  REG_SOCK_COMMON_OR_NULL, REG_TCP_SOCK, REG_TCP_SOCK_OR_NULL, REG_TP_BUFFER, REG_XDP_SOCK, REG_BTF_ID,
  REG_BTF_ID_OR_NULL, REG_MEM, REG_MEM_OR_NULL, REG_RDONLY_BUF, REG_RDONLY_BUF_OR_NULL, REG_RDWR_BUF,
  REG_RDWR_BUF_OR_NULL, REG_PERCPU_BTF_ID, REG_TYPE_COUNT,
};
static_assert(REG_TYPE_COUNT == 28);
extern const char *const reg_type_name[REG_TYPE_COUNT];
// Whether a register of this type may still hold null: the pointer types
// a null check has not yet settled.
inline constexpr bool reg_type_may_be_null(enum bpf_reg_type t) {
  switch (t) {
  case REG_MAP_VALUE_OR_NULL: case REG_SOCK_OR_NULL: case REG_SOCK_COMMON_OR_NULL: case REG_TCP_SOCK_OR_NULL:
  case REG_BTF_ID_OR_NULL: case REG_MEM_OR_NULL: case REG_RDONLY_BUF_OR_NULL: case REG_RDWR_BUF_OR_NULL:
    return true;
  default:
    return false;
  }
}

enum : u8 { LIVE_NONE = 0, LIVE_READ32 = 1, LIVE_READ64 = 2, LIVE_WRITTEN = 4, LIVE_DONE = 8 };
enum : u8 { SLOT_INVALID = 0, SLOT_SPILL, SLOT_MISC, SLOT_ZERO };

struct tracked_reg {
  // The comparable prefix: type through u32_max_value.
  enum bpf_reg_type type;
  union {
    s32 range;
    const struct bpf_map *map;
    u32 btf_id;
    u32 mem_size;
  };
  s32 off;
  u32 id;
  u32 ref_obj_id;
  struct reg_bounds b;  // var_off and the eight bounds
  struct tracked_reg *parent;
  u32 frame_num;
  s32 def32_insn;
  u8 live;
  bool precise;
};
static_assert(sizeof(void *) == 4 && __builtin_offsetof(tracked_reg, b) == 20 &&
              __builtin_offsetof(tracked_reg, parent) == 20 + sizeof(struct reg_bounds),
              "the comparable prefix has no padding");

inline constexpr int MAX_BPF_REG = 11, MAX_CALL_FRAMES = 8, BPF_REG_SIZE = 8;

struct stack_slot {
  struct tracked_reg spilled;
  u8 byte_kind[BPF_REG_SIZE];
};

struct acquired_ref {
  s32 id;
  s32 insn_idx;
};

struct call_frame {
  struct tracked_reg regs[MAX_BPF_REG];
  s32 call_insn;
  u32 frame_num;
  u32 subprog_num;
  s32 ref_count;
  struct acquired_ref *refs;
  s32 stack_bytes;
  struct stack_slot *stack;
};

struct jump_record {
  u32 from_insn, to_insn;
};

struct path_state {
  struct call_frame *frame[MAX_CALL_FRAMES];
  struct path_state *parent;
  u32 branches;
  u32 insn_idx;
  u32 top_frame;
  u32 held_lock;
  bool speculative;
  s32 first_idx, last_idx;
  struct jump_record *jumps;
  u32 jump_count;
};

// Applies fn to every register and every spilled register of every frame.
template <typename Fn> void for_each_reg(struct path_state *st, Fn fn) {
  for (u32 i = 0; i <= st->top_frame; i++) {
    struct call_frame *f = st->frame[i];
    if (!f) continue;
    for (int r = 0; r < MAX_BPF_REG; r++) fn(&f->regs[r]);
    for (s32 k = 0; k < f->stack_bytes / BPF_REG_SIZE; k++)
      if (f->stack[k].byte_kind[0] == SLOT_SPILL) fn(&f->stack[k].spilled);
  }
}

struct pending_branch {
  struct path_state st;
  s32 insn_idx, from_idx;
  struct pending_branch *next;
  u32 log_mark;
};

struct insn_meta {
  union {
    enum bpf_reg_type mem_reg_type;
    u64 map_state;
    struct {
      u32 map_index;
      u32 map_off;
    };
  };
  u64 key_state;
  s32 ctx_load_size;
  u32 seen;
  bool spill_barrier, needs_zext;
  u8 ptr_alu_state;
  u32 ptr_alu_limit;
  u32 orig_index;
  bool check_point;
};

inline constexpr u32 LOG_LEVEL_INSNS = 1, LOG_LEVEL_STATE = 2, LOG_LEVEL_STATS = 4, LOG_LEVEL_KERNEL = 8;
inline constexpr u32 LOG_SIZE_MIN = 128, LOG_SIZE_MAX = (1u << 30) - 1;

struct verify_log {
  u32 level;
  char line_buf[1024];
  char __user *user_buf;
  u32 used, size;
};

struct subprog_desc {
  u32 start;
  u32 first_line;
  u16 stack_depth;
  bool calls_tail;
  bool under_tail_call;
  bool uses_pkt_load;
  u8 linkage;       // of its function record (global functions are checked on their own)
  bool unreliable;  // its prototype did not match a call
};

inline constexpr int MAX_SUBPROGS = 256, MAX_USED_MAPS = 64;
inline constexpr u32 MAX_PROCESSED_INSNS = 1000000;

// What a context-field check returns: the register type a read gives and
// the width of the field the load really reads.
struct ctx_access_info {
  enum bpf_reg_type reg_type;
  s32 ctx_field_size;
  struct verify_log *log;
};

// What a program type tells the verifier.
struct bpf_verifier_ops {
  const struct helper_proto *(*get_func_proto)(s32 helper_id, const struct bpf_prog *prog);
  // Packet loads of mode absolute and indirect are turned into code by
  // this generator (null: the type has none).
  int (*pkt_load_gen)(const struct bpf_insn *orig, struct bpf_insn *buf);
  // Whether a context access of this size at this offset is allowed
  // (null: the type's context has no fields a program may touch).
  bool (*ctx_access_ok)(s32 off, int size, int kind, const struct bpf_prog *prog, struct ctx_access_info *info);
  // Code put in front of the program (null: none): the count written to
  // a buffer of 16, the program's first instruction last.
  int (*prologue_gen)(struct bpf_insn *buf, bool direct_write, const struct bpf_prog *prog);
  // The real access behind a context load or store: the count written to
  // a buffer of 16, and the bytes the real field read takes (null: the
  // context is accessed as it is).
  u32 (*ctx_convert)(int kind, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *prog,
                     u32 *target_size);
};

// The program-load attributes the verifier reads.
struct verify_attr {
  u32 log_level, log_size;
  u64 log_buf;
  u32 prog_flags;
  u32 prog_btf_fd;
  u32 func_info_rec_size, func_info_cnt;
  u64 func_info;
  u32 line_info_rec_size, line_info_cnt;
  u64 line_info;
  void __user *uattr;  // the caller's attribute record (record sizes are written back)
};
inline constexpr u32 PROG_FLAG_STRICT_ALIGNMENT = 0x1, PROG_FLAG_ANY_ALIGNMENT = 0x2, PROG_FLAG_TEST_STATE_FREQ = 0x8;

// A path state recorded at a pruning point.
struct explored_entry {
  struct path_state st;
  struct explored_entry *next;
  s32 misses, hits;
};

// Ids of the recorded state paired with ids of the current one while two
// frames are compared: 11 registers and 64 stack slots.
struct id_pair {
  u32 old_id, cur_id;
};

struct verify_env {
  s32 insn_idx, from_idx;
  struct bpf_prog *prog;
  const struct bpf_verifier_ops *ops;
  struct pending_branch *head;
  u32 stack_size;
  bool align_strict, record_every_point;
  struct path_state *current;
  struct bpf_map *maps_used[MAX_USED_MAPS];
  u32 maps_used_count;
  u32 next_id;
  bool exact_scalars, may_leak_pointers, may_read_uninit_stack, may_map_ptr_access, has_bpf_cap, skip_spectre_v1,
      skip_spectre_v4, writes_packet;
  struct insn_meta *insn_meta;
  const struct bpf_line_info *last_line;
  struct verify_log log;
  struct subprog_desc subprogs[MAX_SUBPROGS + 1];
  s32 *dfs_state, *dfs_stack;
  u32 dfs_depth;
  u32 pass_num, subprog_count, insns_at_last_record, processed_insns, jumps_at_last_record, processed_jumps;
  u64 verify_ns;
  u32 max_states_per_insn, total_states, peak_states, longest_read_walk;
  struct explored_entry **explored;  // one bucket per instruction
  struct explored_entry *retired;    // evicted, still reachable through parent links
  struct id_pair id_pairs[75];
};

// ---- the driver and the log ----
int verify_program(struct bpf_prog **prog, const struct verify_attr *attr, const struct bpf_verifier_ops *ops);
void verbose(struct verify_env *env, const char *fmt, ...) __printf(2, 3);
void bpf_verifier_log_write(struct verify_env *env, const char *fmt, ...) __printf(2, 3);
void log_print(struct verify_log *log, const char *fmt, ...) __printf(2, 3);
void log_vprint(struct verify_log *log, const char *fmt, va_list args);
void log_cut(struct verify_log *log, u32 pos);
bool log_needed(const struct verify_log *log);
// The log's own failure once a load is done: 0, -ENOSPC for a full log,
// -EFAULT for one that could not be written (its buffer dropped on a failed copy).
int log_result(const struct verify_log *log);
void verbose_linfo(struct verify_env *env, u32 insn, const char *prefix_fmt, ...) __printf(3, 4);
bool may_access_packet(struct verify_env *env, const struct helper_proto *meta, bool write);

// ---- the state ----
void mark_reg_not_init(struct verify_env *env, struct tracked_reg *regs, u32 regno);
void mark_reg_unknown(struct verify_env *env, struct tracked_reg *regs, u32 regno);
void mark_reg_known_zero(struct verify_env *env, struct tracked_reg *regs, u32 regno);
void reg_set_not_init(struct verify_env *env, struct tracked_reg *reg);
void reg_set_unknown(struct verify_env *env, struct tracked_reg *reg);
void reg_set_known_zero(struct tracked_reg *reg);
void set_reg_const(struct tracked_reg *reg, u64 imm);
void init_call_frame(struct verify_env *env, struct call_frame *frame, s32 callsite, u32 frame_num, u32 subprog);
int resize_frame_refs(struct call_frame *frame, s32 count, bool keep);
int resize_frame_stack(struct call_frame *frame, s32 bytes, bool keep);
// A reference to an acquired object, recorded in the current frame: its id
// (a fresh register id) or a negative error.
int acquire_ref(struct verify_env *env, s32 insn_idx);
int release_ref(struct call_frame *frame, s32 id);
int copy_path_state(struct path_state *dst, const struct path_state *src);
void free_path_state(struct path_state *st, bool free_self);
struct path_state *push_branch(struct verify_env *env, s32 insn_idx, s32 prev_idx, bool speculative);
int pop_branch(struct verify_env *env, s32 *prev_idx, s32 *insn_idx, bool cut_log);
void log_frame_state(struct verify_env *env, const struct call_frame *frame);

// ---- the attach-target check ----
struct attach_target;
// Resolves and checks the target `id` of `prog` in `tgt` (or none): 0, or an error with its reason in the log.
int resolve_attach_target(struct verify_log *log, const struct bpf_prog *prog, const struct bpf_prog *tgt, u32 id,
                          struct attach_target *out);
// The driver's pass for program types 26 to 29, before the instructions are verified.
int check_attach(struct verify_env *env);

// ---- subprograms and the control-flow check ----
int split_subprograms(struct verify_env *env);
int subprogram_at(const struct verify_env *env, u32 insn);
int check_func_line_records(struct verify_env *env, const struct verify_attr *attr);
int walk_control_flow(struct verify_env *env);
int check_call_chain_stack(struct verify_env *env);

// ---- memory accesses ----
enum : int { ACCESS_READ = 1, ACCESS_WRITE = 2 };
int check_memory_op(struct verify_env *env, s32 insn_idx, u32 regno, s32 off, u8 size_code, int kind,
                    int value_regno, bool strict_once);
int check_ctx_reg(struct verify_env *env, u32 regno);
// What one helper call's argument checks gather.
struct call_meta {
  const struct bpf_map *map;
  bool raw_mode;       // the current memory argument is written by the helper
  bool pkt_access;
  s32 regno;           // the raw-mode stack buffer's register
  s32 access_size;     // and the bytes the helper writes there
  u64 msize_max;
  u32 ref_obj_id;
  s32 func_id;
  u32 mem_size;
};
// Whether a helper may touch this many bytes at the register's pointer.
int verify_helper_mem(struct verify_env *env, u32 regno, int size, bool zero_ok, struct call_meta *meta);
int check_ptr_alignment(struct verify_env *env, u32 regno, s32 off, int size, bool strict);
// The map value check of a load or store, for the register's own offset.
int check_map_value_access(struct verify_env *env, u32 regno, s32 off, int size, bool zero_ok);

// ---- arithmetic ----
extern const char *const alu_op_name[14];
int check_alu_arith(struct verify_env *env, const struct bpf_insn *insn);
int verify_ptr_arith(struct verify_env *env, const struct bpf_insn *insn, const struct tracked_reg *ptr_reg,
                     const struct tracked_reg *off_reg);
bool ptr_offset_sane(struct verify_env *env, const struct tracked_reg *reg, enum bpf_reg_type type);
// Pushes a path to explore as speculative execution only; with an
// instruction, its registers are unknown scalars on that path.
struct path_state *push_speculative_path(struct verify_env *env, const struct bpf_insn *insn, s32 next_idx,
                                         s32 cur_idx);
int scalar_alu(struct verify_env *env, const struct bpf_insn *insn, struct tracked_reg *dst,
               const struct tracked_reg *src_reg);

// ---- conditional jumps and what each edge teaches ----
int branch_outcome(const struct tracked_reg *reg, u64 val, u8 op, bool is32);
void refine_on_compare(struct tracked_reg *taken, struct tracked_reg *other, u64 val, u32 val32, u8 op, bool is32);
void refine_equal_regs(struct tracked_reg *a, struct tracked_reg *b);
void settle_null_check(struct path_state *st, u32 regno, bool is_null);
void widen_packet_range(struct path_state *st, const struct tracked_reg *dst, enum bpf_reg_type type,
                        bool right_open);
void copy_to_equal_scalars(struct path_state *st, const struct tracked_reg *known);
int check_branch(struct verify_env *env, const struct bpf_insn *insn);

// ---- helper calls ----
// A call site's map state: the map with bit 0 set when some map it saw
// lacks the speculation exemption, or the poison when paths differ.
inline constexpr u64 MAP_STATE_UNPRIV = 1, MAP_STATE_POISON = 0xeb9f000000000000ULL;
inline struct bpf_map *map_state_map(u64 state) { return (struct bpf_map *)(unsigned long)(state & ~MAP_STATE_UNPRIV); }
inline bool map_state_poisoned(u64 state) { return (state & ~MAP_STATE_UNPRIV) == MAP_STATE_POISON; }
// A tail call's key: seen, poisoned (not always the same constant), value.
inline constexpr u64 KEY_STATE_SEEN = 1ULL << 62, KEY_STATE_POISON = 1ULL << 63;
int check_call_to_helper(struct verify_env *env, s32 id, s32 insn_idx);
// Logs every reference the current frame still holds; -EINVAL if any.
int check_refs_released(struct verify_env *env);

// ---- state pruning, liveness and precision ----
// 1 when the current path can stop here, 0 to go on, or an error.
int is_state_visited(struct verify_env *env, s32 insn_idx);
void free_explored(struct verify_env *env);
// Records a read of state's value in parent and the chain above it.
int record_read(struct verify_env *env, struct tracked_reg *state, struct tracked_reg *parent, u8 flag);
// Makes a scalar precise here and in every ancestor state that fed it.
int backtrack_precision(struct verify_env *env, u32 regno);
int backtrack_precision_slot(struct verify_env *env, u32 spi);
void make_all_precise(struct verify_env *env, struct path_state *st);

// ---- the rewrites after verification ----
// Whether a use (ACCESS_READ) or definition (ACCESS_WRITE) of a register
// by the instruction is 64 bits wide.
bool is_64bit_use(const struct bpf_insn *insn, u32 regno, const struct tracked_reg *reg, int kind);
bool defines_low32(const struct bpf_insn *insn);
int finish_calls(struct verify_env *env);
int rewrite_program(struct verify_env *env, u32 prog_flags);

// ---- the main loop ----
// A register read: it must hold a value.
int check_reg_read(struct verify_env *env, u32 regno);
int verify_global_functions(struct verify_env *env);
int verify_main(struct verify_env *env);
