// Device XDP attachment: the rules table (modes, replace with an expected
// program, refusals with their messages, detach, a driver that fails), the
// generic mode's install with its switch and feature changes, the removal
// of every program at unregistration, and XDP links (attach, the direct
// attach they block, update, release by close, a link whose device went).
#include "net/dev_xdp.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/socket.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/filter.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/task_work.h"
#include "nolvo/workqueue.h"
#include "dev_fixture.h"

using namespace dev_test;

namespace {

// A driver with native and offloaded XDP: it keeps the reference it is
// given and drops the one it held.
struct xdp_driver {
  // This holds a copy of the fixture's table with ndo_bpf added, so tst_ops itself stays
  // unchanged. A native device points straight at it, so drv may only be cleared while no such
  // device exists.
  struct netdev_driver_ops ops;
  int calls;
  int fail;  // what the next calls answer, 0 for success
  int last_command;
  // Each non-null slot owns one reference, which drv_bpf drops when the slot is replaced or
  // emptied.
  struct bpf_prog *native, *offloaded;
};
xdp_driver drv;

// The call and its command are recorded before a failure is answered, so tests can see refused
// calls too.
int drv_bpf(struct net_device *, void *bpf) {
  auto *x = (struct netdev_bpf *)bpf;
  drv.calls++;
  drv.last_command = x->command;
  // Leaving here keeps both slots untouched, and the reference to the new program stays with the
  // caller.
  if (drv.fail) return drv.fail;
  struct bpf_prog **slot = x->command == XDP_SETUP_PROG_HW ? &drv.offloaded : &drv.native;
  // A detach comes with a null x->prog: the old program is put and the slot becomes empty.
  if (*slot) bpf_prog_put(*slot);
  *slot = x->prog;
  return 0;
}

// Without native the device keeps the fixture's operations and so has no ndo_bpf. With it, the
// shared drv becomes its driver, so one native device can be checked at a time.
struct net_device *xdp_dev(bool native) {
  struct net_device *dev = tst_create("xdp%d");
  if (!dev || !native) return dev;
  drv.ops = tst_ops;
  drv.ops.ndo_bpf = drv_bpf;
  dev->driver_ops = &drv.ops;
  return dev;
}

// The caller gets the single initial reference. The id is what xdp_prog_id_for_mode and the link
// messages report later, which lets tests tell programs apart by number.
struct bpf_prog *new_prog(u32 id, u32 type = BPF_PROG_TYPE_XDP, u32 expected_attach = 0) {
  struct bpf_prog *p = bpf_prog_alloc(bpf_prog_size(1), 0);
  if (!p) return nullptr;
  p->type = type;
  p->expected_attach = expected_attach;
  p->aux->id = id;
  return p;
}
long refs(const struct bpf_prog *p) { return (long)atomic64_read(&p->aux->refs); }

// Attaches under the lock as the netlink and link paths do, with a
// reference handed over that is dropped again on failure.
int attach(struct net_device *dev, struct netlink_extended_ack *ack, struct bpf_prog *p, struct bpf_prog *old,
           u32 flags) {
  // A successful device_xdp_attach takes this reference over, while a failed one leaves it here to
  // be put below. A null p, meaning detach, skips both steps.
  if (p) bpf_prog_inc(p);
  rtnl_lock();
  int err = device_xdp_attach(dev, ack, nullptr, p, old, flags);
  rtnl_unlock();
  if (err && p) bpf_prog_put(p);
  return err;
}

// The cases share these programs, and each case has to end with one reference left on each, or the
// counts checked by later cases are off.
struct bpf_prog *P1, *P2, *PDEVMAP, *PCPUMAP;

int setup() {
  P1 = new_prog(101);
  P2 = new_prog(102);
  PDEVMAP = new_prog(103, BPF_PROG_TYPE_XDP, BPF_XDP_DEVMAP);
  PCPUMAP = new_prog(104, BPF_PROG_TYPE_XDP, BPF_XDP_CPUMAP);
  return P1 && P2 && PDEVMAP && PCPUMAP ? 0 : -ENOMEM;
}
void teardown() {
  struct bpf_prog *all[] = {P1, P2, PDEVMAP, PCPUMAP};
  for (struct bpf_prog *p : all)
    if (p) bpf_prog_put(p);
}

constexpr u32 SKB = XDP_FLAGS_SKB_MODE, DRV = XDP_FLAGS_DRV_MODE, HW = XDP_FLAGS_HW_MODE,
              REPLACE = XDP_FLAGS_REPLACE, NOEXIST = XDP_FLAGS_UPDATE_IF_NOEXIST;

struct step {
  // The double pointers separate two meanings: a null prog marks an unused set-up entry, while a
  // pointer to a null program is a real detach. A null *old means no program is expected.
  struct bpf_prog **prog, **old;
  u32 flags;
};

void attach_rules(struct ktest *t) {
  struct bpf_prog *none = nullptr;
  // For example, "replace right old" first puts P1 in the native slot, then attaches P2 with
  // REPLACE and P1 as the expected program. That must return 0 with one driver call and leave P2
  // in the slot. "same program again" also returns 0, but with no driver call.
  const struct {
    const char *what;
    bool native;      // the device's driver has ndo_bpf
    step pre[2];      // attached first, each expected to succeed
    step s;
    int err;
    // Null means that the request must leave no message at all.
    const char *msg;
    int calls;        // driver calls made by s
    // This is compared with the driver's slot and, on native devices, with the device's own slot
    // as well.
    struct bpf_prog **native_after;
  } rows[] = {
      {"two mode flags", true, {}, {&P1, &none, SKB | DRV}, -EINVAL, "Only one XDP mode flag can be set", 0, &none},
      {"native first", true, {{&P1, &none, DRV}}, {&P2, &none, SKB}, -EEXIST,
       "Native and generic XDP can't be active at the same time", 0, &P1},
      {"generic first", true, {{&P1, &none, SKB}}, {&P2, &none, DRV}, -EEXIST,
       "Native and generic XDP can't be active at the same time", 0, &none},
      {"old without replace", true, {{&P1, &none, DRV}}, {&P2, &P1, DRV}, -EINVAL,
       "XDP_FLAGS_REPLACE is not specified", 0, &P1},
      {"replace wrong old", true, {{&P1, &none, DRV}}, {&P2, &P2, DRV | REPLACE}, -EEXIST,
       "Active program does not match expected", 0, &P1},
      {"replace right old", true, {{&P1, &none, DRV}}, {&P2, &P1, DRV | REPLACE}, 0, nullptr, 1, &P2},
      {"replace while none", true, {}, {&P2, &P1, DRV | REPLACE}, -EEXIST, "Active program does not match expected", 0,
       &none},
      {"only if none", true, {{&P1, &none, DRV}}, {&P2, &none, DRV | NOEXIST}, -EBUSY, "XDP program already attached",
       0, &P1},
      {"plain replace", true, {{&P1, &none, DRV}}, {&P2, &none, 0}, 0, nullptr, 1, &P2},
      {"same program again", true, {{&P1, &none, 0}}, {&P1, &none, 0}, 0, nullptr, 0, &P1},
      {"detach", true, {{&P1, &none, DRV}}, {&none, &none, 0}, 0, nullptr, 1, &none},
      {"detach when none", true, {}, {&none, &none, 0}, 0, nullptr, 0, &none},
      {"device-map program", true, {}, {&PDEVMAP, &none, SKB}, -EINVAL,
       "BPF_XDP_DEVMAP programs can not be attached to a device", 0, &none},
      {"cpu-map program", true, {}, {&PCPUMAP, &none, HW}, -EINVAL,
       "BPF_XDP_CPUMAP programs can not be attached to a device", 0, &none},
      {"offloaded beside generic", true, {{&P1, &none, SKB}}, {&P2, &none, HW}, 0, nullptr, 1, &none},
      {"unset mode, two modes", true, {{&P1, &none, SKB}, {&P2, &none, HW}}, {&none, &none, 0}, -EINVAL,
       "More than one program loaded, unset mode is ambiguous", 0, &none},
      {"no ndo_bpf, native", false, {}, {&P1, &none, DRV}, -EOPNOTSUPP,
       "Underlying driver does not support XDP in native mode", 0, &none},
      {"no ndo_bpf, offloaded", false, {}, {&P1, &none, HW}, -EOPNOTSUPP,
       "Underlying driver does not support XDP in native mode", 0, &none},
      {"no ndo_bpf, unset mode is generic", false, {}, {&P1, &none, 0}, 0, nullptr, 0, &none},
  };
  for (const auto &r : rows) {
    // The reset has to come before xdp_dev, which fills drv.ops; done later it would wipe the
    // operations the device is using.
    drv = {};
    struct net_device *dev = xdp_dev(r.native);
    KT_ASSERT_TRUE(t, dev != nullptr);
    for (const step &p : r.pre) {
      if (!p.prog) continue;
      if (attach(dev, nullptr, *p.prog, *p.old, p.flags)) KT_FAIL(t, "%s: set-up attach failed", r.what);
    }
    // Set-up attaches also go through the driver, so the count restarts here to cover the tested
    // step alone.
    drv.calls = 0;
    struct netlink_extended_ack ack = {};
    int err = attach(dev, &ack, *r.s.prog, *r.s.old, r.s.flags);
    if (err != r.err) KT_FAIL(t, "%s: %d, expected %d", r.what, err, r.err);
    if (r.msg && (!ack.msg || strcmp(ack.msg, r.msg))) KT_FAIL(t, "%s: message \"%s\"", r.what, ack.msg ? ack.msg : "");
    if (!r.msg && ack.msg) KT_FAIL(t, "%s: unexpected message \"%s\"", r.what, ack.msg);
    if (drv.calls != r.calls) KT_FAIL(t, "%s: %d driver calls, expected %d", r.what, drv.calls, r.calls);
    if (drv.native != *r.native_after) KT_FAIL(t, "%s: wrong native program", r.what);
    if (r.native && dev->xdp_state[XDP_MODE_DRV].prog != *r.native_after)
      KT_FAIL(t, "%s: the device's native slot differs from the driver's", r.what);
    // Unregistration takes every program off again, through the driver.
    tst_destroy(dev);
    if (drv.native || drv.offloaded) KT_FAIL(t, "%s: programs left in the driver", r.what);
    struct bpf_prog *all[] = {P1, P2, PDEVMAP, PCPUMAP};
    // With the device gone only the test's own reference may remain. A higher count means an
    // attach or a replacement leaked one, a lower count that one was put twice.
    for (struct bpf_prog *p : all)
      if (refs(p) != 1) KT_FAIL(t, "%s: program %u holds %ld references", r.what, p->aux->id, refs(p));
  }
  // The rows that attached generic programs must have balanced the switch through unregistration
  // alone, as they never detach explicitly.
  KT_EXPECT_EQ(t, generic_xdp_users, 0);
}

// A driver that refuses keeps the device as it was.
void driver_refuses(struct ktest *t) {
  drv = {};
  struct net_device *dev = xdp_dev(true);
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, attach(dev, nullptr, P1, nullptr, DRV), 0);
  // The failure is set only after P1 is in place, so there is an earlier state to preserve.
  drv.fail = -ENOSPC;
  KT_EXPECT_EQ(t, attach(dev, nullptr, P2, nullptr, DRV), -ENOSPC);
  KT_EXPECT_TRUE(t, dev->xdp_state[XDP_MODE_DRV].prog == P1);
  // The attach helper took one reference and put it back on the error, so a count of 1 shows that
  // the core neither kept nor dropped it.
  KT_EXPECT_EQ(t, refs(P2), 1);
  KT_EXPECT_EQ(t, drv.last_command, (int)XDP_SETUP_PROG);
  KT_EXPECT_EQ(t, xdp_prog_id_for_mode(dev, XDP_MODE_DRV), 101u);
  KT_EXPECT_EQ(t, xdp_prog_id_for_mode(dev, XDP_MODE_SKB), 0u);
  // The driver has to work again for the next attach and also for tst_destroy, which removes both
  // programs through it.
  drv.fail = 0;
  // Offloaded mode may sit beside the native P1, unlike generic mode, which the rules table shows
  // being refused there.
  KT_ASSERT_EQ(t, attach(dev, nullptr, P2, nullptr, HW), 0);
  KT_EXPECT_EQ(t, drv.last_command, (int)XDP_SETUP_PROG_HW);
  KT_EXPECT_EQ(t, xdp_prog_id_for_mode(dev, XDP_MODE_HW), 102u);
  tst_destroy(dev);
  KT_EXPECT_EQ(t, refs(P1), 1);
  KT_EXPECT_EQ(t, refs(P2), 1);
}

// The first generic program turns the switch on and LRO and hardware GRO
// off; replacing keeps the switch; the last one going turns it off.
void generic_install(struct ktest *t) {
  struct net_device *dev = xdp_dev(false);
  KT_ASSERT_TRUE(t, dev != nullptr);
  const netdev_features_t rx = NETIF_F_RXCSUM | NETIF_F_LRO | NETIF_F_GRO_HW;
  // The features are made both changeable and requested, so that the update below can switch them
  // on.
  dev->hw_feature_mask |= rx;
  dev->requested_features |= rx;
  rtnl_lock();
  netdev_update_features(dev);
  rtnl_unlock();
  // Without this the later checks that LRO and hardware GRO are off would prove nothing.
  KT_ASSERT_TRUE(t, (dev->features & rx) == rx);
  // Later counts are compared with this starting value, so the case does not depend on it being
  // zero.
  int users = generic_xdp_users;

  KT_ASSERT_EQ(t, attach(dev, nullptr, P1, nullptr, 0), 0);  // no ndo_bpf: generic
  KT_EXPECT_TRUE(t, dev->generic_xdp_prog == P1);
  KT_EXPECT_TRUE(t, dev->xdp_state[XDP_MODE_SKB].prog == P1);
  KT_EXPECT_EQ(t, generic_xdp_users, users + 1);
  KT_EXPECT_FALSE(t, dev->features & NETIF_F_LRO);
  KT_EXPECT_FALSE(t, dev->features & NETIF_F_GRO_HW);
  // Receive checksumming stays on, which shows that only the conflicting features are cleared.
  KT_EXPECT_TRUE(t, dev->features & NETIF_F_RXCSUM);
  KT_EXPECT_EQ(t, refs(P1), 4);  // the test's, the slot's, the receive path's, the XDP dispatcher's

  KT_ASSERT_EQ(t, attach(dev, nullptr, P2, nullptr, SKB), 0);
  KT_EXPECT_TRUE(t, dev->generic_xdp_prog == P2);
  KT_EXPECT_EQ(t, generic_xdp_users, users + 1);
  // The replacement released all three references the attachment had held on P1, leaving the
  // test's.
  KT_EXPECT_EQ(t, refs(P1), 1);

  // The generic install's own refusal of other commands.
  struct netdev_bpf bad = {};
  bad.command = XDP_SETUP_PROG_HW;
  // Called directly, so the answer comes from the generic install itself and not from the mode
  // selection in front of it.
  KT_EXPECT_EQ(t, generic_xdp_install(dev, &bad), -EINVAL);

  KT_ASSERT_EQ(t, attach(dev, nullptr, nullptr, nullptr, SKB), 0);
  KT_EXPECT_TRUE(t, dev->generic_xdp_prog == nullptr);
  KT_EXPECT_EQ(t, generic_xdp_users, users);
  KT_EXPECT_EQ(t, refs(P2), 1);
  tst_destroy(dev);
}

// Descriptors: none names a program yet; a negative one detaches.
void by_descriptor(struct ktest *t) {
  struct net_device *dev = xdp_dev(false);
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, attach(dev, nullptr, P1, nullptr, SKB), 0);
  // device_change_xdp_fd is called directly and not through the attach helper, so the lock is
  // taken here.
  rtnl_lock();
  // The first number is the new program's descriptor and the second the expected one, with -1 for
  // no expectation. The failed lookup must leave P1 attached.
  KT_EXPECT_EQ(t, device_change_xdp_fd(dev, nullptr, 1000, -1, SKB), -EBADF);
  KT_EXPECT_TRUE(t, dev->generic_xdp_prog == P1);
  KT_EXPECT_EQ(t, device_change_xdp_fd(dev, nullptr, -1, -1, SKB), 0);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, dev->generic_xdp_prog == nullptr);
  KT_EXPECT_EQ(t, refs(P1), 1);
  tst_destroy(dev);
}

// The last put of a file can be deferred to task work or to the delayed list, and releasing what
// it held can go on to the workqueue. The order follows that chain, since an earlier stage may
// queue work for a later one.
void settle() {
  task_work_run_all();
  flush_delayed_fput();
  flush_workqueue(system_wq);
}

// Once this returns, the effects of the release can be checked at once.
void close_fd(int fd) {
  __close_fd(current_task->files, (unsigned int)fd);
  settle();
}

// What the link adds to its descriptor's information file.
bool shows_ifindex(struct bpf_link *link, int ifindex) {
  static char buf[64];
  // A zeroed seq_file with just a buffer and its size is enough to capture what the callback
  // prints.
  struct seq_file m = {};
  m.buf = buf;
  m.size = sizeof(buf);
  link->ops->show_fdinfo(link, &m);
  char want[32];
  snprintf(want, sizeof(want), "ifindex:\t%u\n", (unsigned int)ifindex);
  // The length is compared as well, so extra output fails too. For ifindex 0 the text is 11 bytes:
  // eight for "ifindex:", a tab, one digit and a newline.
  return m.count == strlen(want) && !memcmp(buf, want, m.count);
}

void links(struct ktest *t) {
  struct net_device *dev = xdp_dev(false);
  KT_ASSERT_TRUE(t, dev != nullptr);
  int users = generic_xdp_users;

  struct xdp_link_request req = {};
  req.target_ifindex = (u32)dev->ifindex;
  req.flags = SKB;
  struct xdp_link_request nodev = req;
  nodev.target_ifindex = 0x7ffffff0;
  // No reference is taken first, because a failed attach leaves the caller's references alone.
  KT_EXPECT_EQ(t, xdp_link_attach(&nodev, P1), -EINVAL);
  struct xdp_link_request badflags = req;
  badflags.flags = SKB | NOEXIST;
  // This extra reference is meant for the link. The refused request does not use it up, so the
  // successful attach further down can hand it over.
  bpf_prog_inc(P1);
  KT_EXPECT_EQ(t, xdp_link_attach(&badflags, P1), -EINVAL);
  // Cleanup of the abandoned link may be deferred, so the count is only meaningful after this.
  settle();
  KT_EXPECT_EQ(t, refs(P1), 2);  // the abandoned link left the caller's reference
  int fd = xdp_link_attach(&req, P1);  // that reference moves to the link
  KT_ASSERT_GE(t, fd, 0);
  KT_EXPECT_TRUE(t, dev->xdp_state[XDP_MODE_SKB].link != nullptr);
  // A mode is held either by a directly attached program or by a link, so prog stays null while
  // the link's program runs. The id lookup below still finds 101 through the link.
  KT_EXPECT_TRUE(t, dev->xdp_state[XDP_MODE_SKB].prog == nullptr);
  KT_EXPECT_TRUE(t, dev->generic_xdp_prog == P1);
  KT_EXPECT_EQ(t, xdp_prog_id_for_mode(dev, XDP_MODE_SKB), 101u);
  KT_EXPECT_EQ(t, generic_xdp_users, users + 1);

  // The link owns the mode: direct attaches and a second link are refused.
  struct netlink_extended_ack ack = {};
  KT_EXPECT_EQ(t, attach(dev, &ack, P2, nullptr, SKB), -EBUSY);
  KT_EXPECT_STREQ(t, ack.msg, "Can't replace active BPF XDP link");
  // Unlike the attach helper, xdp_link_attach does not put the reference on failure, so the test
  // takes it and drops it itself.
  bpf_prog_inc(P2);
  KT_EXPECT_EQ(t, xdp_link_attach(&req, P2), -EBUSY);
  settle();
  bpf_prog_put(P2);

  // This takes a reference of its own, which must be dropped before close_fd, or closing the
  // descriptor would not release the link.
  struct bpf_link *link = bpf_link_by_fd(fd);
  KT_ASSERT_TRUE(t, !IS_ERR(link));
  // It is created with type 1 in place of the XDP default, which gives update_prog a mismatch to
  // refuse.
  struct bpf_prog *other = new_prog(105, 1);
  KT_ASSERT_TRUE(t, other != nullptr);
  // The last argument is the program expected in the link. The link holds P1, so expecting P2
  // fails.
  KT_EXPECT_EQ(t, link->ops->update_prog(link, P2, P2), -EPERM);
  KT_EXPECT_EQ(t, link->ops->update_prog(link, other, nullptr), -EINVAL);
  // A successful update takes over this reference and drops the link's reference to P1.
  bpf_prog_inc(P2);
  KT_EXPECT_EQ(t, link->ops->update_prog(link, P2, P1), 0);
  KT_EXPECT_TRUE(t, dev->generic_xdp_prog == P2);
  KT_EXPECT_TRUE(t, link->prog == P2);
  KT_EXPECT_EQ(t, refs(P1), 1);
  // The reference is handed over even when the program is unchanged, so the update has to drop it:
  // a leak would make the count 5 instead of 4.
  bpf_prog_inc(P2);
  KT_EXPECT_EQ(t, link->ops->update_prog(link, P2, nullptr), 0);  // the same program: nothing changes
  KT_EXPECT_EQ(t, refs(P2), 4);  // the test's, the link's, the receive path's, the XDP dispatcher's
  u32 ifindex = 0;
  KT_EXPECT_EQ(t, link->ops->fill_link_info(link, &ifindex), 0);
  KT_EXPECT_EQ(t, ifindex, (u32)dev->ifindex);
  KT_EXPECT_TRUE(t, shows_ifindex(link, dev->ifindex));
  bpf_link_drop(link);

  // Closing the last descriptor releases the attachment.
  close_fd(fd);
  KT_EXPECT_TRUE(t, dev->xdp_state[XDP_MODE_SKB].link == nullptr);
  KT_EXPECT_TRUE(t, dev->generic_xdp_prog == nullptr);
  KT_EXPECT_EQ(t, generic_xdp_users, users);
  KT_EXPECT_EQ(t, refs(P2), 1);

  // A link outlives its device: the device is taken from it, and updating
  // it is refused.
  bpf_prog_inc(P1);
  // This succeeds only because closing the first link freed the generic mode again.
  fd = xdp_link_attach(&req, P1);
  KT_ASSERT_GE(t, fd, 0);
  link = bpf_link_by_fd(fd);
  KT_ASSERT_TRUE(t, !IS_ERR(link));
  // The link is still open here, through both the descriptor and the reference just taken, so
  // unregistration has to detach it from the device.
  tst_destroy(dev);
  KT_EXPECT_EQ(t, generic_xdp_users, users);
  bpf_prog_inc(P2);
  KT_EXPECT_EQ(t, link->ops->update_prog(link, P2, nullptr), -ENOLINK);
  bpf_prog_put(P2);
  // The non-zero preset shows that the 0 read back was written by the callback and not left over.
  ifindex = 7;
  link->ops->fill_link_info(link, &ifindex);
  KT_EXPECT_EQ(t, ifindex, 0u);
  KT_EXPECT_TRUE(t, shows_ifindex(link, 0));
  bpf_link_drop(link);
  close_fd(fd);
  // The link kept its program after losing the device; that reference goes only with the close
  // above.
  KT_EXPECT_EQ(t, refs(P1), 1);
  bpf_prog_put(other);
}

// ---- routing netlink ------------------------------------------------------------------------------------

constexpr u16 RTM_NEWLINK = 16, RTM_GETLINK = 18, RTM_SETLINK = 19;
constexpr u16 IFLA_XDP = 43;

// The caller owns the socket and must release it. Replies to its requests arrive on the given
// port.
struct socket *rt_client(u32 port) {
  struct socket *s;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) return nullptr;
  // The last field joins no multicast groups, so link notifications caused by the attaches do not
  // land between a request and its reply.
  struct sockaddr_netlink a = {AF_NETLINK, 0, port, 0};
  if (kernel_bind(s, (struct sockaddr *)&a, sizeof(a))) {
    sock_release(s);
    return nullptr;
  }
  return s;
}

// Without a queued message this returns an error instead of blocking, so a missing reply fails the
// test rather than hanging it.
int recv_one(struct socket *s, void *buf, size_t len) {
  struct sockaddr_storage name = {};
  struct sock_msg msg = {};
  msg.name = &name;
  struct kvec v = {buf, len};
  return kernel_recvmsg(s, &msg, &v, 1, len, MSG_DONTWAIT);
}

// A link request on one device, with an XDP nest of the given attributes.
struct xdp_request {
  // Nothing checks this bound. The largest request here adds 20 bytes after the headers: 4 for the
  // nest and 8 for each of two attributes.
  u8 buf[128] __aligned(4);
  u32 len;
  u32 nest_at;
  // Writing starts behind both headers. Only set requests ask for an acknowledgement, since a get
  // is already answered by its link message and a second message would stay queued.
  xdp_request(u16 type, int ifindex) : buf{}, len(nlmsg_total_size(sizeof(struct ifinfo_header))), nest_at(0) {
    auto *nlh = (struct nlmsg_header *)buf;
    nlh->type = type;
    nlh->flags = (u16)(NLM_F_REQUEST | (type == RTM_SETLINK ? NLM_F_ACK : 0));
    nlh->seq = 7;
    ((struct ifinfo_header *)nlmsg_data(nlh))->index = ifindex;
  }
  // The attribute's own length leaves out the padding while len includes it: one byte of data
  // gives a->len 5 and moves len by 8.
  void attr(u16 type, const void *data, int n) {
    auto *a = (struct nlattr *)(buf + len);
    a->type = type;
    a->len = (u16)nla_attr_size(n);
    memcpy(a + 1, data, (size_t)n);
    len += (u32)nla_total_size(n);
  }
  void open_nest() {
    nest_at = len;
    attr(IFLA_XDP | NLA_F_NESTED, nullptr, 0);
  }
  // The nest's length is known only now. With two four-byte attributes inside it is 4 + 8 + 8 =
  // 20.
  void close_nest() { ((struct nlattr *)(buf + nest_at))->len = (u16)(len - nest_at); }
  // The total length is filled in here because each attribute added before has moved it.
  // Destination port 0 is the kernel.
  int send(struct socket *s) {
    ((struct nlmsg_header *)buf)->len = len;
    struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
    struct sock_msg msg = {};
    msg.name = &a;
    msg.namelen = sizeof(a);
    struct kvec v = {buf, len};
    return kernel_sendmsg(s, &msg, &v, 1, len);
  }
};

// The device's XDP nest as a get request reports it: attribute values by
// type (0 when absent).
struct xdp_report {
  bool found;
  // Indexed directly by attribute type 1 to 8, so entry 0 stays unused.
  u32 val[9];
  bool has[9];
};
// Any failure on the way, from sending to parsing, returns with found false, so callers check that
// before trusting zeros.
xdp_report get_xdp(struct socket *s, int ifindex) {
  xdp_report r = {};
  xdp_request q(RTM_GETLINK, ifindex);
  if (q.send(s) < 0) return r;
  // The parsed attributes point into this buffer, and their values are copied out before the next
  // call overwrites it.
  static u8 in[4096] __aligned(4);
  int n = recv_one(s, in, sizeof(in));
  auto *nlh = (struct nlmsg_header *)in;
  if (n <= 0 || nlh->type != RTM_NEWLINK) return r;
  // The parser takes the highest type, not the count, so the table needs one entry more than the
  // 55 passed; the same holds for the nest's 9 and 8.
  struct nlattr *tb[56];
  if (nlmsg_parse_deprecated(nlh, sizeof(struct ifinfo_header), tb, 55, nullptr, nullptr) || !tb[IFLA_XDP]) return r;
  struct nlattr *x[9];
  if (nla_parse_nested_deprecated(x, 8, tb[IFLA_XDP], nullptr, nullptr)) return r;
  r.found = true;
  for (int i = 1; i <= 8; i++) {
    if (!x[i]) continue;
    r.has[i] = true;
    // Attribute 2 carries a single byte. Reading it as four would take in the padding behind it.
    r.val[i] = i == 2 ? *(u8 *)nla_data(x[i]) : *(u32 *)nla_data(x[i]);
  }
  return r;
}

// Zero is a successful acknowledgement. The -1000 for a missing or different message cannot be
// confused with it or with the errors the rows expect.
int ack_error(struct socket *s) {
  static u8 in[1024] __aligned(4);
  int n = recv_one(s, in, sizeof(in));
  auto *nlh = (struct nlmsg_header *)in;
  if (n <= 0 || nlh->type != NLMSG_ERROR) return -1000;
  return *(const int *)nlmsg_data(nlh);
}

// The attachment as link messages show it, and set requests' checks.
void link_messages(struct ktest *t) {
  drv = {};
  struct net_device *dev = xdp_dev(true);
  struct socket *s = rt_client(9411);
  KT_ASSERT_TRUE(t, dev && s);
  xdp_report r = get_xdp(s, dev->ifindex);
  KT_ASSERT_TRUE(t, r.found);
  KT_EXPECT_EQ(t, r.val[2], 0u);  // none
  KT_EXPECT_FALSE(t, r.has[4]);

  KT_ASSERT_EQ(t, attach(dev, nullptr, P1, nullptr, SKB), 0);
  r = get_xdp(s, dev->ifindex);
  KT_EXPECT_EQ(t, r.val[2], 2u);  // generic
  KT_EXPECT_EQ(t, r.val[4], 101u);
  KT_EXPECT_EQ(t, r.val[6], 101u);
  KT_EXPECT_FALSE(t, r.has[5] || r.has[7]);

  KT_ASSERT_EQ(t, attach(dev, nullptr, P2, nullptr, HW), 0);
  r = get_xdp(s, dev->ifindex);
  KT_EXPECT_EQ(t, r.val[2], 4u);  // several
  // With two modes in use no single id can stand for the device, so attribute 4 is absent and the
  // ids appear per mode, 6 for generic and 7 for offloaded.
  KT_EXPECT_FALSE(t, r.has[4]);
  KT_EXPECT_EQ(t, r.val[6], 101u);
  KT_EXPECT_EQ(t, r.val[7], 102u);

  // Set requests: reported-only attributes, bad flags, a replace without
  // the expected descriptor; then a detach of the generic program.
  const s32 no_fd = -1;
  const u32 zero = 0;
  // Attribute 3 carries the flags, and with_fd adds attribute 1 with descriptor -1, a detach. Only
  // the last row is accepted, so the earlier ones must leave the generic program alone.
  struct {
    u16 type;
    u32 value;
    bool with_fd;
    int err;
  } rows[] = {
      {2, 0, false, -EINVAL},
      {4, 101, false, -EINVAL},
      {3, 0x20, true, -EINVAL},
      {3, SKB | DRV, true, -EINVAL},
      {3, SKB | REPLACE, true, -EINVAL},
      {3, SKB, true, 0},
  };
  for (const auto &row : rows) {
    xdp_request q(RTM_SETLINK, dev->ifindex);
    q.open_nest();
    if (row.type == 2)
      q.attr(row.type, &zero, 1);
    else
      q.attr(row.type, &row.value, 4);
    if (row.with_fd) q.attr(1, &no_fd, 4);
    q.close_nest();
    KT_ASSERT_GE(t, q.send(s), 0);
    // Reading one acknowledgement per request keeps the queue in step for the next row and for the
    // final get.
    KT_EXPECT_EQ(t, ack_error(s), row.err);
  }
  KT_EXPECT_TRUE(t, dev->generic_xdp_prog == nullptr);
  KT_EXPECT_EQ(t, refs(P1), 1);
  // With the generic program gone a single mode remains, so attribute 4 is back and now names the
  // offloaded program.
  r = get_xdp(s, dev->ifindex);
  KT_EXPECT_EQ(t, r.val[2], 3u);  // offloaded alone
  KT_EXPECT_EQ(t, r.val[4], 102u);
  sock_release(s);
  tst_destroy(dev);
  KT_EXPECT_EQ(t, refs(P2), 1);
}

const struct ktest_case cases[] = {
    KTEST_CASE(attach_rules),
    KTEST_CASE(driver_refuses),
    KTEST_CASE(generic_install),
    KTEST_CASE(by_descriptor),
    KTEST_CASE(links),
    KTEST_CASE(link_messages),
};

}  // namespace

KTEST_SUITE_SETUP(dev_xdp, cases, setup, teardown);
