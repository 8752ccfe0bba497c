// The verifier's path states: register shapes, the exploration stack's
// limit and order, copies between states of different depth, the frame
// text in the log, the refusal of function records without BTF, and a
// loop whose path never recorded a state.
#include "net/bpf_net.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

namespace {

// Every environment from new_env points its log here. Tests that compare log text open a
// ktest_user_window at the same address first and read the text back through the window.
constexpr unsigned long LOG_UADDR = 0x40000000UL;

// Builds an environment with one zeroed frame and log level 1, so a test can call verifier
// internals without loading a program. Returns null only when the environment itself can't be
// allocated; a missing program is reported through KT_FAIL and the environment still comes back.
// The caller gives it to drop_env.
struct verify_env *new_env(struct ktest *t) {
  auto *env = (struct verify_env *)vzalloc(sizeof(struct verify_env));
  if (!env) return nullptr;
  env->prog = bpf_prog_alloc(bpf_prog_size(1), 0);
  env->has_bpf_cap = true;
  env->subprog_count = 1;
  env->log.level = 1;
  env->log.size = 4096;
  env->log.user_buf = (char __user *)LOG_UADDR;
  auto *st = (struct path_state *)kzalloc(sizeof(struct path_state), GFP_KERNEL);
  st->frame[0] = (struct call_frame *)kzalloc(sizeof(struct call_frame), GFP_KERNEL);
  st->branches = 1;
  // register_shapes checks what this leaves behind: R10 is a stack pointer at offset 0 and R1 is
  // not initialised, because no program type has filled in a context argument.
  init_call_frame(env, st->frame[0], -1, 0, 0);
  env->current = st;
  if (!env->prog) KT_FAIL(t, "no program");
  return env;
}

// Tears down what new_env built. After exploration_stack the current state is already null, since
// the refused push cleared it, so free_path_state is handed a null pointer there.
void drop_env(struct verify_env *env) {
  free_path_state(env->current, true);
  // The loop ends at the first nonzero return; an empty stack gives -ENOENT. The null outputs mean
  // the instruction indexes are not wanted.
  while (!pop_branch(env, nullptr, nullptr, false)) {
  }
  bpf_prog_free_memory(env->prog);
  vfree(env);
}

// Checks the registers of a fresh frame, then how unknown, constant and reset registers look. It
// changes has_bpf_cap midway, so the order of the two mark_reg_unknown calls matters.
void register_shapes(struct ktest *t) {
  struct verify_env *env = new_env(t);
  KT_ASSERT_TRUE(t, env != nullptr);
  struct tracked_reg *regs = env->current->frame[0]->regs;
  KT_EXPECT_EQ(t, regs[BPF_REG_10].type, REG_STACK);
  KT_EXPECT_TRUE(t, tnum_equals_const(regs[BPF_REG_10].b.var_off, 0));
  KT_EXPECT_EQ(t, regs[BPF_REG_1].type, REG_NOT_INIT);
  mark_reg_unknown(env, regs, 3);
  KT_EXPECT_EQ(t, regs[3].type, REG_SCALAR);
  KT_EXPECT_TRUE(t, tnum_is_unknown(regs[3].b.var_off));
  KT_EXPECT_EQ(t, regs[3].b.umax_value, ~0ULL);
  KT_EXPECT_FALSE(t, regs[3].precise);  // privileged, one function
  // Without the capability the same call must give a precise scalar, so register 3 is marked again
  // instead of reusing the first result.
  env->has_bpf_cap = false;
  mark_reg_unknown(env, regs, 3);
  KT_EXPECT_TRUE(t, regs[3].precise);
  // This value is -2147483648 sign-extended to 64 bits. The signed 64-bit minimum is therefore
  // -2147483648, the low half read as signed is the same number, and read as unsigned it is
  // 2147483648, so all three views get checked.
  set_reg_const(&regs[3], 0xffffffff80000000ULL);
  KT_EXPECT_EQ(t, regs[3].b.smin_value, (s64)0xffffffff80000000ULL);
  KT_EXPECT_EQ(t, regs[3].b.s32_min_value, (s32)0x80000000u);
  KT_EXPECT_EQ(t, regs[3].b.u32_max_value, 0x80000000u);
  // A number past R10 resets R0..R9 and leaves R10.
  regs[2].type = REG_SCALAR;
  mark_reg_not_init(env, regs, 11);
  KT_EXPECT_EQ(t, regs[2].type, REG_NOT_INIT);
  KT_EXPECT_EQ(t, regs[10].type, REG_STACK);
  drop_env(env);
}

// Pending paths come back last in, first out, and one push too many discards them all. The window
// is opened before the environment because the refusal writes its message to the log.
void exploration_stack(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR);
  if (!win) return;
  struct verify_env *env = new_env(t);
  KT_ASSERT_TRUE(t, env != nullptr);
  s32 prev, idx;
  KT_EXPECT_EQ(t, pop_branch(env, &prev, &idx, false), -ENOENT);
  // The arguments are the instruction to resume at, the one before it, and the speculative flag.
  // Pushing (5, 4) and then (9, 8) must pop as idx 9 with prev 8, then idx 5.
  KT_ASSERT_TRUE(t, push_branch(env, 5, 4, false) != nullptr);
  KT_ASSERT_TRUE(t, push_branch(env, 9, 8, true) != nullptr);
  KT_EXPECT_EQ(t, pop_branch(env, &prev, &idx, false), 0);
  KT_EXPECT_EQ(t, idx, 9);
  KT_EXPECT_EQ(t, prev, 8);
  // The flag belongs to the pushed path: popping 9 makes the current state speculative, and
  // popping 5 must clear it again rather than let it stick.
  KT_EXPECT_TRUE(t, env->current->speculative);
  KT_EXPECT_EQ(t, pop_branch(env, &prev, &idx, false), 0);
  KT_EXPECT_EQ(t, idx, 5);
  KT_EXPECT_FALSE(t, env->current->speculative);
  // 8192 pending paths are allowed; the next one ends the verification.
  for (int i = 0; i < 8192; i++)
    if (!push_branch(env, i, i, false)) {
      KT_FAIL(t, "push %d refused", i);
      break;
    }
  // The stack was empty before the loop, so this is push number 8193. A refusal returns null,
  // empties the stack and clears env->current, so a caller must not touch the current state
  // afterwards.
  KT_EXPECT_TRUE(t, push_branch(env, 1, 1, false) == nullptr);
  KT_EXPECT_TRUE(t, env->current == nullptr);
  KT_EXPECT_EQ(t, env->stack_size, 0u);
  // The comparison starts at the first byte of the window, so anything logged earlier in this test
  // would break it. The number in the text counts the refused push too.
  KT_EXPECT_STREQ(t, &win.obj<char>(0), "The sequence of 8193 jumps is too complex.\n");
  drop_env(env);
}

// Copies a state over one that has more frames, and checks that frame count, stack size and slot
// contents all follow the source.
void copies_between_depths(struct ktest *t) {
  struct verify_env *env = new_env(t);
  KT_ASSERT_TRUE(t, env != nullptr);
  // Zeroed so that the first copy finds no frames to reuse or free in the destination.
  struct path_state deep = {};
  KT_ASSERT_EQ(t, copy_path_state(&deep, env->current), 0);
  deep.frame[1] = (struct call_frame *)kzalloc(sizeof(struct call_frame), GFP_KERNEL);
  deep.top_frame = 1;
  KT_ASSERT_EQ(t, resize_frame_stack(deep.frame[1], 64, false), 0);
  KT_EXPECT_EQ(t, deep.frame[1]->stack_bytes, 64);
  // Sizes round down to whole 8-byte slots: 20 bytes become 16, which is slots 0 and 1. The mark
  // below goes in slot 1, the last one, so a copy that stopped short would lose it.
  KT_ASSERT_EQ(t, resize_frame_stack(env->current->frame[0], 20, false), 0);
  KT_EXPECT_EQ(t, env->current->frame[0]->stack_bytes, 16);
  env->current->frame[0]->stack[1].byte_kind[0] = SLOT_MISC;
  // Copying the one-frame state frees the second frame.
  KT_ASSERT_EQ(t, copy_path_state(&deep, env->current), 0);
  KT_EXPECT_EQ(t, deep.top_frame, 0u);
  KT_EXPECT_TRUE(t, deep.frame[1] == nullptr);
  KT_EXPECT_EQ(t, deep.frame[0]->stack_bytes, 16);
  KT_EXPECT_EQ(t, deep.frame[0]->stack[1].byte_kind[0], SLOT_MISC);
  // The false keeps the state struct itself from being freed, since deep lives on this function's
  // stack; drop_env passes true for its heap-allocated state.
  free_path_state(&deep, false);
  drop_env(env);
}

// Pins the exact log text for a context pointer, a constant, a bounded scalar and two kinds of
// stack slot. Registers left uninitialised do not appear in the text at all.
void frame_text(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR);
  if (!win) return;
  struct verify_env *env = new_env(t);
  KT_ASSERT_TRUE(t, env != nullptr);
  struct call_frame *f = env->current->frame[0];
  f->regs[1].type = REG_CTX;
  reg_set_known_zero(&f->regs[1]);
  f->regs[2].type = REG_SCALAR;
  set_reg_const(&f->regs[2], 7);
  // Produces the _w suffix. It is set before the register is copied into stack slot 1, so the
  // spilled copy prints it as well, as fp-16_w.
  f->regs[2].live = LIVE_WRITTEN;
  mark_reg_unknown(env, f->regs, 3);
  // Only the unsigned maximum and the known bits are narrowed by hand. The other bounds stay at
  // their unknown limits, and the expected text leaves those out.
  f->regs[3].b.umax_value = 255;
  f->regs[3].b.var_off = {0, 255};
  KT_ASSERT_EQ(t, resize_frame_stack(f, 16, false), 0);
  // Slot 0 is printed as fp-8, one letter per byte: bytes 0 to 3 give mmmm and bytes 4 to 7 give
  // 0000.
  for (int k = 0; k < 8; k++) f->stack[0].byte_kind[k] = k < 4 ? SLOT_MISC : SLOT_ZERO;
  f->stack[1].spilled = f->regs[2];
  for (int k = 0; k < 8; k++) f->stack[1].byte_kind[k] = SLOT_SPILL;
  log_frame_state(env, f);
  KT_EXPECT_STREQ(t, &win.obj<char>(0),
                  " R1=ctx(id=0,off=0,imm=0) R2_w=inv7 R3=inv(id=0,umax_value=255,var_off=(0x0; 0xff))"
                  " R10=fp0 fp-8=mmmm0000 fp-16_w=inv7\n");
  drop_env(env);
}

// The low-half bounds print when they differ from the full 64-bit bound
// (not from its low 32 bits), and the unsigned ones print as signed.
void frame_text_low_half(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR);
  if (!win) return;
  struct verify_env *env = new_env(t);
  KT_ASSERT_TRUE(t, env != nullptr);
  struct call_frame *f = env->current->frame[0];
  mark_reg_unknown(env, f->regs, 4);
  // The 64-bit maximum stays all ones, so the low-half maximum differs and prints; 0xfffffffe read
  // as signed is -2.
  f->regs[4].b.u32_max_value = 0xfffffffeu;
  mark_reg_unknown(env, f->regs, 5);
  // 0x100000005 is 4294967301. The low-half minimums equal its low 32 bits, 5, yet must print
  // because 5 differs from 4294967301. The signed 64-bit minimum equals the unsigned one and is
  // not printed.
  f->regs[5].b.smin_value = 0x100000005LL;
  f->regs[5].b.umin_value = 0x100000005ULL;
  f->regs[5].b.s32_min_value = 5;
  f->regs[5].b.u32_min_value = 5;
  mark_reg_unknown(env, f->regs, 6);
  // The same for maximums: 0x1000000ff is 4294967551, its low half is 255, and both low-half
  // maximums print.
  f->regs[6].b.smax_value = 0x1000000ffLL;
  f->regs[6].b.umax_value = 0x1000000ffULL;
  f->regs[6].b.s32_max_value = 0xff;
  f->regs[6].b.u32_max_value = 0xff;
  log_frame_state(env, f);
  KT_EXPECT_STREQ(t, &win.obj<char>(0),
                  " R4=inv(id=0,u32_max_value=-2)"
                  " R5=inv(id=0,umin_value=4294967301,s32_min_value=5,u32_min_value=5)"
                  " R6=inv(id=0,umax_value=4294967551,s32_max_value=255,u32_max_value=255) R10=fp0\n");
  drop_env(env);
}

// Walks check_func_line_records through no records, a bad descriptor, a descriptor of the wrong
// kind, and no records with two functions. The attributes carry over from step to step, so each
// step resets the counts it doesn't want.
void records_need_btf(struct ktest *t) {
  struct verify_env *env = new_env(t);
  KT_ASSERT_TRUE(t, env != nullptr);
  struct verify_attr attr = {};
  // With both counts zero and a single function there is nothing to look up, so the zero
  // descriptor doesn't matter.
  KT_EXPECT_EQ(t, check_func_line_records(env, &attr), 0);
  // Any descriptor for function or line records names no BTF object.
  attr.func_info_cnt = 1;
  attr.func_info_rec_size = 8;
  attr.prog_btf_fd = 0x7fff;
  KT_EXPECT_EQ(t, check_func_line_records(env, &attr), -EBADF);
  // Now the line count alone is set, showing that either kind of record is enough to make the
  // descriptor matter.
  attr.func_info_cnt = 0;
  attr.line_info_cnt = 1;
  attr.prog_btf_fd = 0x7fff;
  KT_EXPECT_EQ(t, check_func_line_records(env, &attr), -EBADF);
  // A descriptor of another kind of file is not BTF.
  union bpf_call_attr mattr = {};
  mattr.create.map_type = MAP_ARRAY;
  mattr.create.key_size = 4;
  mattr.create.value_size = 4;
  mattr.create.max_entries = 1;
  // A map gives an open descriptor, so the lookup gets past -EBADF and must fail on the kind of
  // file with -EINVAL.
  long fd = bpf_cmd_map_create(&mattr, nullptr);
  KT_ASSERT_GE(t, fd, 0);
  attr.prog_btf_fd = (u32)fd;
  KT_EXPECT_EQ(t, check_func_line_records(env, &attr), -EINVAL);
  fd_close_range((unsigned int)fd, (unsigned int)fd, 0);
  // Without records, later functions may not hold packet loads or tail calls.
  attr.line_info_cnt = 0;
  env->subprog_count = 2;
  // Entry 1 is a later function and is refused for its tail call. The packet load set on entry 0
  // further down is accepted, because the first function is exempt.
  env->subprogs[1].calls_tail = true;
  KT_EXPECT_EQ(t, check_func_line_records(env, &attr), -EINVAL);
  env->subprogs[1].calls_tail = false;
  env->subprogs[0].uses_pkt_load = true;
  KT_EXPECT_EQ(t, check_func_line_records(env, &attr), 0);
  env->subprog_count = 1;
  drop_env(env);
}


// A classifier (171 instructions, little-endian) whose bounded loop at
// 97..101 tests r9, which the body negates, instead of its counter r1:
// every turn pushes the loop's edge, and the fall-through path records a
// state before the loop's path comes back.  The load ends in a refusal
// within seconds, not after minutes of copying an ever longer jump
// history.
const char LOOP_ON_R9[] =
    "bf1600000000000061674c00000000006168500000000000b7000000ffffffffb7020000000010001803000000000000"
    "00000000ffffffff1804000037b7ca1300000000e1fcef65b405000010000000b4090000000000007b2af8ff00000000"
    "7b3af0ff000000007b4ae8ff000000007b5ae0ff000000007b9ad8ff000000007b0ad0ff000000007b2ac8ff00000000"
    "7b3ac0ff000000007b4ab8ff000000007b5ab0ff000000007b9aa8ff000000007b0aa0ff000000007b2af0ff00000000"
    "7b3ae8ff000000007b4ae0ff000000007b5ad8ff00000000ad92060000000000b70100000400000007050000f5ffffff"
    "07010000ffffffff5501fdff0000000069a2eaff000000006160340000000000633ae8ff000000002e94040000000000"
    "5f430000000000005d450100000000006169380000000000af35000000000000c70300001400000079a2e8ff00000000"
    "d404000020000000850000000800000079a2f0ff0000000079a3e8ff0000000079a4e0ff0000000079a5d8ff00000000"
    "bf310000000000005701000007000000631ab8ff0000000018110000030000000000000000000000bfa2000000000000"
    "07020000b8ffffff850000000100000079a2f0ff0000000079a3e8ff0000000079a4e0ff0000000079a5d8ff00000000"
    "150005000000000073302800000000007903000000000000690524000000000072000f00000000006903100000000000"
    "79a0f8ff000000001802000000000000000000000000008007030000ffffffff18000000ffffffff0000000000000000"
    "61a0c0ff0000000084090000000000000c450000000000008404000000000000620ab8ff000000001811000003000000"
    "0000000000000000bfa200000000000007020000b8ffffff850000000100000079a2f0ff0000000079a3e8ff00000000"
    "79a4e0ff0000000079a5d8ff00000000150005000000000073402f000000000073200f00000000007902300000000000"
    "7903300000000000632018000000000079a0f8ff00000000634af0ff00000000bf520000000000006346080000000000"
    "6163040000000000b7010000020000001f25000000000000870900000000000007010000ffffffff5509fcff00000000"
    "6326340000000000440000000000008025050d00e1dc5305620ab8ff0000000018110000030000000000000000000000"
    "bfa200000000000007020000b8ffffffbfa300000000000007030000c0ffffffb7040000000000008500000002000000"
    "79a2f0ff0000000079a3e8ff0000000079a4e0ff0000000079a5d8ff00000000180000009bf8eb1b000000004b2465dd"
    "640500001100000087040000000000003c25000000000000620ab8ff0000000018110000030000000000000000000000"
    "bfa200000000000007020000b8ffffff850000000100000079a2f0ff0000000079a3e8ff0000000079a4e0ff00000000"
    "79a5d8ff0000000015000100000000006200040037841e0779a0f8ff000000004f520000000000006160300000000000"
    "870000000000000079a0d8ff00000000b7010000020000009c5300000000000007010000ffffffff5501fdff00000000"
    "7b0af8ff000000007b2af0ff000000007b3ae8ff000000007b4ae0ff000000007b5ad8ff000000007b9ad0ff00000000"
    "620ab8ff0700000018110000030000000000000000000000bfa200000000000007020000b8ffffff8500000001000000"
    "15000c000000000079a1f8ff000000007b1000000000000079a1f0ff000000007b1008000000000079a1e8ff00000000"
    "7b1010000000000079a1e0ff000000007b1018000000000079a1d8ff000000007b1020000000000079a1d0ff00000000"
    "7b1028000000000079a0f8ff000000009500000000000000";

// Takes lowercase digits only: 'c' gives 12, while an uppercase letter would give a wrong value
// without any error.
u8 hex_nibble(char c) { return (u8)(c <= '9' ? c - '0' : c - 'a' + 10); }

void loop_on_the_wrong_register(struct ktest *t) {
  // sizeof counts the terminating zero, hence the -1, and each 8-byte instruction takes 16 digits:
  // 2736 / 16 = 171. Losing even one digit while editing the string gives 170 and stops the build.
  constexpr u32 n = (sizeof(LOOP_ON_R9) - 1) / 16;
  static_assert(n == 171);
  union bpf_call_attr mattr = {};
  mattr.create.map_type = MAP_ARRAY;
  mattr.create.key_size = 4;
  mattr.create.value_size = 64;
  mattr.create.max_entries = 16;
  long fd = bpf_cmd_map_create(&mattr, nullptr);
  // The descriptor has to stay open until verify_program returns, because the patched instructions
  // name the map by it.
  KT_ASSERT_GE(t, fd, 0);
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(n), 0);
  KT_ASSERT_TRUE(t, prog != nullptr);
  prog->type = BPF_PROG_TYPE_SCHED_CLS;
  prog->len = n;
  u8 *bytes = (u8 *)prog->insnsi;
  // Two digits make a byte, high half first, so '1' and '8' give 0x18. The bytes are stored in
  // memory order over the instruction array, which is why the text must match the machine's byte
  // order.
  for (u32 i = 0; i < n * 8; i++) bytes[i] = (u8)(hex_nibble(LOOP_ON_R9[2 * i]) << 4 | hex_nibble(LOOP_ON_R9[2 * i + 1]));
  // The program named its map by descriptor 3.
  for (u32 i = 0; i < n; i++)
    if (prog->insnsi[i].code == (BPF_LD | BPF_IMM | BPF_DW) && prog->insnsi[i].src_reg == 1)
      prog->insnsi[i].imm = (s32)fd;
  struct verify_attr attr = {};
  // Takes the address of prog, so the cleanup below works on whatever prog points to after the
  // call.
  int err = verify_program(&prog, &attr, bpf_net_verifier_ops(BPF_PROG_TYPE_SCHED_CLS));
  // Both errors count as the expected refusal; success or any other error fails the test.
  KT_EXPECT_TRUE(t, err == -E2BIG || err == -EINVAL);
  // The map references go first, while the array naming them still exists. Then the array is freed
  // and the count set to 0, so nothing later walks it. The program goes last because these steps
  // read prog->aux.
  bpf_prog_release_used_maps(prog->aux, prog->aux->used_maps, prog->aux->used_map_cnt);
  kfree(prog->aux->used_maps);
  prog->aux->used_map_cnt = 0;
  bpf_prog_free_memory(prog);
  fd_close_range((unsigned int)fd, (unsigned int)fd, 0);
}

// Each case builds its own environment or program and releases it, so none depends on another
// having run before it.
const struct ktest_case cases[] = {
    KTEST_CASE(register_shapes),
    KTEST_CASE(exploration_stack),
    KTEST_CASE(copies_between_depths),
    KTEST_CASE(frame_text),
    KTEST_CASE(frame_text_low_half),
    KTEST_CASE(records_need_btf),
    KTEST_CASE(loop_on_the_wrong_register),
};

} // namespace

KTEST_SUITE(bpf_verifier_state, cases);
