// Error sequence counters: a file records its write-back errors in one
// word, and every opener, holding a sample of that word, learns about each
// error exactly once.
//
// Bits 0-11 hold the last error number, negated; bit 12 says that some
// caller has sampled the current error; bits 13-31 count errors recorded
// after the previous one was seen.
#pragma once

#include "nolvo/types.h"

typedef u32 errseq_t;

#define ERRSEQ_ERRNO_MASK 0xFFFu
#define ERRSEQ_SEEN 0x1000u
#define ERRSEQ_CTR_INC 0x2000u

// Records a negative error number (-4095..-1; anything else warns and
// changes nothing): the resulting word.
errseq_t errseq_set(errseq_t *eseq, int err);
// The word when its current error was seen, else 0 (so an error nobody has
// seen yet is still reported to this caller).
errseq_t errseq_sample(errseq_t *eseq);
// 0 when the word equals the sample, else the negated error in the word.
int errseq_check(errseq_t *eseq, errseq_t since);
// As errseq_check, and when the word differs marks it seen and advances
// the sample to it.
int errseq_check_and_advance(errseq_t *eseq, errseq_t *since);
