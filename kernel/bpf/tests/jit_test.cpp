// The x86-32 compiler against the interpreter: generated programs run both
// ways on the same random contexts and map values, 64-bit shifts by a
// register, the instructions that leave a program interpreted, the image
// layout with its breakpoint fill, jump forms, tail-call chains, the
// verifier's zero extensions, an XDP frame's bounds check, and a program
// of two functions.
#include "../bpf_array.h"
#include "nolvo/bpf_core.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sprintf.h"
#include "net/bpf_net.h"
#include "net/xdp.h"
#include "prog_gen.h"

namespace {

using namespace bpf_gen;

constexpr u32 PAGE_BYTES = 4096, PROLOGUE_BYTES = 35;

// A program record for hand-made instructions, compiled when asked.
struct bpf_prog *make(const struct bpf_insn *insns, u32 n, u32 depth = 0) {
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(n), 0);
  if (!prog) return nullptr;
  prog->len = n;
  memcpy(prog->insnsi, insns, n * sizeof(*insns));
  prog->aux->stack_depth = depth;
  prog->bpf_func = bpf_interp_run_table[bpf_interp_index(depth)];
  return prog;
}

struct bpf_prog *compile(struct bpf_prog *prog) {
  prog->jit_requested = 1;
  return bpf_jit_compile_prog(prog);
}

void drop(struct bpf_prog *prog) {
  release_maps(prog);
  bpf_jit_prog_free(prog);
}

bool has_reg_shift64(const struct bpf_insn *p, u32 n) {
  for (u32 i = 0; i < n; i++) {
    u8 op = p[i].code & 0xf0;
    if (p[i].code == (BPF_ALU64 | op | BPF_X) && (op == BPF_LSH || op == BPF_RSH || op == BPF_ARSH)) return true;
  }
  return false;
}

// What one run leaves behind: the result, the context and the map value.
struct outcome {
  u32 ret;
  u8 ctx[CTX_BYTES];
  u8 value[VALUE_BYTES];
};

void snapshot(struct outcome *o, u32 ret, const struct arena *a, const struct fuzz_map *m) {
  o->ret = ret;
  memcpy(o->ctx, a->ctx, CTX_BYTES);
  memcpy(o->value, m->values + VALUE_BYTES, VALUE_BYTES);
}

// Generated programs as an unprivileged loader gets them (no reads of
// unwritten stack, no pointer leaks), so that both runs see the same
// numbers.  64-bit shifts by a register are left to their own table: the
// compiled form does not reduce the count modulo 64.
void compiled_matches_interpreter(struct ktest *t) {
  struct fuzz_map m;
  if (!open_map(t, &m)) return;
  auto *a = (struct arena *)kzalloc(sizeof(struct arena), GFP_KERNEL);
  auto *insns = (struct bpf_insn *)kcalloc(MAX_INSNS, sizeof(struct bpf_insn), GFP_KERNEL);
  KT_ASSERT_TRUE(t, a && insns);
  u32 accepted = 0, compiled = 0, compared = 0;
  for (u32 i = 0; i < PROGRAMS && !t->failures; i++) {
    u64 seed = 0x717e0000ULL + i;
    rng r = {seed * 0x2545f4914f6cdd1dULL + 1};
    u32 n = generate(r, insns, m.fd);
    if (has_reg_shift64(insns, n)) continue;
    struct bpf_prog *prog = load(insns, n, false);
    if (!prog) continue;
    accepted++;
    prog->bpf_func = bpf_interp_run_table[bpf_interp_index(prog->aux->stack_depth)];
    prog = compile(prog);
    if (prog->jited) {
      compiled++;
      for (u32 k = 0; k < 20; k++) {
        struct outcome want, got;
        rng saved = r;
        fill(a, &m, r);
        snapshot(&want, bpf_interp_run_on_stack(a->ctx, a->stack + STACK_BYTES, prog->insnsi), a, &m);
        r = saved;
        fill(a, &m, r);
        snapshot(&got, prog->bpf_func(a->ctx, prog->insnsi), a, &m);
        compared++;
        if (memcmp(&want, &got, sizeof(want))) {
          log_program(seed, i, prog->insnsi, prog->len);
          KT_FAIL(t, "seed %llu: compiled run differs (ret %u against %u)", (unsigned long long)seed, got.ret,
                  want.ret);
          break;
        }
      }
    }
    drop(prog);
  }
  pr_info("bpf jit: %u accepted, %u compiled, %u runs compared\n", accepted, compiled, compared);
  KT_EXPECT_GE(t, compiled * 4, accepted);
  kfree(insns);
  kfree(a);
  close_map(&m);
}

// r0 = value; r2 = count; r0 <op>= r2; the 64-bit result stored through r1.
void shifts_by_register(struct ktest *t) {
  const u64 value = 0x8123456789abcdefULL;
  const struct {
    u8 op;
    u32 count;
  } cases[] = {
      {BPF_LSH, 0}, {BPF_LSH, 1}, {BPF_LSH, 31}, {BPF_LSH, 32}, {BPF_LSH, 33}, {BPF_LSH, 63},
      {BPF_RSH, 0}, {BPF_RSH, 5}, {BPF_RSH, 31}, {BPF_RSH, 32}, {BPF_RSH, 40}, {BPF_RSH, 63},
      {BPF_ARSH, 0}, {BPF_ARSH, 7}, {BPF_ARSH, 31}, {BPF_ARSH, 32}, {BPF_ARSH, 50}, {BPF_ARSH, 63},
  };
  for (const auto &c : cases) {
    const struct bpf_insn p[] = {
        I(LDDW, 0, 0, 0, (s32)(u32)value), I(0, 0, 0, 0, (s32)(u32)(value >> 32)),
        I(BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, (s32)c.count), I(BPF_ALU64 | c.op | BPF_X, 0, 2),
        I(BPF_STX | BPF_MEM | BPF_DW, 1, 0, 0), I(EXIT),
    };
    struct bpf_prog *prog = compile(make(p, ARRAY_SIZE(p)));
    KT_ASSERT_TRUE(t, prog->jited);
    u64 want = 0, got = 0;
    bpf_interp_run_table[0](&want, p);
    prog->bpf_func(&got, prog->insnsi);
    if (got != want)
      KT_FAIL(t, "op %#x count %u: %#llx, interpreted %#llx", c.op, c.count, (unsigned long long)got,
              (unsigned long long)want);
    drop(prog);
  }
  // A count of 64 is not reduced: the low half moves up and the low half clears.
  const struct bpf_insn p[] = {
      I(LDDW, 0, 0, 0, (s32)(u32)value), I(0, 0, 0, 0, (s32)(u32)(value >> 32)),
      I(BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, 64), I(BPF_ALU64 | BPF_LSH | BPF_X, 0, 2),
      I(BPF_STX | BPF_MEM | BPF_DW, 1, 0, 0), I(EXIT),
  };
  struct bpf_prog *prog = compile(make(p, ARRAY_SIZE(p)));
  KT_ASSERT_TRUE(t, prog->jited);
  u64 got = 0;
  prog->bpf_func(&got, prog->insnsi);
  KT_EXPECT_EQ(t, got, (value & 0xffffffffULL) << 32);
  drop(prog);
}

// Each program holds one instruction without a translation; its neighbour
// without it compiles.
void untranslated_stay_interpreted(struct ktest *t) {
  const struct {
    const char *name;
    struct bpf_insn insn;
  } cases[] = {
      {"alu64 divide by constant", I(BPF_ALU64 | BPF_DIV | BPF_K, 0, 0, 0, 3)},
      {"alu64 divide by register", I(BPF_ALU64 | BPF_DIV | BPF_X, 0, 3)},
      {"alu64 modulo by constant", I(BPF_ALU64 | BPF_MOD | BPF_K, 0, 0, 0, 3)},
      {"alu64 modulo by register", I(BPF_ALU64 | BPF_MOD | BPF_X, 0, 3)},
      {"atomic add of 4 bytes", I(BPF_STX | BPF_XADD | BPF_W, 10, 0, -8)},
      {"atomic add of 8 bytes", I(BPF_STX | BPF_XADD | BPF_DW, 10, 0, -8)},
      {"call of a program function", I(BPF_JMP | BPF_CALL, 0, 1, 0, 1)},
      {"guarded load", I(BPF_LDX | 0x20 | BPF_W, 0, 10, -8)},
      {"packet load", I(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 0)},
      {"interpreter call", I(BPF_JMP | 0xe0, 0, 0, 0, 0)},
      {"helper call without a helper", I(BPF_JMP | BPF_CALL, 0, 0, 0, 0)},
      {"32-bit exit", I(BPF_JMP32 | BPF_EXIT)},
  };
  for (const auto &c : cases) {
    const struct bpf_insn p[] = {
        I(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, 0), I(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 7),
        I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 9), c.insn, I(EXIT),
    };
    struct bpf_prog *prog = make(p, ARRAY_SIZE(p), 8);
    bpf_run_fn interp = prog->bpf_func;
    prog = compile(prog);
    if (prog->jited || prog->bpf_func != interp) KT_FAIL(t, "%s: compiled", c.name);
    drop(prog);
    struct bpf_insn q[ARRAY_SIZE(p)];
    memcpy(q, p, sizeof(p));
    q[3] = I(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, 1);
    prog = compile(make(q, ARRAY_SIZE(q), 8));
    if (!prog->jited) KT_FAIL(t, "%s: its neighbour stays interpreted", c.name);
    drop(prog);
  }
}

// The image: the fixed prologue at bpf_func, and every byte of its pages
// that no instruction occupies is a breakpoint.
void image_layout(struct ktest *t) {
  const struct bpf_insn p[] = {I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 42), I(EXIT)};
  struct bpf_prog *prog = compile(make(p, ARRAY_SIZE(p)));
  KT_ASSERT_TRUE(t, prog->jited);
  const u8 *code = (const u8 *)(void *)prog->bpf_func;
  const u8 prologue[] = {0x55, 0x89, 0xe5, 0x57, 0x56, 0x53, 0x81, 0xec, 96, 0, 0, 0, 0x83, 0xed, 108};
  KT_EXPECT_MEMEQ(t, code, prologue, sizeof(prologue));
  KT_EXPECT_EQ(t, prog->bpf_func(nullptr, prog->insnsi), 42u);
  auto *hdr = (const struct bpf_jit_image *)((unsigned long)code & ~(unsigned long)(PAGE_BYTES - 1));
  const u8 *end = (const u8 *)hdr + hdr->pages * PAGE_BYTES;
  u32 holes = 0, wrong = 0;
  for (const u8 *b = hdr->image; b < end; b++) {
    if (b >= code && b < code + prog->jited_len) continue;
    holes++;
    if (*b != 0xcc) wrong++;
  }
  KT_EXPECT_EQ(t, wrong, 0u);
  KT_EXPECT_GT(t, holes, 0u);
  drop(prog);
}

u32 jited_len_of(struct ktest *t, const struct bpf_insn *p, u32 n) {
  struct bpf_prog *prog = compile(make(p, n));
  u32 len = prog->jited ? prog->jited_len : 0;
  if (!prog->jited) KT_FAIL(t, "a jump program stays interpreted");
  drop(prog);
  return len;
}

// A jump to the next instruction costs nothing, a second exit is a short
// jump to the one epilogue, and a near jump replaces a short one past 127 bytes.
void jump_forms(struct ktest *t) {
  const struct bpf_insn plain[] = {I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1), I(EXIT)};
  const struct bpf_insn next[] = {I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1), I(BPF_JMP | BPF_JA), I(EXIT)};
  const struct bpf_insn two_exits[] = {I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1), I(EXIT), I(EXIT)};
  u32 base = jited_len_of(t, plain, ARRAY_SIZE(plain));
  KT_EXPECT_EQ(t, jited_len_of(t, next, ARRAY_SIZE(next)), base);
  KT_EXPECT_EQ(t, jited_len_of(t, two_exits, ARRAY_SIZE(two_exits)), base + 2);

  // r0 = 5; if r0 > 3 (signed, 64 bits) jump over a long run of moves; the
  // run is long enough to need the near form, and both paths give known results.
  constexpr u32 RUN = 40;
  struct bpf_insn far[RUN + 5];
  u32 n = 0;
  far[n++] = I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 5);
  far[n++] = I(BPF_JMP | BPF_JSGT | BPF_K, 0, 0, (s16)(RUN + 1), 3);
  for (u32 i = 0; i < RUN; i++) far[n++] = I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, (s32)i);
  far[n++] = I(EXIT);
  far[n++] = I(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, 100);
  far[n++] = I(EXIT);
  struct bpf_prog *prog = compile(make(far, n));
  KT_ASSERT_TRUE(t, prog->jited);
  KT_EXPECT_EQ(t, prog->bpf_func(nullptr, prog->insnsi), 105u);
  drop(prog);
  far[0].imm = -5;  // the high halves differ: the signed compare decides
  prog = compile(make(far, n));
  KT_ASSERT_TRUE(t, prog->jited);
  KT_EXPECT_EQ(t, prog->bpf_func(nullptr, prog->insnsi), RUN - 1);
  drop(prog);
}

// A program array of the given size: its descriptor, or the error.
int new_prog_array(u32 entries) {
  union bpf_call_attr attr = {};
  attr.create.map_type = MAP_PROG_ARRAY;
  attr.create.key_size = 4;
  attr.create.value_size = 4;
  attr.create.max_entries = entries;
  return (int)bpf_cmd_map_create(&attr, nullptr);
}

// A program that counts its runs in the context and tail-calls itself
// through slot 0: the interpreter allows 33 tail calls, compiled code 32.
void tail_call_chains(struct ktest *t) {
  int fd = new_prog_array(1);
  KT_ASSERT_GE(t, fd, 0);
  struct bpf_map *map = bpf_map_by_fd(fd);
  u64 addr = (unsigned long)map;
  const struct bpf_insn p[] = {
      I(BPF_LDX | BPF_MEM | BPF_W, 0, 1, 0), I(BPF_ALU | BPF_ADD | BPF_K, 0, 0, 0, 1),
      I(BPF_STX | BPF_MEM | BPF_W, 1, 0, 0), I(LDDW, 2, 0, 0, (s32)(u32)addr), I(0, 0, 0, 0, (s32)(u32)(addr >> 32)),
      I(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 0), I(BPF_JMP | 0xf0), I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 7),
      I(EXIT),
  };
  const struct {
    bool jit;
    u32 runs;
  } cases[] = {{false, 34}, {true, 33}};
  for (const auto &c : cases) {
    struct bpf_prog *prog = make(p, ARRAY_SIZE(p), 512);
    if (c.jit) prog = compile(prog);
    KT_EXPECT_EQ(t, (bool)prog->jited, c.jit);
    array_ptrs(array_of(map))[0] = prog;
    u32 count = 0;
    KT_EXPECT_EQ(t, prog->bpf_func(&count, prog->insnsi), 7u);
    KT_EXPECT_EQ(t, count, c.runs);
    // An index past the end and an empty slot fall through at once.
    array_ptrs(array_of(map))[0] = nullptr;
    count = 0;
    KT_EXPECT_EQ(t, prog->bpf_func(&count, prog->insnsi), 7u);
    KT_EXPECT_EQ(t, count, 1u);
    drop(prog);
  }
  bpf_map_put(map);
  fd_close_range((unsigned int)fd, (unsigned int)fd, 0);
}

// With hardening every constant is blinded through the hidden register,
// which lives in esi:edi; the blinded copy is the one compiled.
void blinded_constants(struct ktest *t) {
  int saved = bpf_jit_harden;
  bpf_jit_harden = 2;
  const struct bpf_insn p[] = {
      I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0x12345), I(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, -0x345),
      I(BPF_ALU64 | BPF_XOR | BPF_K, 0, 0, 0, 0x70000), I(BPF_ALU | BPF_MUL | BPF_K, 0, 0, 0, 3), I(EXIT),
  };
  struct bpf_prog *prog = compile(make(p, ARRAY_SIZE(p)));
  bpf_jit_harden = saved;
  KT_ASSERT_TRUE(t, prog->jited);
  KT_EXPECT_TRUE(t, prog->blinded);
  KT_EXPECT_GT(t, prog->len, (u32)ARRAY_SIZE(p));
  KT_EXPECT_EQ(t, prog->bpf_func(nullptr, prog->insnsi), (((0x12345u - 0x345u) ^ 0x70000u) * 3u));
  drop(prog);
}

// The program loaded twice by a loader with the capabilities caps,
// interpreted and compiled, and run on ctx both ways (the compiled form
// over a dirtied stack); false when a load fails or stays interpreted.
struct both_ways {
  u64 interpreted, compiled;
};
bool run_both_ways(struct ktest *t, const char *name, const struct bpf_insn *p, u32 n, void *ctx, both_ways *out,
                   kernel_cap_t caps = CAP_EMPTY_SET, const struct bpf_verifier_ops *ops = &fuzz_ops,
                   u32 type = 0) {
  int err_i = 0, err_c = 0;
  struct bpf_prog *interp = load_as(p, n, caps, false, &err_i, ops, type);
  struct bpf_prog *comp = load_as(p, n, caps, true, &err_c, ops, type);
  if (comp) comp = bpf_prog_select_runtime(comp, &err_c);
  bool ok = interp && comp && !err_c && comp->jited;
  if (!ok) {
    KT_FAIL(t, "%s: loads %d and %d, %s", name, err_i, err_c, comp && comp->jited ? "compiled" : "not compiled");
  } else {
    u64 stack[STACK_BYTES / 8] = {};
    out->interpreted = bpf_interp_run_on_stack(ctx, stack + STACK_BYTES / 8, interp->insnsi);
    out->compiled = run_compiled(comp, ctx);
  }
  if (interp) drop(interp);
  if (comp) drop(comp);
  return ok;
}

// 32-bit results and narrow loads read as 64 bits: the verifier follows
// each with its zero extension, which compiled code must honour as the
// interpreter does (with and without constant blinding).
void zero_extensions(struct ktest *t) {
  constexpr u8 MOV64_K = BPF_ALU64 | BPF_MOV | BPF_K, MOV64_X = BPF_ALU64 | BPF_MOV | BPF_X;
  const struct bpf_insn minus_one = I(MOV64_K, 2, 0, 0, -1), whole = I(MOV64_X, 0, 2), exit = I(EXIT);
  struct zcase {
    const char *name;
    struct bpf_insn insns[8];
    u32 n;
    u64 want;
  };
  const zcase cases[] = {
      {"32-bit move, upper half", {minus_one, I(BPF_ALU | BPF_MOV | BPF_X, 2, 2), whole,
                                   I(BPF_ALU64 | BPF_RSH | BPF_K, 0, 0, 0, 32), exit}, 5, 0},
      {"32-bit add", {minus_one, I(BPF_ALU | BPF_ADD | BPF_K, 2, 0, 0, 1), whole, exit}, 4, 0},
      {"32-bit subtract", {minus_one, I(BPF_ALU | BPF_SUB | BPF_K, 2, 0, 0, 1), whole, exit}, 4, 0xfffffffe},
      {"32-bit multiply", {minus_one, I(BPF_ALU | BPF_MUL | BPF_K, 2, 0, 0, 3), whole, exit}, 4, 0xfffffffd},
      {"32-bit divide", {minus_one, I(BPF_ALU | BPF_DIV | BPF_K, 2, 0, 0, 16), whole, exit}, 4, 0x0fffffff},
      {"32-bit modulo by a register", {minus_one, I(MOV64_K, 3, 0, 0, 10), I(BPF_ALU | BPF_MOD | BPF_X, 2, 3), whole,
                                       exit}, 5, 5},
      {"32-bit and", {minus_one, I(BPF_ALU | BPF_AND | BPF_K, 2, 0, 0, 0x70), whole, exit}, 4, 0x70},
      {"32-bit shift right", {minus_one, I(BPF_ALU | BPF_RSH | BPF_K, 2, 0, 0, 4), whole, exit}, 4, 0x0fffffff},
      {"32-bit arithmetic shift by a register", {minus_one, I(MOV64_K, 3, 0, 0, 4), I(BPF_ALU | BPF_ARSH | BPF_X, 2, 3),
                                                 whole, exit}, 5, 0xffffffff},
      {"32-bit negate", {minus_one, I(BPF_ALU | BPF_NEG, 2), whole, exit}, 4, 1},
      {"32-bit constant", {minus_one, I(BPF_ALU | BPF_MOV | BPF_K, 2, 0, 0, 5), whole, exit}, 4, 5},
      {"byte order to big-endian 16", {minus_one, I(BPF_ALU | BPF_END | BPF_TO_BE, 2, 0, 0, 16), whole, exit}, 4, 0xffff},
      {"byte order to little-endian 32", {minus_one, I(BPF_ALU | BPF_END | BPF_TO_LE, 2, 0, 0, 32), whole, exit}, 4,
       0xffffffff},
      {"one-byte stack load", {minus_one, I(BPF_STX | BPF_MEM | BPF_DW, 10, 2, -8), I(MOV64_K, 3, 0, 0, -1),
                               I(BPF_LDX | BPF_MEM | BPF_B, 3, 10, -8), I(MOV64_X, 0, 3), exit}, 6, 0xff},
      {"two-byte stack load", {minus_one, I(BPF_STX | BPF_MEM | BPF_DW, 10, 2, -8), I(MOV64_K, 3, 0, 0, -1),
                               I(BPF_LDX | BPF_MEM | BPF_H, 3, 10, -8), I(MOV64_X, 0, 3), exit}, 6, 0xffff},
      {"four-byte context load", {I(MOV64_K, 3, 0, 0, -1), I(BPF_LDX | BPF_MEM | BPF_W, 3, 1, 0), I(MOV64_X, 0, 3), exit},
       4, 0x44332211},
      {"64-bit compare of a 32-bit result", {minus_one, I(BPF_ALU | BPF_MOV | BPF_K, 2, 0, 0, 5), I(MOV64_K, 0, 0, 0, 1),
                                             I(BPF_JMP | BPF_JGT | BPF_K, 2, 0, 1, 10), I(MOV64_K, 0, 0, 0, 2), exit},
       6, 2},
      {"32-bit result spilled and filled", {minus_one, I(BPF_ALU | BPF_MOV | BPF_K, 2, 0, 0, 7),
                                            I(BPF_STX | BPF_MEM | BPF_DW, 10, 2, -8),
                                            I(BPF_LDX | BPF_MEM | BPF_DW, 0, 10, -8), exit}, 5, 7},
  };
  int saved = bpf_jit_harden;
  const int hardening[] = {0, 2};
  for (int harden : hardening) {
    bpf_jit_harden = harden;
    for (const auto &c : cases) {
      u8 ctx[CTX_BYTES] = {0x11, 0x22, 0x33, 0x44};
      both_ways got;
      if (!run_both_ways(t, c.name, c.insns, c.n, ctx, &got)) continue;
      if (got.interpreted != c.want || got.compiled != c.want)
        KT_FAIL(t, "%s%s: %#llx compiled, %#llx interpreted, want %#llx", c.name, harden ? " (blinded)" : "",
                (unsigned long long)got.compiled, (unsigned long long)got.interpreted, (unsigned long long)c.want);
    }
  }
  bpf_jit_harden = saved;
}

// An XDP program's bounds check on its frame pointers (32-bit context
// loads read as 64 bits) holds compiled as interpreted: 2 passes after
// reading the byte at off - 1, 1 drops.
void packet_bounds_check(struct ktest *t) {
  constexpr u32 FRAME = 64, HEADROOM = 256;
  u8 *buf = (u8 *)kzalloc(4096, GFP_KERNEL);
  KT_ASSERT_TRUE(t, buf != nullptr);
  struct xdp_run_buf xdp = {};
  xdp.buf_start = buf;
  xdp.frame_start = xdp.meta_start = buf + HEADROOM;
  xdp.frame_end = xdp.frame_start + FRAME;
  xdp.frame_sz = 4096;
  const struct {
    s16 off;
    u64 want;
  } cases[] = {{16, 2}, {FRAME, 2}, {FRAME + 1, 1}, {1000, 1}, {3000, 1}};
  for (const auto &c : cases) {
    const struct bpf_insn p[] = {
        I(BPF_LDX | BPF_MEM | BPF_W, 2, 1, 0),  // the frame's start
        I(BPF_LDX | BPF_MEM | BPF_W, 3, 1, 4),  // and end
        I(BPF_ALU64 | BPF_MOV | BPF_X, 4, 2),
        I(BPF_ALU64 | BPF_ADD | BPF_K, 4, 0, 0, c.off),
        I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1),
        I(BPF_JMP | BPF_JGT | BPF_X, 4, 3, 2),
        I(BPF_LDX | BPF_MEM | BPF_B, 0, 2, (s16)(c.off - 1)),
        I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 2),
        I(EXIT),
    };
    both_ways got;
    if (!run_both_ways(t, "bounds check", p, ARRAY_SIZE(p), &xdp, &got, CAP_FULL_SET,
                       &xdp_verifier_ops, 6))
      continue;
    if (got.interpreted != c.want || got.compiled != c.want)
      KT_FAIL(t, "offset %d: %llu compiled, %llu interpreted, want %llu", c.off, (unsigned long long)got.compiled,
              (unsigned long long)got.interpreted, (unsigned long long)c.want);
  }
  kfree(buf);
}

// A program of two functions stays interpreted and stops asking for
// compilation, so the compiler never meets the interpreter's call form.
void functions_stay_interpreted(struct ktest *t) {
  const struct bpf_insn p[] = {
      I(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, 5), I(BPF_JMP | BPF_CALL, 0, 1, 0, 2),
      I(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, 1), I(EXIT),
      I(BPF_ALU64 | BPF_MOV | BPF_X, 0, 1),       I(EXIT),
  };
  int err = 0;
  struct bpf_prog *prog = load_as(p, ARRAY_SIZE(p), cap_bit(CAP_BPF), true, &err);
  if (prog) prog = bpf_prog_select_runtime(prog, &err);
  KT_ASSERT_TRUE(t, prog != nullptr);
  KT_EXPECT_EQ(t, err, 0);
  KT_EXPECT_FALSE(t, prog->jited);
  KT_EXPECT_FALSE(t, prog->jit_requested);
  KT_EXPECT_EQ(t, prog->bpf_func(nullptr, prog->insnsi), 6u);
  drop(prog);
}

// Compares and their x86 conditions; the low halves of a signed test compare unsigned.
void condition_codes(struct ktest *t) {
  const struct {
    u8 op, cc, low_cc;
  } cases[] = {
      {BPF_JEQ, 0x74, 0x74},  {BPF_JNE, 0x75, 0x75},  {BPF_JSET, 0x75, 0x75}, {BPF_JGT, 0x77, 0x77},
      {BPF_JGE, 0x73, 0x73},  {BPF_JLT, 0x72, 0x72},  {BPF_JLE, 0x76, 0x76},  {BPF_JSGT, 0x7f, 0x77},
      {BPF_JSGE, 0x7d, 0x73}, {BPF_JSLT, 0x7c, 0x72}, {BPF_JSLE, 0x7e, 0x76}, {BPF_JA, 0, 0},
      {BPF_CALL, 0, 0},
  };
  for (const auto &c : cases) {
    KT_EXPECT_EQ(t, bpf_jit_cond_opcode(c.op, false), c.cc);
    KT_EXPECT_EQ(t, bpf_jit_cond_opcode(c.op, true), c.low_cc);
  }
  KT_EXPECT_TRUE(t, bpf_jit_wants_zext());
}

// The instruction set's corner cases, run by the interpreter and, unless
// the compiler leaves them to it, compiled too: the whole 64-bit R0 lands
// in the context.
void instruction_corners(struct ktest *t) {
  constexpr u8 MOV64_K = BPF_ALU64 | BPF_MOV | BPF_K, MOV32_K = BPF_ALU | BPF_MOV | BPF_K;
  // r0 = 0xffffffff80000001 and r0 = 0x5566778811223344 by wide loads.
  const struct bpf_insn a_lo = I(LDDW, 0, 0, 0, (s32)0x80000001), a_hi = I(0, 0, 0, 0, -1);
  const struct bpf_insn b_lo = I(LDDW, 0, 0, 0, 0x11223344), b_hi = I(0, 0, 0, 0, 0x55667788);
  const struct bpf_insn one = I(MOV64_K, 0, 0, 0, 1);
  struct ccase {
    const char *name;
    struct bpf_insn insns[6];
    u32 n;
    u64 want;
    bool jit;  // the compiler translates it and must agree
  };
  const ccase cases[] = {
      {"32-bit move", {a_lo, a_hi, I(BPF_ALU | BPF_MOV | BPF_X, 0, 0)}, 3, 0x80000001, true},
      {"32-bit negate", {a_lo, a_hi, I(BPF_ALU | BPF_NEG, 0)}, 3, 0x7fffffff, true},
      {"32-bit shift by 0", {a_lo, a_hi, I(BPF_ALU | BPF_LSH | BPF_K, 0, 0, 0, 0)}, 3, 0x80000001, true},
      {"32-bit arithmetic shift", {a_lo, a_hi, I(BPF_ALU | BPF_ARSH | BPF_K, 0, 0, 0, 4)}, 3, 0xf8000000, true},
      {"32-bit shift by a register of 32", {a_lo, a_hi, I(MOV64_K, 2, 0, 0, 32), I(BPF_ALU | BPF_LSH | BPF_X, 0, 2)},
       4, 0x80000001, true},
      {"64-bit shift by a register of 64", {a_lo, a_hi, I(MOV64_K, 2, 0, 0, 64), I(BPF_ALU64 | BPF_LSH | BPF_X, 0, 2)},
       4, 0xffffffff80000001, false},
      {"to little-endian 16", {b_lo, b_hi, I(BPF_ALU | BPF_END | BPF_TO_LE, 0, 0, 0, 16)}, 3, 0x3344, true},
      {"to little-endian 64", {b_lo, b_hi, I(BPF_ALU | BPF_END | BPF_TO_LE, 0, 0, 0, 64)}, 3, 0x5566778811223344,
       true},
      {"to big-endian 16", {b_lo, b_hi, I(BPF_ALU | BPF_END | BPF_TO_BE, 0, 0, 0, 16)}, 3, 0x4433, true},
      {"to big-endian 32", {b_lo, b_hi, I(BPF_ALU | BPF_END | BPF_TO_BE, 0, 0, 0, 32)}, 3, 0x44332211, true},
      {"to big-endian 64", {b_lo, b_hi, I(BPF_ALU | BPF_END | BPF_TO_BE, 0, 0, 0, 64)}, 3, 0x4433221188776655,
       true},
      {"64-bit add of -1", {I(LDDW), I(0, 0, 0, 0, 1), I(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, -1)}, 3, 0xffffffff,
       true},
      {"32-bit add of -1", {I(LDDW), I(0, 0, 0, 0, 5), I(BPF_ALU | BPF_ADD | BPF_K, 0, 0, 0, -1)}, 3, 0xffffffff,
       true},
      {"64-bit divide of -1 by -1", {I(MOV64_K, 0, 0, 0, -1), I(BPF_ALU64 | BPF_DIV | BPF_K, 0, 0, 0, -1)}, 2, 1,
       false},
      {"64-bit divide of 5 by -1", {I(MOV64_K, 0, 0, 0, 5), I(BPF_ALU64 | BPF_DIV | BPF_K, 0, 0, 0, -1)}, 2, 0, false},
      {"64-bit compare with -1", {I(MOV32_K, 0, 0, 0, -1), I(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1, -1), one}, 3, 1,
       true},
      {"32-bit compare with -1", {I(MOV32_K, 0, 0, 0, -1), I(BPF_JMP32 | BPF_JEQ | BPF_K, 0, 0, 1, -1), one}, 3,
       0xffffffff, true},
      {"64-bit unsigned compare above -1", {I(MOV64_K, 0, 0, 0, -1), I(BPF_JMP | BPF_JGT | BPF_K, 0, 0, 1, -1), one},
       3, 1, true},
      {"64-bit signed compare below 0", {I(MOV64_K, 0, 0, 0, -1), I(BPF_JMP | BPF_JSLT | BPF_K, 0, 0, 1, 0), one}, 3,
       0xffffffffffffffff, true},
      {"32-bit compare of the low half", {I(LDDW), I(0, 0, 0, 0, 1), I(BPF_JMP32 | BPF_JEQ | BPF_K, 0, 0, 1, 0), one},
       4, 0x100000000, true},
      {"32-bit signed compare of the low half", {I(LDDW, 0, 0, 0, -1), I(0), I(BPF_JMP32 | BPF_JSLT | BPF_K, 0, 0, 1, 0),
                                                 one}, 4, 0xffffffff, true},
      {"64-bit signed compare of a positive value", {I(LDDW, 0, 0, 0, -1), I(0),
                                                     I(BPF_JMP | BPF_JSLT | BPF_K, 0, 0, 1, 0), one}, 4, 1, true},
      {"double-word store of -1", {I(BPF_ST | BPF_MEM | BPF_DW, 1, 0, 0, -1), I(BPF_LDX | BPF_MEM | BPF_DW, 0, 1, 0)},
       2, 0xffffffffffffffff, true},
  };
  for (const auto &c : cases) {
    struct bpf_insn p[8];
    memcpy(p, c.insns, c.n * sizeof(p[0]));
    p[c.n] = I(BPF_STX | BPF_MEM | BPF_DW, 1, 0, 0);
    p[c.n + 1] = I(EXIT);
    for (int jit = 0; jit <= (int)c.jit; jit++) {
      struct bpf_prog *prog = make(p, c.n + 2);
      KT_ASSERT_TRUE(t, prog != nullptr);
      if (jit) prog = compile(prog);
      if (jit && !prog->jited) {
        KT_FAIL(t, "%s: not compiled", c.name);
      } else {
        u64 got = 0;
        prog->bpf_func(&got, prog->insnsi);
        if (got != c.want)
          KT_FAIL(t, "%s%s: %#llx, want %#llx", c.name, jit ? " (compiled)" : "", (unsigned long long)got,
                  (unsigned long long)c.want);
      }
      drop(prog);
    }
  }
}

// Tail calls that fall through: an index equal to the array's size costs
// no count, an empty slot costs one.  Each run tries both, then slot 0
// (itself): two counts a run, so both forms stop after 17 runs.
void tail_call_counts(struct ktest *t) {
  int fd = new_prog_array(2);
  KT_ASSERT_GE(t, fd, 0);
  struct bpf_map *map = bpf_map_by_fd(fd);
  u64 addr = (unsigned long)map;
  const struct bpf_insn p[] = {
      I(BPF_LDX | BPF_MEM | BPF_W, 0, 1, 0),
      I(BPF_ALU | BPF_ADD | BPF_K, 0, 0, 0, 1),
      I(BPF_STX | BPF_MEM | BPF_W, 1, 0, 0),
      I(LDDW, 2, 0, 0, (s32)(u32)addr),
      I(0, 0, 0, 0, (s32)(u32)(addr >> 32)),
      I(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 2),
      I(BPF_JMP | 0xf0),
      I(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 1),
      I(BPF_JMP | 0xf0),
      I(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 0),
      I(BPF_JMP | 0xf0),
      I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 7),
      I(EXIT),
  };
  for (int jit = 0; jit <= 1; jit++) {
    struct bpf_prog *prog = make(p, ARRAY_SIZE(p), 512);
    if (jit) prog = compile(prog);
    KT_EXPECT_EQ(t, (int)prog->jited, jit);
    array_ptrs(array_of(map))[0] = prog;
    u32 count = 0;
    KT_EXPECT_EQ(t, prog->bpf_func(&count, prog->insnsi), 7u);
    KT_EXPECT_EQ(t, count, 17u);
    array_ptrs(array_of(map))[0] = nullptr;
    drop(prog);
  }
  bpf_map_put(map);
  fd_close_range((unsigned int)fd, (unsigned int)fd, 0);
}

// With "bpf_jit_enable" at 2 each compilation is reported with the image
// in hexadecimal; the image's address obeys the pointer restriction.
void image_report(struct ktest *t) {
  static ktest_capture_buffer<4096> cap;
  const struct bpf_insn p[] = {I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 42), I(EXIT)};
  int saved_enable = bpf_jit_enable, saved_restrict = kptr_restrict;
  bpf_jit_enable = 2;
  kptr_restrict = 2;
  cap.start();
  struct bpf_prog *prog = compile(make(p, ARRAY_SIZE(p)));
  cap.stop();
  bpf_jit_enable = saved_enable;
  kptr_restrict = saved_restrict;
  KT_ASSERT_TRUE(t, prog->jited);
  KT_EXPECT_TRUE(t, cap.has("flen=2 proglen="));
  KT_EXPECT_TRUE(t, cap.has(" image=00000000 from="));
  KT_EXPECT_TRUE(t, cap.has("JIT code: 00000000: 55 89 e5 57 56 53"));
  drop(prog);
}

const struct ktest_case cases[] = {
    KTEST_CASE(compiled_matches_interpreter),
    KTEST_CASE(shifts_by_register),
    KTEST_CASE(untranslated_stay_interpreted),
    KTEST_CASE(image_layout),
    KTEST_CASE(jump_forms),
    KTEST_CASE(tail_call_chains),
    KTEST_CASE(blinded_constants),
    KTEST_CASE(condition_codes),
    KTEST_CASE(zero_extensions),
    KTEST_CASE(packet_bounds_check),
    KTEST_CASE(functions_stay_interpreted),
    KTEST_CASE(instruction_corners),
    KTEST_CASE(tail_call_counts),
    KTEST_CASE(image_report),
};

}  // namespace

KTEST_SUITE(bpf_jit, cases);
