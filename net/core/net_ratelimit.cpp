// The burst limiter shared by all network warnings.
#include "net/net_ratelimit.h"
#include "nolvo/ratelimit.h"

// Smallest form: the fixed 10 messages per 500 ticks; the net.core settings bring "message_burst" and "message_cost".
static DEFINE_RATELIMIT_RECORD(net_ratelimit_state, 500, 10);

int net_ratelimit(void) { return ___ratelimit(&net_ratelimit_state, "net_ratelimit"); }
