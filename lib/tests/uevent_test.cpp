// Tests of object events: the bytes of one message, the order of its
// variables, "unbind" without MODALIAS, the limits of the environment and
// the helper's null-ended list, and synthetic events from text.  The
// objects are named but never added to sysfs: events need only their sets
// and names.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/kobject.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {

char msg_buf[4096];
size_t msg_len;
unsigned int msg_count;

void capture_message(const char *msg, size_t len) {
  msg_count++;
  msg_len = len < sizeof(msg_buf) ? len : sizeof(msg_buf);
  memcpy(msg_buf, msg, msg_len);
}

struct uevent_env helper_env;
unsigned int helper_count;
// The path the helper would be started with, read when it starts; with
// rewrite_helper set, the global path is rewritten just before, as a write
// to the uevent_helper file between building the event and starting its
// helper would.
char helper_path[UEVENT_HELPER_PATH_LEN];
bool rewrite_helper;

int capture_helper(struct uevent_env *env) {
  helper_count++;
  helper_env = *env;
  if (rewrite_helper) strscpy(uevent_helper, "/sbin/other", sizeof(uevent_helper));
  strscpy(helper_path, env->argv[0], sizeof(helper_path));
  return 0;
}

void plain_release(struct kobject *kobj) {}
const struct kobject_kind test_kind = {.release = plain_release};

// devices/virtual/<set>/<name>, outside sysfs.
struct event_world {
  struct kobject devices, virt;
  struct kset set;
  struct kobject obj;

  void build(const char *set_name, const char *name, const struct kset_uevent_hooks *hooks) {
    memset(this, 0, sizeof(*this));
    kobject_init(&devices, &test_kind);
    kobject_set_name(&devices, "devices");
    kobject_init(&virt, &test_kind);
    kobject_set_name(&virt, "virtual");
    virt.parent = &devices;
    set.kobj.kind = &test_kind;
    kset_prepare(&set);
    kobject_set_name(&set.kobj, "%s", set_name);
    set.kobj.parent = &virt;
    set.uevent_hooks = hooks;
    kobject_init(&obj, &test_kind);
    kobject_set_name(&obj, "%s", name);
    obj.kset = &set;
    obj.parent = &set.kobj;
  }
  void destroy() {
    kobject_put(&obj);
    kobject_put(&set.kobj);
    kobject_put(&virt);
    kobject_put(&devices);
  }
};

void listen() {
  msg_count = helper_count = 0;
  msg_len = 0;
  uevent_message_hook = capture_message;
  uevent_helper_hook = capture_helper;
}

void stop_listening() {
  uevent_message_hook = nullptr;
  uevent_helper_hook = nullptr;
}

// The message as it should be: header, then each variable, each ending in a zero byte.
size_t expected_message(char *out, size_t size, const char *const *parts) {
  size_t len = 0;
  for (int i = 0; parts[i]; i++) {
    len += scnprintf(out + len, size - len, "%s", parts[i]);
    out[len++] = 0;
  }
  return len;
}

// Whether the captured message holds the variable (a whole zero-ended string).
bool message_has(const char *var) {
  for (size_t i = 0; i < msg_len; i += strlen(msg_buf + i) + 1)
    if (!strcmp(msg_buf + i, var)) return true;
  return false;
}

char ext_var[] = "EXTRA=1";
int modalias_hook(struct kset *kset, struct kobject *kobj, struct uevent_env *env) {
  add_uevent_var(env, "MODALIAS=kt:x");
  return add_uevent_var(env, "DRIVER=ktdrv");
}
const struct kset_uevent_hooks modalias_hooks = {.uevent = modalias_hook};

int many_keys_hook(struct kset *kset, struct kobject *kobj, struct uevent_env *env) {
  // With ACTION, DEVPATH, SUBSYSTEM and SEQNUM, 62 entries; HOME and PATH fill the list.
  for (int i = 0; i < 58; i++)
    if (add_uevent_var(env, "K%d=%d", i, i)) return -ENOMEM;
  return 0;
}
const struct kset_uevent_hooks many_keys_hooks = {.uevent = many_keys_hook};

// Namespace operations whose initial namespace is ns_initial; the set's
// children are tagged with them and the object reports ns_of_object.
int ns_initial, ns_other;
const void *ns_of_object;
bool ns_may_mount(void) { return true; }
void *ns_grab_current(void) { return nullptr; }
const void *ns_initial_of(void) { return &ns_initial; }
const struct kobject_ns_type_ops test_ns_ops = {
    .type = KOBJ_NS_TYPE_NET, .may_mount = ns_may_mount, .grab_current = ns_grab_current, .initial = ns_initial_of};
const struct kobject_ns_type_ops *tagged_children(struct kobject *) { return &test_ns_ops; }
const void *object_ns(struct kobject *) { return ns_of_object; }
const struct kobject_kind tagging_set_kind = {.release = plain_release, .child_ns_type = tagged_children};
const struct kobject_kind tagged_kind = {.release = plain_release, .namespace_of = object_ns};

} // namespace

static void t_add_message_bytes(struct ktest *t) {
  event_world w;
  w.build("tty", "ttyS0", nullptr);
  listen();
  KT_EXPECT_EQ(t, kobject_uevent(&w.obj, KOBJ_ADD), 0);
  KT_EXPECT_EQ(t, msg_count, 1u);
  char seq[40], want[256];
  snprintf(seq, sizeof(seq), "SEQNUM=%llu", uevent_seqnum);
  const char *parts[] = {"add@/devices/virtual/tty/ttyS0", "ACTION=add", "DEVPATH=/devices/virtual/tty/ttyS0",
                         "SUBSYSTEM=tty", seq, nullptr};
  size_t want_len = expected_message(want, sizeof(want), parts);
  KT_EXPECT_EQ(t, msg_len, want_len);
  KT_EXPECT_MEMEQ(t, msg_buf, want, want_len);
  KT_EXPECT_TRUE(t, w.obj.add_uevent_sent);
  // The helper gets the same variables with HOME and PATH, and the subsystem as its argument.
  KT_EXPECT_EQ(t, helper_count, 1u);
  KT_EXPECT_STREQ(t, helper_path, "/sbin/hotplug");
  KT_EXPECT_EQ(t, helper_env.envp_idx, 6);
  KT_EXPECT_TRUE(t, helper_env.envp[6] == nullptr);
  // The copy's pointers lead into the original buffer: compare by offset.
  KT_EXPECT_STREQ(t, helper_env.buf + (helper_env.envp[4] - helper_env.envp[0]), "HOME=/");
  KT_EXPECT_STREQ(t, helper_env.buf + (helper_env.envp[5] - helper_env.envp[0]), "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
  KT_EXPECT_STREQ(t, helper_env.buf + (helper_env.argv[1] - helper_env.envp[0]), "tty");

  // The helper keeps the path it was given when the event was built.
  rewrite_helper = true;
  KT_EXPECT_EQ(t, kobject_uevent(&w.obj, KOBJ_CHANGE), 0);
  rewrite_helper = false;
  KT_EXPECT_STREQ(t, helper_path, "/sbin/hotplug");
  strscpy(uevent_helper, "/sbin/hotplug", sizeof(uevent_helper));

  // Numbers only grow.
  u64 before = uevent_seqnum;
  KT_EXPECT_EQ(t, kobject_uevent(&w.obj, KOBJ_CHANGE), 0);
  KT_EXPECT_EQ(t, uevent_seqnum, before + 1);

  // Suppressed: nothing goes out, but a removal is still marked.
  w.obj.uevent_suppress = true;
  msg_count = 0;
  KT_EXPECT_EQ(t, kobject_uevent(&w.obj, KOBJ_REMOVE), 0);
  KT_EXPECT_EQ(t, msg_count, 0u);
  KT_EXPECT_TRUE(t, w.obj.remove_uevent_sent);
  w.obj.uevent_suppress = false;

  // No set anywhere up the parents.
  w.obj.kset = nullptr;
  w.set.kobj.kset = nullptr;
  KT_EXPECT_EQ(t, kobject_uevent(&w.virt, KOBJ_ADD), -EINVAL);
  KT_EXPECT_EQ(t, msg_count, 0u);
  w.obj.kset = &w.set;
  stop_listening();
  w.destroy();
}

// With namespace operations, only an object of the initial namespace gets
// the helper; one that reports no namespace is not in the initial one.
static void t_helper_only_in_initial_namespace(struct ktest *t) {
  event_world w;
  w.build("ktns", "obj2", nullptr);
  w.set.kobj.kind = &tagging_set_kind;
  w.obj.kind = &tagged_kind;
  listen();
  static const struct {
    const void *ns;
    unsigned int helpers;
  } cases[] = {{&ns_initial, 1}, {&ns_other, 0}, {nullptr, 0}};
  for (const auto &c : cases) {
    ns_of_object = c.ns;
    helper_count = msg_count = 0;
    KT_EXPECT_EQ(t, kobject_uevent(&w.obj, KOBJ_CHANGE), 0);
    KT_EXPECT_EQ(t, msg_count, 1u);
    KT_EXPECT_EQ(t, helper_count, c.helpers);
  }
  stop_listening();
  w.obj.kind = &test_kind;
  w.set.kobj.kind = &test_kind;
  w.destroy();
}

static void t_order_and_unbind(struct ktest *t) {
  event_world w;
  w.build("ktsub", "obj0", &modalias_hooks);
  listen();
  char *extra[] = {ext_var, nullptr};
  KT_EXPECT_EQ(t, kobject_uevent_env(&w.obj, KOBJ_BIND, extra), 0);
  char seq[40], want[256];
  snprintf(seq, sizeof(seq), "SEQNUM=%llu", uevent_seqnum);
  const char *bind_parts[] = {"bind@/devices/virtual/ktsub/obj0", "ACTION=bind", "DEVPATH=/devices/virtual/ktsub/obj0",
                              "SUBSYSTEM=ktsub", "EXTRA=1", "MODALIAS=kt:x", "DRIVER=ktdrv", seq, nullptr};
  size_t want_len = expected_message(want, sizeof(want), bind_parts);
  KT_EXPECT_EQ(t, msg_len, want_len);
  KT_EXPECT_MEMEQ(t, msg_buf, want, want_len);

  KT_EXPECT_EQ(t, kobject_uevent_env(&w.obj, KOBJ_UNBIND, extra), 0);
  snprintf(seq, sizeof(seq), "SEQNUM=%llu", uevent_seqnum);
  const char *unbind_parts[] = {"unbind@/devices/virtual/ktsub/obj0", "ACTION=unbind",
                                "DEVPATH=/devices/virtual/ktsub/obj0", "SUBSYSTEM=ktsub", "EXTRA=1", "DRIVER=ktdrv",
                                seq, nullptr};
  want_len = expected_message(want, sizeof(want), unbind_parts);
  KT_EXPECT_EQ(t, msg_len, want_len);
  KT_EXPECT_MEMEQ(t, msg_buf, want, want_len);
  stop_listening();
  w.destroy();
}

static void t_environment_limits(struct ktest *t) {
  struct uevent_env *env = (struct uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
  KT_ASSERT_TRUE(t, env != nullptr);
  ktest_capture_buffer<2048> cap;
  cap.start();
  int ret = 0;
  for (int i = 0; i < UEVENT_NUM_ENVP && !ret; i++) ret = add_uevent_var(env, "V%d=x", i);
  int full = add_uevent_var(env, "V64=x");
  cap.stop();
  KT_EXPECT_EQ(t, ret, 0);
  KT_EXPECT_EQ(t, full, -ENOMEM);
  KT_EXPECT_EQ(t, env->envp_idx, UEVENT_NUM_ENVP);
  KT_EXPECT_TRUE(t, env->envp[UEVENT_NUM_ENVP] == nullptr);
  KT_EXPECT_TRUE(t, cap.has("add_uevent_var: too many keys"));

  // A variable that does not fit the buffer adds nothing.
  memset(env, 0, sizeof(*env));
  char *big = (char *)kmalloc(UEVENT_BUFFER_SIZE, GFP_KERNEL);
  memset(big, 'a', UEVENT_BUFFER_SIZE - 1);
  big[UEVENT_BUFFER_SIZE - 1] = 0;
  cap.start();
  KT_EXPECT_EQ(t, add_uevent_var(env, "B=%s", big), -ENOMEM);
  cap.stop();
  KT_EXPECT_EQ(t, env->envp_idx, 0);
  KT_EXPECT_EQ(t, env->buflen, 0);
  KT_EXPECT_TRUE(t, cap.has("add_uevent_var: buffer size too small"));
  kfree(big);
  kfree(env);

  // An event whose helper environment fills all 64 entries still ends in a null.
  event_world w;
  w.build("ktfull", "obj1", &many_keys_hooks);
  listen();
  KT_EXPECT_EQ(t, kobject_uevent(&w.obj, KOBJ_CHANGE), 0);
  KT_EXPECT_EQ(t, helper_count, 1u);
  KT_EXPECT_EQ(t, helper_env.envp_idx, UEVENT_NUM_ENVP);
  KT_EXPECT_TRUE(t, helper_env.envp[UEVENT_NUM_ENVP] == nullptr);
  stop_listening();
  w.destroy();
}

static void t_synthetic_events(struct ktest *t) {
  static const struct {
    const char *text;
    int ret;
    const char *var1, *var2, *var3;  // expected in the message
    const char *log;                 // expected warning text
  } cases[] = {
      {"add", 0, "ACTION=add", "SYNTH_UUID=0", nullptr, nullptr},
      {"add\n", 0, "ACTION=add", "SYNTH_UUID=0", nullptr, nullptr},
      {"change 12345678-90ab-cdef-1234-567890abcdef A=1 B=2\n", 0,
       "SYNTH_UUID=12345678-90ab-cdef-1234-567890abcdef", "SYNTH_ARG_A=1", "SYNTH_ARG_B=2", nullptr},
      {"change abcd", -EINVAL, nullptr, nullptr, nullptr, "incorrect uevent action arguments"},
      {"change 12345678-90ab-cdef-1234-567890abcdef A=", -EINVAL, nullptr, nullptr, nullptr,
       "incorrect uevent action arguments"},
      {"change 12345678-90ab-cdef-1234-567890abcdef  A=1", -EINVAL, nullptr, nullptr, nullptr,
       "incorrect uevent action arguments"},
      {"added", -EINVAL, nullptr, nullptr, nullptr, "unknown uevent action string"},
      {"\n", -EINVAL, nullptr, nullptr, nullptr, "unknown uevent action string"},
  };
  event_world w;
  w.build("ktsyn", "obj2", nullptr);
  for (const auto &c : cases) {
    listen();
    ktest_capture_buffer<1024> cap;
    cap.start();
    int ret = kobject_uevent_from_text(&w.obj, c.text, strlen(c.text));
    cap.stop();
    stop_listening();
    KT_EXPECT_EQ(t, ret, c.ret);
    KT_EXPECT_EQ(t, msg_count, c.ret ? 0u : 1u);
    const char *vars[] = {c.var1, c.var2, c.var3};
    for (const char *v : vars)
      if (v && !message_has(v)) KT_FAIL(t, "%s: no %s", c.text, v);
    if (c.log) {
      KT_EXPECT_TRUE(t, cap.has("synth uevent: /devices/virtual/ktsyn/obj2: "));
      KT_EXPECT_TRUE(t, cap.has(c.log));
    }
  }
  w.destroy();
}

static const struct ktest_case uevent_cases[] = {
    KTEST_CASE(t_add_message_bytes),
    KTEST_CASE(t_order_and_unbind),
    KTEST_CASE(t_helper_only_in_initial_namespace),
    KTEST_CASE(t_environment_limits),
    KTEST_CASE(t_synthetic_events),
};
KTEST_SUITE(uevent, uevent_cases);
