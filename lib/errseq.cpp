// Error sequence counters.
#include "nolvo/errseq.h"

#include "nolvo/atomic.h"
#include "nolvo/bug.h"
#include "nolvo/compiler.h"

errseq_t errseq_set(errseq_t *eseq, int err) {
  errseq_t old = READ_ONCE(*eseq);
  if (WARN(err == 0 || err < -(int)ERRSEQ_ERRNO_MASK || err > 0, "err = %d\n", err)) return old;
  for (;;) {
    errseq_t next = (old & ~(ERRSEQ_ERRNO_MASK | ERRSEQ_SEEN)) | (errseq_t)-err;
    if (old & ERRSEQ_SEEN) next += ERRSEQ_CTR_INC;
    if (next == old) return next;
    errseq_t cur = cmpxchg(eseq, old, next);
    // A concurrent store of the same word ends it as well.
    if (cur == old || cur == next) return next;
    old = cur;
  }
}

errseq_t errseq_sample(errseq_t *eseq) {
  errseq_t old = READ_ONCE(*eseq);
  return (old & ERRSEQ_SEEN) ? old : 0;
}

int errseq_check(errseq_t *eseq, errseq_t since) {
  errseq_t cur = READ_ONCE(*eseq);
  if (likely(cur == since)) return 0;
  return -(int)(cur & ERRSEQ_ERRNO_MASK);
}

int errseq_check_and_advance(errseq_t *eseq, errseq_t *since) {
  errseq_t old = READ_ONCE(*eseq);
  if (old == *since) return 0;
  errseq_t seen = old | ERRSEQ_SEEN;
  // When the word changed meanwhile the concurrent change wins.
  if (seen != old) cmpxchg(eseq, old, seen);
  *since = seen;
  return -(int)(seen & ERRSEQ_ERRNO_MASK);
}
