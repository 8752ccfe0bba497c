// Open kernfs files, opened and used through the VFS on a mounted test
// tree: the atomic write length and one byte over it, long writes cut to a
// page with a zero byte after the data, preallocated reads kept inside
// their buffer, poll answers around notifications and reads, batched
// notification work, removal waiting for a show in progress and -ENODEV
// afterwards, release called once, the open checks, splicing from one
// file to another, the one watcher event of batched notifications, and
// mappings wrapped, refused and cut off by removal.
#include "nolvo/kernel.h"
#include "nolvo/completion.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/fsnotify_backend.h"
#include "nolvo/kernfs.h"
#include "nolvo/ktest.h"
#include "nolvo/poll.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/splice.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mman.h"
#include "nolvo/mm.h"
#include "../../tests/file_fixture.h"
#include "../../tests/toyfs.h"
#include "../../../mm/memory/tests/fault_space.h"
#include "kernfs_fixture.h"

using namespace kernfs_fixture;

namespace {

// What the operations saw.
struct op_log {
  int writes;
  size_t write_len;
  bool zero_after;
  size_t read_len;
  int releases;
  bool in_show;
  struct completion go;
};
op_log seen;

ssize_t log_write(struct kernfs_file_handle *of, char *buf, size_t len, loff_t off) {
  seen.writes++;
  seen.write_len = len;
  seen.zero_after = buf[len] == 0;
  return (ssize_t)len;
}

// Fills all it is given, as a buggy or greedy reader would.
ssize_t fill_read(struct kernfs_file_handle *of, char *buf, size_t len, loff_t off) {
  seen.read_len = len;
  memset(buf, 'r', len);
  return (ssize_t)len;
}

int hello_show(struct seq_file *sf, void *v) {
  seq_puts(sf, "hello\n");
  return 0;
}

int slow_show(struct seq_file *sf, void *v) {
  seen.in_show = true;
  wait_for_completion(&seen.go);
  seq_puts(sf, "slow\n");
  return 0;
}

void count_release(struct kernfs_file_handle *of) { seen.releases++; }

const struct kernfs_file_ops w16_ops = {.atomic_write_len = 16, .write = log_write};
const struct kernfs_file_ops w_ops = {.write = log_write};
const struct kernfs_file_ops pre16_ops = {.read = fill_read, .atomic_write_len = 16, .prealloc = true};
const struct kernfs_file_ops seq_ops = {.seq_show = hello_show};
const struct kernfs_file_ops slow_ops = {.seq_show = slow_show};
const struct kernfs_file_ops rel_ops = {.release = count_release, .seq_show = hello_show};
const struct kernfs_file_ops bad_ops = {.seq_show = hello_show, .prealloc = true};

// One tree with the extra open check, mounted, with these files.
struct file_case {
  const char *name;
  u16 mode;
  const struct kernfs_file_ops *ops;
};
const file_case files[] = {
    {"w16", 0200, &w16_ops},   {"w", 0200, &w_ops},         {"pre16", 0444, &pre16_ops},
    {"seq", 0444, &seq_ops},   {"slow", 0444, &slow_ops},   {"rel", 0444, &rel_ops},
    {"ro_w", 0444, &w_ops},    {"rw_seq", 0644, &seq_ops},  {"bad", 0644, &bad_ops},
};

struct test_tree {
  struct kernfs_tree *tree;
  struct mount *mnt = nullptr;
  explicit test_tree(struct ktest *t);
  ~test_tree() {
    if (!IS_ERR_OR_NULL(mnt)) unmount(mnt);
    if (!IS_ERR(tree)) kernfs_tree_destroy(tree);
  }
  bool ok() const { return !IS_ERR(tree) && !IS_ERR(mnt); }
  struct kernfs_node *node(const char *name) {
    struct kernfs_node *kn = kernfs_find_and_get(tree->root_node, name);
    kernfs_put(kn);  // the tree keeps it
    return kn;
  }
};

test_tree::test_tree(struct ktest *t) : tree(kernfs_tree_create(nullptr, KERNFS_TREE_EXTRA_OPEN_CHECK, nullptr)) {
  seen = {};
  init_completion(&seen.go);
  if (IS_ERR(tree)) return;
  for (const file_case &f : files)
    if (IS_ERR(kernfs_make_file(tree->root_node, f.name, f.mode, 0, 0, 4096, f.ops, nullptr, nullptr)))
      KT_FAIL(t, "cannot make %s", f.name);
  mnt = mount_tree(tree);
}

struct kernfs_file_handle *handle_of(struct file *f) {
  return kernfs_handle_of_seq((struct seq_file *)f->private_data);
}

void t_atomic_write_len(struct ktest *t) {
  test_tree tt(t);
  KT_ASSERT_TRUE(t, tt.ok());
  struct file *f = open(tt.mnt, "w16", O_WRONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  static char text[10001];
  memset(text, 'x', sizeof(text) - 1);
  // Exactly the atomic length reaches write in one call.
  KT_EXPECT_EQ(t, write_at(f, text, 16, 0), 16);
  KT_EXPECT_EQ(t, seen.writes, 1);
  KT_EXPECT_EQ(t, seen.write_len, 16u);
  KT_EXPECT_TRUE(t, seen.zero_after);
  // One byte more is refused whole.
  KT_EXPECT_EQ(t, write_at(f, text, 17, 0), (ssize_t)-E2BIG);
  KT_EXPECT_EQ(t, seen.writes, 1);
  close(f);

  // Without an atomic length a long write delivers one page.
  f = open(tt.mnt, "w", O_WRONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  KT_EXPECT_EQ(t, write_at(f, text, 10000, 0), 4096);
  KT_EXPECT_EQ(t, seen.write_len, 4096u);
  KT_EXPECT_TRUE(t, seen.zero_after);
  close(f);
}

void t_prealloc_read_stays_in_buffer(struct ktest *t) {
  test_tree tt(t);
  KT_ASSERT_TRUE(t, tt.ok());
  struct file *f = open(tt.mnt, "pre16", O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  char *buf = handle_of(f)->prealloc_buffer;
  KT_ASSERT_TRUE(t, buf != nullptr);
  // A guard byte right after the 17 bytes of the buffer, in the slack of its allocation.
  KT_ASSERT_GE(t, ksize(buf), 18u);
  buf[17] = 0x5a;
  static char out[4096];
  KT_EXPECT_EQ(t, read_at(f, out, sizeof(out), 0), 16);
  KT_EXPECT_EQ(t, seen.read_len, 16u);
  KT_EXPECT_EQ(t, buf[17], 0x5a);
  KT_EXPECT_EQ(t, out[15], 'r');
  close(f);
}

void t_poll_and_notify(struct ktest *t) {
  test_tree tt(t);
  KT_ASSERT_TRUE(t, tt.ok());
  struct kernfs_node *kn = tt.node("seq");
  struct file *f = open(tt.mnt, "seq", O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  char buf[16];
  KT_EXPECT_EQ(t, read_at(f, buf, sizeof(buf), 0), 6);
  KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x145u);
  // A change is reported until the next read.
  kernfs_notify(kn);
  KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x14fu);
  KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x14fu);
  KT_EXPECT_EQ(t, read_at(f, buf, sizeof(buf), 0), 6);
  KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x145u);

  // Three notifications before the work runs queue the node once.
  flush_workqueue(system_wq);
  int refs = atomic_read(&kn->ref_count);
  kernfs_notify(kn);
  kernfs_notify(kn);
  kernfs_notify(kn);
  KT_EXPECT_EQ(t, atomic_read(&kn->ref_count), refs + 1);
  KT_EXPECT_TRUE(t, kn->file.next_pending_notify != nullptr);
  flush_workqueue(system_wq);
  KT_EXPECT_EQ(t, atomic_read(&kn->ref_count), refs);
  KT_EXPECT_TRUE(t, kn->file.next_pending_notify == nullptr);
  close(f);
}

// A poll call sleeping on the file wakes when the node is notified.
struct notifier_run {
  struct task_struct *poller;
  struct kernfs_node *kn;
};

void notify_when_asleep(void *arg) {
  auto *n = (notifier_run *)arg;
  for (int i = 0; i < 100 && READ_ONCE(n->poller->state) != TASK_INTERRUPTIBLE; i++) schedule_timeout_uninterruptible(1);
  kernfs_notify(n->kn);
}

void t_poll_call_woken_by_notify(struct ktest *t) {
  test_tree tt(t);
  KT_ASSERT_TRUE(t, tt.ok());
  struct file *f = open(tt.mnt, "seq", O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  char buf[16];
  KT_EXPECT_EQ(t, read_at(f, buf, sizeof(buf), 0), 6);
  file_fixture::own_table table(t);
  ktest_user_window w(t, 0x36000000);
  KT_ASSERT_TRUE(t, table && w);
  int fd = table.install(get_file(f));
  KT_ASSERT_GE(t, fd, 0);
  struct pollrec {
    s32 fd;
    s16 events, revents;
  } &rec = w.obj<pollrec>(0);
  rec = {fd, (s16)POLLPRI, 0};
  notifier_run n = {current_task, tt.node("seq")};
  toyfs::background bg;
  bg.start(notify_when_asleep, &n);
  KT_EXPECT_EQ(t, file_fixture::syscall(168, w.user(0), 1, 10000), 1l);  // poll
  bg.wait();
  KT_EXPECT_EQ(t, (u16)rec.revents, POLLPRI | POLLERR);
  close(f);
}

struct reader {
  struct file *file;
  ssize_t result;
  char text[16];
};

void read_slow(void *arg) {
  struct reader *r = (struct reader *)arg;
  r->result = read_at(r->file, r->text, sizeof(r->text), 0);
}

bool removed_flag;
void remove_slow(void *arg) {
  kernfs_remove_node((struct kernfs_node *)arg);
  removed_flag = true;
}

void t_removal_waits_for_show(struct ktest *t) {
  test_tree tt(t);
  KT_ASSERT_TRUE(t, tt.ok());
  struct kernfs_node *kn = tt.node("slow");
  kernfs_get(kn);
  static struct reader r;
  r = {};
  r.file = open(tt.mnt, "slow", O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(r.file));
  removed_flag = false;
  toyfs::background reading, removing;
  reading.start(read_slow, &r);
  for (int i = 0; i < 100 && !seen.in_show; i++) schedule_timeout_uninterruptible(1);
  KT_ASSERT_TRUE(t, seen.in_show);
  removing.start(remove_slow, kn);
  for (int i = 0; i < 10; i++) schedule_timeout_uninterruptible(1);
  KT_EXPECT_FALSE(t, removed_flag);  // the show is still running
  complete_all(&seen.go);
  reading.wait();
  removing.wait();
  KT_EXPECT_TRUE(t, removed_flag);
  KT_EXPECT_EQ(t, r.result, 5);
  // The open file outlives the node, but nothing runs on it any more.
  KT_EXPECT_EQ(t, read_at(r.file, r.text, sizeof(r.text), 0), (ssize_t)-ENODEV);
  KT_EXPECT_EQ(t, r.file->f_op->poll(r.file, nullptr), 0x14fu);
  close(r.file);
  // The cached entry no longer validates: the name is gone.
  KT_EXPECT_EQ(t, PTR_ERR(open(tt.mnt, "slow", O_RDONLY)), -ENOENT);
  kernfs_put(kn);
}

void t_release_once(struct ktest *t) {
  test_tree tt(t);
  KT_ASSERT_TRUE(t, tt.ok());
  struct file *f = open(tt.mnt, "rel", O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  close(f);
  KT_EXPECT_EQ(t, seen.releases, 1);
  // Removal releases the open handles; closing later does not again.
  f = open(tt.mnt, "rel", O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  kernfs_remove_node(tt.node("rel"));
  KT_EXPECT_EQ(t, seen.releases, 2);
  close(f);
  KT_EXPECT_EQ(t, seen.releases, 2);
}

void t_open_checks(struct ktest *t) {
  test_tree tt(t);
  KT_ASSERT_TRUE(t, tt.ok());
  struct open_case {
    const char *name;
    unsigned int flags;
    long error;
  };
  static const open_case cases[] = {
      {"ro_w", O_WRONLY, -EACCES},    // mode 0444, even for the administrator
      {"rw_seq", O_WRONLY, -EACCES},  // no write operation
      {"w", O_RDONLY, -EACCES},       // mode 0200 and no read path
      {"bad", O_RDONLY, -EINVAL},     // preallocation with a sequential show
      {"rw_seq", O_RDONLY, 0},
      {"w", O_WRONLY, 0},
  };
  for (const open_case &c : cases) expect_open(t, tt.mnt, c.name, c.flags, c.error);
  // A node removed after the lookup cannot be opened.
  struct path p;
  KT_ASSERT_EQ(t, lookup(tt.mnt, "seq", &p), 0);
  kernfs_remove_node(tt.node("seq"));
  KT_EXPECT_EQ(t, PTR_ERR(dentry_open(&p, O_RDONLY, current_cred())), -ENODEV);
  path_put(&p);
}

// sendfile's path: the shown text spliced from one kernfs file into
// another through the task's internal pipe (in a thread of its own, whose
// exit frees that pipe).
struct splice_job {
  struct file *in, *out;
  long result;
};

void splice_direct_job(void *arg) {
  struct splice_job *j = (struct splice_job *)arg;
  loff_t in_pos = 0, out_pos = 0;
  j->result = do_splice_direct(j->in, &in_pos, j->out, &out_pos, 1000, 0);
}

void t_splice_between_files(struct ktest *t) {
  test_tree tt(t);
  KT_ASSERT_TRUE(t, tt.ok());
  struct splice_job j = {open(tt.mnt, "seq", O_RDONLY), open(tt.mnt, "w", O_WRONLY), 0};
  KT_ASSERT_TRUE(t, !IS_ERR(j.in) && !IS_ERR(j.out));
  toyfs::background bg;
  bg.start(splice_direct_job, &j);
  bg.wait();
  KT_EXPECT_EQ(t, j.result, 6l);
  KT_EXPECT_EQ(t, seen.writes, 1);
  KT_EXPECT_EQ(t, seen.write_len, 6u);
  KT_EXPECT_TRUE(t, seen.zero_after);
  close(j.in);
  close(j.out);
}

// What a watch on the mount's root directory received.
struct watched {
  int count;
  u32 mask;
  char name[8];
} heard;

int hear(struct fsnotify_mark *mark, u32 mask, struct inode *inode, struct inode *dir,
         const struct hashed_name *name, u32 cookie) {
  if (!heard.count++) {
    heard.mask = mask;
    if (name) memcpy(heard.name, name->name, name->len < 7 ? name->len : 7);
  }
  return 0;
}
void free_heard_mark(struct fsnotify_mark *mark) { kfree(mark); }
const struct fsnotify_ops hear_ops = {.deliver_to_mark = hear, .free_mark = free_heard_mark};

void t_notify_event_batched(struct ktest *t) {
  test_tree tt(t);
  KT_ASSERT_TRUE(t, tt.ok());
  heard = {};
  struct file *f = open(tt.mnt, "seq", O_RDONLY);  // keeps the file's inode cached
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  struct fsnotify_group *group = fsnotify_alloc_group(&hear_ops);
  KT_ASSERT_TRUE(t, !IS_ERR(group));
  auto *mark = (struct fsnotify_mark *)kmalloc(sizeof(struct fsnotify_mark), GFP_KERNEL);
  KT_ASSERT_TRUE(t, mark != nullptr);
  fsnotify_init_mark(mark, group);
  mark->mask = FSN_MODIFY | FSN_ON_CHILD;
  KT_EXPECT_EQ(t, fsnotify_add_mark(mark, &d_inode(tt.mnt->mnt_root)->i_fsnotify_marks, FSN_OBJ_INODE, false,
                                    nullptr), 0);
  fsnotify_put_mark(mark);
  flush_workqueue(system_wq);
  // Three changes before the work runs: the directory hears of one,
  // naming the file.
  struct kernfs_node *kn = tt.node("seq");
  kernfs_notify(kn);
  kernfs_notify(kn);
  kernfs_notify(kn);
  flush_workqueue(system_wq);
  KT_EXPECT_EQ(t, heard.count, 1);
  KT_EXPECT_TRUE(t, heard.mask & FSN_MODIFY);
  KT_EXPECT_STREQ(t, heard.name, "seq");
  fsnotify_group_destroy(group);
  close(f);
}

// ---- mappings -------------------------------------------------------------------------------------

int map_faults;
unsigned int counted_fault(struct fault_desc *desc) {
  map_faults++;
  return VM_FAULT_BUS_ERROR;
}
void no_close(struct vm_area_struct *area) {}
const struct vm_operations_struct counted_vm_ops = {.fault = counted_fault};
const struct vm_operations_struct other_vm_ops = {.fault = counted_fault};
const struct vm_operations_struct closing_vm_ops = {.close = no_close, .fault = counted_fault};
// The operations the next mapping of "map" gets.
const struct vm_operations_struct *next_vm_ops;

int set_vm_ops(struct kernfs_file_handle *of, struct vm_area_struct *vma) {
  vma->ops = next_vm_ops;
  return 0;
}
const struct kernfs_file_ops map_ops = {.mmap = set_vm_ops};

void t_mappings(struct ktest *t) {
  test_tree tt(t);
  KT_ASSERT_TRUE(t, tt.ok());
  struct kernfs_node *kn = kernfs_make_file(tt.tree->root_node, "map", 0444, 0, 0, 4096, &map_ops, nullptr, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(kn));
  struct file *f = open(tt.mnt, "map", O_RDONLY), *seqf = open(tt.mnt, "seq", O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f) && !IS_ERR(seqf));
  fault_space::case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  fault_space::layout_install(mm);
  constexpr unsigned long A = 0x20000000;
  struct {
    long first, again, other, closing, no_op, after;
    unsigned int fault, fault_after;
    int faults, faults_after;
  } r = {};
  map_faults = 0;
  auto map = [&](struct file *file, unsigned long at, const struct vm_operations_struct *ops) {
    next_vm_ops = ops;
    return (long)vm_mmap(file, at, 4096, PROT_READ, MAP_SHARED | MAP_FIXED, 0);
  };
  auto body = [&] {
    r.first = map(f, A, &counted_vm_ops);
    r.fault = fault_space::fault_at(A, 0);
    r.faults = map_faults;
    r.again = map(f, A + 0x2000, &counted_vm_ops);  // the same operations again
    r.other = map(f, A + 0x4000, &other_vm_ops);
    r.closing = map(f, A + 0x6000, &closing_vm_ops);
    r.no_op = map(seqf, A + 0x8000, nullptr);
    // Removal cuts the mapping off: the wrapper refuses without calling in.
    kernfs_remove_node(kn);
    r.fault_after = fault_space::fault_at(A, 0);
    r.faults_after = map_faults;
    r.after = map(f, A + 0xa000, &counted_vm_ops);
  };
  fault_space::run_in(mm, body);
  KT_EXPECT_EQ(t, r.first, (long)A);
  KT_EXPECT_EQ(t, r.fault, VM_FAULT_BUS_ERROR);
  KT_EXPECT_EQ(t, r.faults, 1);
  KT_EXPECT_EQ(t, r.again, (long)(A + 0x2000));
  KT_EXPECT_EQ(t, r.other, (long)-EINVAL);
  KT_EXPECT_EQ(t, r.closing, (long)-EINVAL);
  KT_EXPECT_EQ(t, r.no_op, (long)-ENODEV);
  KT_EXPECT_EQ(t, r.fault_after, VM_FAULT_BUS_ERROR);
  KT_EXPECT_EQ(t, r.faults_after, 1);
  KT_EXPECT_EQ(t, r.after, (long)-ENODEV);
  close(f);
  close(seqf);
}

const struct ktest_case kernfs_file_cases[] = {
    KTEST_CASE(t_atomic_write_len),
    KTEST_CASE(t_prealloc_read_stays_in_buffer),
    KTEST_CASE(t_poll_and_notify),
    KTEST_CASE(t_poll_call_woken_by_notify),
    KTEST_CASE(t_removal_waits_for_show),
    KTEST_CASE(t_release_once),
    KTEST_CASE(t_open_checks),
    KTEST_CASE(t_splice_between_files),
    KTEST_CASE(t_notify_event_batched),
    KTEST_CASE(t_mappings),
};

} // namespace

KTEST_SUITE(kernfs_file, kernfs_file_cases);
