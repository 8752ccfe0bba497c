// The instruction printer's text for a fixed program, the helper names,
// the generic helper lookup, and the core helpers called directly (with the
// number parsing, task and event-output helpers the program types offer).
#include "nolvo/bpf_disasm.h"
#include "nolvo/bpf_cgroup.h"
#include "nolvo/bpf_helpers.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/cgroup.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/filter.h"
#include "nolvo/fs.h"
#include "nolvo/fs_super.h"
#include "nolvo/nsfs.h"
#include "nolvo/path.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/sched/task.h"
#include "nolvo/dcache.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "test_insn.h"

namespace {

using bpf_test::insn;

// Checks instruction text and helper results against tables of inputs with exact expected values.
// The printer writes through a callback into this fixed buffer, which is then compared with the
// whole expected line. Helpers are found by number as prototypes, and their functions are run
// directly with pointers passed as 64-bit register values. The tests share no variables; the map,
// lock word and buffers are local to the test that uses them, and the one that renames the running
// task puts the name back.
struct text_buf {
  char text[128];
};

// Each call overwrites the buffer from its start and cuts the text at 127 characters plus the NUL.
// A comparison with a whole line therefore holds only if the printer emits that line in a single
// call.
void print_to_buf(void *pd, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(((struct text_buf *)pd)->text, sizeof(((struct text_buf *)pd)->text), fmt, ap);
  va_end(ap);
}

// The arguments of insn() are opcode, destination, source, offset and immediate: 0x7b, 10, 1, -8,
// 0 stores r1 at r10 -8.
void printer_forms(struct ktest *t) {
  struct {
    // Two slots, because opcode 0x18 takes the upper half of its 64-bit immediate from the next
    // instruction: 0x55667788 followed by 0x11 prints 0x1155667788. Other cases leave the second
    // slot zero.
    struct bpf_insn insn[2];
    // Whether a map reference (0x18 with source 1) shows its immediate: the same pair prints 0x0
    // when false and 0x7 when true. A plain 0x18 load prints its value even when false.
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
  // With both optional callbacks null, the printer falls back to its own text, such as pc+3 for a
  // call between program functions.
  const struct insn_print_cbs cbs = {print_to_buf, nullptr, nullptr, &buf};
  for (const auto &c : cases) {
    // Cleared so that a case that prints nothing cannot match text left by the previous one.
    buf.text[0] = 0;
    print_insn_text(&cbs, c.insn, c.pointers);
    if (strcmp(buf.text, c.text)) KT_FAIL(t, "got \"%s\", want \"%s\"", buf.text, c.text);
  }
}

// Replaces only the offset after "pc", hence the expected "pccallee".
const char *name_cb(void *, const struct bpf_insn *) { return "callee"; }
// Replaces the printed immediate, even where the pointers argument is false and the number itself
// would be hidden.
const char *imm_cb(void *, const struct bpf_insn *, u64) { return "map[id:3]"; }

void printer_callbacks_and_names(struct ktest *t) {
  struct text_buf buf;
  const struct insn_print_cbs cbs = {print_to_buf, name_cb, imm_cb, &buf};
  // Source 1 matters in both: it makes the call target a program function rather than a numbered
  // helper, and the load a map reference.
  const struct bpf_insn call = insn(0x85, 0, 1, 0, 3), ld[2] = {insn(0x18, 2, 1, 0, 7), insn(0, 0, 0, 0, 0)};
  print_insn_text(&cbs, &call, false);
  KT_EXPECT_STREQ(t, buf.text, "(85) call pccallee\n");
  print_insn_text(&cbs, ld, false);
  KT_EXPECT_STREQ(t, buf.text, "(18) r2 = map[id:3]\n");
  // 155 is the last named id here, so 156 and -1 probe just past each end of the name table.
  const struct {
    s32 id;
    const char *name;
  } names[] = {{0, "bpf_unspec"}, {1, "bpf_map_lookup_elem"}, {12, "bpf_tail_call"}, {93, "bpf_spin_lock"},
               {130, "bpf_ringbuf_output"}, {155, "bpf_redirect_peer"}, {156, "unknown"}, {-1, "unknown"}};
  for (const auto &n : names) KT_EXPECT_STREQ(t, helper_name(n.id), n.name);
}

// A null prototype means that the helper is not offered.
void generic_lookup(struct ktest *t) {
  // The suite runs with every capability.
  const s32 offered[] = {1, 2, 3, 5, 7, 8, 12, 42, 87, 88, 89, 93, 94, 118, 125, 113, 153};
  for (s32 id : offered)
    if (!bpf_generic_helper_proto(id)) KT_FAIL(t, "helper %d not offered", id);
  // Having a name is not enough to be offered: id 0 prints as bpf_unspec but has no prototype.
  const s32 refused[] = {0, 4, 6, 9, 156, -1};
  for (s32 id : refused)
    if (bpf_generic_helper_proto(id)) KT_FAIL(t, "helper %d offered", id);
  const struct helper_proto *p = bpf_generic_helper_proto(1);
  KT_EXPECT_EQ(t, p->ret_type, RET_MAP_VALUE_OR_NULL);
  KT_EXPECT_EQ(t, p->arg_type[0], ARG_MAP_PTR);
  KT_EXPECT_EQ(t, p->arg_type[1], ARG_MAP_KEY);
  KT_EXPECT_EQ(t, p->pkt_access, 1);
  p = bpf_generic_helper_proto(12);
  // No function stands behind the tail call, nor behind helper 113 below, so neither prototype may
  // be passed to call().
  KT_EXPECT_TRUE(t, p->func == nullptr);
  KT_EXPECT_EQ(t, p->ret_type, RET_NONE);
  KT_EXPECT_TRUE(t, bpf_generic_helper_proto(113)->func == nullptr);
}

// Missing arguments are passed as 0, and the fifth is always 0. A helper that needs its fifth
// argument has to be run through func directly, as the event output test does.
u64 call(const struct helper_proto *p, u64 a = 0, u64 b = 0, u64 c = 0, u64 d = 0) { return p->func(a, b, c, d, 0); }

void helpers_called_directly(struct ktest *t) {
  union bpf_call_attr attr = {};
  attr.create.map_type = 1;
  attr.create.key_size = 4;
  attr.create.value_size = 8;
  // Room for two keys only, so that inserting the third in the steps below fails with -E2BIG.
  attr.create.max_entries = 2;
  long fd = bpf_cmd_map_create(&attr, nullptr);
  KT_ASSERT_GE(t, fd, 0);
  struct bpf_map *map = bpf_map_by_fd((int)fd);
  KT_ASSERT_TRUE(t, !IS_ERR(map));
  // Going through unsigned long widens the address without sign extension, which matters where
  // pointers are 32 bits wide.
  u64 m = (unsigned long)map;
  u32 k1 = 1, k2 = 2, k3 = 3;
  u64 v = 0x1122334455667788ULL;
  const struct helper_proto *lookup = bpf_generic_helper_proto(1), *update = bpf_generic_helper_proto(2),
                            *del = bpf_generic_helper_proto(3);
  u64 pk1 = (unsigned long)&k1, pk2 = (unsigned long)&k2, pk3 = (unsigned long)&k3, pv = (unsigned long)&v;
  // The steps run in order on one map, and each relies on what the earlier ones left: k1 and k2
  // fill it, k3 is refused, then k2 is deleted. Only k1 remains for the lookup after the loop.
  const struct {
    const char *what;
    const struct helper_proto *p;
    u64 key, flags;
    // Signed, since helpers return negative error numbers in an unsigned register. For the absent
    // lookup, 0 is the null pointer.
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
  // The result points at the stored value, so it is read while the map reference is still held.
  u64 *value = (u64 *)(unsigned long)call(lookup, m, pk1);
  KT_ASSERT_TRUE(t, value != nullptr);
  KT_EXPECT_EQ(t, *value, v);
  // The flags are the full 64-bit register.
  KT_EXPECT_EQ(t, (s64)call(update, m, pk1, pv, 1ULL << 32), -EINVAL);
  // Two references are given back: the one taken by bpf_map_by_fd here, and the descriptor's own
  // by closing the one-element range from fd to fd.
  bpf_map_put(map);
  fd_close_range((unsigned int)fd, (unsigned int)fd, 0);

  // a is read before b, as declarators are evaluated in order. Equal readings are accepted; only
  // going backwards fails.
  u64 a = call(bpf_generic_helper_proto(5)), b = call(bpf_generic_helper_proto(5));
  KT_EXPECT_LE(t, a, b);
  KT_EXPECT_GE(t, call(bpf_generic_helper_proto(125)), a);
  KT_EXPECT_EQ(t, call(bpf_generic_helper_proto(8)), 0u);
  KT_EXPECT_EQ(t, call(bpf_generic_helper_proto(42)), 0u);
  // The call rewriting seeds the random state before a program runs.
  bpf_random_state_seed_once();
  u64 r1 = call(bpf_generic_helper_proto(7)), r2 = call(bpf_generic_helper_proto(7));
  KT_EXPECT_LE(t, r1, 0xffffffffULL);
  // One draw may be 0, so the check fails only when both are.
  KT_EXPECT_NE(t, r1 | (r2 << 32), 0u);
}

void spin_lock_and_locked_copy(struct ktest *t) {
  struct bpf_spin_lock lock = {};
  const struct helper_proto *lk = bpf_generic_helper_proto(93), *ul = bpf_generic_helper_proto(94);
  KT_EXPECT_EQ(t, call(lk, (unsigned long)&lock), 0u);
  // The lock word reads 1 while held and 0 once released.
  KT_EXPECT_EQ(t, lock.val, 1u);
  KT_EXPECT_EQ(t, call(ul, (unsigned long)&lock), 0u);
  KT_EXPECT_EQ(t, lock.val, 0u);
  // A bare descriptor on the stack: only the value size and the lock offset are filled in, which
  // puts the lock word at bytes 4 to 7 of 16.
  struct bpf_map map = {};
  map.value_size = 16;
  map.spin_lock_off = 4;
  u8 src[16], dst[16];
  for (int i = 0; i < 16; i++) {
    // Every source byte differs, so a shifted copy shows up, and 0xee marks the destination bytes
    // that were never written.
    src[i] = (u8)(0x10 + i);
    dst[i] = 0xee;
  }
  memset(src + 4, 0, 4);  // the source's lock is free
  // The final true selects the source's lock word as the lock to take. It was zeroed above because
  // its pattern bytes, 0x14 to 0x17, would read as a held lock.
  bpf_map_value_copy_locked(&map, dst, src, true);
  for (int i = 0; i < 16; i++) {
    // The destination keeps its own lock word: byte 3 must become 0x13 and byte 8 0x18, but bytes
    // 4 to 7 stay 0xee.
    u8 want = (i >= 4 && i < 8) ? 0xee : (u8)(0x10 + i);
    if (dst[i] != want) KT_FAIL(t, "byte %d: %02x", i, dst[i]);
  }
  KT_EXPECT_EQ(t, ((struct bpf_spin_lock *)(src + 4))->val, 0u);
}

// The helper a program type's lookup offers for id, or null.
const struct helper_proto *type_proto(u32 type, s32 id) {
  // The type indexes the table unchecked, so it must be one that has an entry with a verifier. The
  // lookup gets a null second argument and must not need it.
  return bpf_prog_types[type]->verifier->get_func_proto(id, nullptr);
}

void number_parsing(struct ktest *t) {
  const struct helper_proto *strtol = type_proto(23, 105), *strtoul = type_proto(23, 106);
  KT_ASSERT_TRUE(t, strtol && strtoul);
  char seventy[71], blanks[80];
  // Seventy digits, all 0 but the final 7. Parsing stops after 63 bytes, so the expected result is
  // 63 consumed and 0 stored.
  memset(seventy, '0', 70);
  seventy[70] = 0;
  seventy[69] = '7';
  // Three blanks, then digits. Blanks do not count towards the 63-byte limit, so the 7 at index 3
  // + 62 = 65 is still read and 66 bytes are consumed. The array has no NUL; the length argument
  // bounds it.
  memset(blanks, '0', sizeof(blanks));
  memcpy(blanks, "   ", 3);
  blanks[65] = '7';  // the last of the 63 bytes after the blanks
  const struct {
    const struct helper_proto *p;
    const char *text;
    u32 len;
    // The number base. 0 picks it from the prefix, so "0x1f" gives 31 and "017" gives 15. Base 2
    // is refused, as is 10 with the extra bit 0x20.
    u64 flags;
    // Bytes consumed, leading blanks and sign included, or a negative error: "\r\v\f-12" returns
    // 6.
    s64 ret;
    // The stored 32 bits, so negative results appear in two's complement. Not used for error
    // cases, where the fill pattern must survive instead.
    u32 stored;
  } cases[] = {
      {strtoul, "  -5", 4, 0, -EINVAL, 0},
      {strtoul, "4294967296", 10, 0, -ERANGE, 0},
      {strtoul, "4294967295", 10, 0, 10, 0xffffffffu},
      {strtoul, "0x1f", 4, 0, 4, 31},
      {strtoul, "017", 3, 0, 3, 15},
      {strtoul, "0x1f", 4, 16, 4, 31},
      {strtol, "-2147483648", 11, 0, 11, 0x80000000u},
      {strtol, "2147483648", 10, 0, -ERANGE, 0},
      {strtol, "-2147483649", 11, 0, -ERANGE, 0},
      {strtol, "-9223372036854775808", 20, 0, -ERANGE, 0},
      {strtol, "\r\v\f-12", 6, 10, 6, (u32)-12},
      {strtol, seventy, 70, 10, 63, 0},
      {strtoul, blanks, sizeof(blanks), 10, 66, 7},
      {strtol, "12", 2, 0x20 | 10, -EINVAL, 0},
      {strtol, "12", 2, 2, -EINVAL, 0},
      {strtol, "   -", 4, 0, -EINVAL, 0},
      {strtoul, "99999999999999999999", 20, 0, -ERANGE, 0},
  };
  for (const auto &c : cases) {
    u32 out[2] = {0xaaaaaaaau, 0xbbbbbbbbu};
    s64 ret = (s64)call(c.p, (unsigned long)c.text, c.len, c.flags, (unsigned long)out);
    u32 want = c.ret < 0 ? 0xaaaaaaaau : c.stored;
    // A long is 4 bytes: the second half of the slot is never written, and nothing is stored on an error.
    if (ret != c.ret || out[0] != want || out[1] != 0xbbbbbbbbu)
      KT_FAIL(t, "\"%.12s\" (%u bytes, flags %llu): %lld stored %08x %08x, want %lld stored %08x", c.text, c.len,
              (unsigned long long)c.flags, (long long)ret, out[0], out[1], (long long)c.ret, want);
  }
}

void task_helpers(struct ktest *t) {
  // Programs that run for a task get its ids, its name and its control groups.
  const u32 types[] = {9, 18, 16};
  const s32 ids[] = {14, 16, 123};
  for (u32 type : types) {
    for (s32 id : ids) {
      // Type 16 lacks helper 16; the other eight combinations are offered.
      bool want = !(type == 16 && id == 16);
      // The negations turn the pointer into a truth value for comparison. On a mismatch, !want is
      // what was actually found.
      if (!type_proto(type, id) != !want) KT_FAIL(t, "type %u helper %d: offered %d", type, id, !want);
    }
  }
  const struct helper_proto *pid_tgid = type_proto(9, 14), *comm = type_proto(9, 16), *ancestor = type_proto(9, 123);
  KT_ASSERT_TRUE(t, pid_tgid && comm && ancestor);
  // The program may pass uninitialized memory, so the helper has to fill the whole buffer; the
  // clearing check below depends on this.
  KT_EXPECT_EQ(t, comm->arg_type[0], ARG_MEM_UNINIT);
  KT_EXPECT_EQ(t, comm->arg_type[1], ARG_SIZE);
  KT_EXPECT_EQ(t, ancestor->arg_type[0], ARG_ANY);
  struct task_struct *task = current_task;
  // The casts to u32 keep a sign from spreading into the other half. Process 5 with thread 7 gives
  // 0x0000000500000007.
  KT_EXPECT_EQ(t, call(pid_tgid), (u64)(u32)task->process_id << 32 | (u32)task->thread_id);

  char saved[TASK_COMM_LEN];
  // This is the live task's own name, so it is saved here and copied back before the remaining
  // checks.
  memcpy(saved, task->comm, sizeof(saved));
  memset(task->comm, 0, sizeof(task->comm));
  memcpy(task->comm, "kworker", 7);
  char buf[20];
  memset(buf, 0x55, sizeof(buf));
  // A buffer shorter than the name gets three characters and a NUL, and the byte after it stays
  // untouched.
  KT_EXPECT_EQ(t, call(comm, (unsigned long)buf, 4), 0u);
  KT_EXPECT_TRUE(t, !memcmp(buf, "kwo\0", 4) && buf[4] == 0x55);
  memset(buf, 0x55, sizeof(buf));
  KT_EXPECT_EQ(t, call(comm, (unsigned long)buf, sizeof(buf)), 0u);
  memcpy(task->comm, saved, sizeof(saved));
  KT_EXPECT_STREQ(t, buf, "kworker");
  for (u32 i = 7; i < sizeof(buf); i++)
    if (buf[i]) KT_FAIL(t, "byte %u not cleared", i);

  struct cgroup *cgrp = task_dfl_cgroup(task);
  KT_EXPECT_EQ(t, call(ancestor, 0), cgroup_id(&cgrp_dfl_root.root_group));
  KT_EXPECT_EQ(t, call(ancestor, (u32)cgrp->level), cgroup_id(cgrp));
  // A level deeper than the task's own group has no ancestor and yields 0, not an error number.
  KT_EXPECT_EQ(t, call(ancestor, (u32)cgrp->level + 1), 0u);
  KT_EXPECT_EQ(t, call(ancestor, 0xffffffffu), 0u);  // level -1: past the root
  KT_EXPECT_EQ(t, call(ancestor, 1ULL << 32), cgroup_id(&cgrp_dfl_root.root_group));  // the low 32 bits
}

void unoffered_records(struct ktest *t) {
  // The current task's ids in its pid namespace, named by the namespace file.
  struct task_struct *task = current_task;
  struct path path;
  KT_ASSERT_EQ(t, ns_get_path_for_task(&path, task, &pidns_kind_ops), 0);
  // Both numbers are read before path_put, since the dentry and inode may go away with that
  // reference.
  u64 dev = path.dentry->d_inode->i_sb->s_dev, ino = path.dentry->d_inode->i_ino;
  path_put(&path);
  struct pid_namespace *ns = task_active_pid_ns(task);
  const struct helper_proto *p = &bpf_get_ns_current_pid_tgid_proto;
  // Three words, one more than the valid 8-byte record, so that the refused 12-byte size can be
  // cleared within bounds.
  s32 rec[3];
  const struct {
    // Full 64-bit values, so that a difference in bit 32 alone must be refused rather than cut
    // off.
    u64 dev, ino, size;
    s64 ret;
  } cases[] = {
      {dev, ino, 8, 0},
      {dev, ino + 1, 8, -EINVAL},
      {dev | 1ULL << 32, ino, 8, -EINVAL},
      {dev, ino | 1ULL << 32, 8, -EINVAL},
      {dev, ino, 12, -EINVAL},
  };
  for (const auto &c : cases) {
    memset(rec, 0x55, sizeof(rec));
    s64 ret = (s64)p->func(c.dev, c.ino, (unsigned long)rec, c.size, 0);
    KT_EXPECT_EQ(t, ret, c.ret);
    if (!c.ret) {
      // The thread's id comes first and the thread group's second.
      KT_EXPECT_EQ(t, rec[0], __task_pid_nr_ns(task, PIDTYPE_PID, ns));
      KT_EXPECT_EQ(t, rec[1], __task_pid_nr_ns(task, PIDTYPE_TGID, ns));
    } else {
      // A refused call still clears every byte of the size it was given: two words for 8, three
      // for 12.
      for (u32 i = 0; i < c.size / 4; i++)
        if (rec[i]) KT_FAIL(t, "ino %llx size %llu: word %u not cleared", (unsigned long long)c.ino,
                            (unsigned long long)c.size, i);
    }
  }
  KT_EXPECT_EQ(t, p->arg_type[2], ARG_MEM_UNINIT);
  KT_EXPECT_EQ(t, p->arg_type[3], ARG_SIZE);

  // A copy that faults leaves a cleared destination.
  u8 buf[8];
  memset(buf, 0x55, sizeof(buf));
  KT_EXPECT_EQ(t, (s64)bpf_copy_from_user_proto.func((unsigned long)buf, sizeof(buf), 0xc0000000u, 0, 0), -EFAULT);
  for (u8 b : buf)
    if (b) KT_FAIL(t, "copy not cleared");
  KT_EXPECT_EQ(t, bpf_copy_from_user_proto.arg_type[1], ARG_SIZE_OR_ZERO);
  // Neither is offered to a program.
  const u32 types[] = {9, 18, 23};
  for (u32 type : types)
    if (type_proto(type, 120) || type_proto(type, 148)) KT_FAIL(t, "type %u offers an unoffered helper", type);
}

void event_output_flags(struct ktest *t) {
  // The upper half of the flags is refused before any output.
  const struct helper_proto *out = type_proto(15, 25);
  KT_ASSERT_TRUE(t, out != nullptr);
  u64 data = 0;
  // The context and map arguments are 0, so the flags have to be rejected before either is used.
  // The size is the fifth argument, which call() cannot pass.
  KT_EXPECT_EQ(t, (s64)out->func(0, 0, 1ULL << 32, (unsigned long)&data, sizeof(data)), -EINVAL);
  // Only the flag check is tested: the call may still fail with some other error.
  KT_EXPECT_NE(t, (s64)out->func(0, 0, 0xffffffffULL, (unsigned long)&data, sizeof(data)), -EINVAL);
}

// A test function runs only if it is listed here.
const struct ktest_case cases[] = {
    KTEST_CASE(printer_forms),
    KTEST_CASE(printer_callbacks_and_names),
    KTEST_CASE(generic_lookup),
    KTEST_CASE(helpers_called_directly),
    KTEST_CASE(spin_lock_and_locked_copy),
    KTEST_CASE(number_parsing),
    KTEST_CASE(task_helpers),
    KTEST_CASE(event_output_flags),
    KTEST_CASE(unoffered_records),
};

} // namespace

KTEST_SUITE(bpf_helpers, cases);
