// Wireless-extension events: the command and event descriptors, events
// packed into link messages and queued per namespace, their deferred
// delivery to the link group, and the packing of scan-result streams.
#include "wext_internal.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/notifier.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"

namespace {

constexpr u8 NUL = IW_HEADER_TYPE_NULL, NAME = IW_HEADER_TYPE_CHAR, UINT = IW_HEADER_TYPE_UINT,
             FREQ = IW_HEADER_TYPE_FREQ, ADDR = IW_HEADER_TYPE_ADDR, POINT = IW_HEADER_TYPE_POINT,
             PARAM = IW_HEADER_TYPE_PARAM, QUAL = IW_HEADER_TYPE_QUAL;
// Both ranges are inclusive, hence the + 1. The assertion pins the table sizes at 55 and 10
// entries, so changing a range constant in the headers stops the build here instead of shifting
// the tables.
constexpr unsigned int STANDARD_COUNT = SIOCIWLASTSTD - SIOCIWFIRST + 1;
constexpr unsigned int EVENT_COUNT = IWEVLAST - IWEVFIRST + 1;
static_assert(STANDARD_COUNT == 0x37 && EVENT_COUNT == 10);

// One row covers an inclusive run of commands that share a descriptor, so 0x8b08 to 0x8b09 fills
// two table slots.
struct descr_row {
  unsigned int first, last;  // command range
  struct iw_ioctl_description d;
};

constexpr struct iw_ioctl_description simple(u8 type, u32 flags = 0) { return {type, 0, 0, 0, flags}; }
// Limits are counted in tokens, not bytes: point(20, 0, 8) accepts up to 8 tokens of 20 bytes, or
// 160 bytes of data.
constexpr struct iw_ioctl_description point(u16 size, u16 min, u16 max, u32 flags = 0) {
  return {POINT, size, min, max, flags};
}

constexpr descr_row standard_rows[] = {
    {0x8b01, 0x8b01, simple(NAME)},
    {0x8b02, 0x8b02, simple(PARAM, IW_DESCR_FLAG_EVENT)},
    {0x8b03, 0x8b03, simple(PARAM)},
    {0x8b04, 0x8b04, simple(FREQ, IW_DESCR_FLAG_EVENT)},
    {0x8b05, 0x8b05, simple(FREQ)},
    {0x8b06, 0x8b06, simple(UINT, IW_DESCR_FLAG_EVENT)},
    {0x8b07, 0x8b07, simple(UINT)},
    {0x8b08, 0x8b09, simple(PARAM)},
    {0x8b0b, 0x8b0b, point(1, 0, 568)},
    {0x8b0d, 0x8b0d, point(24, 0, 16, IW_DESCR_FLAG_NOMAX)},
    {0x8b0f, 0x8b0f, point(1, 0, 32)},
    {0x8b10, 0x8b10, point(16, 0, 8)},
    {0x8b11, 0x8b11, point(20, 0, 8)},
    {0x8b12, 0x8b13, point(28, 1, 1)},
    {0x8b14, 0x8b15, simple(ADDR)},
    {0x8b16, 0x8b16, point(1, 20, 20)},
    {0x8b17, 0x8b17, point(20, 0, 64, IW_DESCR_FLAG_NOMAX)},
    {0x8b18, 0x8b18, point(1, 0, 316)},
    {0x8b19, 0x8b19, point(1, 0, 4096, IW_DESCR_FLAG_NOMAX)},
    {0x8b1a, 0x8b1a, point(1, 0, 32, IW_DESCR_FLAG_EVENT)},
    {0x8b1b, 0x8b1d, point(1, 0, 32)},
    {0x8b20, 0x8b29, simple(PARAM)},
    {0x8b2a, 0x8b2a, point(1, 0, 64, IW_DESCR_FLAG_EVENT | IW_DESCR_FLAG_RESTRICT)},
    {0x8b2b, 0x8b2b, point(1, 0, 64)},
    {0x8b2c, 0x8b2d, simple(PARAM)},
    {0x8b30, 0x8b31, point(1, 0, 1024)},
    {0x8b32, 0x8b33, simple(PARAM)},
    {0x8b34, 0x8b35, point(1, 40, 104)},
    {0x8b36, 0x8b36, point(1, 36, 36)},
};

constexpr descr_row event_rows[] = {
    {0x8c00, 0x8c00, simple(ADDR)},
    {0x8c01, 0x8c01, simple(QUAL)},
    {0x8c02, 0x8c02, point(1, 0, 256)},
    {0x8c03, 0x8c04, simple(ADDR)},
    {0x8c05, 0x8c05, point(1, 0, 1024)},
    {0x8c06, 0x8c06, point(1, 0, 28)},
    {0x8c07, 0x8c08, point(1, 0, 1024)},
    {0x8c09, 0x8c09, point(1, 0, 24)},
};

template <unsigned int N, unsigned int R> struct descr_table {
  struct iw_ioctl_description d[N];
  // Expands the rows into an array indexed by command minus base, so 0x8b04 lands in slot 4 when
  // base is 0x8b00. Slots without a row, such as 0x8b0a, stay zeroed. Because the tables are
  // constexpr, a row reaching outside the array fails to compile.
  constexpr descr_table(unsigned int base, const descr_row (&rows)[R]) : d{} {
    for (const descr_row &r : rows)
      for (unsigned int c = r.first; c <= r.last; c++) d[c - base] = r.d;
  }
};

constexpr descr_table<STANDARD_COUNT, sizeof(standard_rows) / sizeof(standard_rows[0])> standard_ioctl(
    SIOCIWFIRST, standard_rows);
constexpr descr_table<EVENT_COUNT, sizeof(event_rows) / sizeof(event_rows[0])> standard_event(IWEVFIRST,
                                                                                               event_rows);

// ---- the per-namespace queue -------------------------------------------------------------------------

unsigned int wext_net_id;

// The flush looks at ready before touching the queue, so a namespace that is not set up yet, or is
// already torn down, is passed over.
struct wext_net_state {
  struct skb_queue nlevents;
  bool ready;
};

struct wext_net_state *wext_net(const struct net_namespace *net) {
  return (struct wext_net_state *)net_generic(net, wext_net_id);
}

int wext_pernet_init(struct net_namespace *net) {
  struct wext_net_state *wn = wext_net(net);
  skb_queue_head_init(&wn->nlevents);
  wn->ready = true;
  return 0;
}

void wext_pernet_exit(struct net_namespace *net) {
  struct wext_net_state *wn = wext_net(net);
  skb_queue_purge(&wn->nlevents);
  wn->ready = false;
}

// Registration uses size to give each namespace its own state block and stores the lookup index
// through id. Until that has happened, wext_net has no valid index to work with.
struct pernet_ops_record wext_pernet_ops = {
    .list = {}, .init = wext_pernet_init, .exit = wext_pernet_exit, .id = &wext_net_id,
    .size = sizeof(struct wext_net_state)};

void wireless_nlevent_process(struct work_item *work) { wireless_nlevent_flush(); }
DECLARE_WORK(wireless_nlevent_work, wireless_nlevent_process);

// Every device event flushes first, so queued events come before the link
// notification that follows.
int wext_netdev_notifier_call(struct notifier_block *nb, unsigned long state, void *ptr) {
  wireless_nlevent_flush();
  return NOTIFY_OK;
}
struct notifier_block wext_netdev_notifier = {.notifier_call = wext_netdev_notifier_call};

constexpr int IFLA_IFNAME = 3, IFLA_WIRELESS = 11;
constexpr unsigned int RTNLGRP_LINK = 1;
// Room for the whole message: netlink header, link header, interface name and the wireless
// attribute with its data.
constexpr unsigned int EVENT_MESSAGE_SIZE = 3840;

} // namespace

// Indexed by a descriptor's header_type, giving the bytes an event takes before its variable data.
// The lookup has no bounds check, so a new header type above 10 needs a longer table.
const u8 iw_event_header_len[11] = {
    4, 0, IW_EV_LCP_LEN + 16, 0, IW_EV_UINT_LEN, IW_EV_FREQ_LEN, IW_EV_ADDR_LEN, 0, IW_EV_POINT_LEN,
    IW_EV_PARAM_LEN, IW_EV_QUAL_LEN,
};

// Returns null outside the two ranges. A command inside a range but without a row still gets a
// non-null, zeroed descriptor, so a non-null result does not prove the command has a row.
const struct iw_ioctl_description *wext_command_description(unsigned int cmd) {
  if (cmd >= SIOCIWFIRST && cmd <= SIOCIWLASTSTD) return &standard_ioctl.d[cmd - SIOCIWFIRST];
  if (cmd >= IWEVFIRST && cmd <= IWEVLAST) return &standard_event.d[cmd - IWEVFIRST];
  return nullptr;
}

// Drains the queues of the ready namespaces in the order the events were added. Taking net_rwsem
// may sleep, so this must run in process context; the lock keeps the namespace list stable during
// the walk.
void wireless_nlevent_flush(void) {
  down_read(&net_rwsem);
  struct net_namespace *net;
  for_each_net(net) {
    struct wext_net_state *wn = wext_net(net);
    if (!wn || !wn->ready) continue;
    struct skbuff *skb;
    while ((skb = skb_dequeue(&wn->nlevents))) rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL);
  }
  up_read(&net_rwsem);
}
EXPORT_SYMBOL(wireless_nlevent_flush);

// Builds one link message for the event and queues it in the device's namespace without sending
// it. Failures are not reported to the caller: bad lengths are logged, while running out of memory
// or room drops the event silently.
void wireless_send_event(struct net_device *dev, unsigned int cmd, union iwreq_data *wrqu, const char *extra) {
  const struct iw_ioctl_description *descr = wext_command_description(cmd);
  if (!descr) {
    netdev_err(dev, "(WE) : Invalid/Unknown Wireless Event (0x%04X)\n", cmd);
    return;
  }
  // A scan result is far too big for an event: the caller must not hand one over.
  if (WARN_ON(cmd == SIOCGIWSCAN && extra)) extra = nullptr;

  unsigned int extra_len = 0;
  if (descr->header_type == IW_HEADER_TYPE_POINT) {
    // For command 0x8c02, whose limit is 256 tokens of one byte, a length of 256 passes and 257 is
    // refused.
    if (wrqu->data.length > descr->max_tokens) {
      netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too big (%d)\n", cmd, wrqu->data.length);
      return;
    }
    if (wrqu->data.length < descr->min_tokens) {
      netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too small (%d)\n", cmd, wrqu->data.length);
      return;
    }
    // Without extra the event carries the header alone, although its count field still holds the
    // caller's length.
    if (extra) extra_len = (unsigned int)wrqu->data.length * descr->token_size;
  }
  unsigned int hdr_len = iw_event_header_len[descr->header_type];
  // Only the count and flags of variable data travel; the user pointer does not.
  const u8 *request = (const u8 *)wrqu + (descr->header_type == IW_HEADER_TYPE_POINT ? IW_EV_POINT_OFF : 0);

  // The allocation must not sleep, since events may be raised from atomic context.
  struct skbuff *skb = alloc_skb(EVENT_MESSAGE_SIZE, GFP_ATOMIC);
  if (!skb) return;
  struct nlmsg_header *nlh = nlmsg_put(skb, 0, 0, RTM_NEWLINK, sizeof(struct ifinfo_header), 0);
  if (WARN_ON(!nlh)) {
    kfree_skb(skb);
    return;
  }
  struct ifinfo_header *r = (struct ifinfo_header *)nlmsg_data(nlh);
  r->family = 0;
  r->pad = 0;
  r->type = dev->type;
  r->index = dev->ifindex;
  r->flags = dev_get_flags(dev);
  // No interface flags changed; the message only borrows the link format to carry the event.
  r->change = 0;
  if (nla_put_string(skb, IFLA_IFNAME, dev->name)) goto drop;
  {
    // Returns null when the attribute does not fit in the remaining room. Command 0x8b19 permits
    // 4096 bytes, more than the 3840-byte buffer, so the table limits alone do not guarantee a
    // fit.
    struct nlattr *nla = nla_reserve(skb, IFLA_WIRELESS, (int)(hdr_len + extra_len));
    if (!nla) goto drop;
    u8 *ev = (u8 *)nla_data(nla);
    // Clears the attribute so that bytes not written below go out as zeros, not as old memory
    // contents.
    memset(ev, 0, hdr_len + extra_len);
    u16 total = (u16)(hdr_len + extra_len), command = (u16)cmd;
    memcpy(ev, &total, 2);
    memcpy(ev + 2, &command, 2);
    memcpy(ev + IW_EV_LCP_LEN, request, hdr_len - IW_EV_LCP_LEN);
    if (extra_len) memcpy(ev + hdr_len, extra, extra_len);
  }
  nlmsg_end(skb, nlh);
  // The queue owns the buffer from here on, so no later path may jump to drop.
  skb_queue_tail(&wext_net(dev_net(dev))->nlevents, skb);
  // Delivery waits for the work item because the flush can sleep and this function may not.
  schedule_work(&wireless_nlevent_work);
  return;
drop:
  kfree_skb(skb);
}
EXPORT_SYMBOL(wireless_send_event);

// ---- scan-result streams ---------------------------------------------------------------------------------

char *iwe_stream_add_event(struct iw_request_info *info, char *stream, char *ends, struct iw_event *iwe,
                           int event_len) {
  // An event that does not fit leaves stream unchanged, which is how callers detect a full buffer.
  // The test also refuses an exact fit: with 20 bytes left, 19 are accepted and 20 are not.
  if (event_len < (int)IW_EV_LCP_LEN || stream + event_len >= ends) return stream;
  iwe->len = (u16)event_len;
  memcpy(stream, iwe, IW_EV_LCP_LEN);
  memcpy(stream + IW_EV_LCP_LEN, &iwe->u, (size_t)event_len - IW_EV_LCP_LEN);
  return stream + event_len;
}
EXPORT_SYMBOL(iwe_stream_add_event);

char *iwe_stream_add_point(struct iw_request_info *info, char *stream, char *ends, struct iw_event *iwe,
                           const char *extra) {
  // The length counts bytes here; no token size is applied.
  int event_len = (int)IW_EV_POINT_LEN + iwe->u.data.length;
  if (stream + event_len >= ends) return stream;
  iwe->len = (u16)event_len;
  memcpy(stream, iwe, IW_EV_LCP_LEN);
  // Starts past the user pointer in the union, so the stream holds just the count and flags ahead
  // of the data.
  memcpy(stream + IW_EV_LCP_LEN, (const u8 *)&iwe->u + IW_EV_POINT_OFF, IW_EV_POINT_LEN - IW_EV_LCP_LEN);
  if (iwe->u.data.length && extra) memcpy(stream + IW_EV_POINT_LEN, extra, iwe->u.data.length);
  return stream + event_len;
}
EXPORT_SYMBOL(iwe_stream_add_point);

// Appends one more value to an event already begun at event, whose command the caller must have
// written. With event at offset 100 and value at 108, an 8-byte payload returns 116 and stores a
// length of 16. If the value does not fit, the stored length is left alone and the event stays
// well formed.
char *iwe_stream_add_value(struct iw_request_info *info, char *event, char *value, char *ends,
                           struct iw_event *iwe, int event_len) {
  int len = event_len - (int)IW_EV_LCP_LEN;
  if (len <= 0 || value + len >= ends) return value;
  memcpy(value, &iwe->u, (size_t)len);
  value += len;
  iwe->len = (u16)(value - event);
  // Copied bytewise because an event may start at an unaligned address in the stream.
  memcpy(event, &iwe->len, 2);
  return value;
}
EXPORT_SYMBOL(iwe_stream_add_value);

int __init wireless_nlevent_init(void) {
  // The per-namespace state must exist before the notifier is registered, because registering it
  // can replay events for existing devices and so run the flush at once.
  int err = register_pernet_subsys(&wext_pernet_ops);
  if (err) return err;
  err = register_netdevice_notifier(&wext_netdev_notifier);
  if (err) unregister_pernet_subsys(&wext_pernet_ops);
  return err;
}
device_initcall(wireless_nlevent_init);
