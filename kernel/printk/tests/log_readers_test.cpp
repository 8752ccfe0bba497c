// Readers of the kernel log: /dev/kmsg files (one record per read, lost
// records, seeks, writes with their prefixes, the open permission), the
// syslog actions (partial reads, read-all, console levels, unread sizes),
// the /proc source, and the dumpers' iterators.  Each case swaps in a small
// log of its own, with the consoles held, so that it sees only its records.
#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/cred.h"
#include "nolvo/export.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kmsg_dump.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/printk_ringbuffer.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/syslog.h"
#include "nolvo/sysctl.h"
#include "nolvo/uio.h"
#include "../printk_internal.h"

namespace {

// The user address at which a case opens its ktest_user_window. Reads through kmsg_read and
// syslog_action store there, and the case looks at the result through the window.
constexpr unsigned long user_buf = 0x10000000UL;

// The three array sizes must agree with the prb_setup call below, which gets them as powers of
// two: 12 for 4096 text bytes and 4 for 16 descriptors and infos.
char test_text[1 << 12];
struct prb_desc test_descs[1 << 4];
struct printk_info test_infos[1 << 4];
struct printk_ringbuffer test_rb;

// A log of 16 records and 4 KiB for the case, without time stamps and
// with the consoles held; the reader positions come back at the end.
struct private_log {
  // These initializers run before the constructor body, so they record the system's log and reader
  // positions before the swap.
  struct printk_ringbuffer *saved = prb;
  u64 next = syslog_next_seq, clear = clear_seq;
  u32 partial = syslog_partial;
  bool time = printk_time;
  int restrict_saved = dmesg_restrict;
  private_log() {
    prb_setup(&test_rb, test_text, 12, test_descs, 4, test_infos);
    // Taken before the swap and held for the whole case: messages are stored in the small ring,
    // but no console prints from it meanwhile.
    console_lock();
    prb = &test_rb;
    syslog_next_seq = clear_seq = 0;
    syslog_partial = 0;
    printk_time = false;
  }
  ~private_log() {
    prb = saved;
    syslog_next_seq = next;
    clear_seq = clear;
    syslog_partial = partial;
    printk_time = time;
    dmesg_restrict = restrict_saved;
    // Comes last, because letting go of the lock may print pending messages, and by then prb must
    // point at the system's log again.
    console_unlock();
  }
};

// Calls the open operation on a bare file object, without an inode or a descriptor. On failure the
// object is freed and null returned; err is written once open has run.
struct file *kmsg_open(unsigned int flags, int *err) {
  auto *f = (struct file *)kzalloc(sizeof(struct file), GFP_KERNEL);
  if (!f) return nullptr;
  f->f_flags = flags;
  *err = kmsg_fops.open(nullptr, f);
  if (*err) {
    kfree(f);
    return nullptr;
  }
  return f;
}

void kmsg_close(struct file *f) {
  // The release operation still needs the file, so it runs before the memory is freed.
  kmsg_fops.release(nullptr, f);
  kfree(f);
}

long kmsg_read(struct file *f, size_t count) {
  // A throwaway position: the reader's place in the log is kept with the open file, so successive
  // calls move on although each passes 0.
  loff_t pos = 0;
  return kmsg_fops.read(f, (char *)user_buf, count, &pos);
}

long kmsg_write(struct file *f, const char *text, size_t len) {
  struct kiocb iocb = {};
  iocb.ki_file = f;
  // A kernel vector, so the text can come from kernel memory and write cases need no user window.
  struct kvec kv = {(void *)text, len};
  struct iov_iter it;
  iov_iter_kvec(&it, WRITE, &kv, 1, len);
  return kmsg_fops.write_iter(&iocb, &it);
}

struct printk_info last_info;
char last_text[256];

// The newest record of the log in use.
bool newest_record() {
  // One byte is kept back for the terminator that is written below.
  struct prb_record r = {&last_info, last_text, sizeof(last_text) - 1};
  u64 end = prb_end_seq(prb);
  // The newest record is the one before the end sequence. The test for 0 comes first because end -
  // 1 would wrap around in an empty log.
  if (!end || !prb_read_record(prb, end - 1, &r)) return false;
  // text_len is the stored length and can exceed the buffer, so the terminator goes at 255 at
  // most. A 40-byte record ends at index 40, a 992-byte one at 255.
  last_text[last_info.text_len < sizeof(last_text) - 1 ? last_info.text_len : sizeof(last_text) - 1] = 0;
  return true;
}

void t_kmsg_small_buffer_loses_the_record(struct ktest *t) {
  ktest_user_window w(t, user_buf);
  KT_ASSERT_TRUE(t, w);
  private_log log;
  int err;
  struct file *f = kmsg_open(O_RDONLY | O_NONBLOCK, &err);
  KT_ASSERT_TRUE(t, f != nullptr);
  printk(KERN_INFO "first record\n");
  printk(KERN_INFO "second\n");
  // Ten bytes cannot hold the record with its header. The read fails and still steps over the
  // record, so the next read returns sequence 1 and "first record" is gone for this reader.
  KT_EXPECT_EQ(t, kmsg_read(f, 10), -EINVAL);
  // The extended header: facility * 8 + level, sequence, time, flags.
  long n = kmsg_read(f, 200);
  KT_ASSERT_GE(t, n, 10l);
  // Level 6 of facility 0 gives 6, then the sequence number 1. The time that follows varies, so
  // only the head and the last 9 bytes are compared; the assertion above keeps n - 9 from going
  // negative.
  KT_EXPECT_MEMEQ(t, &w.obj<char>(0), "6,1,", 4);
  KT_EXPECT_MEMEQ(t, &w.obj<char>(n - 9), "-;second\n", 9);
  KT_EXPECT_EQ(t, kmsg_read(f, 200), -EAGAIN);
  kmsg_close(f);
}

void t_kmsg_reports_lost_records_once(struct ktest *t) {
  ktest_user_window w(t, user_buf);
  KT_ASSERT_TRUE(t, w);
  private_log log;
  int err;
  struct file *f = kmsg_open(O_RDONLY | O_NONBLOCK, &err);
  KT_ASSERT_TRUE(t, f != nullptr);
  // The file was opened at sequence 0, and 40 records go through a ring with 16 descriptors, so
  // the records this reader would get next have been overwritten.
  for (int i = 0; i < 40; i++) printk(KERN_INFO "record %d\n", i);
  u64 oldest = prb_oldest_seq(prb);
  KT_EXPECT_GT(t, oldest, 0ull);
  // The bits in 0x4b that are missing from the later 0x41 (0x0a) report the loss. They go away
  // once a read has returned -EPIPE.
  KT_EXPECT_EQ(t, kmsg_fops.poll(f, nullptr), 0x4bu);
  // This read returns no data: it reports the loss and moves the reader to the oldest record left,
  // which the next read delivers.
  KT_EXPECT_EQ(t, kmsg_read(f, 200), -EPIPE);
  KT_EXPECT_EQ(t, kmsg_fops.poll(f, nullptr), 0x41u);
  long n = kmsg_read(f, 200);
  KT_ASSERT_GE(t, n, 1l);
  char want[32];
  snprintf(want, sizeof(want), "6,%llu,", (unsigned long long)oldest);
  KT_EXPECT_MEMEQ(t, &w.obj<char>(0), want, strlen(want));
  kmsg_close(f);
}

// SEEK_DATA goes to the first record after the last clear, SEEK_SET to the oldest one still
// stored, and SEEK_END behind the newest, where a non-blocking read finds nothing.
void t_kmsg_seeks(struct ktest *t) {
  ktest_user_window w(t, user_buf);
  KT_ASSERT_TRUE(t, w);
  private_log log;
  int err;
  struct file *f = kmsg_open(O_RDONLY | O_NONBLOCK, &err);
  KT_ASSERT_TRUE(t, f != nullptr);
  printk(KERN_INFO "before the clear\n");
  // Clearing removes no records, it only moves the position that SEEK_DATA uses. The later
  // SEEK_SET still finds something to read.
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), 0);
  printk(KERN_INFO "after\n");
  KT_EXPECT_EQ(t, kmsg_fops.llseek(f, 0, SEEK_DATA), 0);
  long n = kmsg_read(f, 200);
  KT_ASSERT_GE(t, n, 7l);
  KT_EXPECT_MEMEQ(t, &w.obj<char>(n - 6), "after\n", 6);
  KT_EXPECT_EQ(t, kmsg_fops.llseek(f, 0, SEEK_SET), 0);
  KT_EXPECT_GT(t, kmsg_read(f, 200), 0l);
  KT_EXPECT_EQ(t, kmsg_fops.llseek(f, 0, SEEK_END), 0);
  KT_EXPECT_EQ(t, kmsg_read(f, 200), -EAGAIN);
  // Positions are places in the log and not byte offsets, so an offset other than 0 is refused.
  KT_EXPECT_EQ(t, kmsg_fops.llseek(f, 1, SEEK_SET), -ESPIPE);
  KT_EXPECT_EQ(t, kmsg_fops.llseek(f, 0, 1), -EINVAL);
  kmsg_close(f);
}

void t_kmsg_write_prefixes(struct ktest *t) {
  private_log log;
  int err;
  struct file *f = kmsg_open(O_WRONLY, &err);
  KT_ASSERT_TRUE(t, f != nullptr);
  struct write_case {
    const char *text;
    const char *stored;
    int facility, level;
  };
  // The number in brackets is facility * 8 + level: 14 is 1 * 8 + 6 and 29 is 3 * 8 + 5. A prefix
  // that is not a number is kept as part of the text.
  static const write_case cases[] = {
      {"<14>hello\n", "hello", 1, 6},
      {"<6>hello\n", "hello", 1, 6},      // a facility of 0 stays the user facility
      {"<29>daemon\n", "daemon", 3, 5},
      {"plain\n", "plain", 1, MESSAGE_LOGLEVEL_DEFAULT},
      {"<x>text\n", "<x>text", 1, MESSAGE_LOGLEVEL_DEFAULT},
  };
  // A line without its newline stays open for more until the next record.
  for (const write_case &c : cases) {
    // The result counts all bytes passed in, with prefix and newline, although the stored text is
    // shorter.
    KT_EXPECT_EQ(t, kmsg_write(f, c.text, strlen(c.text)), (long)strlen(c.text));
    KT_ASSERT_TRUE(t, newest_record());
    KT_EXPECT_STREQ(t, last_text, c.stored);
    KT_EXPECT_EQ(t, last_info.facility, c.facility);
    KT_EXPECT_EQ(t, last_info.level, c.level);
  }
  static char long_text[993];
  memset(long_text, 'a', sizeof(long_text));
  // 992 bytes is the longest write accepted. One byte more is refused with -EINVAL and not cut
  // short.
  KT_EXPECT_EQ(t, kmsg_write(f, long_text, 993), -EINVAL);
  KT_EXPECT_EQ(t, kmsg_write(f, long_text, 992), 992l);
  kmsg_close(f);
}

void t_kmsg_open_needs_privilege_to_read(struct ktest *t) {
  private_log log;
  dmesg_restrict = 1;
  struct cred *none = prepare_creds();
  KT_ASSERT_TRUE(t, none != nullptr);
  // With no capabilities left, the task has nothing that could lift the restriction set above.
  none->caps_effective = none->caps_permitted = 0;
  const struct cred *saved = override_creds(none);
  int err = 0;
  struct file *f = kmsg_open(O_RDONLY, &err);
  KT_EXPECT_EQ(t, err, -EPERM);
  // Writing needs no privilege: the restriction covers reading the log.
  struct file *w = kmsg_open(O_WRONLY, &err);
  KT_EXPECT_TRUE(t, w != nullptr);
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), -EPERM);
  // /proc/kmsg checks its open only.
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC), -EPERM);
  // The result is 0 because the private log is empty, not because access was refused.
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 0);
  dmesg_restrict = 0;
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), (int)log_buf_len);
  // Lifting the restriction opens up queries such as the buffer size, but clearing still needs the
  // privilege.
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), -EPERM);
  // The task must stop using these credentials before the reference to them is dropped.
  revert_creds(saved);
  cred_put(none);
  if (f) kmsg_close(f);
  if (w) kmsg_close(w);
}

void t_syslog_partial_reads(struct ktest *t) {
  ktest_user_window w(t, user_buf);
  KT_ASSERT_TRUE(t, w);
  private_log log;
  printk(KERN_INFO "a record of thirty-six text bytes...\n");  // "<6>" + 36 + '\n' = 40
  printk(KERN_INFO "next\n");
  // The second record is "<6>next\n", 3 + 4 + 1 = 8 bytes.
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 40 + 8);
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_READ, (char *)user_buf, 10, SYSLOG_FROM_READER), 10);
  KT_EXPECT_MEMEQ(t, &w.obj<char>(0), "<6>a recor", 10);
  // The 10 bytes taken are remembered as an offset into the first record, so 30 of its 40 bytes
  // are left.
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 30 + 8);
  // The rest of the record, and not the next one with it.
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_READ, (char *)user_buf, 35, SYSLOG_FROM_READER), 30);
  // The buffer had room for 35 bytes. After the 30 that remained, the next record of 8 did not fit
  // in the last 5, and it is left whole for a later read.
  KT_EXPECT_MEMEQ(t, &w.obj<char>(0), "d of thirty-six text bytes...\n", 30);
  // Asked through /proc the action only tells that something is unread: it answers 1 here, while 8
  // bytes are waiting.
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 1);
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_READ, (char *)user_buf, 100, SYSLOG_FROM_PROC), 8);
  KT_EXPECT_MEMEQ(t, &w.obj<char>(0), "<6>next\n", 8);
  // Consumed text is not returned to a second reader.
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 0);
  // Argument checks.
  struct arg_case {
    int type;
    unsigned long buf;
    int len;
    int result;
  };
  // The two -EFAULT rows are ranges that leave user space: the first ends at 0xc0000010, the
  // second wraps around 32 bits and ends at 0x10, which a look at the end alone would miss. Types
  // 11 and -1 are not known actions.
  static const arg_case args[] = {
      {SYSLOG_ACTION_READ, 0, 10, -EINVAL},          {SYSLOG_ACTION_READ, user_buf, -1, -EINVAL},
      {SYSLOG_ACTION_READ, user_buf, 0, 0},          {SYSLOG_ACTION_READ_ALL, 0xbffffff0, 0x20, -EFAULT},
      {SYSLOG_ACTION_READ_ALL, 0xfffffff0, 0x20, -EFAULT}, {11, 0, 0, -EINVAL},
      {-1, 0, 0, -EINVAL},
  };
  for (const arg_case &a : args)
    KT_EXPECT_EQ(t, syslog_action(a.type, (char *)a.buf, a.len, SYSLOG_FROM_READER), a.result);
}

void t_syslog_read_all_and_clear(struct ktest *t) {
  ktest_user_window w(t, user_buf);
  KT_ASSERT_TRUE(t, w);
  private_log log;
  printk(KERN_INFO "one\n");
  printk(KERN_ERR "two\n");
  printk(KERN_INFO "three\n");
  // What fits of the newest records.
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_READ_ALL, (char *)user_buf, 20, SYSLOG_FROM_READER), 16);
  // The records format to 7, 7 and 9 bytes. All three need 23, more than the 20 offered, so the
  // oldest is left out whole and 16 bytes come back.
  KT_EXPECT_MEMEQ(t, &w.obj<char>(0), "<3>two\n<6>three\n", 16);
  // Returns all 23 bytes and then moves the clear position, so the next read-all finds nothing.
  // SYSLOG_ACTION_READ keeps a position of its own and still gets the 23 bytes at the end.
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_READ_CLEAR, (char *)user_buf, 100, SYSLOG_FROM_READER), 23);
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_READ_ALL, (char *)user_buf, 100, SYSLOG_FROM_READER), 0);
  // The shared reading position is untouched by read-all.
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_READ, (char *)user_buf, 100, SYSLOG_FROM_READER), 23);
}

void t_syslog_console_levels(struct ktest *t) {
  private_log log;
  int saved[4];
  memcpy(saved, console_printk, sizeof(saved));
  // Slot 2 is the lowest level the console may be set to. At 1 a request for level 1 is taken as
  // it is; at 3, further down, a request for 2 succeeds but sets 3.
  console_printk[2] = 1;
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 0, SYSLOG_FROM_READER), -EINVAL);
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 9, SYSLOG_FROM_READER), -EINVAL);
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 1, SYSLOG_FROM_READER), 0);
  KT_EXPECT_EQ(t, console_loglevel, 1);
  console_printk[2] = 3;
  KT_EXPECT_EQ(t, syslog_action(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 2, SYSLOG_FROM_READER), 0);
  KT_EXPECT_EQ(t, console_loglevel, 3);
  console_loglevel = 7;
  // Off saves the level once; on restores it.
  syslog_action(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER);
  // If the second call saved the level again, it would save the 3 set by the first, and switching
  // on would bring back 3 instead of 7.
  syslog_action(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER);
  KT_EXPECT_EQ(t, console_loglevel, 3);
  syslog_action(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER);
  KT_EXPECT_EQ(t, console_loglevel, 7);
  // private_log does not cover the console levels, so they are restored here.
  memcpy(console_printk, saved, sizeof(saved));
}

// The client is embedded so that the callback, which is given only the client pointer, can find
// its buffers through container_of.
struct chunk_dumper {
  struct kmsg_dump_client client;
  char chunks[3][64];
  size_t lens[3];
  char line[64];
  size_t line_len;
  int calls;
};

void dump_in_chunks(struct kmsg_dump_client *c, enum kmsg_dump_reason reason) {
  auto *d = container_of(c, struct chunk_dumper, client);
  d->calls++;
  // Asks for three chunks in a row; each call continues where the last one stopped. A length of 0
  // marks a chunk for which nothing was left.
  for (int i = 0; i < 3; i++)
    if (!kmsg_dump_get_buffer(c, true, d->chunks[i], sizeof(d->chunks[i]), &d->lens[i])) d->lens[i] = 0;
  // Starts the iteration over, so the line read next is the oldest record and not what follows the
  // chunks. It is asked for without the "<6>" prefix.
  kmsg_dump_rewind(c);
  kmsg_dump_get_line(c, false, d->line, sizeof(d->line), &d->line_len);
}

void t_dumpers(struct ktest *t) {
  private_log log;
  static chunk_dumper d;
  memset(&d, 0, sizeof(d));
  // A client without a dump callback is refused; once it has one, a second registration of the
  // same client gives -EBUSY.
  KT_EXPECT_EQ(t, kmsg_dump_register(&d.client), -EINVAL);
  d.client.dump = dump_in_chunks;
  KT_EXPECT_EQ(t, kmsg_dump_register(&d.client), 0);
  KT_EXPECT_EQ(t, kmsg_dump_register(&d.client), -EBUSY);
  for (int i = 0; i < 6; i++) printk(KERN_INFO "dump line %d, twenty-four\n", i);  // 28 formatted bytes
  size_t len;
  // The iterator yields records only while a dump is running; outside one it returns false.
  KT_EXPECT_FALSE(t, kmsg_dump_get_line(&d.client, true, d.line, sizeof(d.line), &len));
  // Shutdown is beyond the default maximum (oops).
  kmsg_dump_run(KMSG_DUMP_SHUTDOWN);
  KT_EXPECT_EQ(t, d.calls, 0);
  kmsg_dump_run(KMSG_DUMP_PANIC);
  KT_EXPECT_EQ(t, d.calls, 1);
  // 64 bytes hold two formatted records; chunks come newest first.
  for (int i = 0; i < 3; i++) {
    KT_EXPECT_EQ(t, d.lens[i], 56u);
    char want[20];
    snprintf(want, sizeof(want), "<6>dump line %d", 4 - 2 * i);
    KT_EXPECT_MEMEQ(t, d.chunks[i], want, 14);
  }
  // The formatted 28 bytes without the 3 of the prefix.
  KT_EXPECT_EQ(t, d.line_len, 25u);
  KT_EXPECT_MEMEQ(t, d.line, "dump line 0", 11);
  KT_EXPECT_EQ(t, kmsg_dump_unregister(&d.client), 0);
  KT_EXPECT_EQ(t, kmsg_dump_unregister(&d.client), -EINVAL);
  KT_EXPECT_STREQ(t, kmsg_dump_reason_str(KMSG_DUMP_EMERG), "Emergency");
  KT_EXPECT_STREQ(t, kmsg_dump_reason_str(KMSG_DUMP_MAX), "Unknown");
}


// Dumpers are registered by modules.
void t_dumpers_exported(struct ktest *t) {
  static const struct ktest_export cases[] = {
      KTEST_EXPORT(kmsg_dump_register),
      KTEST_EXPORT(kmsg_dump_unregister),
      KTEST_EXPORT(kmsg_dump_run),
      KTEST_EXPORT(kmsg_dump_reason_str),
      KTEST_EXPORT(kmsg_dump_get_line),
      KTEST_EXPORT(kmsg_dump_get_line_locked),
      KTEST_EXPORT(kmsg_dump_get_buffer),
      KTEST_EXPORT(kmsg_dump_rewind),
      KTEST_EXPORT(kmsg_dump_rewind_locked),
  };
  ktest_expect_exported(t, cases);
}

void t_kmsg_write_rate_limit(struct ktest *t) {
  private_log log;
  int saved_mode = devkmsg_mode;
  struct mode_case {
    int mode;
    u64 stored;
  };
  // Rate-limited: 10 writes in 5 s, the rest counted and reported at release.
  static const mode_case cases[] = {{DEVKMSG_LOG_RATELIMIT, 10}, {DEVKMSG_LOG_ON, 12}, {DEVKMSG_LOG_OFF, 0}};
  for (const mode_case &c : cases) {
    // Each file is opened in rate-limit mode, because mode off would refuse the open. The mode
    // under test is set afterwards, so the writes are what it acts on.
    devkmsg_mode = DEVKMSG_LOG_RATELIMIT;
    int err;
    struct file *f = kmsg_open(O_WRONLY, &err);
    KT_ASSERT_TRUE(t, f != nullptr);
    devkmsg_mode = c.mode;
    u64 start = prb_end_seq(prb);
    // A dropped write still reports success with its full length; only the count of stored records
    // tells the modes apart.
    for (int i = 0; i < 12; i++) KT_EXPECT_EQ(t, kmsg_write(f, "x\n", 2), 2l);
    KT_EXPECT_EQ(t, prb_end_seq(prb) - start, c.stored);
    kmsg_close(f);
    // Closing the file logs the report (12 writes less 10 stored is 2), so it is then the newest
    // record. The order of the modes matters: the 12 records of mode on cover the report before
    // mode off, which stores nothing, is looked at.
    bool reported = newest_record() && strstr(last_text, ": 2 output lines suppressed due to ratelimiting");
    KT_EXPECT_EQ(t, reported, c.mode == DEVKMSG_LOG_RATELIMIT);
  }
  // Mode off refuses every open.
  int err;
  // The mode is still off from the last row of the loop.
  KT_EXPECT_TRUE(t, kmsg_open(O_WRONLY, &err) == nullptr);
  KT_EXPECT_EQ(t, err, -EPERM);
  devkmsg_mode = saved_mode;
}

// Finds the entry by name in the table, which ends with a null name, and calls its handler as a
// read or write from position 0. Returns the handler's error, or else the length the handler left
// in len.
long reader_sysctl(const char *name, int write, char *buf, size_t len) {
  for (const struct sysctl_table *e = printk_reader_table; e->name; e++) {
    if (strcmp(e->name, name)) continue;
    s64 pos = 0;
    int r = e->handler(e, write, buf, &len, &pos);
    return r ? r : (long)len;
  }
  return -ENOENT;
}

long devkmsg_write_text(const char *text) {
  char buf[32];
  // The handler takes a writable buffer, so the text is copied. The length passed on leaves out
  // the terminator.
  strscpy(buf, text, sizeof(buf));
  return reader_sysctl("printk_devkmsg", 1, buf, strlen(buf));
}

void t_devkmsg_sysctl(struct ktest *t) {
  int saved_mode = devkmsg_mode;
  struct sysctl_case {
    const char *text;
    long result;
    int mode;  // afterwards
  };
  // The rows depend on their order: a refused word must leave the mode as it was, which is the off
  // set by the second row. The newline is required, so "on" alone is refused.
  static const sysctl_case cases[] = {
      {"on\n", 3, DEVKMSG_LOG_ON},        {"off\n", 4, DEVKMSG_LOG_OFF},
      {"onx\n", -EINVAL, DEVKMSG_LOG_OFF}, {"bogus\n", -EINVAL, DEVKMSG_LOG_OFF},
      {"on", -EINVAL, DEVKMSG_LOG_OFF},    {"ratelimit\n", 10, DEVKMSG_LOG_RATELIMIT},
  };
  for (const sysctl_case &c : cases) {
    KT_EXPECT_EQ(t, devkmsg_write_text(c.text), c.result);
    KT_EXPECT_EQ(t, devkmsg_mode, c.mode);
  }
  char shown[32] = "";
  KT_EXPECT_GT(t, reader_sysctl("printk_devkmsg", 0, shown, sizeof(shown)), 0l);
  KT_EXPECT_STREQ(t, shown, "ratelimit\n");
  // With the lock bit set even a valid word is refused.
  devkmsg_mode |= DEVKMSG_LOG_LOCK;
  KT_EXPECT_EQ(t, devkmsg_write_text("on\n"), -EINVAL);
  devkmsg_mode = saved_mode;
}

const struct ktest_case log_readers_cases[] = {
    KTEST_CASE(t_kmsg_small_buffer_loses_the_record),
    KTEST_CASE(t_kmsg_reports_lost_records_once),
    KTEST_CASE(t_kmsg_seeks),
    KTEST_CASE(t_kmsg_write_prefixes),
    KTEST_CASE(t_kmsg_open_needs_privilege_to_read),
    KTEST_CASE(t_syslog_partial_reads),
    KTEST_CASE(t_syslog_read_all_and_clear),
    KTEST_CASE(t_syslog_console_levels),
    KTEST_CASE(t_dumpers),
    KTEST_CASE(t_dumpers_exported),
    KTEST_CASE(t_kmsg_write_rate_limit),
    KTEST_CASE(t_devkmsg_sysctl),
};

// Booted with "printk.devkmsg=off": the mode is locked off.
void t_devkmsg_locked_off(struct ktest *t) {
  // Needs the boot parameter, so the case is in a suite of its own that is tied to that command
  // line. The parameter sets the lock bit as well as the mode, which is why the write at the end
  // fails.
  KT_EXPECT_EQ(t, devkmsg_mode, DEVKMSG_LOG_OFF | DEVKMSG_LOG_LOCK);
  int err;
  KT_EXPECT_TRUE(t, kmsg_open(O_RDONLY, &err) == nullptr);
  KT_EXPECT_EQ(t, err, -EPERM);
  char shown[32] = "";
  KT_EXPECT_GT(t, reader_sysctl("printk_devkmsg", 0, shown, sizeof(shown)), 0l);
  KT_EXPECT_STREQ(t, shown, "off\n");
  KT_EXPECT_EQ(t, devkmsg_write_text("on\n"), -EINVAL);
}

// A dumper that looks for the panic line among the records it is given
// and says what it found.  Booted with "ktest=kmsg_dump_probe" by a boot
// test, which checks the report after the panic the case provokes.
char probe_line[1024];

void probe_dump(struct kmsg_dump_client *c, enum kmsg_dump_reason reason) {
  bool seen = false;
  size_t len;
  // Walks through all records, reusing one buffer for each line. The panic message is logged
  // before the dumpers run, so it has to be among them.
  while (kmsg_dump_get_line(c, false, probe_line, sizeof(probe_line), &len))
    if (strstr(probe_line, "Kernel panic - not syncing: dump probe")) seen = true;
  pr_emerg("kmsg dump: %s, panic line %s\n", kmsg_dump_reason_str(reason), seen ? "seen" : "missing");
}

void t_panic_runs_dumpers(struct ktest *t) {
  // Static, as the registration is never undone: panic does not return, and the client must still
  // be valid while the dumpers run.
  static struct kmsg_dump_client probe;
  probe.dump = probe_dump;
  KT_ASSERT_EQ(t, kmsg_dump_register(&probe), 0);
  panic("dump probe");
}

const struct ktest_case kmsg_dump_probe_cases[] = {
    KTEST_CASE(t_panic_runs_dumpers),
};

const struct ktest_case log_readers_locked_cases[] = {
    KTEST_CASE(t_devkmsg_locked_off),
};

} // namespace

KTEST_SUITE(log_readers, log_readers_cases);
KTEST_SUITE_CONFIGURED(log_readers_locked, log_readers_locked_cases);
// Kept apart from the ordinary cases because its only case ends in a panic, after which no other
// could run.
KTEST_SUITE_CONFIGURED(kmsg_dump_probe, kmsg_dump_probe_cases);
KTEST_CONFIG(log_readers_locked, "devkmsg_off", "", "printk.devkmsg=off");
