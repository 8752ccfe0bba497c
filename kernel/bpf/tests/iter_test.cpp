// BPF iterators: target matching, link creation and its refusals, the read
// loop (buffer overflow, stop with and without an object, restarting after
// a partial read, the one final call), link information and program
// replacement, and the "bpf_map" target over live maps.  The programs are
// native functions run through the program's run entry; they print through
// the metadata's sequential file as an iterator program would.
#include "nolvo/bpf_iter.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/btf.h"
#include "nolvo/socket.h"
#include "net/sock.h"
#include "net/socket.h"
#include "net/netlink.h"
#include "net/net_namespace.h"
#include "net/udp.h"
#include "net/ip6_fib.h"
#include "nolvo/bottom_half.h"
#include "nolvo/in6.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/task_work.h"
#include "nolvo/workqueue.h"

namespace {

void close_fd(int fd) { __close_fd(current_task->files, (unsigned int)fd); }

void settle() {
  task_work_run_all();
  flush_delayed_fput();
  flush_workqueue(system_wq);
}

// ---- a test target: the numbers 0 .. count - 1 ----------------------------------------------------

constexpr int NUMS_MAX = 8;
int nums[NUMS_MAX] = {0, 1, 2, 3, 4, 5, 6, 7};
int nums_count;
int nums_skip = -1;  // the target's show skips this object

struct nums_priv {
  u32 next;
};

void *nums_start(struct seq_file *seq, loff_t *pos) {
  auto *priv = (struct nums_priv *)bpf_iter_seq_private(seq);
  if ((int)priv->next >= nums_count) return nullptr;
  if (*pos == 0) ++*pos;
  return &nums[priv->next];
}

void *nums_next(struct seq_file *seq, void *, loff_t *pos) {
  auto *priv = (struct nums_priv *)bpf_iter_seq_private(seq);
  ++*pos;
  ++priv->next;
  return (int)priv->next < nums_count ? &nums[priv->next] : nullptr;
}

int nums_show_one(struct seq_file *seq, int *num, bool in_stop) {
  u64 ctx[2] = {0, bpf_iter_slot(num)};
  int ret = bpf_iter_seq_run(seq, ctx, in_stop);
  return !ret && num && *num == nums_skip ? SEQ_SKIP : ret;
}

int nums_show(struct seq_file *seq, void *v) { return nums_show_one(seq, (int *)v, false); }
void nums_stop(struct seq_file *seq, void *v) {
  if (!v) (void)nums_show_one(seq, nullptr, true);
}

const struct seq_ops nums_seq_ops = {.start = nums_start, .stop = nums_stop, .next = nums_next, .show = nums_show};
const struct bpf_iter_seq_info nums_seq_info = {&nums_seq_ops, nullptr, nullptr, sizeof(struct nums_priv)};
const struct bpf_iter_target_info nums_target = {
    .target = "ktest_nums",
    .attach_target = nullptr,
    .detach_target = nullptr,
    .show_fdinfo = nullptr,
    .fill_link_info = nullptr,
    .ctx_arg_info_size = 0,
    .ctx_arg_info = {},
    .seq_info = &nums_seq_info,
};

// ---- the test program ---------------------------------------------------------------------------

// What the program prints for each object: a short record "<n>:<seq_num>;"
// padded with '.' to `len[n]` bytes (0: the record alone), and returns ret[n].
struct plan {
  u32 len[NUMS_MAX];
  u32 ret[NUMS_MAX];
  u32 final_len;
  int final_calls;
  int calls;
  u64 last_session;
} P;

char pad[1024];

void print_padded(struct seq_file *seq, const char *rec, u32 len) {
  u32 n = (u32)strlen(rec);
  seq_write(seq, rec, n);
  while (n < len) {
    u32 chunk = min(len - n, (u32)sizeof(pad));
    seq_write(seq, pad, chunk);
    n += chunk;
  }
}

BPF_RUN_CC unsigned int nums_prog(const void *ctx, const struct bpf_insn *) {
  const u64 *slot = (const u64 *)ctx;
  auto *meta = (struct bpf_iter_meta *)(unsigned long)slot[0];
  auto *num = (const int *)(unsigned long)slot[1];
  P.calls++;
  P.last_session = meta->session_id;
  char rec[32];
  if (!num) {
    P.final_calls++;
    print_padded(meta->seq, "end;", P.final_len);
    return 0;
  }
  snprintf(rec, sizeof(rec), "%d:%llu;", *num, meta->seq_num);
  print_padded(meta->seq, rec, P.len[*num]);
  return P.ret[*num];
}

// A replacement program: "new;" for the first object, ";" for the others.
BPF_RUN_CC unsigned int other_prog(const void *ctx, const struct bpf_insn *) {
  const u64 *slot = (const u64 *)ctx;
  auto *meta = (struct bpf_iter_meta *)(unsigned long)slot[0];
  seq_printf(meta->seq, "%s;", meta->seq_num || !slot[1] ? "" : "new");
  return 0;
}

struct bpf_prog *make_prog(const char *name, u32 btf_id, bpf_run_fn fn) {
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(1), 0);
  if (!prog) return nullptr;
  prog->type = 26;
  prog->expected_attach = BPF_TRACE_ITER;
  prog->aux->attach_func_name = name;
  prog->aux->attach_btf_id = btf_id;
  prog->bpf_func = fn;
  return prog;
}

union bpf_call_attr link_attr(u32 target_fd = 0, u32 flags = 0, const void *info = nullptr, u32 info_len = 0) {
  union bpf_call_attr a = {};
  a.words[1] = target_fd;
  a.words[2] = BPF_TRACE_ITER;
  a.words[3] = flags;
  a.words[4] = (u32)(unsigned long)info;
  a.words[6] = info_len;
  return a;
}

// A link on the test target and one file of it: the file (a reference), or null.
struct fixture {
  struct bpf_prog *prog = nullptr;
  int link_fd = -1;
  struct bpf_link *link = nullptr;
};

constexpr u32 NUMS_BTF_ID = 7001;

bool set_up(struct ktest *t, struct fixture *f, int count) {
  memset(&P, 0, sizeof(P));
  memset(pad, '.', sizeof(pad));
  nums_count = count;
  nums_skip = -1;
  f->prog = make_prog("bpf_iter_ktest_nums", NUMS_BTF_ID, nums_prog);
  if (!KT_EXPECT_TRUE(t, f->prog && bpf_iter_prog_matches_target(f->prog))) return false;
  union bpf_call_attr a = link_attr();
  f->link_fd = bpf_iter_attach_link(&a, f->prog);
  if (!KT_EXPECT_GE(t, f->link_fd, 0)) return false;
  f->link = bpf_link_by_fd(f->link_fd);
  return !IS_ERR(f->link);
}

void tear_down(struct fixture *f) {
  if (f->link && !IS_ERR(f->link)) bpf_link_drop(f->link);
  if (f->link_fd >= 0) close_fd(f->link_fd);
  settle();
}

struct file *open_iter(struct ktest *t, struct fixture *f) {
  int fd = bpf_iter_open_file(f->link);
  if (!KT_EXPECT_GE(t, fd, 0)) return nullptr;
  struct file *file = fget((unsigned int)fd);
  close_fd(fd);
  return file;
}

// Reads go to user pages; the text read lands in out[] (NUL-terminated).
constexpr unsigned long UADDR = 0x31000000;
constexpr unsigned int UPAGES = 12;
u8 *ubase;  // the kernel address of the user pages
char out[UPAGES * 4096 + 1];

ssize_t rd(struct file *file, size_t n) {
  loff_t pos = file->f_pos;
  ssize_t r = file->f_op->read(file, (char *)UADDR, n, &pos);
  file->f_pos = pos;
  out[0] = 0;
  if (r >= 0) {
    memcpy(out, ubase, (size_t)r);
    out[r] = 0;
  }
  return r;
}

// ---- cases --------------------------------------------------------------------------------------

void prog_matches_target(struct ktest *t) {
  static const struct {
    const char *name;
    bool match;
  } table[] = {
      {"bpf_iter_task", true},   {"bpf_iter_tasks", false}, {"bpf_iter_", false},
      {"iter_task", false},      {"bpf_iter_bpf_map", true}, {"bpf_iter_task_file", true},
      {"bpf_iter_bpf_prog", true}, {"bpf_iter_bpf_map_elem", true}, {nullptr, false},
  };
  u32 id = 7100;
  for (const auto &e : table) {
    struct bpf_prog *prog = make_prog(e.name, id++, nums_prog);
    KT_ASSERT_TRUE(t, prog != nullptr);
    bool got = bpf_iter_prog_matches_target(prog);
    if (!KT_EXPECT_EQ(t, got, e.match)) KT_FAIL(t, "name %s", e.name ? e.name : "(null)");
    if (e.match) KT_EXPECT_GE(t, prog->aux->ctx_arg_info_size, 1u);
    bpf_prog_put(prog);
  }
  // The target's cached id now matches whatever the name says.
  struct bpf_prog *prog = make_prog("bpf_iter_xyz", 7100, nums_prog);
  KT_EXPECT_TRUE(t, bpf_iter_prog_matches_target(prog));
  bpf_prog_put(prog);
}

void link_create_refusals(struct ktest *t) {
  struct bpf_prog *prog = make_prog("bpf_iter_ktest_nums", NUMS_BTF_ID, nums_prog);
  KT_ASSERT_TRUE(t, prog && bpf_iter_prog_matches_target(prog));
  const void *info = (const void *)UADDR;
  memset(ubase, 0, 8);
  union bpf_call_attr cases[] = {
      link_attr(3), link_attr(0, 1), link_attr(0, 0, nullptr, 4), link_attr(0, 0, info, 0),
  };
  for (auto &a : cases) KT_EXPECT_EQ(t, bpf_iter_attach_link(&a, prog), -EINVAL);
  ubase[5] = 1;  // a non-zero byte past the 4-byte record
  union bpf_call_attr tail = link_attr(0, 0, info, 8);
  KT_EXPECT_EQ(t, bpf_iter_attach_link(&tail, prog), -E2BIG);
  ubase[5] = 0;
  struct bpf_prog *stranger = make_prog("bpf_iter_nothing", 7999, nums_prog);
  union bpf_call_attr a = link_attr();
  KT_EXPECT_EQ(t, bpf_iter_attach_link(&a, stranger), -ENOENT);
  bpf_prog_put(stranger);

  // The map-element target: no map, a ring buffer, a key read past its end.
  struct bpf_prog *elem = make_prog("bpf_iter_bpf_map_elem", 7200, nums_prog);
  KT_ASSERT_TRUE(t, elem && bpf_iter_prog_matches_target(elem));
  u32 &map_fd = *(u32 *)ubase;
  map_fd = 0;
  a = link_attr(0, 0, info, 4);
  KT_EXPECT_EQ(t, bpf_iter_attach_link(&a, elem), -EBADF);
  union bpf_call_attr m = {};
  m.create.map_type = 27;  // ring buffer
  m.create.max_entries = 4096;
  int rb = (int)bpf_cmd_map_create(&m, nullptr);
  KT_ASSERT_GE(t, rb, 0);
  map_fd = (u32)rb;
  KT_EXPECT_EQ(t, bpf_iter_attach_link(&a, elem), -EINVAL);
  m = {};
  m.create.map_type = 1;  // hash, 4-byte keys
  m.create.key_size = 4;
  m.create.value_size = 8;
  m.create.max_entries = 4;
  int hash = (int)bpf_cmd_map_create(&m, nullptr);
  KT_ASSERT_GE(t, hash, 0);
  map_fd = (u32)hash;
  elem->aux->max_rdonly_access = 8;
  KT_EXPECT_EQ(t, bpf_iter_attach_link(&a, elem), -EACCES);
  elem->aux->max_rdonly_access = 4;
  elem->aux->max_rdwr_access = 8;
  int lfd = bpf_iter_attach_link(&a, elem);
  KT_EXPECT_GE(t, lfd, 0);
  if (lfd >= 0) {
    struct bpf_link *link = bpf_link_by_fd(lfd);
    struct bpf_iter_link_kind_info li = {};
    KT_EXPECT_EQ(t, link->ops->fill_link_info(link, &li), 0);
    KT_EXPECT_EQ(t, li.target_name_len, 13u);  // "bpf_map_elem" and its NUL
    KT_EXPECT_EQ(t, li.map_id, bpf_map_by_fd(hash)->id);
    char text[128] = {}, want[64];
    struct seq_file sink = {};
    sink.buf = text;
    sink.size = sizeof(text) - 1;
    link->ops->show_fdinfo(link, &sink);
    snprintf(want, sizeof(want), "target_name:\tbpf_map_elem\nmap_id:\t%u\n", li.map_id);
    KT_EXPECT_STREQ(t, text, want);
    bpf_map_put(bpf_map_by_fd(hash));
    bpf_link_drop(link);
    close_fd(lfd);
  } else {
    bpf_prog_put(elem);
  }
  close_fd(rb);
  close_fd(hash);
  bpf_prog_put(prog);
  settle();
}

// A whole read shows every object then the final call's text; the final
// call runs once, an empty collection included, and reading on past the
// end does not repeat it.
void whole_iteration_and_final_call(struct ktest *t) {
  static const struct {
    int count;
    const char *text;
  } cases[] = {{3, "0:0;1:1;2:2;end;"}, {0, "end;"}};
  for (const auto &c : cases) {
    struct fixture f;
    if (set_up(t, &f, c.count)) {
      struct file *file = open_iter(t, &f);
      KT_ASSERT_TRUE(t, file != nullptr);
      KT_EXPECT_EQ(t, rd(file, 4096), (ssize_t)strlen(c.text));
      KT_EXPECT_STREQ(t, out, c.text);
      KT_EXPECT_EQ(t, rd(file, 4096), 0);
      KT_EXPECT_EQ(t, rd(file, 4096), 0);
      KT_EXPECT_EQ(t, P.final_calls, 1);
      fput(file);
    }
    tear_down(&f);
  }
}

// A short buffer: the loop stops at an object (which is not shown and not
// lost), the rest of the buffered text comes out first on the next reads,
// and the walk restarts where it stopped.
void partial_reads_restart(struct ktest *t) {
  struct fixture f;
  if (set_up(t, &f, 5)) {
    struct file *file = open_iter(t, &f);
    KT_ASSERT_TRUE(t, file != nullptr);
    char all[128] = {};
    u32 got = 0;
    ssize_t r;
    // Each record is 4 bytes: a 6-byte read stops the walk after two objects.
    r = rd(file, 6);
    KT_EXPECT_EQ(t, r, 6);
    KT_EXPECT_EQ(t, P.calls, 2);  // the third object was fetched but not shown
    memcpy(all, out, 6);
    got = 6;
    r = rd(file, 6);
    KT_EXPECT_EQ(t, r, 2);  // what was left of the buffer, nothing new
    KT_EXPECT_EQ(t, P.calls, 2);
    memcpy(all + got, out, 2);
    got += 2;
    while ((r = rd(file, 6)) > 0 && got + (u32)r < sizeof(all)) {
      memcpy(all + got, out, (size_t)r);
      got += (u32)r;
    }
    KT_EXPECT_EQ(t, r, 0);
    all[got] = 0;
    KT_EXPECT_STREQ(t, all, "0:0;1:1;2:2;3:3;4:4;end;");
    KT_EXPECT_EQ(t, P.final_calls, 1);
    fput(file);
  }
  tear_down(&f);
}

void one_byte_reads(struct ktest *t) {
  struct fixture f;
  if (set_up(t, &f, 2)) {
    struct file *file = open_iter(t, &f);
    KT_ASSERT_TRUE(t, file != nullptr);
    char all[32] = {};
    u32 got = 0;
    ssize_t r;
    while ((r = rd(file, 1)) == 1 && got < sizeof(all) - 1) all[got++] = out[0];
    KT_EXPECT_EQ(t, r, 0);
    KT_EXPECT_STREQ(t, all, "0:0;1:1;end;");
    KT_EXPECT_EQ(t, P.final_calls, 1);
    fput(file);
  }
  tear_down(&f);
}

// An object whose output overflows the 32 KiB buffer: alone it fails the
// read with -E2BIG; after other objects it is dropped whole and those come out.
void record_overflows_buffer(struct ktest *t) {
  struct fixture f;
  if (set_up(t, &f, 3)) {
    P.len[0] = 40000;
    struct file *file = open_iter(t, &f);
    KT_ASSERT_TRUE(t, file != nullptr);
    KT_EXPECT_EQ(t, rd(file, UPAGES * 4096), -E2BIG);
    fput(file);
    P.len[0] = 0;
    P.len[2] = 40000;
    file = open_iter(t, &f);
    KT_ASSERT_TRUE(t, file != nullptr);
    KT_EXPECT_EQ(t, rd(file, UPAGES * 4096), 8);
    KT_EXPECT_STREQ(t, out, "0:0;1:1;");
    KT_EXPECT_EQ(t, rd(file, UPAGES * 4096), -E2BIG);  // the walk restarts at the big one
    KT_EXPECT_EQ(t, P.final_calls, 0);
    fput(file);
    // The final call overflowing: dropped back to what was buffered, and not marked done.
    P.len[2] = 0;
    P.final_len = 40000;
    file = open_iter(t, &f);
    KT_ASSERT_TRUE(t, file != nullptr);
    KT_EXPECT_EQ(t, rd(file, UPAGES * 4096), 12);
    KT_EXPECT_STREQ(t, out, "0:0;1:1;2:2;");
    KT_EXPECT_EQ(t, rd(file, UPAGES * 4096), -E2BIG);
    KT_EXPECT_EQ(t, P.final_calls, 2);
    fput(file);
  }
  tear_down(&f);
}

// A program result other than 0 ends the read: -EAGAIN with nothing
// buffered, else the text so far.  A skipped object gives its sequence
// number to the next one.
void program_result_and_skip(struct ktest *t) {
  struct fixture f;
  if (set_up(t, &f, 4)) {
    P.ret[0] = 1;
    struct file *file = open_iter(t, &f);
    KT_ASSERT_TRUE(t, file != nullptr);
    KT_EXPECT_EQ(t, rd(file, 4096), -EAGAIN);
    fput(file);
    P.ret[0] = 0;
    P.ret[2] = 1;
    file = open_iter(t, &f);
    KT_ASSERT_TRUE(t, file != nullptr);
    KT_EXPECT_EQ(t, rd(file, 4096), 8);
    KT_EXPECT_STREQ(t, out, "0:0;1:1;");
    fput(file);
    P.ret[2] = 0;
    nums_skip = 1;
    file = open_iter(t, &f);
    KT_ASSERT_TRUE(t, file != nullptr);
    KT_EXPECT_EQ(t, rd(file, 4096), 16);
    KT_EXPECT_STREQ(t, out, "0:0;2:1;3:2;end;");
    fput(file);
  }
  tear_down(&f);
}

void sessions_and_replaced_program(struct ktest *t) {
  struct fixture f;
  if (set_up(t, &f, 2)) {
    struct file *a = open_iter(t, &f), *b = open_iter(t, &f);
    KT_ASSERT_TRUE(t, a && b);
    KT_EXPECT_EQ(t, rd(a, 3), 3);  // a is inside its walk
    u64 sa = P.last_session;
    KT_EXPECT_EQ(t, rd(b, 4096), 12);
    KT_EXPECT_STREQ(t, out, "0:0;1:1;end;");  // its own sequence numbers
    KT_EXPECT_EQ(t, P.last_session, sa + 1);
    // Replacing the link's program: checks first, then open files keep theirs.
    struct bpf_prog *other = make_prog("bpf_iter_ktest_nums", NUMS_BTF_ID, other_prog);
    struct bpf_prog *wrong = make_prog("bpf_iter_ktest_nums", NUMS_BTF_ID + 1, nums_prog);
    KT_EXPECT_EQ(t, f.link->ops->update_prog(f.link, other, wrong), -EPERM);
    KT_EXPECT_EQ(t, f.link->ops->update_prog(f.link, wrong, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, f.link->ops->update_prog(f.link, other, f.prog), 0);
    KT_EXPECT_TRUE(t, f.link->prog == other);
    KT_EXPECT_EQ(t, rd(a, 4096), 1);  // the rest of a's buffer
    KT_EXPECT_EQ(t, rd(a, 4096), 8);
    KT_EXPECT_STREQ(t, out, "1:1;end;");
    struct file *c = open_iter(t, &f);
    KT_ASSERT_TRUE(t, c != nullptr);
    KT_EXPECT_EQ(t, rd(c, 4096), 6);
    KT_EXPECT_STREQ(t, out, "new;;;");
    fput(c);
    bpf_prog_put(wrong);
    fput(a);
    fput(b);
  }
  tear_down(&f);
}

void link_information(struct ktest *t) {
  struct fixture f;
  if (set_up(t, &f, 1)) {
    struct bpf_iter_link_kind_info li = {};
    KT_EXPECT_EQ(t, f.link->ops->fill_link_info(f.link, &li), 0);
    KT_EXPECT_EQ(t, li.target_name_len, 11u);
    char *name = (char *)ubase;
    memset(name, 'z', 16);
    li.target_name = UADDR;
    li.target_name_len = 0;
    KT_EXPECT_EQ(t, f.link->ops->fill_link_info(f.link, &li), -EINVAL);  // a buffer without a length
    li.target_name_len = 5;
    KT_EXPECT_EQ(t, f.link->ops->fill_link_info(f.link, &li), -ENOSPC);
    KT_EXPECT_STREQ(t, name, "ktes");
    KT_EXPECT_EQ(t, li.target_name_len, 11u);
    li.target_name_len = 16;
    KT_EXPECT_EQ(t, f.link->ops->fill_link_info(f.link, &li), 0);
    KT_EXPECT_STREQ(t, name, "ktest_nums");
    KT_EXPECT_TRUE(t, bpf_link_is_iter(f.link));
    // A link of another kind opens no iteration.
    static const struct bpf_link_ops other_ops = {};
    struct bpf_link other = {};
    bpf_link_setup(&other, LINK_TYPE_NETNS, &other_ops, f.prog);
    KT_EXPECT_FALSE(t, bpf_link_is_iter(&other));
    KT_EXPECT_EQ(t, bpf_iter_open_file(&other), -EINVAL);
  }
  tear_down(&f);
}

// "bpf_map": every live map once, by ascending id, then the final call.
u32 seen_ids[16];
int seen;
BPF_RUN_CC unsigned int map_prog(const void *ctx, const struct bpf_insn *) {
  const u64 *slot = (const u64 *)ctx;
  auto *meta = (struct bpf_iter_meta *)(unsigned long)slot[0];
  auto *map = (const struct bpf_map *)(unsigned long)slot[1];
  if (map && seen < 16) seen_ids[seen++] = map->id;
  if (!map) seq_printf(meta->seq, "maps %d\n", seen);
  return 0;
}

void map_target_walk(struct ktest *t) {
  int fds[3];
  u32 ids[3];
  for (int i = 0; i < 3; i++) {
    union bpf_call_attr m = {};
    m.create.map_type = 2;
    m.create.key_size = 4;
    m.create.value_size = 4;
    m.create.max_entries = 1;
    fds[i] = (int)bpf_cmd_map_create(&m, nullptr);
    KT_ASSERT_GE(t, fds[i], 0);
    struct bpf_map *map = bpf_map_by_fd(fds[i]);
    ids[i] = map->id;
    bpf_map_put(map);
  }
  struct bpf_prog *prog = make_prog("bpf_iter_bpf_map", 7300, map_prog);
  KT_ASSERT_TRUE(t, prog && bpf_iter_prog_matches_target(prog));
  union bpf_call_attr a = link_attr();
  int lfd = bpf_iter_attach_link(&a, prog);
  KT_ASSERT_GE(t, lfd, 0);
  struct bpf_link *link = bpf_link_by_fd(lfd);
  int fd = bpf_iter_open_file(link);
  KT_ASSERT_GE(t, fd, 0);
  struct file *file = fget((unsigned int)fd);
  seen = 0;
  ssize_t r = rd(file, 4096);
  KT_EXPECT_GT(t, r, 0);
  int found = 0;
  for (int i = 0; i < seen; i++) {
    if (i) KT_EXPECT_LT(t, seen_ids[i - 1], seen_ids[i]);
    for (u32 id : ids) found += seen_ids[i] == id;
  }
  KT_EXPECT_EQ(t, found, 3);
  char want[16];
  snprintf(want, sizeof(want), "maps %d\n", seen);
  KT_EXPECT_STREQ(t, out, want);
  fput(file);
  close_fd(fd);
  bpf_link_drop(link);
  close_fd(lfd);
  for (int f : fds) close_fd(f);
  settle();
}

// "bpf_map_elem": each element of the link's map as (key, value), then the
// final call with neither; array and hash kinds, plain and per-CPU.
BPF_RUN_CC unsigned int elem_prog(const void *ctx, const struct bpf_insn *) {
  const u64 *slot = (const u64 *)ctx;
  auto *meta = (struct bpf_iter_meta *)(unsigned long)slot[0];
  auto *key = (const u32 *)(unsigned long)slot[2];
  auto *value = (const u32 *)(unsigned long)slot[3];
  if (!key)
    seq_printf(meta->seq, "end%s", slot[1] && !value ? ";" : "?");
  else
    seq_printf(meta->seq, "%u=%u;", *key, *value);
  return 0;
}

void map_elem_walk(struct ktest *t) {
  static const struct {
    u32 type;
    const char *want;
  } table[] = {
      {2, "0=10;1=11;2=12;end;"},  // array: every slot
      {6, "0=10;1=11;2=12;end;"},  // per-CPU array
      {1, nullptr},                // hash: the same pairs in bucket order
      {5, nullptr},                // per-CPU hash
  };
  u32 btf_id = 7400;
  for (const auto &e : table) {
    union bpf_call_attr m = {};
    m.create.map_type = e.type;
    m.create.key_size = 4;
    m.create.value_size = 4;
    m.create.max_entries = 3;
    int mfd = (int)bpf_cmd_map_create(&m, nullptr);
    KT_ASSERT_GE(t, mfd, 0);
    struct bpf_map *map = bpf_map_by_fd(mfd);
    for (u32 k = 0; k < 3; k++) {
      u32 v = 10 + k;
      KT_EXPECT_EQ(t, map->ops->map_update_elem(map, &k, &v, 0), 0);
    }
    bpf_map_put(map);
    struct bpf_prog *prog = make_prog("bpf_iter_bpf_map_elem", btf_id++, elem_prog);
    KT_ASSERT_TRUE(t, prog && bpf_iter_prog_matches_target(prog));
    prog->aux->max_rdonly_access = 4;
    prog->aux->max_rdwr_access = 4;
    *(u32 *)ubase = (u32)mfd;
    union bpf_call_attr a = link_attr(0, 0, (const void *)UADDR, 4);
    int lfd = bpf_iter_attach_link(&a, prog);
    KT_ASSERT_GE(t, lfd, 0);
    close_fd(mfd);  // the link keeps the map
    struct bpf_link *link = bpf_link_by_fd(lfd);
    int fd = bpf_iter_open_file(link);
    KT_ASSERT_GE(t, fd, 0);
    struct file *file = fget((unsigned int)fd);
    close_fd(fd);
    ssize_t r = rd(file, 4096);
    KT_EXPECT_EQ(t, r, 19);
    if (e.want) {
      KT_EXPECT_STREQ(t, out, e.want);
    } else {
      static const char *const pairs[] = {"0=10;", "1=11;", "2=12;"};
      for (const char *pair : pairs) KT_EXPECT_TRUE(t, strstr(out, pair) != nullptr);
      KT_EXPECT_STREQ(t, out + 15, "end;");
    }
    KT_EXPECT_EQ(t, rd(file, 4096), 0);
    fput(file);
    bpf_link_drop(link);
    close_fd(lfd);
    settle();
  }
}

// "bpf_prog", "task" and "task_file": what the programs see is kept in a
// table; the final call has a null object.
struct seen_obj {
  const void *obj;
  u32 fd;
};
seen_obj objs[256];
int nobjs, finals;
BPF_RUN_CC unsigned int record_prog(const void *ctx, const struct bpf_insn *) {
  const u64 *slot = (const u64 *)ctx;
  const void *obj = (const void *)(unsigned long)slot[1];
  if (!obj) {
    finals++;
  } else if (nobjs < 256) {
    objs[nobjs].obj = obj;
    objs[nobjs].fd = (u32)slot[2];
    nobjs++;
  }
  return 0;
}
BPF_RUN_CC unsigned int record_file_prog(const void *ctx, const struct bpf_insn *) {
  const u64 *slot = (const u64 *)ctx;
  if (!slot[3]) {
    finals++;
  } else if (nobjs < 256 && (const void *)(unsigned long)slot[1] == current_task) {
    objs[nobjs].obj = (const void *)(unsigned long)slot[3];
    objs[nobjs].fd = (u32)slot[2];
    nobjs++;
  }
  return 0;
}

// Walks the target once into objs[]; the iterator file's own descriptor
// and file go to *fd and *file (the file keeps the link's program).
bool walk(struct ktest *t, const char *name, u32 btf_id, bpf_run_fn fn, struct bpf_prog **progp, int *fdp,
          struct file **filep) {
  struct bpf_prog *prog = make_prog(name, btf_id, fn);
  if (!KT_EXPECT_TRUE(t, prog && bpf_iter_prog_matches_target(prog) && !bpf_prog_alloc_id(prog))) return false;
  *progp = prog;
  union bpf_call_attr a = link_attr();
  int lfd = bpf_iter_attach_link(&a, prog);
  if (!KT_EXPECT_GE(t, lfd, 0)) return false;
  struct bpf_link *link = bpf_link_by_fd(lfd);
  int fd = bpf_iter_open_file(link);
  bpf_link_drop(link);
  close_fd(lfd);
  if (!KT_EXPECT_GE(t, fd, 0)) return false;
  struct file *file = fget((unsigned int)fd);
  nobjs = finals = 0;
  ssize_t r;
  while ((r = rd(file, 4096)) > 0) {
  }
  KT_EXPECT_EQ(t, r, 0);
  KT_EXPECT_EQ(t, finals, 1);
  *fdp = fd;
  *filep = file;
  return true;
}

void prog_task_and_file_targets(struct ktest *t) {
  struct bpf_prog *prog;
  int fd;
  struct file *file;
  if (walk(t, "bpf_iter_bpf_prog", 7500, record_prog, &prog, &fd, &file)) {
    int mine = 0;
    for (int i = 0; i < nobjs; i++) {
      mine += objs[i].obj == prog;
      if (i) KT_EXPECT_LT(t, ((const struct bpf_prog *)objs[i - 1].obj)->aux->id,
                          ((const struct bpf_prog *)objs[i].obj)->aux->id);
    }
    KT_EXPECT_EQ(t, mine, 1);  // the iterator's own program, live while the file is open
    fput(file);
    close_fd(fd);
  }
  if (walk(t, "bpf_iter_task", 7501, record_prog, &prog, &fd, &file)) {
    int mine = 0;
    for (int i = 0; i < nobjs; i++) {
      mine += objs[i].obj == current_task;
      if (i) KT_EXPECT_LT(t, ((const struct task_struct *)objs[i - 1].obj)->thread_id,
                          ((const struct task_struct *)objs[i].obj)->thread_id);
    }
    KT_EXPECT_EQ(t, mine, 1);
    KT_EXPECT_GE(t, nobjs, 2);  // kernel threads are tasks too
    fput(file);
    close_fd(fd);
  }
  if (walk(t, "bpf_iter_task_file", 7502, record_file_prog, &prog, &fd, &file)) {
    int mine = 0;
    for (int i = 0; i < nobjs; i++) {
      if (objs[i].fd == (u32)fd) KT_EXPECT_TRUE(t, objs[i].obj == file);
      mine += objs[i].obj == file;
      if (i) KT_EXPECT_LT(t, objs[i - 1].fd, objs[i].fd);  // one task, ascending descriptors
    }
    KT_EXPECT_EQ(t, mine, 1);  // the iterator file itself, at its descriptor
    fput(file);
    close_fd(fd);
  }
  settle();
}

// "task_file" read a byte at a time: every call stops at the object after
// the one it showed and the next call starts again from that task and
// descriptor, so the text is the same as one whole read, each descriptor
// once, with a gap in the table skipped and the final call made once.
BPF_RUN_CC unsigned int print_fd_prog(const void *ctx, const struct bpf_insn *) {
  const u64 *slot = (const u64 *)ctx;
  auto *meta = (struct bpf_iter_meta *)(unsigned long)slot[0];
  if (!slot[3])
    seq_printf(meta->seq, "end%s;", slot[1] || slot[2] ? "?" : "");
  else if ((const void *)(unsigned long)slot[1] == current_task)
    seq_printf(meta->seq, "%u;", (u32)slot[2]);
  return 0;
}

void task_file_small_reads(struct ktest *t) {
  struct bpf_prog *prog = make_prog("bpf_iter_task_file", 7800, print_fd_prog);
  KT_ASSERT_TRUE(t, prog && bpf_iter_prog_matches_target(prog) && !bpf_prog_alloc_id(prog));
  union bpf_call_attr a = link_attr();
  int lfd = bpf_iter_attach_link(&a, prog);
  KT_ASSERT_GE(t, lfd, 0);
  struct bpf_link *link = bpf_link_by_fd(lfd);
  int fds[4];
  for (int &fd : fds) fd = bpf_iter_open_file(link);
  for (int fd : fds) KT_ASSERT_GE(t, fd, 0);
  close_fd(fds[1]);  // a gap among this task's descriptors
  struct file *whole = fget((unsigned int)fds[2]), *bytes = fget((unsigned int)fds[3]);
  static char want[1024], got[1024];
  ssize_t r = rd(whole, 4096);
  KT_EXPECT_GT(t, r, 0);
  strscpy(want, out, sizeof(want));
  u32 n = 0;
  while ((r = rd(bytes, 1)) == 1 && n < sizeof(got) - 1) got[n++] = out[0];
  got[n] = 0;
  KT_EXPECT_EQ(t, r, 0);
  KT_EXPECT_STREQ(t, got, want);
  // The whole text: this task's descriptors in ascending order, then "end;".
  int seen_fd[64], nseen = 0;
  const char *c = want;
  while (*c >= '0' && *c <= '9' && nseen < 64) {
    int v = 0;
    while (*c >= '0' && *c <= '9') v = v * 10 + (*c++ - '0');
    if (!KT_EXPECT_EQ(t, *c, ';')) break;
    c++;
    if (nseen) KT_EXPECT_LT(t, seen_fd[nseen - 1], v);
    seen_fd[nseen++] = v;
  }
  KT_EXPECT_STREQ(t, c, "end;");
  for (int i = 0; i < 4; i++) {
    bool found = false;
    for (int j = 0; j < nseen; j++) found |= seen_fd[j] == fds[i];
    KT_EXPECT_EQ(t, found, i != 1);
  }
  fput(whole);
  fput(bytes);
  for (int i = 0; i < 4; i++)
    if (i != 1) close_fd(fds[i]);
  bpf_link_drop(link);
  close_fd(lfd);
  settle();
}

// "netlink": every netlink socket of the opener's namespace, one call each,
// then the final call.
void netlink_target_walk(struct ktest *t) {
  struct socket *sock;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0x7e57, 0};
  KT_ASSERT_EQ(t, kernel_bind(sock, (struct sockaddr *)&a, sizeof(a)), 0);
  struct bpf_prog *prog;
  int fd;
  struct file *file;
  if (walk(t, "bpf_iter_netlink", 7503, record_prog, &prog, &fd, &file)) {
    int mine = 0, elsewhere = 0;
    for (int i = 0; i < nobjs; i++) {
      const struct sock *sk = (const struct sock *)objs[i].obj;
      mine += sk == sock->sk;
      elsewhere += sock_net(sk) != &init_net;
    }
    KT_EXPECT_EQ(t, mine, 1);
    KT_EXPECT_EQ(t, elsewhere, 0);
    KT_EXPECT_GE(t, nobjs, 2);  // the kernel sockets of the units too
    fput(file);
    close_fd(fd);
  }
  sock_release(sock);
  settle();
}

// "udp": every socket of the UDP table (both families, not UDP-Lite's),
// each with its owner's uid and its bucket, then the final call.
struct seen_udp {
  const void *sk;
  u32 uid, bucket;
};
seen_udp udps[256];
int nudps;
BPF_RUN_CC unsigned int record_udp_prog(const void *ctx, const struct bpf_insn *) {
  const u64 *slot = (const u64 *)ctx;
  const void *sk = (const void *)(unsigned long)slot[1];
  if (!sk) finals++;
  else if (nudps < 256) udps[nudps++] = {sk, (u32)slot[2], (u32)slot[3]};
  return 0;
}

struct socket *bound_udp(int family, int protocol, u16 port) {
  struct socket *sock = nullptr;
  if (sock_create_kern(&init_net, family, SOCK_DGRAM, protocol, &sock)) return nullptr;
  struct sockaddr_in6 sin6 = {};
  sin6.sin6_family = (sa_family_t)family;
  sin6.sin6_port = __builtin_bswap16(port);  // sockaddr_in has its port at the same place
  int len = family == AF_INET6 ? (int)sizeof(struct sockaddr_in6) : (int)sizeof(struct sockaddr_in);
  if (kernel_bind(sock, (struct sockaddr *)&sin6, len)) {
    sock_release(sock);
    return nullptr;
  }
  return sock;
}

void udp_target_walk(struct ktest *t) {
  struct socket *v4 = bound_udp(AF_INET, 17, 7111), *v6 = bound_udp(AF_INET6, 17, 7112),
                *lite = bound_udp(AF_INET, 136, 7113);
  KT_ASSERT_TRUE(t, v4 && v6 && lite);
  nudps = 0;
  struct bpf_prog *prog;
  int fd;
  struct file *file;
  if (walk(t, "bpf_iter_udp", 7506, record_udp_prog, &prog, &fd, &file)) {
    int seen4 = 0, seen6 = 0, seenlite = 0;
    for (int i = 0; i < nudps; i++) {
      if (udps[i].sk == v4->sk) {
        seen4++;
        KT_EXPECT_EQ(t, udps[i].uid, 0u);
        KT_EXPECT_EQ(t, udps[i].bucket, (7111 + init_net.hash_mix) & udp_table.slot_mask);
      }
      seen6 += udps[i].sk == v6->sk;
      seenlite += udps[i].sk == lite->sk;
      if (i) KT_EXPECT_LE(t, udps[i - 1].bucket, udps[i].bucket);
    }
    KT_EXPECT_EQ(t, seen4, 1);
    KT_EXPECT_EQ(t, seen6, 1);
    KT_EXPECT_EQ(t, seenlite, 0);
    fput(file);
    close_fd(fd);
  }
  sock_release(v4);
  sock_release(v6);
  sock_release(lite);
  settle();
}

// "tcp": every TCP socket of the namespace, of both families, each with its
// owner's uid, then the final call.
struct socket *tcp_listener(int family, u16 port) {
  struct socket *sock = nullptr;
  if (sock_create_kern(&init_net, family, SOCK_STREAM, 0, &sock)) return nullptr;
  struct sockaddr_in6 sin6 = {};
  sin6.sin6_family = (sa_family_t)family;
  sin6.sin6_port = __builtin_bswap16(port);  // sockaddr_in has its port at the same place
  int len = family == AF_INET6 ? (int)sizeof(struct sockaddr_in6) : (int)sizeof(struct sockaddr_in);
  if (kernel_bind(sock, (struct sockaddr *)&sin6, len) || kernel_listen(sock, 4)) {
    sock_release(sock);
    return nullptr;
  }
  return sock;
}

void tcp_target_walk(struct ktest *t) {
  struct socket *v4 = tcp_listener(AF_INET, 7121), *v6 = tcp_listener(AF_INET6, 7122);
  KT_ASSERT_TRUE(t, v4 && v6);
  struct bpf_prog *prog;
  int fd;
  struct file *file;
  if (walk(t, "bpf_iter_tcp", 7504, record_prog, &prog, &fd, &file)) {
    int seen4 = 0, seen6 = 0;
    for (int i = 0; i < nobjs; i++) {
      if (objs[i].obj == v4->sk || objs[i].obj == v6->sk) KT_EXPECT_EQ(t, objs[i].fd, 0u);  // the uid
      seen4 += objs[i].obj == v4->sk;
      seen6 += objs[i].obj == v6->sk;
    }
    KT_EXPECT_EQ(t, seen4, 1);
    KT_EXPECT_EQ(t, seen6, 1);
    fput(file);
    close_fd(fd);
  }
  sock_release(v4);
  sock_release(v6);
  settle();
}

// "ipv6_route": every route of every IPv6 table of the opener's namespace,
// each once, then the final call.
const void *routes_seen[256];
int nroutes, route_finals;
BPF_RUN_CC unsigned int record_route_prog(const void *ctx, const struct bpf_insn *) {
  const u64 *slot = (const u64 *)ctx;  // the metadata and the route only
  const void *rt = (const void *)(unsigned long)slot[1];
  if (!rt) route_finals++;
  else if (nroutes < 256) routes_seen[nroutes++] = rt;
  return 0;
}

void ipv6_route_target_walk(struct ktest *t) {
  // Two routes of a table of the test's own.
  struct fib6_table *tb = fib6_new_table(&init_net, 7700);
  KT_ASSERT_TRUE(t, tb != nullptr);
  struct fib6_info *rts[2];
  struct nl_info info = {nullptr, &init_net, 0, true, true};
  for (int i = 0; i < 2; i++) {
    rts[i] = fib6_info_new(GFP_KERNEL, true);
    KT_ASSERT_TRUE(t, rts[i] != nullptr);
    rts[i]->dst.addr.s6_addr[0] = 0x20, rts[i]->dst.addr.s6_addr[1] = 0x01, rts[i]->dst.addr.s6_addr[2] = (u8)(0x70 + i);
    rts[i]->dst.plen = 24;
    rts[i]->metric = 1024;
    rts[i]->table = tb;
    rts[i]->type = RTN6_UNICAST;
    local_bh_disable();
    KT_EXPECT_EQ(t, fib6_insert_route(&tb->root, rts[i], &info, nullptr), 0);
    local_bh_enable();
  }
  nroutes = route_finals = 0;
  struct bpf_prog *prog = make_prog("bpf_iter_ipv6_route", 7505, record_route_prog);
  if (KT_EXPECT_TRUE(t, prog && bpf_iter_prog_matches_target(prog))) {
    union bpf_call_attr a = link_attr();
    int lfd = bpf_iter_attach_link(&a, prog);
    KT_ASSERT_GE(t, lfd, 0);
    struct bpf_link *link = bpf_link_by_fd(lfd);
    int fd = bpf_iter_open_file(link);
    KT_ASSERT_GE(t, fd, 0);
    struct file *file = fget((unsigned int)fd);
    close_fd(fd);
    KT_EXPECT_EQ(t, rd(file, 4096), 0);  // the program prints nothing
    KT_EXPECT_EQ(t, route_finals, 1);
    int seen[2] = {0, 0};
    for (int i = 0; i < nroutes; i++)
      for (int j = 0; j < 2; j++) seen[j] += routes_seen[i] == rts[j];
    KT_EXPECT_EQ(t, seen[0], 1);
    KT_EXPECT_EQ(t, seen[1], 1);
    fput(file);
    bpf_link_drop(link);
    close_fd(lfd);
  }
  for (auto *rt : rts) {
    local_bh_disable();
    KT_EXPECT_EQ(t, fib6_remove_route(rt, &info), 0);
    local_bh_enable();
    fib6_info_release(rt);
  }
  settle();
}

// "bpf_sk_storage_map": the socket and value of every element, then the
// final call; attaching checks the map kind and the program's value accesses.
BPF_RUN_CC unsigned int sk_prog(const void *ctx, const struct bpf_insn *) {
  const u64 *slot = (const u64 *)ctx;
  auto *meta = (struct bpf_iter_meta *)(unsigned long)slot[0];
  auto *value = (const u32 *)(unsigned long)slot[3];
  if (!value) {
    seq_printf(meta->seq, "end;");
  } else {
    objs[0].obj = (const void *)(unsigned long)slot[2];
    seq_printf(meta->seq, "%u;", *value);
  }
  return 0;
}

// A type description with one 32-bit integer (id 1).
int int_btf_fd(void) {
  static const u8 blob[] = {
      0x9f, 0xeb, 1, 0, 24, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 16, 0, 0, 0, 5, 0, 0, 0,  // header
      1, 0, 0, 0, 0, 0, 0, 1, 4, 0, 0, 0, 32, 0, 0, 0,                                 // INT "int" size 4
      0, 'i', 'n', 't', 0,
  };
  memcpy(ubase + 1024, blob, sizeof(blob));
  union bpf_call_attr attr = {};
  auto &a = *(bpf_attr_btf_load *)attr.raw;
  a.btf = UADDR + 1024;
  a.btf_size = sizeof(blob);
  return (int)bpf_cmd_btf_load(&attr, nullptr);
}

void sk_storage_map_walk(struct ktest *t) {
  int bfd = int_btf_fd();
  KT_ASSERT_GE(t, bfd, 0);
  union bpf_call_attr m = {};
  m.create.map_type = 24;
  m.create.map_flags = 1;  // no preallocation
  m.create.key_size = 4;
  m.create.value_size = 4;
  m.create.btf_fd = (u32)bfd;
  m.create.key_type_id = 1;
  m.create.value_type_id = 1;
  int mfd = (int)bpf_cmd_map_create(&m, nullptr);
  close_fd(bfd);
  KT_ASSERT_GE(t, mfd, 0);
  struct socket *sock = nullptr;
  KT_ASSERT_EQ(t, sock_create(AF_INET, SOCK_DGRAM, 0, &sock), 0);
  struct file *sfile = sock_alloc_file(sock, 0, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(sfile));
  int sfd = get_unused_fd_flags(0);
  KT_ASSERT_GE(t, sfd, 0);
  fd_install((unsigned int)sfd, sfile);
  struct bpf_map *map = bpf_map_by_fd(mfd);
  u32 key = (u32)sfd, value = 42;
  KT_EXPECT_EQ(t, map->ops->map_update_elem(map, &key, &value, 0), 0);
  bpf_map_put(map);

  struct bpf_prog *prog = make_prog("bpf_iter_bpf_sk_storage_map", 7600, sk_prog);
  KT_ASSERT_TRUE(t, prog && bpf_iter_prog_matches_target(prog));
  union bpf_call_attr a = link_attr(0, 0, (const void *)UADDR, 4);
  u32 &map_fd = *(u32 *)ubase;
  map_fd = 0;
  KT_EXPECT_EQ(t, bpf_iter_attach_link(&a, prog), -EBADF);
  union bpf_call_attr hm = {};
  hm.create.map_type = 1;
  hm.create.key_size = 4;
  hm.create.value_size = 4;
  hm.create.max_entries = 1;
  int hfd = (int)bpf_cmd_map_create(&hm, nullptr);
  map_fd = (u32)hfd;
  KT_EXPECT_EQ(t, bpf_iter_attach_link(&a, prog), -EINVAL);  // not a socket-storage map
  close_fd(hfd);
  map_fd = (u32)mfd;
  prog->aux->max_rdwr_access = 8;
  KT_EXPECT_EQ(t, bpf_iter_attach_link(&a, prog), -EACCES);  // reads past the 4-byte value
  prog->aux->max_rdwr_access = 4;
  int lfd = bpf_iter_attach_link(&a, prog);
  KT_ASSERT_GE(t, lfd, 0);
  struct bpf_link *link = bpf_link_by_fd(lfd);
  int fd = bpf_iter_open_file(link);
  KT_ASSERT_GE(t, fd, 0);
  struct file *file = fget((unsigned int)fd);
  close_fd(fd);
  objs[0].obj = nullptr;
  KT_EXPECT_EQ(t, rd(file, 4096), 7);
  KT_EXPECT_STREQ(t, out, "42;end;");
  KT_EXPECT_TRUE(t, objs[0].obj == sock->sk);
  fput(file);
  bpf_link_drop(link);
  close_fd(lfd);
  close_fd(sfd);
  close_fd(mfd);
  settle();
}

int suite_init(void) {
  ubase = (u8 *)ktest_user_map(UADDR, UPAGES);
  if (!ubase) return -ENOMEM;
  return bpf_iter_register_target(&nums_target);
}
void suite_exit(void) {
  bpf_iter_unregister_target(&nums_target);
  ktest_user_unmap(UADDR, UPAGES);
}

const struct ktest_case cases[] = {
    KTEST_CASE(prog_matches_target),
    KTEST_CASE(link_create_refusals),
    KTEST_CASE(whole_iteration_and_final_call),
    KTEST_CASE(partial_reads_restart),
    KTEST_CASE(one_byte_reads),
    KTEST_CASE(record_overflows_buffer),
    KTEST_CASE(program_result_and_skip),
    KTEST_CASE(sessions_and_replaced_program),
    KTEST_CASE(link_information),
    KTEST_CASE(map_target_walk),
    KTEST_CASE(map_elem_walk),
    KTEST_CASE(prog_task_and_file_targets),
    KTEST_CASE(task_file_small_reads),
    KTEST_CASE(sk_storage_map_walk),
    KTEST_CASE(netlink_target_walk),
    KTEST_CASE(udp_target_walk),
    KTEST_CASE(tcp_target_walk),
    KTEST_CASE(ipv6_route_target_walk),
};

}  // namespace

KTEST_SUITE_SETUP(bpf_iter, cases, suite_init, suite_exit);
