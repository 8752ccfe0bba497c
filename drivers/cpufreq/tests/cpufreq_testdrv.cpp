// A frequency driver for the boot tests, registered only with the
// "cpufreq_test_driver" switch: three table frequencies (800000, 1600000
// and 2400000 kHz) that the driver "sets" by remembering them.
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/setup.h"
#include "nolvo/cpufreq.h"

// Written while the command line is parsed and read by the initcall below, which runs later in
// boot.
static bool cpufreq_test_switch;

static int __init cpufreq_test_setup(char *) {
  cpufreq_test_switch = true;
  return 1;
}
__setup("cpufreq_test_driver", cpufreq_test_setup);

// The third value in a row is the frequency in kHz; the row holding CPUFREQ_TABLE_END closes the
// table for code that walks it.
static struct cpufreq_frequency_table testdrv_table[] = {
    {0, 0, 800000}, {0, 1, 1600000}, {0, 2, 2400000}, {0, 0, CPUFREQ_TABLE_END}};
static unsigned int testdrv_cur = 800000;

static int testdrv_init(struct cpufreq_policy *policy) {
  cpufreq_generic_init(policy, testdrv_table, 10000);
  return 0;
}
// Takes a row number, not a frequency, and does no range check: index 1 stores 1600000, which
// testdrv_get then reports.
static int testdrv_target_index(struct cpufreq_policy *, unsigned int index) {
  testdrv_cur = testdrv_table[index].frequency;
  return 0;
}
static unsigned int testdrv_get(unsigned int) { return testdrv_cur; }

static struct freq_attr *testdrv_attrs[] = {&cpufreq_freq_attr_scaling_available_freqs, nullptr};

static struct cpufreq_driver testdrv = {
    .name = "cpufreq-test",
    .init = testdrv_init,
    .verify = cpufreq_generic_frequency_table_verify,
    .target_index = testdrv_target_index,
    .get = testdrv_get,
    .attr = testdrv_attrs,
};

static int __init cpufreq_testdrv_init(void) {
  if (!cpufreq_test_switch) return 0;
  int ret = cpufreq_register_driver(&testdrv);
  // A failed registration is logged but not passed on, so the initcall still returns 0.
  if (ret) pr_err("cpufreq-test: registration failed: %d\n", ret);
  return 0;
}
device_initcall(cpufreq_testdrv_init);
