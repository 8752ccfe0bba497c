// Dynamic debug: debug messages whose call sites are switched on and off at
// run time through /proc/dynamic_debug/control.  Each site has a
// descriptor in the "__dyndbg" section; it prints while its "p" flag is set.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/types.h"

struct device;
struct net_device;

#define DYNDBG_FLAGS_PRINT 0x01u
#define DYNDBG_FLAGS_MODNAME 0x02u
#define DYNDBG_FLAGS_FUNCNAME 0x04u
#define DYNDBG_FLAGS_LINENO 0x08u
#define DYNDBG_FLAGS_TID 0x10u

struct dyndbg_descriptor {
  const char *modname;
  const char *function;
  const char *filename;
  const char *format;
  u32 lineno_flags;  // bits 0-17: line; 18-25: flags
  u32 reserved;
};
static_assert(sizeof(struct dyndbg_descriptor) == 24);

static inline unsigned int dyndbg_flags(const struct dyndbg_descriptor *d) { return (d->lineno_flags >> 18) & 0xff; }
static inline unsigned int dyndbg_lineno(const struct dyndbg_descriptor *d) { return d->lineno_flags & 0x3ffff; }

extern "C" struct dyndbg_descriptor __start___dyndbg[], __stop___dyndbg[];

int dyndbg_table_register(struct dyndbg_descriptor *first, unsigned int count, const char *modname);
int dyndbg_table_unregister(const char *modname);
int dyndbg_exec_queries(char *query, const char *modname);
// A module's "dyndbg" parameter: 0, or -ENOENT for any other name.
int dyndbg_module_param(char *param, char *val, const char *modname);

void __dynamic_pr_debug(struct dyndbg_descriptor *desc, const char *fmt, ...) __printf(2, 3);
void __dynamic_dev_dbg(struct dyndbg_descriptor *desc, const struct device *dev, const char *fmt, ...)
    __printf(3, 4);
void __dynamic_netdev_dbg(struct dyndbg_descriptor *desc, const struct net_device *dev, const char *fmt, ...)
    __printf(3, 4);

#ifndef KBUILD_MODNAME
#define KBUILD_MODNAME "kernel"
#endif

// A call site: its descriptor, and the print while the flag is set.
#define dynamic_pr_debug(fmt, ...)                                                                  \
  do {                                                                                              \
    static struct dyndbg_descriptor __aligned(4) __section("__dyndbg") __dyndbg_site = {            \
        KBUILD_MODNAME, __func__, __FILE__, fmt, (u32)__LINE__ & 0x3ffff, 0};                       \
    if (unlikely(dyndbg_flags(&__dyndbg_site) & DYNDBG_FLAGS_PRINT))                               \
      __dynamic_pr_debug(&__dyndbg_site, fmt, ##__VA_ARGS__);                                       \
  } while (0)

// Module sources get switchable debug messages.
#ifdef MODULE
#include "nolvo/printk.h"
#undef pr_debug
#define pr_debug(fmt, ...) dynamic_pr_debug(pr_fmt(fmt), ##__VA_ARGS__)
#endif
