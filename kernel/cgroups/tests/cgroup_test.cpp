// placeholder
#include "nolvo/ktest.h"
