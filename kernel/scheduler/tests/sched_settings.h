// The scheduler's settings written as their /proc/sys files would be.
#pragma once

#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "../sched_internal.h"

namespace sched_test {

// The handler's result for writing `text` to the "kernel" setting `name`.
inline int setting_write(const char *name, const char *text) {
  for (struct sysctl_table *e = sched_rt_sysctls; e->name; e++) {
    if (strcmp(e->name, name)) continue;
    char buf[32];
    strscpy(buf, text, sizeof(buf));
    size_t len = strlen(buf);
    s64 pos = 0;
    return e->handler(e, 1, buf, &len, &pos);
  }
  return -ENOENT;
}

} // namespace sched_test
