// What the qdisc files share: the counting rule of queue changes.
#pragma once

#include "net/qdisc.h"

// The qdisc length of a packet (the first word of its control block).
u32 qdisc_pkt_len(const struct skbuff *skb);
// A packet joins or leaves the queue: qlen and backlog, per processor for
// kinds with per-processor statistics.
void qdisc_qstats_inc(struct Qdisc *q, const struct skbuff *skb);
void qdisc_qstats_dec(struct Qdisc *q, const struct skbuff *skb);
void qdisc_count_drop(struct Qdisc *q);
// A packet left the qdisc: bytes and packets (segments of a super-packet).
void qdisc_bstats_update(struct Qdisc *q, const struct skbuff *skb);
// The device offloads traffic control: the feature and the driver's setup
// operation.
bool qdisc_dev_offloads(const struct net_device *dev);
// The device's qdisc with that handle, or null.
struct Qdisc *qdisc_find_by_handle(struct net_device *dev, u32 handle);
