// Module requests, in their smallest form until the module loader exists.
#include "nolvo/kmod.h"

#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/sprintf.h"

int (*request_module_hook)(const char *name);

// Smallest form: no module loader exists, so a request fails (-ENOENT) unless a test hook answers it.
int __request_module(bool wait, const char *fmt, ...) {
  char name[64];
  va_list ap;
  va_start(ap, fmt);
  int len = vsnprintf(name, sizeof(name), fmt, ap);
  va_end(ap);
  if (len >= (int)sizeof(name)) return -ENAMETOOLONG;
  if (request_module_hook) return request_module_hook(name);
  return -ENOENT;
}

// Smallest form: every owner is the kernel itself until loadable modules exist, so there is nothing to count.
void __module_get(struct module *mod) {}
