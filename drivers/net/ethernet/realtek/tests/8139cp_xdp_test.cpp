// XDP on the RTL-8139C+ (QEMU's rtl8139): the driver has no native XDP, so
// a native or offloaded attach is refused with its message, while the
// unset mode falls back to generic XDP in the core.
#include "net/dev_xdp.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/ktest.h"

namespace {

void t_native_refused(struct ktest *t) {
  struct net_device *dev = dev_get_by_name(&init_net, "eth0");
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(1), 0);
  KT_ASSERT_TRUE(t, prog != nullptr);
  prog->type = BPF_PROG_TYPE_XDP;
  const u32 refused[] = {XDP_FLAGS_DRV_MODE, XDP_FLAGS_HW_MODE};
  rtnl_lock();
  for (u32 flags : refused) {
    struct netlink_extended_ack ack = {};
    KT_EXPECT_EQ(t, device_xdp_attach(dev, &ack, nullptr, prog, nullptr, flags), -EOPNOTSUPP);
    KT_EXPECT_STREQ(t, ack.msg, "Underlying driver does not support XDP in native mode");
  }
  // The unset mode is generic here; the device's slot takes the reference.
  bpf_prog_inc(prog);
  KT_EXPECT_EQ(t, device_xdp_attach(dev, nullptr, nullptr, prog, nullptr, 0), 0);
  KT_EXPECT_TRUE(t, dev->generic_xdp_prog == prog);
  KT_EXPECT_EQ(t, device_xdp_attach(dev, nullptr, nullptr, nullptr, nullptr, 0), 0);
  KT_EXPECT_TRUE(t, dev->generic_xdp_prog == nullptr);
  rtnl_unlock();
  KT_EXPECT_EQ(t, (long)atomic64_read(&prog->aux->refs), 1);
  bpf_prog_put(prog);
  dev_put(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_native_refused),
};

}  // namespace

KTEST_SUITE_CONFIGURED(rtl8139cp_xdp, cases);
KTEST_CONFIG(rtl8139cp_xdp, "slirp", "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0", "");
