// Module requests: asking the user-space module loader for a module by name.
#pragma once

#include "nolvo/compiler.h"

// Loads the module named by the format and, with `wait`, waits for the
// loader: 0 when it reported success, else a negative error or its exit
// status.  Success does not mean the wanted item registered: look again.
int __request_module(bool wait, const char *fmt, ...) __printf(2, 3);
#define request_module(...) __request_module(true, __VA_ARGS__)

// Test seam: when set, requests go to this function with the formatted name.
extern int (*request_module_hook)(const char *name);
