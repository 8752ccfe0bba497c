// The kernel log: levels and prefixes, continuation lines from one and two
// callers, cut and truncated texts, record formatting, the console level,
// the dropped-message report, the timed rate limit, deferred output and the
// console lock's sleeping and yielding.
#include "nolvo/x86/pgtable.h"
#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/memblock.h"
#include "nolvo/printk_ringbuffer.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "console_capture.h"
#include "../../tasks/tests/task_test_util.h"

namespace {

char rec_text[1024];
struct printk_info rec_info;

// Reads record `seq` of the log in use into rec_info / rec_text.
bool read_log(u64 seq) {
  struct prb_record r = {&rec_info, rec_text, sizeof(rec_text) - 1};
  if (!prb_read_record(prb, seq, &r) || rec_info.seq != seq) return false;
  rec_text[rec_info.text_len < sizeof(rec_text) - 1 ? rec_info.text_len : sizeof(rec_text) - 1] = 0;
  return true;
}

// Closes any open record with a line of its own and returns the sequence
// number the next record gets.
u64 log_mark(void) {
  printk(KERN_DEBUG "ktest: mark\n");
  return prb_end_seq(prb);
}

// Saves and restores the settings a test changes.
struct log_settings {
  int level = console_printk[0];
  bool time = printk_time;
  bool ignore = ignore_loglevel;
  ~log_settings() {
    console_printk[0] = level;
    printk_time = time;
    ignore_loglevel = ignore;
  }
};

void t_seq_zero_is_the_banner(struct ktest *t) {
  // The first message of start-up is the first record, also after the
  // log was moved into a larger buffer.
  KT_ASSERT_TRUE(t, read_log(0));
  KT_EXPECT_EQ(t, strncmp(rec_text, "Nolvo version ", 14), 0);
  KT_EXPECT_EQ(t, rec_info.level, 5);
  if (prb == &printk_rb_resized) {
    KT_EXPECT_EQ(t, log_buf_length(), 1u << 20);
    KT_EXPECT_EQ(t, prb->desc_ring.count_bits, 15u);
    KT_EXPECT_EQ(t, prb->text_data_ring.size_bits, 20u);
  } else {
    KT_EXPECT_EQ(t, log_buf_length(), 1u << 17);
  }
}

void t_levels_and_prefixes(struct ktest *t) {
  struct level_case {
    const char *msg;
    int level;
    u8 flags;
    const char *text;
  };
  static const level_case cases[] = {
      {KERN_ERR "an error\n", 3, PRB_FLAG_NEWLINE, "an error"},
      {"no level\n", 4, PRB_FLAG_NEWLINE, "no level"},
      {KERN_INFO KERN_ERR "first level wins\n", 6, PRB_FLAG_NEWLINE, "first level wins"},
      {KERN_CONT KERN_NOTICE "nothing to continue\n", 5, PRB_FLAG_NEWLINE | PRB_FLAG_CONT,
       "nothing to continue"},
      {"\001zkept\n", 4, PRB_FLAG_NEWLINE, "\001zkept"},
      {KERN_CRIT "\n", 2, PRB_FLAG_NEWLINE, ""},
      {KERN_DEBUG "two\nlines\n\n", 7, PRB_FLAG_NEWLINE, "two\nlines\n"},
      {KERN_WARNING "open", 4, 0, "open"},
  };
  u64 seq = log_mark();
  for (const level_case &c : cases) printk("%s", c.msg);
  printk(KERN_DEBUG "end of the level table\n");  // closes the open record
  for (const level_case &c : cases) {
    if (!KT_EXPECT_TRUE(t, read_log(seq))) break;
    KT_EXPECT_STREQ(t, rec_text, c.text);
    KT_EXPECT_EQ(t, (int)rec_info.level, c.level);
    KT_EXPECT_EQ(t, (int)rec_info.flags, (int)c.flags);
    KT_EXPECT_EQ(t, (int)rec_info.facility, 0);
    KT_EXPECT_EQ(t, rec_info.caller_id, (u32)current_task->pid);
    seq++;
  }
}

void t_continuation_same_caller(struct ktest *t) {
  u64 seq = log_mark();
  printk(KERN_ERR "foo");
  int n = printk(KERN_CONT " bar");
  printk(KERN_CONT " baz\n");
  KT_EXPECT_EQ(t, n, 4);
  KT_ASSERT_TRUE(t, read_log(seq));
  KT_EXPECT_STREQ(t, rec_text, "foo bar baz");
  KT_EXPECT_EQ(t, (int)rec_info.level, 3);
  KT_EXPECT_EQ(t, (int)rec_info.flags, (int)PRB_FLAG_NEWLINE);
  KT_EXPECT_EQ(t, prb_end_seq(prb), seq + 1);
}

void t_continuation_other_caller(struct ktest *t) {
  u64 seq = log_mark();
  printk(KERN_ERR "foo");
  // The continuation comes from interrupt context: another caller.
  __preempt_count += HARDIRQ_OFFSET;
  printk(KERN_CONT " bar\n");
  __preempt_count -= HARDIRQ_OFFSET;
  KT_ASSERT_TRUE(t, read_log(seq));
  KT_EXPECT_STREQ(t, rec_text, "foo");
  KT_EXPECT_EQ(t, (int)rec_info.level, 3);
  KT_EXPECT_EQ(t, (int)rec_info.flags, 0);
  KT_EXPECT_EQ(t, rec_info.caller_id, (u32)current_task->pid);
  KT_ASSERT_TRUE(t, read_log(seq + 1));
  KT_EXPECT_STREQ(t, rec_text, " bar");
  KT_EXPECT_EQ(t, (int)rec_info.level, 4);
  KT_EXPECT_EQ(t, (int)rec_info.flags, (int)(PRB_FLAG_NEWLINE | PRB_FLAG_CONT));
  KT_EXPECT_EQ(t, rec_info.caller_id, 0x80000000u);
}

char long_text[3001];

void t_long_text_is_cut(struct ktest *t) {
  for (int i = 0; i < 3000; i++) long_text[i] = (char)('a' + i % 26);
  long_text[3000] = '\0';
  u64 seq = log_mark();
  // The bound applies to the formatted message, level prefix included: a
  // message without one keeps 991 bytes of text.
  KT_EXPECT_EQ(t, printk("%s\n", long_text), 991);
  log_mark();  // the cut text lost its newline: the record is still open
  KT_ASSERT_TRUE(t, read_log(seq));
  KT_EXPECT_EQ(t, (int)rec_info.text_len, 991);
  KT_EXPECT_MEMEQ(t, rec_text, long_text, 991);
  // The formatter's cut also took the newline.
  KT_EXPECT_EQ(t, (int)rec_info.flags, 0);
}

// A store whose first reservation for a message fails: the second try
// stores a shorter text ending in "<truncated>", or nothing.
struct prb_desc small_descs[16];
struct printk_info small_infos[16];
__aligned(8) char small_text[1024];
struct printk_ringbuffer small_rb;

void t_truncated_when_full(struct ktest *t) {
  // 950 bytes do not fit behind the open block; with the newline kept the
  // stored record is complete.
  for (int i = 0; i < 950; i++) long_text[i] = (char)('A' + i % 26);
  long_text[950] = '\0';
  struct trunc_case {
    u32 log_len;      // log_buf_len during the store (the cut is a quarter of it)
    int stored;       // what printk returns
    u32 text_len;     // 0: no record
  };
  static const trunc_case cases[] = {{1024, 256, 256}, {40, 10, 10}, {4096, 0, 0}};
  for (const trunc_case &c : cases) {
    prb_setup(&small_rb, small_text, 10, small_descs, 4, small_infos);
    console_lock();  // nothing is printed while the log is swapped
    struct printk_ringbuffer *saved = prb;
    u32 saved_len = log_buf_len;
    prb = &small_rb;
    log_buf_len = c.log_len;
    // A writer holds the oldest 104 bytes open.
    struct prb_entry open;
    struct prb_record r = {nullptr, nullptr, 100};
    bool reserved = prb_reserve_record(&open, &small_rb, &r);
    int n = 0;
    if (reserved) {
      r.info->text_len = 0;
      n = printk("%s\n", long_text);
      prb_commit_record(&open);
    }
    prb = saved;
    log_buf_len = saved_len;
    console_unlock();
    KT_ASSERT_TRUE(t, reserved);
    KT_EXPECT_EQ(t, n, c.stored);
    // Record 1 lost its text; record 2 is the truncated one.
    struct printk_info info;
    char text[300];
    struct prb_record rd = {&info, text, sizeof(text)};
    bool found = prb_read_record(&small_rb, 1, &rd);
    if (!c.text_len) {
      KT_EXPECT_FALSE(t, found);
      continue;
    }
    KT_ASSERT_TRUE(t, found);
    KT_EXPECT_EQ(t, info.seq, 2ull);
    KT_EXPECT_EQ(t, (u32)info.text_len, c.text_len);
    if (c.text_len >= 11) {
      KT_EXPECT_MEMEQ(t, text, long_text, c.text_len - 11);
      KT_EXPECT_MEMEQ(t, text + c.text_len - 11, "<truncated>", 11);
    } else {
      KT_EXPECT_MEMEQ(t, text, long_text, c.text_len);
    }
  }
}

void t_format_lines(struct ktest *t) {
  struct format_case {
    u64 ts_nsec;
    u8 level;
    const char *text;
    u32 buf_size;
    bool syslog, time;
    const char *out;
  };
  static const format_case cases[] = {
      {12345678900ull, 6, "text", 64, false, true, "[   12.345678] text\n"},
      {0, 6, "", 64, false, true, "[    0.000000] \n"},
      {123456789012345ull, 6, "big", 64, false, true, "[123456.789012] big\n"},
      {1000, 3, "x\ny", 64, true, false, "<3>x\n<3>y\n"},
      {2500000000ull, 3, "ab\ncd", 64, true, true, "<3>[    2.500000] ab\n<3>[    2.500000] cd\n"},
      {0, 6, "a\n", 64, false, false, "a\n\n"},
      // Too long: whole lines that fit are kept, the cut rest is dropped.
      {0, 6, "aaaa\nbbbb\ncccc", 12, false, false, "aaaa\nbbbb\n"},
      {0, 6, "aaaa\nbbbb", 8, false, false, "aaaa\n"},
      {0, 6, "abcdef", 4, false, false, ""},
      {0, 6, "abcdef", 8, false, false, "abcdef\n"},
      {5000000000ull, 6, "one\ntwo", 40, false, true, "[    5.000000] one\n[    5.000000] two\n"},
      {5000000000ull, 6, "one\ntwo", 35, false, true, "[    5.000000] one\n"},
  };
  for (const format_case &c : cases) {
    char buf[64];
    struct printk_info info = {};
    info.ts_nsec = c.ts_nsec;
    info.level = c.level & 7;
    info.text_len = (u16)strlen(c.text);
    memcpy(buf, c.text, info.text_len);
    struct prb_record r = {&info, buf, c.buf_size};
    size_t len = record_format_lines(&r, c.syslog, c.time);
    KT_EXPECT_STREQ(t, buf, c.out);
    KT_EXPECT_EQ(t, len, strlen(c.out));
  }
  struct printk_info info = {};
  info.text_len = 7;
  KT_EXPECT_EQ(t, record_format_size(&info, 2, false, true), 15u * 2 + 7 + 1);
  KT_EXPECT_EQ(t, record_format_size(&info, 1, true, false), 3u + 7 + 1);
}

void t_extended_format(struct ktest *t) {
  struct printk_info info = {};
  info.facility = 1;
  info.level = 6;
  info.seq = 42;
  info.ts_nsec = 1234567;
  info.flags = PRB_FLAG_CONT | PRB_FLAG_NEWLINE;
  strcpy(info.dev_info.subsystem, "pci");
  strcpy(info.dev_info.device, "+pci:0000:00:01.0");
  char buf[256];
  size_t n = record_print_ext_header(buf, sizeof(buf), &info);
  const char text[] = "a\tb\\c\x7f~";
  n += record_print_ext_body(buf + n, sizeof(buf) - n, text, sizeof(text) - 1, &info.dev_info);
  KT_EXPECT_STREQ(t, buf, "14,42,1234,c;a\\x09b\\x5cc\\x7f~\n SUBSYSTEM=pci\n DEVICE=+pci:0000:00:01.0\n");
  KT_EXPECT_EQ(t, n, strlen(buf));
  info.flags = 0;
  record_print_ext_header(buf, sizeof(buf), &info);
  KT_EXPECT_STREQ(t, buf, "14,42,1234,-;");
  // The body stops at the end of the buffer.
  char tiny[8];
  n = record_print_ext_body(tiny, sizeof(tiny), "abcdefghij", 10, nullptr);
  KT_EXPECT_STREQ(t, tiny, "abcdefg");
  KT_EXPECT_EQ(t, n, 7u);
}

char cap_text[4096];
capture cap = {cap_text, sizeof(cap_text), 0};
struct console cap_console = CAPTURE_CONSOLE("ktlog", cap, 0);

void t_console_level(struct ktest *t) {
  log_settings keep;
  printk_time = false;
  register_capture_console(&cap_console);
  struct level_case {
    int console_level;
    bool ignore;
    const char *msg;
    bool shown;
  };
  static const level_case cases[] = {
      {4, false, KERN_WARNING "shown?\n", false},
      {4, false, KERN_ERR "shown?\n", true},
      {4, true, KERN_WARNING "shown?\n", true},
      {7, false, KERN_DEBUG "shown?\n", false},
      {7, false, KERN_INFO "shown?\n", true},
      {8, false, KERN_DEBUG "shown?\n", true},
      {0, false, KERN_EMERG "shown?\n", false},
  };
  for (const level_case &c : cases) {
    console_printk[0] = c.console_level;
    ignore_loglevel = c.ignore;
    u64 seq = log_mark();
    capture_reset(&cap);
    printk("%s", c.msg);
    KT_EXPECT_STREQ(t, cap_text, c.shown ? "shown?\n" : "");
    KT_EXPECT_TRUE(t, read_log(seq));  // stored either way
    KT_EXPECT_STREQ(t, rec_text, "shown?");
  }
  console_printk[0] = keep.level;
  unregister_console(&cap_console);
}

void t_time_prefix_on_consoles(struct ktest *t) {
  log_settings keep;
  register_capture_console(&cap_console);
  capture_reset(&cap);
  printk_time = true;
  printk(KERN_ERR "timed\nsecond line\n");
  printk_time = false;
  printk(KERN_ERR "untimed\n");
  unregister_console(&cap_console);
  // The time stamps come from the scheduler clock: only the form is checked.
  const char *p = cap_text;
  for (int line = 0; line < 2; line++) {
    KT_ASSERT_TRUE(t, strlen(p) > 15);
    KT_EXPECT_EQ(t, p[0], '[');
    KT_EXPECT_EQ(t, p[6], '.');
    KT_EXPECT_EQ(t, p[13], ']');
    KT_EXPECT_EQ(t, p[14], ' ');
    p = strchr(p, '\n');
    KT_ASSERT_TRUE(t, p != nullptr);
    p++;
  }
  KT_EXPECT_EQ(t, strncmp(cap_text + 15, "timed\n", 6), 0);
  KT_EXPECT_EQ(t, strncmp(strchr(cap_text, '\n') + 16, "second line\n", 12), 0);
  KT_EXPECT_EQ(t, strncmp(p, "untimed\n", 8), 0);
}

char ext_text[4096];
capture ext_cap = {ext_text, sizeof(ext_text), 0};
struct console ext_console = CAPTURE_CONSOLE("ktext", ext_cap, CON_EXTENDED);

void t_dropped_messages(struct ktest *t) {
  log_settings keep;
  printk_time = false;
  console_printk[0] = 7;
  register_capture_console(&cap_console);
  register_capture_console(&ext_console);
  // Only the two test consoles print during the flood.
  struct console *stopped[8];
  unsigned int nstopped = 0;
  for (struct console *c = console_drivers; c && nstopped < ARRAY_SIZE(stopped); c = c->next)
    if (c != &cap_console && c != &ext_console && (c->flags & CON_ENABLED)) stopped[nstopped++] = c;
  for (unsigned int i = 0; i < nstopped; i++) console_stop(stopped[i]);
  capture_reset(&cap);
  capture_reset(&ext_cap);

  console_lock();
  u64 printed = console_next_seq;
  // Flood until the ring has dropped records the consoles never printed
  // (how many that takes depends on the log's size, "log_buf_len=").
  for (int i = 0; i < 4200 || (prb_oldest_seq(prb) <= printed && i < 400000); i++)
    printk(KERN_DEBUG "flood %d\n", i);
  printk(KERN_ERR "after the flood\n");
  u64 oldest = prb_oldest_seq(prb);
  u64 last = prb_end_seq(prb) - 1;
  console_unlock();

  for (unsigned int i = 0; i < nstopped; i++) console_start(stopped[i]);
  unregister_console(&ext_console);
  unregister_console(&cap_console);

  // The report comes first and counts what the consoles never saw. A message the machine printed
  // meanwhile (an interrupt's warning on a loaded host) may drop one more record after `oldest` was
  // read, or come between the report and the last line, so the count is bounded and the line searched.
  KT_EXPECT_TRUE(t, oldest > printed);
  unsigned long long dropped = 0;
  const char *q = cap_text;
  KT_ASSERT_EQ(t, strncmp(q, "** ", 3), 0);
  for (q += 3; *q >= '0' && *q <= '9'; q++) dropped = dropped * 10 + (unsigned long long)(*q - '0');
  KT_EXPECT_EQ(t, strncmp(q, " printk messages dropped **\n", 28), 0);
  KT_EXPECT_TRUE(t, dropped >= oldest - printed && dropped <= last - printed);
  KT_EXPECT_TRUE(t, strstr(q, "\nafter the flood\n") != nullptr);
  KT_EXPECT_EQ(t, count_of(cap_text, "printk messages dropped"), 1u);
  char want[128];
  // The extended console gets the record, never the report.
  snprintf(want, sizeof(want), "3,%llu,", (unsigned long long)last);
  const char *rec = strstr(ext_text, ",-;after the flood\n");
  KT_ASSERT_TRUE(t, rec != nullptr);
  while (rec > ext_text && rec[-1] != '\n') rec--;
  KT_EXPECT_EQ(t, strncmp(rec, want, strlen(want)), 0);
  KT_EXPECT_EQ(t, count_of(ext_text, "dropped"), 0u);
}

void t_timed_ratelimit(struct ktest *t) {
  // The tick must not move the count under the test.
  unsigned long flags;
  local_irq_save(flags);
  unsigned long saved = jiffies;
  unsigned long last = 0;
  jiffies = 1000;
  KT_EXPECT_TRUE(t, printk_timed_ratelimit(&last, 1000));  // never printed yet
  KT_EXPECT_EQ(t, last, 1000ul);
  jiffies = 1100;  // exactly the interval: still too early
  KT_EXPECT_FALSE(t, printk_timed_ratelimit(&last, 1000));
  KT_EXPECT_EQ(t, last, 1000ul);
  jiffies = 1101;
  KT_EXPECT_TRUE(t, printk_timed_ratelimit(&last, 1000));
  KT_EXPECT_EQ(t, last, 1101ul);
  jiffies = 1102;
  KT_EXPECT_TRUE(t, printk_timed_ratelimit(&last, 0));
  jiffies = saved;
  local_irq_restore(flags);
}

void t_deferred_output(struct ktest *t) {
  log_settings keep;
  printk_time = false;
  register_capture_console(&cap_console);
  u64 seq = log_mark();
  capture_reset(&cap);
  // The tick prints deferred lines: hold it off while the line is looked at.
  unsigned long flags;
  local_irq_save(flags);
  printk_deferred_output(KERN_ERR "deferred %d\n", 1);
  KT_EXPECT_STREQ(t, cap_text, "");  // stored, not printed
  local_irq_restore(flags);
  KT_ASSERT_TRUE(t, read_log(seq));
  KT_EXPECT_STREQ(t, rec_text, "deferred 1");
  printk_pending_work();
  printk(KERN_ERR "direct\n");
  unregister_console(&cap_console);
  KT_EXPECT_EQ(t, strncmp(cap_text, "deferred 1\ndirect\n", 18), 0);
}

// With no other message printed, a deferred line reaches the consoles from
// the tick, two ticks later at the latest.
void t_deferred_output_from_tick(struct ktest *t) {
  log_settings keep;
  printk_time = false;
  register_capture_console(&cap_console);
  log_mark();
  capture_reset(&cap);
  unsigned long flags;
  local_irq_save(flags);
  printk_deferred_output(KERN_ERR "deferred until the tick\n");
  bool held = cap_text[0] == 0;
  local_irq_restore(flags);
  unsigned long j0 = jiffies;
  while (jiffies - j0 < 2) cpu_relax();
  bool printed = strstr(cap_text, "deferred until the tick\n") != nullptr;
  unregister_console(&cap_console);
  KT_EXPECT_TRUE(t, held);
  KT_EXPECT_TRUE(t, printed);
}

// ---- the console lock ----------------------------------------------------------

int console_taker(void *arg) {
  console_lock();
  *(bool *)arg = true;
  console_unlock();
  do_exit(0);
}

int count_run(void *arg) {
  (*(int *)arg)++;
  do_exit(0);
}

// A second taker sleeps on the console semaphore.  A holder that took it by
// console_lock gives way when a reschedule is due, in
// console_conditional_schedule and between the records console_unlock
// prints; a holder that only try-locked it does not.
void t_console_lock_sleeps_and_yields(struct ktest *t) {
  static bool taken;
  static int runs;
  taken = false;
  console_lock();
  struct task_struct *taker = task_test::start(console_taker, &taken);
  KT_ASSERT_TRUE(t, !IS_ERR(taker));
  KT_EXPECT_TRUE(t, task_test::wait_asleep(taker, TASK_UNINTERRUPTIBLE));

  runs = 0;
  struct task_struct *other = task_test::start(count_run, &runs);
  KT_ASSERT_TRUE(t, !IS_ERR(other));
  // Behind the new task in virtual time, this one gives the processor up.
  task_test::fall_behind();
  resched_cpu_request(0);
  console_conditional_schedule();
  KT_EXPECT_EQ(t, runs, 1);
  task_test::reap(other);

  runs = 0;
  other = task_test::start(count_run, &runs);
  KT_ASSERT_TRUE(t, !IS_ERR(other));
  printk(KERN_DEBUG "ktest: first line under the console lock\n");
  printk(KERN_DEBUG "ktest: second line under the console lock\n");
  task_test::fall_behind();
  resched_cpu_request(0);
  console_unlock();
  KT_EXPECT_EQ(t, runs, 1);
  task_test::reap(other);
  task_test::reap(taker);
  KT_EXPECT_TRUE(t, taken);

  KT_ASSERT_EQ(t, console_trylock(), 1);
  runs = 0;
  other = task_test::start(count_run, &runs);
  KT_ASSERT_TRUE(t, !IS_ERR(other));
  resched_cpu_request(0);
  console_conditional_schedule();
  KT_EXPECT_EQ(t, runs, 0);
  console_unlock();
  task_test::reap(other);
}

const struct ktest_case printk_cases[] = {
    KTEST_CASE(t_seq_zero_is_the_banner),
    KTEST_CASE(t_levels_and_prefixes),
    KTEST_CASE(t_continuation_same_caller),
    KTEST_CASE(t_continuation_other_caller),
    KTEST_CASE(t_long_text_is_cut),
    KTEST_CASE(t_truncated_when_full),
    KTEST_CASE(t_format_lines),
    KTEST_CASE(t_extended_format),
    KTEST_CASE(t_console_level),
    KTEST_CASE(t_time_prefix_on_consoles),
    KTEST_CASE(t_deferred_output),
    KTEST_CASE(t_deferred_output_from_tick),
    KTEST_CASE(t_timed_ratelimit),
    KTEST_CASE(t_dropped_messages),
    KTEST_CASE(t_console_lock_sleeps_and_yields),
};

// Booted with a "log_buf_len=" whose arrays do not all fit in the machine:
// the log stays in the static store, says which array was missing, and the
// arrays allocated before the failure are boot memory no more (the smallest
// length asked for, 16 MiB, is more than everything boot reserves on these
// machines besides the kernel image itself, which grows with the system).
void t_enlarge_failure_gives_memory_back(struct ktest *t) {
  KT_EXPECT_TRUE(t, prb == &printk_rb_static);
  KT_EXPECT_EQ(t, log_buf_length(), 1u << 17);
  bool reported = false;
  u64 end = prb_end_seq(prb);
  for (u64 seq = prb_oldest_seq(prb); seq < end && !reported; seq++)
    reported = read_log(seq) && !strncmp(rec_text, "printk: log_buf_len: ", 21) &&
               strstr(rec_text, " bytes not available");
  KT_EXPECT_TRUE(t, reported);
  u64 image = (u64)(__pa(_end) - __pa(_text));
  KT_EXPECT_LT(t, (u64)memblock.reserved.total_size - image, 16ull << 20);
}

const struct ktest_case printk_enlarge_cases[] = {
    KTEST_CASE(t_enlarge_failure_gives_memory_back),
};

} // namespace

KTEST_SUITE(printk, printk_cases);
KTEST_CONFIG(printk, "log_buf_len", "", "log_buf_len=1M");
KTEST_SUITE_CONFIGURED(printk_enlarge, printk_enlarge_cases);
// The text and descriptor arrays fit, the information array does not.
KTEST_CONFIG(printk_enlarge, "info", "-m 64M", "log_buf_len=16M");
// The text array fits, the descriptor array does not.
KTEST_CONFIG(printk_enlarge, "desc", "-m 96M", "log_buf_len=64M");
