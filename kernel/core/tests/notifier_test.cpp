// Notifier chains: call order, double registration, self-removal during a
// walk, the robust call's roll-back, and the error-number encoding.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/notifier.h"

namespace {

// Records which entry heard which event, in order.
struct probe {
  // Embedded so that probe_call can get from the block a chain hands it back to the whole probe
  // with container_of; a probe must therefore stay in place while it is registered.
  struct notifier_block nb;
  int id;
  int answer;               // returned for event 1
  bool unregister_self;     // leaves a raw chain from inside its callback
  // Read only when unregister_self is set, so it may stay null for the other probes.
  struct raw_notifier_head *chain;
};

// One log shared by all tests, three characters per call: the id as a digit, the event as a letter
// counted from 'a', and a space. Probe 3 hearing event 1 adds "3b ".
char heard[64];
// Index of the terminating NUL, where the next record starts.
unsigned int heard_len;

// Logs the call first, so a probe that then removes itself is still recorded. Only event 1 gets
// the configured answer; other events get NOTIFY_OK, which lets one set of probes act out both a
// refused and an accepted event.
int probe_call(struct notifier_block *nb, unsigned long val, void *) {
  struct probe *p = container_of(nb, struct probe, nb);
  // Three characters and the NUL must fit: the last record starts at 60 and puts the NUL at 63.
  // Later calls go unrecorded but still answer.
  if (heard_len + 3 < sizeof(heard)) {
    heard[heard_len++] = (char)('0' + p->id);
    heard[heard_len++] = (char)('a' + val);
    heard[heard_len++] = ' ';
    heard[heard_len] = '\0';
  }
  // Works from inside the walk because the raw chain takes no lock; a blocking chain holds its
  // semaphore for reading during the call, and unregistering would wait for it as a writer.
  if (p->unregister_self) raw_notifier_chain_unregister(p->chain, nb);
  return val == 1 ? p->answer : NOTIFY_OK;
}

// Needed before each walk whose log is compared, since records are otherwise appended to those of
// the previous walk.
void heard_reset(void) {
  heard_len = 0;
  heard[0] = '\0';
}

struct probe make_probe(int id, int priority, int answer = NOTIFY_OK) {
  struct probe p = {};
  p.nb.notifier_call = probe_call;
  p.nb.priority = priority;
  p.id = id;
  p.answer = answer;
  return p;
}

// Priorities 10, 0, 10 run as first 10, second 10, 0 on every kind.
void t_order_on_every_kind(struct ktest *t) {
  struct probe a = make_probe(1, 10), b = make_probe(2, 0), c = make_probe(3, 10);
  RAW_NOTIFIER_HEAD(raw);
  ATOMIC_NOTIFIER_HEAD(atomic);
  struct blocking_notifier_head blocking;
  blocking_notifier_head_init(&blocking);
  static struct srcu_notifier_head srcu;
  srcu_init_notifier_head(&srcu);

  for (int kind = 0; kind < 4; kind++) {
    // The same three entries serve all four kinds in turn. A block has a single next link, so each
    // round must take them off its chain before the following round registers them elsewhere.
    struct notifier_block *nbs[] = {&a.nb, &b.nb, &c.nb};
    for (struct notifier_block *nb : nbs) {
      int r = kind == 0 ? raw_notifier_chain_register(&raw, nb)
              : kind == 1 ? atomic_notifier_chain_register(&atomic, nb)
              : kind == 2 ? blocking_notifier_chain_register(&blocking, nb)
                          : srcu_notifier_chain_register(&srcu, nb);
      KT_EXPECT_EQ(t, r, 0);
    }
    heard_reset();
    int r = kind == 0 ? raw_notifier_call_chain(&raw, 0, nullptr)
            : kind == 1 ? atomic_notifier_call_chain(&atomic, 0, nullptr)
            : kind == 2 ? blocking_notifier_call_chain(&blocking, 0, nullptr)
                        : srcu_notifier_call_chain(&srcu, 0, nullptr);
    KT_EXPECT_EQ(t, r, NOTIFY_OK);
    // Probe 3 ties with probe 1 at priority 10 and goes behind it, yet ahead of probe 2 at 0,
    // although it was registered last.
    KT_EXPECT_STREQ(t, heard, "1a 3a 2a ");
    for (struct notifier_block *nb : nbs) {
      r = kind == 0 ? raw_notifier_chain_unregister(&raw, nb)
          : kind == 1 ? atomic_notifier_chain_unregister(&atomic, nb)
          : kind == 2 ? blocking_notifier_chain_unregister(&blocking, nb)
                      : srcu_notifier_chain_unregister(&srcu, nb);
      KT_EXPECT_EQ(t, r, 0);
    }
    // Gone from the chain: a second removal finds nothing, a call finds nobody.
    r = kind == 0 ? raw_notifier_chain_unregister(&raw, &a.nb)
        : kind == 1 ? atomic_notifier_chain_unregister(&atomic, &a.nb)
        : kind == 2 ? blocking_notifier_chain_unregister(&blocking, &a.nb)
                    : srcu_notifier_chain_unregister(&srcu, &a.nb);
    KT_EXPECT_EQ(t, r, -ENOENT);
  }
  // An empty walk returns its starting value, NOTIFY_DONE, which tells "nobody was called" from
  // the NOTIFY_OK of a probe.
  KT_EXPECT_EQ(t, raw_notifier_call_chain(&raw, 0, nullptr), NOTIFY_DONE);
}

// A second registration of the same entry warns once and keeps one copy.
void t_double_register(struct ktest *t) {
  struct probe a = make_probe(1, 0);
  RAW_NOTIFIER_HEAD(raw);
  char log[1024];
  struct ktest_capture cap;
  KT_EXPECT_EQ(t, raw_notifier_chain_register(&raw, &a.nb), 0);
  ktest_capture_begin(&cap, log, sizeof(log));
  int r = raw_notifier_chain_register(&raw, &a.nb);
  ktest_capture_end(&cap);
  // The repeated registration also returns 0, so only the captured warning shows that it was
  // noticed.
  KT_EXPECT_EQ(t, r, 0);
  KT_EXPECT_TRUE(t, strstr(log, "double register detected") != nullptr);
  heard_reset();
  raw_notifier_call_chain(&raw, 0, nullptr);
  // A second insertion would have linked the entry to itself and the walk would not end; a single
  // record shows the list was left alone.
  KT_EXPECT_STREQ(t, heard, "1a ");
}

// A callback that removes itself does not cut the walk short; a stop result
// ends it and is returned.
void t_self_removal_and_stop(struct ktest *t) {
  RAW_NOTIFIER_HEAD(raw);
  struct probe a = make_probe(1, 2), b = make_probe(2, 1, NOTIFY_STOP), c = make_probe(3, 0);
  a.unregister_self = true;
  a.chain = &raw;
  raw_notifier_chain_register(&raw, &a.nb);
  raw_notifier_chain_register(&raw, &b.nb);
  raw_notifier_chain_register(&raw, &c.nb);
  heard_reset();
  // Probe 2 is set to stop, but only for event 1, so event 0 reaches all three and the result is
  // that of probe 3.
  KT_EXPECT_EQ(t, raw_notifier_call_chain(&raw, 0, nullptr), NOTIFY_OK);
  KT_EXPECT_STREQ(t, heard, "1a 2a 3a ");
  heard_reset();
  // Probe 1 left during the previous walk, so probe 2 is now first; its stop keeps probe 3 from
  // hearing the event.
  KT_EXPECT_EQ(t, raw_notifier_call_chain(&raw, 1, nullptr), NOTIFY_STOP);
  KT_EXPECT_STREQ(t, heard, "2b ");
}

// The robust call tells exactly the callbacks that accepted the event about
// the roll-back, and returns the refusal.
void t_robust_rollback(struct ktest *t) {
  struct probe a = make_probe(1, 3), b = make_probe(2, 2),
               c = make_probe(3, 1, notifier_from_errno(-EBUSY)), d = make_probe(4, 0);
  RAW_NOTIFIER_HEAD(raw);
  struct blocking_notifier_head blocking;
  blocking_notifier_head_init(&blocking);
  for (int kind = 0; kind < 2; kind++) {
    struct notifier_block *nbs[] = {&a.nb, &b.nb, &c.nb, &d.nb};
    for (struct notifier_block *nb : nbs)
      kind ? blocking_notifier_chain_register(&blocking, nb) : raw_notifier_chain_register(&raw, nb);
    heard_reset();
    int r = kind ? blocking_notifier_call_chain_robust(&blocking, 1, 2, nullptr)
                 : raw_notifier_call_chain_robust(&raw, 1, 2, nullptr);
    KT_EXPECT_EQ(t, notifier_to_errno(r), -EBUSY);
    // Three callbacks heard event 1, the third refusing, so the second walk is limited to 3 - 1 =
    // 2 calls. Probe 3 is not told of event 2, and probe 4 hears neither.
    KT_EXPECT_STREQ(t, heard, "1b 2b 3b 1c 2c ");
    // Nobody refuses: no roll-back.
    heard_reset();
    r = kind ? blocking_notifier_call_chain_robust(&blocking, 0, 2, nullptr)
             : raw_notifier_call_chain_robust(&raw, 0, 2, nullptr);
    KT_EXPECT_EQ(t, r, NOTIFY_OK);
    KT_EXPECT_STREQ(t, heard, "1a 2a 3a 4a ");
  }
  // The first callback refusing leaves nobody to roll back.
  struct probe e = make_probe(5, 9, NOTIFY_BAD);
  // Priority 9 puts this probe ahead of the four already on the raw chain. Its refusal leaves the
  // count at 1, and the roll-back walk is made only for counts above 1.
  raw_notifier_chain_register(&raw, &e.nb);
  heard_reset();
  KT_EXPECT_EQ(t, raw_notifier_call_chain_robust(&raw, 1, 2, nullptr), NOTIFY_BAD);
  KT_EXPECT_STREQ(t, heard, "5b ");
}

void t_errno_encoding(struct ktest *t) {
  // EINVAL is 22: added to NOTIFY_OK (1) it gives 23, or 0x17, and the stop bit 0x8000 makes
  // 0x8017.
  KT_EXPECT_EQ(t, notifier_from_errno(-EINVAL), 0x8017);
  KT_EXPECT_EQ(t, notifier_from_errno(0), NOTIFY_OK);
  KT_EXPECT_EQ(t, notifier_to_errno(0x8017), -EINVAL);
  // The stop bit alone is no error: without it NOTIFY_STOP is plain NOTIFY_OK, which decodes to 0,
  // whereas NOTIFY_BAD below leaves 2 and decodes to -1.
  KT_EXPECT_EQ(t, notifier_to_errno(NOTIFY_STOP), 0);
  KT_EXPECT_EQ(t, notifier_to_errno(NOTIFY_DONE), 0);
  KT_EXPECT_EQ(t, notifier_to_errno(NOTIFY_BAD), -1);
}

// Modules reach every kind of chain and the die chain through the kernel's
// exported-symbol table.

void t_interface_exported(struct ktest *t) {
  // blocking_notifier_head_init is absent because notifier.cpp does not export it.
  static const struct ktest_export calls[] = {
      KTEST_EXPORT(atomic_notifier_chain_register),   KTEST_EXPORT(atomic_notifier_chain_unregister),
      KTEST_EXPORT(atomic_notifier_call_chain),       KTEST_EXPORT(blocking_notifier_chain_register),
      KTEST_EXPORT(blocking_notifier_chain_unregister), KTEST_EXPORT(blocking_notifier_call_chain),
      KTEST_EXPORT(blocking_notifier_call_chain_robust), KTEST_EXPORT(raw_notifier_chain_register),
      KTEST_EXPORT(raw_notifier_chain_unregister),    KTEST_EXPORT(raw_notifier_call_chain),
      KTEST_EXPORT(raw_notifier_call_chain_robust),   KTEST_EXPORT(srcu_notifier_chain_register),
      KTEST_EXPORT(srcu_notifier_chain_unregister),   KTEST_EXPORT(srcu_notifier_call_chain),
      KTEST_EXPORT(srcu_init_notifier_head),          KTEST_EXPORT(register_die_notifier),
      KTEST_EXPORT(unregister_die_notifier),          KTEST_EXPORT(die_notifier_call_chain),
  };
  ktest_expect_exported(t, calls);
}

const struct ktest_case notifier_cases[] = {
    KTEST_CASE(t_order_on_every_kind), KTEST_CASE(t_double_register), KTEST_CASE(t_self_removal_and_stop),
    KTEST_CASE(t_robust_rollback),     KTEST_CASE(t_errno_encoding),
    KTEST_CASE(t_interface_exported),
};

}  // namespace

KTEST_SUITE(notifier, notifier_cases);
