// The x86-32 compiler against the interpreter on the verifier fuzz suite's
// programs, their epilogue returning a whole register.  Each program is
// loaded twice, once to be interpreted and once asking for compilation, and
// both loads must give the same answer; a compiled load left interpreted
// must hold an instruction the compiler does not translate yet.  The loaders
// hold no capability or CAP_BPF alone (neither may read unwritten stack or
// leak pointers, so both forms see the same numbers), with and without
// constant blinding, and with a tail call through a program array before
// the exit.  Both forms then run on the same frames (context, stack and map
// reset to the same seeded bytes before each run) and must leave the same
// 64-bit result, context and map contents.  Compiled code runs over a
// dirtied stack, so an upper half it failed to clear shows.
// The six loaders are three set-ups of two ("bpf_jit_compare=plain",
// "blinded", "tail"), each a boot of its own, so that no one boot runs long
// on a loaded host; without the word a boot runs all six.
#include "../bpf_array.h"
#include "nolvo/bpf_core.h"
#include "nolvo/init.h"
#include "nolvo/string.h"
#include "prog_gen.h"

namespace {

using namespace bpf_gen;

constexpr u32 COMPARE_PROGRAMS = 10000, COMPARE_RUNS = 8, LOGGED = 3, TAIL_INSNS = 7;

// 64-bit shifts by a register differ by design (the compiled form does not
// reduce the count modulo 64), and the clock and random-number helpers
// differ between any two runs.
bool comparable(const struct bpf_insn *p, u32 n) {
  for (u32 i = 0; i < n; i++) {
    u8 op = p[i].code & 0xf0;
    if (p[i].code == (BPF_ALU64 | op | BPF_X) && (op == BPF_LSH || op == BPF_RSH || op == BPF_ARSH)) return false;
    if (p[i].code == (BPF_JMP | BPF_CALL) && (p[i].imm == 5 || p[i].imm == 7 || p[i].imm == 125)) return false;
  }
  return true;
}

// The codes the compiler leaves to the interpreter: alu64 division and
// modulo, and the atomic adds.
bool holds_not_yet(const struct bpf_prog *prog) {
  for (u32 i = 0; i < prog->len; i++) {
    switch (prog->insnsi[i].code) {
    case 0x37: case 0x3f: case 0x97: case 0x9f: case 0xc3: case 0xdb: return true;
    default: break;
    }
  }
  return false;
}

// What one run leaves behind: the result, the context and all three map elements.
struct outcome {
  u64 ret;
  u8 ctx[CTX_BYTES];
  u8 map[3 * VALUE_BYTES];
};

void snapshot(struct outcome *o, u64 ret, const struct arena *a, const struct fuzz_map *m) {
  o->ret = ret;
  memcpy(o->ctx, a->ctx, CTX_BYTES);
  memcpy(o->map, m->values, sizeof(o->map));
}

void drop(struct bpf_prog *prog) {
  release_maps(prog);
  bpf_jit_prog_free(prog);
}

// Verified and made runnable as program load leaves it; null when refused.
struct bpf_prog *load_runnable(const struct bpf_insn *insns, u32 n, kernel_cap_t caps, bool jit, int *err) {
  struct bpf_prog *prog = load_as(insns, n, caps, jit, err);
  if (!prog) return nullptr;
  prog = bpf_prog_select_runtime(prog, err);
  if (!*err) return prog;
  drop(prog);
  return nullptr;
}

// Puts a tail call in front of the exit, the result kept in r9 meanwhile:
// r1 = r6 (the context), r2 = a program array (set_array), r3 = a key
// (slot 0 holds a program, slot 1 is empty and 2 is past the end).
u32 add_tail_call(struct bpf_insn *p, u32 n, rng &r) {
  struct bpf_insn exit = p[--n];
  p[n++] = I(BPF_ALU64 | BPF_MOV | BPF_X, 9, 0);
  p[n++] = I(BPF_ALU64 | BPF_MOV | BPF_X, 1, 6);
  p[n++] = I(LDDW, 2, 1, 0, 0);
  p[n++] = I(0);
  p[n++] = I(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, (s32)r.below(3));
  p[n++] = I(BPF_JMP | BPF_CALL, 0, 0, 0, HELPER_TAIL_CALL);
  p[n++] = I(BPF_ALU64 | BPF_MOV | BPF_X, 0, 9);
  p[n++] = exit;
  return n;
}

void set_array(struct bpf_insn *p, u32 n, int fd) { p[n - 6].imm = fd; }

// A program array whose slot 0 holds r0 = the context's first word + 1,
// interpreted or compiled.
struct callee {
  int fd;
  struct bpf_map *map;
  struct bpf_prog *prog;
};

bool open_callee(struct ktest *t, struct callee *c, bool jit) {
  union bpf_call_attr attr = {};
  attr.create.map_type = MAP_PROG_ARRAY;
  attr.create.key_size = 4;
  attr.create.value_size = 4;
  attr.create.max_entries = 2;
  c->fd = (int)bpf_cmd_map_create(&attr, nullptr);
  c->prog = nullptr;
  if (c->fd < 0) {
    KT_FAIL(t, "program array: %d", c->fd);
    return false;
  }
  c->map = bpf_map_by_fd(c->fd);
  const struct bpf_insn p[] = {I(BPF_LDX | BPF_MEM | BPF_W, 0, 1, 0), I(BPF_ALU | BPF_ADD | BPF_K, 0, 0, 0, 1),
                               I(EXIT)};
  int err = 0;
  c->prog = load_runnable(p, ARRAY_SIZE(p), CAP_FULL_SET, jit, &err);
  if (!c->prog || (bool)c->prog->jited != jit) {
    KT_FAIL(t, "callee: %d", err);
    return false;
  }
  array_ptrs(array_of(c->map))[0] = c->prog;
  return true;
}

void close_callee(struct callee *c) {
  if (c->fd < 0) return;
  array_ptrs(array_of(c->map))[0] = nullptr;
  if (c->prog) drop(c->prog);
  bpf_map_put(c->map);
  fd_close_range((unsigned int)c->fd, (unsigned int)c->fd, 0);
}

struct loader {
  const char *set;
  const char *name;
  kernel_cap_t caps;
  int harden;
  bool tail_call;
  u64 seeds;
};

struct tally {
  u32 generated, accepted, compiled, runs, differ, load_differ, uncompiled;
};

void compare_programs(struct ktest *t, const struct loader &l, struct fuzz_map *m, struct arena *a,
                      struct bpf_insn *insns, const struct callee *ci, const struct callee *cc) {
  struct tally c = {};
  u32 logged = 0;
  for (u32 i = 0; i < COMPARE_PROGRAMS; i++) {
    u64 seed = l.seeds + i;
    rng r = {seed * 0x2545f4914f6cdd1dULL + 1};
    u32 n = generate(r, insns, m->fd, true);
    if (l.tail_call) n = add_tail_call(insns, n, r);
    if (!comparable(insns, n)) continue;
    c.generated++;
    int err_i = 0, err_c = 0;
    if (l.tail_call) set_array(insns, n, ci->fd);
    struct bpf_prog *interp = load_runnable(insns, n, l.caps, false, &err_i);
    if (l.tail_call) set_array(insns, n, cc->fd);
    struct bpf_prog *comp = load_runnable(insns, n, l.caps, true, &err_c);
    if (err_i != err_c) {
      c.load_differ++;
      if (logged++ < LOGGED) {
        log_program(seed, i, insns, n);
        KT_FAIL(t, "%s: seed %llu loads with %d interpreted and %d compiled", l.name, (unsigned long long)seed,
                err_i, err_c);
      }
    }
    if (interp && comp) {
      c.accepted++;
      if (!comp->jited && !holds_not_yet(comp)) {
        c.uncompiled++;
        if (logged++ < LOGGED) {
          log_program(seed, i, comp->insnsi, comp->len);
          KT_FAIL(t, "%s: seed %llu stays interpreted", l.name, (unsigned long long)seed);
        }
      }
      for (u32 k = 0; comp->jited && k < COMPARE_RUNS; k++) {
        struct outcome want, got;
        rng frame = r;
        fill(a, m, frame);
        snapshot(&want, bpf_interp_run_on_stack(a->ctx, a->stack + STACK_BYTES, interp->insnsi), a, m);
        frame = r;
        fill(a, m, frame);
        snapshot(&got, run_compiled(comp, a->ctx), a, m);
        r = frame;
        c.runs++;
        if (!memcmp(&want, &got, sizeof(want))) continue;
        c.differ++;
        if (logged++ < LOGGED) {
          log_program(seed, i, comp->insnsi, comp->len);
          KT_FAIL(t, "%s: seed %llu: compiled run differs (ret %#llx against %#llx, context %s, map %s)", l.name,
                  (unsigned long long)seed, (unsigned long long)got.ret, (unsigned long long)want.ret,
                  memcmp(want.ctx, got.ctx, CTX_BYTES) ? "differs" : "same",
                  memcmp(want.map, got.map, sizeof(want.map)) ? "differs" : "same");
        }
        break;
      }
      if (comp->jited) c.compiled++;
    }
    if (interp) drop(interp);
    if (comp) drop(comp);
  }
  pr_info("bpf jit compare (%s): %u programs, %u accepted, %u compiled, %u runs; %u differ, %u loads differ, "
          "%u left interpreted\n",
          l.name, c.generated, c.accepted, c.compiled, c.runs, c.differ, c.load_differ, c.uncompiled);
  if (c.differ || c.load_differ || c.uncompiled)
    KT_FAIL(t, "%s: %u of %u compiled programs differ, %u loads differ, %u left interpreted", l.name, c.differ,
            c.compiled, c.load_differ, c.uncompiled);
  // A run in which hardly anything compiled compares nothing.
  KT_EXPECT_GE(t, c.compiled * 5, c.accepted * 4);
  KT_EXPECT_GE(t, c.compiled, COMPARE_PROGRAMS / 20);
}

const struct loader loaders[] = {
    {"plain", "no capabilities", CAP_EMPTY_SET, 0, false, 0xc0de0000ULL},
    {"plain", "CAP_BPF", cap_bit(CAP_BPF), 0, false, 0xc0de0000ULL},
    {"blinded", "no capabilities, blinded", CAP_EMPTY_SET, 2, false, 0xb11d0000ULL},
    {"blinded", "CAP_BPF, blinded", cap_bit(CAP_BPF), 2, false, 0xb11d0000ULL},
    {"tail", "no capabilities, tail call", CAP_EMPTY_SET, 0, true, 0x7a11c000ULL},
    {"tail", "CAP_BPF, tail call", cap_bit(CAP_BPF), 0, true, 0x7a11c000ULL},
};

const char *loader_set;
int loader_set_word(char *s) {
  loader_set = s;
  return 1;
}

void generated_programs(struct ktest *t) {
  struct fuzz_map m;
  if (!open_map(t, &m)) return;
  auto *a = (struct arena *)kzalloc(sizeof(struct arena), GFP_KERNEL);
  auto *insns = (struct bpf_insn *)kcalloc(MAX_INSNS + TAIL_INSNS, sizeof(struct bpf_insn), GFP_KERNEL);
  struct callee ci = {-1, nullptr, nullptr}, cc = {-1, nullptr, nullptr};
  int saved_harden = bpf_jit_harden;
  if (a && insns && open_callee(t, &ci, false) && open_callee(t, &cc, true)) {
    for (const auto &l : loaders) {
      if (loader_set && strcmp(loader_set, l.set)) continue;
      bpf_jit_harden = l.harden;
      compare_programs(t, l, &m, a, insns, &ci, &cc);
    }
  }
  bpf_jit_harden = saved_harden;
  close_callee(&ci);
  close_callee(&cc);
  kfree(insns);
  kfree(a);
  close_map(&m);
}

const struct ktest_case cases[] = {
    KTEST_CASE(generated_programs),
};

}  // namespace

__setup("bpf_jit_compare=", loader_set_word);
KTEST_SUITE_CONFIGURED(bpf_jit_compare, cases);
KTEST_CONFIG(bpf_jit_compare, "plain", "", "bpf_jit_compare=plain");
KTEST_CONFIG(bpf_jit_compare, "blinded", "", "bpf_jit_compare=blinded");
KTEST_CONFIG(bpf_jit_compare, "tail", "", "bpf_jit_compare=tail");
