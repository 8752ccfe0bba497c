// Wireless extensions on a "tst%d" device given a handler table of its own:
// events as link messages to group 1 and their refusals, scan-stream
// packing at the end of the room, /proc/net/wireless, the statistics get,
// spy and threshold events, and the ioctl's permission, copy, size, name,
// event, commit and private-argument rules.
#include "../../core/tests/dev_fixture.h"
#include "net/iw_handler.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/socket.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/export.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mount.h"
#include "nolvo/proc_fs.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "../../../fs/kernfs/tests/kernfs_fixture.h"
#include "../../../kernel/credentials/tests/cred_test_util.h"

using namespace dev_test;
namespace kf = kernfs_fixture;

namespace {

// ---- the test driver -------------------------------------------------------------------------------------

struct driver_state {
  u32 mode;
  unsigned int commits;
  unsigned int calls;
  u16 seen_length;       // the count the last handler was given
  char essid[33];
  u16 essid_len;
  u16 scan_answer;       // the count the scan get answers
  int set_result;        // what the mode set returns
  u8 priv_seen[64];
  u16 priv_answer;       // the count the variable private get answers
  struct iw_statistics stats;
  bool has_stats;
} drv;

struct iw_spy_data spy;
struct iw_public_data pub = {&spy};

int h_commit(struct net_device *, struct iw_request_info *, union iwreq_data *, char *) {
  drv.commits++;
  return 0;
}
int h_get_name(struct net_device *, struct iw_request_info *, union iwreq_data *w, char *) {
  drv.calls++;
  strscpy(w->name, "IEEE 802.11", sizeof(w->name));
  return 0;
}
int h_set_mode(struct net_device *, struct iw_request_info *, union iwreq_data *w, char *) {
  drv.calls++;
  drv.mode = w->mode;
  return drv.set_result;
}
int h_get_mode(struct net_device *, struct iw_request_info *, union iwreq_data *w, char *) {
  drv.calls++;
  w->mode = drv.mode;
  return 0;
}
int h_set_essid(struct net_device *, struct iw_request_info *, union iwreq_data *w, char *extra) {
  drv.calls++;
  drv.seen_length = w->data.length;
  drv.essid_len = w->data.length;
  memcpy(drv.essid, extra, w->data.length);
  drv.essid[w->data.length] = 0;
  return 0;
}
int h_get_essid(struct net_device *, struct iw_request_info *, union iwreq_data *w, char *extra) {
  drv.calls++;
  drv.seen_length = w->data.length;
  w->data.length = drv.essid_len;
  memcpy(extra, drv.essid, drv.essid_len);
  return 0;
}
int h_get_scan(struct net_device *, struct iw_request_info *, union iwreq_data *w, char *extra) {
  drv.calls++;
  drv.seen_length = w->data.length;
  for (unsigned int i = 0; i < drv.scan_answer; i++) extra[i] = (char)(i + 1);
  w->data.length = drv.scan_answer;
  return 0;
}
int h_get_encode(struct net_device *, struct iw_request_info *, union iwreq_data *w, char *) {
  drv.calls++;
  w->data.length = 0;
  return 0;
}
int h_set_encodeext(struct net_device *, struct iw_request_info *, union iwreq_data *w, char *) {
  drv.calls++;
  return 0;
}
int h_priv_set_fixed(struct net_device *, struct iw_request_info *, union iwreq_data *w, char *extra) {
  drv.calls++;
  memcpy(drv.priv_seen, extra, 4);  // the argument is in the request itself
  return 0;
}
int h_priv_get_var(struct net_device *, struct iw_request_info *, union iwreq_data *w, char *extra) {
  drv.calls++;
  for (unsigned int i = 0; i < 64; i++) extra[i] = (char)(0x40 + i);
  w->data.length = drv.priv_answer;
  return 0;
}
int h_priv_set_var(struct net_device *, struct iw_request_info *, union iwreq_data *w, char *extra) {
  drv.calls++;
  drv.seen_length = w->data.length;
  memcpy(drv.priv_seen, extra, 16);
  return -EIWCOMMIT;
}

struct iw_statistics *h_stats(struct net_device *) { return drv.has_stats ? &drv.stats : nullptr; }

iw_handler standard_handlers[0x37];
iw_handler private_handlers[3] = {h_priv_set_fixed, h_priv_get_var, h_priv_set_var};
const struct iw_priv_args private_args[] = {
    {0x8be0, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 1, 0, "fixed"},
    {0x8be1, 0, IW_PRIV_TYPE_CHAR | 64, "getvar"},
    {0x8be2, IW_PRIV_TYPE_INT | 4, 0, "setvar"},
};
struct iw_handler_def handler_def;

void setup_handlers() {
  memset(standard_handlers, 0, sizeof(standard_handlers));
  standard_handlers[0] = h_commit;
  standard_handlers[0x01] = h_get_name;
  standard_handlers[0x06] = h_set_mode;
  standard_handlers[0x07] = h_get_mode;
  standard_handlers[0x10] = iw_handler_set_spy;
  standard_handlers[0x11] = iw_handler_get_spy;
  standard_handlers[0x12] = iw_handler_set_thrspy;
  standard_handlers[0x13] = iw_handler_get_thrspy;
  standard_handlers[0x19] = h_get_scan;
  standard_handlers[0x1a] = h_set_essid;
  standard_handlers[0x1b] = h_get_essid;
  standard_handlers[0x2b] = h_get_encode;
  standard_handlers[0x34] = h_set_encodeext;
  handler_def = {standard_handlers, 0x37, 3, 3, private_handlers, private_args, h_stats};
  memset(&drv, 0, sizeof(drv));
  memset(&spy, 0, sizeof(spy));
}

// A wireless "tst" device; unwired and destroyed by the destructor.
struct wifi_dev {
  struct net_device *dev;
  explicit wifi_dev(const char *name = "tst%d") : dev(tst_create(name)) {
    setup_handlers();
    if (dev) {
      dev->wireless_handlers = &handler_def;
      dev->wireless_data = &pub;
    }
  }
  ~wifi_dev() {
    if (!dev) return;
    dev->wireless_handlers = nullptr;
    dev->wireless_data = nullptr;
    tst_destroy(dev);
  }
};

// ---- link messages -----------------------------------------------------------------------------------------

struct socket *link_listener() {
  struct socket *s;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) return nullptr;
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 1};  // group 1: links
  if (kernel_bind(s, (struct sockaddr *)&a, sizeof(a))) {
    sock_release(s);
    return nullptr;
  }
  return s;
}

// The wireless events for ifindex waiting on s, after delivering the queued ones:
// their payloads laid one after another in out; the count of events.
struct event_log {
  u8 data[2048];
  unsigned int len;
  unsigned int count;
  char name[16];
  u16 dev_type;
};
unsigned int collect_events(struct socket *s, int ifindex, event_log *log) {
  static u8 in[4096] __aligned(4);
  memset(log, 0, sizeof(*log));
  wireless_nlevent_flush();
  for (;;) {
    struct sockaddr_storage name = {};
    struct sock_msg msg = {};
    msg.name = &name;
    struct kvec v = {in, sizeof(in)};
    int n = kernel_recvmsg(s, &msg, &v, 1, sizeof(in), MSG_DONTWAIT);
    if (n <= 0) break;
    for (auto *nlh = (struct nlmsg_header *)in; nlmsg_ok(nlh, n); nlh = nlmsg_next(nlh, &n)) {
      if (nlh->type != RTM_NEWLINK) continue;
      const struct ifinfo_header *ifi = (const struct ifinfo_header *)nlmsg_data(nlh);
      if (ifi->index != ifindex) continue;
      struct nlattr *tb[12] = {};
      if (nlmsg_parse_deprecated(nlh, sizeof(*ifi), tb, 11, nullptr, nullptr) || !tb[11]) continue;
      unsigned int len = (unsigned int)nla_len(tb[11]);
      if (log->len + len <= sizeof(log->data)) memcpy(log->data + log->len, nla_data(tb[11]), len);
      log->len += len;
      log->count++;
      log->dev_type = ifi->type;
      if (tb[3]) strscpy(log->name, (const char *)nla_data(tb[3]), sizeof(log->name));
    }
  }
  return log->count;
}

u16 get16(const u8 *p) {
  u16 v;
  memcpy(&v, p, 2);
  return v;
}

// Events: the refusals with their messages, and the bytes of each kind that is sent.
void t_send_event(struct ktest *t) {
  wifi_dev w;
  KT_ASSERT_TRUE(t, w.dev);
  struct socket *s = link_listener();
  KT_ASSERT_TRUE(t, s);
  event_log log;
  collect_events(s, w.dev->ifindex, &log);  // what the device's creation said

  struct row {
    unsigned int cmd;
    u16 length;         // element count of pointer kinds
    const char *extra;
    const char *message;  // logged instead of sending, or null
    u16 want_len;         // the event's length field
    bool warns;
  } rows[] = {
      {0x8c0a, 0, nullptr, "(WE) : Invalid/Unknown Wireless Event (0x8C0A)", 0, false},
      {0x8aff, 0, nullptr, "(WE) : Invalid/Unknown Wireless Event (0x8AFF)", 0, false},
      {0x8b37, 0, nullptr, "(WE) : Invalid/Unknown Wireless Event (0x8B37)", 0, false},
      {IWEVCUSTOM, 257, "x", "(WE) : Wireless Event (cmd=0x8C02) too big (257)", 0, false},
      {SIOCGIWTHRSPY, 0, nullptr, "(WE) : Wireless Event (cmd=0x8B13) too small (0)", 0, false},
      {IWEVCUSTOM, 5, "hello", nullptr, 13, false},
      {IWEVCUSTOM, 5, nullptr, nullptr, 8, false},  // without data the count still travels
      {SIOCSIWMODE, 0, nullptr, nullptr, 8, false},
      {SIOCSIWFREQ, 0, nullptr, nullptr, 12, false},
      {IWEVREGISTERED, 0, nullptr, nullptr, 20, false},
      {IWEVQUAL, 0, nullptr, nullptr, 8, false},
      {SIOCGIWNAME, 0, nullptr, nullptr, 20, false},
      {SIOCGIWSCAN, 3, "abc", nullptr, 8, true},  // a scan result is never carried
  };
  for (const row &r : rows) {
    union iwreq_data wrqu = {};
    if (r.cmd == SIOCSIWMODE) wrqu.mode = 0x01020304;
    else if (r.cmd == SIOCGIWNAME) strscpy(wrqu.name, "IEEE 802.11", 16);
    else wrqu.data = {0xdeadbeef, r.length, 0x0102};
    ktest_capture_buffer<2048> cap;
    cap.start();
    wireless_send_event(w.dev, r.cmd, &wrqu, r.extra);
    cap.stop();
    unsigned int n = collect_events(s, w.dev->ifindex, &log);
    if (r.message) {
      KT_EXPECT_TRUE(t, cap.has(r.message));
      KT_EXPECT_TRUE(t, cap.has(w.dev->name));
      if (!KT_EXPECT_EQ(t, n, 0u)) KT_FAIL(t, "cmd %#x", r.cmd);
      continue;
    }
    KT_EXPECT_EQ(t, cap.has("WARNING"), r.warns);
    if (!KT_EXPECT_EQ(t, n, 1u)) {
      KT_FAIL(t, "cmd %#x", r.cmd);
      continue;
    }
    KT_EXPECT_EQ(t, log.len, (unsigned int)r.want_len);
    KT_EXPECT_EQ(t, get16(log.data), r.want_len);
    KT_EXPECT_EQ(t, get16(log.data + 2), (u16)r.cmd);
    KT_EXPECT_STREQ(t, log.name, w.dev->name);
    KT_EXPECT_EQ(t, log.dev_type, w.dev->type);
    if (r.cmd == SIOCSIWMODE) {
      u32 mode;
      memcpy(&mode, log.data + 4, 4);
      KT_EXPECT_EQ(t, mode, 0x01020304u);
    } else if (r.cmd == SIOCGIWNAME) {
      KT_EXPECT_STREQ(t, (const char *)log.data + 4, "IEEE 802.11");
    } else if (r.cmd == IWEVCUSTOM || r.cmd == SIOCGIWSCAN) {
      // Count and flags follow the head; the user pointer is left out.
      KT_EXPECT_EQ(t, get16(log.data + 4), r.length);
      KT_EXPECT_EQ(t, get16(log.data + 6), 0x0102);
      if (r.want_len > 8) KT_EXPECT_MEMEQ(t, log.data + 8, r.extra, r.length);
    }
  }
  sock_release(s);
}

// A device event delivers the queued wireless events first, so they come
// before the link notification that follows it.
void t_event_order(struct ktest *t) {
  wifi_dev w;
  KT_ASSERT_TRUE(t, w.dev);
  KT_ASSERT_EQ(t, tst_open(w.dev), 0);
  struct socket *s = link_listener();
  KT_ASSERT_TRUE(t, s);
  event_log log;
  collect_events(s, w.dev->ifindex, &log);
  union iwreq_data wrqu = {};
  wrqu.data.length = 2;
  wireless_send_event(w.dev, IWEVCUSTOM, &wrqu, "ok");
  rtnl_lock();
  netdev_state_change(w.dev);
  rtnl_unlock();
  // The messages for the device in arrival order: 1 for a wireless event, 2 for a plain link message.
  static u8 in[4096] __aligned(4);
  int order[8], n_order = 0;
  for (;;) {
    struct sockaddr_storage name = {};
    struct sock_msg msg = {};
    msg.name = &name;
    struct kvec v = {in, sizeof(in)};
    int n = kernel_recvmsg(s, &msg, &v, 1, sizeof(in), MSG_DONTWAIT);
    if (n <= 0) break;
    for (auto *nlh = (struct nlmsg_header *)in; nlmsg_ok(nlh, n); nlh = nlmsg_next(nlh, &n)) {
      const struct ifinfo_header *ifi = (const struct ifinfo_header *)nlmsg_data(nlh);
      if (nlh->type != RTM_NEWLINK || ifi->index != w.dev->ifindex || n_order == 8) continue;
      struct nlattr *tb[12] = {};
      if (nlmsg_parse_deprecated(nlh, sizeof(*ifi), tb, 11, nullptr, nullptr)) continue;
      order[n_order++] = tb[11] ? 1 : 2;
    }
  }
  KT_ASSERT_EQ(t, n_order, 2);
  KT_EXPECT_EQ(t, order[0], 1);
  KT_EXPECT_EQ(t, order[1], 2);
  sock_release(s);
}

// Streams: an event that exactly fills the room is not written; one byte more is.
void t_streams(struct ktest *t) {
  struct iw_request_info info = {SIOCGIWSCAN, 0};
  char buf[64];
  struct iw_event iwe = {};
  iwe.cmd = SIOCGIWFREQ;
  iwe.u.freq = {2412, 6, 0, 0};
  struct row {
    int room;
    int want_advance;
  } rows[] = {{12, 0}, {13, 12}, {4, 0}};
  for (const row &r : rows) {
    memset(buf, 0xee, sizeof(buf));
    char *end = iwe_stream_add_event(&info, buf, buf + r.room, &iwe, IW_EV_FREQ_LEN);
    KT_EXPECT_EQ(t, end - buf, r.want_advance);
    if (r.want_advance) {
      KT_EXPECT_EQ(t, get16((u8 *)buf), 12);
      KT_EXPECT_EQ(t, get16((u8 *)buf + 2), (u16)SIOCGIWFREQ);
      KT_EXPECT_MEMEQ(t, buf + 4, &iwe.u.freq, 8);
    } else {
      KT_EXPECT_EQ(t, (u8)buf[0], 0xee);
    }
  }
  // A point event: head, count and flags, data; 8 + 3 bytes need 12 of room.
  struct iw_event pe = {};
  pe.cmd = SIOCGIWESSID;
  pe.u.data = {0x12345678, 3, 1};
  memset(buf, 0xee, sizeof(buf));
  KT_EXPECT_TRUE(t, iwe_stream_add_point(&info, buf, buf + 11, &pe, "abc") == buf);
  char *p = iwe_stream_add_point(&info, buf, buf + 12, &pe, "abc");
  KT_EXPECT_EQ(t, p - buf, 11);
  KT_EXPECT_EQ(t, get16((u8 *)buf), 11);
  KT_EXPECT_EQ(t, get16((u8 *)buf + 4), 3);
  KT_EXPECT_EQ(t, get16((u8 *)buf + 6), 1);
  KT_EXPECT_MEMEQ(t, buf + 8, "abc", 3);
  // Values appended to an event being built grow its length field; one that does not fit is left out.
  struct iw_event ve = {};
  ve.cmd = SIOCGIWRANGE;
  memset(buf, 0, sizeof(buf));
  char *start = buf, *value = buf + IW_EV_LCP_LEN;
  ve.u.param = {54000000, 0, 0, 0};
  value = iwe_stream_add_value(&info, start, value, buf + 21, &ve, IW_EV_PARAM_LEN);
  KT_EXPECT_EQ(t, value - buf, 12);
  KT_EXPECT_EQ(t, get16((u8 *)buf), 12);
  value = iwe_stream_add_value(&info, start, value, buf + 20, &ve, IW_EV_PARAM_LEN);  // exactly full: refused
  KT_EXPECT_EQ(t, value - buf, 12);
  value = iwe_stream_add_value(&info, start, value, buf + 21, &ve, IW_EV_PARAM_LEN);
  KT_EXPECT_EQ(t, value - buf, 20);
  KT_EXPECT_EQ(t, get16((u8 *)buf), 20);
}

// /proc/net/wireless: the header, one line per device with handlers, marks
// and dBm levels, zeros without statistics, and the updated bits cleared after a line.
void t_proc(struct ktest *t) {
  wifi_dev w;
  KT_ASSERT_TRUE(t, w.dev);
  struct net_device *plain = tst_create();
  KT_ASSERT_TRUE(t, plain);
  struct mount *mnt = kern_mount(&proc_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  static char text[1024];
  static const char header[] =
      "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
      " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";

  struct row {
    bool has_stats;
    struct iw_statistics stats;
    const char *want;  // the device's line after its name and ": "
    u8 updated_after;
  } rows[] = {
      {true, {0x1234, {70, 200, 161, IW_QUAL_ALL_UPDATED | IW_QUAL_DBM}, {1, 2, 3, 4, 5}, {6}},
       "1234   70.  -56.  -95.       1      2      3      4      5        6\n", IW_QUAL_DBM},
      {true, {0, {70, 200, 10, IW_QUAL_LEVEL_UPDATED}, {0, 0, 0, 0, 0}, {0}},
       "0000   70   200.   10        0      0      0      0      0        0\n", 0},
      {false, {}, "0000    0     0     0        0      0      0      0      0        0\n", 0},
  };
  for (const row &r : rows) {
    drv.has_stats = r.has_stats;
    drv.stats = r.stats;
    KT_ASSERT_GE(t, kf::read_text(mnt, "net/wireless", text, sizeof(text)), 0);
    KT_EXPECT_TRUE(t, !strncmp(text, header, sizeof(header) - 1));
    char line[128];
    snprintf(line, sizeof(line), "%6s: %s", w.dev->name, r.want);
    if (!KT_EXPECT_TRUE(t, strstr(text, line) != nullptr)) KT_FAIL(t, "want \"%s\" in \"%s\"", line, text);
    char other[24];
    snprintf(other, sizeof(other), "%6s:", plain->name);
    KT_EXPECT_TRUE(t, strstr(text, other) == nullptr);  // no handlers: not listed
    if (r.has_stats) KT_EXPECT_EQ(t, drv.stats.qual.updated, r.updated_after);
  }
  kern_unmount(mnt);
  tst_destroy(plain);
}

// ---- the ioctl ----------------------------------------------------------------------------------------------

constexpr unsigned long UBASE = 0x37000000;

struct ioctl_env {
  ktest_user_window win;
  explicit ioctl_env(struct ktest *t) : win(t, UBASE, 2) {}
  struct iwreq &req() { return win.obj<struct iwreq>(0); }
  u8 *data() { return &win.obj<u8>(64); }
  u32 data_user() { return (u32)win.user(64); }
  int call(unsigned int cmd) { return wext_ioctl_dispatch(&init_net, (void __user *)win.user(0), cmd); }
  void set_request(const char *name, u32 pointer, u16 length, u16 flags = 0) {
    memset(&req(), 0, sizeof(struct iwreq));
    strscpy(req().name, name, 16);
    req().u.data = {pointer, length, flags};
  }
};

// The statistics get serves every device; the copy-back happens for gets only.
void t_ioctl_stats(struct ktest *t) {
  wifi_dev w;
  KT_ASSERT_TRUE(t, w.dev);
  ioctl_env e(t);
  if (!e.win) return;
  drv.has_stats = true;
  drv.stats = {7, {1, 2, 3, IW_QUAL_ALL_UPDATED}, {9, 0, 0, 0, 0}, {4}};
  e.set_request(w.dev->name, e.data_user(), 31, 1);
  KT_EXPECT_EQ(t, e.call(SIOCGIWSTATS), -E2BIG);  // the caller's room is too small
  drv.stats.qual.updated = IW_QUAL_ALL_UPDATED;
  e.set_request(w.dev->name, e.data_user(), 32, 1);
  KT_EXPECT_EQ(t, e.call(SIOCGIWSTATS), 0);
  KT_EXPECT_EQ(t, e.req().u.data.length, 32);
  KT_EXPECT_EQ(t, ((struct iw_statistics *)e.data())->discard.nwid, 9u);
  KT_EXPECT_EQ(t, ((struct iw_statistics *)e.data())->qual.updated, IW_QUAL_ALL_UPDATED);
  KT_EXPECT_EQ(t, drv.stats.qual.updated, 0);  // flags asked for clearing
  drv.stats.qual.updated = IW_QUAL_ALL_UPDATED;
  e.set_request(w.dev->name, e.data_user(), 32, 0);
  KT_EXPECT_EQ(t, e.call(SIOCGIWSTATS), 0);
  KT_EXPECT_EQ(t, drv.stats.qual.updated, IW_QUAL_ALL_UPDATED);
  drv.has_stats = false;
  KT_EXPECT_EQ(t, e.call(SIOCGIWSTATS), -EOPNOTSUPP);
  // A device without handlers has no statistics either.
  struct net_device *plain = tst_create();
  KT_ASSERT_TRUE(t, plain);
  e.set_request(plain->name, e.data_user(), 0);
  KT_EXPECT_EQ(t, e.call(SIOCGIWSTATS), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, e.call(SIOCGIWNAME), -EOPNOTSUPP);
  tst_destroy(plain);
}

// The table of dispatch results: devices, handlers, pointers, counts.
void t_ioctl_rules(struct ktest *t) {
  wifi_dev w;
  KT_ASSERT_TRUE(t, w.dev);
  ioctl_env e(t);
  if (!e.win) return;
  const u32 ptr = e.data_user();
  struct row {
    const char *name;  // null: the test device
    unsigned int cmd;
    u32 pointer;
    u16 length;
    u16 scan_answer;
    int want;
    unsigned int want_calls;
  } rows[] = {
      {"nosuch0", SIOCGIWNAME, 0, 0, 0, -ENODEV, 0},
      {nullptr, SIOCGIWNAME, 0, 0, 0, 0, 1},
      {nullptr, 0x8b03, 0, 0, 0, -EOPNOTSUPP, 0},          // no handler in the table
      {nullptr, 0x8bdf, 0, 0, 0, -EOPNOTSUPP, 0},          // beyond both tables
      {nullptr, 0x8be3, 0, 0, 0, -EOPNOTSUPP, 0},          // beyond the private handlers
      {nullptr, SIOCSIWESSID, 0, 3, 0, -EFAULT, 0},        // a count without a pointer
      {nullptr, SIOCSIWESSID, ptr, 34, 0, -EFAULT, 0},     // a name longer than 32 bytes
      {nullptr, SIOCSIWSPY, ptr, 9, 0, -E2BIG, 0},         // above the maximum
      {nullptr, SIOCSIWTHRSPY, ptr, 0, 0, -EINVAL, 0},     // below the minimum
      {nullptr, SIOCSIWENCODEEXT, ptr, 40, 0, -EFAULT, 0},  // a key longer than the record (set below)
      {nullptr, SIOCGIWSCAN, 0, 100, 0, -EFAULT, 0},       // a get needs a pointer
      {nullptr, SIOCGIWSCAN, ptr, 10, 10, 0, 1},
      {nullptr, SIOCGIWSCAN, ptr, 10, 11, -E2BIG, 1},      // more than the caller has room for
      {nullptr, SIOCGIWSCAN, ptr, 5000, 4500, 0, 1},       // no maximum for a larger caller
  };
  for (const row &r : rows) {
    drv.calls = 0;
    drv.scan_answer = r.scan_answer;
    memset(e.data(), 0, 128);
    if (r.cmd == SIOCSIWENCODEEXT) e.data()[38] = 1;  // one key byte beyond the 40 given
    e.set_request(r.name ? r.name : w.dev->name, r.pointer, r.length);
    int got = e.call(r.cmd);
    if (!KT_EXPECT_EQ(t, got, r.want)) KT_FAIL(t, "cmd %#x length %u", r.cmd, r.length);
    KT_EXPECT_EQ(t, drv.calls, r.want_calls);
    if (r.cmd == SIOCGIWSCAN && got == 0) {
      KT_EXPECT_EQ(t, e.req().u.data.length, r.scan_answer);
      KT_EXPECT_EQ(t, e.data()[r.scan_answer - 1], (u8)r.scan_answer);
      KT_EXPECT_EQ(t, drv.seen_length, r.length > 4096 ? r.length : 4096);
    }
    if (r.cmd == SIOCGIWNAME && got == 0) KT_EXPECT_STREQ(t, e.req().u.name, "IEEE 802.11");
  }
  // The answer beyond the scan's byte count is not copied out, nor the request on failure.
  drv.scan_answer = 11;
  memset(e.data(), 0, 128);
  e.set_request(w.dev->name, ptr, 10);
  KT_EXPECT_EQ(t, e.call(SIOCGIWSCAN), -E2BIG);
  KT_EXPECT_EQ(t, e.req().u.data.length, 10);
  KT_EXPECT_EQ(t, e.data()[0], 0);
  // A device that is not present answers only the statistics.
  clear_bit(LINK_PRESENT, &w.dev->link_state_bits);
  e.set_request(w.dev->name, 0, 0);
  KT_EXPECT_EQ(t, e.call(SIOCGIWNAME), -ENODEV);
  set_bit(LINK_PRESENT, &w.dev->link_state_bits);
  // An unreadable request.
  KT_EXPECT_EQ(t, wext_ioctl_dispatch(&init_net, (void __user *)(UBASE + 2 * 4096), SIOCGIWNAME), -EFAULT);
  // A driver table longer than the known commands: a number without a
  // descriptor is not served, and its handler is not called.
  static iw_handler longer[0x40];
  memcpy(longer, standard_handlers, sizeof(standard_handlers));
  longer[0x38] = h_get_name;
  handler_def.standard = longer;
  handler_def.num_standard = 0x40;
  drv.calls = 0;
  e.set_request(w.dev->name, 0, 0);
  KT_EXPECT_EQ(t, e.call(0x8b38), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, drv.calls, 0u);
  KT_EXPECT_EQ(t, e.call(SIOCGIWNAME), 0);  // the known ones still are
  handler_def.standard = standard_handlers;
  handler_def.num_standard = 0x37;
}

// Names: a counted terminating zero and the one-longer form are taken off for the driver.
void t_ioctl_names(struct ktest *t) {
  wifi_dev w;
  KT_ASSERT_TRUE(t, w.dev);
  ioctl_env e(t);
  if (!e.win) return;
  struct row {
    const char *bytes;
    u16 length;
    u16 want_seen;
  } rows[] = {
      {"home", 4, 4},
      {"home\0", 5, 4},
      {"abcdefghijklmnopqrstuvwxyz012345", 32, 32},
      {"abcdefghijklmnopqrstuvwxyz012345\0", 33, 32},  // maximum + 1
  };
  struct socket *s = link_listener();
  KT_ASSERT_TRUE(t, s);
  event_log log;
  collect_events(s, w.dev->ifindex, &log);
  for (const row &r : rows) {
    memcpy(e.data(), r.bytes, r.length);
    e.set_request(w.dev->name, e.data_user(), r.length);
    ktest_capture_buffer<1024> cap;
    cap.start();
    KT_EXPECT_EQ(t, e.call(SIOCSIWESSID), 0);
    cap.stop();
    KT_EXPECT_EQ(t, drv.seen_length, r.want_seen);
    KT_EXPECT_MEMEQ(t, drv.essid, r.bytes, r.want_seen);
    // The change event carries the name as the driver took it, also for the longest form.
    KT_EXPECT_FALSE(t, cap.has("(WE)"));
    if (!KT_EXPECT_EQ(t, collect_events(s, w.dev->ifindex, &log), 1u)) continue;
    KT_EXPECT_EQ(t, get16(log.data + 4), r.want_seen);
    KT_EXPECT_MEMEQ(t, log.data + 8, r.bytes, r.want_seen);
  }
  // The get answers the stored name.  Asked in the one-longer form, the
  // answer counts the terminating zero too, which must fit the caller's
  // reduced count: a name of the longest length does not.
  struct grow {
    const char *name;
    u16 length;
    int want;
    u16 want_length;
  } grows[] = {
      {"abcdefghijklmnopqrstuvwxyz012345", 32, 0, 32},
      {"abcdefghijklmnopqrstuvwxyz012345", 33, -E2BIG, 0},
      {"abcdefghijklmnopqrstuvwxyz012345", 31, -E2BIG, 0},
      {"home", 33, 0, 5},
  };
  for (const grow &g : grows) {
    drv.essid_len = (u16)strlen(g.name);
    memcpy(drv.essid, g.name, drv.essid_len);
    memset(e.data(), 0xff, 64);
    e.set_request(w.dev->name, e.data_user(), g.length);
    KT_EXPECT_EQ(t, e.call(SIOCGIWESSID), g.want);
    KT_EXPECT_EQ(t, drv.seen_length, 32);  // the handler always has room for the maximum
    if (g.want) {
      KT_EXPECT_EQ(t, e.data()[0], 0xff);
      continue;
    }
    KT_EXPECT_EQ(t, e.req().u.data.length, g.want_length);
    KT_EXPECT_MEMEQ(t, e.data(), g.name, strlen(g.name));
    if (g.length == 33) KT_EXPECT_EQ(t, e.data()[g.want_length - 1], 0);
    KT_EXPECT_EQ(t, e.data()[g.want_length], 0xff);
  }
  sock_release(s);
}

// Set commands and key reads need network administration; others do not.
void t_ioctl_permission(struct ktest *t) {
  wifi_dev w;
  KT_ASSERT_TRUE(t, w.dev);
  ioctl_env e(t);
  if (!e.win) return;
  cred_test::cred_restore restore;
  KT_ASSERT_EQ(t, cred_test::commit_changed([](struct cred *n) { cred_test::make_unprivileged(n, 1000); }), 0);
  struct row {
    unsigned int cmd;
    int want;
  } rows[] = {
      {SIOCSIWMODE, -EPERM}, {SIOCGIWENCODE, -EPERM}, {SIOCGIWENCODEEXT, -EPERM},
      {0x8be0, -EPERM},      {SIOCGIWNAME, 0},        {SIOCGIWMODE, 0},
  };
  for (const row &r : rows) {
    drv.calls = 0;
    e.set_request(w.dev->name, e.data_user(), 0);
    if (!KT_EXPECT_EQ(t, e.call(r.cmd), r.want)) KT_FAIL(t, "cmd %#x", r.cmd);
    KT_EXPECT_EQ(t, drv.calls, r.want == -EPERM ? 0u : 1u);
  }
}

// A marked set sends its event; a commit answer runs the commit handler on a running device only.
void t_ioctl_events_commit(struct ktest *t) {
  wifi_dev w;
  KT_ASSERT_TRUE(t, w.dev);
  ioctl_env e(t);
  if (!e.win) return;
  struct socket *s = link_listener();
  KT_ASSERT_TRUE(t, s);
  event_log log;
  collect_events(s, w.dev->ifindex, &log);
  struct row {
    bool running;
    int set_result;
    int want;
    unsigned int want_commits;
    unsigned int want_events;
  } rows[] = {
      {false, 0, 0, 0, 1},
      {false, -EIWCOMMIT, 0, 0, 1},
      {true, -EIWCOMMIT, 0, 1, 1},
      {true, -EIO, -EIO, 0, 0},
  };
  for (const row &r : rows) {
    if (r.running && !netif_running(w.dev)) KT_ASSERT_EQ(t, tst_open(w.dev), 0);
    collect_events(s, w.dev->ifindex, &log);
    drv.commits = 0;
    drv.set_result = r.set_result;
    memset(&e.req(), 0, sizeof(struct iwreq));
    strscpy(e.req().name, w.dev->name, 16);
    e.req().u.mode = 2;
    KT_EXPECT_EQ(t, e.call(SIOCSIWMODE), r.want);
    KT_EXPECT_EQ(t, drv.commits, r.want_commits);
    KT_EXPECT_EQ(t, collect_events(s, w.dev->ifindex, &log), r.want_events);
    if (r.want_events) KT_EXPECT_EQ(t, get16(log.data + 2), (u16)SIOCSIWMODE);
  }
  // A get reads the mode back; the request is copied out.
  memset(&e.req(), 0, sizeof(struct iwreq));
  strscpy(e.req().name, w.dev->name, 16);
  KT_EXPECT_EQ(t, e.call(SIOCGIWMODE), 0);
  KT_EXPECT_EQ(t, e.req().u.mode, 2u);
  // The name set is marked for an event with its data.
  memcpy(e.data(), "net1", 4);
  e.set_request(w.dev->name, e.data_user(), 4);
  KT_EXPECT_EQ(t, e.call(SIOCSIWESSID), 0);
  KT_ASSERT_EQ(t, collect_events(s, w.dev->ifindex, &log), 1u);
  KT_EXPECT_EQ(t, get16(log.data), 12);
  KT_EXPECT_MEMEQ(t, log.data + 8, "net1", 4);
  sock_release(s);
}

// Spy: addresses in, addresses and qualities out, and threshold events with hysteresis.
void t_spy(struct ktest *t) {
  wifi_dev w;
  KT_ASSERT_TRUE(t, w.dev);
  ioctl_env e(t);
  if (!e.win) return;
  const u8 a1[6] = {2, 0, 0, 0, 0, 1}, a2[6] = {2, 0, 0, 0, 0, 2};
  struct iw_sockaddr *sa = (struct iw_sockaddr *)e.data();
  memset(sa, 0, 32);
  memcpy(sa[0].sa_data, a1, 6);
  memcpy(sa[1].sa_data, a2, 6);
  e.set_request(w.dev->name, e.data_user(), 2);
  KT_ASSERT_EQ(t, e.call(SIOCSIWSPY), 0);
  KT_EXPECT_EQ(t, spy.spy_number, 2);

  struct iw_quality q = {50, 90, 10, IW_QUAL_ALL_UPDATED};
  wireless_spy_update(w.dev, a2, &q);
  memset(e.data(), 0, 160);
  e.set_request(w.dev->name, e.data_user(), 8);
  KT_ASSERT_EQ(t, e.call(SIOCGIWSPY), 0);
  KT_EXPECT_EQ(t, e.req().u.data.length, 2);
  KT_EXPECT_EQ(t, sa[1].sa_family, 1);
  KT_EXPECT_MEMEQ(t, sa[1].sa_data, a2, 6);
  const struct iw_quality *qs = (const struct iw_quality *)(e.data() + 2 * 16);
  KT_EXPECT_EQ(t, qs[1].level, 90);
  KT_EXPECT_EQ(t, qs[1].updated, IW_QUAL_ALL_UPDATED);
  KT_EXPECT_EQ(t, qs[0].updated, 0);
  KT_EXPECT_EQ(t, spy.spy_stat[1].updated, 0);  // cleared after being read

  // Thresholds: low 40, high 60.
  struct iw_thrspy *thr = (struct iw_thrspy *)e.data();
  memset(thr, 0, sizeof(*thr));
  thr->low.level = 40;
  thr->high.level = 60;
  e.set_request(w.dev->name, e.data_user(), 1);
  KT_ASSERT_EQ(t, e.call(SIOCSIWTHRSPY), 0);
  memset(thr, 0, sizeof(*thr));
  e.set_request(w.dev->name, e.data_user(), 1);
  KT_ASSERT_EQ(t, e.call(SIOCGIWTHRSPY), 0);
  KT_EXPECT_EQ(t, thr->low.level, 40);
  KT_EXPECT_EQ(t, thr->high.level, 60);

  struct socket *s = link_listener();
  KT_ASSERT_TRUE(t, s);
  event_log log;
  collect_events(s, w.dev->ifindex, &log);
  struct row {
    const u8 *addr;
    u8 level;
    unsigned int want_events;
  } rows[] = {
      {a1, 30, 1},   // below low
      {a1, 20, 0},   // still below: nothing more
      {a1, 50, 0},   // between the two
      {a1, 61, 1},   // above high
      {a1, 70, 0},
      {a2, 200, 0},  // levels compare unsigned: 200 is above, not below
      {a2, 39, 1},
  };
  for (const row &r : rows) {
    struct iw_quality fq = {10, r.level, 0, IW_QUAL_LEVEL_UPDATED};
    wireless_spy_update(w.dev, r.addr, &fq);
    if (!KT_EXPECT_EQ(t, collect_events(s, w.dev->ifindex, &log), r.want_events)) KT_FAIL(t, "level %u", r.level);
    if (log.count == 1) {
      KT_EXPECT_EQ(t, get16(log.data), 8 + 28);
      KT_EXPECT_EQ(t, get16(log.data + 2), (u16)SIOCGIWTHRSPY);
      KT_EXPECT_EQ(t, get16(log.data + 4), 1);
      const struct iw_thrspy *ev = (const struct iw_thrspy *)(log.data + 8);
      KT_EXPECT_EQ(t, ev->addr.sa_family, 1);
      KT_EXPECT_MEMEQ(t, ev->addr.sa_data, r.addr, 6);
      KT_EXPECT_EQ(t, ev->qual.level, r.level);
      KT_EXPECT_EQ(t, ev->low.level, 40);
      KT_EXPECT_EQ(t, ev->high.level, 60);
    }
  }
  sock_release(s);
  // Without spy data the handlers refuse.
  w.dev->wireless_data = nullptr;
  e.set_request(w.dev->name, e.data_user(), 0);
  KT_EXPECT_EQ(t, e.call(SIOCGIWSPY), -EOPNOTSUPP);
  w.dev->wireless_data = &pub;
}

// Private commands: the list, arguments inside the request, and buffers both ways.
void t_private(struct ktest *t) {
  wifi_dev w;
  KT_ASSERT_TRUE(t, w.dev);
  ioctl_env e(t);
  if (!e.win) return;
  // The argument list: too small a count is refused, enough gets all three.
  e.set_request(w.dev->name, e.data_user(), 2);
  KT_EXPECT_EQ(t, e.call(SIOCGIWPRIV), -E2BIG);
  e.set_request(w.dev->name, e.data_user(), 3);
  KT_ASSERT_EQ(t, e.call(SIOCGIWPRIV), 0);
  KT_EXPECT_EQ(t, e.req().u.data.length, 3);
  KT_EXPECT_STREQ(t, ((const struct iw_priv_args *)e.data())[2].name, "setvar");
  handler_def.num_private_args = 0;
  e.set_request(w.dev->name, e.data_user(), 3);
  KT_EXPECT_EQ(t, e.call(SIOCGIWPRIV), -EOPNOTSUPP);
  handler_def.num_private_args = 3;

  // A fixed single int fits into the request: the handler reads it there.
  memset(&e.req(), 0, sizeof(struct iwreq));
  strscpy(e.req().name, w.dev->name, 16);
  u32 v = 0xa5a5;
  memcpy(&e.req().u, &v, 4);
  KT_EXPECT_EQ(t, e.call(0x8be0), 0);
  KT_EXPECT_MEMEQ(t, drv.priv_seen, &v, 4);

  // A variable get copies the answered count, at most the described 64.
  struct row {
    u16 answer;
    unsigned int want_copied;
  } rows[] = {{10, 10}, {100, 64}};
  for (const row &r : rows) {
    memset(e.data(), 0, 128);
    drv.priv_answer = r.answer;
    e.set_request(w.dev->name, e.data_user(), 0);
    KT_EXPECT_EQ(t, e.call(0x8be1), 0);
    KT_EXPECT_EQ(t, e.data()[r.want_copied - 1], 0x40 + r.want_copied - 1);
    KT_EXPECT_EQ(t, e.data()[r.want_copied], 0);
  }
  e.set_request(w.dev->name, 0, 0);
  KT_EXPECT_EQ(t, e.call(0x8be1), -EFAULT);

  // A variable set: at most 4 ints, the whole argument copied in; a commit answer commits.
  KT_ASSERT_EQ(t, tst_open(w.dev), 0);
  for (unsigned int i = 0; i < 16; i++) e.data()[i] = (u8)(i + 1);
  e.set_request(w.dev->name, e.data_user(), 5);
  KT_EXPECT_EQ(t, e.call(0x8be2), -E2BIG);
  e.set_request(w.dev->name, 0, 2);
  KT_EXPECT_EQ(t, e.call(0x8be2), -EFAULT);
  drv.commits = 0;
  e.set_request(w.dev->name, e.data_user(), 2);
  KT_EXPECT_EQ(t, e.call(0x8be2), 0);
  KT_EXPECT_EQ(t, drv.seen_length, 2);
  KT_EXPECT_EQ(t, drv.priv_seen[15], 16);
  KT_EXPECT_EQ(t, drv.commits, 1u);
}

// Drivers come as modules: the event, stream, statistics and spy routines
// are in the kernel's symbol table.
void t_exports(struct ktest *t) {
  struct {
    const char *name;
    unsigned long address;
  } rows[] = {
      {"wireless_send_event", (unsigned long)&wireless_send_event},
      {"wireless_nlevent_flush", (unsigned long)&wireless_nlevent_flush},
      {"iwe_stream_add_event", (unsigned long)&iwe_stream_add_event},
      {"iwe_stream_add_point", (unsigned long)&iwe_stream_add_point},
      {"iwe_stream_add_value", (unsigned long)&iwe_stream_add_value},
      {"iw_handler_get_iwstats", (unsigned long)&iw_handler_get_iwstats},
      {"iw_handler_set_spy", (unsigned long)&iw_handler_set_spy},
      {"iw_handler_get_spy", (unsigned long)&iw_handler_get_spy},
      {"iw_handler_set_thrspy", (unsigned long)&iw_handler_set_thrspy},
      {"iw_handler_get_thrspy", (unsigned long)&iw_handler_get_thrspy},
      {"wireless_spy_update", (unsigned long)&wireless_spy_update},
  };
  for (const auto &r : rows) {
    bool exported = false;
    for (const struct kernel_symbol *s = __start___ksymtab; s < __stop___ksymtab; s++)
      if (kernel_symbol_value(s) == r.address) exported = true;
    if (!exported) KT_FAIL(t, "%s is not exported", r.name);
  }
}

const struct ktest_case wext_cases[] = {
    KTEST_CASE(t_send_event),
    KTEST_CASE(t_event_order),
    KTEST_CASE(t_streams),
    KTEST_CASE(t_proc),
    KTEST_CASE(t_ioctl_stats),
    KTEST_CASE(t_ioctl_rules),
    KTEST_CASE(t_ioctl_names),
    KTEST_CASE(t_ioctl_permission),
    KTEST_CASE(t_ioctl_events_commit),
    KTEST_CASE(t_spy),
    KTEST_CASE(t_private),
    KTEST_CASE(t_exports),
};
KTEST_SUITE(wext, wext_cases);

} // namespace
