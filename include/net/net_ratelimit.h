// The burst limiter shared by all network warnings.
#pragma once

// Non-zero when a network warning may be printed now: at most
// "message_burst" (10) messages per "message_cost" (500 ticks).
int net_ratelimit(void);
struct ratelimit_record;
extern struct ratelimit_record net_ratelimit_state;
