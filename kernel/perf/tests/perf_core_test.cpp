// placeholder
#include "../perf_internal.h"
