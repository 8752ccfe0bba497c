// The assembly routines of the x86-32 library offered to modules: the
// 64-bit atomics, the Internet checksums and the software population count.
#include "nolvo/atomic64.h"
#include "nolvo/export.h"
#include "nolvo/hweight.h"
#include "nolvo/x86/checksum.h"

EXPORT_SYMBOL(atomic64_read_cx8);
EXPORT_SYMBOL(atomic64_set_cx8);
EXPORT_SYMBOL(atomic64_xchg_cx8);
EXPORT_SYMBOL(atomic64_add_return_cx8);
EXPORT_SYMBOL(atomic64_sub_return_cx8);
EXPORT_SYMBOL(atomic64_inc_return_cx8);
EXPORT_SYMBOL(atomic64_dec_return_cx8);
EXPORT_SYMBOL(atomic64_dec_if_positive_cx8);
EXPORT_SYMBOL(atomic64_add_unless_cx8);
EXPORT_SYMBOL(atomic64_inc_not_zero_cx8);
EXPORT_SYMBOL(csum_partial);
EXPORT_SYMBOL(csum_partial_copy_generic);
EXPORT_SYMBOL(__sw_hweight32);
EXPORT_SYMBOL(__sw_hweight64);
