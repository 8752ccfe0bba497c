// Read-only mounts replay the journals the host's debugfs wrote
// (tools/jbd2-mount-test.sh boots this suite with writable copies of the
// images on IDE disks 0 and 1 and then checks them with the host's e2fsck):
// the replay's messages, the replayed blocks, the recovery flag cleared,
// and a second mount finding nothing to recover.
#include "jbd2_images.h"

namespace {

using namespace jbd2_images;

struct mount_case {
  unsigned int disk;
  const char *node;
  const char *prefix;
};

void t_readonly_mount_replays(struct ktest *t) {
  static const mount_case cases[] = {{0, "jmnt0", "EXT4-fs (sda): "}, {1, "jmnt1", "EXT4-fs (sdb): "}};
  for (const auto &c : cases) {
    u64 mark = log_mark();
    struct mount *m = mount_ro(t, c.disk, c.node, "");
    if (!m) return;
    static const char *const lines[] = {"INFO: recovery required on readonly filesystem",
                                        "write access will be enabled during recovery", "recovery complete"};
    for (const char *line : lines) {
      char want[96];
      snprintf(want, sizeof(want), "%s%s", c.prefix, line);
      if (!log_has_since(mark, want)) KT_FAIL(t, "no \"%s\"", want);
    }
    struct super_block *sb = m->mnt_sb;
    KT_EXPECT_TRUE(t, block_is(sb, N, "new"));
    KT_EXPECT_TRUE(t, block_is(sb, E, "new"));
    KT_EXPECT_TRUE(t, block_is(sb, M, "old"));
    KT_EXPECT_FALSE(t, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_RECOVER));
    mntput(m);
    toyfs::let_releases_run();
    mark = log_mark();
    m = mount_ro(t, c.disk, c.node, "");
    if (!m) return;
    KT_EXPECT_FALSE(t, log_has_since(mark, "recovery required"));
    KT_EXPECT_TRUE(t, block_is(m->mnt_sb, N, "new"));
    mntput(m);
    toyfs::let_releases_run();
    init_unlink(c.node);
  }
}

const struct ktest_case jbd2_mount_cases[] = {
    KTEST_CASE(t_readonly_mount_replays),
};

}  // namespace

// Run by tools/jbd2-mount-test.sh, which supplies the disks.
KTEST_SUITE_CONFIGURED(jbd2_mount, jbd2_mount_cases);
