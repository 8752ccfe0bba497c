// The burst limiter shared by all network warnings.
#pragma once

// Non-zero when a network warning may be printed now: at most 10 messages
// per 500 ticks.
int net_ratelimit(void);
