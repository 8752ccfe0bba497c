// Rate estimators: parameter checks, the averaging step, replacement keeping
// the averages, and the basic and rate members with their 64-bit companions.
#include "net/gen_stats.h"
#include "net/netlink.h"
#include "net/skbuff.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

namespace {

// Drives the estimator and statistics calls directly and compares their results, and the
// attributes they write into socket buffers, with tables of expected values. A test builds an
// option with attr, creates an estimator over counters on its own stack, and takes the timer off
// wherever averages are stepped or set by hand. What was written is then located with member and
// read back. The estimator goes on reading the counters it was created with, so it is killed
// before they leave scope. Averages carry eight fraction bits, hence the shifts by 8 and the
// 32-bit limit at bit 40.
struct est_attr {
  struct nlattr hdr;
  struct tc_estimator parm;
  u8 pad[2];
};

// The header length counts only the claimed payload, not the size of the struct: the default 2
// covers the interval and ewma_log bytes, while 1 makes the attribute a byte too short for
// tc_estimator.
est_attr attr(s8 interval, u8 ewma_log, u16 payload = 2) {
  est_attr a = {};
  a.hdr.len = (u16)(NLA_HDRLEN + payload);
  a.hdr.type = 5;
  a.parm.interval = interval;
  a.parm.ewma_log = ewma_log;
  return a;
}

// The refused rows sit just outside the ranges: intervals 4 and -3 against -2 to 3, logarithms 0
// and 31 against 1 to 30, and a payload cut to one byte. The last two rows take both ends of each
// range and must succeed.
void t_parameters(struct ktest *t) {
  struct {
    s8 interval;
    u8 ewma_log;
    u16 payload;
    int err;
  } rows[] = {{4, 1, 2, -EINVAL}, {-3, 1, 2, -EINVAL}, {0, 0, 2, -EINVAL}, {0, 31, 2, -EINVAL},
              {0, 1, 1, -EINVAL}, {-2, 1, 2, 0},       {3, 30, 2, 0}};
  for (auto &r : rows) {
    struct gnet_stats_basic b = {};
    unsigned int running = 0;
    struct net_rate_estimator *est = nullptr;
    est_attr a = attr(r.interval, r.ewma_log, r.payload);
    KT_EXPECT_EQ(t, gen_new_estimator(&b, nullptr, &est, nullptr, &running, &a.hdr), r.err);
    KT_EXPECT_EQ(t, gen_estimator_active(&est), r.err == 0);
    // The stored logarithm is the interval plus two, so the lowest interval, -2, becomes 0 and the
    // highest, 3, becomes 5.
    if (est) KT_EXPECT_EQ(t, est->intvl_log, (u8)(r.interval + 2));
    // This is also reached with est still null after a refusal, so the kill has to accept an empty
    // slot.
    gen_kill_estimator(&est);
    KT_EXPECT_FALSE(t, gen_estimator_active(&est));
  }
}

// Samples one second apart (interval 0), averaging logarithm 1: each step
// moves the average half way to the new rate.
void t_averaging_and_replace(struct ktest *t) {
  // Creation takes these starting counters as its baseline: the first sample averages the 4000 new
  // bytes to 2000, where counting from zero would give 2500.
  struct gnet_stats_basic b = {1000, 10};
  unsigned int running = 0;
  struct net_rate_estimator *est = nullptr;
  est_attr a = attr(0, 1);
  KT_ASSERT_EQ(t, gen_new_estimator(&b, nullptr, &est, nullptr, &running, &a.hdr), 0);
  del_timer(&est->timer);  // the steps below are taken by hand
  // Bytes and packets added before each sample, then the averages expected after it. Packets go to
  // 30 / 2 = 15, then 7.5, read as 7, then 7.5 + (70 - 7.5) / 2 = 38.75, read as 38.
  struct {
    u64 bytes;
    u64 packets;
    u64 bps;
    u64 pps;
  } rows[] = {{4000, 30, 2000, 15}, {0, 0, 1000, 7}, {8000, 70, 4500, 38}};
  for (auto &r : rows) {
    b.bytes += r.bytes;
    b.packets += r.packets;
    gen_estimator_sample(est);
    struct gnet_stats_rate_est64 s;
    KT_ASSERT_TRUE(t, gen_estimator_read(&est, &s));
    KT_EXPECT_EQ(t, s.bps, r.bps);
    KT_EXPECT_EQ(t, s.pps, r.pps);
  }
  est_attr other = attr(2, 4);
  // Kept only for the address comparison; it is not dereferenced once the replacement has been
  // made.
  struct net_rate_estimator *before = est;
  KT_ASSERT_EQ(t, gen_replace_estimator(&b, nullptr, &est, nullptr, &running, &other.hdr), 0);
  KT_EXPECT_TRUE(t, est != before);
  struct gnet_stats_rate_est64 s;
  KT_ASSERT_TRUE(t, gen_estimator_read(&est, &s));
  KT_EXPECT_EQ(t, s.bps, 4500ull);
  KT_EXPECT_EQ(t, s.pps, 38ull);
  // A refused replacement leaves the estimator in place.
  est_attr bad = attr(4, 1);
  KT_EXPECT_EQ(t, gen_replace_estimator(&b, nullptr, &est, nullptr, &running, &bad.hdr), -EINVAL);
  KT_EXPECT_TRUE(t, gen_estimator_active(&est));
  gen_kill_estimator(&est);
}

// Finds member `type` in the attributes written from `start`.
const struct nlattr *member(struct skbuff *skb, u8 *start, int type) {
  const struct nlattr *pos;
  int rem;
  // The walk runs to the end of the buffer, not to the end of a nest. Started inside a nest, it
  // carries on into the attributes behind it, so such callers must check where the match lies.
  nla_for_each_attr(pos, (const struct nlattr *)start, (int)(skb->tail - start), rem) {
    if (pos->type == type) return pos;
  }
  return nullptr;
}

void t_members(struct ktest *t) {
  // A packet count past 32 bits is cut in member 1, (1 << 32) + 7 leaving 7, and whole in member
  // 8. A rate is capped in member 2 instead, with member 5 added only when it does not fit:
  // 0xFFFFFFFF still fits, 1 << 33 does not.
  struct {
    u64 packets;
    u64 avbps;
    u32 member1_packets;
    bool member8;
    u32 member2_bps;
    bool member5;
  } rows[] = {
      {5, 100ull << 8, 5, false, 100, false},
      {(1ull << 32) + 7, 0xFFFFFFFFull << 8, 7, true, 0xFFFFFFFFu, false},
      {9, (1ull << 33) << 8, 9, false, 0xFFFFFFFFu, true},
  };
  for (auto &r : rows) {
    struct gnet_stats_basic b = {1, r.packets};
    unsigned int running = 0;
    struct net_rate_estimator *est = nullptr;
    est_attr a = attr(0, 1);
    KT_ASSERT_EQ(t, gen_new_estimator(&b, nullptr, &est, nullptr, &running, &a.hdr), 0);
    // The timer goes before the average is written, since a sample in between would overwrite it.
    del_timer(&est->timer);
    est->avbps = r.avbps;
    struct skbuff *skb = alloc_skb(256, GFP_KERNEL);
    u8 *start = skb->tail;
    u32 bps = 0, pps = 0;
    KT_EXPECT_EQ(t, gnet_stats_put_basic(skb, &b), 0);
    KT_EXPECT_EQ(t, gnet_stats_put_rate_est(skb, &est, &bps, &pps), 0);
    const struct nlattr *m1 = member(skb, start, 1);
    KT_ASSERT_TRUE(t, m1 && nla_len(m1) == 12);
    u32 p32;
    // The packet count follows the eight bytes of the byte count. It is copied out because
    // attributes are aligned to four bytes only.
    memcpy(&p32, (const u8 *)nla_data(m1) + 8, 4);
    KT_EXPECT_EQ(t, p32, r.member1_packets);
    const struct nlattr *m8 = member(skb, start, 8);
    KT_EXPECT_EQ(t, m8 != nullptr, r.member8);
    if (m8) {
      u64 p64;
      memcpy(&p64, nla_data(m8), 8);
      KT_EXPECT_EQ(t, p64, r.packets);
    }
    const struct nlattr *m2 = member(skb, start, 2);
    KT_ASSERT_TRUE(t, m2 && nla_len(m2) == 8);
    u32 b32;
    memcpy(&b32, nla_data(m2), 4);
    KT_EXPECT_EQ(t, b32, r.member2_bps);
    KT_EXPECT_EQ(t, bps, r.member2_bps);
    const struct nlattr *m5 = member(skb, start, 5);
    KT_EXPECT_EQ(t, m5 != nullptr, r.member5);
    if (m5) {
      u64 b64;
      memcpy(&b64, nla_data(m5), 8);
      KT_EXPECT_EQ(t, b64, r.avbps >> 8);
    }
    kfree_skb(skb);
    gen_kill_estimator(&est);
  }
  // Without an estimator no rate member is written.
  struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
  struct net_rate_estimator *none = nullptr;
  u32 bps = 0, pps = 0;
  KT_EXPECT_EQ(t, gnet_stats_put_rate_est(skb, &none, &bps, &pps), 0);
  KT_EXPECT_EQ(t, skb->len, 0u);
  kfree_skb(skb);
}

// The dumper: the nest with its members, the legacy record (36 bytes, with
// the truncated packet count and the capped byte rate) and the extended
// attribute after it when legacy and extended types are given, neither
// without; bottom halves held off from start to finish when a lock is given.
void t_dumper(struct ktest *t) {
  struct {
    bool compat;
    bool lock;
    u64 packets;
    u64 avbps;
  } rows[] = {{true, true, (1ull << 32) + 7, (1ull << 33) << 8}, {true, false, 5, 100ull << 8},
              {false, true, 5, 100ull << 8}};
  for (auto &r : rows) {
    struct gnet_stats_basic b = {1000, r.packets};
    // The first value, 99, is a queue length that must not show up: the 5 passed to
    // gnet_stats_copy_queue is what both the nest and the legacy record report.
    struct gnet_stats_queue qs = {99, 300, 4, 2, 6};
    unsigned int running = 0;
    struct net_rate_estimator *est = nullptr;
    est_attr a = attr(0, 1);
    KT_ASSERT_EQ(t, gen_new_estimator(&b, nullptr, &est, nullptr, &running, &a.hdr), 0);
    del_timer(&est->timer);
    est->avbps = r.avbps;
    est->avpps = 3ull << 8;
    spinlock_t lock = {};
    u32 record[2] = {0x11, 0x22};
    struct skbuff *skb = alloc_skb(512, GFP_KERNEL);
    struct gnet_dump d;
    u32 context = preempt_count_nesting();  // a tick may ask for a reschedule meanwhile
    // Type 7 is the nest, 3 the legacy record and 4 the extended attribute. The plain call is
    // given no types for the last two, so nothing may follow its nest.
    int err = r.compat ? gnet_stats_start_copy_compat(skb, 7, 3, 4, r.lock ? &lock : nullptr, &d, 9)
                       : gnet_stats_start_copy(skb, 7, r.lock ? &lock : nullptr, &d, 9);
    KT_ASSERT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, preempt_count_nesting(), context + (r.lock ? SOFTIRQ_DISABLE_OFFSET : 0));
    KT_EXPECT_EQ(t, gnet_stats_copy_app(&d, record, sizeof(record)), 0);
    KT_EXPECT_EQ(t, gnet_stats_copy_basic(&running, &d, nullptr, &b), 0);
    KT_EXPECT_EQ(t, gnet_stats_copy_rate_est(&d, &est), 0);
    KT_EXPECT_EQ(t, gnet_stats_copy_queue(&d, nullptr, &qs, 5), 0);
    KT_EXPECT_EQ(t, gnet_stats_finish_copy(&d), 0);
    KT_EXPECT_EQ(t, preempt_count_nesting(), context);
    const struct nlattr *nest = member(skb, skb->data, 7);
    KT_ASSERT_TRUE(t, nest);
    // The nest's length leaves out trailing padding, so the next attribute starts at the aligned
    // length. With every optional member present the length is 4 + 12 + 16 + 12 + 12 + 20 + 24 =
    // 100, and without them 68.
    u8 *members = (u8 *)nla_data(nest), *after = (u8 *)nest + nla_align(nest->len);
    // Members 4, 1, (8), 2, (5) and 3.
    KT_EXPECT_EQ(t, nest->len, (u16)(NLA_HDRLEN + 12 + 16 + (r.packets >> 32 ? 12 : 0) + 12 +
                                     (r.avbps >> 40 ? 20 : 0) + 24));
    const struct nlattr *q3 = member(skb, members, 3);
    // Types 3 and 4 are used both inside the nest and behind it. The comparison with after proves
    // that the match is the nested one.
    KT_ASSERT_TRUE(t, q3 && (u8 *)q3 < after && nla_len(q3) == 20);
    KT_EXPECT_EQ(t, ((const u32 *)nla_data(q3))[0], 5u);
    const struct nlattr *app = member(skb, members, 4);
    KT_ASSERT_TRUE(t, app && (u8 *)app < after);
    const struct nlattr *legacy = member(skb, after, 3);
    const struct nlattr *xstats = member(skb, after, 4);
    KT_EXPECT_EQ(t, legacy != nullptr, r.compat);
    KT_EXPECT_EQ(t, xstats != nullptr, r.compat);
    if (legacy) {
      KT_ASSERT_EQ(t, nla_len(legacy), 36);
      struct tc_stats st;
      memcpy(&st, nla_data(legacy), sizeof(st));
      KT_EXPECT_EQ(t, st.bytes, 1000ull);
      KT_EXPECT_EQ(t, st.packets, (u32)r.packets);
      KT_EXPECT_EQ(t, st.drops, 4u);
      KT_EXPECT_EQ(t, st.overlimits, 6u);
      // Eight fraction bits and a 32-bit rate take up 40 bits, so anything left above them means
      // that the legacy field is capped.
      KT_EXPECT_EQ(t, st.bps, r.avbps >> 40 ? 0xFFFFFFFFu : (u32)(r.avbps >> 8));
      KT_EXPECT_EQ(t, st.pps, 3u);
      KT_EXPECT_EQ(t, st.qlen, 5u);
      KT_EXPECT_EQ(t, st.backlog, 300u);
    }
    if (xstats) {
      KT_ASSERT_EQ(t, nla_len(xstats), 8);
      KT_EXPECT_EQ(t, ((const u32 *)nla_data(xstats))[1], 0x22u);
    }
    kfree_skb(skb);
    gen_kill_estimator(&est);
  }
  // A full message ends the dump with -1 and releases the lock.
  struct gnet_stats_basic b = {1, 1};
  spinlock_t lock = {};
  struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
  // Eight bytes of room are enough for the nest's four-byte header but not for the 16 bytes of
  // member 1, so the start succeeds and the first copy fails.
  skb_put(skb, (unsigned int)skb_tailroom(skb) - 8);
  struct gnet_dump d;
  u32 context = preempt_count_nesting();
  KT_ASSERT_EQ(t, gnet_stats_start_copy_compat(skb, 7, 3, 4, &lock, &d, 9), 0);
  KT_EXPECT_EQ(t, gnet_stats_copy_basic(nullptr, &d, nullptr, &b), -1);
  KT_EXPECT_EQ(t, preempt_count_nesting(), context);
  kfree_skb(skb);
}

struct ktest_case cases[] = {
    KTEST_CASE(t_parameters),
    KTEST_CASE(t_averaging_and_replace),
    KTEST_CASE(t_members),
    KTEST_CASE(t_dumper),
};

}  // namespace

KTEST_SUITE(rate_estimator, cases);
