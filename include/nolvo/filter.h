// BPF programs as the socket filters see them: the extended instruction,
// the program record with its run entry, allocation, growth and freeing,
// runtime selection with the interpreter, the helpers' random state, and
// classic packet-filter programs, their conversion and a socket's filter.
#pragma once

#ifndef __user
#define __user
#endif

#include "nolvo/atomic.h"
#include "nolvo/atomic64.h"
#include "nolvo/compiler.h"
#include "nolvo/gfp.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/once.h"
#include "nolvo/rbtree.h"
#include "nolvo/refcount.h"
#include "nolvo/rcupdate.h"
#include "nolvo/types.h"
#include "nolvo/workqueue.h"

struct sock;
struct skbuff;
struct btf;

// ---- the extended instruction -------------------------------------------------------------------------

struct bpf_insn {
  u8 code;
  u8 dst_reg : 4;
  u8 src_reg : 4;
  s16 off;
  s32 imm;
};
static_assert(sizeof(struct bpf_insn) == 8, "user ABI record");

// An instruction built from its parts.
constexpr struct bpf_insn bpf_raw_insn(u8 code, u8 dst, u8 src, s16 off, s32 imm) {
  struct bpf_insn i = {};
  i.code = code;
  i.dst_reg = dst & 0xf;
  i.src_reg = src & 0xf;
  i.off = off;
  i.imm = imm;
  return i;
}

// Classes, sizes, modes, sources and operations.
inline constexpr u8 BPF_LD = 0x00, BPF_LDX = 0x01, BPF_ST = 0x02, BPF_STX = 0x03, BPF_ALU = 0x04, BPF_JMP = 0x05,
                    BPF_RET = 0x06, BPF_MISC = 0x07, BPF_JMP32 = 0x06, BPF_ALU64 = 0x07;
inline constexpr u8 BPF_W = 0x00, BPF_H = 0x08, BPF_B = 0x10, BPF_DW = 0x18;
inline constexpr u8 BPF_IMM = 0x00, BPF_ABS = 0x20, BPF_IND = 0x40, BPF_MEM = 0x60, BPF_LEN = 0x80, BPF_MSH = 0xa0,
                    BPF_XADD = 0xc0;
inline constexpr u8 BPF_K = 0x00, BPF_X = 0x08, BPF_A = 0x10;
inline constexpr u8 BPF_ADD = 0x00, BPF_SUB = 0x10, BPF_MUL = 0x20, BPF_DIV = 0x30, BPF_OR = 0x40, BPF_AND = 0x50,
                    BPF_LSH = 0x60, BPF_RSH = 0x70, BPF_NEG = 0x80, BPF_MOD = 0x90, BPF_XOR = 0xa0, BPF_MOV = 0xb0,
                    BPF_ARSH = 0xc0, BPF_END = 0xd0;
inline constexpr u8 BPF_JA = 0x00, BPF_JEQ = 0x10, BPF_JGT = 0x20, BPF_JGE = 0x30, BPF_JSET = 0x40, BPF_JNE = 0x50,
                    BPF_JSGT = 0x60, BPF_JSGE = 0x70, BPF_CALL = 0x80, BPF_EXIT = 0x90, BPF_JLT = 0xa0,
                    BPF_JLE = 0xb0, BPF_JSLT = 0xc0, BPF_JSLE = 0xd0;
inline constexpr u8 BPF_TO_LE = 0x00, BPF_TO_BE = 0x08;
inline constexpr u8 BPF_TAX = 0x00, BPF_TXA = 0x80;

inline constexpr int BPF_REG_0 = 0, BPF_REG_1 = 1, BPF_REG_2 = 2, BPF_REG_3 = 3, BPF_REG_4 = 4, BPF_REG_5 = 5,
                     BPF_REG_6 = 6, BPF_REG_7 = 7, BPF_REG_8 = 8, BPF_REG_9 = 9, BPF_REG_10 = 10, BPF_REG_AX = 11;
inline constexpr int MAX_BPF_STACK = 512;

// ---- the program record ------------------------------------------------------------------------------

struct saved_classic_prog;

// A named range of compiled code: [start, end), listed in insertion order
// and kept in a latched pair of trees for lookups that never block.
struct bpf_symbol {
  unsigned long start, end;
  char name[128];
  struct list_head lnode;
  struct rb_tree_node tnode[2];
  bool prog;                     // the symbol belongs to a program
};

// A line record: the first instruction it covers and its source position.
struct bpf_line_info {
  u32 insn_off;
  u32 file_name_off;
  u32 line_off;
  u32 line_col;
};
static_assert(sizeof(struct bpf_line_info) == 16, "user ABI record");

// A function record: the first instruction of a function and its BTF type.
struct bpf_func_info {
  u32 insn_off;
  u32 type_id;
};
static_assert(sizeof(struct bpf_func_info) == 8, "user ABI record");

struct bpf_map;

// A patch site the compiler keeps for a direct tail call: the registrant
// sets the map and key, the compiler the rest.
struct bpf_jit_poke {
  void *tailcall_target;
  void *tailcall_bypass;
  void *bypass_addr;
  void *aux;
  struct bpf_map *map;
  u32 key;
  u8 tailcall_target_stable;
  u8 adj_off;
  u16 insn_idx;
  u32 reserved;
};
static_assert(sizeof(struct bpf_jit_poke) == 32);

struct bpf_verifier_ops;
struct bpf_prog_ops;
struct bpf_trampoline;
struct btf_type;
struct user_struct;
struct prog_offload_state;
struct bpf_iter_ctx_arg;

struct bpf_prog_aux {
  atomic64_t refs;
  u32 stack_depth;
  u32 id;                        // program id; 0 while unpublished or after removal
  struct bpf_prog *prog;         // the current record
  char name[16];
  bool verifier_zext;            // the verifier put in explicit zero extensions
  bool tail_call_reachable;
  bool callchain_buf;            // holds a use of the call-chain buffers
  u32 used_map_cnt;
  struct bpf_map **used_maps;    // references held by the program
  u32 size_poke_tab;
  struct bpf_jit_poke *poke_tab; // the compiler's patch sites
  u32 nr_linfo;
  struct bpf_line_info *linfo;
  unsigned long *jited_linfo;
  struct bpf_symbol ksym;
  struct btf *btf;               // the program's type description (a reference), or null
  u32 func_info_cnt;
  struct bpf_func_info *func_info;
  // Run statistics, counted while bpf_stats_enabled_key is on (one processor: one pair).
  u64 run_cnt;
  u64 run_time_ns;
  // Set by program load: the type's operations, the charged user, the
  // load time and the attach request.
  const struct bpf_verifier_ops *verifier_ops;
  const struct bpf_prog_ops *ops;
  struct user_struct *user;
  u32 charged_pages;             // locked-memory pages charged to user
  u64 load_time;
  u32 attach_btf_id;
  // The context slots an iterator program sees as pointers (its target's list).
  u32 ctx_arg_info_size;
  const struct bpf_iter_ctx_arg *ctx_arg_info;
  // The largest end of the verified accesses to read-only and read-write buffers.
  u32 max_rdonly_access;
  u32 max_rdwr_access;
  bool offload_requested;
  struct prog_offload_state *offload;  // the device binding (offload_devs_lock), or null
  bool sleepable;
  struct bpf_prog *dst_prog;     // the target program of an extension (holds a reference)
  // The attach target of a tracing, extension or operations-table program, set by the verifier.
  struct list_head tramp_node;   // on a trampoline's program list while linked
  struct bpf_trampoline *trampoline;  // a reference, or null
  u32 saved_dst_prog_type, saved_dst_attach_type;  // the target's, once resolved (type 0: none yet)
  const struct btf_type *attach_func_proto;
  const char *attach_func_name;
  struct mutex dst_mutex;        // serialises tracing attachments of the program
  struct mutex used_maps_mutex;  // guards used_maps and used_map_cnt
  struct bpf_map *cgroup_storage[2];  // the cgroup storage map of each kind the program uses, or null
  union {
    struct work_item free_work;
    struct rcu_entry rcu;
  };
};

// Run entries take the context in eax and the first instruction in edx, so
// that compiled code finds the context where its prologue expects it.
#define BPF_RUN_CC __attribute__((regparm(2)))
typedef unsigned int(BPF_RUN_CC *bpf_run_fn)(const void *ctx, const struct bpf_insn *insn);

// Program types the socket filters meet.
inline constexpr u32 BPF_PROG_TYPE_UNSPEC = 0, BPF_PROG_TYPE_SOCKET_FILTER = 1, BPF_PROG_TYPE_SK_REUSEPORT = 21;

struct bpf_prog {
  u16 pages;                     // whole 4096-byte pages of this allocation
  u16 jited : 1;
  u16 jit_requested : 1;
  u16 cb_access : 1;             // the program uses the packet's control buffer
  u16 blinded : 1;               // constants were blinded
  u16 dst_needed : 1;            // the program reads the packet's route
  u16 kprobe_override : 1;       // the program overrides return values
  u16 enforce_expected_attach : 1;  // attach only with the expected attach type
  u16 call_get_stack : 1;        // the program calls a stack helper
  u32 type;
  u32 expected_attach;
  u32 len;                       // instructions
  u32 jited_len;
  u8 tag[8];
  struct bpf_prog_aux *aux;
  struct saved_classic_prog *orig_prog;
  bpf_run_fn bpf_func;
  struct bpf_insn insnsi[];
};

static inline unsigned int bpf_prog_size(unsigned int insns) {
  return (unsigned int)(sizeof(struct bpf_prog) + insns * sizeof(struct bpf_insn));
}
// Runs the program and adds the run to its statistics (the switch is on).
unsigned int bpf_prog_run_counted(const struct bpf_prog *prog, const void *ctx);
// Adds one run of the given nanoseconds to the program's statistics.
void bpf_prog_count_run(const struct bpf_prog *prog, u64 ns);
extern struct static_key bpf_stats_enabled_key;
static inline unsigned int bpf_prog_run(const struct bpf_prog *prog, const void *ctx) {
  if (unlikely(static_key_enabled(&bpf_stats_enabled_key))) return bpf_prog_run_counted(prog, ctx);
  return prog->bpf_func(ctx, prog->insnsi);
}

// Whole zeroed pages for size bytes: null when memory is short.
struct bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t extra);
// The same program with room for size bytes (possibly moved), or null.
struct bpf_prog *bpf_prog_grow(struct bpf_prog *prog, unsigned int size, gfp_t extra);
// Frees a program that never went live.
void bpf_prog_free_memory(struct bpf_prog *prog);
// Frees the program from a work item (after its last reference).
void bpf_prog_free(struct bpf_prog *prog);
void bpf_prog_put(struct bpf_prog *prog);
// The release of a program whose load failed before it was published.
void bpf_prog_teardown(struct bpf_prog *prog);
static inline void bpf_prog_inc(struct bpf_prog *prog) { atomic64_inc(&prog->aux->refs); }
// Installs the interpreter entry for the stack depth and seals the program.
struct bpf_prog *bpf_prog_select_runtime(struct bpf_prog *prog, int *err);

// The interpreter's run entries, by stack size 32, 64, ..., 512.
extern const bpf_run_fn bpf_interp_run_table[16];
// Runs a program on a stack the caller provides (512 bytes below
// stack_top), so that the caller can watch the bytes around it; the whole
// 64-bit R0.
u64 bpf_interp_run_on_stack(const void *ctx, void *stack_top, const struct bpf_insn *insn);
u64 __bpf_call_base(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
// Turns a call of another function of the program into a call through
// the interpreter's call entry for the callee's stack depth.
void bpf_interp_patch_call(struct bpf_insn *insn, u32 stack_depth);
// The entry for a stack depth: ceil(max(depth, 1) / 32) - 1.
static inline unsigned int bpf_interp_index(u32 depth) { return ((depth ? depth : 1) + 31) / 32 - 1; }

// Helpers of converted programs.
void bpf_random_state_seed_once(void);
u64 bpf_prog_random_u32(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_prog_processor_id(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
// The link-layer (-0x200000) and network-header (-0x100000) areas of a packet.
void *bpf_skb_negative_offset_ptr(const struct skbuff *skb, int k, unsigned int size);

// ---- classic programs ---------------------------------------------------------------------------------

struct classic_insn {
  u16 code;
  u8 jt;
  u8 jf;
  u32 k;
};
static_assert(sizeof(struct classic_insn) == 8, "user ABI record");

// The program descriptor (user ABI): count and instruction pointer.
struct classic_prog_desc {
  u16 len;
  struct classic_insn *filter;
};
static_assert(sizeof(struct classic_prog_desc) == 8, "user ABI record");

struct saved_classic_prog {
  u16 len;
  struct classic_insn *filter;
};

inline constexpr unsigned int BPF_MAXINSNS = 4096;
inline constexpr int BPF_MEMWORDS = 16;
inline constexpr u32 SKF_AD_OFF = 0xfffff000u;
inline constexpr int SKF_NET_OFF = -0x100000, SKF_LL_OFF = -0x200000;

typedef int (*classic_extra_check_fn)(struct classic_insn *filter, unsigned int len);

int classic_filter_check(const struct classic_insn *filter, unsigned int len);
// Counts (out null) or emits the extended form: 0 or -EINVAL / -ENOMEM.
int classic_to_extended(const struct classic_insn *prog, int len, struct bpf_insn *out, int *new_len,
                        bool *seen_packet_load);
int bpf_prog_create(struct bpf_prog **pfp, const struct classic_prog_desc *fprog);
int bpf_prog_create_from_user(struct bpf_prog **pfp, const struct classic_prog_desc *fprog,
                              classic_extra_check_fn extra_check, bool save_classic);
void bpf_prog_destroy(struct bpf_prog *prog);
void sk_filter_prog_release(struct bpf_prog *prog);
// Copies a program descriptor from a user or kernel option value: -EINVAL
// for a length other than the descriptor's 8 bytes, -EFAULT for a failed copy.
struct sockopt_value;
int copy_bpf_fprog_from_user(struct classic_prog_desc *dst, struct sockopt_value src, int len);

// ---- a socket's filter ---------------------------------------------------------------------------------

struct sk_filter {
  refcount_t refcnt;
  struct rcu_entry rcu;
  struct bpf_prog *prog;
};

int sk_attach_filter(const struct classic_prog_desc *fprog, struct sock *sk);
// Makes the program the socket's filter if its charge fits (-ENOMEM
// otherwise, the old filter staying); the old filter is dropped.
int sock_filter_install(struct bpf_prog *prog, struct sock *sk);
int sock_attach_prog_fd(int fd, struct sock *sk);
int sk_detach_filter(struct sock *sk);
// Port-reuse selection programs, handed to the socket's port-reuse group.
int sock_reuseport_attach_classic(const struct classic_prog_desc *fprog, struct sock *sk);
int sock_reuseport_attach_prog_fd(int fd, struct sock *sk);
int sock_filter_copy_classic(struct sock *sk, struct classic_insn __user *ubuf, unsigned int len);
bool sock_filter_share(struct sock *sk, struct sk_filter *fp);
void sock_filter_drop(struct sock *sk, struct sk_filter *fp);
// 0 to deliver (perhaps trimmed), else the packet is dropped.
int sk_filter_trim_cap(struct sock *sk, struct skbuff *skb, unsigned int cap);
static inline int sk_filter(struct sock *sk, struct skbuff *skb) { return sk_filter_trim_cap(sk, skb, 1); }
