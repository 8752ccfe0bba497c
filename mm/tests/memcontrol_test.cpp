#include "nolvo/ktest.h"
