// The Zhaoxin (and Centaur) core PMU's selection, called by the boot set-up.
#pragma once

// 0, or -19 when the version or the model is not one the driver knows.
int zhaoxin_pmu_init(void);
