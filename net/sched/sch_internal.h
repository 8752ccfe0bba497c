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
// The message types of qdisc and class requests, registered by the qdisc
// layer's start-up once its per-namespace part is in place.
void tc_netlink_register(void);
// The last automatic handle handed out (majors 8000 to fffe in turn).
extern u32 qdisc_last_auto_handle;
// The same for readers under RCU.
struct Qdisc *qdisc_find_by_handle_rcu(struct net_device *dev, u32 handle);

// ---- qdisc and class requests -------------------------------------------------------------------

struct net_namespace;
struct nlattr;
struct nlmsg_header;
struct netlink_extended_ack;

// One qdisc or class message appended to skb: the buffer's length, or -1
// with the message trimmed off.
int qdisc_fill_message(struct skbuff *skb, struct Qdisc *q, u32 parent, u32 port, u32 seq, u16 flags, int type);
int class_fill_message(struct skbuff *skb, struct Qdisc *q, unsigned long cl, u32 port, u32 seq, u16 flags, int type);
// The traffic-control group hears of a qdisc leaving (old) and one coming
// (new), or of a class: 0, -ENOBUFS, or -EINVAL when nothing could be sent.
int qdisc_send_notification(struct net_namespace *net, struct skbuff *req, struct nlmsg_header *n, u32 parent,
                            struct Qdisc *old, struct Qdisc *q);
int class_send_notification(struct net_namespace *net, struct skbuff *req, struct nlmsg_header *n, struct Qdisc *q,
                            unsigned long cl, int type);
// The child qdisc of class classid of p, or null.
struct Qdisc *qdisc_class_leaf(struct Qdisc *p, u32 classid);
// newq replaces old below p's class classid, or as the device's root or
// ingress qdisc when p is null: 0 or a negative error.
int qdisc_graft_child(struct net_device *dev, struct Qdisc *p, struct skbuff *skb, struct nlmsg_header *n,
                      u32 classid, struct Qdisc *newq, struct Qdisc *old, struct netlink_extended_ack *extack);
// -ELOOP when p is among q's descendants or they go deeper than 8.
int qdisc_check_loop(struct Qdisc *q, struct Qdisc *p, int depth);
// A new qdisc of the kind the attributes name on txq below p, or null with
// the error in *errp (-EAGAIN: a module was loaded, the request starts over).
struct Qdisc *qdisc_create_from_request(struct net_device *dev, struct tx_queue *txq, struct Qdisc *p, u32 parent,
                                        u32 handle, struct nlattr **tca, int *errp,
                                        struct netlink_extended_ack *extack);
// Options, size table and rate estimator of an existing qdisc changed.
int qdisc_change_from_request(struct Qdisc *q, struct nlattr **tca, struct netlink_extended_ack *extack);
