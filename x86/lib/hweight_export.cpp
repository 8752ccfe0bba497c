// The software population count (hweight.S) offered to modules.
#include "nolvo/export.h"
#include "nolvo/hweight.h"

EXPORT_SYMBOL(__sw_hweight32);
EXPORT_SYMBOL(__sw_hweight64);
