// The flags-register routines offered to modules.
#include "nolvo/export.h"
#include "nolvo/x86/processor.h"

EXPORT_SYMBOL(native_save_fl);
EXPORT_SYMBOL(native_restore_fl);
