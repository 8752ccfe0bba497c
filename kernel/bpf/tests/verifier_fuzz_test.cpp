// Programs made by a seeded generator from an opcode grammar, valid and
// broken encodings mixed, each run through the verifier.  Every accepted
// program is rewritten as a load leaves it and then run in the
// interpreter on random contexts, with canary bytes around the context,
// the stack and the map value it uses; an accepted program that changes a
// canary fails the suite.  The harness proves itself on hand-made
// programs that escape each of the three, and a run in which no accepted
// program reads and writes all three fails as well.
#include "prog_gen.h"

namespace {

using namespace bpf_gen;

// The harness must see each kind of escape, taken past the verifier.
void harness_reports_escapes(struct ktest *t) {
  struct fuzz_map m;
  if (!open_map(t, &m)) return;
  auto *a = (struct arena *)kzalloc(sizeof(struct arena), GFP_KERNEL);
  KT_ASSERT_TRUE(t, a != nullptr);
  u64 elem1 = (u64)(unsigned long)(m.values + VALUE_BYTES);
  const struct {
    const char *name, *where;
    struct bpf_insn insns[5];
  } escapes[] = {
      {"value write at value_size", "map value",
       {I(LDDW, 8, 0, 0, (s32)(u32)elem1), I(0, 0, 0, 0, (s32)(u32)(elem1 >> 32)),
        I(BPF_ST | BPF_MEM | BPF_B, 8, 0, (s16)VALUE_BYTES, 1), I(BPF_ALU64 | BPF_MOV | BPF_K), I(EXIT)}},
      {"stack write below the frame", "stack",
       {I(BPF_ST | BPF_MEM | BPF_B, 10, 0, -520, 1), I(BPF_ALU64 | BPF_MOV | BPF_K), I(EXIT)}},
      {"context write past its end", "context",
       {I(BPF_ST | BPF_MEM | BPF_B, 1, 0, 16, 1), I(BPF_ALU64 | BPF_MOV | BPF_K), I(EXIT)}},
  };
  rng r = {0x9e3779b97f4a7c15ULL};
  for (const auto &e : escapes) {
    const char *where = run_watched(e.insns, a, &m, r, 1);
    if (!where || strcmp(where, e.where)) KT_FAIL(t, "%s: reported %s", e.name, where ? where : "nothing");
  }
  // A program that stays inside reports nothing.
  const struct bpf_insn inside[] = {I(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -512, 1), I(BPF_ALU64 | BPF_MOV | BPF_K),
                                    I(EXIT)};
  KT_EXPECT_TRUE(t, run_watched(inside, a, &m, r, 1) == nullptr);
  kfree(a);
  close_map(&m);
}

struct coverage {
  u32 accepted, refused, reads[3], writes[3];
};

// Counts the accesses of the generated body through the three bases.
void count_accesses(struct coverage *cov, const struct bpf_insn *p, u32 n) {
  for (u32 i = PROLOGUE_INSNS; i < n; i++) {
    u8 cls = p[i].code & 0x07;
    int k;
    if (cls == BPF_LDX) {
      k = p[i].src_reg == 6 ? 0 : p[i].src_reg == 10 || p[i].src_reg == 7 ? 1 : p[i].src_reg == 8 ? 2 : -1;
      if (k >= 0) cov->reads[k]++;
    } else if (cls == BPF_ST || cls == BPF_STX) {
      k = p[i].dst_reg == 6 ? 0 : p[i].dst_reg == 10 || p[i].dst_reg == 7 ? 1 : p[i].dst_reg == 8 ? 2 : -1;
      if (k >= 0) cov->writes[k]++;
    }
  }
}

void generated_programs(struct ktest *t) {
  struct fuzz_map m;
  if (!open_map(t, &m)) return;
  auto *a = (struct arena *)kzalloc(sizeof(struct arena), GFP_KERNEL);
  auto *insns = (struct bpf_insn *)kcalloc(MAX_INSNS, sizeof(struct bpf_insn), GFP_KERNEL);
  KT_ASSERT_TRUE(t, a && insns);
  struct coverage cov = {};
  for (u32 i = 0; i < PROGRAMS; i++) {
    u64 seed = 0x5eed0000ULL + i;
    rng r = {seed * 0x2545f4914f6cdd1dULL + 1};
    u32 n = generate(r, insns, m.fd);
    bool privileged = i % 2;
    struct bpf_prog *prog = load(insns, n, privileged);
    if (!prog) {
      cov.refused++;
      continue;
    }
    cov.accepted++;
    count_accesses(&cov, insns, n);
    log_program(seed, i, insns, n);
    const char *where = run_watched(prog->insnsi, a, &m, r, RUNS);
    if (where) KT_FAIL(t, "seed %llu (%s): accepted program escaped its %s", (unsigned long long)seed,
                       privileged ? "privileged" : "unprivileged", where);
    unload(prog);
    if (where) break;
  }
  pr_info("bpf fuzz: %u accepted, %u refused; reads ctx %u stack %u value %u, writes ctx %u stack %u value %u\n",
          cov.accepted, cov.refused, cov.reads[0], cov.reads[1], cov.reads[2], cov.writes[0], cov.writes[1],
          cov.writes[2]);
  // A run that never touched all three pieces proves nothing.
  for (int k = 0; k < 3; k++) {
    if (!cov.reads[k]) KT_FAIL(t, "no accepted program read piece %d", k);
    if (!cov.writes[k]) KT_FAIL(t, "no accepted program wrote piece %d", k);
  }
  kfree(insns);
  kfree(a);
  close_map(&m);
}

const struct ktest_case cases[] = {
    KTEST_CASE(harness_reports_escapes),
    KTEST_CASE(generated_programs),
};

} // namespace

KTEST_SUITE(bpf_verifier_fuzz, cases);
