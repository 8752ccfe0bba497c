// Tests of vendor set-up branches that no emulated model reaches, each run
// against a stand-in processor (CPUID leaves, MSRs and the Cyrix ports
// from a table): Cyrix names, Centaur and Zhaoxin unit enables, the Hygon
// store-bypass control, AMD topology extensions and erratum ranges,
// split-lock detection, TSX
// control and TME.
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/x86/thread_state.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/cpufeature.h"
#include "../cpu.h"
#include "../probe.h"

bool amd_has_erratum(const struct cpu_data *c, const u32 *erratum);
extern const u32 amd_erratum_400[];

namespace {

char capture_buf[2048];

unsigned int count_in(const char *text, const char *word) {
  unsigned int n = 0;
  for (const char *p = text; (p = strstr(p, word)); p++) n++;
  return n;
}

struct cpu_data fake_cpu(u8 vendor, u8 family, u8 model, u8 stepping) {
  struct cpu_data c;
  memset(&c, 0, sizeof(c));
  c.vendor = vendor;
  c.family = family;
  c.model = model;
  c.stepping = stepping;
  c.cpuid_level = 1;
  c.phys_addr_bits = 36;
  return c;
}

// The forced feature masks and the state a case changes, put back after it.
struct saved_state {
  u32 set[NCAPWORDS], clear[NCAPWORDS];
  int tsx, mktme, sld;
  bool sld_sup;
  u64 ls_base, ls_mask, test_ctrl;
  saved_state() {
    sld = sld_state;
    sld_sup = sld_supported;
    test_ctrl = test_ctrl_cache;
    memcpy(set, cpu_caps_forced_set, sizeof(set));
    memcpy(clear, cpu_caps_forced_clear, sizeof(clear));
    tsx = tsx_ctrl_state;
    mktme = mktme_status;
    ls_base = amd_ls_cfg_base;
    ls_mask = amd_ls_cfg_ssbd_mask;
  }
  ~saved_state() {
    sld_state = sld;
    sld_supported = sld_sup;
    test_ctrl_cache = test_ctrl;
    memcpy(cpu_caps_forced_set, set, sizeof(set));
    memcpy(cpu_caps_forced_clear, clear, sizeof(clear));
    tsx_ctrl_state = tsx;
    mktme_status = mktme;
    amd_ls_cfg_base = ls_base;
    amd_ls_cfg_ssbd_mask = ls_mask;
  }
};

void t_cyrix_names(struct ktest *t) {
  static const struct {
    u8 dir0, dir1;
    const char *name;
    u8 model;
    bool coma;
  } cases[] = {
      {0x31, 0x22, "6x86L 2x Core/Bus Clock", 4, true},
      {0x29, 0x00, "5x86 2x Core/Bus Clock", 1, false},
      {0x51, 0x05, "6x86MX 2x Core/Bus Clock", 2, true},
      {0x00, 0x00, "Cx486SLC", 1, false},
  };
  for (const auto &cs : cases) {
    struct probe_table tab = {};
    tab.cyrix_ports = true;
    tab.cyrix_regs[0xfe] = cs.dir0;
    tab.cyrix_regs[0xff] = cs.dir1;
    struct cpu_data c = fake_cpu(X86_VENDOR_CYRIX, 5, 0, 0);
    struct probe_table *old = cpu_probe_install(&tab);
    cyrix_cpu_vendor.init(&c);
    cpu_probe_install(old);
    KT_EXPECT_STREQ(t, c.model_id, cs.name);
    KT_EXPECT_EQ(t, c.model, cs.model);
    KT_EXPECT_EQ(t, cpu_has(&c, X86_BUG_COMA), cs.coma);
  }
}

// Centaur (family 6) and Zhaoxin (family 7) switch on a present crypto
// unit and random-number unit through their own MSRs.
void t_via_units(struct ktest *t) {
  const struct probe_cpuid_leaf leaves[] = {
      {0xc0000000, 0, {0xc0000001, 0, 0, 0}},
      {0xc0000001, 0, {0, 0, 0, 0x44}},  // both units present and off
  };
  struct probe_msr msrs[] = {{0x1107, 0, false, 0}, {0x110b, 0, false, 0}, {0x1257, 0, false, 0}};
  struct probe_table tab = {};
  tab.leaves = leaves;
  tab.nleaves = ARRAY_SIZE(leaves);
  tab.msrs = msrs;
  tab.nmsrs = ARRAY_SIZE(msrs);
  struct probe_table *old = cpu_probe_install(&tab);
  struct cpu_data c = fake_cpu(X86_VENDOR_CENTAUR, 6, 9, 0);
  centaur_cpu_vendor.init(&c);
  struct cpu_data z = fake_cpu(X86_VENDOR_ZHAOXIN, 7, 0x1b, 0);
  zhaoxin_cpu_vendor.init(&z);
  cpu_probe_install(old);
  KT_EXPECT_EQ(t, msrs[0].value, (1ULL << 28) | (1ULL << 1) | (1ULL << 7));
  KT_EXPECT_EQ(t, msrs[1].value, 1ULL << 6);
  KT_EXPECT_EQ(t, msrs[2].value, (1ULL << 7) | (1ULL << 8));
  KT_EXPECT_EQ(t, c.capability[5], 0x44u);
  KT_EXPECT_TRUE(t, cpu_has(&c, X86_FEATURE_CX8));
  KT_EXPECT_TRUE(t, cpu_has(&z, X86_FEATURE_REP_GOOD));

  // A WinChip 2A (model 8, stepping 8) gets its name and its FCR bits.
  struct probe_msr fcr[] = {{0x107, 0x800, false, 0}};
  struct probe_table wt = {};
  wt.msrs = fcr;
  wt.nmsrs = 1;
  old = cpu_probe_install(&wt);
  struct cpu_data w = fake_cpu(X86_VENDOR_CENTAUR, 5, 8, 8);
  centaur_cpu_vendor.init(&w);
  cpu_probe_install(old);
  KT_EXPECT_STREQ(t, w.model_id, "WinChip 2A");
  KT_EXPECT_EQ(t, fcr[0].value, 0x191382ULL);
}

void t_hygon_store_bypass(struct ktest *t) {
  saved_state keep;
  struct probe_msr msrs[] = {{0xc0011020, 0x1234, false, 0}};
  struct probe_table tab = {};
  tab.msrs = msrs;
  tab.nmsrs = 1;
  struct cpu_data c = fake_cpu(X86_VENDOR_HYGON, 0x18, 0, 1);
  struct probe_table *old = cpu_probe_install(&tab);
  hygon_cpu_vendor.bsp_init(&c);
  cpu_probe_install(old);
  KT_EXPECT_EQ(t, amd_ls_cfg_base, 0x1234ULL);
  KT_EXPECT_EQ(t, amd_ls_cfg_ssbd_mask, 1ULL << 10);
  KT_EXPECT_TRUE(t, cpu_caps_forced_set[X86_FEATURE_LS_CFG_SSBD / 32] & (1u << (X86_FEATURE_LS_CFG_SSBD % 32)));
}

// Family 0x15 models 0x10-0x6f with the topology extensions switched off
// by firmware get them back (once reported).
void t_amd_topology_extensions(struct ktest *t) {
  struct probe_msr msrs[] = {{0xc0011005, 0, false, 0}};
  struct probe_table tab = {};
  tab.msrs = msrs;
  tab.nmsrs = 1;
  struct probe_table *old = cpu_probe_install(&tab);
  struct ktest_capture cap;
  ktest_capture_begin(&cap, capture_buf, sizeof(capture_buf));
  for (int i = 0; i < 2; i++) {  // two cores, each with the bit cleared
    msrs[0].value = 0;
    struct cpu_data c = fake_cpu(X86_VENDOR_AMD, 0x15, 0x10, 0);
    amd_cpu_vendor.early_init(&c);
    KT_EXPECT_TRUE(t, cpu_has(&c, X86_FEATURE_TOPOEXT));
  }
  ktest_capture_end(&cap);
  cpu_probe_install(old);
  KT_EXPECT_EQ(t, msrs[0].value, 1ULL << 54);
  KT_EXPECT_EQ(t, count_in(capture_buf, "Re-enabling disabled Topology Extensions Support"), 1u);
}

void t_amd_erratum_ranges(struct ktest *t) {
  struct probe_table tab = {};  // no OSVW registers: the model ranges decide
  struct probe_table *old = cpu_probe_install(&tab);
  struct cpu_data c = fake_cpu(X86_VENDOR_AMD, 0xf, 0x41, 1);
  KT_EXPECT_FALSE(t, amd_has_erratum(&c, amd_erratum_400));
  c.stepping = 2;
  KT_EXPECT_TRUE(t, amd_has_erratum(&c, amd_erratum_400));
  c = fake_cpu(X86_VENDOR_AMD, 0x10, 0x2, 0);
  KT_EXPECT_FALSE(t, amd_has_erratum(&c, amd_erratum_400));
  c.stepping = 1;
  KT_EXPECT_TRUE(t, amd_has_erratum(&c, amd_erratum_400));
  cpu_probe_install(old);
}

void t_tsx_control(struct ktest *t) {
  saved_state keep;
  static const struct {
    const char *cmdline;
    int state;
    u64 ctrl;  // the control register afterwards
  } cases[] = {
      {"tsx=on", TSX_CTRL_ENABLE, 0},
      {"tsx=off", TSX_CTRL_DISABLE, 3},
      {"tsx=bogus", TSX_CTRL_DISABLE, 3},
      {"", TSX_CTRL_DISABLE, 3},
  };
  for (const auto &cs : cases) {
    struct probe_msr msrs[] = {{0x122, 0x1, false, 0}};
    struct probe_table tab = {};
    tab.msrs = msrs;
    tab.nmsrs = 1;
    struct probe_table *old = cpu_probe_install(&tab);
    tsx_setup_from(cs.cmdline, ARCH_CAP_TSX_CTRL_MSR);
    cpu_probe_install(old);
    KT_EXPECT_EQ(t, tsx_ctrl_state, cs.state);
    KT_EXPECT_EQ(t, msrs[0].value, cs.ctrl);
    u32 rtm = 1u << (X86_FEATURE_RTM % 32);
    KT_EXPECT_EQ(t, (bool)(cpu_caps_forced_set[X86_FEATURE_RTM / 32] & rtm), cs.state == TSX_CTRL_ENABLE);
    KT_EXPECT_EQ(t, (bool)(cpu_caps_forced_clear[X86_FEATURE_RTM / 32] & rtm), cs.state == TSX_CTRL_DISABLE);
    memcpy(cpu_caps_forced_set, keep.set, sizeof(keep.set));
    memcpy(cpu_caps_forced_clear, keep.clear, sizeof(keep.clear));
  }
  // Without the control register nothing changes.
  tsx_ctrl_state = TSX_CTRL_NOT_SUPPORTED;
  tsx_setup_from("tsx=on", 0);
  KT_EXPECT_EQ(t, tsx_ctrl_state, TSX_CTRL_NOT_SUPPORTED);
}

void t_tme_activation(struct ktest *t) {
  saved_state keep;
  // Locked and enabled, 6 key-id bits, AES-XTS supported.
  struct probe_msr msrs[] = {{0x982, 3 | (6ULL << 32) | (1ULL << 48), false, 0}};
  struct probe_table tab = {};
  tab.msrs = msrs;
  tab.nmsrs = 1;
  mktme_status = MKTME_UNINITIALIZED;
  struct cpu_data c = fake_cpu(X86_VENDOR_INTEL, 6, 0x6a, 0);
  struct probe_table *old = cpu_probe_install(&tab);
  intel_tme_check(&c);
  KT_EXPECT_EQ(t, mktme_status, MKTME_ENABLED);
  KT_EXPECT_EQ(t, c.phys_addr_bits, 30);
  // A second processor with another setting makes it unusable.
  msrs[0].value = 3 | (4ULL << 32) | (1ULL << 48);
  struct cpu_data c2 = fake_cpu(X86_VENDOR_INTEL, 6, 0x6a, 0);
  struct ktest_capture cap;
  ktest_capture_begin(&cap, capture_buf, sizeof(capture_buf));
  intel_tme_check(&c2);
  ktest_capture_end(&cap);
  cpu_probe_install(old);
  KT_EXPECT_EQ(t, mktme_status, MKTME_DISABLED);
  KT_EXPECT_TRUE(t, strstr(capture_buf, "x86/tme: configuration is inconsistent between CPUs") != nullptr);
}

void t_split_lock_detection(struct ktest *t) {
  saved_state keep;
  struct probe_msr msrs[] = {{0x33, 0x4, false, 0}};
  struct probe_table tab = {};
  tab.msrs = msrs;
  tab.nmsrs = 1;
  struct probe_table *old = cpu_probe_install(&tab);
  // A model that needs the core-capabilities register, without it: no detection.
  struct cpu_data c = fake_cpu(X86_VENDOR_INTEL, 6, 0x96, 0);
  sld_supported = false;
  split_lock_setup_from(&c, "");
  KT_EXPECT_FALSE(t, sld_supported);
  c = fake_cpu(X86_VENDOR_INTEL, 6, 0x6a, 0);
  split_lock_setup_from(&c, "split_lock_detect=fatal");
  KT_EXPECT_EQ(t, sld_state, SLD_FATAL);
  KT_EXPECT_EQ(t, msrs[0].value, 0x4ULL | (1ULL << 29));
  split_lock_setup_from(&c, "");
  KT_EXPECT_EQ(t, sld_state, SLD_WARN);
  // Eleven traps in one window: ten warnings, and each switches the
  // detection off for the task.
  struct ktest_capture cap;
  ktest_capture_begin(&cap, capture_buf, sizeof(capture_buf));
  unsigned int off = 0;
  for (int i = 0; i < 11; i++) {
    msrs[0].value |= 1ULL << 29;
    split_lock_warn(0x1000 + i);
    off += !(msrs[0].value & (1ULL << 29));
  }
  ktest_capture_end(&cap);
  cpu_probe_install(old);
  KT_EXPECT_EQ(t, count_in(capture_buf, "took a split_lock trap at address"), 10u);
  KT_EXPECT_EQ(t, off, 11u);
  KT_EXPECT_TRUE(t, test_task_thread_flag(current_task, TIF_SLD));
  clear_task_thread_flag(current_task, TIF_SLD);
}

// What modules reach: the boot processor's record, the speculation
// controls a hypervisor module drives, the guest split-lock handler and
// the AMD topology queries.
void t_exported(struct ktest *t) {
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(boot_cpu_data),
      KTEST_EXPORT(x86_spec_ctrl_base),
      KTEST_EXPORT(x86_spec_ctrl_current),
      KTEST_EXPORT(mmio_stale_data_clear),
      KTEST_EXPORT(l1tf_vmx_mitigation),
      KTEST_EXPORT(itlb_multihit_kvm_mitigation),
      KTEST_EXPORT(x86_virt_spec_ctrl),
      KTEST_EXPORT(handle_guest_split_lock),
      KTEST_EXPORT(smp_num_siblings),
      KTEST_EXPORT(__max_die_per_package),
      KTEST_EXPORT(amd_get_nb_id),
      KTEST_EXPORT(amd_get_nodes_per_socket),
  };
  ktest_expect_exported(t, exports);
}

const struct ktest_case cpu_vendor_cases[] = {
    KTEST_CASE(t_cyrix_names),
    KTEST_CASE(t_via_units),
    KTEST_CASE(t_hygon_store_bypass),
    KTEST_CASE(t_amd_topology_extensions),
    KTEST_CASE(t_amd_erratum_ranges),
    KTEST_CASE(t_split_lock_detection),
    KTEST_CASE(t_tsx_control),
    KTEST_CASE(t_tme_activation),
    KTEST_CASE(t_exported),
};

} // namespace

KTEST_SUITE(cpu_vendors, cpu_vendor_cases);
