// Error sequence counters: every sampler learns of each error once, a
// sample taken before anyone saw an error still reports it, the counter
// moves only for errors recorded after one was seen, and a bad error
// number changes nothing.
#include "nolvo/errseq.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"

static void t_errseq_each_opener_once(struct ktest *t) {
  errseq_t word = 0;
  errseq_t early = errseq_sample(&word);  // nothing recorded: 0
  KT_EXPECT_EQ(t, early, 0u);
  KT_EXPECT_EQ(t, errseq_set(&word, -EIO), (errseq_t)EIO);
  // The error is unseen: a sample taken now is 0, so it will report it too.
  errseq_t late = errseq_sample(&word);
  KT_EXPECT_EQ(t, late, 0u);
  KT_EXPECT_EQ(t, errseq_check(&word, early), -EIO);
  KT_EXPECT_EQ(t, errseq_check_and_advance(&word, &early), -EIO);
  KT_EXPECT_EQ(t, word, (errseq_t)EIO | ERRSEQ_SEEN);
  KT_EXPECT_EQ(t, errseq_check_and_advance(&word, &early), 0);  // once only
  KT_EXPECT_EQ(t, errseq_check_and_advance(&word, &late), -EIO);
  // A second identical error while the first is unseen leaves the word.
  errseq_t fresh = errseq_sample(&word);
  KT_EXPECT_EQ(t, errseq_set(&word, -ENOSPC), (errseq_t)ENOSPC + ERRSEQ_CTR_INC);
  KT_EXPECT_EQ(t, errseq_set(&word, -ENOSPC), (errseq_t)ENOSPC + ERRSEQ_CTR_INC);
  KT_EXPECT_EQ(t, errseq_check(&word, fresh), -ENOSPC);
  KT_EXPECT_EQ(t, errseq_check_and_advance(&word, &fresh), -ENOSPC);
  KT_EXPECT_EQ(t, errseq_check(&word, fresh), 0);
}

static void t_errseq_bad_error(struct ktest *t) {
  static char buf[2048];
  struct ktest_capture cap;
  const int bad[] = {0, 5, -4096};
  for (int err : bad) {
    errseq_t word = ERRSEQ_SEEN | EIO;
    ktest_capture_begin(&cap, buf, sizeof(buf));
    errseq_t got = errseq_set(&word, err);
    ktest_capture_end(&cap);
    KT_EXPECT_EQ(t, got, ERRSEQ_SEEN | EIO);
    KT_EXPECT_EQ(t, word, ERRSEQ_SEEN | EIO);
    KT_EXPECT_TRUE(t, strstr(buf, "err = ") != nullptr);
  }
}

static const struct ktest_case errseq_cases[] = {
    KTEST_CASE(t_errseq_each_opener_once),
    KTEST_CASE(t_errseq_bad_error),
};
KTEST_SUITE(errseq, errseq_cases);
