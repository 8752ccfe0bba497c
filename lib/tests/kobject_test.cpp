// Kernel objects: names never hold '/', paths are built from the top,
// a duplicate name fails and leaves no parent, the last put of an object
// that announced itself marks its removal before the kind's release, sets
// find members (not dying ones), the namespace-type registry takes one
// table, renames and moves carry the sysfs directory along.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/kernfs.h"
#include "nolvo/kobject.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/mm_util.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "net/net_namespace.h"

namespace {

// What a test object's release saw.
struct release_record {
  int releases;
  bool remove_marked;
  bool still_in_sysfs;
};
release_record released;

struct test_object {
  struct kobject kobj;
  int payload;
};

void test_release(struct kobject *kobj) {
  released.releases++;
  released.remove_marked = kobj->remove_uevent_sent;
  released.still_in_sysfs = kobj->in_sysfs || kobj->node;
  kfree(container_of(kobj, struct test_object, kobj));
}

const struct kobject_kind test_kind = {
    .release = test_release,
    .sysfs_ops = &kobj_sysfs_ops,
};

struct test_object *new_object(void) { return (struct test_object *)kzalloc(sizeof(struct test_object), GFP_KERNEL); }

// Whether the directory `name` is in the parent object's directory (the sysfs root for none).
bool in_sysfs_dir(struct kobject *parent, const char *name) {
  struct kernfs_node *kn = kernfs_find_and_get(parent ? parent->node : sysfs_root_node, name);
  bool found = kn && kernfs_active(kn);
  kernfs_put(kn);
  return found;
}

void t_names(struct ktest *t) {
  struct kobject k = {};
  KT_EXPECT_EQ(t, kobject_set_name(&k, "eth/%d", 0), 0);
  KT_EXPECT_STREQ(t, k.name, "eth!0");
  KT_EXPECT_EQ(t, kobject_set_name(&k, "%s", "a/b/c"), 0);
  KT_EXPECT_STREQ(t, k.name, "a!b!c");
  // A single "%s" of constant text shares it.
  static const char *const constant = "shared";
  KT_EXPECT_EQ(t, kobject_set_name(&k, "%s", constant), 0);
  KT_EXPECT_TRUE(t, k.name == constant);
  kfree_const(k.name);
}

void t_paths(struct ktest *t) {
  struct kobject x = {}, y = {}, z = {};
  x.name = "x";
  y.name = "y";
  z.name = "z";
  y.parent = &x;
  z.parent = &y;
  char *path = kobject_get_path(&z, GFP_KERNEL);
  KT_ASSERT_TRUE(t, path != nullptr);
  KT_EXPECT_STREQ(t, path, "/x/y/z");
  KT_EXPECT_GE(t, ksize(path), 7u);  // six characters and the terminator
  kfree(path);
  y.name = nullptr;
  KT_EXPECT_TRUE(t, kobject_get_path(&z, GFP_KERNEL) == nullptr);
}

void t_duplicate_name(struct ktest *t) {
  struct test_object *a = new_object(), *b = new_object();
  KT_ASSERT_TRUE(t, a && b);
  released = {};
  KT_EXPECT_EQ(t, kobject_init_and_add(&a->kobj, &test_kind, fs_kobj, "k32dup"), 0);
  static ktest_capture_buffer<8192> log;
  log.start();
  int err = kobject_init_and_add(&b->kobj, &test_kind, fs_kobj, "k32dup");
  log.stop();
  KT_EXPECT_EQ(t, err, -EEXIST);
  KT_EXPECT_TRUE(t, b->kobj.parent == nullptr);
  KT_EXPECT_FALSE(t, b->kobj.in_sysfs);
  KT_EXPECT_TRUE(t, log.has("kobject_add_internal failed for k32dup with -EEXIST, don't try to register things "
                            "with the same name in the same directory."));
  KT_EXPECT_TRUE(t, log.has("sysfs: cannot create duplicate filename '/fs/k32dup'"));
  kobject_put(&b->kobj);
  KT_EXPECT_EQ(t, released.releases, 1);
  KT_EXPECT_TRUE(t, in_sysfs_dir(fs_kobj, "k32dup"));  // the first one stays
  kobject_put(&a->kobj);
  KT_EXPECT_FALSE(t, in_sysfs_dir(fs_kobj, "k32dup"));
}

void t_last_put_of_announced_object(struct ktest *t) {
  struct kset *set = kset_create_and_add("k32set", nullptr, fs_kobj);
  KT_ASSERT_TRUE(t, set != nullptr);
  KT_EXPECT_TRUE(t, in_sysfs_dir(fs_kobj, "k32set"));
  struct test_object *m = new_object();
  KT_ASSERT_TRUE(t, m != nullptr);
  m->kobj.kset = set;
  released = {};
  // Without a parent a member goes into its set's directory.
  KT_ASSERT_EQ(t, kobject_init_and_add(&m->kobj, &test_kind, nullptr, "member"), 0);
  KT_EXPECT_TRUE(t, m->kobj.parent == &set->kobj);
  KT_EXPECT_TRUE(t, in_sysfs_dir(&set->kobj, "member"));
  KT_EXPECT_EQ(t, kobject_uevent(&m->kobj, KOBJ_ADD), 0);
  KT_EXPECT_TRUE(t, m->kobj.add_uevent_sent);

  struct kobject *found = kset_find_obj(set, "member");
  KT_EXPECT_TRUE(t, found == &m->kobj);
  kobject_put(found);
  KT_EXPECT_TRUE(t, kset_find_obj(set, "other") == nullptr);
  // A member whose last reference is going is not handed out.
  refcount_set(&m->kobj.refcount, 0);
  KT_EXPECT_TRUE(t, kset_find_obj(set, "member") == nullptr);
  refcount_set(&m->kobj.refcount, 1);

  kobject_put(&m->kobj);
  KT_EXPECT_EQ(t, released.releases, 1);
  KT_EXPECT_TRUE(t, released.remove_marked);  // "remove" went out before the release
  KT_EXPECT_FALSE(t, released.still_in_sysfs);
  KT_EXPECT_TRUE(t, list_empty(&set->members));
  kset_unregister(set);
  KT_EXPECT_FALSE(t, in_sysfs_dir(fs_kobj, "k32set"));
}

void t_rename_and_move(struct ktest *t) {
  struct kobject *a = kobject_create_and_add("k32a", fs_kobj), *b = kobject_create_and_add("k32b", fs_kobj);
  KT_ASSERT_TRUE(t, a && b);
  KT_EXPECT_EQ(t, kobject_rename(a, "k32b"), -EEXIST);
  KT_EXPECT_STREQ(t, a->name, "k32a");
  KT_EXPECT_EQ(t, kobject_rename(a, "k32c"), 0);
  KT_EXPECT_STREQ(t, a->name, "k32c");
  KT_EXPECT_TRUE(t, in_sysfs_dir(fs_kobj, "k32c"));
  KT_EXPECT_FALSE(t, in_sysfs_dir(fs_kobj, "k32a"));
  KT_EXPECT_EQ(t, kobject_move(a, b), 0);
  KT_EXPECT_TRUE(t, a->parent == b);
  KT_EXPECT_TRUE(t, in_sysfs_dir(b, "k32c"));
  char *path = kobject_get_path(a, GFP_KERNEL);
  KT_EXPECT_STREQ(t, path, "/fs/k32b/k32c");
  kfree(path);
  // No parent and no set: the top of sysfs.
  KT_EXPECT_EQ(t, kobject_move(a, nullptr), 0);
  KT_EXPECT_TRUE(t, in_sysfs_dir(nullptr, "k32c"));
  struct test_object *top = new_object();  // initialised, never added
  if (KT_EXPECT_TRUE(t, top)) {
    kobject_init(&top->kobj, &test_kind);
    KT_EXPECT_EQ(t, kobject_rename(&top->kobj, "x"), -EINVAL);  // not in sysfs, no parent
    kobject_put(&top->kobj);
  }
  kobject_put(a);
  kobject_put(b);
  KT_EXPECT_FALSE(t, in_sysfs_dir(nullptr, "k32c"));
}

void t_misuse_reports(struct ktest *t) {
  static ktest_capture_buffer<8192> log;
  struct test_object *o = new_object();
  KT_ASSERT_TRUE(t, o != nullptr);
  log.start();
  KT_EXPECT_EQ(t, kobject_add(&o->kobj, fs_kobj, "early"), -EINVAL);
  kobject_init(&o->kobj, &test_kind);
  kobject_init(&o->kobj, &test_kind);
  KT_EXPECT_EQ(t, kobject_add(&o->kobj, fs_kobj, "%s", ""), -EINVAL);
  struct kobject *dup = kobject_create_and_add("fs", nullptr);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("tried to add an uninitialized object, something is seriously wrong."));
  KT_EXPECT_TRUE(t, log.has("tried to init an initialized object, something is seriously wrong."));
  KT_EXPECT_TRUE(t, log.has("attempted to be registered with empty name!"));
  KT_EXPECT_TRUE(t, dup == nullptr);
  KT_EXPECT_TRUE(t, log.has("kobject_create_and_add: kobject_add error: -17"));
  released = {};
  kobject_put(&o->kobj);
  KT_EXPECT_EQ(t, released.releases, 1);
}

// ---- namespace types ------------------------------------------------------------------------------

int tag_one, tag_two;
bool test_may_mount(void) { return true; }
void *test_grab_current(void) { return nullptr; }
const void *test_initial(void) { return &tag_one; }
const struct kobject_ns_type_ops test_net_ops = {
    .type = KOBJ_NS_TYPE_NET,
    .may_mount = test_may_mount,
    .grab_current = test_grab_current,
    .initial = test_initial,
};
const struct kobject_ns_type_ops bad_ops = {.type = KOBJ_NS_TYPE_NONE};

const struct kobject_ns_type_ops *tagged_children(struct kobject *kobj) { return &test_net_ops; }
const void *child_tag(struct kobject *kobj) { return container_of(kobj, struct test_object, kobj)->payload ? &tag_two : &tag_one; }

const struct kobject_kind parent_kind = {.release = test_release, .child_ns_type = tagged_children};
const struct kobject_kind child_kind = {.release = test_release, .namespace_of = child_tag};

void t_namespace_types(struct ktest *t) {
  KT_EXPECT_EQ(t, kobj_ns_type_register(&bad_ops), -EINVAL);
  // The network core registered the type at start-up: a second one is refused.
  KT_EXPECT_TRUE(t, kobj_ns_type_registered(KOBJ_NS_TYPE_NET));
  KT_EXPECT_EQ(t, kobj_ns_type_register(&test_net_ops), -EBUSY);
  KT_EXPECT_TRUE(t, kobj_ns_initial(KOBJ_NS_TYPE_NET) == &init_net);
  KT_EXPECT_TRUE(t, kobj_ns_initial(KOBJ_NS_TYPE_NONE) == nullptr);

  // Children of a parent whose kind names the type are tagged: one name per tag.
  struct test_object *p = new_object(), *c1 = new_object(), *c2 = new_object();
  KT_ASSERT_TRUE(t, p && c1 && c2);
  KT_ASSERT_EQ(t, kobject_init_and_add(&p->kobj, &parent_kind, fs_kobj, "k32ns"), 0);
  KT_EXPECT_TRUE(t, p->kobj.node->flags & KERNFS_NS);
  c2->payload = 1;
  KT_EXPECT_EQ(t, kobject_init_and_add(&c1->kobj, &child_kind, &p->kobj, "dev"), 0);
  KT_EXPECT_EQ(t, kobject_init_and_add(&c2->kobj, &child_kind, &p->kobj, "dev"), 0);
  KT_EXPECT_TRUE(t, kobject_namespace(&c2->kobj) == &tag_two);
  struct kernfs_node *kn = kernfs_find_and_get_ns(p->kobj.node, "dev", &tag_two);
  KT_EXPECT_TRUE(t, kn == c2->kobj.node);
  kernfs_put(kn);
  kobject_put(&c1->kobj);
  kobject_put(&c2->kobj);
  kobject_put(&p->kobj);
}

// Modules give their plain attribute objects the shared show/store pair.
void t_exported(struct ktest *t) {
  static const struct ktest_export syms[] = {KTEST_EXPORT(kobj_sysfs_ops)};
  ktest_expect_exported(t, syms);
}

const struct ktest_case kobject_cases[] = {
    KTEST_CASE(t_names),
    KTEST_CASE(t_paths),
    KTEST_CASE(t_duplicate_name),
    KTEST_CASE(t_last_put_of_announced_object),
    KTEST_CASE(t_rename_and_move),
    KTEST_CASE(t_misuse_reports),
    KTEST_CASE(t_namespace_types),
    KTEST_CASE(t_exported),
};

} // namespace

KTEST_SUITE(kobject, kobject_cases);
