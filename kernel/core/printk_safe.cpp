// The printk context word and the shared message rate limit, smallest form: the word is kept for NMI buffers to come; the limit is ten messages in five seconds.
#include "nolvo/jiffies.h"
#include "nolvo/printk_safe.h"
#include "nolvo/ratelimit.h"

u32 printk_safe_context;

static DEFINE_RATELIMIT_RECORD(printk_ratelimit_state, 5 * HZ, 10);

int __printk_ratelimit(const char *name) { return ___ratelimit(&printk_ratelimit_state, name); }
