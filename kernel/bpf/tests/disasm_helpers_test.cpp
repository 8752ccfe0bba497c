// The instruction printer's text for a fixed program, the helper names,
// the generic helper lookup, and the core helpers called directly.
#include "nolvo/bpf_disasm.h"
#include "nolvo/bpf_helpers.h"
#include "nolvo/bpf_map.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/filter.h"
#include "nolvo/ktest.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "test_insn.h"

namespace {

using bpf_test::insn;

struct text_buf {
  char text[128];
};

void print_to_buf(void *pd, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(((struct text_buf *)pd)->text, sizeof(((struct text_buf *)pd)->text), fmt, ap);
  va_end(ap);
}

void printer_forms(struct ktest *t) {
  struct {
    struct bpf_insn insn[2];
    bool pointers;
    const char *text;
  } cases[] = {
      {{insn(0x07, 1, 0, 0, 5)}, false, "(07) r1 += 5\n"},
      {{insn(0x04, 1, 0, 0, 5)}, false, "(04) w1 += 5\n"},
      {{insn(0xbf, 2, 1, 0, 0)}, false, "(bf) r2 = r1\n"},
      {{insn(0x87, 3, 0, 0, 0)}, false, "(87) r3 = -r3\n"},
      {{insn(0x84, 3, 0, 0, 0)}, false, "(84) w3 = -w3\n"},
      {{insn(0xdc, 4, 0, 0, 16)}, false, "(dc) r4 = be16 r4\n"},
      {{insn(0xd4, 4, 0, 0, 32)}, false, "(d4) r4 = le32 r4\n"},
      {{insn(0xdf, 4, 0, 0, 32)}, false, "BUG_alu64_df\n"},
      {{insn(0xcc, 1, 2, 0, 0)}, false, "(cc) w1 s>>= w2\n"},
      {{insn(0x7b, 10, 1, -8, 0)}, false, "(7b) *(u64 *)(r10 -8) = r1\n"},
      {{insn(0xdb, 10, 1, -16, 0)}, false, "(db) lock *(u64 *)(r10 -16) += r1\n"},
      {{insn(0x62, 10, 0, -4, 7)}, false, "(62) *(u32 *)(r10 -4) = 7\n"},
      {{insn(0x61, 0, 1, 4, 0)}, false, "(61) r0 = *(u32 *)(r1 +4)\n"},
      {{insn(0x30, 0, 0, 0, 14)}, false, "(30) r0 = *(u8 *)skb[14]\n"},
      {{insn(0x48, 0, 7, 0, 2)}, false, "(48) r0 = *(u16 *)skb[r7 + 2]\n"},
      {{insn(0x18, 1, 0, 0, 0x55667788), insn(0, 0, 0, 0, 0x11)}, false, "(18) r1 = 0x1155667788\n"},
      {{insn(0x18, 1, 1, 0, 7), insn(0, 0, 0, 0, 0)}, false, "(18) r1 = 0x0\n"},
      {{insn(0x18, 1, 1, 0, 7), insn(0, 0, 0, 0, 0)}, true, "(18) r1 = 0x7\n"},
      {{insn(0x85, 0, 0, 0, 1)}, false, "(85) call bpf_map_lookup_elem#1\n"},
      {{insn(0x85, 0, 0, 0, 200)}, false, "(85) call unknown#200\n"},
      {{insn(0x85, 0, 1, 0, 3)}, false, "(85) call pc+3\n"},
      {{insn(0x05, 0, 0, -2, 0)}, false, "(05) goto pc-2\n"},
      {{insn(0x95, 0, 0, 0, 0)}, false, "(95) exit\n"},
      {{insn(0x06, 0, 0, 1, 0)}, false, "(06) if w0 jmp 0x0 goto pc+1\n"},
      {{insn(0x15, 1, 0, 3, -1)}, false, "(15) if r1 == 0xffffffff goto pc+3\n"},
      {{insn(0xae, 1, 2, -1, 0)}, false, "(ae) if w1 < w2 goto pc-1\n"},
      {{insn(0x6d, 1, 2, 5, 0)}, false, "(6d) if r1 s> r2 goto pc+5\n"},
  };
  struct text_buf buf;
  const struct insn_print_cbs cbs = {print_to_buf, nullptr, nullptr, &buf};
  for (const auto &c : cases) {
    buf.text[0] = 0;
    print_insn_text(&cbs, c.insn, c.pointers);
    if (strcmp(buf.text, c.text)) KT_FAIL(t, "got \"%s\", want \"%s\"", buf.text, c.text);
  }
}

const char *name_cb(void *, const struct bpf_insn *) { return "callee"; }
const char *imm_cb(void *, const struct bpf_insn *, u64) { return "map[id:3]"; }

void printer_callbacks_and_names(struct ktest *t) {
  struct text_buf buf;
  const struct insn_print_cbs cbs = {print_to_buf, name_cb, imm_cb, &buf};
  const struct bpf_insn call = insn(0x85, 0, 1, 0, 3), ld[2] = {insn(0x18, 2, 1, 0, 7), insn(0, 0, 0, 0, 0)};
  print_insn_text(&cbs, &call, false);
  KT_EXPECT_STREQ(t, buf.text, "(85) call pccallee\n");
  print_insn_text(&cbs, ld, false);
  KT_EXPECT_STREQ(t, buf.text, "(18) r2 = map[id:3]\n");
  const struct {
    s32 id;
    const char *name;
  } names[] = {{0, "bpf_unspec"}, {1, "bpf_map_lookup_elem"}, {12, "bpf_tail_call"}, {93, "bpf_spin_lock"},
               {130, "bpf_ringbuf_output"}, {155, "bpf_redirect_peer"}, {156, "unknown"}, {-1, "unknown"}};
  for (const auto &n : names) KT_EXPECT_STREQ(t, helper_name(n.id), n.name);
}

void generic_lookup(struct ktest *t) {
  // The suite runs with every capability.
  const s32 offered[] = {1, 2, 3, 5, 7, 8, 12, 42, 87, 88, 89, 93, 94, 118, 125, 113, 153};
  for (s32 id : offered)
    if (!bpf_generic_helper_proto(id)) KT_FAIL(t, "helper %d not offered", id);
  const s32 refused[] = {0, 4, 6, 9, 156, -1};
  for (s32 id : refused)
    if (bpf_generic_helper_proto(id)) KT_FAIL(t, "helper %d offered", id);
  const struct helper_proto *p = bpf_generic_helper_proto(1);
  KT_EXPECT_EQ(t, p->ret_type, RET_MAP_VALUE_OR_NULL);
  KT_EXPECT_EQ(t, p->arg_type[0], ARG_MAP_PTR);
  KT_EXPECT_EQ(t, p->arg_type[1], ARG_MAP_KEY);
  KT_EXPECT_EQ(t, p->pkt_access, 1);
  p = bpf_generic_helper_proto(12);
  KT_EXPECT_TRUE(t, p->func == nullptr);
  KT_EXPECT_EQ(t, p->ret_type, RET_NONE);
  KT_EXPECT_TRUE(t, bpf_generic_helper_proto(113)->func == nullptr);
}

u64 call(const struct helper_proto *p, u64 a = 0, u64 b = 0, u64 c = 0, u64 d = 0) { return p->func(a, b, c, d, 0); }

void helpers_called_directly(struct ktest *t) {
  union bpf_call_attr attr = {};
  attr.create.map_type = 1;
  attr.create.key_size = 4;
  attr.create.value_size = 8;
  attr.create.max_entries = 2;
  long fd = bpf_cmd_map_create(&attr, nullptr);
  KT_ASSERT_GE(t, fd, 0);
  struct bpf_map *map = bpf_map_by_fd((int)fd);
  KT_ASSERT_TRUE(t, !IS_ERR(map));
  u64 m = (unsigned long)map;
  u32 k1 = 1, k2 = 2, k3 = 3;
  u64 v = 0x1122334455667788ULL;
  const struct helper_proto *lookup = bpf_generic_helper_proto(1), *update = bpf_generic_helper_proto(2),
                            *del = bpf_generic_helper_proto(3);
  u64 pk1 = (unsigned long)&k1, pk2 = (unsigned long)&k2, pk3 = (unsigned long)&k3, pv = (unsigned long)&v;
  const struct {
    const char *what;
    const struct helper_proto *p;
    u64 key, flags;
    s64 want;
  } steps[] = {
      {"lookup absent", lookup, pk1, 0, 0},
      {"insert", update, pk1, UPDATE_NOEXIST, 0},
      {"insert again", update, pk1, UPDATE_NOEXIST, -EEXIST},
      {"replace", update, pk1, UPDATE_EXIST, 0},
      {"replace absent", update, pk2, UPDATE_EXIST, -ENOENT},
      {"second", update, pk2, UPDATE_ANY, 0},
      {"full", update, pk3, UPDATE_ANY, -E2BIG},
      {"delete", del, pk2, 0, 0},
      {"delete absent", del, pk2, 0, -ENOENT},
  };
  for (const auto &s : steps) {
    s64 got = (s64)(s.p == update ? call(s.p, m, s.key, pv, s.flags) : call(s.p, m, s.key));
    if (got != s.want) KT_FAIL(t, "%s: %lld, want %lld", s.what, (long long)got, (long long)s.want);
  }
  u64 *value = (u64 *)(unsigned long)call(lookup, m, pk1);
  KT_ASSERT_TRUE(t, value != nullptr);
  KT_EXPECT_EQ(t, *value, v);
  // The flags are the full 64-bit register.
  KT_EXPECT_EQ(t, (s64)call(update, m, pk1, pv, 1ULL << 32), -EINVAL);
  bpf_map_put(map);
  fd_close_range((unsigned int)fd, (unsigned int)fd, 0);

  u64 a = call(bpf_generic_helper_proto(5)), b = call(bpf_generic_helper_proto(5));
  KT_EXPECT_LE(t, a, b);
  KT_EXPECT_GE(t, call(bpf_generic_helper_proto(125)), a);
  KT_EXPECT_EQ(t, call(bpf_generic_helper_proto(8)), 0u);
  KT_EXPECT_EQ(t, call(bpf_generic_helper_proto(42)), 0u);
  // The call rewriting seeds the random state before a program runs.
  bpf_random_state_seed_once();
  u64 r1 = call(bpf_generic_helper_proto(7)), r2 = call(bpf_generic_helper_proto(7));
  KT_EXPECT_LE(t, r1, 0xffffffffULL);
  KT_EXPECT_NE(t, r1 | (r2 << 32), 0u);
}

void spin_lock_and_locked_copy(struct ktest *t) {
  struct bpf_spin_lock lock = {};
  const struct helper_proto *lk = bpf_generic_helper_proto(93), *ul = bpf_generic_helper_proto(94);
  KT_EXPECT_EQ(t, call(lk, (unsigned long)&lock), 0u);
  KT_EXPECT_EQ(t, lock.val, 1u);
  KT_EXPECT_EQ(t, call(ul, (unsigned long)&lock), 0u);
  KT_EXPECT_EQ(t, lock.val, 0u);
  struct bpf_map map = {};
  map.value_size = 16;
  map.spin_lock_off = 4;
  u8 src[16], dst[16];
  for (int i = 0; i < 16; i++) {
    src[i] = (u8)(0x10 + i);
    dst[i] = 0xee;
  }
  memset(src + 4, 0, 4);  // the source's lock is free
  bpf_map_value_copy_locked(&map, dst, src, true);
  for (int i = 0; i < 16; i++) {
    u8 want = (i >= 4 && i < 8) ? 0xee : (u8)(0x10 + i);
    if (dst[i] != want) KT_FAIL(t, "byte %d: %02x", i, dst[i]);
  }
  KT_EXPECT_EQ(t, ((struct bpf_spin_lock *)(src + 4))->val, 0u);
}

const struct ktest_case cases[] = {
    KTEST_CASE(printer_forms),
    KTEST_CASE(printer_callbacks_and_names),
    KTEST_CASE(generic_lookup),
    KTEST_CASE(helpers_called_directly),
    KTEST_CASE(spin_lock_and_locked_copy),
};

} // namespace

KTEST_SUITE(bpf_helpers, cases);
