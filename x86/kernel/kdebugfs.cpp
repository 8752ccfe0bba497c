// The architecture's debugfs directory, "x86", where the platform code
// puts its debug files.
#include "nolvo/kernel.h"
#include "nolvo/debugfs.h"
#include "nolvo/init.h"
#include "nolvo/x86/kdebugfs.h"

struct dentry *arch_debugfs_dir;

static int __init arch_debugfs_setup(void) {
  arch_debugfs_dir = debugfs_create_dir("x86", nullptr);
  return 0;
}
arch_initcall(arch_debugfs_setup);
