// Delay-loop calibration: a second run on the same processor prints
// nothing and keeps its value.  (The "lpj=" preset is a boot test.)
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "../../startup/boot_services.h"

static void t_second_calibration_silent(struct ktest *t) {
  unsigned long before = loops_per_jiffy;
  KT_ASSERT_TRUE(t, before != 0);
  loops_per_jiffy = 1;  // the stored value wins over whatever is in use
  ktest_capture_buffer<1024> cap;
  cap.start();
  calibrate_delay_loop();
  cap.stop();
  KT_EXPECT_EQ(t, loops_per_jiffy, before);
  KT_EXPECT_FALSE(t, cap.has("Calibrating"));
  KT_EXPECT_FALSE(t, cap.has("BogoMIPS"));
}

static const struct ktest_case calibrate_cases[] = {KTEST_CASE(t_second_calibration_silent)};
KTEST_SUITE(calibrate, calibrate_cases);
