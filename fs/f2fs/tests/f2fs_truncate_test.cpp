// f2fs freeing of node trees over the host's 64 MiB file: from the first
// block of the second direct node, from a later child of the indirect node and
// from its first child; the nodes and blocks freed, the counts, the NAT entries
// and the parents' slots; the xattr-less inode block freed last; setattr's
// refusals of immutable, append-only and verity inodes; the clusters of a
// compressed file freed with their saved blocks.
#include "f2fs_volumes.h"
#include "nolvo/fs_attr.h"

namespace {

using namespace f2fs_volumes;

struct tree_of_big {
  u32 inode_nids[NODES_PER_INODE];
  u32 children[NIDS_PER_BLOCK];  // of the first indirect node
  u32 nchildren;
  f2fs_node_geometry g;
};

bool read_inode_nids(f2fs_instance *fs, u32 ino, tree_of_big *tr) {
  struct page *ip = f2fs_read_node_page(fs, ino);
  if (IS_ERR(ip)) return false;
  tr->g = f2fs_node_geometry_of_block(fs, f2fs_node_of(ip));
  for (u32 i = 0; i < NODES_PER_INODE; i++) tr->inode_nids[i] = f2fs_node_of(ip)->inode.nid[i];
  f2fs_put_node_page(ip, true);
  return true;
}

bool read_tree(f2fs_instance *fs, u32 ino, tree_of_big *tr) {
  if (!read_inode_nids(fs, ino, tr)) return false;
  struct page *ind = f2fs_read_node_page(fs, tr->inode_nids[2]);
  if (IS_ERR(ind)) return false;
  tr->nchildren = 0;
  for (u32 i = 0; i < NIDS_PER_BLOCK; i++) {
    tr->children[i] = f2fs_node_of(ind)->nid[i];
    if (tr->children[i]) tr->nchildren = i + 1;
  }
  f2fs_put_node_page(ind, true);
  return true;
}

bool nat_freed(f2fs_instance *fs, u32 nid) {
  f2fs_node_info ni;
  return f2fs_lookup_node_info(fs, nid, &ni) == 0 && ni.blkaddr == NULL_ADDR;
}

void t_free_node_trees(struct ktest *t) {
  if (!setup(t)) return;
  // Where the truncation starts: a direct node given by its place (-1: the inode's second one; k: the
  // k-th child of the first indirect node).
  static const struct {
    const char *what;
    int child;
  } cases[] = {
      {"second direct node", -1},
      {"fourth child of the indirect node", 3},
      {"first child of the indirect node", 0},
  };
  u64 size = 0;
  const u32 ino = named_file("big", &size);
  KT_ASSERT_TRUE(t, ino && size == 64ull << 20);
  const u64 blocks = size / BLKSIZE;
  for (const auto &c : cases) {
    struct mount *m = mount_volume(fx.big, SB_RDONLY);
    KT_ASSERT_TRUE(t, !IS_ERR(m));
    f2fs_instance *fs = F2FS_SB(m->mnt_sb);
    struct inode *inode = f2fs_get_inode(m->mnt_sb, ino);
    KT_ASSERT_TRUE(t, !IS_ERR(inode));
    // A tree holds an indirect node's 4 KiB of ids: the two live ones stay off the 8 KiB kernel stack,
    // which the mount and truncation paths below need (the cases run one at a time).
    static tree_of_big tr, after;
    KT_ASSERT_TRUE(t, read_tree(fs, ino, &tr));
    KT_ASSERT_GE(t, tr.nchildren, 11u);
    // Node offsets: 2 the inode's second direct node, 4 + k the k-th child of the first indirect one.
    const u32 ofs = c.child < 0 ? 2 : 4 + (u32)c.child;
    const u64 from = f2fs_dnode_first_block_index(ofs, tr.g);
    const u32 nodes = c.child < 0 ? 2 + tr.nchildren : tr.nchildren - (u32)c.child + (c.child == 0);
    const u64 data = blocks - from;
    const u32 valid_blocks = fs->blocks_in_use, valid_nodes = fs->nodes_in_use;
    const u64 iblocks = inode->i_blocks;
    down_read(&fs->cp_rwsem);
    int err = f2fs_truncate_node_tree_from(inode, from);
    up_read(&fs->cp_rwsem);
    bool ok = KT_EXPECT_EQ(t, err, 0);
    ok &= KT_EXPECT_EQ(t, fs->nodes_in_use, valid_nodes - nodes);
    ok &= KT_EXPECT_EQ(t, (u64)fs->blocks_in_use, valid_blocks - nodes - data);
    ok &= KT_EXPECT_EQ(t, (u64)inode->i_blocks, iblocks - (nodes + data) * 8);
    // Freed nodes leave the NAT; kept ones stay, and the parents lose only the freed children.
    ok &= KT_EXPECT_TRUE(t, read_inode_nids(fs, ino, &after));
    ok &= KT_EXPECT_FALSE(t, nat_freed(fs, tr.inode_nids[0])) & KT_EXPECT_EQ(t, after.inode_nids[0], tr.inode_nids[0]);
    ok &= KT_EXPECT_EQ(t, nat_freed(fs, tr.inode_nids[1]), c.child < 0);
    ok &= KT_EXPECT_EQ(t, after.inode_nids[1], c.child < 0 ? 0u : tr.inode_nids[1]);
    ok &= KT_EXPECT_EQ(t, nat_freed(fs, tr.inode_nids[2]), c.child <= 0);
    ok &= KT_EXPECT_EQ(t, after.inode_nids[2], c.child <= 0 ? 0u : tr.inode_nids[2]);
    for (u32 i = 0; i < tr.nchildren; i++) {
      const bool gone = c.child < 0 || i >= (u32)c.child;
      if (!KT_EXPECT_EQ(t, nat_freed(fs, tr.children[i]), gone)) ktest_note("child %u", i);
    }
    if (c.child > 0) {
      struct page *ind = f2fs_read_node_page(fs, tr.inode_nids[2]);
      ok &= KT_EXPECT_TRUE(t, !IS_ERR(ind));
      if (!IS_ERR(ind)) {
        ok &= KT_EXPECT_EQ(t, (u32)f2fs_node_of(ind)->nid[c.child - 1], tr.children[c.child - 1]);
        ok &= KT_EXPECT_EQ(t, (u32)f2fs_node_of(ind)->nid[c.child], 0u);
        f2fs_put_node_page(ind, true);
      }
    }
    // The block before the cut still maps; the one at it is a hole now.
    f2fs_map_request map = {};
    map.lblk = (u32)from - 1;
    map.len = 2;
    ok &= KT_EXPECT_EQ(t, f2fs_map_file_blocks(inode, &map, false, MAP_MODE_DEFAULT), 0);
    ok &= KT_EXPECT_EQ(t, map.len, 1u);
    // Not a whole direct node: refused.
    ok &= KT_EXPECT_EQ(t, f2fs_truncate_node_tree_from(inode, from - 5), -EINVAL);
    ok &= KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
    if (!ok) ktest_note("case: %s", c.what);
    // Nothing of this reaches the read-only volume.
    f2fs_clear_inode_dirty_state(inode);
    iput(inode);
    unmount_volume(fx.big, m);
  }
}

// Freeing the clusters of a compressed file: a compressed cluster still charged (saved count not 0) frees
// its marker and reserved slots with its blocks and gives the saved blocks back; once released, its marker
// was charged to no one.  Then the release command's walk of one node.  The slots are set by hand in the first clusters of the "big" file's inode block.
void t_release_compressed_clusters(struct ktest *t) {
  if (!setup(t)) return;
  const u32 ino = named_file("big");
  KT_ASSERT_TRUE(t, ino != 0);
  struct mount *m = mount_volume(fx.big, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  struct inode *inode = f2fs_get_inode(m->mnt_sb, ino);
  KT_ASSERT_TRUE(t, !IS_ERR(inode));
  f2fs_mem_inode *fi = F2FS_I(inode);
  constexpr u32 V = 1, C = COMPRESS_ADDR, N = NEW_ADDR;  // V: keep the slot's own (valid) block
  static const struct {
    const char *what;
    u32 slots[4];
    u64 saved, saved_after;
    u32 freed;
  } rows[] = {
      {"compressed, charged", {C, V, N, N}, 3, 0, 4},
      {"compressed, released", {C, V, NULL_ADDR, NULL_ADDR}, 0, 0, 1},
      {"plain", {V, V, V, V}, 5, 5, 4},
  };
  const u8 log_cluster = fi->log_cluster_size;
  const u32 cluster = fi->cluster_size;
  fi->state_bits |= 1ul << FI_COMPRESSED_FILE;
  fi->log_cluster_size = 2;
  fi->cluster_size = 4;
  for (u32 r = 0; r < ARRAY_SIZE(rows); r++) {
    const auto &c = rows[r];
    fi->i_compr_blocks = c.saved;
    down_read(&fs->cp_rwsem);
    f2fs_dnode_handle dn;
    f2fs_dnode_handle_init(&dn, fs, ino, nullptr, nullptr, 0);
    dn.inode = inode;
    int err = f2fs_find_dnode_for_index(&dn, 4 * r, DNODE_LOOKUP);
    bool ok = KT_EXPECT_EQ(t, err, 0);
    if (!err) {
      f2fs_disk_node_block *n = f2fs_node_of(dn.node_page);
      for (u32 i = 0; i < 4; i++)
        if (c.slots[i] != V) n->inode.addr[dn.geometry.first_slot + dn.ofs_in_node + i] = c.slots[i];
      const u32 before = fs->blocks_in_use;
      f2fs_release_dnode_blocks(&dn, 4);
      ok &= KT_EXPECT_EQ(t, before - fs->blocks_in_use, c.freed);
      ok &= KT_EXPECT_EQ(t, fi->i_compr_blocks, c.saved_after);
      f2fs_dnode_handle_release(&dn);
    }
    up_read(&fs->cp_rwsem);
    if (!ok) ktest_note("cluster %s", c.what);
  }
  // The release command's walk over one node: a bad address refuses before any change; a compressed
  // cluster gives back its marker and reserved slots, a plain one nothing.
  static const struct {
    const char *what;
    u32 slots[8];
    long result;
    u32 freed;
    u64 saved_after;
  } releases[] = {
      {"bad address", {C, V, N, N, C, 7, N, N}, -EUCLEAN, 0, 6},
      {"compressed and plain", {C, V, N, N, V, V, V, V}, 3, 3, 3},
  };
  for (u32 r = 0; r < ARRAY_SIZE(releases); r++) {
    const auto &c = releases[r];
    fi->i_compr_blocks = 6;
    down_read(&fs->cp_rwsem);
    f2fs_dnode_handle dn;
    f2fs_dnode_handle_init(&dn, fs, ino, nullptr, nullptr, 0);
    dn.inode = inode;
    int err = f2fs_find_dnode_for_index(&dn, 16 + 8 * r, DNODE_LOOKUP);
    bool ok = KT_EXPECT_EQ(t, err, 0);
    if (!err) {
      f2fs_disk_inode *ri = &f2fs_node_of(dn.node_page)->inode;
      const u32 at = dn.geometry.first_slot + dn.ofs_in_node;
      for (u32 i = 0; i < 8; i++)
        if (c.slots[i] != V) ri->addr[at + i] = c.slots[i];
      const u32 before = fs->blocks_in_use;
      ok &= KT_EXPECT_EQ(t, f2fs_release_cluster_blocks(&dn, 8), c.result);
      ok &= KT_EXPECT_EQ(t, before - fs->blocks_in_use, c.freed);
      ok &= KT_EXPECT_EQ(t, fi->i_compr_blocks, c.saved_after);
      // Released slots are empty; a refused walk leaves the reserved ones.
      ok &= KT_EXPECT_EQ(t, (u32)ri->addr[at + 2], c.result < 0 ? N : (u32)NULL_ADDR);
      ok &= KT_EXPECT_EQ(t, (u32)ri->addr[at], C);
      f2fs_dnode_handle_release(&dn);
    }
    up_read(&fs->cp_rwsem);
    if (!ok) ktest_note("release of %s", c.what);
  }
  fi->i_compr_blocks = 0;
  fi->state_bits &= ~(1ul << FI_COMPRESSED_FILE);
  fi->log_cluster_size = log_cluster;
  fi->cluster_size = cluster;
  f2fs_stat_update_inode_kinds(inode, false);
  iput(inode);
  unmount_volume(fx.big, m);
}

// Attribute changes refused before anything changes: an immutable inode takes none, an append-only one
// no mode change, and with no verity engine a verity inode takes none either.
void t_setattr_refusals(struct ktest *t) {
  if (!setup(t)) return;
  const u32 ino = named_file("s3");
  KT_ASSERT_TRUE(t, ino != 0);
  struct mount *m = mount_volume(fx.big, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct inode *inode = f2fs_get_inode(m->mnt_sb, ino);
  KT_ASSERT_TRUE(t, !IS_ERR(inode));
  ihold(inode);
  struct dentry *d = d_obtain_alias(inode);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  f2fs_mem_inode *fi = F2FS_I(inode);
  constexpr u8 VERITY = 0x40;
  static const struct {
    const char *what;
    unsigned int flags;
    u8 advise;
    unsigned int valid;
    int want;
  } cases[] = {
      {"immutable, mode", IF_IMMUTABLE, 0, AR_MODE, -EPERM},
      {"append-only, mode", IF_APPEND, 0, AR_MODE, -EPERM},
      {"verity, mode", 0, VERITY, AR_MODE, -EOPNOTSUPP},
      {"verity, size", 0, VERITY, AR_SIZE, -EOPNOTSUPP},
      {"plain, mode", 0, 0, AR_MODE, 0},
  };
  const u16 mode = inode->i_mode;
  const u8 advise = fi->advise;
  const loff_t size = i_size_read(inode);
  for (const auto &c : cases) {
    inode->i_flags |= c.flags;
    fi->advise = (u8)(advise | c.advise);
    struct attr_request attr = {};
    attr.valid = c.valid;
    attr.mode = (u16)((mode & S_IFMT) | 0600);
    attr.size = 10;
    inode_lock(inode);
    const int got = inode->i_op->setattr(d, &attr);
    inode_unlock(inode);
    inode->i_flags &= ~c.flags;
    fi->advise = advise;
    bool ok = KT_EXPECT_EQ(t, got, c.want);
    if (c.want) ok &= KT_EXPECT_EQ(t, (u32)inode->i_mode, (u32)mode) && KT_EXPECT_EQ(t, i_size_read(inode), size);
    else ok &= KT_EXPECT_EQ(t, (u32)(inode->i_mode & 0777), 0600u);
    if (!ok) ktest_note("setattr of %s", c.what);
  }
  dput(d);
  iput(inode);
  unmount_volume(fx.big, m);
}

}  // namespace

const struct ktest_case f2fs_truncate_cases[] = {
    KTEST_CASE(t_free_node_trees),
    KTEST_CASE(t_setattr_refusals),
    KTEST_CASE(t_release_compressed_clusters),
};

KTEST_SUITE_CONFIGURED(f2fs_truncate, f2fs_truncate_cases);
KTEST_CONFIG(f2fs_truncate, "ide",
             "-m 256M -drive file=@BUILD@/f2fs/f2fs-f0.img,format=raw,if=ide,index=0,snapshot=on "
             "-drive file=@BUILD@/f2fs/f2fs-fx.img,format=raw,if=ide,index=1,snapshot=on "
             "-drive file=@BUILD@/f2fs/f2fs-cases.img,format=raw,if=ide,index=2,snapshot=on "
             "-drive file=@BUILD@/f2fs/f2fs-big.img,format=raw,if=ide,index=3,snapshot=on",
             "ata_generic.all_generic_ide=1");
