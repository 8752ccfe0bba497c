// The registry of filesystem types: a singly linked list in registration
// order, lookups by name with the module loaded on demand, and the text
// of /proc/filesystems.
//
// One processor: walks never sleep and changes do not either, so no lock
// is taken; unregistration waits a grace period for lock-free walkers.
#include "nolvo/fs_super.h"

#include "nolvo/bug.h"
#include "nolvo/init.h"
#include "nolvo/kmod.h"
#include "nolvo/module.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/string.h"

namespace {

struct fs_type *file_systems;

// The link that points at the entry named by the first len bytes of name
// (the entry's name ends there), or at the terminating null link.
struct fs_type **find_filesystem(const char *name, size_t len) {
  struct fs_type **p;
  for (p = &file_systems; *p; p = &(*p)->next)
    if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len]) break;
  return p;
}

// The type with a module reference, or null (absent, or its module is going).
struct fs_type *get_filesystem_by_len(const char *name, size_t len) {
  struct fs_type *fs = *find_filesystem(name, len);
  if (fs && !try_module_get(fs->owner)) fs = nullptr;
  return fs;
}

} // namespace

int register_filesystem(struct fs_type *fs) {
  BUG_ON(strchr(fs->name, '.'));
  if (fs->next) return -EBUSY;
  struct fs_type **p = find_filesystem(fs->name, strlen(fs->name));
  if (*p) return -EBUSY;
  *p = fs;
  return 0;
}

int unregister_filesystem(struct fs_type *fs) {
  for (struct fs_type **p = &file_systems; *p; p = &(*p)->next) {
    if (*p == fs) {
      *p = fs->next;
      fs->next = nullptr;
      synchronize_rcu();
      return 0;
    }
  }
  return -EINVAL;
}

struct fs_type *filesystem_type_get(struct fs_type *type) {
  __module_get(type->owner);
  return type;
}

void filesystem_type_put(struct fs_type *type) { module_put(type->owner); }

struct fs_type *get_fs_type(const char *name) {
  const char *dot = strchr(name, '.');
  size_t len = dot ? (size_t)(dot - name) : strlen(name);
  struct fs_type *fs = get_filesystem_by_len(name, len);
  if (!fs) {
    if (__request_module(true, "fs-%.*s", (int)len, name)) return nullptr;
    fs = get_filesystem_by_len(name, len);
    if (!fs) {
      static bool warned;
      if (!warned) {
        warned = true;
        pr_warn("request_module fs-%.*s succeeded, but still no fs?\n", (int)len, name);
      }
      return nullptr;
    }
  }
  if (dot && !(fs->flags & fs_type_has_subtype)) {
    filesystem_type_put(fs);
    return nullptr;
  }
  return fs;
}

void filesystems_bdev_names(char *page, size_t size) {
  size_t used = 0;
  for (struct fs_type *fs = file_systems; fs; fs = fs->next) {
    if (!(fs->flags & fs_type_needs_device)) continue;
    size_t len = strlen(fs->name) + 1;
    if (used + len + 1 > size) break;
    memcpy(page + used, fs->name, len);
    used += len;
  }
  page[used] = '\0';
}

int filesystems_proc_show(struct seq_file *m, void *v) {
  for (struct fs_type *fs = file_systems; fs; fs = fs->next) {
    seq_puts(m, (fs->flags & fs_type_needs_device) ? "" : "nodev");
    seq_puts(m, "\t");
    seq_puts(m, fs->name);
    seq_puts(m, "\n");
  }
  return 0;
}

static int __init filesystems_proc_init(void) {
  proc_create_single_data("filesystems", 0, nullptr, filesystems_proc_show, nullptr);
  return 0;
}
fs_initcall(filesystems_proc_init);
