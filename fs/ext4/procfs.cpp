// ext4's proc files: the directory "fs/ext4" and, per mount, a directory
// named after the device with the mount options in full ("options"), the
// extent-status cache's statistics ("es_shrinker_info"), the allocator's
// per-group listing ("mb_groups") and the fast-commit statistics ("fc_info").
#include "ext4.h"
#include "mballoc.h"

#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"

namespace {

struct proc_dir_entry *ext4_proc_root;

// Every option, one a line, after "ro" or "rw".
int ext4_seq_options_show(struct seq_file *seq, void *) {
  auto *sb = (struct super_block *)seq->private_data;
  seq_puts(seq, sb_rdonly(sb) ? "ro" : "rw");
  ext4_show_options_core(seq, sb, true);
  seq_puts(seq, "\n");
  return 0;
}

}  // namespace

// A missing "fs/ext4" is tolerated: mounts then have no proc files.
void ext4_proc_setup(void) { ext4_proc_root = proc_mkdir("fs/ext4", nullptr); }

void ext4_proc_teardown(void) {
  if (ext4_proc_root) remove_proc_entry("fs/ext4", nullptr);
  ext4_proc_root = nullptr;
}

void ext4_register_proc_files(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (!ext4_proc_root) return;
  sbi->s_proc = proc_mkdir(sb->s_id, ext4_proc_root);
  if (!sbi->s_proc) return;
  proc_create_single_data("options", 0444, sbi->s_proc, ext4_seq_options_show, sb);
  proc_create_single_data("es_shrinker_info", 0444, sbi->s_proc, ext4_es_stats_show, sb);
  proc_create_single_data("fc_info", 0444, sbi->s_proc, ext4_fc_show_stats, sb);
  proc_create_seq_private("mb_groups", 0444, sbi->s_proc, &ext4_mb_groups_seq_ops, 0, sb);
}

void ext4_unregister_proc_files(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (!sbi->s_proc) return;
  remove_proc_subtree(sb->s_id, ext4_proc_root);
  sbi->s_proc = nullptr;
}
