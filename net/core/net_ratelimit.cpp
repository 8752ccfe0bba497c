// The burst limiter shared by all network warnings.
#include "net/net_ratelimit.h"
#include "nolvo/ratelimit.h"

// At most "message_burst" messages per "message_cost" ticks.
DEFINE_RATELIMIT_RECORD(net_ratelimit_state, 500, 10);

int net_ratelimit(void) { return ___ratelimit(&net_ratelimit_state, "net_ratelimit"); }
