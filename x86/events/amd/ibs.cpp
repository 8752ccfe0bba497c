// AMD instruction-based sampling.
#include "amd_core.h"

// smallest form: no IBS pmus yet, so no capability word and precise "cpu" events stay with the core PMU.
u32 get_ibs_caps(void) { return 0; }
