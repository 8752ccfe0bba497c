// The architecture's debugfs directory ("x86"), made at the architecture
// init-call level; null when debugfs is unavailable.
#pragma once

struct dentry;
extern struct dentry *arch_debugfs_dir;
