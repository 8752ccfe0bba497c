// Tests of the Internet checksum partial sums: published vectors, every
// length and alignment against a plain reference sum, the copying form and
// its fault result.

#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/mm_types.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/x86/checksum.h"

namespace {

// Folds a 32-bit partial sum to 16 bits (end-around carry).
u16 fold(u32 sum) {
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return (u16)sum;
}

// Reference: 16-bit little-endian words counted from the buffer start, an
// odd last byte in the low lane, summed in 64 bits and folded at the end.
u16 ref_csum(const u8 *p, int len, u32 sum) {
  u64 acc = sum;
  for (int i = 0; i < len; i += 2) acc += p[i] | (i + 1 < len ? p[i + 1] << 8 : 0);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return (u16)acc;
}

void fill_pattern(u8 *p, int n, u32 seed) {
  for (int i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    p[i] = (u8)(seed >> 16);
  }
}

void t_vectors(struct ktest *t) {
  // RFC 1071's example: big-endian sum 0xddf2, so 0xf2dd on this machine.
  static const u8 rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  KT_EXPECT_EQ(t, fold(csum_partial(rfc, sizeof(rfc), 0)), 0xf2ddu);

  // An IPv4 header with a correct checksum sums to all ones; with the
  // checksum field cleared the complement of the sum is that field.
  u8 ip[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
               0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  KT_EXPECT_EQ(t, fold(csum_partial(ip, sizeof(ip), 0)), 0xffffu);
  ip[10] = ip[11] = 0;
  KT_EXPECT_EQ(t, (u16)~fold(csum_partial(ip, sizeof(ip), 0)), 0x61b8u);

  // The sum passed in is added.
  KT_EXPECT_EQ(t, fold(csum_partial(rfc, sizeof(rfc), 0x00010000)), 0xf2deu);
}

void t_empty_and_odd_start(struct ktest *t) {
  static u8 buf[8] __aligned(4) = {0, 1, 2, 0, 0, 0, 0, 0};
  KT_EXPECT_EQ(t, csum_partial(buf, 0, 0x12345678), 0x12345678u);
  KT_EXPECT_EQ(t, csum_partial(buf + 1, 0, 0x12345678), 0x12345678u);
  KT_EXPECT_EQ(t, csum_partial(buf + 1, -4, 0x12345678), 0x12345678u);
  // 01 02 at an odd address and at an even one.
  static u8 even[4] __aligned(4) = {1, 2, 0, 0};
  KT_EXPECT_EQ(t, fold(csum_partial(buf + 1, 2, 0)), fold(csum_partial(even, 2, 0)));
  KT_EXPECT_EQ(t, fold(csum_partial(buf + 1, 2, 0)), 0x0201u);
  KT_EXPECT_EQ(t, fold(csum_partial(buf + 1, 1, 0x7)), 0x0008u);
}

// Every length from 0 to 160 at every start alignment, plus long buffers,
// with random bytes and with all-ones bytes (a carry out of every addition).
void t_lengths_and_alignments(struct ktest *t) {
  static u8 buf[1600] __aligned(8);
  for (int pattern = 0; pattern < 2; pattern++) {
    if (pattern)
      memset(buf, 0xff, sizeof(buf));
    else
      fill_pattern(buf, sizeof(buf), 1);
    for (int off = 0; off < 8; off++) {
      for (int len = 0; len <= 160; len++) {
        u32 sum = 0xfffe0001u * (u32)(len & 1) + (u32)off;
        if (!KT_EXPECT_EQ(t, fold(csum_partial(buf + off, len, sum)), ref_csum(buf + off, len, sum))) {
          KT_FAIL(t, "pattern %d offset %d length %d", pattern, off, len);
          return;
        }
      }
      static const int long_lens[] = {1500, 1591};
      for (int len : long_lens)
        if (!KT_EXPECT_EQ(t, fold(csum_partial(buf + off, len, 0)), ref_csum(buf + off, len, 0)))
          KT_FAIL(t, "pattern %d offset %d length %d", pattern, off, len);
    }
  }
}

void t_copy(struct ktest *t) {
  static u8 src[300] __aligned(8);
  static u8 dst[320] __aligned(8);
  fill_pattern(src, sizeof(src), 7);
  for (int soff = 0; soff < 4; soff++) {
    for (int doff = 0; doff < 4; doff++) {
      for (int len = 0; len <= 100; len++) {
        memset(dst, 0xa5, sizeof(dst));
        u32 s = csum_partial_copy_generic(src + soff, dst + 8 + doff, len);
        bool ok = KT_EXPECT_EQ(t, fold(s), ref_csum(src + soff, len, 0xffffffffu)) &&
                  KT_EXPECT_MEMEQ(t, dst + 8 + doff, src + soff, (size_t)len) &&
                  KT_EXPECT_EQ(t, dst[7 + doff], 0xa5) &&
                  KT_EXPECT_EQ(t, dst[8 + doff + len], 0xa5) && KT_EXPECT_NE(t, s, 0u);
        if (!ok) {
          KT_FAIL(t, "source offset %d destination offset %d length %d", soff, doff, len);
          return;
        }
      }
      int len = 290 - doff;
      memset(dst, 0, sizeof(dst));
      KT_EXPECT_EQ(t, fold(csum_partial_copy_generic(src + soff, dst + doff, len)),
                   ref_csum(src + soff, len, 0xffffffffu));
      KT_EXPECT_MEMEQ(t, dst + doff, src + soff, (size_t)len);
    }
  }
  KT_EXPECT_EQ(t, csum_partial_copy_generic(src, dst, 0), 0xffffffffu);
  // All zero bytes: the sum stays all ones, never 0.
  static const u8 zeros[16] = {};
  KT_EXPECT_EQ(t, csum_partial_copy_generic(zeros, dst, sizeof(zeros)), 0xffffffffu);
}

// ---------------------------------------------------------------------------
// Faults.  The direct mapping ends at high_memory, followed by the unmapped
// gap before the vmalloc area; the last mapped byte and the first unmapped
// one give a buffer that faults part way.

volatile u8 probe_sink;
void read_byte(void *p) { probe_sink = *(volatile u8 *)p; }

bool faults(unsigned long addr) {
  struct ktest_trap_info info;
  return ktest_expect_trap(14, read_byte, (void *)addr, &info);
}

unsigned long unmapped_edge() {
  unsigned long a = ALIGN_UP((unsigned long)high_memory, 4096ul);
  return !faults(a - 1) && faults(a) ? a : 0;
}

void t_copy_fault(struct ktest *t) {
  unsigned long edge = unmapped_edge();
  if (!edge) {
    KT_FAIL(t, "no unmapped kernel address found");
    return;
  }
  static u8 buf[64] __aligned(4);
  fill_pattern(buf, sizeof(buf), 3);

  // A fault on the first load, and on the first store.
  KT_EXPECT_EQ(t, csum_partial_copy_generic((const void *)edge, buf, 64), 0u);
  KT_EXPECT_EQ(t, csum_partial_copy_generic((const void *)(edge + 2), buf, 1), 0u);
  KT_EXPECT_EQ(t, csum_partial_copy_generic(buf, (void *)edge, 64), 0u);
  KT_EXPECT_EQ(t, csum_partial_copy_generic(buf, (void *)(edge + 2), 3), 0u);

  // Faults part way: in the 32-byte loop, in the word loop and in the tail.
  // The stores land in memory that is not ours: keep what was there.
  static u8 saved[64];
  memcpy(saved, (const void *)(edge - 64), 64);
  static const int mapped[] = {40, 12, 2, 1};
  for (int m : mapped) {
    KT_EXPECT_EQ(t, csum_partial_copy_generic(buf, (void *)(edge - m), 64), 0u);
    KT_EXPECT_EQ(t, csum_partial_copy_generic((const void *)(edge - m), buf, 64), 0u);
  }
  // The same copy just short of the edge succeeds.
  u8 *last = (u8 *)(edge - 40);
  KT_EXPECT_NE(t, csum_partial_copy_generic(buf, last, 40), 0u);
  KT_EXPECT_MEMEQ(t, last, buf, 40);
  memcpy((void *)(edge - 64), saved, 64);
}

void t_exported(struct ktest *t) {
  static const struct ktest_export syms[] = {KTEST_EXPORT(csum_partial),
                                             KTEST_EXPORT(csum_partial_copy_generic)};
  ktest_expect_exported(t, syms);
}

const struct ktest_case checksum_cases[] = {
    KTEST_CASE(t_vectors), KTEST_CASE(t_empty_and_odd_start), KTEST_CASE(t_lengths_and_alignments),
    KTEST_CASE(t_copy),    KTEST_CASE(t_copy_fault),         KTEST_CASE(t_exported),
};

}  // namespace

KTEST_SUITE(checksum, checksum_cases);
