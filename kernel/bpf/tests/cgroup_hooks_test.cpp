// Control-group run hooks, with stand-in programs attached to the root
// group: the egress verdicts (pass, congestion notice, drop), packets of a
// TIME-WAIT socket left alone, the device context and verdict, the sysctl
// hook with its helpers (names, the value copy rule, the new-value limit),
// and the storage a running program reaches.
#include "net/sock.h"
#include "net/skbuff.h"
#include "nolvo/bpf_cgroup.h"
#include "nolvo/bpf_helpers.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/capability.h"
#include "nolvo/cgroup.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "../cgroup_ctx.h"

namespace {

u32 ret_value;
int runs;
u8 seen_ctx[16];
const void *seen_storage;

BPF_RUN_CC unsigned int fixed_run(const void *ctx, const struct bpf_insn *) {
  runs++;
  memcpy(seen_ctx, ctx, sizeof(bpf_cgroup_dev_ctx));
  seen_storage = bpf_cgroup_storage_current(CGROUP_STORAGE_SHARED);
  return ret_value;
}

// A socket-option program: sets the length and return value it is told to.
s32 set_optlen, set_retval;
BPF_RUN_CC unsigned int sockopt_run(const void *ctx, const struct bpf_insn *) {
  auto *k = (struct bpf_sockopt_kern *)const_cast<void *>(ctx);
  k->optlen = set_optlen;
  k->retval = set_retval;
  return ret_value;
}

struct cgroup *root() { return &cgrp_dfl_root.root_group; }

// A stand-in program on the root group for type; detached by the destructor.
struct attached {
  struct bpf_prog *prog = nullptr;
  u32 type;
  int err = -ENOMEM;
  explicit attached(u32 t, bpf_run_fn fn = fixed_run) : type(t) {
    prog = bpf_prog_alloc(bpf_prog_size(1), 0);
    if (!prog) return;
    prog->bpf_func = fn;
    err = cgroup_bpf_attach_under_mutex(root(), prog, nullptr, nullptr, type, CGROUP_ATTACH_MULTI);
    if (err) bpf_prog_put(prog);
  }
  ~attached() {
    if (!err) cgroup_bpf_detach_under_mutex(root(), prog, nullptr, type);
  }
};

void egress_verdicts(struct ktest *t) {
  attached a(CG_INET_EGRESS);
  KT_ASSERT_EQ(t, a.err, 0);
  auto *sk = (struct sock *)kzalloc(sizeof(struct sock), GFP_KERNEL);
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  KT_ASSERT_TRUE(t, sk && skb);
  sk->common.family = AF_INET;
  sk->common.state = TCP_ESTABLISHED;
  skb_reserve(skb, 32);
  skb_reset_network_header(skb);
  skb_put(skb, 40);
  skb->sk = sk;
  const struct { u32 ret; int verdict; } cases[] = {{1, 0}, {3, 2}, {2, 1}, {0, -EPERM}};
  for (const auto &c : cases) {
    ret_value = c.ret;
    KT_EXPECT_EQ(t, cgroup_bpf_inet_egress(sk, skb), c.verdict);
  }
  // Another socket's packet and a TIME-WAIT socket's are not filtered.
  runs = 0;
  skb->sk = nullptr;
  KT_EXPECT_EQ(t, cgroup_bpf_inet_egress(sk, skb), 0);
  skb->sk = sk;
  sk->common.state = TCP_TIME_WAIT;
  KT_EXPECT_EQ(t, cgroup_bpf_inet_egress(sk, skb), 0);
  KT_EXPECT_EQ(t, runs, 0);
  // The ingress hook gives -EPERM for anything but 1.
  sk->common.state = TCP_ESTABLISHED;
  KT_EXPECT_EQ(t, __cgroup_bpf_run_filter_skb(sk, skb, CG_INET_INGRESS), 0);  // nothing attached there
  skb->sk = nullptr;
  kfree_skb(skb);
  kfree(sk);
}

void device_context(struct ktest *t) {
  attached a(CG_DEVICE);
  KT_ASSERT_EQ(t, a.err, 0);
  ret_value = 0;
  KT_EXPECT_EQ(t, cgroup_bpf_check_dev(2, 1, 5, 6, CG_DEVICE), 1);
  bpf_cgroup_dev_ctx ctx;
  memcpy(&ctx, seen_ctx, sizeof(ctx));
  KT_EXPECT_EQ(t, ctx.access_type, 0x60002u);
  KT_EXPECT_EQ(t, ctx.major, 1u);
  KT_EXPECT_EQ(t, ctx.minor, 5u);
  ret_value = 1;
  KT_EXPECT_EQ(t, cgroup_bpf_check_dev(1, 8, 0, 2, CG_DEVICE), 0);
  KT_EXPECT_EQ(t, devcgroup_check_permission(1, 8, 0, 2), 0);
  ret_value = 0;
  KT_EXPECT_EQ(t, devcgroup_check_permission(1, 8, 0, 2), -EPERM);
}

void storage_during_run(struct ktest *t) {
  attached a(CG_DEVICE);
  KT_ASSERT_EQ(t, a.err, 0);
  static u64 fake_storage;
  root()->bpf.effective[CG_DEVICE]->items[0].storage[0] = &fake_storage;
  ret_value = 1;
  cgroup_bpf_check_dev(2, 1, 3, 2, CG_DEVICE);
  KT_EXPECT_TRUE(t, seen_storage == &fake_storage);
  KT_EXPECT_TRUE(t, bpf_cgroup_storage_current(CGROUP_STORAGE_SHARED) == nullptr);  // cleared afterwards
  root()->bpf.effective[CG_DEVICE]->items[0].storage[0] = nullptr;
}

int value_handler(const struct sysctl_table *, int write, void *buffer, size_t *lenp, s64 *) {
  if (write) return 0;
  memcpy(buffer, "42\n", 3);
  *lenp = 3;
  return 0;
}

bpf_helper_fn sysctl_helper(s32 id) {
  const struct helper_proto *p = cg_sysctl_prog_type.verifier->get_func_proto(id, nullptr);
  return p ? p->func : nullptr;
}

u64 call(s32 id, const void *a, u64 b = 0, u64 c = 0, u64 d = 0) {
  return sysctl_helper(id)((u64)(unsigned long)a, b, c, d, 0);
}

void sysctl_hook_and_helpers(struct ktest *t) {
  // net/ipv4/mem below the root directory.
  static struct sysctl_table names[3] = {{.name = "net"}, {.name = "ipv4"}, {.name = "mem"}};
  static struct sysctl_dir root_dir, net_dir, ipv4_dir;
  static struct sysctl_table_header head;
  net_dir.header.entries = &names[0];
  net_dir.header.parent = &root_dir;
  ipv4_dir.header.entries = &names[1];
  ipv4_dir.header.parent = &net_dir;
  head.parent = &ipv4_dir;
  names[2].handler = value_handler;

  struct bpf_sysctl_kern ctx = {};
  ctx.head = &head;
  ctx.table = &names[2];
  char buf[32];
  KT_EXPECT_EQ(t, (s64)call(101, &ctx, (u64)(unsigned long)buf, sizeof(buf), 0), 12);
  KT_EXPECT_STREQ(t, buf, "net/ipv4/mem");
  KT_EXPECT_EQ(t, (s64)call(101, &ctx, (u64)(unsigned long)buf, sizeof(buf), 1), 3);
  KT_EXPECT_STREQ(t, buf, "mem");
  KT_EXPECT_EQ(t, (s64)call(101, &ctx, (u64)(unsigned long)buf, 5, 0), -E2BIG);
  // The value copy: a larger buffer is zero-filled, a smaller one ends in 0 and gives -E2BIG.
  char cur[] = "42\n";
  ctx.cur_val = cur;
  ctx.cur_len = 3;
  KT_EXPECT_EQ(t, (s64)call(102, &ctx, (u64)(unsigned long)buf, 8), 3);
  KT_EXPECT_TRUE(t, buf[3] == 0 && buf[7] == 0);
  KT_EXPECT_EQ(t, (s64)call(102, &ctx, (u64)(unsigned long)buf, 2), -E2BIG);
  KT_EXPECT_TRUE(t, buf[0] == '4' && buf[1] == 0);
  KT_EXPECT_EQ(t, (s64)call(103, &ctx, (u64)(unsigned long)buf, 8), -EINVAL);  // a read has no new value
  // A new value: only on a write with one, at most 4095 bytes.
  static char big[4096];
  char newv[4096];
  ctx.write = 1;
  ctx.new_val = newv;
  ctx.new_len = 2;
  KT_EXPECT_EQ(t, (s64)call(104, &ctx, (u64)(unsigned long)big, 4096), -E2BIG);
  KT_EXPECT_EQ(t, (s64)call(104, &ctx, (u64)(unsigned long)"7", 1), 0);
  KT_EXPECT_EQ(t, ctx.new_updated, 1);
  KT_EXPECT_EQ(t, (u32)ctx.new_len, 1u);
  s64 num = 0;
  KT_EXPECT_EQ(t, (s64)call(105, " -12x", 5, 0, (u64)(unsigned long)&num), 4);
  KT_EXPECT_EQ(t, (s32)num, -12);  // a long is the slot's first 4 bytes
  KT_EXPECT_EQ(t, (s64)call(106, "0x1f", 4, 0, (u64)(unsigned long)&num), 4);
  KT_EXPECT_EQ(t, num, 31ll);
  KT_EXPECT_EQ(t, (s64)call(106, "-1", 2, 0, (u64)(unsigned long)&num), -EINVAL);

  // The hook: a refusing program fails the call; an allowing one keeps the buffer.
  attached a(CG_SYSCTL);
  KT_ASSERT_EQ(t, a.err, 0);
  void *kbuf = kmalloc(8, GFP_KERNEL);
  memcpy(kbuf, "1", 2);
  size_t len = 1;
  s64 pos = 0;
  ret_value = 0;
  KT_EXPECT_EQ(t, cgroup_bpf_run_sysctl(&head, &names[2], 1, &kbuf, &len, &pos, CG_SYSCTL), -EPERM);
  ret_value = 1;
  void *before = kbuf;
  KT_EXPECT_EQ(t, cgroup_bpf_run_sysctl(&head, &names[2], 1, &kbuf, &len, &pos, CG_SYSCTL), 0);
  KT_EXPECT_TRUE(t, kbuf == before && len == 1);
  kfree(kbuf);
}

// A socket with only its owner lock and a protocol without handlers: what
// the socket-option hooks lock and look at.  Freed with kfree.
struct sock *bare_sock() {
  auto *sk = (struct sock *)kzalloc(sizeof(struct sock), GFP_KERNEL);
  if (!sk) return nullptr;
  spin_lock_init(&sk->owner_lock.slock);
  init_waitqueue_head(&sk->owner_lock.wq);
  static struct proto no_proto = {};
  sk->common.proto = &no_proto;
  return sk;
}

void sockopt_lengths(struct ktest *t) {
  struct sock *sk = bare_sock();
  KT_ASSERT_TRUE(t, sk != nullptr);
  {
    attached a(CG_SETSOCKOPT, sockopt_run);
    KT_ASSERT_EQ(t, a.err, 0);
    int level = 1, name = 2, len = 0;
    char *kval = nullptr;
    ret_value = 1;
    // Length -1: handled by the program, the kernel handler is skipped.
    set_optlen = -1;
    KT_EXPECT_EQ(t, cgroup_bpf_run_setsockopt(sk, &level, &name, nullptr, &len, &kval), 1);
    // The buffer (16 bytes at least) plus one: a fault.
    set_optlen = 17;
    KT_EXPECT_EQ(t, cgroup_bpf_run_setsockopt(sk, &level, &name, nullptr, &len, &kval), -EFAULT);
    set_optlen = 4;
    KT_EXPECT_EQ(t, cgroup_bpf_run_setsockopt(sk, &level, &name, nullptr, &len, &kval), 0);
    KT_EXPECT_TRUE(t, kval != nullptr);
    KT_EXPECT_EQ(t, len, 4);
    kfree(kval);
    len = 0;
    ret_value = 0;
    KT_EXPECT_EQ(t, cgroup_bpf_run_setsockopt(sk, &level, &name, nullptr, &len, &kval), -EPERM);
  }
  {
    attached a(CG_GETSOCKOPT, sockopt_run);
    KT_ASSERT_EQ(t, a.err, 0);
    ret_value = 1;
    set_optlen = 0;
    // After a kernel error the program may report success, but nothing else.
    set_retval = 0;
    KT_EXPECT_EQ(t, cgroup_bpf_run_getsockopt(sk, 1, 2, nullptr, nullptr, 8, -ENOPROTOOPT), 0);
    set_retval = -EINVAL;
    KT_EXPECT_EQ(t, cgroup_bpf_run_getsockopt(sk, 1, 2, nullptr, nullptr, 8, -ENOPROTOOPT), -EFAULT);
    set_retval = -ENOPROTOOPT;
    KT_EXPECT_EQ(t, cgroup_bpf_run_getsockopt(sk, 1, 2, nullptr, nullptr, 8, -ENOPROTOOPT), -ENOPROTOOPT);
    set_optlen = 9;
    KT_EXPECT_EQ(t, cgroup_bpf_run_getsockopt(sk, 1, 2, nullptr, nullptr, 8, -ENOPROTOOPT), -EFAULT);
  }
  kfree(sk);
}

// A getsockopt program sees the length the kernel handler returned, and one
// that changes nothing leaves that length and the bytes past it to the user.
s32 seen_optlen;
BPF_RUN_CC unsigned int sockopt_look(const void *ctx, const struct bpf_insn *) {
  seen_optlen = ((const struct bpf_sockopt_kern *)ctx)->optlen;
  return 1;
}

void getsockopt_kernel_length(struct ktest *t) {
  ktest_user_window win(t, 0x3a000000);
  KT_ASSERT_TRUE(t, (bool)win);
  struct sock *sk = bare_sock();
  KT_ASSERT_TRUE(t, sk != nullptr);
  {
    attached a(CG_GETSOCKOPT, sockopt_look);
    KT_ASSERT_EQ(t, a.err, 0);
    // The caller asked for 16 bytes; the kernel handler gave 4 and set the length to 4.
    u8 *val = &win.obj<u8>(0);
    memset(val, 0xee, 16);
    memcpy(val, "abcd", 4);
    win.obj<int>(64) = 4;
    seen_optlen = -100;
    KT_EXPECT_EQ(t, cgroup_bpf_run_getsockopt(sk, 1, 2, (char __user *)win.user(0), (int __user *)win.user(64), 16, 0),
                 0);
    KT_EXPECT_EQ(t, seen_optlen, 4);
    KT_EXPECT_EQ(t, win.obj<int>(64), 4);
    KT_EXPECT_TRUE(t, memcmp(val, "abcd", 4) == 0);
    KT_EXPECT_EQ(t, val[4], 0xee);
    KT_EXPECT_EQ(t, val[15], 0xee);
    // After a kernel error the program sees the caller's whole length.
    KT_EXPECT_EQ(t, cgroup_bpf_run_getsockopt(sk, 1, 2, (char __user *)win.user(0), (int __user *)win.user(64), 16,
                                              -ENOPROTOOPT),
                 -ENOPROTOOPT);
    KT_EXPECT_EQ(t, seen_optlen, 16);
  }
  kfree(sk);
}

// The context access rules of the three types, as a table.
void context_rules(struct ktest *t) {
  struct bpf_prog get = {}, set = {};
  get.expected_attach = CG_GETSOCKOPT;
  set.expected_attach = CG_SETSOCKOPT;
  const struct {
    const struct bpf_prog_type *type;
    const struct bpf_prog *prog;
    s32 off;
    int size, kind;
    bool ok;
  } cases[] = {
      {&cg_dev_prog_type, &get, 0, 4, ACCESS_READ, true},   {&cg_dev_prog_type, &get, 2, 2, ACCESS_READ, true},
      {&cg_dev_prog_type, &get, 1, 1, ACCESS_READ, true},   {&cg_dev_prog_type, &get, 4, 2, ACCESS_READ, false},
      {&cg_dev_prog_type, &get, 8, 4, ACCESS_READ, true},   {&cg_dev_prog_type, &get, 12, 4, ACCESS_READ, false},
      {&cg_dev_prog_type, &get, 4, 4, ACCESS_WRITE, false}, {&cg_dev_prog_type, &get, 2, 4, ACCESS_READ, false},
      {&cg_sysctl_prog_type, &get, 0, 1, ACCESS_READ, true}, {&cg_sysctl_prog_type, &get, 0, 4, ACCESS_WRITE, false},
      {&cg_sysctl_prog_type, &get, 4, 4, ACCESS_WRITE, true}, {&cg_sysctl_prog_type, &get, 4, 2, ACCESS_READ, false},
      {&cg_sysctl_prog_type, &get, 8, 4, ACCESS_READ, false},
      {&cg_sockopt_prog_type, &get, 0, 8, ACCESS_READ, true},  {&cg_sockopt_prog_type, &get, 0, 4, ACCESS_READ, false},
      {&cg_sockopt_prog_type, &get, 8, 8, ACCESS_WRITE, false}, {&cg_sockopt_prog_type, &get, 24, 4, ACCESS_WRITE, false},
      {&cg_sockopt_prog_type, &set, 24, 4, ACCESS_WRITE, true}, {&cg_sockopt_prog_type, &set, 32, 4, ACCESS_WRITE, true},
      {&cg_sockopt_prog_type, &get, 36, 4, ACCESS_WRITE, true}, {&cg_sockopt_prog_type, &set, 36, 4, ACCESS_READ, false},
      {&cg_sockopt_prog_type, &get, 40, 4, ACCESS_READ, false},
  };
  for (const auto &c : cases) {
    struct ctx_access_info info = {};
    bool ok = c.type->verifier->ctx_access_ok(c.off, c.size, c.kind, c.prog, &info);
    if (ok != c.ok) ktest_note("type %p off %d size %d kind %d", c.type, (int)c.off, c.size, c.kind);
    KT_EXPECT_EQ(t, ok, c.ok);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(context_rules),
    KTEST_CASE(sockopt_lengths),
    KTEST_CASE(egress_verdicts),
    KTEST_CASE(device_context),
    KTEST_CASE(storage_during_run),
    KTEST_CASE(sysctl_hook_and_helpers),
    KTEST_CASE(getsockopt_kernel_length),
};

}  // namespace

KTEST_SUITE(bpf_cgroup_hooks, cases);
