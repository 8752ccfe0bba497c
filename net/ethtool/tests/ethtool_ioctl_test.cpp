// The ethtool ioctl against a test device whose ethtool operations keep
// their state in a small record: the caller's right, link settings, driver
// information, EEPROM pieces, features, channels and rings, string sets,
// identify, flow classification rules, the RSS table and configuration,
// per-queue coalescing, and the bounds put on user-given lengths.
#include "../netlink.h"
#include "net/dev_ioctl.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/phy.h"
#include "net/rtnetlink.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/mutex.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "net/socket.h"
#include "nolvo/string.h"

namespace {

constexpr unsigned long UBASE = 0x28000000;
constexpr unsigned int UPAGES = 4;
constexpr u32 INDIR = 16, KEY = 8, RULES = 8, QUEUES = 8, EEPROM_LEN = 12000;

// What the test driver holds and what it was asked.
struct fake_state {
  unsigned int begin_calls, complete_calls, ksettings_calls;
  int begin_result;
  struct link_settings_record link;
  struct link_settings_record last_set;
  u32 indir[INDIR];
  u8 key[KEY];
  u8 hfunc;
  u64 rings;
  u32 ctx_seen, ctx_hfunc;
  bool ctx_del, ctx_had_indir;
  u64 hash_fields;
  bool rule_used[RULES];
  struct flow_spec_record rule[RULES];
  u32 lie_rule_cnt;  // when set, the rule list claims this many
  struct coalesce_record queue[QUEUES];
  unsigned int queue_sets;
  struct channels_record ch;
  unsigned int set_channels_calls;
  u8 eeprom[EEPROM_LEN];
  struct {
    u32 offset, len;
  } ee_calls[8];
  unsigned int n_ee_calls;
  int sset_test, sset_stats;
  u32 regs_lie;  // when set, get_regs claims this length
  unsigned int id_steps;
  int id_nested;  // answer of an identify started while one runs
  int id_fail_at;
  int id_last_state;
  bool testing_seen;
  bool id_self_blink;  // the device blinks by itself
} fs;

struct ktest_user_window *uw;
struct net_device *tdev;

// ---- the test driver ----

int f_begin(struct net_device *) {
  fs.begin_calls++;
  return fs.begin_result;
}
void f_complete(struct net_device *) { fs.complete_calls++; }
int f_get_ks(struct net_device *, struct link_settings_record *s) {
  fs.ksettings_calls++;
  *s = fs.link;
  return 0;
}
int f_set_ks(struct net_device *, const struct link_settings_record *s) {
  fs.last_set = *s;
  return 0;
}
void f_drvinfo(struct net_device *, struct driver_info_record *info) { strscpy(info->driver, "fake", 32); }
int f_sset_count(struct net_device *, int sset) {
  if (sset == ETH_SS_TEST) return fs.sset_test;
  if (sset == ETH_SS_STATS) return fs.sset_stats;
  return -EOPNOTSUPP;
}
void f_strings(struct net_device *, u32 sset, u8 *buf) {
  int n = sset == ETH_SS_STATS ? fs.sset_stats : fs.sset_test;
  for (int i = 0; i < n; i++) buf[i * ETH_GSTRING_LEN] = (u8)('a' + i);
}
void f_stats(struct net_device *, struct stats_record *, u64 *v) {
  for (int i = 0; i < fs.sset_stats; i++) v[i] = 100 + (u64)i;
}
void f_self_test(struct net_device *dev, struct test_record *test, u64 *r) {
  fs.testing_seen = netif_testing(dev);
  for (u32 i = 0; i < test->len; i++) r[i] = i + 1;
  test->flags = 1;
  test->len = 1000;  // a lying driver
}
int f_regs_len(struct net_device *) { return 64; }
void f_regs(struct net_device *, struct regs_record *regs, void *p) {
  regs->version = 7;
  memset(p, 0xab, 64);
  if (fs.regs_lie) regs->len = fs.regs_lie;
}
int f_eeprom_len(struct net_device *) { return EEPROM_LEN; }
void log_ee(const struct eeprom_record *ee) {
  if (fs.n_ee_calls < 8) fs.ee_calls[fs.n_ee_calls] = {ee->offset, ee->len};
  fs.n_ee_calls++;
}
int f_get_eeprom(struct net_device *, struct eeprom_record *ee, u8 *data) {
  log_ee(ee);
  ee->magic = 0x8139;
  memcpy(data, fs.eeprom + ee->offset, ee->len);
  return 0;
}
int f_set_eeprom(struct net_device *, struct eeprom_record *ee, u8 *data) {
  log_ee(ee);
  memcpy(fs.eeprom + ee->offset, data, ee->len);
  return 0;
}
void f_get_ring(struct net_device *, struct ring_record *r) {
  r->rx_max_pending = 64;
  r->tx_max_pending = 32;
  r->rx_pending = 64;
  r->tx_pending = 32;
}
int f_set_ring(struct net_device *, struct ring_record *) { return 0; }
void f_get_channels(struct net_device *, struct channels_record *c) { *c = fs.ch; }
int f_set_channels(struct net_device *, struct channels_record *c) {
  fs.set_channels_calls++;
  fs.ch.rx_count = c->rx_count;
  fs.ch.tx_count = c->tx_count;
  fs.ch.combined_count = c->combined_count;
  return 0;
}
int f_phys_id(struct net_device *, int state);
u32 msglevel, wolopts;
u32 f_get_msglevel(struct net_device *) { return msglevel; }
void f_set_msglevel(struct net_device *, u32 level) { msglevel = level; }
void f_get_wol(struct net_device *, struct wol_record *wol) {
  wol->supported = WAKE_MAGIC | WAKE_PHY;
  wol->wolopts = wolopts;
}
int f_set_wol(struct net_device *, const struct wol_record *wol) {
  if (wol->wolopts & ~(WAKE_MAGIC | WAKE_PHY)) return -EINVAL;
  wolopts = wol->wolopts;
  return 0;
}
int f_get_rxnfc(struct net_device *, struct rxnfc_record *nfc, u32 *locs) {
  switch (nfc->cmd) {
  case ETHTOOL_GRXRINGS: nfc->data = fs.rings; return 0;
  case ETHTOOL_GRXFH: nfc->data = fs.hash_fields + nfc->rss_context; return 0;
  case ETHTOOL_GRXCLSRLCNT: {
    nfc->rule_cnt = 0;
    for (bool u : fs.rule_used) nfc->rule_cnt += u;
    nfc->data = RULES;
    return 0;
  }
  case ETHTOOL_GRXCLSRULE: {
    u32 loc = nfc->fs.location;
    if (loc >= RULES || !fs.rule_used[loc]) return -ENOENT;
    nfc->fs = fs.rule[loc];
    return 0;
  }
  case ETHTOOL_GRXCLSRLALL: {
    u32 n = 0;
    for (u32 i = 0; i < RULES; i++) {
      if (!fs.rule_used[i]) continue;
      if (n == nfc->rule_cnt) return -EMSGSIZE;
      locs[n++] = i;
    }
    nfc->rule_cnt = fs.lie_rule_cnt ? fs.lie_rule_cnt : n;
    nfc->data = RULES;
    return 0;
  }
  default: return -EOPNOTSUPP;
  }
}
int f_set_rxnfc(struct net_device *, struct rxnfc_record *nfc) {
  switch (nfc->cmd) {
  case ETHTOOL_SRXFH: fs.hash_fields = nfc->data; return 0;
  case ETHTOOL_SRXCLSRLINS: {
    u32 loc = nfc->fs.location;
    if (loc == ~0u)
      for (loc = 0; loc < RULES && fs.rule_used[loc]; loc++) {}
    if (loc >= RULES) return -EINVAL;
    nfc->fs.location = loc;
    fs.rule[loc] = nfc->fs;
    fs.rule_used[loc] = true;
    return 0;
  }
  case ETHTOOL_SRXCLSRLDEL: {
    u32 loc = nfc->fs.location;
    if (loc >= RULES || !fs.rule_used[loc]) return -ENOENT;
    fs.rule_used[loc] = false;
    return 0;
  }
  default: return -EOPNOTSUPP;
  }
}
u32 f_key_size(struct net_device *) { return KEY; }
u32 f_indir_size(struct net_device *) { return INDIR; }
int f_get_rxfh(struct net_device *, u32 *indir, u8 *key, u8 *hfunc) {
  if (indir) memcpy(indir, fs.indir, sizeof(fs.indir));
  if (key) memcpy(key, fs.key, sizeof(fs.key));
  if (hfunc) *hfunc = fs.hfunc;
  return 0;
}
int f_set_rxfh(struct net_device *, const u32 *indir, const u8 *key, u8 hfunc) {
  if (indir) memcpy(fs.indir, indir, sizeof(fs.indir));
  if (key) memcpy(fs.key, key, sizeof(fs.key));
  if (hfunc) fs.hfunc = hfunc;
  return 0;
}
int f_get_rxfh_ctx(struct net_device *, u32 *, u8 *, u8 *hfunc, u32 ctx) {
  fs.ctx_seen = ctx;
  *hfunc = 2;
  return 0;
}
int f_set_rxfh_ctx(struct net_device *, const u32 *indir, const u8 *, u8 hfunc, u32 *ctx, bool del) {
  fs.ctx_seen = *ctx;
  fs.ctx_hfunc = hfunc;
  fs.ctx_del = del;
  fs.ctx_had_indir = indir != nullptr;
  if (*ctx == ETH_RXFH_INDIR_NO_CHANGE) *ctx = 5;  // a new context gets a number
  return 0;
}
int f_get_pq(struct net_device *, u32 q, struct coalesce_record *c) {
  if (q >= QUEUES) return -EINVAL;
  memcpy(c->params, fs.queue[q].params, sizeof(c->params));
  return 0;
}
int f_set_pq(struct net_device *, u32 q, struct coalesce_record *c) {
  if (q >= QUEUES) return -EINVAL;
  fs.queue_sets++;
  memcpy(fs.queue[q].params, c->params, sizeof(c->params));
  return 0;
}
int f_get_dump_flag(struct net_device *, struct dump_record *d) {
  d->len = 0;
  return 0;
}
int f_get_dump_data(struct net_device *, struct dump_record *, void *) { return 0; }
int f_get_tunable(struct net_device *, const struct tunable_record *, void *data) {
  memset(data, 0x11, 4);
  return 0;
}

const struct ethtool_ops fake_ops = {
    .supported_coalesce_params = 0x3,
    .get_drvinfo = f_drvinfo,
    .get_regs_len = f_regs_len,
    .get_regs = f_regs,
    .get_wol = f_get_wol,
    .set_wol = f_set_wol,
    .get_msglevel = f_get_msglevel,
    .set_msglevel = f_set_msglevel,
    .get_link = ethtool_op_get_link,
    .get_eeprom_len = f_eeprom_len,
    .get_eeprom = f_get_eeprom,
    .set_eeprom = f_set_eeprom,
    .get_ringparam = f_get_ring,
    .set_ringparam = f_set_ring,
    .self_test = f_self_test,
    .get_strings = f_strings,
    .set_phys_id = f_phys_id,
    .get_ethtool_stats = f_stats,
    .begin = f_begin,
    .complete = f_complete,
    .get_sset_count = f_sset_count,
    .get_rxnfc = f_get_rxnfc,
    .set_rxnfc = f_set_rxnfc,
    .get_rxfh_key_size = f_key_size,
    .get_rxfh_indir_size = f_indir_size,
    .get_rxfh = f_get_rxfh,
    .set_rxfh = f_set_rxfh,
    .get_rxfh_context = f_get_rxfh_ctx,
    .set_rxfh_context = f_set_rxfh_ctx,
    .get_channels = f_get_channels,
    .set_channels = f_set_channels,
    .get_dump_flag = f_get_dump_flag,
    .get_dump_data = f_get_dump_data,
    .get_tunable_param = f_get_tunable,
    .get_per_queue_coalesce = f_get_pq,
    .set_per_queue_coalesce = f_set_pq,
    .get_link_ksettings = f_get_ks,
    .set_link_ksettings = f_set_ks,
};

// ---- the fixture ----

// The record area at the start of the user window.
template <typename T> T &rec(unsigned long off = 0) { return uw->obj<T>(off); }
u8 *ubytes(unsigned long off = 0) { return &uw->obj<u8>(off); }

// Issues the ioctl on the test device with the record at user address uaddr.
int ioctl_at(const char *name, unsigned long uaddr) {
  struct ifreq_record ifr = {};
  strscpy(ifr.name, name, sizeof(ifr.name));
  u32 p = (u32)uaddr;
  memcpy(ifr.data, &p, sizeof(p));
  bool copyout;
  return device_ioctl(&init_net, 0x8946, &ifr, &copyout);
}
int run() { return ioctl_at(tdev->name, uw->user(0)); }
// Puts the command word (and zeroes the record area) before a request.
void start(u32 cmd, size_t clear = 4096) {
  memset(ubytes(), 0, clear);
  rec<u32>() = cmd;
}

void reset_state() {
  memset(&fs, 0, sizeof(fs));
  fs.rings = 4;
  for (u32 i = 0; i < INDIR; i++) fs.indir[i] = i % 4;
  for (u32 i = 0; i < KEY; i++) fs.key[i] = (u8)(0x40 + i);
  fs.hfunc = 1;
  fs.ch = {0, 4, 4, 0, 4, 2, 2, 0, 0};
  fs.sset_stats = 3;
  fs.sset_test = 2;
  fs.link.base.speed = 100;
  fs.link.base.duplex = DUPLEX_FULL;
  fs.link.link_modes.supported[0] = 0xcf;
  fs.link.link_modes.supported[2] = 0xffffffff;  // the top four bits must not reach the caller
  for (u32 i = 0; i < EEPROM_LEN; i++) fs.eeprom[i] = (u8)(i * 7);
}

void fake_setup(struct net_device *dev) { ether_setup(dev); }

// Runs a case body with the device registered and the user window mapped.
template <typename F> void with_device(struct ktest *t, F body) {
  reset_state();
  ktest_user_window w(t, UBASE, UPAGES);
  if (!w) return;
  uw = &w;
  tdev = alloc_netdev(0, "ett%d", NET_NAME_ENUM, fake_setup);
  KT_ASSERT_TRUE(t, tdev != nullptr);
  tdev->ethtool_ops = &fake_ops;
  tdev->hw_feature_mask = (1ull << 0) | (1ull << 11) | (1ull << 14) | (1ull << 7);
  tdev->features = 1ull << 12;  // tx-lockless, never changeable
  tdev->requested_features = 0;
  if (!KT_EXPECT_EQ(t, register_netdev(tdev), 0)) {
    free_netdev(tdev);
    return;
  }
  tdev->permanent_addr[0] = 0x02;
  body();
  unregister_netdev(tdev);
  free_netdev(tdev);
  tdev = nullptr;
  uw = nullptr;
}

// A request made without the network-administration capability.
int run_unprivileged() {
  struct cred *plain = prepare_creds();
  if (!plain) return -ENOMEM;
  plain->caps_effective &= ~cap_bit(CAP_NET_ADMIN);
  const struct cred *old = override_creds(plain);
  int ret = run();
  revert_creds(old);
  cred_put(plain);
  return ret;
}

// ---- cases ----

void caller_rights(struct ktest *t) {
  with_device(t, [t] {
    struct row {
      u32 cmd, sub;
      int unprivileged, privileged;
    };
    // Every record is left zeroed but the command words, so each command
    // answers from the driver or refuses on its own terms.
    static const row rows[] = {
        {ETHTOOL_GSET, 0, 0, 0},
        {ETHTOOL_GLINK, 0, 0, 0},
        {ETHTOOL_GSSET_INFO, 0, 0, 0},
        {ETHTOOL_GLINKSETTINGS, 0, 0, 0},
        {ETHTOOL_GDRVINFO, 0, 0, 0},
        {ETHTOOL_SSET, 0, -EPERM, 0},
        {ETHTOOL_GWOL, 0, -EPERM, 0},  // the password stays with administrators
        {ETHTOOL_GREGS, 0, -EPERM, 0},
        {ETHTOOL_GUFO, 0, -EOPNOTSUPP, -EOPNOTSUPP},
        {ETHTOOL_SUFO, 0, -EPERM, -EOPNOTSUPP},
        {0x00, 0, -EPERM, -EOPNOTSUPP},
        {0x0d, 0, -EPERM, -EOPNOTSUPP},
        {0x52, 0, -EPERM, -EOPNOTSUPP},
        {0xffffffff, 0, -EPERM, -EOPNOTSUPP},
        {ETHTOOL_PERQUEUE, ETHTOOL_GCOALESCE, 0, 0},
        {ETHTOOL_PERQUEUE, ETHTOOL_SCOALESCE, -EPERM, 0},
        {ETHTOOL_GRXRINGS, 0, 0, 0},
        {ETHTOOL_SRXCLSRLDEL, 0, -EPERM, -ENOENT},
    };
    for (const row &r : rows) {
      for (int privileged = 0; privileged < 2; privileged++) {
        start(r.cmd);
        rec<u32>(4) = r.sub;
        int got = privileged ? run() : run_unprivileged();
        if (!KT_EXPECT_EQ(t, got, privileged ? r.privileged : r.unprivileged))
          KT_FAIL(t, "command %#x sub %#x privileged %d", r.cmd, r.sub, privileged);
      }
    }
  });
}

void dispatch_frame(struct ktest *t) {
  with_device(t, [t] {
    // No device, a device that is not present, a record that is no user memory.
    start(ETHTOOL_GLINK);
    KT_EXPECT_EQ(t, ioctl_at("nosuch0", uw->user(0)), -ENODEV);
    KT_EXPECT_EQ(t, ioctl_at(tdev->name, UBASE - 4096), -EFAULT);
    KT_EXPECT_EQ(t, ioctl_at(tdev->name, uw->user(UPAGES * 4096 - 2)), -EFAULT);
    KT_EXPECT_EQ(t, ioctl_at(tdev->name, 0xc0001000UL), -EFAULT);
    clear_bit(LINK_PRESENT, &tdev->link_state_bits);
    KT_EXPECT_EQ(t, run(), -ENODEV);
    set_bit(LINK_PRESENT, &tdev->link_state_bits);
    // begin and complete bracket every command, a failed one too; a failed begin stops it all.
    fs.begin_calls = fs.complete_calls = 0;
    start(0x35);
    KT_EXPECT_EQ(t, run(), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, fs.begin_calls, 1u);
    KT_EXPECT_EQ(t, fs.complete_calls, 1u);
    fs.begin_result = -EBUSY;
    start(ETHTOOL_GSET);
    KT_EXPECT_EQ(t, run(), -EBUSY);
    KT_EXPECT_EQ(t, fs.ksettings_calls, 0u);
    KT_EXPECT_EQ(t, fs.complete_calls, 1u);
  });
}

void link_settings(struct ktest *t) {
  with_device(t, [t] {
    // A mask-word count other than 3 is a size handshake.
    start(ETHTOOL_GLINKSETTINGS);
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, fs.ksettings_calls, 0u);
    KT_EXPECT_EQ(t, rec<link_settings_record>().base.link_mode_masks_nwords, (s8)-3);
    KT_EXPECT_EQ(t, rec<u32>(), ETHTOOL_GLINKSETTINGS);
    rec<link_settings_record>().base.link_mode_masks_nwords = 3;
    KT_EXPECT_EQ(t, run(), 0);
    auto &got = rec<link_settings_record>();
    KT_EXPECT_EQ(t, got.base.speed, 100u);
    KT_EXPECT_EQ(t, got.link_modes.supported[0], 0xcfu);
    KT_EXPECT_EQ(t, got.link_modes.supported[2], 0x0fffffffu);

    struct set_row {
      s8 nwords;
      u8 ms_cfg, ms_state;
      int want;
    };
    static const set_row rows[] = {{3, 0, 0, 0}, {2, 0, 0, -EINVAL}, {3, 1, 0, -EINVAL}, {3, 0, 2, -EINVAL}};
    for (const set_row &r : rows) {
      start(ETHTOOL_SLINKSETTINGS);
      auto &s = rec<link_settings_record>();
      s.base.link_mode_masks_nwords = r.nwords;
      s.base.master_slave_cfg = r.ms_cfg;
      s.base.master_slave_state = r.ms_state;
      s.base.speed = 10;
      s.link_modes.advertising[2] = 0xffffffff;
      fs.last_set = {};
      KT_EXPECT_EQ(t, run(), r.want);
      KT_EXPECT_EQ(t, fs.last_set.base.speed, r.want ? 0u : 10u);
      if (!r.want) KT_EXPECT_EQ(t, fs.last_set.link_modes.advertising[2], 0x0fffffffu);
    }

    // The legacy record: speed split in two, extra modes dropped.
    fs.link.base.speed = 0x12345;
    start(ETHTOOL_GSET);
    KT_EXPECT_EQ(t, run(), 0);
    auto &l = rec<legacy_settings_record>();
    KT_EXPECT_EQ(t, l.speed, 0x2345);
    KT_EXPECT_EQ(t, l.speed_hi, 0x1);
    KT_EXPECT_EQ(t, l.supported, 0xcfu);
    start(ETHTOOL_SSET);
    rec<legacy_settings_record>().maxrxpkt = 1;
    KT_EXPECT_EQ(t, run(), -EINVAL);
    start(ETHTOOL_SSET);
    rec<legacy_settings_record>().transceiver = 9;
    rec<legacy_settings_record>().advertising = 0x3;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, fs.last_set.base.transceiver, 0);
    KT_EXPECT_EQ(t, fs.last_set.link_modes.advertising[0], 0x3u);
    KT_EXPECT_EQ(t, fs.last_set.base.link_mode_masks_nwords, (s8)3);
  });
}

// The four link-settings commands check the routing-netlink lock: called
// without it, each warns once, naming this interface's file, and goes on.
void link_settings_lock_warnings(struct ktest *t) {
  with_device(t, [t] {
    static ktest_capture_buffer<32768> cap;  // each warning carries a trace
    struct ifreq_record ifr = {};
    strscpy(ifr.name, tdev->name, sizeof(ifr.name));
    u32 p = (u32)uw->user(0);
    memcpy(ifr.data, &p, sizeof(p));
    static const u32 cmds[] = {ETHTOOL_GSET, ETHTOOL_SSET, ETHTOOL_GLINKSETTINGS, ETHTOOL_SLINKSETTINGS};
    for (int round = 0; round < 2; round++) {
      cap.start();
      for (u32 cmd : cmds) {
        start(cmd);
        if (cmd == ETHTOOL_SSET) rec<legacy_settings_record>().maxrxpkt = 1;  // refused before the driver
        int want = cmd == ETHTOOL_GSET || cmd == ETHTOOL_GLINKSETTINGS ? 0 : -EINVAL;
        KT_EXPECT_EQ(t, ethtool_ioctl_dispatch(&init_net, &ifr), want);
      }
      cap.stop();
      KT_EXPECT_EQ(t, cap.count("RTNL: assertion failed at net/ethtool/ioctl ("), round ? 0u : 4u);
    }
  });
}

void driver_information_and_registers(struct ktest *t) {
  with_device(t, [t] {
    start(ETHTOOL_GDRVINFO);
    KT_EXPECT_EQ(t, run(), 0);
    auto &info = rec<driver_info_record>();
    KT_EXPECT_STREQ(t, info.driver, "fake");
    KT_EXPECT_EQ(t, info.n_stats, 3u);
    KT_EXPECT_EQ(t, info.testinfo_len, 2u);
    KT_EXPECT_EQ(t, info.n_priv_flags, 0u);
    KT_EXPECT_EQ(t, info.eedump_len, EEPROM_LEN);
    KT_EXPECT_EQ(t, info.regdump_len, 64u);

    // The dump is the smaller of the two lengths, and never more than the
    // driver's buffer even when the driver claims more.
    struct row {
      u32 asked, lie, want;
    };
    static const row rows[] = {{16, 0, 16}, {1000, 0, 64}, {1000, 4000, 64}};
    for (const row &r : rows) {
      start(ETHTOOL_GREGS, 8192);
      rec<regs_record>().len = r.asked;
      fs.regs_lie = r.lie;
      KT_EXPECT_EQ(t, run(), 0);
      KT_EXPECT_EQ(t, rec<regs_record>().len, r.want);
      KT_EXPECT_EQ(t, rec<regs_record>().version, 7u);
      KT_EXPECT_EQ(t, *ubytes(12 + r.want - 1), 0xab);
      KT_EXPECT_EQ(t, *ubytes(12 + r.want), 0);
    }
    // Permanent address: a short buffer is refused.
    start(ETHTOOL_GPERMADDR);
    rec<perm_addr_record>().size = 5;
    KT_EXPECT_EQ(t, run(), -ETOOSMALL);
    rec<perm_addr_record>().size = 32;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<perm_addr_record>().size, 6u);
    KT_EXPECT_EQ(t, *ubytes(8), 0x02);
  });
}

void eeprom_pieces(struct ktest *t) {
  with_device(t, [t] {
    struct bad {
      u32 offset, len;
    };
    static const bad bads[] = {{0, 0}, {0xfffffff0, 0x20}, {EEPROM_LEN - 4, 5}, {EEPROM_LEN, 1}};
    static const u32 cmds[] = {ETHTOOL_GEEPROM, ETHTOOL_SEEPROM};
    for (const bad &b : bads) {
      for (u32 cmd : cmds) {
        start(cmd);
        rec<eeprom_record>().offset = b.offset;
        rec<eeprom_record>().len = b.len;
        fs.n_ee_calls = 0;
        KT_EXPECT_EQ(t, run(), -EINVAL);
        KT_EXPECT_EQ(t, fs.n_ee_calls, 0u);
      }
    }
    // A read of 10000 bytes moves three pieces.
    start(ETHTOOL_GEEPROM, 3 * 4096);
    rec<eeprom_record>().offset = 100;
    rec<eeprom_record>().len = 10000;
    fs.n_ee_calls = 0;
    KT_EXPECT_EQ(t, run(), 0);
    KT_ASSERT_EQ(t, fs.n_ee_calls, 3u);
    static const u32 lens[] = {4096, 4096, 1808};
    for (unsigned int i = 0; i < 3; i++) {
      KT_EXPECT_EQ(t, fs.ee_calls[i].len, lens[i]);
      KT_EXPECT_EQ(t, fs.ee_calls[i].offset, 100 + 4096 * i);
    }
    KT_EXPECT_EQ(t, rec<eeprom_record>().offset, 100u);
    KT_EXPECT_EQ(t, rec<eeprom_record>().len, 10000u);
    KT_EXPECT_EQ(t, rec<eeprom_record>().magic, 0x8139u);
    KT_EXPECT_MEMEQ(t, ubytes(16), fs.eeprom + 100, 10000);
    // A write whose data runs off the user memory stops at the first piece it cannot read.
    start(ETHTOOL_SEEPROM);
    rec<eeprom_record>().offset = 0;
    rec<eeprom_record>().len = 8000;
    memset(ubytes(16), 0x5a, UPAGES * 4096 - 16);
    uw->obj<eeprom_record>(UPAGES * 4096 - 16 - 4096) = {ETHTOOL_SEEPROM, 0, 0, 8000};
    fs.n_ee_calls = 0;
    KT_EXPECT_EQ(t, ioctl_at(tdev->name, uw->user(UPAGES * 4096 - 16 - 4096)), -EFAULT);
    KT_EXPECT_EQ(t, fs.n_ee_calls, 1u);
    KT_EXPECT_EQ(t, fs.eeprom[4095], 0x5a);
    KT_EXPECT_EQ(t, fs.eeprom[4096], (u8)(4096 * 7));
  });
}

void features(struct ktest *t) {
  with_device(t, [t] {
    struct set_row {
      u32 blocks, valid0, req0, valid1;
      int want;
    };
    static const set_row rows[] = {
        {1, 0x1, 0x1, 0, -EINVAL},              // one block
        {2, 1u << 10, 0, 0, -EINVAL},           // vlan-challenged never changes
        {2, 0, 0, 1u << 27, -EINVAL},           // bit 59 does not exist
        {2, 0x1 | 0x800, 0x1 | 0x800, 0, 0},    // both changeable
        {2, 0x2, 0x2, 0, ETHTOOL_F_UNSUPPORTED},  // not changeable: dropped
    };
    for (const set_row &r : rows) {
      start(ETHTOOL_SFEATURES);
      rec<features_record>().size = r.blocks;
      rec<feature_set_block>(8) = {r.valid0, r.req0};
      rec<feature_set_block>(16) = {r.valid1, 0};
      KT_EXPECT_EQ(t, run(), r.want);
    }
    KT_EXPECT_EQ(t, tdev->features & 0x803, 0x801ull);
    start(ETHTOOL_GFEATURES);
    rec<features_record>().size = 1;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<features_record>().size, 2u);
    auto &b = rec<feature_get_block>(8);
    KT_EXPECT_EQ(t, b.available, 0x4881u);
    KT_EXPECT_EQ(t, b.active, (u32)tdev->features);
    KT_EXPECT_EQ(t, b.active & 0x1803, 0x1801u);
    KT_EXPECT_EQ(t, b.never_changed, 0x3400u);
    KT_EXPECT_EQ(t, rec<u32>(24), 0u);  // only the one block asked for

    // Legacy toggles and the flag word.
    struct toggle_row {
      u32 cmd, data;
      int want;
    };
    static const toggle_row toggles[] = {
        {ETHTOOL_SRXCSUM, 1, -EOPNOTSUPP},  // rx-checksum is not changeable here
        {ETHTOOL_SGRO, 1, 0},
        {ETHTOOL_SSG, 0, 0},
        {ETHTOOL_SFLAGS, 1, -EINVAL},       // flag bit 0 means nothing
        {ETHTOOL_SFLAGS, 1u << 15, -EOPNOTSUPP},  // rx-lro is not changeable
        {ETHTOOL_SFLAGS, (1u << 15) | (1u << 7), -EINVAL},  // one is, one is not
        {ETHTOOL_SFLAGS, 1u << 7, 0},
    };
    for (const toggle_row &r : toggles) {
      start(r.cmd);
      rec<u32>(4) = r.data;
      if (!KT_EXPECT_EQ(t, run(), r.want)) KT_FAIL(t, "command %#x data %#x", r.cmd, r.data);
    }
    start(ETHTOOL_GGRO);
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<u32>(4), 1u);
    start(ETHTOOL_GSG);
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<u32>(4), 0u);
    start(ETHTOOL_GFLAGS);
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<u32>(4), 1u << 7);
  });
}

void channels_and_rings(struct ktest *t) {
  with_device(t, [t] {
    struct row {
      u32 rx, tx, combined;
      bool configured;
      int want;
      bool called;
    };
    static const row rows[] = {
        {2, 2, 0, false, 0, false},    // unchanged: no driver call
        {5, 2, 0, false, -EINVAL, false},  // above the maximum
        {0, 2, 0, false, -EINVAL, false},  // no combined and no receive queue
        {2, 2, 1, true, -EINVAL, false},   // the user's table uses queue 3
        {2, 2, 2, true, 0, true},
        {1, 1, 0, false, 0, true},         // the default table is not compared
    };
    for (const row &r : rows) {
      fs.set_channels_calls = 0;
      if (r.configured) {
        for (u32 i = 0; i < INDIR; i++) fs.indir[i] = i % 4;
        tdev->priv_flags |= IFF_RXFH_CONFIGURED;
      } else {
        tdev->priv_flags &= ~IFF_RXFH_CONFIGURED;
      }
      start(ETHTOOL_SCHANNELS);
      auto &c = rec<channels_record>();
      c.rx_count = r.rx;
      c.tx_count = r.tx;
      c.combined_count = r.combined;
      c.other_count = 0;
      KT_EXPECT_EQ(t, run(), r.want);
      KT_EXPECT_EQ(t, fs.set_channels_calls, r.called ? 1u : 0u);
      fs.ch.rx_count = fs.ch.tx_count = 2;
      fs.ch.combined_count = 0;
    }
    start(ETHTOOL_SRINGPARAM);
    rec<ring_record>().rx_pending = 64;
    rec<ring_record>().tx_pending = 33;
    KT_EXPECT_EQ(t, run(), -EINVAL);
    rec<ring_record>().tx_pending = 32;
    KT_EXPECT_EQ(t, run(), 0);
  });
}

void string_sets_statistics_and_tests(struct ktest *t) {
  with_device(t, [t] {
    start(ETHTOOL_GSTRINGS);
    rec<strings_record>().string_set = ETH_SS_STATS;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<strings_record>().len, 3u);
    KT_EXPECT_EQ(t, *ubytes(12 + 2 * 32), 'c');
    KT_EXPECT_EQ(t, *ubytes(12 + 3 * 32), 0);
    rec<strings_record>().string_set = ETH_SS_PRIV_FLAGS;
    KT_EXPECT_EQ(t, run(), -EOPNOTSUPP);
    // The statistics set ends up empty: length 0 and no strings.
    fs.sset_stats = 0;
    start(ETHTOOL_GSTRINGS);
    rec<strings_record>().string_set = ETH_SS_STATS;
    rec<strings_record>().len = 77;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<strings_record>().len, 0u);
    fs.sset_stats = 3;

    // Sizes of the sets asked for; sets in error drop out of the mask.
    start(ETHTOOL_GSSET_INFO);
    rec<sset_info_record>().sset_mask = (1ull << ETH_SS_TEST) | (1ull << ETH_SS_PRIV_FLAGS) |
                                        (1ull << ETH_SS_FEATURES) | (1ull << 63);
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<sset_info_record>().sset_mask, (1ull << ETH_SS_TEST) | (1ull << ETH_SS_FEATURES));
    KT_EXPECT_EQ(t, rec<u32>(16), 2u);
    KT_EXPECT_EQ(t, rec<u32>(20), NETDEV_FEATURE_COUNT);
    KT_EXPECT_EQ(t, rec<u32>(24), 0u);

    start(ETHTOOL_GSTATS);
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<stats_record>().n_stats, 3u);
    KT_EXPECT_EQ(t, rec<u64>(8 + 16), 102ull);

    // A self-test fills exactly as many results as the set counts.
    start(ETHTOOL_TEST);
    rec<u64>(16 + 16) = 0x77;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<test_record>().len, 2u);
    KT_EXPECT_EQ(t, rec<test_record>().flags, 1u);
    KT_EXPECT_EQ(t, rec<u64>(16 + 8), 2ull);
    KT_EXPECT_EQ(t, rec<u64>(16 + 16), 0x77ull);
    KT_EXPECT_TRUE(t, fs.testing_seen);
    KT_EXPECT_FALSE(t, netif_testing(tdev));
  });
}

void dumps_and_tunables(struct ktest *t) {
  with_device(t, [t] {
    start(ETHTOOL_GET_DUMP_DATA);
    rec<dump_record>().len = 100;
    KT_EXPECT_EQ(t, run(), -EFAULT);  // the driver has nothing to dump
    struct row {
      u32 cmd, id, type, len;
      int want;
    };
    static const row rows[] = {
        {ETHTOOL_GTUNABLE, ETHTOOL_RX_COPYBREAK, ETHTOOL_TUNABLE_U32, 4, 0},
        {ETHTOOL_GTUNABLE, ETHTOOL_PFC_PREVENTION_TOUT, ETHTOOL_TUNABLE_U16, 2, 0},
        {ETHTOOL_GTUNABLE, ETHTOOL_RX_COPYBREAK, ETHTOOL_TUNABLE_U32, 8, -EINVAL},
        {ETHTOOL_GTUNABLE, ETHTOOL_RX_COPYBREAK, ETHTOOL_TUNABLE_U16, 4, -EINVAL},
        {ETHTOOL_GTUNABLE, 0, ETHTOOL_TUNABLE_U32, 4, -EINVAL},
        {ETHTOOL_GTUNABLE, 9, ETHTOOL_TUNABLE_U32, 4, -EINVAL},
        {ETHTOOL_STUNABLE, ETHTOOL_RX_COPYBREAK, ETHTOOL_TUNABLE_U32, 4, -EOPNOTSUPP},
        {ETHTOOL_PHY_GTUNABLE, ETHTOOL_PHY_DOWNSHIFT, ETHTOOL_TUNABLE_U8, 1, -EOPNOTSUPP},
    };
    for (const row &r : rows) {
      start(r.cmd);
      rec<tunable_record>() = {r.cmd, r.id, r.type, r.len};
      KT_EXPECT_EQ(t, run(), r.want);
      if (!r.want) {
        KT_EXPECT_EQ(t, *ubytes(16 + r.len - 1), 0x11);
        KT_EXPECT_EQ(t, *ubytes(16 + r.len), 0);
      }
    }
  });
}

// A device with an attached PHY: the PHY's driver answers the PHY tunables
// before the device's own operations, the driver reads a module EEPROM the
// PHY describes but cannot read, and the PHY statistics set is the driver's
// while the PHY layer's table cannot count it.
struct {
  u8 phy_set, dev_set;
} tunable_seen;
int p_get_tunable(struct phy_device *, struct tunable_record *, void *data) {
  memset(data, 0x22, 4);
  return 0;
}
int p_set_tunable(struct phy_device *, struct tunable_record *, const void *data) {
  tunable_seen.phy_set = *(const u8 *)data;
  return 0;
}
int f_get_phy_tunable(struct net_device *, const struct tunable_record *, void *data) {
  memset(data, 0x33, 4);
  return 0;
}
int f_set_phy_tunable(struct net_device *, const struct tunable_record *, const void *data) {
  tunable_seen.dev_set = *(const u8 *)data;
  return 0;
}
int p_module_info(struct phy_device *, struct module_info_record *mi) {
  mi->type = 1;
  mi->eeprom_len = 256;
  return 0;
}
int f_module_eeprom(struct net_device *, struct eeprom_record *ee, u8 *data) {
  memset(data, 0x44, ee->len);
  return 0;
}
int f_sset_count_phy(struct net_device *dev, int sset) { return sset == ETH_SS_PHY_STATS ? 5 : f_sset_count(dev, sset); }
const struct phy_ethtool_table uncounting_phy_table = {};

void attached_phy(struct ktest *t) {
  with_device(t, [t] {
    static struct ethtool_ops ops;
    ops = fake_ops;
    ops.get_phy_tunable_param = f_get_phy_tunable;
    ops.set_phy_tunable_param = f_set_phy_tunable;
    ops.get_sset_count = f_sset_count_phy;
    ops.get_module_eeprom = f_module_eeprom;
    static struct phy_driver drv;
    memset(&drv, 0, sizeof(drv));
    drv.get_tunable = p_get_tunable;
    drv.set_tunable = p_set_tunable;
    drv.module_info = p_module_info;
    static struct phy_device phy;
    memset(&phy, 0, sizeof(phy));
    mutex_init(&phy.lock);
    phy.drv = &drv;
    phy.attached_dev = tdev;
    const struct phy_ethtool_table *saved_table = ethtool_phy_ops;
    ethtool_set_ethtool_phy_ops(&uncounting_phy_table);
    tdev->ethtool_ops = &ops;
    tdev->phydev = &phy;
    tunable_seen = {};

    start(ETHTOOL_PHY_GTUNABLE);
    rec<tunable_record>() = {ETHTOOL_PHY_GTUNABLE, ETHTOOL_PHY_DOWNSHIFT, ETHTOOL_TUNABLE_U8, 1};
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, *ubytes(16), 0x22);
    start(ETHTOOL_PHY_STUNABLE);
    rec<tunable_record>() = {ETHTOOL_PHY_STUNABLE, ETHTOOL_PHY_DOWNSHIFT, ETHTOOL_TUNABLE_U8, 1};
    *ubytes(16) = 7;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, tunable_seen.phy_set, 7);
    KT_EXPECT_EQ(t, tunable_seen.dev_set, 0);
    // A PHY driver that only reads tunables refuses a change.
    drv.set_tunable = nullptr;
    KT_EXPECT_EQ(t, run(), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, tunable_seen.dev_set, 0);
    // Without a PHY tunable reader the device's own operations serve.
    drv.get_tunable = nullptr;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, tunable_seen.dev_set, 7);

    // The PHY describes the module but cannot read its EEPROM: the driver reads it.
    start(ETHTOOL_GMODULEEEPROM);
    rec<eeprom_record>() = {ETHTOOL_GMODULEEEPROM, 0, 250, 6};
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<eeprom_record>().len, 6u);
    KT_EXPECT_EQ(t, *ubytes(16 + 5), 0x44);
    KT_EXPECT_EQ(t, *ubytes(16 + 6), 0);
    rec<eeprom_record>() = {ETHTOOL_GMODULEEEPROM, 0, 250, 7};
    KT_EXPECT_EQ(t, run(), -EINVAL);  // past the module's 256 bytes
    // A device with an SFP bus answers neither module command, whoever could.
    static int sfp_bus_stand_in;
    tdev->sfp_bus = &sfp_bus_stand_in;
    start(ETHTOOL_GMODULEINFO);
    KT_EXPECT_EQ(t, run(), -EOPNOTSUPP);
    start(ETHTOOL_GMODULEEEPROM);
    rec<eeprom_record>() = {ETHTOOL_GMODULEEEPROM, 0, 0, 6};
    KT_EXPECT_EQ(t, run(), -EOPNOTSUPP);
    tdev->sfp_bus = nullptr;

    start(ETHTOOL_GSSET_INFO);
    rec<sset_info_record>().sset_mask = 1ull << ETH_SS_PHY_STATS;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<sset_info_record>().sset_mask, 1ull << ETH_SS_PHY_STATS);
    KT_EXPECT_EQ(t, rec<u32>(16), 5u);

    tdev->phydev = nullptr;
    tdev->ethtool_ops = &fake_ops;
    ethtool_set_ethtool_phy_ops(saved_table);
  });
}

// Identify: each on/off step may try a second identify, which must be refused.
bool id_nest;
int f_phys_id(struct net_device *dev, int state) {
  fs.id_last_state = state;
  if (state == ETHTOOL_ID_ACTIVE) return fs.id_self_blink ? 0 : 50;  // 50 cycles a second: one tick a step
  if (state == ETHTOOL_ID_INACTIVE) return 0;
  fs.id_steps++;
  if (id_nest && fs.id_steps == 1) {
    rtnl_unlock();
    fs.id_nested = ioctl_at(dev->name, uw->user(0));
    rtnl_lock();
  }
  if (fs.id_fail_at && (int)fs.id_steps == fs.id_fail_at) return -EIO;
  return 0;
}

void identify(struct ktest *t) {
  with_device(t, [t] {
    id_nest = true;
    start(ETHTOOL_PHYS_ID);
    rec<u32>(4) = 1;  // one second: 100 steps
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, fs.id_nested, -EBUSY);
    KT_EXPECT_EQ(t, fs.id_steps, 100u);
    KT_EXPECT_EQ(t, fs.id_last_state, ETHTOOL_ID_INACTIVE);
    id_nest = false;
    // A driver error ends the blinking, is returned, and the port is still set inactive.
    fs.id_steps = 0;
    fs.id_fail_at = 3;
    start(ETHTOOL_PHYS_ID);
    rec<u32>(4) = 0;  // until interrupted
    KT_EXPECT_EQ(t, run(), -EIO);
    KT_EXPECT_EQ(t, fs.id_steps, 3u);
    KT_EXPECT_EQ(t, fs.id_last_state, ETHTOOL_ID_INACTIVE);
    // A device that blinks by itself without a time limit is stopped by a
    // signal, and set inactive; the next identify may start.
    fs.id_steps = 0;
    fs.id_self_blink = true;
    void *saved = current_task->sighand->action[SIGUSR1 - 1].handler;
    kernel_sigaction(SIGUSR1, SIG_KTHREAD_KERNEL);
    send_sig(SIGUSR1, current_task, 1);
    bool pending = task_signal_pending(current_task);
    if (pending) {
      start(ETHTOOL_PHYS_ID);
      KT_EXPECT_EQ(t, run(), 0);
    }
    // A duration whose ticks pass the largest timeout waits without limit
    // too, until the signal.
    static ktest_capture_buffer<4096> cap;
    send_sig(SIGUSR1, current_task, 1);
    bool pending_again = task_signal_pending(current_task);
    if (pending_again) {
      cap.start();
      start(ETHTOOL_PHYS_ID);
      rec<u32>(4) = 0xffffffff;
      KT_EXPECT_EQ(t, run(), 0);
      cap.stop();
      KT_EXPECT_FALSE(t, cap.has("wrong timeout value"));
    }
    kernel_sigaction(SIGUSR1, SIG_IGN);
    kernel_sigaction(SIGUSR1, saved);
    KT_ASSERT_TRUE(t, pending && pending_again);
    KT_EXPECT_EQ(t, fs.id_steps, 0u);
    KT_EXPECT_EQ(t, fs.id_last_state, ETHTOOL_ID_INACTIVE);
    start(ETHTOOL_PHYS_ID);
    rec<u32>(4) = 1;
    KT_EXPECT_EQ(t, run(), 0);
  });
}

void flow_rules(struct ktest *t) {
  with_device(t, [t] {
    // Insert at a chosen place and at the first free one; the caller learns where.
    struct ins {
      u32 location, want_location;
      int want;
    };
    static const ins inserts[] = {{3, 3, 0}, {~0u, 0, 0}, {~0u, 1, 0}, {RULES, 0, -EINVAL}};
    for (const ins &r : inserts) {
      start(ETHTOOL_SRXCLSRLINS);
      auto &nfc = rec<rxnfc_record>();
      nfc.fs.flow_type = TCP_V4_FLOW;
      nfc.fs.h_u.ip4.pdst = 0x5000;
      nfc.fs.ring_cookie = 2;
      nfc.fs.location = r.location;
      KT_EXPECT_EQ(t, run(), r.want);
      if (!r.want) KT_EXPECT_EQ(t, rec<rxnfc_record>().fs.location, r.want_location);
    }
    start(ETHTOOL_GRXCLSRLCNT);
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<rxnfc_record>().rule_cnt, 3u);
    // All locations, into an array of the caller's size.
    start(ETHTOOL_GRXCLSRLALL);
    rec<rxnfc_record>().rule_cnt = 3;
    rec<u32>(180 + 12) = 0xeeee;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<u32>(180), 0u);
    KT_EXPECT_EQ(t, rec<u32>(184), 1u);
    KT_EXPECT_EQ(t, rec<u32>(188), 3u);
    KT_EXPECT_EQ(t, rec<u32>(192), 0xeeeeu);
    // A driver that claims more locations than the array holds gets no more copied.
    fs.lie_rule_cnt = 1000;
    start(ETHTOOL_GRXCLSRLALL);
    rec<rxnfc_record>().rule_cnt = 3;
    rec<u32>(192) = 0xeeee;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<u32>(192), 0xeeeeu);
    fs.lie_rule_cnt = 0;
    start(ETHTOOL_GRXCLSRLALL);
    rec<rxnfc_record>().rule_cnt = RXNFC_MAX_RULES + 1;
    KT_EXPECT_EQ(t, run(), -ENOMEM);
    // One rule back, then deleted.
    start(ETHTOOL_GRXCLSRULE);
    rec<rxnfc_record>().fs.location = 3;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<rxnfc_record>().fs.h_u.ip4.pdst, 0x5000);
    KT_EXPECT_EQ(t, rec<rxnfc_record>().fs.ring_cookie, 2ull);
    start(ETHTOOL_SRXCLSRLDEL);
    rec<rxnfc_record>().fs.location = 3;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, run(), -ENOENT);
    KT_EXPECT_FALSE(t, fs.rule_used[3]);
  });
}

void flow_hash_fields(struct ktest *t) {
  with_device(t, [t] {
    fs.hash_fields = 0xf0;
    // Without the RSS-context flag only 16 bytes are read: the context word stays unseen.
    start(ETHTOOL_GRXFH);
    rec<rxnfc_record>().flow_type = TCP_V4_FLOW;
    rec<rxnfc_record>().rss_context = 7;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<rxnfc_record>().data, 0xf0ull);
    // With it the whole record is read and the driver sees the context.
    rec<rxnfc_record>().flow_type = TCP_V4_FLOW | FLOW_RSS;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<rxnfc_record>().data, 0xf7ull);
    // The whole record must lie in user memory then.
    unsigned long tail = UPAGES * 4096 - 100;
    memset(ubytes(tail), 0, 100);
    uw->obj<u32>(tail) = ETHTOOL_GRXFH;
    uw->obj<u32>(tail + 4) = TCP_V4_FLOW | FLOW_RSS;
    KT_EXPECT_EQ(t, ioctl_at(tdev->name, uw->user(tail)), -EFAULT);
    uw->obj<u32>(tail + 4) = TCP_V4_FLOW;
    KT_EXPECT_EQ(t, ioctl_at(tdev->name, uw->user(tail)), 0);
    start(ETHTOOL_SRXFH);
    rec<rxnfc_record>().data = 0x33;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, fs.hash_fields, 0x33ull);
  });
}

void rss_indirection(struct ktest *t) {
  with_device(t, [t] {
    start(ETHTOOL_GRXFHINDIR);
    KT_EXPECT_EQ(t, run(), 0);  // a size query
    KT_EXPECT_EQ(t, rec<u32>(4), INDIR);
    KT_EXPECT_EQ(t, rec<u32>(8), 0u);
    rec<u32>(4) = INDIR - 1;
    KT_EXPECT_EQ(t, run(), -EINVAL);
    rec<u32>(4) = INDIR;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<u32>(8 + 4 * 5), 1u);

    struct row {
      u32 size, entry_value;  // every entry set to entry_value
      int want;
      u32 want_entry5;
      bool configured;
    };
    static const row rows[] = {
        {INDIR, 3, 0, 3, true},
        {INDIR, 4, -EINVAL, 3, true},  // ring 4 does not exist: nothing changes
        {INDIR + 1, 0, -EINVAL, 3, true},
        {0, 0, 0, 1, false},           // back to i modulo the ring count
    };
    for (const row &r : rows) {
      start(ETHTOOL_SRXFHINDIR);
      rec<u32>(4) = r.size;
      for (u32 i = 0; i < INDIR; i++) rec<u32>(8 + 4 * i) = r.entry_value;
      KT_EXPECT_EQ(t, run(), r.want);
      KT_EXPECT_EQ(t, fs.indir[5], r.want_entry5);
      KT_EXPECT_EQ(t, (tdev->priv_flags & IFF_RXFH_CONFIGURED) != 0, r.configured);
    }
    // A device without receive rings has no default table to fall back to.
    fs.rings = 0;
    start(ETHTOOL_SRXFHINDIR);
    KT_EXPECT_EQ(t, run(), -EINVAL);
  });
}

void rss_configuration(struct ktest *t) {
  with_device(t, [t] {
    // Both sizes 0: the device sizes and the hash function only.
    start(ETHTOOL_GRSSH);
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<rxfh_record>().indir_size, INDIR);
    KT_EXPECT_EQ(t, rec<rxfh_record>().key_size, KEY);
    KT_EXPECT_EQ(t, rec<rxfh_record>().hfunc, 1);
    KT_EXPECT_EQ(t, rec<u32>(24), 0u);
    // Table and key.
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<u32>(24 + 4 * 6), 2u);
    KT_EXPECT_EQ(t, *ubytes(24 + 4 * INDIR + 7), 0x47);
    rec<rxfh_record>().key_size = KEY + 1;
    KT_EXPECT_EQ(t, run(), -EINVAL);
    start(ETHTOOL_GRSSH);
    rec<rxfh_record>().rsvd8[1] = 1;
    KT_EXPECT_EQ(t, run(), -EINVAL);
    start(ETHTOOL_GRSSH);
    rec<rxfh_record>().rss_context = 4;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, fs.ctx_seen, 4u);
    KT_EXPECT_EQ(t, rec<rxfh_record>().hfunc, 2);

    struct row {
      u32 ctx, indir_size, key_size;
      u8 hfunc;
      int want;
    };
    static const row bad[] = {
        {0, ETH_RXFH_INDIR_NO_CHANGE, 0, 0, -EINVAL},  // changes nothing
        {0, INDIR - 1, 0, 0, -EINVAL},
        {0, INDIR, 3, 0, -EINVAL},
    };
    for (const row &r : bad) {
      start(ETHTOOL_SRSSH);
      rec<rxfh_record>() = {ETHTOOL_SRSSH, r.ctx, r.indir_size, r.key_size, r.hfunc, {}, 0};
      KT_EXPECT_EQ(t, run(), r.want);
    }
    // A new key alone leaves the table and the flag as they were.
    tdev->priv_flags |= IFF_RXFH_CONFIGURED;
    start(ETHTOOL_SRSSH);
    rec<rxfh_record>() = {ETHTOOL_SRSSH, 0, ETH_RXFH_INDIR_NO_CHANGE, KEY, 0, {}, 0};
    memset(ubytes(24), 0x99, KEY);
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, fs.key[7], 0x99);
    KT_EXPECT_EQ(t, fs.indir[5], 1u);
    KT_EXPECT_TRUE(t, tdev->priv_flags & IFF_RXFH_CONFIGURED);
    // A table with an entry beyond the rings is refused, a good one sets the flag.
    tdev->priv_flags &= ~IFF_RXFH_CONFIGURED;
    start(ETHTOOL_SRSSH);
    rec<rxfh_record>() = {ETHTOOL_SRSSH, 0, INDIR, 0, 0, {}, 0};
    rec<u32>(24 + 4 * 9) = 4;
    KT_EXPECT_EQ(t, run(), -EINVAL);
    rec<u32>(24 + 4 * 9) = 3;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, fs.indir[9], 3u);
    KT_EXPECT_TRUE(t, tdev->priv_flags & IFF_RXFH_CONFIGURED);
    // Size 0 for context 0: the default table, the flag cleared.
    start(ETHTOOL_SRSSH);
    rec<rxfh_record>() = {ETHTOOL_SRSSH, 0, 0, 0, 0, {}, 0};
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, fs.indir[9], 1u);
    KT_EXPECT_FALSE(t, tdev->priv_flags & IFF_RXFH_CONFIGURED);
    // Context 3 with size 0 is deleted; a new context learns its number.
    start(ETHTOOL_SRSSH);
    rec<rxfh_record>() = {ETHTOOL_SRSSH, 3, 0, 0, 0, {}, 0};
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, fs.ctx_seen, 3u);
    KT_EXPECT_TRUE(t, fs.ctx_del);
    start(ETHTOOL_SRSSH);
    rec<rxfh_record>() = {ETHTOOL_SRSSH, ETH_RXFH_INDIR_NO_CHANGE, INDIR, 0, 1, {}, 0};
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_FALSE(t, fs.ctx_del);
    KT_EXPECT_TRUE(t, fs.ctx_had_indir);
    KT_EXPECT_EQ(t, rec<rxfh_record>().rss_context, 5u);
  });
}

void per_queue_coalescing(struct ktest *t) {
  with_device(t, [t] {
    for (u32 q = 0; q < QUEUES; q++) fs.queue[q].params[0] = 10 + q;
    start(ETHTOOL_PERQUEUE);
    rec<per_queue_record>().sub_command = ETHTOOL_GCOALESCE;
    rec<per_queue_record>().queue_mask[0] = (1u << 1) | (1u << 3);
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, rec<coalesce_record>(520).cmd, ETHTOOL_GCOALESCE);
    KT_EXPECT_EQ(t, rec<coalesce_record>(520).params[0], 11u);
    KT_EXPECT_EQ(t, rec<coalesce_record>(520 + 92).params[0], 13u);
    KT_EXPECT_EQ(t, rec<u32>(520 + 2 * 92), 0u);
    // A queue the driver refuses ends the command.
    rec<per_queue_record>().queue_mask[1] = 1;  // queue 32
    KT_EXPECT_EQ(t, run(), -EINVAL);

    // A set over queues 0, 1 and 2 whose third record asks for an
    // unsupported parameter puts queues 0 and 1 back.
    start(ETHTOOL_PERQUEUE);
    rec<per_queue_record>().sub_command = ETHTOOL_SCOALESCE;
    rec<per_queue_record>().queue_mask[0] = 0x7;
    for (u32 i = 0; i < 3; i++) rec<coalesce_record>(520 + 92 * i).params[1] = 50 + i;
    rec<coalesce_record>(520 + 92 * 2).params[5] = 1;
    KT_EXPECT_EQ(t, run(), -EOPNOTSUPP);
    for (u32 q = 0; q < 3; q++) {
      KT_EXPECT_EQ(t, fs.queue[q].params[0], 10 + q);
      KT_EXPECT_EQ(t, fs.queue[q].params[1], 0u);
    }
    KT_EXPECT_EQ(t, fs.queue_sets, 4u);
    rec<coalesce_record>(520 + 92 * 2).params[5] = 0;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, fs.queue[2].params[1], 52u);

    // Other sub-commands are not served.
    start(ETHTOOL_PERQUEUE);
    rec<per_queue_record>().sub_command = ETHTOOL_GRINGPARAM;
    KT_EXPECT_EQ(t, run(), -EOPNOTSUPP);
  });
}

// A socket in the ethtool family's monitor group, and the count of
// notices of one message type waiting on it.
struct socket *monitor_socket() {
  struct socket *s;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s)) return nullptr;
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
  int group = (int)(ethtool_genl_family.mcgrp_offset + ETHNL_MCGRP_MONITOR);
  struct sockopt_value v = {};
  v.kernel = &group;
  v.is_kernel = true;
  if (kernel_bind(s, (struct sockaddr *)&a, sizeof(a)) ||
      s->ops->setsockopt(s, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, v, sizeof(group))) {
    sock_release(s);
    return nullptr;
  }
  return s;
}
int notices(struct socket *s, u8 type) {
  static u8 in[4096] __aligned(4);
  int count = 0;
  for (;;) {
    struct sockaddr_storage name = {};
    struct sock_msg m = {};
    m.name = &name;
    struct kvec v = {in, sizeof(in)};
    int n = kernel_recvmsg(s, &m, &v, 1, sizeof(in), MSG_DONTWAIT);
    if (n <= 0) return count;
    for (int off = 0; off + (int)NLMSG_HDRLEN <= n;) {
      auto *h = (struct nlmsg_header *)(in + off);
      if (h->type == ethtool_genl_family.id && in[off + NLMSG_HDRLEN] == type) count++;
      off += (int)nlmsg_align(h->len);
    }
  }
}

void change_notices(struct ktest *t) {
  with_device(t, [t] {
    struct socket *mon = monitor_socket();
    KT_ASSERT_TRUE(t, mon != nullptr);
    struct row {
      u32 cmd, data;
      int want;
      u8 type;
      int notices;
      bool wol_enabled;
    };
    // Reads and refused changes tell nobody; a change that took does.
    static const row rows[] = {
        {ETHTOOL_GMSGLVL, 0, 0, ETHTOOL_MSG_DEBUG_NTF, 0, false},
        {ETHTOOL_SMSGLVL, 5, 0, ETHTOOL_MSG_DEBUG_NTF, 1, false},
        {ETHTOOL_GWOL, 0, 0, ETHTOOL_MSG_WOL_NTF, 0, false},
        {ETHTOOL_SWOL, WAKE_UCAST, -EINVAL, ETHTOOL_MSG_WOL_NTF, 0, false},
        {ETHTOOL_SWOL, WAKE_MAGIC, 0, ETHTOOL_MSG_WOL_NTF, 1, true},
        {ETHTOOL_SWOL, 0, 0, ETHTOOL_MSG_WOL_NTF, 1, false},
    };
    for (const row &r : rows) {
      start(r.cmd);
      rec<u32>(r.cmd == ETHTOOL_SWOL ? 8 : 4) = r.data;
      KT_EXPECT_EQ(t, run(), r.want);
      if (!KT_EXPECT_EQ(t, notices(mon, r.type), r.notices)) KT_FAIL(t, "command %#x data %#x", r.cmd, r.data);
      KT_EXPECT_EQ(t, tdev->wol_enabled, r.wol_enabled);
    }
    KT_EXPECT_EQ(t, msglevel, 5u);
    // Channels asked for as they are: no driver call and no notice.
    start(ETHTOOL_SCHANNELS);
    rec<channels_record>() = fs.ch;
    rec<channels_record>().cmd = ETHTOOL_SCHANNELS;
    KT_EXPECT_EQ(t, run(), 0);
    KT_EXPECT_EQ(t, fs.set_channels_calls, 0u);
    KT_EXPECT_EQ(t, notices(mon, ETHTOOL_MSG_CHANNELS_NTF), 0);
    sock_release(mon);
  });
}

const struct ktest_case cases[] = {
    KTEST_CASE(caller_rights),
    KTEST_CASE(dispatch_frame),
    KTEST_CASE(link_settings),
    KTEST_CASE(link_settings_lock_warnings),
    KTEST_CASE(driver_information_and_registers),
    KTEST_CASE(eeprom_pieces),
    KTEST_CASE(features),
    KTEST_CASE(channels_and_rings),
    KTEST_CASE(string_sets_statistics_and_tests),
    KTEST_CASE(dumps_and_tunables),
    KTEST_CASE(attached_phy),
    KTEST_CASE(identify),
    KTEST_CASE(flow_rules),
    KTEST_CASE(flow_hash_fields),
    KTEST_CASE(rss_indirection),
    KTEST_CASE(rss_configuration),
    KTEST_CASE(per_queue_coalescing),
    KTEST_CASE(change_notices),
};

}  // namespace

KTEST_SUITE(ethtool_ioctl, cases);
