// Assertions and warnings.
#pragma once

#include <nolvo/compiler.h>

// A warning prints and carries on: the trap-site form with its reports
// replaces this printing form.
void __warn_printk(const char *file, int line, const char *fmt, ...) __printf(3, 4) __cold;

#define WARN(cond, ...)                                                 \
  ({                                                                    \
    bool __ret_warn = !!(cond);                                         \
    if (unlikely(__ret_warn)) __warn_printk(__FILE__, __LINE__, "" __VA_ARGS__); \
    unlikely(__ret_warn);                                               \
  })
#define WARN_ON(cond) WARN(cond, "%s", "")
#define WARN_ONCE(cond, ...)                                            \
  ({                                                                    \
    static bool __section(".data.once") __warned;                       \
    bool __ret_once = !!(cond);                                         \
    if (unlikely(__ret_once && !__warned)) {                            \
      __warned = true;                                                  \
      __warn_printk(__FILE__, __LINE__, "" __VA_ARGS__);                \
    }                                                                   \
    unlikely(__ret_once);                                               \
  })
#define WARN_ON_ONCE(cond) WARN_ONCE(cond, "%s", "")

void __noreturn __bug_halt(const char *file, int line) __cold;
#define BUG() __bug_halt(__FILE__, __LINE__)
#define BUG_ON(cond) do { if (unlikely(cond)) BUG(); } while (0)
