// Formatted scanning of text held in kernel memory.
#pragma once

#include "nolvo/compiler.h"

extern "C" {
// Scan `buf` according to `fmt`; returns the number of conversions stored.
int vsscanf(const char *buf, const char *fmt, va_list args) __scanf(2, 0);
int sscanf(const char *buf, const char *fmt, ...) __scanf(2, 3);
}
