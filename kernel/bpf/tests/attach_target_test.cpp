// The attach-target check of tracing, operations-table, extension and
// security-hook programs: each refusal of the target resolution in its
// order, with its log line, on a target program whose type description
// has a global and a static function; what a load records when the check
// passes; and a tracing link that reaches the refusing trampoline.
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/bpf_trampoline.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/btf.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm_util.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "test_insn.h"

namespace {

// int glob(int x) (global) and int stat(int x) (static), an unnamed pointer.
constexpr u32 ID_INT = 1, ID_PROTO = 2, ID_GLOB = 3, ID_STAT = 4, ID_PTR = 5;
const char strings[] = "\0int\0glob\0stat\0x";
const u32 types[] = {
    1, 1u << 24, 4, (1u << 24) | 32,   // INT "int", signed, 32 bits
    0, (13u << 24) | 1, ID_INT, 15, ID_INT,  // FUNC_PROTO int (int x)
    5, (12u << 24) | 1, ID_PROTO,      // FUNC "glob", global
    10, (12u << 24) | 0, ID_PROTO,     // FUNC "stat", static
    0, 2u << 24, ID_INT,               // PTR to int
};

struct btf *make_btf() {
  u32 size = (u32)(sizeof(btf_header) + sizeof(types) + sizeof(strings));
  u8 *blob = (u8 *)kvmalloc(size, GFP_KERNEL);
  if (!blob) return nullptr;
  btf_header h = {};
  h.magic = 0xeb9f;
  h.version = 1;
  h.hdr_len = sizeof(btf_header);
  h.type_off = 0;
  h.type_len = sizeof(types);
  h.str_off = sizeof(types);
  h.str_len = sizeof(strings);
  memcpy(blob, &h, sizeof(h));
  memcpy(blob + sizeof(h), types, sizeof(types));
  memcpy(blob + sizeof(h) + sizeof(types), strings, sizeof(strings));
  struct btf *btf = btf_parse(blob, size, nullptr);
  return IS_ERR(btf) ? nullptr : btf;
}

unsigned int BPF_RUN_CC fake_entry(const void *, const struct bpf_insn *) { return 0; }

struct fixture {
  struct btf *btf = nullptr;
  struct bpf_func_info tgt_info[2] = {{0, ID_GLOB}, {1, ID_STAT}};
  struct bpf_func_info ext_info[1] = {{0, ID_GLOB}};
  struct bpf_prog *tgt = nullptr, *prog = nullptr;

  bool setup(u32 tgt_type, u32 tgt_attach, u32 type, u32 attach) {
    btf = make_btf();
    tgt = bpf_prog_alloc(bpf_prog_size(1), 0);
    prog = bpf_prog_alloc(bpf_prog_size(1), 0);
    if (!btf || !tgt || !prog) return false;
    tgt->type = tgt_type;
    tgt->expected_attach = tgt_attach;
    tgt->jited = 1;
    tgt->bpf_func = fake_entry;
    tgt->aux->id = 0x42;
    tgt->aux->btf = btf;
    tgt->aux->func_info = tgt_info;
    tgt->aux->func_info_cnt = 2;
    prog->type = type;
    prog->expected_attach = attach;
    prog->jit_requested = 1;
    prog->aux->btf = btf;
    prog->aux->func_info = ext_info;
    prog->aux->func_info_cnt = 1;
    return true;
  }
  ~fixture() {
    struct bpf_prog *progs[] = {prog, tgt};
    for (struct bpf_prog *p : progs) {
      if (!p) continue;
      // The target's entry is no compiled image: freeing one would vfree kernel text.
      p->jited = 0;
      p->aux->btf = nullptr;
      p->aux->func_info = nullptr;
      p->aux->dst_prog = nullptr;
      if (p->aux->trampoline) bpf_tramp_release(p->aux->trampoline);
      p->aux->trampoline = nullptr;
      bpf_prog_free(p);
    }
    if (btf) btf_free(btf);
  }
};

void resolution_refusals(struct ktest *t) {
  struct case_row {
    const char *what;
    u32 tgt_type, tgt_attach, type, attach, id;
    bool no_target, tgt_interpreted, no_jit, sleepable;
    int want;
    const char *line;
  };
  static const case_row rows[] = {
      {"no id", 6, 0, 28, 0, 0, false, false, false, false, -EINVAL, "Tracing programs must provide btf_id\n"},
      {"no target", 6, 0, 28, 0, ID_GLOB, true, false, false, false, -EINVAL,
       "FENTRY/FEXIT program can only be attached to another program annotated with BTF\n"},
      {"id past the types", 6, 0, 28, 0, 99, false, false, false, false, -EINVAL, "attach_btf_id 99 is invalid\n"},
      {"unnamed type", 6, 0, 28, 0, ID_PTR, false, false, false, false, -EINVAL,
       "attach_btf_id 5 doesn't have a name\n"},
      {"not a subprogram", 6, 0, 28, 0, ID_INT, false, false, false, false, -EINVAL, "Subprog int doesn't exist\n"},
      {"static function replaced", 6, 0, 28, 0, ID_STAT, false, false, false, false, -EINVAL,
       "Cannot replace static functions\n"},
      {"interpreted extension", 6, 0, 28, 0, ID_GLOB, false, false, true, false, -EINVAL,
       "Extension programs should be JITed\n"},
      {"interpreted target", 6, 0, 26, 24, ID_GLOB, false, true, false, false, -EINVAL,
       "Can attach to only JITed progs\n"},
      {"fentry on fentry", 26, 24, 26, 24, ID_GLOB, false, false, false, false, -EINVAL,
       "Cannot recursively attach\n"},
      {"extension of fexit", 26, 25, 28, 0, ID_GLOB, false, false, false, false, -EINVAL,
       "Cannot extend fentry/fexit\n"},
      {"raw tracepoint", 6, 0, 26, 23, ID_GLOB, false, false, false, false, -EINVAL,
       "Only FENTRY/FEXIT progs are attachable to another BPF prog\n"},
      {"sleepable fentry", 6, 0, 26, 24, ID_GLOB, false, false, false, true, -EINVAL, "glob is not sleepable\n"},
      {"return code of a program", 6, 0, 26, 26, ID_GLOB, false, false, false, false, -EINVAL,
       "can't modify return codes of BPF programs\n"},
      {"fentry", 6, 0, 26, 24, ID_GLOB, false, false, false, false, 0, nullptr},
      {"extension", 6, 0, 28, 0, ID_GLOB, false, false, false, false, 0, nullptr},
      {"fentry on a static function", 6, 0, 26, 24, ID_STAT, false, false, false, false, 0, nullptr},
  };
  for (const auto &r : rows) {
    fixture f;
    KT_ASSERT_TRUE(t, f.setup(r.tgt_type, r.tgt_attach, r.type, r.attach));
    if (r.tgt_interpreted) f.tgt->jited = 0;
    if (r.no_jit) f.prog->jit_requested = 0;
    f.prog->aux->sleepable = r.sleepable;
    struct verify_log log = {};
    log.level = LOG_LEVEL_KERNEL;
    struct attach_target out = {};
    int got = resolve_attach_target(&log, f.prog, r.no_target ? nullptr : f.tgt, r.id, &out);
    if (got != r.want) KT_FAIL(t, "%s: %d, want %d", r.what, got, r.want);
    if (r.line && strcmp(log.line_buf, r.line) != 0) KT_FAIL(t, "%s: logged \"%s\"", r.what, log.line_buf);
    if (got) continue;
    KT_EXPECT_STREQ(t, out.name, r.id == ID_GLOB ? "glob" : "stat");
    if (r.id == ID_GLOB) {
      KT_EXPECT_EQ(t, out.address, (unsigned long)fake_entry);  // subprogram 0: the program's entry
      KT_EXPECT_TRUE(t, out.target_proto == btf_type_at(f.btf, ID_PROTO));
      KT_EXPECT_EQ(t, out.model.nr_args, 1);
      KT_EXPECT_EQ(t, out.model.ret_size, 4);
      KT_EXPECT_EQ(t, out.model.arg_size[0], 4);
    } else {  // a static function's shape is not relied on: the default model
      KT_EXPECT_EQ(t, out.address, 0ul);  // no compiled-code line table to find subprogram 1 in
      KT_EXPECT_TRUE(t, out.target_proto == nullptr);
      KT_EXPECT_EQ(t, out.model.nr_args, 5);
      KT_EXPECT_EQ(t, out.model.ret_size, 8);
    }
  }
}

// The driver's pass: what each program type gets before verification.
void load_pass(struct ktest *t) {
  struct case_row {
    const char *what;
    u32 type, attach;
    bool sleepable;
    int want;
    bool trampoline;
  };
  static const case_row rows[] = {
      {"operations table", 27, 0, false, -ENOTSUPP, false},
      {"sleepable extension", 28, 0, true, -EINVAL, false},
      {"security hook", 29, 27, false, -EOPNOTSUPP, false},
      {"iterator", 26, 28, false, -EINVAL, false},
      {"socket filter", 1, 0, false, 0, false},
      {"extension", 28, 0, false, 0, true},
      {"fexit", 26, 25, false, 0, true},
  };
  for (const auto &r : rows) {
    fixture f;
    KT_ASSERT_TRUE(t, f.setup(6, 0, r.type, r.attach));
    f.prog->aux->sleepable = r.sleepable;
    f.prog->aux->dst_prog = f.tgt;
    f.prog->aux->attach_btf_id = ID_GLOB;
    auto *env = (struct verify_env *)vzalloc(sizeof(struct verify_env));
    KT_ASSERT_TRUE(t, env != nullptr);
    env->prog = f.prog;
    env->log.level = LOG_LEVEL_KERNEL;
    int got = check_attach(env);
    if (got != r.want) KT_FAIL(t, "%s: %d, want %d", r.what, got, r.want);
    if (r.type == 27) KT_EXPECT_STREQ(t, env->log.line_buf, "attach_btf_id 3 is not a supported struct\n");
    struct bpf_trampoline *tr = f.prog->aux->trampoline;
    KT_EXPECT_EQ(t, tr != nullptr, r.trampoline);
    if (tr) {
      KT_EXPECT_EQ(t, tr->key, (0x42ull << 32) | ID_GLOB);
      KT_EXPECT_EQ(t, (unsigned long)tr->func_addr, (unsigned long)fake_entry);
      KT_EXPECT_STREQ(t, f.prog->aux->attach_func_name, "glob");
      KT_EXPECT_EQ(t, f.prog->aux->saved_dst_prog_type, 6u);
    }
    if (r.type == 28 && !got) {
      KT_EXPECT_TRUE(t, env->ops == bpf_prog_types[6]->verifier);  // verified as an XDP program
      // A later link reaches the trampoline, which refuses; the program keeps what load prepared.
      KT_EXPECT_EQ(t, bpf_tracing_attach(f.prog, 0, 0), -ENOTSUPP);
      KT_EXPECT_TRUE(t, f.prog->aux->trampoline == tr);
      KT_EXPECT_TRUE(t, tr->extension_prog == nullptr);
      KT_EXPECT_EQ(t, bpf_tracing_attach(f.prog, 5, 0), -EINVAL);  // a target without a function
      f.prog->expected_attach = 5;
      KT_EXPECT_EQ(t, bpf_tracing_attach(f.prog, 0, 0), -EINVAL);
    }
    if (r.type == 26 && !got) KT_EXPECT_EQ(t, bpf_tracing_attach(f.prog, 0, 0), -ENOTSUPP);
    vfree(env);
  }
  // Without a prepared trampoline or a target there is nothing to link to.
  fixture f;
  KT_ASSERT_TRUE(t, f.setup(6, 0, 28, 0));
  KT_EXPECT_EQ(t, bpf_tracing_attach(f.prog, 0, 0), -ENOENT);
}

// An extension answers by the rules of its target's type: what its exit
// may return, and the egress filter's attach-type flag.  The extension is
// loaded with its own type description and function record, as a loader
// hands them over.
void return_rules_of_the_target(struct ktest *t) {
  constexpr unsigned long UADDR = 0x40000000UL;
  constexpr u32 LOG_OFF = 64, LOG_SIZE = 4096 - 64;
  ktest_user_window win(t, UADDR);
  if (!win) return;
  struct case_row {
    const char *what;
    u32 tgt_type, tgt_attach;
    s32 r0;
    int want;
    bool enforce;
    const char *line;
  };
  static const case_row rows[] = {
      {"extension of a packet filter, 5", 8, 0, 5, -EINVAL, false,
       "At program exit the register R0 has value (0x5; 0x0) should have been in (0x0; 0x1)\n"},
      {"extension of a packet filter, 1", 8, 0, 1, 0, false, nullptr},
      {"extension of an egress filter, 3", 8, 1, 3, 0, true, nullptr},
      {"extension of an egress filter, 4", 8, 1, 4, -EINVAL, false,
       "At program exit the register R0 has value (0x4; 0x0) should have been in (0x0; 0x3)\n"},
      {"extension of an XDP program, 5", 6, 0, 5, 0, false, nullptr},
  };
  for (const auto &r : rows) {
    fixture f;
    KT_ASSERT_TRUE(t, f.setup(r.tgt_type, r.tgt_attach, 28, 0));
    struct btf *own = make_btf();
    KT_ASSERT_TRUE(t, own != nullptr);
    int btf_fd = btf_new_fd(own);
    KT_ASSERT_GE(t, btf_fd, 0);
    struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(2), 0);
    KT_ASSERT_TRUE(t, prog != nullptr);
    prog->type = 28;
    prog->jit_requested = 1;
    prog->aux->dst_prog = f.tgt;
    prog->aux->attach_btf_id = ID_GLOB;
    prog->len = 2;
    prog->insnsi[0] = bpf_raw_insn(0xb7, 0, 0, 0, r.r0);  // r0 = constant
    prog->insnsi[1] = bpf_raw_insn(0x95, 0, 0, 0, 0);     // exit
    win.obj<struct bpf_func_info>(0) = {0, ID_GLOB};
    memset(&win.obj<char>(LOG_OFF), 0, LOG_SIZE);
    struct verify_attr attr = {};
    attr.prog_btf_fd = (u32)btf_fd;
    attr.func_info_cnt = 1;
    attr.func_info_rec_size = sizeof(struct bpf_func_info);
    attr.func_info = win.user(0);
    attr.log_level = 1;
    attr.log_size = LOG_SIZE;
    attr.log_buf = win.user(LOG_OFF);
    int got = verify_program(&prog, &attr, bpf_prog_types[28]->verifier);
    if (got != r.want) KT_FAIL(t, "%s: %d, want %d", r.what, got, r.want);
    if (r.line && !strstr(&win.obj<char>(LOG_OFF), r.line))
      KT_FAIL(t, "%s: no \"%s\" in:\n%s", r.what, r.line, &win.obj<char>(LOG_OFF));
    KT_EXPECT_EQ(t, (bool)prog->enforce_expected_attach, r.enforce);
    if (prog->aux->trampoline) bpf_tramp_release(prog->aux->trampoline);
    prog->aux->trampoline = nullptr;
    prog->aux->dst_prog = nullptr;
    prog->jited = 0;
    bpf_prog_free(prog);  // its function record and its reference to the description go with it
    fd_close_range((unsigned int)btf_fd, (unsigned int)btf_fd, 0);
  }
}

void func_models(struct ktest *t) {
  struct btf *btf = make_btf();
  KT_ASSERT_TRUE(t, btf != nullptr);
  struct btf_func_model m = {};
  struct verify_log log = {};
  log.level = LOG_LEVEL_KERNEL;
  // A prototype of 12 parameters, built over the fixture's own.
  struct {
    btf_type head;
    btf_param params[12];
  } many = {};
  many.head.info = (13u << 24) | 12;
  many.head.size_or_type = ID_INT;
  for (auto &p : many.params) p.type = ID_INT;
  KT_EXPECT_EQ(t, btf_make_func_model(&log, btf, &many.head, "f", &m), -EINVAL);
  KT_EXPECT_STREQ(t, log.line_buf, "The function f has 12 arguments. Too many.\n");
  many.head.info = (13u << 24) | 2;
  many.params[1].type = 0;  // a variable-argument marker last
  KT_EXPECT_EQ(t, btf_make_func_model(&log, btf, &many.head, "f", &m), -EINVAL);
  KT_EXPECT_STREQ(t, log.line_buf, "The function f with variable args is unsupported.\n");
  many.head.info = (13u << 24) | 3;
  many.params[2].type = ID_INT;  // void in the middle
  KT_EXPECT_EQ(t, btf_make_func_model(&log, btf, &many.head, "f", &m), -EINVAL);
  KT_EXPECT_STREQ(t, log.line_buf, "The function f has malformed void argument.\n");
  many.params[1].type = ID_PTR;
  KT_EXPECT_EQ(t, btf_make_func_model(&log, btf, &many.head, "f", &m), 0);
  KT_EXPECT_EQ(t, m.nr_args, 3);
  KT_EXPECT_EQ(t, m.arg_size[1], 4);  // a pointer
  btf_free(btf);
}

// An extension is checked as a program of its target's type: the maps a
// socket filter may use, and the packet an XDP or tunnel-input target may
// write or only read.
void extension_checked_as_target(struct ktest *t) {
  constexpr unsigned long LOG_UADDR = 0x40000000UL;
  ktest_user_window win(t, LOG_UADDR, 1);
  if (!win) return;
  union bpf_call_attr mattr = {};
  mattr.create.map_type = MAP_ARRAY;
  mattr.create.key_size = 4;
  mattr.create.value_size = 8;
  mattr.create.max_entries = 1;
  long fd = bpf_cmd_map_create(&mattr, nullptr);
  KT_ASSERT_GE(t, fd, 0);
  struct bpf_map *map = bpf_map_by_fd((int)fd);
  KT_ASSERT_TRUE(t, !IS_ERR(map));
  map->spin_lock_off = 0;  // as if its value began with a lock
  {
    fixture f;
    KT_ASSERT_TRUE(t, f.setup(1, 0, 28, 0));
    f.prog->aux->dst_prog = f.tgt;
    f.prog->aux->attach_btf_id = ID_GLOB;
    // The program record is a whole page: room for four instructions.
    f.prog->insnsi[0] = bpf_test::insn(0x18, 1, 1, 0, (s32)fd);
    f.prog->insnsi[1] = bpf_test::insn(0, 0, 0, 0, 0);
    f.prog->insnsi[2] = bpf_test::insn(0xb7, 0, 0, 0, 0);
    f.prog->insnsi[3] = bpf_test::insn(0x95, 0, 0, 0, 0);
    f.prog->len = 4;
    struct verify_attr attr = {};
    attr.log_level = 1;
    attr.log_size = 4096;
    attr.log_buf = LOG_UADDR;
    memset(&win.obj<char>(0), 0, 4096);
    KT_EXPECT_EQ(t, verify_program(&f.prog, &attr, bpf_prog_types[28]->verifier), -EINVAL);
    const char *log = &win.obj<char>(0);
    if (!strstr(log, "tracing progs cannot use bpf_spin_lock yet\n")) KT_FAIL(t, "log:\n%s", log);
    KT_EXPECT_EQ(t, atomic64_read(&map->refs), 2);  // the descriptor's and ours
  }
  map->spin_lock_off = -EINVAL;
  bpf_map_put(map);
  fd_close_range((unsigned int)fd, (unsigned int)fd, 0);

  const struct {
    u32 target;  // 0: none
    bool write, allowed, writes_packet;
  } rows[] = {
      {6, true, true, true}, {10, true, false, false}, {10, false, true, true}, {0, false, false, false},
  };
  for (const auto &r : rows) {
    fixture f;
    KT_ASSERT_TRUE(t, f.setup(r.target ? r.target : 6, 0, 28, 0));
    if (r.target) f.prog->aux->dst_prog = f.tgt;
    auto *env = (struct verify_env *)vzalloc(sizeof(struct verify_env));
    KT_ASSERT_TRUE(t, env != nullptr);
    env->prog = f.prog;
    if (may_access_packet(env, nullptr, r.write) != r.allowed || env->writes_packet != r.writes_packet)
      KT_FAIL(t, "target %u, %s: allowed %d, writes_packet %d", r.target, r.write ? "write" : "read",
              may_access_packet(env, nullptr, r.write), env->writes_packet);
    vfree(env);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(resolution_refusals),
    KTEST_CASE(load_pass),
    KTEST_CASE(return_rules_of_the_target),
    KTEST_CASE(func_models),
    KTEST_CASE(extension_checked_as_target),
};

}  // namespace

KTEST_SUITE(bpf_attach_target, cases);
