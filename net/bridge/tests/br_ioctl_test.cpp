// The legacy bridge ioctls against real user pages: the socket-level
// version, bridge list limits, create and delete by name; the device's
// attach and detach, information records, port list sizes, port settings
// with missing port numbers, spanning-tree switch and the forwarding
// database records; and the commands refused without network
// administration rights.
#include "br_fixture.h"
#include "net/dev_ioctl.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/string.h"

namespace {

using br_test::rig;

// This address fits in 32 bits, so the casts of w.user(...) to u32 below lose nothing when user
// pointers are passed inside command blocks.
constexpr unsigned long UBASE = 0x37000000;

// Writes a block of three 32-bit words, command number first, at offset 0 of the window and hands
// its address to the ioctl. Bytes 0 to 11 are overwritten on each call, so names and result
// buffers must lie higher; the cases start them at offset 64.
int nodev(unsigned int cmd, const ktest_user_window &w, u32 a0, u32 a1, u32 a2) {
  w.obj<u32>(0) = a0;
  w.obj<u32>(4) = a1;
  w.obj<u32>(8) = a2;
  return br_ioctl_nodev(&init_net, cmd, (void __user *)w.user(0));
}

// A device-private command: the block at offset 0, its pointer in the request.
int priv(struct net_device *dev, const ktest_user_window &w, u32 a0, u32 a1, u32 a2, u32 a3) {
  // The four words cover bytes 0 to 15, so a result buffer at offset 64 does not overlap the
  // block.
  w.obj<u32>(0) = a0;
  w.obj<u32>(4) = a1;
  w.obj<u32>(8) = a2;
  w.obj<u32>(12) = a3;
  struct ifreq_record ifr = {};
  // The request carries a 32-bit user pointer in its first four data bytes; the rest of the record
  // stays zero.
  u32 uptr = (u32)w.user(0);
  memcpy(ifr.data, &uptr, 4);
  // The device ioctl is called with the rtnl lock held here and in attach, while nodev calls the
  // socket-level one without it.
  rtnl_lock();
  int ret = br_device_ioctl(dev, &ifr, 0x89f0);
  rtnl_unlock();
  return ret;
}

// Serves attach (0x89a2) and detach (0x89a3) alike. The interface index travels by value in the
// request, so no user memory is involved.
int attach(struct net_device *dev, int cmd, int ifindex) {
  struct ifreq_record ifr = {};
  memcpy(ifr.data, &ifindex, 4);
  rtnl_lock();
  int ret = br_device_ioctl(dev, &ifr, cmd);
  rtnl_unlock();
  return ret;
}

void t_socket_level(struct ktest *t) {
  ktest_user_window w(t, UBASE, 2);
  if (!w) return;
  // The version reads nothing but its block: argument 1 points nowhere.
  KT_EXPECT_EQ(t, nodev(0x8940, w, 0, 0x1000, 0), 1);
  // Command 4 is unknown to the block form, and the next line sends an unknown ioctl number; both
  // give -EOPNOTSUPP. An unmapped block address gives -EFAULT instead.
  KT_EXPECT_EQ(t, nodev(0x8941, w, 4, 0, 0), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, br_ioctl_nodev(&init_net, 0x8942, (void __user *)w.user(0)), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, br_ioctl_nodev(&init_net, 0x8940, (void __user *)0x1000), -EFAULT);

  // Create by name (the last byte is forced to 0), list, delete.
  memset(&w.obj<char>(64), 'x', 16);
  // Six bytes include the terminator, so ten of the 16 x bytes remain behind it. The name must
  // still end at "brio1", and the last x is the byte that gets forced to 0.
  memcpy(&w.obj<char>(64), "brio1", 6);
  KT_ASSERT_EQ(t, br_ioctl_nodev(&init_net, 0x89a0, (void __user *)w.user(64)), 0);
  // These are 16 bytes: five letters, a zero and ten z, with no zero at the end. The lookup of
  // "brio2" below proves that the bytes after the first zero are ignored.
  memcpy(&w.obj<char>(96), "brio2\0zzzzzzzzzz", 16);
  KT_ASSERT_EQ(t, nodev(0x8941, w, 2, (u32)w.user(96), 0), 0);
  rtnl_lock();
  struct net_device *b1 = __dev_get_by_name(&init_net, "brio1");
  struct net_device *b2 = __dev_get_by_name(&init_net, "brio2");
  rtnl_unlock();
  KT_ASSERT_TRUE(t, b1 && b2);
  // The third word is the room in entries, not bytes: 0 entries gives 0, 2048 is over the limit
  // and gives -ENOMEM, and 64 returns the number of indices stored.
  KT_EXPECT_EQ(t, nodev(0x8940, w, 1, (u32)w.user(512), 0), 0);
  KT_EXPECT_EQ(t, nodev(0x8940, w, 1, (u32)w.user(512), 2048), -ENOMEM);
  int n = nodev(0x8940, w, 1, (u32)w.user(512), 64);
  // The namespace may hold other bridges, so the count is a lower bound and the two new ones are
  // searched for by index.
  KT_EXPECT_GE(t, n, 2);
  bool seen1 = false, seen2 = false;
  for (int i = 0; i < n && i < 64; i++) {
    int idx = w.obj<int>(512 + 4 * (unsigned long)i);
    seen1 |= idx == b1->ifindex;
    seen2 |= idx == b2->ifindex;
  }
  KT_EXPECT_TRUE(t, seen1 && seen2);
  // At most argument 2 entries.
  w.obj<int>(512 + 4) = -7;
  // Two bridges exist, so a list that ignored the limit of 1 would replace the -7 put in the
  // second slot.
  KT_EXPECT_EQ(t, nodev(0x8940, w, 1, (u32)w.user(512), 1), 1);
  KT_EXPECT_EQ(t, w.obj<int>(512 + 4), -7);

  // The name at offset 96 is still intact because the lists were written from offset 512 up.
  // Command 3 removes the bridge that command 2 made, and 0x89a1 the one that 0x89a0 made.
  KT_EXPECT_EQ(t, nodev(0x8941, w, 3, (u32)w.user(96), 0), 0);
  KT_EXPECT_EQ(t, br_ioctl_nodev(&init_net, 0x89a1, (void __user *)w.user(64)), 0);
  rtnl_lock();
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "brio1") == nullptr);
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "brio2") == nullptr);
  rtnl_unlock();

  // A bridge the ioctl made is of the "bridge" kind: "ip link del" (routing
  // netlink's delete of a link of a kind) removes it.
  memcpy(&w.obj<char>(128), "brio5", 6);
  KT_ASSERT_EQ(t, br_ioctl_nodev(&init_net, 0x89a0, (void __user *)w.user(128)), 0);
  rtnl_lock();
  struct net_device *b5 = __dev_get_by_name(&init_net, "brio5");
  KT_EXPECT_TRUE(t, b5 && b5->link_kind && !strcmp(b5->link_kind->kind, "bridge"));
  int del = b5 ? rtnl_delete_link(b5) : -ENODEV;
  // If the netlink delete fails, the bridge is removed by name so that it does not outlive the
  // case; the failure itself is still reported by the next check.
  if (del && b5) br_bridge_delete_by_name(&init_net, "brio5");
  KT_EXPECT_EQ(t, del, 0);
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "brio5") == nullptr);
  rtnl_unlock();
}

void t_device_commands(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brio3", 1, true));
  ktest_user_window w(t, UBASE, 2);
  if (!w) {
    br_test::rig_destroy(&r);
    return;
  }
  // This device is not part of the rig, so the case has to destroy it itself at the end.
  struct net_device *extra = dev_test::tst_create();
  KT_ASSERT_TRUE(t, extra != nullptr);
  dev_test::tst_open(extra);
  KT_EXPECT_EQ(t, attach(r.br_dev, 0x89a2, extra->ifindex), 0);
  KT_EXPECT_TRUE(t, br_port_of(extra) != nullptr);
  KT_EXPECT_EQ(t, attach(r.br_dev, 0x89a2, 0x7ffffff0), -EINVAL);
  KT_EXPECT_EQ(t, attach(r.br_dev, 0x89a4, extra->ifindex), -EOPNOTSUPP);

  // The port list: entry i holds the ifindex of port number i.
  struct br_port *p0 = br_test::rig_port(&r, 0), *p1 = br_port_of(extra);
  // The fill pattern tells written words from untouched ones in the checks that follow.
  memset(&w.obj<u8>(1024), 0xee, 4096 - 1024);
  // A size of 0 stands for 256 entries, which fill offsets 1024 to 2047.
  KT_EXPECT_EQ(t, priv(r.br_dev, w, 7, (u32)w.user(1024), 0, 0), 256);
  KT_EXPECT_EQ(t, w.obj<int>(1024 + 4ul * p0->port_no), r.port_dev[0]->ifindex);
  KT_EXPECT_EQ(t, w.obj<int>(1024 + 4ul * p1->port_no), extra->ifindex);
  // No port has number 0, and its slot reads 0 instead of the fill pattern: empty slots are
  // cleared, not skipped.
  KT_EXPECT_EQ(t, w.obj<int>(1024), 0);
  // Offset 2048 is the first word after the 256 entries and must keep the pattern.
  KT_EXPECT_EQ(t, w.obj<u32>(1024 + 4 * 256), 0xeeeeeeeeu);
  // The size is taken as signed, so all ones means -1 and is refused; an explicit 3 is returned as
  // the count.
  KT_EXPECT_EQ(t, priv(r.br_dev, w, 7, (u32)w.user(1024), (u32)-1, 0), -EINVAL);
  KT_EXPECT_EQ(t, priv(r.br_dev, w, 7, (u32)w.user(1024), 3, 0), 3);

  // Port settings: a missing port number is refused.
  KT_EXPECT_EQ(t, priv(r.br_dev, w, 16, 99, 3, 0), -EINVAL);
  KT_EXPECT_EQ(t, priv(r.br_dev, w, 17, 99, 10, 0), -EINVAL);
  // The same two commands with an existing port number succeed and change the port directly. The
  // cost of 33 set here is read back from the port record below.
  KT_EXPECT_EQ(t, priv(r.br_dev, w, 16, p0->port_no, 3, 0), 0);
  KT_EXPECT_EQ(t, p0->priority, 3);
  KT_EXPECT_EQ(t, priv(r.br_dev, w, 17, p0->port_no, 33, 0), 0);
  KT_EXPECT_EQ(t, p0->path_cost, 33u);
  // The port record of port 1.
  KT_EXPECT_EQ(t, priv(r.br_dev, w, 13, (u32)w.user(64), p0->port_no, 0), 0);
  KT_EXPECT_EQ(t, w.obj<u16>(64 + 16), p0->port_id);
  KT_EXPECT_EQ(t, w.obj<u32>(64 + 20), 33u);
  KT_EXPECT_EQ(t, w.obj<u8>(64 + 28), p0->state);
  KT_EXPECT_EQ(t, priv(r.br_dev, w, 13, (u32)w.user(64), 99, 0), -EINVAL);

  // Bridge settings and the information record.
  KT_EXPECT_EQ(t, priv(r.br_dev, w, 8, 400, 0, 0), 0);
  KT_EXPECT_EQ(t, priv(r.br_dev, w, 11, 1000, 0, 0), 0);
  KT_EXPECT_EQ(t, priv(r.br_dev, w, 15, 0x11234, 0, 0), 0);
  KT_EXPECT_EQ(t, priv(r.br_dev, w, 9, 5, 0, 0), -ERANGE);
  KT_EXPECT_EQ(t, priv(r.br_dev, w, 6, (u32)w.user(128), 0, 0), 0);
  // Of 0x11234 the low 16 bits are kept, 0x1234, stored high byte first: 0x12 at offset 8 and 0x34
  // at offset 9.
  KT_EXPECT_EQ(t, w.obj<u8>(128 + 8), 0x12);
  KT_EXPECT_EQ(t, w.obj<u8>(128 + 9), 0x34);
  KT_EXPECT_EQ(t, w.obj<u32>(128 + 40), 400u);
  KT_EXPECT_EQ(t, w.obj<u32>(128 + 48), 1000u);
  KT_EXPECT_EQ(t, w.obj<u8>(128 + 47), 0);
  // User-space spanning tree counts as on.
  r.br->stp_enabled = BR_USER_STP;
  KT_EXPECT_EQ(t, priv(r.br_dev, w, 6, (u32)w.user(128), 0, 0), 0);
  KT_EXPECT_EQ(t, w.obj<u8>(128 + 47), 1);
  // Spanning tree is put back to off by hand, so that command 14 has a real change to make.
  r.br->stp_enabled = BR_NO_STP;
  KT_EXPECT_EQ(t, priv(r.br_dev, w, 14, 1, 0, 0), 0);
  // Which of the on modes gets chosen is left open; the check requires just that it is no longer
  // off.
  KT_EXPECT_NE(t, r.br->stp_enabled, BR_NO_STP);
  KT_EXPECT_EQ(t, priv(r.br_dev, w, 14, 0, 0, 0), 0);
  KT_EXPECT_EQ(t, r.br->stp_enabled, BR_NO_STP);

  // Forwarding-database records: the two local addresses of the ports at least.
  int n = priv(r.br_dev, w, 18, (u32)w.user(1024), 300, 0);
  KT_EXPECT_GE(t, n, 2);
  // The last argument is the number of records to skip. Skipping the n found before leaves
  // nothing, so the answer is 0, which is how a reader sees the end.
  KT_EXPECT_EQ(t, priv(r.br_dev, w, 18, (u32)w.user(1024), 300, (u32)n), 0);
  KT_EXPECT_EQ(t, priv(r.br_dev, w, 12, 0, 0, 0), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, priv(r.br_dev, w, 6, 0x1000, 0, 0), -EFAULT);

  KT_EXPECT_EQ(t, priv(r.br_dev, w, 5, (u32)extra->ifindex, 0, 0), 0);
  KT_EXPECT_TRUE(t, br_port_of(extra) == nullptr);
  // Command 5 has just detached the device, so it is attached again to give 0x89a3 something to
  // detach.
  KT_EXPECT_EQ(t, attach(r.br_dev, 0x89a2, extra->ifindex), 0);
  KT_EXPECT_EQ(t, attach(r.br_dev, 0x89a3, extra->ifindex), 0);
  KT_EXPECT_TRUE(t, br_port_of(extra) == nullptr);
  br_test::rig_destroy(&r);
  dev_test::tst_destroy(extra);
}

// Without network administration rights: every command that changes a
// bridge is refused with -EPERM and leaves it as it was; the reading
// commands still answer.
void t_unprivileged(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brio4", 1, true));
  ktest_user_window w(t, UBASE, 2);
  if (!w) {
    br_test::rig_destroy(&r);
    return;
  }
  struct br_port *p0 = br_test::rig_port(&r, 0);
  struct net_device *extra = dev_test::tst_create();
  KT_ASSERT_TRUE(t, extra != nullptr);
  memcpy(&w.obj<char>(64), "brio6", 6);
  // Snapshots of the settings that the refused commands aim at, compared again at the end.
  unsigned long fd0 = r.br->cfg_forward_delay, age0 = r.br->ageing_time;
  u8 prio0 = r.br->bridge_id.prio[0];
  u32 cost0 = p0->path_cost;
  struct cred *plain = prepare_creds();
  KT_ASSERT_TRUE(t, plain != nullptr);
  // The copy loses this one effective capability and keeps the others, so a refusal can be put
  // down to it alone.
  plain->caps_effective &= ~cap_bit(CAP_NET_ADMIN);
  // From here to revert_creds the task runs with the reduced credentials. An early return in
  // between would leave them in force.
  const struct cred *old = override_creds(plain);
  struct row {
    u32 cmd, a1, a2;
    int want;  // 1: a non-negative answer
  };
  // The rows for commands 5, 16 and 17 name the rig's real port, so -EPERM cannot be confused with
  // the -EINVAL of a missing port.
  const row rows[] = {
      {4, (u32)extra->ifindex, 0, -EPERM}, {5, (u32)r.port_dev[0]->ifindex, 0, -EPERM},
      {8, 400, 0, -EPERM},                 {9, 100, 0, -EPERM},
      {10, 1000, 0, -EPERM},               {11, 100, 0, -EPERM},
      {14, 1, 0, -EPERM},                  {15, 0x1000, 0, -EPERM},
      {16, p0->port_no, 3, -EPERM},        {17, p0->port_no, 77, -EPERM},
      {6, (u32)w.user(128), 0, 1},         {7, (u32)w.user(1024), 4, 1},
      {13, (u32)w.user(128), p0->port_no, 1}, {18, (u32)w.user(1024), 8, 1},
  };
  for (const row &c : rows) {
    int ret = priv(r.br_dev, w, c.cmd, c.a1, c.a2, 0);
    bool ok = c.want == 1 ? ret >= 0 : ret == c.want;
    if (!KT_EXPECT_TRUE(t, ok)) KT_FAIL(t, "command %u gave %d", c.cmd, ret);
  }
  int add_if = attach(r.br_dev, 0x89a2, extra->ifindex);
  int del_if = attach(r.br_dev, 0x89a3, r.port_dev[0]->ifindex);
  int add_br = br_ioctl_nodev(&init_net, 0x89a0, (void __user *)w.user(64));
  int add_br2 = nodev(0x8941, w, 2, (u32)w.user(64), 0);
  // The deletes aim at the rig's own bridge, which exists, while the creates above used the unused
  // name "brio6". Without the rights check these calls would have had something to do.
  memcpy(&w.obj<char>(64), "brio4", 6);
  int del_br = nodev(0x8941, w, 3, (u32)w.user(64), 0);
  int del_br2 = br_ioctl_nodev(&init_net, 0x89a1, (void __user *)w.user(64));
  int version = nodev(0x8940, w, 0, 0, 0);
  revert_creds(old);
  cred_put(plain);
  KT_EXPECT_EQ(t, add_if, -EPERM);
  KT_EXPECT_EQ(t, del_if, -EPERM);
  KT_EXPECT_EQ(t, add_br, -EPERM);
  KT_EXPECT_EQ(t, add_br2, -EPERM);
  KT_EXPECT_EQ(t, del_br, -EPERM);
  KT_EXPECT_EQ(t, del_br2, -EPERM);
  KT_EXPECT_EQ(t, version, 1);
  KT_EXPECT_TRUE(t, br_port_of(extra) == nullptr);
  KT_EXPECT_TRUE(t, br_port_of(r.port_dev[0]) == p0);
  KT_EXPECT_EQ(t, r.br->cfg_forward_delay, fd0);
  KT_EXPECT_EQ(t, r.br->ageing_time, age0);
  KT_EXPECT_EQ(t, r.br->bridge_id.prio[0], prio0);
  KT_EXPECT_EQ(t, r.br->stp_enabled, BR_NO_STP);
  KT_EXPECT_EQ(t, p0->path_cost, cost0);
  rtnl_lock();
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "brio6") == nullptr);
  rtnl_unlock();
  br_test::rig_destroy(&r);
  dev_test::tst_destroy(extra);
}

const struct ktest_case cases[] = {KTEST_CASE(t_socket_level), KTEST_CASE(t_device_commands),
                                   KTEST_CASE(t_unprivileged)};

} // namespace

KTEST_SUITE(br_ioctl, cases);
