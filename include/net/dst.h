// Destination entries: the cached routes buffers and sockets refer to.
#pragma once

struct route_dst;

// Takes a reference on a route the caller already holds.
void dst_hold(struct route_dst *dst);
// Takes a reference unless the count already reached 0; false then.
bool dst_hold_safe(struct route_dst *dst);
// Drops a reference; null is ignored.
void dst_release(struct route_dst *dst);
