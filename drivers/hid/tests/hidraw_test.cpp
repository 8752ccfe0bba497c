#include "nolvo/ktest.h"
namespace { const struct ktest_case cases[] = {}; }
