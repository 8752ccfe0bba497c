// The kernel's exported symbols: what modules may call or use.
#include "nolvo/kernel.h"
#include "nolvo/dynamic_debug.h"
#include "nolvo/module.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/textsearch.h"

extern "C" void __stack_chk_fail(void);

EXPORT_SYMBOL(printk);
EXPORT_SYMBOL(__stack_chk_fail);
EXPORT_SYMBOL(memcpy);
EXPORT_SYMBOL(memset);
EXPORT_SYMBOL(memcmp);
EXPORT_SYMBOL(strlen);
EXPORT_SYMBOL(param_ops_int);
EXPORT_SYMBOL(param_ops_charp);
EXPORT_SYMBOL(__dynamic_pr_debug);
EXPORT_SYMBOL(try_module_get);
EXPORT_SYMBOL(module_put);
EXPORT_SYMBOL_GPL(textsearch_register);
EXPORT_SYMBOL_GPL(textsearch_unregister);
EXPORT_SYMBOL_GPL(alloc_ts_config);
