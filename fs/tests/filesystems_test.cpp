// The filesystem-type registry: registration rules, name matching with
// subtypes, the module request of a missing type and its once-per-boot
// warning, the module references lookups take, and the /proc/filesystems
// text.
#include "nolvo/errno.h"
#include "nolvo/fs_super.h"
#include "nolvo/kmod.h"
#include "nolvo/ktest.h"
#include "nolvo/module.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/seq_file.h"
#include "nolvo/string.h"

namespace {

struct fs_type type_a = {.name = "fstest_a"};
struct fs_type type_a_twin = {.name = "fstest_a"};
struct fs_type type_b = {.name = "fstest_b", .flags = fs_type_needs_device};
struct fs_type type_sub = {.name = "fstest_sub", .flags = fs_type_has_subtype};
struct fs_type type_late = {.name = "fstest_late"};

// The module requests seen, and how the hook answers them.
char last_request[64];
int requests;
int request_answer;
bool register_on_request;

int count_requests(const char *name) {
  requests++;
  strscpy(last_request, name, sizeof(last_request));
  if (register_on_request) register_filesystem(&type_late);
  return request_answer;
}

void hook_requests(int answer) {
  requests = 0;
  last_request[0] = 0;
  request_answer = answer;
  register_on_request = false;
  request_module_hook = count_requests;
}

// The /proc/filesystems text into buf.
void show(char *buf, u32 size) {
  struct seq_file m = {};
  m.buf = buf;
  m.size = size;
  filesystems_proc_show(&m, nullptr);
  buf[m.count < size ? m.count : size - 1] = 0;
}

void t_register_rules(struct ktest *t) {
  hook_requests(-ENOENT);
  KT_ASSERT_EQ(t, register_filesystem(&type_a), 0);
  // The same record again, and another record with the same name.
  KT_EXPECT_EQ(t, register_filesystem(&type_a), -EBUSY);
  KT_EXPECT_EQ(t, register_filesystem(&type_a_twin), -EBUSY);
  KT_EXPECT_EQ(t, register_filesystem(&type_b), 0);
  KT_EXPECT_TRUE(t, type_a.next == &type_b);
  KT_EXPECT_EQ(t, register_filesystem(&type_a), -EBUSY);  // linked: its next is set
  KT_EXPECT_EQ(t, unregister_filesystem(&type_a_twin), -EINVAL);

  // Names match whole: neither a proper prefix nor a longer name finds it.
  static const char *const misses[] = {"fstest", "fstest_", "fstest_ab"};
  for (const char *name : misses) {
    if (!KT_EXPECT_TRUE(t, get_fs_type(name) == nullptr)) ktest_note("%s", name);
  }
  KT_EXPECT_EQ(t, requests, 3);
  struct fs_type *found = get_fs_type("fstest_a");
  KT_EXPECT_TRUE(t, found == &type_a);
  if (found) filesystem_type_put(found);

  // Unregistering clears the link, so the record registers again (now last).
  KT_EXPECT_EQ(t, unregister_filesystem(&type_a), 0);
  KT_EXPECT_TRUE(t, type_a.next == nullptr);
  KT_EXPECT_TRUE(t, get_fs_type("fstest_a") == nullptr);
  KT_EXPECT_EQ(t, register_filesystem(&type_a), 0);
  KT_EXPECT_TRUE(t, type_b.next == &type_a);
  static char buf[1024];
  show(buf, sizeof(buf));
  const char *b = strstr(buf, "\tfstest_b\n"), *a = strstr(buf, "nodev\tfstest_a\n");
  KT_EXPECT_TRUE(t, b && a && b < a);
  KT_EXPECT_TRUE(t, a && !strstr(a + strlen("nodev\tfstest_a\n"), "\tfstest_a\n"));  // one entry only
  unregister_filesystem(&type_a);
  unregister_filesystem(&type_b);
  request_module_hook = nullptr;
}

void t_subtypes(struct ktest *t) {
  hook_requests(-ENOENT);
  KT_ASSERT_EQ(t, register_filesystem(&type_sub), 0);
  KT_ASSERT_EQ(t, register_filesystem(&type_a), 0);
  struct subtype_case {
    const char *name;
    struct fs_type *want;
  };
  const subtype_case cases[] = {
      {"fstest_sub.fuse", &type_sub}, {"fstest_sub", &type_sub}, {"fstest_a.x", nullptr}, {"fstest_a", &type_a},
      {"fstest_a.", nullptr},
  };
  for (const subtype_case &c : cases) {
    struct fs_type *got = get_fs_type(c.name);
    if (!KT_EXPECT_TRUE(t, got == c.want)) ktest_note("%s", c.name);
    if (got) filesystem_type_put(got);
  }
  // Found at once: no module was asked for.
  KT_EXPECT_EQ(t, requests, 0);
  unregister_filesystem(&type_sub);
  unregister_filesystem(&type_a);
  request_module_hook = nullptr;
}

void t_module_request(struct ktest *t) {
  ktest_capture_buffer<2048> log;
  // No module: one request per lookup, with the main type's name.
  hook_requests(-ENOENT);
  KT_EXPECT_TRUE(t, get_fs_type("fstest_late.sub") == nullptr);
  KT_EXPECT_EQ(t, requests, 1);
  KT_EXPECT_STREQ(t, last_request, "fs-fstest_late");
  // The loader reports success but nothing registers: the warning once per boot.
  hook_requests(0);
  log.start();
  KT_EXPECT_TRUE(t, get_fs_type("fstest_late") == nullptr);
  KT_EXPECT_TRUE(t, get_fs_type("fstest_late") == nullptr);
  log.stop();
  KT_EXPECT_EQ(t, requests, 2);
  KT_EXPECT_EQ(t, log.count("request_module fs-fstest_late succeeded, but still no fs?"), 1u);
  // The module registers the type: the second search finds it.
  hook_requests(0);
  register_on_request = true;
  struct fs_type *got = get_fs_type("fstest_late");
  KT_EXPECT_TRUE(t, got == &type_late);
  KT_EXPECT_EQ(t, requests, 1);
  if (got) filesystem_type_put(got);
  unregister_filesystem(&type_late);
  request_module_hook = nullptr;
}

// The module of a type: each lookup that finds it takes one reference,
// a refused subtype keeps none, and a module that is going away hides its
// type even while the type is still linked.
struct module owner_mod;
struct fs_type type_owned = {.name = "fstest_owned", .owner = &owner_mod};

void t_module_references(struct ktest *t) {
  hook_requests(-ENOENT);
  strscpy(owner_mod.name, "fstest_mod", sizeof(owner_mod.name));
  owner_mod.state = MODULE_STATE_LIVE;
  atomic_set(&owner_mod.refcnt, 1);
  KT_ASSERT_EQ(t, register_filesystem(&type_owned), 0);
  struct fs_type *got = get_fs_type("fstest_owned");
  KT_EXPECT_TRUE(t, got == &type_owned);
  KT_EXPECT_EQ(t, module_refcount(&owner_mod), 1);
  if (got) {
    KT_EXPECT_TRUE(t, filesystem_type_get(got) == got);
    KT_EXPECT_EQ(t, module_refcount(&owner_mod), 2);
    filesystem_type_put(got);
    filesystem_type_put(got);
  }
  KT_EXPECT_EQ(t, module_refcount(&owner_mod), 0);
  // A subtype on a type without subtypes: null, and the reference dropped.
  KT_EXPECT_TRUE(t, get_fs_type("fstest_owned.x") == nullptr);
  KT_EXPECT_EQ(t, module_refcount(&owner_mod), 0);
  KT_EXPECT_EQ(t, requests, 0);
  // Going away: absent, so the module is asked for.
  owner_mod.state = MODULE_STATE_GOING;
  KT_EXPECT_TRUE(t, get_fs_type("fstest_owned") == nullptr);
  KT_EXPECT_EQ(t, requests, 1);
  KT_EXPECT_STREQ(t, last_request, "fs-fstest_owned");
  KT_EXPECT_EQ(t, module_refcount(&owner_mod), 0);
  owner_mod.state = MODULE_STATE_LIVE;
  KT_EXPECT_EQ(t, unregister_filesystem(&type_owned), 0);
  request_module_hook = nullptr;
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_module_request),
    KTEST_CASE(t_register_rules),
    KTEST_CASE(t_subtypes),
    KTEST_CASE(t_module_references),
};

} // namespace

KTEST_SUITE(fs_types, cases);
