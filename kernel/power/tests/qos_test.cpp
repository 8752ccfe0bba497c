// PM QoS: the latency aggregate with and without requests, a change
// notifying once, the frequency bounds, a request added twice, and flags.
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/notifier.h"
#include "nolvo/pm_qos.h"

static int notified, last_value;
static int note_value(struct notifier_block *nb, unsigned long value, void *data) {
  notified++;
  last_value = (int)value;
  return 0;
}

static void t_latency_requests(struct ktest *t) {
  KT_EXPECT_EQ(t, cpu_latency_qos_current_limit(), 2000000000);
  struct notifier_block nb = {note_value, nullptr, 0};
  KT_ASSERT_EQ(t, blocking_notifier_chain_register(&cpu_latency_notifiers, &nb), 0);
  notified = 0;
  struct latency_qos_request a = {}, b = {};
  cpu_latency_qos_add_request(&a, 100);
  cpu_latency_qos_add_request(&b, 20);
  KT_EXPECT_EQ(t, cpu_latency_qos_current_limit(), 20);
  KT_EXPECT_EQ(t, notified, 2);
  cpu_latency_qos_update_request(&a, 100);  // unchanged: nothing
  cpu_latency_qos_update_request(&a, 50);   // not the smallest: no aggregate change
  KT_EXPECT_EQ(t, notified, 2);
  cpu_latency_qos_remove_request(&b);
  KT_EXPECT_EQ(t, cpu_latency_qos_current_limit(), 50);
  KT_EXPECT_EQ(t, notified, 3);
  KT_EXPECT_EQ(t, last_value, 50);
  KT_EXPECT_FALSE(t, cpu_latency_qos_request_active(&b));
  static ktest_capture_buffer<8192> cap;
  cap.start();
  cpu_latency_qos_add_request(&a, 10);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("cpu_latency_qos_add_request called for already added request"));
  cap.start();
  cpu_latency_qos_update_request(&b, 10);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("cpu_latency_qos_update_request called for unknown object"));
  cpu_latency_qos_remove_request(&a);
  KT_EXPECT_EQ(t, cpu_latency_qos_current_limit(), 2000000000);
  blocking_notifier_chain_unregister(&cpu_latency_notifiers, &nb);
}

static void t_freq_requests(struct ktest *t) {
  struct freq_qos_limits q;
  freq_qos_constraints_init(&q);
  KT_EXPECT_EQ(t, freq_qos_effective_value(&q, FREQ_QOS_MIN), 0);
  KT_EXPECT_EQ(t, freq_qos_effective_value(&q, FREQ_QOS_MAX), 2147483647);
  KT_EXPECT_EQ(t, freq_qos_effective_value(nullptr, FREQ_QOS_MAX), 2147483647);
  struct notifier_block nb = {note_value, nullptr, 0};
  KT_ASSERT_EQ(t, freq_qos_add_notifier(&q, FREQ_QOS_MIN, &nb), 0);
  KT_EXPECT_EQ(t, freq_qos_add_notifier(nullptr, FREQ_QOS_MIN, &nb), -EINVAL);
  notified = 0;
  struct freq_qos_req lo = {}, hi = {}, cap1 = {};
  KT_EXPECT_EQ(t, freq_qos_add_request(&q, &lo, FREQ_QOS_MIN, 800000), 1);
  KT_EXPECT_EQ(t, freq_qos_add_request(&q, &hi, FREQ_QOS_MIN, 1200000), 1);  // the largest minimum wins
  KT_EXPECT_EQ(t, freq_qos_add_request(&q, &cap1, FREQ_QOS_MAX, 1000000), 1);
  KT_EXPECT_EQ(t, freq_qos_effective_value(&q, FREQ_QOS_MIN), 1200000);
  KT_EXPECT_EQ(t, freq_qos_effective_value(&q, FREQ_QOS_MAX), 1000000);
  KT_EXPECT_EQ(t, notified, 2);  // only the minimum chain is watched
  KT_EXPECT_EQ(t, freq_qos_update_request(&lo, 900000), 0);  // below the aggregate
  KT_EXPECT_EQ(t, freq_qos_update_request(&lo, 900000), 0);
  KT_EXPECT_EQ(t, notified, 2);
  static ktest_capture_buffer<8192> cap;
  cap.start();
  KT_EXPECT_EQ(t, freq_qos_add_request(&q, &lo, FREQ_QOS_MIN, 1), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("freq_qos_add_request() called for active request"));
  KT_EXPECT_EQ(t, freq_qos_remove_request(&hi), 1);
  KT_EXPECT_EQ(t, freq_qos_effective_value(&q, FREQ_QOS_MIN), 900000);
  KT_EXPECT_EQ(t, notified, 3);
  KT_EXPECT_EQ(t, last_value, 900000);
  struct freq_qos_req bad = {};
  KT_EXPECT_EQ(t, freq_qos_add_request(&q, &bad, (enum freq_qos_req_type)3, 5), -EINVAL);
  KT_EXPECT_EQ(t, freq_qos_add_request(&q, nullptr, FREQ_QOS_MIN, 5), -EINVAL);
  freq_qos_remove_request(&lo);
  freq_qos_remove_request(&cap1);
  KT_EXPECT_EQ(t, freq_qos_remove_notifier(&q, FREQ_QOS_MIN, &nb), 0);
}

static void t_flag_requests(struct ktest *t) {
  struct pm_qos_flags f;
  INIT_LIST_HEAD(&f.list);
  f.effective_flags = 0;
  struct pm_qos_flags_request a, b;
  KT_EXPECT_TRUE(t, qos_update_flags(&f, &a, PM_QOS_ADD_REQ, 1));
  KT_EXPECT_TRUE(t, qos_update_flags(&f, &b, PM_QOS_ADD_REQ, 2));
  KT_EXPECT_FALSE(t, qos_update_flags(&f, &a, PM_QOS_UPDATE_REQ, 3));  // 3 | 2 = 3 as before
  KT_EXPECT_EQ(t, f.effective_flags, 3);
  KT_EXPECT_FALSE(t, qos_update_flags(&f, &b, PM_QOS_REMOVE_REQ, 0));
  KT_EXPECT_TRUE(t, qos_update_flags(&f, &a, PM_QOS_REMOVE_REQ, 0));
  KT_EXPECT_EQ(t, f.effective_flags, 0);
}

static const struct ktest_case pm_qos_cases[] = {
    KTEST_CASE(t_latency_requests), KTEST_CASE(t_freq_requests), KTEST_CASE(t_flag_requests)};
KTEST_SUITE(pm_qos, pm_qos_cases);
