// Tests of user namespaces: id maps written once with their parsing and
// permission rules, lookups through inline and sorted extents, "setgroups",
// the nesting limit, the per-namespace counts and limits, and the "user"
// files.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/ktest.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/user_namespace.h"
#include "nolvo/sched/task.h"
#include "../../credentials/tests/cred_test_util.h"

using namespace cred_test;

namespace {

// Credentials of the current task moved into a new child namespace owned by `owner`.
struct cred *new_child(u32 owner = 0) {
  // The task's own credentials stay where they are; userns_create moves only this prepared set.
  // The result is null when no set could be prepared and an error pointer when creation failed,
  // hence IS_ERR_OR_NULL in the callers.
  struct cred *n = prepare_creds();
  if (!n) return nullptr;
  // Set before userns_create, which checks this id against the parent's map, charges the count to
  // it and records it as the namespace's owner.
  n->euid = owner;
  int err = userns_create(n);
  if (err) {
    abort_creds(n);
    return (struct cred *)ERR_PTR(err);
  }
  return n;
}

// Returns the length of the text, or a negative error. The opener may differ from the current
// credentials, so a test can take a capability from one and leave it to the other. The position
// starts at 0 because a map is refused at any other.
long write_map(struct cred *in, enum id_map_kind kind, const char *text, const struct cred *opener = nullptr) {
  s64 pos = 0;
  return id_map_write(in->userns, kind, opener ? opener : current_cred(), text, strlen(text), &pos);
}

void t_owner_writes_once(struct ktest *t) {
  // The namespace belongs to 1000, so k below has the owner's id and the other set does not.
  struct cred *child = new_child(1000);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(child));
  struct user_namespace *ns = child->userns;
  struct cred *k = prepare_creds(), *other = prepare_creds();
  KT_ASSERT_TRUE(t, k && other);
  make_unprivileged(k, 1000);
  make_unprivileged(other, 1001);

  // Without any capability: the owner maps itself.
  const struct cred *saved = override_creds(other);
  // Mapping one's own id is not enough: 1001 maps itself here, but the namespace belongs to 1000.
  KT_EXPECT_EQ(t, write_map(child, ID_MAP_UID, "0 1001 1\n", other), -EPERM);  // not the owner
  revert_creds(saved);
  saved = override_creds(k);
  KT_EXPECT_EQ(t, write_map(child, ID_MAP_UID, "0 1000 2\n", k), -EPERM);  // more than itself
  // The refused writes above left the map unwritten, so this one still counts as the first. Its
  // result is the length of the text, 9 characters with the newline.
  KT_EXPECT_EQ(t, write_map(child, ID_MAP_UID, "0 1000 1\n", k), 9);
  KT_EXPECT_EQ(t, write_map(child, ID_MAP_UID, "0 1000 1\n", k), -EPERM);  // written once
  // Its group only once setgroups is denied.
  KT_EXPECT_EQ(t, write_map(child, ID_MAP_GID, "0 1000 1\n", k), -EPERM);
  s64 pos = 0;
  // Has to come before the gid map: once that map exists, even a repeated "deny" is refused, as
  // shown further down.
  KT_EXPECT_EQ(t, setgroups_write(ns, "deny", 4, &pos), 4);
  KT_EXPECT_EQ(t, write_map(child, ID_MAP_GID, "0 1000 1\n", k), 9);
  revert_creds(saved);

  pos = 0;
  KT_EXPECT_EQ(t, setgroups_write(ns, "allow", 5, &pos), -EPERM);  // denied for good
  pos = 0;
  // The error is the one for a late write, not -EINVAL, so the trailing spaces still parse as
  // "deny". The text "denied!!" near the end does not.
  KT_EXPECT_EQ(t, setgroups_write(ns, "deny  ", 6, &pos), -EPERM);  // the gid map exists
  char buf[48];
  setgroups_show(ns, buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "deny\n");
  // The gid map exists by now, so the refusal comes from the flag alone.
  KT_EXPECT_FALSE(t, userns_may_setgroups(ns));

  // The single extent covers upper id 0 and nothing else: 0 becomes 1000, while 1 lies outside and
  // gives (u32)-1, the value for no mapping.
  KT_EXPECT_EQ(t, make_kuid(ns, 0), 1000u);
  KT_EXPECT_EQ(t, make_kuid(ns, 1), (u32)-1);
  KT_EXPECT_EQ(t, from_kuid(ns, 1000), 0u);
  // The munged lookups replace a missing mapping with the overflow id instead of (u32)-1. Id 5 is
  // outside the uid and gid maps, and the project map has not been written at all.
  KT_EXPECT_EQ(t, from_kuid_munged(ns, 5), (u32)DEFAULT_OVERFLOWUID);
  KT_EXPECT_EQ(t, from_kgid_munged(ns, 5), (u32)DEFAULT_OVERFLOWGID);
  KT_EXPECT_EQ(t, from_kprojid_munged(ns, 5), 65534u);
  // Three columns of 10 characters, two separating spaces and a newline make 33.
  KT_EXPECT_EQ(t, id_map_show(ns, ID_MAP_UID, &init_user_ns, 0, buf, sizeof(buf)), 33);
  KT_EXPECT_STREQ(t, buf, "         0       1000          1\n");
  // Read from inside, the lower ids are the parent's.
  KT_EXPECT_GT(t, id_map_show(ns, ID_MAP_UID, ns, 0, buf, sizeof(buf)), 0);
  KT_EXPECT_STREQ(t, buf, "         0       1000          1\n");
  // Index 1 is past the only extent, and a length of 0 marks the end of the listing.
  KT_EXPECT_EQ(t, id_map_show(ns, ID_MAP_UID, ns, 1, buf, sizeof(buf)), 0);

  pos = 1;
  KT_EXPECT_EQ(t, id_map_write(ns, ID_MAP_PROJID, k, "0 0 1", 5, &pos), -EINVAL);
  pos = 0;
  KT_EXPECT_EQ(t, setgroups_write(ns, "denied!!", 8, &pos), -EINVAL);
  abort_creds(k);
  abort_creds(other);
  abort_creds(child);
  // Dropping the last reference only queues userns_free, so the queued releases are given their
  // turn before the test ends.
  let_releases_run();
}

void t_map_parsing(struct ktest *t) {
  struct parse_case {
    const char *text;
    long ret;  // 0: the whole text
  };
  // Id 4294967295 is (u32)-1, the value for no mapping, so no range may contain it. "0 0
  // 4294967295" ends at 4294967294 and passes; "1 0 4294967295" would reach 4294967295 and is
  // refused. In the overlap cases 0 to 9 meets 5 to 14, once among the upper ids and once among
  // the lower.
  static const parse_case cases[] = {
      {"0 0 4294967295", 0},       // the parent's whole map
      {"  0\t0  1  \n", 0},
      {"0 0 1\n5 5 1\n", 0},
      {"4294967295 0 1", -EINVAL},
      {"0 4294967295 1", -EINVAL},
      {"1 0 4294967295", -EINVAL},  // wraps
      {"0 1 4294967295", -EINVAL},
      {"0 0 0", -EINVAL},
      {"0 0 4294967296", -EINVAL},  // too large for 32 bits
      {"0 0 10\n5 100 10", -EINVAL},  // the upper ranges overlap
      {"0 0 10\n20 5 10", -EINVAL},   // the lower ranges overlap
      {"0 0", -EINVAL},
      {"a b c", -EINVAL},
      {"0 0 1 x", -EINVAL},
      {"0,0,1", -EINVAL},
      {"0 0 1\n\n1 1 1", -EINVAL},
      {"", -EINVAL},
  };
  for (const auto &c : cases) {
    // A map can be written only once, so each text needs a fresh namespace.
    struct cred *child = new_child();
    KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(child));
    long expect = c.ret ? c.ret : (long)strlen(c.text);
    if (!KT_EXPECT_EQ(t, write_map(child, ID_MAP_UID, c.text), expect)) ktest_note("text '%s'", c.text);
    // A refused text leaves the map empty, even if its first line was a valid range, as in "0 0
    // 10\n5 100 10".
    KT_EXPECT_EQ(t, child->userns->uid_map.extent_count != 0, c.ret == 0);
    abort_creds(child);
  }
  let_releases_run();
}

void t_map_extents(struct ktest *t) {
  static char text[4096];
  // Six ranges, written in descending order: kept as sorted arrays.
  struct cred *child = new_child();
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(child));
  int len = 0;
  // Upper ids rise by 100 while lower ids fall by 10: i = 0 gives "0 5000 10" and i = 5 gives "500
  // 4950 10". The two directions therefore need opposite orders, and one sorted array could not
  // serve both.
  for (int i = 5; i >= 0; i--) len += snprintf(text + len, sizeof(text) - len, "%d %d 10\n", i * 100, 5000 - i * 10);
  KT_EXPECT_EQ(t, write_map(child, ID_MAP_UID, text), len);
  const struct id_map *map = &child->userns->uid_map;
  KT_ASSERT_EQ(t, map->extent_count, 6u);
  // The forward array is ordered by upper id and the reverse array by lower id, each strictly,
  // since ranges may not overlap.
  for (int i = 1; i < 6; i++) {
    KT_EXPECT_LT(t, map->forward[i - 1].first, map->forward[i].first);
    KT_EXPECT_LT(t, map->reverse[i - 1].kernel_first, map->reverse[i].kernel_first);
  }
  // Checks the last id of each range going down and the first coming back. For i = 2, 209 becomes
  // 4980 + 9 = 4989, and 4980 becomes 200.
  for (u32 i = 0; i < 6; i++) {
    KT_EXPECT_EQ(t, make_kuid(child->userns, i * 100 + 9), 5000 - i * 10 + 9);
    KT_EXPECT_EQ(t, from_kuid(child->userns, 5000 - i * 10), i * 100);
  }
  // Both ids are one past the end of the range "0 5000 10", which covers 0 to 9 and 5000 to 5009.
  KT_EXPECT_EQ(t, make_kuid(child->userns, 10), (u32)-1);
  KT_EXPECT_EQ(t, from_kuid(child->userns, 5010), (u32)-1);
  char line[48];
  // The index follows ascending upper ids, not the order of writing: the range at index 5 was the
  // first line of the text.
  KT_EXPECT_GT(t, id_map_show(child->userns, ID_MAP_UID, &init_user_ns, 5, line, sizeof(line)), 0);
  KT_EXPECT_STREQ(t, line, "       500       4950         10\n");
  abort_creds(child);

  // 340 ranges are the most.
  for (int lines = 340; lines <= 341; lines++) {
    child = new_child();
    KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(child));
    len = 0;
    // Each range is a single id with a gap after it, so neighbours cannot be taken for one range.
    // The 340th line is "678 678 1".
    for (int i = 0; i < lines; i++) len += snprintf(text + len, sizeof(text) - len, "%d %d 1\n", i * 2, i * 2);
    // snprintf returns the length it wanted, so a text cut off by the buffer would show here as
    // 4096 or more.
    KT_EXPECT_LT(t, len, 4096);
    KT_EXPECT_EQ(t, write_map(child, ID_MAP_GID, text), lines == 340 ? len : -EINVAL);
    KT_EXPECT_EQ(t, child->userns->gid_map.extent_count, lines == 340 ? 340u : 0u);
    if (lines == 340) KT_EXPECT_EQ(t, make_kgid(child->userns, 678), 678u);
    abort_creds(child);
  }
  let_releases_run();
}

// A chain of namespaces, each mapping root to its parent's root.
struct cred *nest(struct ktest *t, struct cred *parent) {
  // With a parent given, new_child copies the parent's credentials and the maps are written under
  // them. A null parent starts the chain from the task's own credentials.
  const struct cred *saved = parent ? override_creds(parent) : nullptr;
  struct cred *n = new_child();
  if (!IS_ERR_OR_NULL(n)) {
    // Both maps are needed for the next level, as userns_create refuses a creator whose euid or
    // egid has no mapping in the parent.
    KT_EXPECT_EQ(t, write_map(n, ID_MAP_UID, "0 0 1"), 5);
    KT_EXPECT_EQ(t, write_map(n, ID_MAP_GID, "0 0 1"), 5);
  }
  if (saved) revert_creds(saved);
  return n;
}

void t_nesting_and_limits(struct ktest *t) {
  // Releases left over from earlier tests would otherwise lower the count after it has been read.
  let_releases_run();
  int before = count_of(&init_user_ns, 0, UCOUNT_USER_NAMESPACES);
  static struct cred *chain[USERNS_MAX_LEVEL + 1];
  int depth = 0;
  // chain[depth] sits at level depth + 1. userns_create still accepts a parent at
  // USERNS_MAX_LEVEL, so the last entry is one level deeper than that. After an early break, depth
  // is the number of namespaces to clean up.
  for (; depth <= USERNS_MAX_LEVEL; depth++) {
    chain[depth] = nest(t, depth ? chain[depth - 1] : nullptr);
    if (IS_ERR_OR_NULL(chain[depth])) break;
  }
  KT_EXPECT_EQ(t, depth, USERNS_MAX_LEVEL + 1);
  if (depth == USERNS_MAX_LEVEL + 1) {
    KT_EXPECT_EQ(t, chain[USERNS_MAX_LEVEL]->userns->level, 33);
    // Nothing below level 33.
    const struct cred *saved = override_creds(chain[USERNS_MAX_LEVEL]);
    KT_EXPECT_EQ(t, PTR_ERR(new_child()), -ENOSPC);
    revert_creds(saved);
    // A zero limit in a namespace refuses creations inside it, leaving every level's count as it was.
    struct user_namespace *mid = chain[4]->userns;
    // chain[4] is at level 5, with both creators tried below among its descendants.
    mid->limits[UCOUNT_USER_NAMESPACES] = 0;
    int mid_before = count_of(mid, 0, UCOUNT_USER_NAMESPACES);
    int init_count = count_of(&init_user_ns, 0, UCOUNT_USER_NAMESPACES);
    saved = override_creds(chain[USERNS_MAX_LEVEL]);
    KT_EXPECT_EQ(t, PTR_ERR(new_child()), -ENOSPC);
    revert_creds(saved);
    // At level 33 the nesting limit gives -ENOSPC as well. At level 7 only the zero limit of level
    // 5 can refuse.
    saved = override_creds(chain[6]);
    KT_EXPECT_EQ(t, PTR_ERR(new_child()), -ENOSPC);  // deeper down, the same limit holds
    revert_creds(saved);
    // A creation refused at one level may leave no charge behind at any other, neither at the
    // level with the limit nor at the top.
    KT_EXPECT_EQ(t, count_of(mid, 0, UCOUNT_USER_NAMESPACES), mid_before);
    KT_EXPECT_EQ(t, count_of(&init_user_ns, 0, UCOUNT_USER_NAMESPACES), init_count);
    KT_EXPECT_EQ(t, init_count, before + USERNS_MAX_LEVEL + 1);  // every level charges the initial one
  }
  while (depth--) abort_creds(chain[depth]);
  // The charges are returned by userns_free, not by abort_creds, so the count is back at its old
  // value only after the releases have run.
  let_releases_run();
  KT_EXPECT_EQ(t, count_of(&init_user_ns, 0, UCOUNT_USER_NAMESPACES), before);
}

void t_map_permissions(struct ktest *t) {
  // The lower ids must be mapped in the parent.
  struct cred *child = new_child();
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(child));
  KT_EXPECT_EQ(t, write_map(child, ID_MAP_UID, "0 1000 10"), 9);
  KT_EXPECT_EQ(t, write_map(child, ID_MAP_GID, "0 1000 10"), 9);
  // Id 0 has no mapping in the child, whose ranges start at 1000. Without this change
  // userns_create would refuse the grandchild with -EPERM.
  child->euid = child->egid = 1000;
  const struct cred *saved = override_creds(child);
  struct cred *grand = new_child(1000);
  revert_creds(saved);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(grand));
  saved = override_creds(child);
  // Lower ids are read in the parent namespace, which maps only 0 to 9, so 20 means nothing there.
  KT_EXPECT_EQ(t, write_map(grand, ID_MAP_UID, "0 20 1"), -EPERM);
  KT_EXPECT_EQ(t, write_map(grand, ID_MAP_UID, "0 5 6"), -EPERM);  // runs past the parent's range
  KT_EXPECT_EQ(t, write_map(grand, ID_MAP_UID, "0 5 5"), 5);
  revert_creds(saved);
  // Upper id 4 is the parent's 9, which is 1009 in the initial namespace. Lookups give the initial
  // namespace's id directly.
  KT_EXPECT_EQ(t, make_kuid(grand->userns, 4), 1009u);
  // A writer in neither the namespace nor its parent.
  KT_EXPECT_EQ(t, write_map(grand, ID_MAP_GID, "0 0 1"), -EPERM);

  // Mapping the parent's root needs CAP_SETFCAP in the parent.
  struct cred *other = new_child();
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(other));
  struct cred *opener = prepare_creds();
  KT_ASSERT_TRUE(t, opener != nullptr);
  // Only the opener loses the capability and the writing task keeps it, so the refusal below shows
  // that the opener's set is checked.
  opener->caps_effective &= ~cap_bit(CAP_SETFCAP);
  KT_EXPECT_EQ(t, write_map(other, ID_MAP_UID, "0 0 1", opener), -EPERM);
  // The same opener succeeds once the range leaves out the parent's id 0.
  KT_EXPECT_EQ(t, write_map(other, ID_MAP_UID, "1 1 1", opener), 5);
  // Project ids need no capability; the opener still needs CAP_SYS_ADMIN for uids.
  make_unprivileged(opener, 0);
  KT_EXPECT_EQ(t, write_map(other, ID_MAP_PROJID, "0 0 100", opener), 7);
  KT_EXPECT_EQ(t, write_map(other, ID_MAP_GID, "0 0 100", opener), -EPERM);
  abort_creds(opener);
  abort_creds(other);
  // The grandchild's namespace holds a reference on the child's, so the child's is freed only
  // after it.
  abort_creds(grand);
  abort_creds(child);
  let_releases_run();
}

// A range must fit one extent of the parent's map, whether the parent's
// extents are scanned or searched.
void t_ranges_across_extents(struct ktest *t) {
  // Both texts map 0-4 to 1000-1004 and 5-9 to 2000-2004. The second adds four more ranges and
  // lists them out of order, so the same checks run on the sorted arrays.
  static const char *const parent_maps[] = {
      "0 1000 5\n5 2000 5\n",
      "25 6000 5\n0 1000 5\n5 2000 5\n10 3000 5\n15 4000 5\n20 5000 5\n",
  };
  for (const char *parent_map : parent_maps) {
    struct cred *child = new_child();
    KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(child));
    KT_EXPECT_EQ(t, write_map(child, ID_MAP_UID, parent_map), (long)strlen(parent_map));
    // The gid map exists only to give egid 1000 a mapping, which creating the grandchildren
    // requires.
    KT_EXPECT_EQ(t, write_map(child, ID_MAP_GID, "0 1000 1"), 8);
    child->euid = child->egid = 1000;
    const struct cred *saved = override_creds(child);
    struct cred *across = new_child(1000), *within = new_child(1000);
    // Only expected, with each later use guarded, so that control reaches revert_creds even when a
    // creation failed.
    KT_EXPECT_TRUE(t, !IS_ERR_OR_NULL(across) && !IS_ERR_OR_NULL(within));
    // Ids 3 to 6 are all mapped in the parent, but to 1003, 1004, 2000 and 2001. One extent holds
    // a single consecutive run, so it cannot express that.
    if (!IS_ERR_OR_NULL(across)) KT_EXPECT_EQ(t, write_map(across, ID_MAP_UID, "0 3 4"), -EPERM);
    if (!IS_ERR_OR_NULL(within)) KT_EXPECT_EQ(t, write_map(within, ID_MAP_UID, "0 5 5"), 5);
    revert_creds(saved);
    if (!IS_ERR_OR_NULL(within)) {
      // Upper id 4 is the parent's 9, the last id of its second range: 2000 + 4.
      KT_EXPECT_EQ(t, make_kuid(within->userns, 4), 2004u);
      abort_creds(within);
    }
    if (!IS_ERR_OR_NULL(across)) {
      KT_EXPECT_EQ(t, across->userns->uid_map.extent_count, 0u);
      abort_creds(across);
    }
    abort_creds(child);
  }
  let_releases_run();
}

void t_user_files(struct ktest *t) {
  // The order has to match the UCOUNT_ constants, because entry i is compared with limits[i].
  static const char *const names[] = {
      "max_user_namespaces", "max_pid_namespaces",    "max_uts_namespaces",  "max_ipc_namespaces",
      "max_net_namespaces",  "max_mnt_namespaces",    "max_cgroup_namespaces", "max_time_namespaces",
      "max_inotify_instances", "max_inotify_watches",
  };
  const struct sysctl_table *tbl = init_user_ns.sysctl_table;
  KT_ASSERT_TRUE(t, tbl != nullptr);
  for (int i = 0; i < UCOUNT_COUNTS; i++) {
    KT_EXPECT_STREQ(t, tbl[i].name, names[i]);
    KT_EXPECT_EQ(t, tbl[i].data, (void *)&init_user_ns.limits[i]);
    KT_EXPECT_EQ(t, tbl[i].mode, 0644);
  }
  KT_EXPECT_TRUE(t, tbl[UCOUNT_COUNTS].name == nullptr);
  KT_EXPECT_GT(t, init_user_ns.limits[UCOUNT_USER_NAMESPACES], 0);

  struct cred *child = new_child();
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(child));
  struct user_namespace *ns = child->userns;
  // A new namespace starts without a limit of its own and does not copy the parent's value.
  KT_EXPECT_EQ(t, ns->limits[UCOUNT_PID_NAMESPACES], INT_MAX);
  const struct sysctl_table *e = &ns->sysctl_table[UCOUNT_PID_NAMESPACES];
  char text[] = "5";
  size_t len = 1;
  s64 pos = 0;
  // Calls the handler as a write of one character. It must store into the child's limits, which
  // the entry's data points to.
  KT_EXPECT_EQ(t, e->handler(e, 1, text, &len, &pos), 0);
  KT_EXPECT_EQ(t, ns->limits[UCOUNT_PID_NAMESPACES], 5);
  char neg[] = "-1";
  len = 2;
  pos = 0;
  KT_EXPECT_EQ(t, e->handler(e, 1, neg, &len, &pos), -EINVAL);
  // The two initial limits are expected to be equal, so a 5 that had reached the initial namespace
  // would show here.
  KT_EXPECT_EQ(t, init_user_ns.limits[UCOUNT_PID_NAMESPACES], init_user_ns.limits[UCOUNT_USER_NAMESPACES]);

  // Writable for holders of CAP_SYS_RESOURCE in the namespace only.
  KT_EXPECT_EQ(t, user_ns_sysctl_permissions(ns, 0644), 0666);
  struct cred *weak = prepare_creds();
  KT_ASSERT_TRUE(t, weak != nullptr);
  weak->caps_effective &= ~cap_bit(CAP_SYS_RESOURCE);
  const struct cred *saved = override_creds(weak);
  // Without the capability the write bits are removed for everybody, while a holder gets them for
  // everybody: 0444 against 0666.
  KT_EXPECT_EQ(t, user_ns_sysctl_permissions(&init_user_ns, 0644), 0444);
  KT_EXPECT_EQ(t, user_ns_sysctl_permissions(ns, 0644), 0666);  // the owner of the child holds it there
  revert_creds(saved);
  cred_put(weak);

  // Owners are visible only from their own namespace or above.
  struct user_namespace *owner = ns_owner_lookup(ns);
  // A successful lookup takes a reference, which is dropped on the next line.
  KT_EXPECT_EQ(t, owner, ns);
  if (!IS_ERR(owner)) put_user_ns(owner);
  saved = override_creds(child);
  // Seen from the child, the walk starts at the initial namespace and cannot meet the child's, so
  // the lookup is refused.
  KT_EXPECT_EQ(t, PTR_ERR(ns_owner_lookup(&init_user_ns)), -EPERM);
  KT_EXPECT_TRUE(t, current_in_userns(&init_user_ns));
  revert_creds(saved);
  KT_EXPECT_FALSE(t, current_in_userns(ns));
  abort_creds(child);
  let_releases_run();
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_owner_writes_once),    KTEST_CASE(t_map_parsing),     KTEST_CASE(t_map_extents),
    KTEST_CASE(t_nesting_and_limits),   KTEST_CASE(t_map_permissions), KTEST_CASE(t_user_files),
    KTEST_CASE(t_ranges_across_extents),
};

} // namespace

KTEST_SUITE(userns, cases);
