// Kernel-wide helpers: formatted printing, messages, warnings.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/limits.h"
#include "nolvo/printk.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/bug.h"

extern const char nolvo_banner[];
extern const char nolvo_release[];

void __noreturn panic(const char *fmt, ...) __printf(1, 2) __cold;
