// Tests of the microcode back-ends on crafted blobs: Intel patch checks,
// the blob scan and the cache; AMD containers, the equivalence table and
// the container scan.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/pgtable.h"
#include "../internal.h"

namespace {

alignas(4) u8 blob[8192];
char capture_buf[1024];

// ---- Intel ----

constexpr u32 SIG = 0x000306c3, PF = 0x2;

// Writes one patch at `at`: `data` data bytes (0: the 2000-byte default),
// an extended table of `ext` entries (signature SIG + 1 + i), and the
// checksums that make it valid.  Returns its total size.
u32 intel_patch(u8 *at, u32 sig, u32 pf, u32 rev, u32 data, unsigned int ext = 0) {
  u32 dbytes = data ? data : 2000;
  u32 total = 48 + dbytes + (ext ? 20 + 12 * ext : 0);
  memset(at, 0, total);
  auto *h = (struct microcode_header_intel *)at;
  h->hdrver = 1;
  h->rev = rev;
  h->date = 0x07192023;
  h->sig = sig;
  h->ldrver = 1;
  h->pf = pf;
  h->datasize = data;
  h->totalsize = data ? total : 0;
  for (u32 i = 0; i < dbytes; i++) at[48 + i] = (u8)(i * 7 + rev);
  u32 sum = 0;
  for (u32 i = 0; i < (48 + dbytes) / 4; i++) sum += ((u32 *)at)[i];
  h->cksum = 0 - sum;
  if (ext) {
    auto *t = (struct extended_sigtable *)(at + 48 + dbytes);
    auto *e = (struct extended_signature *)(t + 1);
    t->count = ext;
    for (unsigned int i = 0; i < ext; i++) {
      e[i].sig = sig + 1 + i;
      e[i].pf = pf;
      e[i].cksum = h->sig + h->pf + h->cksum - e[i].sig - e[i].pf;
    }
    u32 esum = 0;
    for (u32 i = 0; i < (20 + 12 * ext) / 4; i++) esum += ((u32 *)t)[i];
    t->cksum = 0 - esum;
  }
  return total;
}

void t_intel_sanity_check(struct ktest *t) {
  struct ktest_capture cap;
  u32 total = intel_patch(blob, SIG, PF, 5, 1024, 2);
  KT_EXPECT_EQ(t, intel_sanity_check(blob, true), 0);
  // Each fault with its message: a data checksum, an extended entry, the
  // table checksum, a loader version, and a table whose count disagrees.
  static const struct {
    unsigned int offset;  // word to change
    u32 delta;
    int err;
    const char *msg;
  } cases[] = {
      {48 + 100, 1, -22, "Bad microcode data checksum"},
      {48 + 1024 + 20 + 4, 1, -22, "Bad extended signature table checksum"},
      {20, 1, -22, "invalid/unknown microcode update format"},
      {48 + 1024, 1, -14, "extended signature table size mismatch"},
      {28, 4, -22, "truncated extended signature table"},
  };
  for (const auto &c : cases) {
    intel_patch(blob, SIG, PF, 5, 1024, 2);
    *(u32 *)(blob + c.offset) += c.delta;
    ktest_capture_begin(&cap, capture_buf, sizeof(capture_buf));
    KT_EXPECT_EQ(t, intel_sanity_check(blob, true), c.err);
    KT_EXPECT_EQ(t, intel_sanity_check(blob, false), c.err);
    ktest_capture_end(&cap);
    KT_EXPECT_TRUE(t, strstr(capture_buf, c.msg) != nullptr);
  }
  // An entry whose own checksum is off, the table still summing to zero.
  intel_patch(blob, SIG, PF, 5, 1024, 2);
  u32 *entry_ck = (u32 *)(blob + 48 + 1024 + 20 + 8);
  *entry_ck += 1;
  *(u32 *)(blob + 48 + 1024 + 4) -= 1;
  KT_EXPECT_EQ(t, intel_sanity_check(blob, false), -22);
  (void)total;
}

void t_intel_signature_and_scan(struct ktest *t) {
  struct cpu_signature csig = {SIG, PF, 3};
  // Data size 0 means 2000 data bytes in a 2048-byte patch.
  u32 n = intel_patch(blob, SIG, PF, 4, 0);
  KT_EXPECT_EQ(t, n, 2048u);
  KT_EXPECT_EQ(t, intel_total_size((struct microcode_header_intel *)blob), 2048u);
  // A wrong signature, a matching one, one matched through the extended table.
  size_t used = 0;
  used += intel_patch(blob + used, SIG + 0x10, PF, 9, 512);
  used += intel_patch(blob + used, SIG, PF, 6, 512);
  used += intel_patch(blob + used, SIG - 1, PF, 7, 512, 2);
  used += intel_patch(blob + used, SIG, PF, 7, 512);  // the revision of the extended match: not taken
  KT_EXPECT_FALSE(t, intel_signature_matches(SIG, PF, blob));
  KT_EXPECT_FALSE(t, intel_signature_matches(SIG, 0x4, blob + 560));
  KT_EXPECT_TRUE(t, intel_signature_matches(SIG + 1, PF, blob + 2 * 560));
  struct cpu_signature ext_sig = {SIG + 1, PF, 3};
  KT_EXPECT_TRUE(t, intel_scan_blob(blob, used, &ext_sig, false) == blob + 2 * 560);
  KT_EXPECT_TRUE(t, intel_scan_blob(blob, used, &csig, false) == blob + 2 * 560);
  // Nothing above the running revision.
  struct cpu_signature current = {SIG, PF, 7};
  KT_EXPECT_TRUE(t, intel_scan_blob(blob, used, &current, false) == nullptr);
  // A last patch cut short spoils the whole blob, as does a bad checksum.
  KT_EXPECT_TRUE(t, intel_scan_blob(blob, used - 8, &csig, false) == nullptr);
  blob[560 + 60] ^= 1;
  KT_EXPECT_TRUE(t, intel_scan_blob(blob, used, &csig, false) == nullptr);
}

void free_cache() {
  struct ucode_patch *p, *n;
  list_for_each_entry_safe(p, n, &microcode_patch_cache, plist) {
    list_del(&p->plist);
    kfree(p->data);
    kfree(p);
  }
}

void t_intel_cache_keeps_highest(struct ktest *t) {
  KT_ASSERT_TRUE(t, list_empty(&microcode_patch_cache));
  struct cpu_signature csig = {SIG, PF, 1};
  size_t used = 0;
  used += intel_patch(blob + used, SIG, PF, 5, 256);
  used += intel_patch(blob + used, SIG, PF, 8, 256);
  used += intel_patch(blob + used, SIG, PF, 6, 256);
  used += intel_patch(blob + used, SIG + 0x100, PF, 2, 256);  // not this processor's: not kept
  intel_scan_blob(blob, used, &csig, true);
  unsigned int n = 0;
  struct ucode_patch *p;
  list_for_each_entry(p, &microcode_patch_cache, plist) {
    n++;
    KT_EXPECT_EQ(t, ((const struct microcode_header_intel *)p->data)->rev, 8u);
    KT_EXPECT_EQ(t, intel_early_patch, __pa(p->data));
  }
  KT_EXPECT_EQ(t, n, 1u);
  free_cache();
  intel_early_patch = 0;
}

// ---- AMD ----

constexpr u32 AMD_SIG = 0x00100f22;  // family 0x10
constexpr u16 EQ_ID = 0x1022;

struct builder {
  u8 *p;
  size_t used;
  void u32_(u32 v) {
    memcpy(p + used, &v, 4);
    used += 4;
  }
  // A container: header and an equivalence table of one entry.
  void container(u32 sig, u16 eq) {
    u32_(UCODE_MAGIC);
    u32_(UCODE_EQUIV_CPU_TABLE_TYPE);
    u32_(32);
    struct equiv_cpu_entry e[2] = {{sig, 0, 0, eq, 0}, {0, 0, 0, 0, 0}};
    memcpy(p + used, e, sizeof(e));
    used += sizeof(e);
  }
  // One patch section of `size` bytes.
  void patch(u32 id, u16 rev_id, u32 size = 64, u32 nb = 0) {
    u32_(UCODE_UCODE_TYPE);
    u32_(size);
    memset(p + used, 0, size);
    auto *h = (struct microcode_header_amd *)(p + used);
    h->patch_id = id;
    h->processor_rev_id = rev_id;
    h->nb_dev_id = nb;
    used += size;
  }
};

void t_amd_verify_patch(struct ktest *t) {
  builder b{blob, 0};
  u32 sz;
  b.patch(0x01000083, EQ_ID);
  KT_EXPECT_EQ(t, amd_verify_patch(0x10, blob, b.used, &sz, true), 0);
  KT_EXPECT_EQ(t, sz, 64u);
  KT_EXPECT_EQ(t, amd_verify_patch(0x10, blob, b.used - 1, &sz, true), -1);  // section beyond the data
  KT_EXPECT_EQ(t, amd_verify_patch(0x13, blob, b.used, &sz, true), -1);      // no such family
  KT_EXPECT_EQ(t, amd_verify_patch(0x15, blob, b.used, &sz, true), 1);       // another family's patch
  b = builder{blob, 0};
  b.patch(0x01000083, EQ_ID, 2052);
  KT_EXPECT_EQ(t, amd_verify_patch(0x10, blob, b.used, &sz, true), -1);      // above the family's 2048
  b = builder{blob, 0};
  b.patch(0x01000083, EQ_ID, 64, 0x1234);
  KT_EXPECT_EQ(t, amd_verify_patch(0x10, blob, b.used, &sz, true), -1);      // chipset-specific
}

void t_amd_containers(struct ktest *t) {
  struct amd_cont_desc desc = {};
  // Two containers back to back: the first is for another processor, the
  // second holds two patches for this one; the later usable one is taken.
  builder b{blob, 0};
  b.container(0x00100f42, 0x1042);
  b.patch(0x01000090, 0x1042);
  size_t second = b.used;
  b.container(AMD_SIG, EQ_ID);
  b.patch(0x01000081, EQ_ID);
  b.patch(0x01000085, EQ_ID);
  desc.cpuid_1_eax = AMD_SIG;
  amd_scan_containers(blob, b.used, &desc);
  KT_ASSERT_TRUE(t, desc.mc != nullptr);
  KT_EXPECT_EQ(t, desc.mc->patch_id, 0x01000085u);
  KT_EXPECT_TRUE(t, desc.data == blob + second);
  KT_EXPECT_EQ(t, desc.size, b.used - second);
  // An equivalence-table miss finds nothing.
  struct amd_cont_desc miss = {};
  miss.cpuid_1_eax = 0x00100f99;
  amd_scan_containers(blob, b.used, &miss);
  KT_EXPECT_TRUE(t, miss.mc == nullptr);
  // The container goes into the cache; the patch is chosen by the record's signature.
  KT_ASSERT_TRUE(t, list_empty(&microcode_patch_cache));
  u32 saved_sig = ucode_cpu_info[0].cpu_sig.sig;
  KT_EXPECT_EQ(t, amd_load_container(0x10, desc.data, desc.size), ucode_result_ok);
  ucode_cpu_info[0].cpu_sig.sig = AMD_SIG;
  struct ucode_patch *p = amd_find_patch(0);
  KT_ASSERT_TRUE(t, p != nullptr);
  KT_EXPECT_EQ(t, p->patch_id, 0x01000085u);
  ucode_cpu_info[0].cpu_sig.sig = 0x00100f99;
  KT_EXPECT_TRUE(t, amd_find_patch(0) == nullptr);
  ucode_cpu_info[0].cpu_sig.sig = saved_sig;
  amd_free_equiv_table();
  amd_free_cache();
  // Malformed containers: a wrong magic, a table longer than the data, no patch section.
  static const struct {
    unsigned int offset;
    u32 value;
  } bad[] = {{0, 0x00414d45}, {8, 0x10000}, {44, 7}};
  for (const auto &c : bad) {
    b = builder{blob, 0};
    b.container(AMD_SIG, EQ_ID);
    b.patch(0x01000081, EQ_ID);
    memcpy(blob + c.offset, &c.value, 4);
    KT_EXPECT_EQ(t, amd_load_container(0x10, blob, b.used), ucode_result_error);
    KT_EXPECT_TRUE(t, list_empty(&microcode_patch_cache));
  }
  amd_free_equiv_table();
}

const struct ktest_case microcode_cases[] = {
    KTEST_CASE(t_intel_sanity_check),
    KTEST_CASE(t_intel_signature_and_scan),
    KTEST_CASE(t_intel_cache_keeps_highest),
    KTEST_CASE(t_amd_verify_patch),
    KTEST_CASE(t_amd_containers),
};

} // namespace

KTEST_SUITE(microcode, microcode_cases);
