// Tests of processor identification: the "CPU:" line and the feature words
// against CPUID read here, /proc/cpuinfo text, clearing with dependencies,
// the "clearcpuid=" list, match tables, CR4/CR0 pinning and the UMWAIT
// control attributes.
#include "nolvo/kernel.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/device.h"
#include "nolvo/kernfs.h"
#include "nolvo/string.h"
#include "nolvo/syscore_ops.h"
#include "nolvo/sysfs.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sched.h"
#include "nolvo/startup.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/tss.h"

namespace {

// ---- console capture ------------------------------------------------------------

char capture_buf[2048];
struct ktest_capture capture;

void capture_start() { ktest_capture_begin(&capture, capture_buf, sizeof(capture_buf)); }
void capture_stop() { ktest_capture_end(&capture); }

unsigned int count_in(const char *hay, const char *needle) {
  unsigned int n = 0;
  for (const char *p = hay; (p = strstr(p, needle)); p++) n++;
  return n;
}

bool cmdline_has(const char *word) {
  size_t n = strlen(word);
  for (const char *p = saved_cmdline; p && (p = strstr(p, word)); p++)
    if ((p == saved_cmdline || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0' || p[n] == '='))
      return true;
  return false;
}

// ---- what CPUID says, decoded here --------------------------------------------------

struct raw_cpu {
  u32 level;
  char vendor[13];
  u32 sig, misc, ecx1, edx1;
  u32 xlevel;
  u32 family, model, stepping;
};

raw_cpu read_raw_cpu() {
  raw_cpu r = {};
  u32 b, c, d;
  cpuid(0, &r.level, &b, &c, &d);
  memcpy(r.vendor, &b, 4);
  memcpy(r.vendor + 4, &d, 4);
  memcpy(r.vendor + 8, &c, 4);
  if (r.level >= 1) cpuid(1, &r.sig, &r.misc, &r.ecx1, &r.edx1);
  r.family = (r.sig >> 8) & 0xf;
  r.model = (r.sig >> 4) & 0xf;
  if (r.family == 0xf) r.family += (r.sig >> 20) & 0xff;
  if (r.family >= 6) r.model |= ((r.sig >> 16) & 0xf) << 4;
  r.stepping = r.sig & 0xf;
  r.xlevel = cpuid_eax(0x80000000);
  return r;
}

struct vendor_name {
  const char *ident;
  const char *name;
};
constexpr vendor_name vendor_names[] = {
    {"GenuineIntel", "Intel"}, {"AuthenticAMD", "AMD"},  {"HygonGenuine", "Hygon"},
    {"Geode by NSC", "NSC"},   {"CyrixInstead", "Cyrix"}, {"CentaurHauls", "Centaur"},
    {"GenuineTMx86", "Transmeta"}, {"TransmetaCPU", "Transmeta"}, {"UMC UMC UMC", "UMC"},
    {"  Shanghai  ", "zhaoxin"},
};

// The model name the kernel should show: the brand string without its
// outer blanks, else the legacy name of the one processor model the test
// set-ups run without a brand string, else family/model in hex.
void expected_model_name(const raw_cpu &r, char *out, size_t size) {
  if (r.xlevel >= 0x80000004 && (r.xlevel & 0xffff0000) == 0x80000000) {
    u32 v[12];
    for (u32 i = 0; i < 3; i++) cpuid(0x80000002 + i, &v[i * 4], &v[i * 4 + 1], &v[i * 4 + 2], &v[i * 4 + 3]);
    char brand[49];
    memcpy(brand, v, 48);
    brand[48] = '\0';
    const char *p = brand;
    while (*p == ' ') p++;
    strscpy(out, p, size);
    size_t n = strlen(out);
    while (n && (out[n - 1] == ' ' || out[n - 1] == '\t' || out[n - 1] == '\n')) out[--n] = '\0';
    return;
  }
  if (!strcmp(r.vendor, "GenuineIntel") && r.family == 6 && r.model == 7) {
    strscpy(out, "Pentium III (Katmai)", size);
    return;
  }
  snprintf(out, size, "%02x/%02x", r.family, r.model);
}

// ---- the "CPU:" line -----------------------------------------------------------------

void t_cpu_line_matches_cpuid(struct ktest *t) {
  raw_cpu r = read_raw_cpu();
  KT_ASSERT_TRUE(t, r.level >= 1);
  char model[64];
  expected_model_name(r, model, sizeof(model));
  const char *vendor = r.vendor;
  for (const auto &v : vendor_names)
    if (!strcmp(v.ident, r.vendor)) vendor = v.name;
  char expected[192];
  snprintf(expected, sizeof(expected), "CPU: %s%s%s (family: 0x%x, model: 0x%x, stepping: 0x%x)\n",
           strstr(model, vendor) ? "" : vendor, strstr(model, vendor) ? "" : " ", model, r.family,
           r.model, r.stepping);

  capture_start();
  printk(KERN_INFO "CPU: ");
  cpu_print_info(&boot_cpu_data);
  capture_stop();
  KT_EXPECT_STREQ(t, capture_buf, expected);
  KT_EXPECT_STREQ(t, boot_cpu_data.vendor_id, r.vendor);
  KT_EXPECT_STREQ(t, boot_cpu_data.model_id, model);
  KT_EXPECT_EQ(t, boot_cpu_data.family, (u8)r.family);
  KT_EXPECT_EQ(t, boot_cpu_data.model, (u8)r.model);
  KT_EXPECT_EQ(t, boot_cpu_data.stepping, (u8)r.stepping);
}

// Records that the identification line treats specially.
void t_cpu_line_edge_records(struct ktest *t) {
  struct line_case {
    u8 family, vendor, model, stepping;
    s32 cpuid_level;
    const char *vendor_id;
    const char *model_id;
    const char *expected;
  };
  static const line_case cases[] = {
      // No CPUID and no vendor: no vendor text, no stepping.
      {4, X86_VENDOR_UNKNOWN, 0, 0, -1, "", "486", "486 (family: 0x4, model: 0x0)\n"},
      {3, X86_VENDOR_UNKNOWN, 0, 0, -1, "", "", "386 (family: 0x3, model: 0x0)\n"},
      // CPUID but an unmatched vendor: the raw vendor string.
      {6, X86_VENDOR_UNKNOWN, 1, 0, 1, "WeirdVendorX", "Foo",
       "WeirdVendorX Foo (family: 0x6, model: 0x1, stepping: 0x0)\n"},
      // A model name that already names the vendor gets no prefix.
      {6, X86_VENDOR_INTEL, 0x3a, 9, 13, "GenuineIntel", "Intel(R) Core(TM) i5",
       "Intel(R) Core(TM) i5 (family: 0x6, model: 0x3a, stepping: 0x9)\n"},
      {15, X86_VENDOR_AMD, 2, 0, 1, "AuthenticAMD", "", "AMD 1586 (family: 0xf, model: 0x2, stepping: 0x0)\n"},
      // Without CPUID a non-zero stepping is still shown.
      {4, X86_VENDOR_UNKNOWN, 2, 3, -1, "", "486", "486 (family: 0x4, model: 0x2, stepping: 0x3)\n"},
  };
  for (const auto &lc : cases) {
    struct cpu_data c;
    memset(&c, 0, sizeof(c));
    c.family = lc.family;
    c.vendor = lc.vendor;
    c.model = lc.model;
    c.stepping = lc.stepping;
    c.cpuid_level = lc.cpuid_level;
    strscpy(c.vendor_id, lc.vendor_id, sizeof(c.vendor_id));
    strscpy(c.model_id, lc.model_id, sizeof(c.model_id));
    capture_start();
    cpu_print_info(&c);
    capture_stop();
    KT_EXPECT_STREQ(t, capture_buf, lc.expected);
  }
}

// ---- feature words -------------------------------------------------------------------

// One word read straight from CPUID must equal the record's word with the
// forced masks applied.
void check_word(struct ktest *t, unsigned int word, u32 raw, u32 ignore) {
  u32 expected = (raw & ~cpu_caps_forced_clear[word]) | cpu_caps_forced_set[word];
  u32 got = boot_cpu_data.capability[word];
  if ((expected & ~ignore) != (got & ~ignore))
    KT_FAIL(t, "word %u: record 0x%08x, CPUID with forced masks 0x%08x", word, got, expected);
}

void t_feature_words_match_cpuid(struct ktest *t) {
  raw_cpu r = read_raw_cpu();
  KT_ASSERT_TRUE(t, r.level >= 1);
  // The serial number is switched off by identification; the bits of
  // leaves beyond the CPUID limit are filtered.  The Intel set-up takes
  // PAT from early family-6 models and PSE from early Atoms; the AMD
  // set-up adds the prefetch bit to processors with 3DNow! or long mode.
  u32 vendor_cleared = 0, vendor_set6 = 0;
  if (boot_cpu_data.vendor == X86_VENDOR_AMD) vendor_set6 = 1u << (X86_FEATURE_3DNOWPREFETCH % 32);
  if (boot_cpu_data.vendor == X86_VENDOR_INTEL && r.family == 6) {
    if (r.model <= 0xe) vendor_cleared |= 1u << (X86_FEATURE_PAT % 32);
    if (r.model == 0x1c) vendor_cleared |= 1u << (X86_FEATURE_PSE % 32);
  }
  check_word(t, 0, r.edx1, 1u << (X86_FEATURE_PN % 32) | vendor_cleared);
  check_word(t, 4, r.ecx1, 0);
  if ((r.xlevel & 0xffff0000) == 0x80000000 && r.xlevel > 0x80000000) {
    check_word(t, 1, cpuid_edx(0x80000001), 0);
    check_word(t, 6, cpuid_ecx(0x80000001), vendor_set6);
  }
  if (r.level >= 7) {
    u32 a, b, c, d;
    cpuid_count(7, 0, &a, &b, &c, &d);
    check_word(t, 9, b, 0);
    check_word(t, 16, c, 0);
    check_word(t, 18, d, 0);
  }
  KT_EXPECT_EQ(t, (u32)boot_cpu_data.extended_cpuid_level, r.xlevel);

  // Kernel-defined bits of the early identification.
  KT_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_CPUID));
  KT_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_ALWAYS));
  KT_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_PCID));
  KT_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_NOPL));
  KT_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_LA57));

  // A record with every bit set comes out of the forced masks with the
  // forced-off bits clear and the forced-on bits set.
  struct cpu_data all;
  memset(&all, 0xff, sizeof(all));
  cpu_apply_forced_caps(&all);
  KT_EXPECT_FALSE(t, cpu_has(&all, X86_FEATURE_PCID));
  KT_EXPECT_FALSE(t, cpu_has(&all, X86_FEATURE_NOPL));
  KT_EXPECT_TRUE(t, cpu_has(&all, X86_FEATURE_FPU));
}

void t_address_sizes_and_clflush(struct ktest *t) {
  raw_cpu r = read_raw_cpu();
  u8 phys = 32, virt = 32;
  if (r.xlevel >= 0x80000008 && (r.xlevel & 0xffff0000) == 0x80000000) {
    u32 a = cpuid_eax(0x80000008);
    phys = a & 0xff;
    virt = (a >> 8) & 0xff;
  } else if (r.edx1 & ((1u << 6) | (1u << 17))) {
    phys = 36;
  }
  KT_EXPECT_EQ(t, boot_cpu_data.phys_addr_bits, phys);
  KT_EXPECT_EQ(t, boot_cpu_data.virt_addr_bits, virt);
  KT_EXPECT_EQ(t, boot_cpu_data.cache_bits, phys);
  u16 clflush = (r.edx1 & (1u << 19)) ? (u16)(((r.misc >> 8) & 0xff) * 8) : 32;
  KT_EXPECT_EQ(t, boot_cpu_data.clflush_size, clflush);
  KT_EXPECT_EQ(t, boot_cpu_data.cache_alignment, (s32)clflush);
  KT_EXPECT_EQ(t, boot_cpu_data.initial_apic_id, (u16)(r.misc >> 24));
}

// ---- /proc/cpuinfo -------------------------------------------------------------------

char text[4096];

const char *line_after(const char *hay, const char *prefix) {
  const char *p = strstr(hay, prefix);
  return p ? p + strlen(prefix) : nullptr;
}

// Whether the space-separated list that starts at `list` (up to the end of
// its line) holds `word`.
bool list_has(const char *list, const char *word) {
  size_t n = strlen(word);
  for (const char *p = list; *p && *p != '\n';) {
    while (*p == ' ') p++;
    const char *e = p;
    while (*e && *e != ' ' && *e != '\n') e++;
    if ((size_t)(e - p) == n && !memcmp(p, word, n)) return true;
    p = e;
  }
  return false;
}

void t_cpuinfo_boot_record(struct ktest *t) {
  raw_cpu r = read_raw_cpu();
  struct cpuinfo_seq m = {text, sizeof(text), 0};
  void *v;
  long long pos = 0;
  KT_ASSERT_TRUE(t, (v = cpuinfo_start(&pos)) == &boot_cpu_data);
  KT_EXPECT_EQ(t, cpuinfo_show(&m, (const struct cpu_data *)v), 0);
  KT_EXPECT_TRUE(t, cpuinfo_next(v, &pos) == nullptr);
  KT_EXPECT_EQ(t, pos, 1);
  KT_EXPECT_TRUE(t, cpuinfo_start(&pos) == nullptr);
  cpuinfo_stop(nullptr);
  KT_ASSERT_TRUE(t, !cpuinfo_seq_overflowed(&m));
  text[m.count] = '\0';

  char model[64], line[160];
  expected_model_name(r, model, sizeof(model));
  snprintf(line, sizeof(line),
           "processor\t: 0\nvendor_id\t: %s\ncpu family\t: %u\nmodel\t\t: %u\nmodel name\t: %s\n"
           "stepping\t: %u\n",
           r.vendor, r.family, r.model, model, r.stepping);
  KT_EXPECT_TRUE(t, !strncmp(text, line, strlen(line)));
  if (strncmp(text, line, strlen(line))) ktest_note("got:\n%s", text);

  snprintf(line, sizeof(line), "fpu\t\t: yes\nfpu_exception\t: yes\ncpuid level\t: %d\nwp\t\t: yes\nflags\t\t:",
           boot_cpu_data.cpuid_level);
  KT_EXPECT_TRUE(t, strstr(text, line) != nullptr);
  KT_EXPECT_TRUE(t, strstr(text, "fdiv_bug\t: no\nf00f_bug\t: no\ncoma_bug\t: no\n") != nullptr);
  KT_EXPECT_EQ(t, count_in(text, "cpu MHz\t\t: "), (r.edx1 & (1u << 4)) ? 1u : 0u);
  snprintf(line, sizeof(line), "clflush size\t: %u\ncache_alignment\t: %d\naddress sizes\t: %u bits physical, %u bits virtual\npower management:",
           boot_cpu_data.clflush_size, boot_cpu_data.cache_alignment, boot_cpu_data.phys_addr_bits,
           boot_cpu_data.virt_addr_bits);
  KT_EXPECT_TRUE(t, strstr(text, line) != nullptr);
  KT_EXPECT_EQ(t, m.count >= 2 && !strcmp(text + m.count - 2, "\n\n"), true);

  // Every named feature of words 0-18 is listed exactly when the record has it.
  const char *flags = line_after(text, "\nflags\t\t:");
  KT_ASSERT_TRUE(t, flags != nullptr);
  unsigned int wrong = 0;
  for (unsigned int f = 0; f < NCAPFEATURES; f++) {
    const char *name = cpu_feature_names[f];
    if (!name) continue;
    if (list_has(flags, name) != cpu_has(&boot_cpu_data, f)) {
      if (wrong++ < 5) KT_FAIL(t, "flag %s (%u:%u) listed %d, set %d", name, f / 32, f % 32,
                               list_has(flags, name), cpu_has(&boot_cpu_data, f));
    }
  }
  KT_EXPECT_EQ(t, wrong, 0u);
  // CPUID bits as the processor reports them show up by name.
  if (r.edx1 & 1) KT_EXPECT_TRUE(t, list_has(flags, "fpu"));
  if (r.edx1 & (1u << 4)) KT_EXPECT_TRUE(t, list_has(flags, "tsc"));
  if (r.ecx1 & 1) KT_EXPECT_TRUE(t, list_has(flags, "pni"));
  KT_EXPECT_TRUE(t, list_has(flags, "cpuid"));
  KT_EXPECT_FALSE(t, list_has(flags, "nopl"));
  KT_EXPECT_FALSE(t, list_has(flags, "pcid"));
}

void t_cpuinfo_fabricated_record(struct ktest *t) {
  struct cpu_data c;
  memset(&c, 0, sizeof(c));
  c.family = 4;
  c.cpuid_level = -1;
  strscpy(c.model_id, "486", sizeof(c.model_id));
  c.loops_per_jiffy = 123456;
  c.clflush_size = 32;
  c.cache_alignment = 32;
  c.phys_addr_bits = 32;
  c.virt_addr_bits = 32;
  c.cache_size_kb = 256;
  // Bit 8 has an empty name (nothing printed), bit 13 none ("[13]").
  c.power_flags = (1u << 0) | (1u << 8) | (1u << 13);
  set_cpu_cap(&c, X86_FEATURE_FPU);
  set_cpu_cap(&c, X86_FEATURE_TSC);
  set_cpu_cap(&c, X86_FEATURE_VMX);
  set_cpu_cap(&c, X86_FEATURE_ALWAYS);  // no name: not listed
  set_cpu_cap(&c, X86_BUG_F00F);
  c.vmx_words[0] = (1u << 5) | (1u << 6);
  c.vmx_words[2] = 1u << 0;

  unsigned int saved_khz = cpu_khz;
  cpu_khz = 0;
  struct cpuinfo_seq m = {text, sizeof(text), 0};
  cpuinfo_show(&m, &c);
  cpu_khz = saved_khz;
  text[m.count] = '\0';

  static const char expected_head[] =
      "processor\t: 0\nvendor_id\t: unknown\ncpu family\t: 4\nmodel\t\t: 0\nmodel name\t: 486\n"
      "stepping\t: unknown\ncpu MHz\t\t: 0.000\ncache size\t: 256 KB\n";
  KT_EXPECT_TRUE(t, !strncmp(text, expected_head, sizeof(expected_head) - 1));
  KT_EXPECT_TRUE(t, strstr(text, "cpuid level\t: -1\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(text, "flags\t\t: fpu tsc vmx\nvmx flags\t: vnmi preemption_timer vapic\n"
                                 "bugs\t\t: f00f\nbogomips\t: 24.69\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(text, "power management: ts [13]\n\n") != nullptr);
  KT_EXPECT_EQ(t, count_in(text, "microcode"), 0u);
  if (!strstr(text, "power management: ts [13]\n\n")) ktest_note("got:\n%s", text);

  // A buffer too small for the text is marked full.
  char small[64];
  struct cpuinfo_seq s = {small, sizeof(small), 0};
  cpuinfo_show(&s, &c);
  KT_EXPECT_TRUE(t, cpuinfo_seq_overflowed(&s));
}

// ---- parsing and string helpers -----------------------------------------------------------

void t_brand_string_trim(struct ktest *t) {
  static const struct {
    const char *in, *out;
  } cases[] = {
      {"   QEMU Virtual CPU  ", "QEMU Virtual CPU"},
      {"Intel(R) Core(TM)", "Intel(R) Core(TM)"},
      {"      ", ""},
      {"", ""},
      {"A\t\n", "A"},
      {"  two  words ", "two  words"},
  };
  for (const auto &c : cases) {
    char buf[64];
    strscpy(buf, c.in, sizeof(buf));
    cpu_trim_brand_string(buf);
    KT_EXPECT_STREQ(t, buf, c.out);
  }
}

struct collected {
  unsigned int n;
  unsigned int f[8];
};

void collect(unsigned int f, void *arg) {
  collected *c = (collected *)arg;
  if (c->n < ARRAY_SIZE(c->f)) c->f[c->n] = f;
  c->n++;
}

void t_clearcpuid_list(struct ktest *t) {
  static const struct {
    const char *value;
    bool truncated;
    unsigned int n;
    unsigned int f[4];
  } cases[] = {
      {"1000,3", false, 1, {3}},
      {"3,4,5", false, 3, {3, 4, 5}},
      {"3,4,5", true, 2, {3, 4}},       // the last item may be cut short
      {"3,x,5", false, 1, {3}},         // the list ends at the first non-number
      {"607,608,0", false, 2, {607, 0}},
      {"0x10", false, 1, {16}},
      {"", false, 0, {}},
      {"7", true, 0, {}},
      {"3-5", false, 0, {}},            // ranges are not accepted
  };
  for (const auto &c : cases) {
    collected got = {};
    cpu_parse_clearcpuid(c.value, c.truncated, collect, &got);
    KT_EXPECT_EQ(t, got.n, c.n);
    for (unsigned int i = 0; i < c.n && i < got.n; i++) KT_EXPECT_EQ(t, got.f[i], c.f[i]);
  }
}

// Words of the command line that the KTEST_CONFIG set-ups pass.
void t_command_line_words(struct ktest *t) {
  if (cmdline_has("clearcpuid")) {
    // "clearcpuid=1000,3": feature 3 ("pse") is cleared and stays cleared.
    KT_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_PSE));
    KT_EXPECT_TRUE(t, (cpu_caps_forced_clear[0] >> X86_FEATURE_PSE) & 1);
    KT_EXPECT_TRUE(t, cpuid_edx(1) & (1u << X86_FEATURE_PSE));
  }
  if (cmdline_has("nosep")) KT_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_SEP));
  if (cmdline_has("noclflush")) {
    KT_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_CLFLUSH));
    KT_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_CLFLUSHOPT));
  }
  if (cmdline_has("nofxsr")) {
    KT_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_FXSR));
    KT_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_SSE));
    KT_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_SSE2));
    KT_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_MMX));
  }
}

// ---- dependencies ---------------------------------------------------------------------

void t_clear_with_dependencies(struct ktest *t) {
  struct dep_case {
    unsigned int clear;
    unsigned int gone[12];
    unsigned int kept[4];
  };
  static const dep_case cases[] = {
      {X86_FEATURE_FPU,
       {X86_FEATURE_FXSR, X86_FEATURE_MMX, X86_FEATURE_SSE, X86_FEATURE_SSE2, X86_FEATURE_XSAVE,
        X86_FEATURE_AVX, X86_FEATURE_AVX512F, X86_FEATURE_AVX512_VBMI2, X86_FEATURE_ENQCMD,
        X86_FEATURE_AVX512_BF16, X86_FEATURE_MMXEXT, X86_FEATURE_SHA_NI},
       {X86_FEATURE_TSC, X86_FEATURE_CQM_LLC, X86_FEATURE_MBA, X86_FEATURE_DE}},
      {X86_FEATURE_CQM_LLC,
       {X86_FEATURE_CQM_OCCUP_LLC, X86_FEATURE_CQM_MBM_TOTAL, X86_FEATURE_CQM_MBM_LOCAL},
       {X86_FEATURE_FPU, X86_FEATURE_MBA}},
      {X86_FEATURE_XSAVES, {X86_FEATURE_ENQCMD}, {X86_FEATURE_XSAVE, X86_FEATURE_XSAVEOPT, X86_FEATURE_AVX}},
      {X86_FEATURE_MBA, {X86_FEATURE_RDT_MBA_EXT}, {X86_FEATURE_CQM_LLC}},
  };
  for (const auto &dc : cases) {
    struct cpu_data c;
    memset(&c, 0, sizeof(c));
    memset(c.capability, 0xff, sizeof(c.capability));
    cpu_clear_feature(&c, dc.clear);
    KT_EXPECT_FALSE(t, cpu_has(&c, dc.clear));
    for (unsigned int f : dc.gone)
      if (f && cpu_has(&c, f)) KT_FAIL(t, "clearing %u left %u set", dc.clear, f);
    for (unsigned int f : dc.kept)
      if (f && !cpu_has(&c, f)) KT_FAIL(t, "clearing %u also cleared %u", dc.clear, f);
  }

  // Clearing "fpu" takes every feature of the table except the resource
  // monitoring ones with it.
  struct cpu_data c;
  memset(&c, 0, sizeof(c));
  memset(c.capability, 0xff, sizeof(c.capability));
  cpu_clear_feature(&c, X86_FEATURE_FPU);
  for (const struct cpuid_dep *d = cpu_feature_dependencies; d->feature; d++) {
    bool rdt = d->feature == X86_FEATURE_CQM_OCCUP_LLC || d->feature == X86_FEATURE_CQM_MBM_TOTAL ||
               d->feature == X86_FEATURE_CQM_MBM_LOCAL || d->feature == X86_FEATURE_RDT_MBA_EXT;
    KT_EXPECT_EQ(t, cpu_has(&c, d->feature), rdt);
  }

  // The first erratum bit may be cleared; numbers past the last word are refused.
  memset(c.capability, 0xff, sizeof(c.capability));
  cpu_clear_feature(&c, X86_BUG(0));
  KT_EXPECT_FALSE(t, cpu_has(&c, X86_BUG(0)));
  KT_EXPECT_TRUE(t, cpu_has(&c, X86_BUG(1)));
  capture_start();
  cpu_clear_feature(&c, NCAPBITS);
  capture_stop();
  KT_EXPECT_EQ(t, count_in(capture_buf, "WARNING"), 1u);
  for (int i = 0; i < NCAPINTS; i++) KT_EXPECT_EQ(t, c.capability[i], 0xffffffffu);
  KT_EXPECT_EQ(t, c.capability[NCAPINTS], ~1u);
}

// ---- match tables ------------------------------------------------------------------------

void t_match_tables(struct ktest *t) {
  const struct cpu_data &b = boot_cpu_data;
  // (An entry for Intel, vendor 0, with nothing else set would end the table.)
  u16 other_vendor = b.vendor == X86_VENDOR_CENTAUR ? X86_VENDOR_CYRIX : X86_VENDOR_CENTAUR;
  u16 absent = cpu_has(&b, X86_FEATURE_AVX512F) ? X86_FEATURE_SEV_ES : X86_FEATURE_AVX512F;
  const struct x86_cpu_match table[] = {
      {other_vendor, 0, 0, 0, 0, 1},
      {X86_VENDOR_ANY, (u16)(b.family + 1), 0, 0, 0, 2},
      {X86_VENDOR_ANY, b.family, (u16)(b.model + 1), 0, 0, 3},
      {X86_VENDOR_ANY, b.family, b.model, (u16)~(1u << b.stepping), 0, 4},
      {X86_VENDOR_ANY, 0, 0, 0, absent, 5},
      {X86_VENDOR_ANY, b.family, b.model, (u16)(1u << b.stepping), X86_FEATURE_CPUID, 6},
      {X86_VENDOR_ANY, 0, 0, 0, 0, 7},
      {0, 0, 0, 0, 0, 0},
  };
  const struct x86_cpu_match *m = x86_match_cpu(table);
  KT_ASSERT_TRUE(t, m != nullptr);
  KT_EXPECT_EQ(t, m->driver_data, 6u);
  // An entry with only a feature matches any processor that has it.
  const struct x86_cpu_match by_feature[] = {{X86_VENDOR_ANY, 0, 0, 0, X86_FEATURE_CPUID, 9}, {}};
  m = x86_match_cpu(by_feature);
  KT_EXPECT_TRUE(t, m && m->driver_data == 9);
  // Any vendor of this family.
  const struct x86_cpu_match by_family[] = {{X86_VENDOR_ANY, b.family, 0, 0, 0, 8}, {}};
  KT_EXPECT_TRUE(t, x86_match_cpu(by_family) == &by_family[0]);
  const struct x86_cpu_match none[] = {{}};
  KT_EXPECT_TRUE(t, x86_match_cpu(none) == nullptr);
  const struct x86_cpu_match only_misses[] = {table[0], table[1], table[4], {}};
  KT_EXPECT_TRUE(t, x86_match_cpu(only_misses) == nullptr);
}

void t_min_microcode(struct ktest *t) {
  struct cpu_data &b = boot_cpu_data;
  u32 saved = b.microcode;
  b.microcode = 0x20;
  const struct cpu_microcode_min exact[] = {
      {b.family, b.vendor, (u8)(b.model + 1), b.stepping, 0},   // another model
      {b.family, b.vendor, b.model, b.stepping, 0x20},
      {0, 0, 0, 0, 0},
  };
  KT_EXPECT_TRUE(t, x86_cpu_has_min_microcode_rev(exact));
  const struct cpu_microcode_min newer[] = {{b.family, b.vendor, b.model, b.stepping, 0x21}, {}};
  KT_EXPECT_FALSE(t, x86_cpu_has_min_microcode_rev(newer));
  // A processor missing from the table fails even with a high revision.
  b.microcode = 0xffffffff;
  const struct cpu_microcode_min other[] = {
      {b.family, b.vendor, b.model, (u8)(b.stepping + 1), 0}, {}};
  KT_EXPECT_FALSE(t, x86_cpu_has_min_microcode_rev(other));
  b.microcode = saved;
}

// ---- control registers ----------------------------------------------------------------------

void t_cr4_shadow_and_pinning(struct ktest *t) {
  KT_EXPECT_EQ(t, cr4_read_shadow(), read_cr4());
  KT_EXPECT_TRUE(t, cr_pinning_enabled);
  KT_EXPECT_EQ(t, (unsigned long)cr4_pinned_bits, cr4_shadow & X86_CR4_PINNED_BITS);
  KT_EXPECT_EQ(t, (cr4_shadow & X86_CR4_SMEP) != 0, boot_cpu_has(X86_FEATURE_SMEP));
  KT_EXPECT_EQ(t, (cr4_shadow & X86_CR4_UMIP) != 0, boot_cpu_has(X86_FEATURE_UMIP));
  KT_EXPECT_EQ(t, (cr4_shadow & X86_CR4_OSFXSR) != 0, boot_cpu_has(X86_FEATURE_FXSR));

  // An update that changes nothing writes nothing.
  unsigned long before = cr4_shadow;
  cr4_set_bits(before & X86_CR4_PGE);
  KT_EXPECT_EQ(t, cr4_shadow, before);

  if (!cr4_pinned_bits) {
    ktest_note("no pinned CR4 bits on this processor");
  } else {
    // Dropping a pinned bit puts it back, warns once, and the shadow
    // follows the register.
    capture_start();
    cr4_write_pinned(before & ~(unsigned long)cr4_pinned_bits);
    cr4_write_pinned(before & ~(unsigned long)cr4_pinned_bits);
    capture_stop();
    KT_EXPECT_EQ(t, read_cr4(), before);
    KT_EXPECT_EQ(t, cr4_shadow, before);
    KT_EXPECT_EQ(t, count_in(capture_buf, "pinned CR4 bits changed: 0x"), 1u);
  }

  // CR0.WP cannot be dropped either.
  capture_start();
  native_write_cr0(read_cr0() & ~(unsigned long)X86_CR0_WP);
  capture_stop();
  KT_EXPECT_TRUE(t, read_cr0() & X86_CR0_WP);
  KT_EXPECT_EQ(t, count_in(capture_buf, "CR0 WP bit went missing!?"), 1u);
}

// ---- UMWAIT control -------------------------------------------------------------------------

void t_umwait_attributes(struct ktest *t) {
  if (!boot_cpu_has(X86_FEATURE_WAITPKG)) KT_EXPECT_EQ(t, umwait_init(), -ENODEV);
  u32 saved = umwait_control_cached;
  char buf[32];
  umwait_control_cached = UMWAIT_CONTROL_DEFAULT;
  KT_EXPECT_EQ(t, umwait_max_time_show(buf), 7);
  KT_EXPECT_STREQ(t, buf, "100000\n");
  KT_EXPECT_EQ(t, umwait_enable_c02_show(buf), 2);
  KT_EXPECT_STREQ(t, buf, "1\n");

  KT_EXPECT_EQ(t, umwait_max_time_store("100001", 6), -EINVAL);
  KT_EXPECT_EQ(t, umwait_max_time_store("100002\n", 7), -EINVAL);
  KT_EXPECT_EQ(t, umwait_max_time_store("100000\n", 7), 7);
  KT_EXPECT_EQ(t, umwait_control_cached, UMWAIT_CONTROL_DEFAULT);
  KT_EXPECT_LT(t, umwait_max_time_store("many", 4), 0);

  KT_EXPECT_EQ(t, umwait_enable_c02_store("0", 1), 1);
  KT_EXPECT_EQ(t, umwait_control_cached, UMWAIT_CONTROL_DEFAULT | UMWAIT_C02_DISABLE);
  umwait_enable_c02_show(buf);
  KT_EXPECT_STREQ(t, buf, "0\n");
  // A new maximum keeps the C0.2 bit.
  KT_EXPECT_EQ(t, umwait_max_time_store("200000", 6), 6);
  KT_EXPECT_EQ(t, umwait_control_cached, 200000u | UMWAIT_C02_DISABLE);
  KT_EXPECT_EQ(t, umwait_enable_c02_store("y\n", 2), 2);
  KT_EXPECT_EQ(t, umwait_control_cached, 200000u);
  KT_EXPECT_LT(t, umwait_enable_c02_store("maybe", 5), 0);
  KT_EXPECT_EQ(t, umwait_control_cached, 200000u);
  umwait_control_cached = saved;
}

// With "waitpkg" the set-up registers the hot-plug step "umwait:online",
// the resume hook and the group with its two files under
// /sys/devices/system/cpu.
void t_umwait_setup(struct ktest *t) {
  if (boot_cpu_has(X86_FEATURE_WAITPKG)) return;  // set up at boot already
  // The processor has no such register: its accesses fail harmlessly.
  u32 saved = umwait_control_cached;
  set_cpu_cap(&boot_cpu_data, X86_FEATURE_WAITPKG);
  int ret = umwait_init();
  clear_cpu_cap(&boot_cpu_data, X86_FEATURE_WAITPKG);
  KT_EXPECT_EQ(t, ret, 0);
  int state = -1;
  for (int st = CPUHP_AP_ONLINE_DYN; st < CPUHP_AP_ONLINE_DYN_END; st++) {
    const char *name = cpuhp_state_name(st);
    if (name && !strcmp(name, "umwait:online")) state = st;
  }
  KT_EXPECT_GE(t, state, 0);
  struct kobject *root = &cpu_subsys.root_device->kobj;
  struct kernfs_node *dir = kernfs_find_and_get(root->node, "umwait_control");
  KT_EXPECT_TRUE(t, dir != nullptr);
  if (dir) {
    static const char *const files[] = {"enable_c02", "max_time"};
    for (const char *file : files) {
      struct kernfs_node *kn = kernfs_find_and_get(dir, file);
      if (!KT_EXPECT_TRUE(t, kn != nullptr)) KT_FAIL(t, "no %s", file);
      kernfs_put(kn);
    }
    kernfs_put(dir);
  }
  if (state >= 0) __cpuhp_remove_state(state, false);
  unregister_syscore_ops(&umwait_syscore_ops);
  sysfs_remove_group(root, &umwait_attr_group);
  umwait_control_cached = saved;
}

// ---- APERF/MPERF -----------------------------------------------------------------------------

void t_aperfmperf_staleness(struct ktest *t) {
  unsigned int saved_khz = cpu_khz;
  cpu_khz = 0;
  KT_EXPECT_EQ(t, aperfmperf_cpu_khz_now(0), 0u);
  KT_EXPECT_EQ(t, aperfmperf_cpu_khz(0), 0u);
  cpu_khz = saved_khz;

  struct aperfmperf_sample_state saved = aperfmperf_state;
  aperfmperf_state.time_ns = 1000000000;
  aperfmperf_state.khz = 1234;
  // Younger than 10 ms: used as it is.
  KT_EXPECT_TRUE(t, aperfmperf_sample_if_stale(0, 1000000000 + 9999999, true));
  // Older: a new sample; usable only when the gap was at most a second.
  KT_EXPECT_TRUE(t, aperfmperf_sample_if_stale(0, 1000000000 + 1000999999, true));
  aperfmperf_state.time_ns = 1000000000;
  KT_EXPECT_FALSE(t, aperfmperf_sample_if_stale(0, 1000000000 + 1001000000, true));
  // A sample from the future has a negative age: usable.
  aperfmperf_state.time_ns = 5000000000LL;
  KT_EXPECT_TRUE(t, aperfmperf_sample_if_stale(0, 1000000000, false));
  aperfmperf_state = saved;
}


// ---- per-CPU descriptor set-up ------------------------------------------------------------

void t_per_cpu_setup(struct ktest *t) {
  // Leave something behind for the set-up to clear.
  __asm__ __volatile__("mov %0, %%db0" ::"r"(0x1000ul));
  struct task_struct *cur = current_task;
  cur->active_space = nullptr;
  cpu_tlbstate.next_asid = 4;
  cpu_tss_rw.x86_tss.sp0 = 0;
  cpu_init_this();
  // The task runs on the kernel's address space, whose TLB state starts
  // afresh; the kernel's own space is never marked lazy.
  KT_EXPECT_TRUE(t, cur->active_space == &init_mm);
  KT_EXPECT_TRUE(t, cpu_tlbstate.loaded_mm == &init_mm);
  KT_EXPECT_EQ(t, cpu_tlbstate.next_asid, (u16)1);
  KT_EXPECT_FALSE(t, cpu_tlbstate.is_lazy);
  // The TSS's ring-0 stack is the top of the entry stack.
  KT_EXPECT_EQ(t, (unsigned long)cpu_tss_rw.x86_tss.sp0, cpu_entry_area_of(0) + 0x3000);
  struct desc_ptr gdt;
  unsigned long dr0, dr7;
  u16 tr, ldt, fs, gs;
  __asm__ __volatile__("sgdt %0" : "=m"(gdt));
  __asm__ __volatile__("str %0" : "=r"(tr));
  __asm__ __volatile__("sldt %0" : "=r"(ldt));
  __asm__ __volatile__("mov %%fs, %0" : "=r"(fs));
  __asm__ __volatile__("mov %%gs, %0" : "=r"(gs));
  __asm__ __volatile__("mov %%db0, %0" : "=r"(dr0));
  __asm__ __volatile__("mov %%db7, %0" : "=r"(dr7));
  struct cpu_entry_area_view cea;
  get_cpu_entry_area(0, &cea);
  KT_EXPECT_EQ(t, gdt.address, (u32)cea.gdt);
  KT_EXPECT_MEMEQ(t, (const void *)cea.gdt, gdt_page, GDT_ENTRIES * 8);
  KT_EXPECT_EQ(t, gdt.size, (u16)(GDT_ENTRIES * 8 - 1));
  KT_EXPECT_EQ(t, tr, (u16)GDT_ENTRY_TSS_SEL);
  KT_EXPECT_EQ(t, ldt, (u16)0);
  KT_EXPECT_EQ(t, fs, (u16)0);
  KT_EXPECT_EQ(t, gs, (u16)__KERNEL_STACK_CANARY);
  KT_EXPECT_EQ(t, dr0, 0ul);
  KT_EXPECT_EQ(t, dr7 & 0xffff2bff, 0ul);   // every enable and condition bit clear
  if (boot_cpu_has(X86_FEATURE_TSC) || boot_cpu_has(X86_FEATURE_DE) || boot_cpu_has(X86_FEATURE_VME))
    KT_EXPECT_EQ(t, read_cr4() & 0xful, 0ul);
  KT_EXPECT_EQ(t, read_cr4(), cr4_shadow);
  KT_EXPECT_EQ(t, read_cr0() & (X86_CR0_TS | X86_CR0_EM), 0ul);
}

const struct ktest_case cpu_ident_cases[] = {
    KTEST_CASE(t_cpu_line_matches_cpuid),
    KTEST_CASE(t_cpu_line_edge_records),
    KTEST_CASE(t_feature_words_match_cpuid),
    KTEST_CASE(t_address_sizes_and_clflush),
    KTEST_CASE(t_cpuinfo_boot_record),
    KTEST_CASE(t_cpuinfo_fabricated_record),
    KTEST_CASE(t_brand_string_trim),
    KTEST_CASE(t_clearcpuid_list),
    KTEST_CASE(t_command_line_words),
    KTEST_CASE(t_clear_with_dependencies),
    KTEST_CASE(t_match_tables),
    KTEST_CASE(t_min_microcode),
    KTEST_CASE(t_cr4_shadow_and_pinning),
    KTEST_CASE(t_umwait_attributes),
    KTEST_CASE(t_umwait_setup),
    KTEST_CASE(t_aperfmperf_staleness),
    KTEST_CASE(t_per_cpu_setup),
};

} // namespace

KTEST_SUITE_CONFIGURED(cpu_ident, cpu_ident_cases);
KTEST_CONFIG(cpu_ident, "qemu32", "-cpu qemu32", "");
KTEST_CONFIG(cpu_ident, "pentium3", "-cpu pentium3", "");
KTEST_CONFIG(cpu_ident, "athlon", "-cpu athlon", "");
KTEST_CONFIG(cpu_ident, "max", "-cpu max", "");
KTEST_CONFIG(cpu_ident, "words", "-cpu max", "clearcpuid=1000,3 nosep noclflush");
