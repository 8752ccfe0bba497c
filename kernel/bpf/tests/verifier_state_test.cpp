// The verifier's path states: register shapes, the exploration stack's
// limit and order, copies between states of different depth, the frame
// text in the log, and the refusal of function records without BTF.
#include "nolvo/bpf_verifier.h"
#include "nolvo/bpf_map.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

namespace {

constexpr unsigned long LOG_UADDR = 0x40000000UL;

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
  init_call_frame(env, st->frame[0], -1, 0, 0);
  env->current = st;
  if (!env->prog) KT_FAIL(t, "no program");
  return env;
}

void drop_env(struct verify_env *env) {
  free_path_state(env->current, true);
  while (!pop_branch(env, nullptr, nullptr, false)) {
  }
  bpf_prog_free_memory(env->prog);
  vfree(env);
}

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
  env->has_bpf_cap = false;
  mark_reg_unknown(env, regs, 3);
  KT_EXPECT_TRUE(t, regs[3].precise);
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

void exploration_stack(struct ktest *t) {
  ktest_user_window win(t, LOG_UADDR);
  if (!win) return;
  struct verify_env *env = new_env(t);
  KT_ASSERT_TRUE(t, env != nullptr);
  s32 prev, idx;
  KT_EXPECT_EQ(t, pop_branch(env, &prev, &idx, false), -ENOENT);
  KT_ASSERT_TRUE(t, push_branch(env, 5, 4, false) != nullptr);
  KT_ASSERT_TRUE(t, push_branch(env, 9, 8, true) != nullptr);
  KT_EXPECT_EQ(t, pop_branch(env, &prev, &idx, false), 0);
  KT_EXPECT_EQ(t, idx, 9);
  KT_EXPECT_EQ(t, prev, 8);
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
  KT_EXPECT_TRUE(t, push_branch(env, 1, 1, false) == nullptr);
  KT_EXPECT_TRUE(t, env->current == nullptr);
  KT_EXPECT_EQ(t, env->stack_size, 0u);
  KT_EXPECT_STREQ(t, &win.obj<char>(0), "The sequence of 8193 jumps is too complex.\n");
  drop_env(env);
}

void copies_between_depths(struct ktest *t) {
  struct verify_env *env = new_env(t);
  KT_ASSERT_TRUE(t, env != nullptr);
  struct path_state deep = {};
  KT_ASSERT_EQ(t, copy_path_state(&deep, env->current), 0);
  deep.frame[1] = (struct call_frame *)kzalloc(sizeof(struct call_frame), GFP_KERNEL);
  deep.top_frame = 1;
  KT_ASSERT_EQ(t, resize_frame_stack(deep.frame[1], 64, false), 0);
  KT_EXPECT_EQ(t, deep.frame[1]->stack_bytes, 64);
  KT_ASSERT_EQ(t, resize_frame_stack(env->current->frame[0], 20, false), 0);
  KT_EXPECT_EQ(t, env->current->frame[0]->stack_bytes, 16);
  env->current->frame[0]->stack[1].byte_kind[0] = SLOT_MISC;
  // Copying the one-frame state frees the second frame.
  KT_ASSERT_EQ(t, copy_path_state(&deep, env->current), 0);
  KT_EXPECT_EQ(t, deep.top_frame, 0u);
  KT_EXPECT_TRUE(t, deep.frame[1] == nullptr);
  KT_EXPECT_EQ(t, deep.frame[0]->stack_bytes, 16);
  KT_EXPECT_EQ(t, deep.frame[0]->stack[1].byte_kind[0], SLOT_MISC);
  free_path_state(&deep, false);
  drop_env(env);
}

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
  f->regs[2].live = LIVE_WRITTEN;
  mark_reg_unknown(env, f->regs, 3);
  f->regs[3].b.umax_value = 255;
  f->regs[3].b.var_off = {0, 255};
  KT_ASSERT_EQ(t, resize_frame_stack(f, 16, false), 0);
  for (int k = 0; k < 8; k++) f->stack[0].byte_kind[k] = k < 4 ? SLOT_MISC : SLOT_ZERO;
  f->stack[1].spilled = f->regs[2];
  for (int k = 0; k < 8; k++) f->stack[1].byte_kind[k] = SLOT_SPILL;
  log_frame_state(env, f);
  KT_EXPECT_STREQ(t, &win.obj<char>(0),
                  " R1=ctx(id=0,off=0,imm=0) R2_w=inv7 R3=inv(id=0,umax_value=255,var_off=(0x0; 0xff))"
                  " R10=fp0 fp-8=mmmm0000 fp-16_w=inv7\n");
  drop_env(env);
}

void records_need_btf(struct ktest *t) {
  struct verify_env *env = new_env(t);
  KT_ASSERT_TRUE(t, env != nullptr);
  struct verify_attr attr = {};
  KT_EXPECT_EQ(t, check_func_line_records(env, &attr), 0);
  // Any descriptor for function or line records names no BTF object.
  attr.func_info_cnt = 1;
  attr.func_info_rec_size = 8;
  attr.prog_btf_fd = 0x7fff;
  KT_EXPECT_EQ(t, check_func_line_records(env, &attr), -EBADF);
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
  long fd = bpf_cmd_map_create(&mattr, nullptr);
  KT_ASSERT_GE(t, fd, 0);
  attr.prog_btf_fd = (u32)fd;
  KT_EXPECT_EQ(t, check_func_line_records(env, &attr), -EINVAL);
  fd_close_range((unsigned int)fd, (unsigned int)fd, 0);
  // Without records, later functions may not hold packet loads or tail calls.
  attr.line_info_cnt = 0;
  env->subprog_count = 2;
  env->subprogs[1].calls_tail = true;
  KT_EXPECT_EQ(t, check_func_line_records(env, &attr), -EINVAL);
  env->subprogs[1].calls_tail = false;
  env->subprogs[0].uses_pkt_load = true;
  KT_EXPECT_EQ(t, check_func_line_records(env, &attr), 0);
  env->subprog_count = 1;
  drop_env(env);
}

const struct ktest_case cases[] = {
    KTEST_CASE(register_shapes),
    KTEST_CASE(exploration_stack),
    KTEST_CASE(copies_between_depths),
    KTEST_CASE(frame_text),
    KTEST_CASE(records_need_btf),
};

} // namespace

KTEST_SUITE(bpf_verifier_state, cases);
