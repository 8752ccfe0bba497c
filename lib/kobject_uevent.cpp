// Object events: the text message that tells user space an object was
// added, removed, moved or changed, its sequence number, the helper program
// started for each event, and synthetic events written to "uevent" files.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/kobject.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/umh.h"
#include "nolvo/uuid.h"

const char *const kobject_actions[8] = {"add", "remove", "change", "move", "online", "offline", "bind", "unbind"};

char uevent_helper[UEVENT_HELPER_PATH_LEN] = "/sbin/hotplug";
u64 uevent_seqnum;
// Serialises the sequence number and every broadcast, so that numbers go out in order.
static DEFINE_MUTEX(uevent_sock_mutex);

void (*uevent_message_hook)(const char *msg, size_t len);
int (*uevent_helper_hook)(struct uevent_env *env);

u64 uevent_next_seqnum(void) {
  mutex_lock(&uevent_sock_mutex);
  u64 seq = ++uevent_seqnum;
  mutex_unlock(&uevent_sock_mutex);
  return seq;
}

int add_uevent_var(struct uevent_env *env, const char *fmt, ...) {
  if (env->envp_idx >= UEVENT_NUM_ENVP) {
    WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
    return -ENOMEM;
  }
  size_t room = sizeof(env->buf) - env->buflen;
  va_list args;
  va_start(args, fmt);
  int len = vsnprintf(&env->buf[env->buflen], room, fmt, args);
  va_end(args);
  if ((size_t)len >= room) {
    WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
    return -ENOMEM;
  }
  env->envp[env->envp_idx++] = &env->buf[env->buflen];
  env->buflen += len + 1;
  return 0;
}

// Drops every "MODALIAS=" variable: the text after it moves down over it.
static void uevent_drop_modalias(struct uevent_env *env) {
  for (int i = 0; i < env->envp_idx;) {
    char *var = env->envp[i];
    if (strncmp(var, "MODALIAS=", 9)) {
      i++;
      continue;
    }
    size_t len = strlen(var) + 1;
    memmove(var, var + len, (size_t)(env->buf + env->buflen - (var + len)));
    for (int j = i; j < env->envp_idx - 1; j++) env->envp[j] = env->envp[j + 1] - len;
    env->envp[--env->envp_idx] = nullptr;
    env->buflen -= (int)len;
  }
}

// Smallest form: no uevent sockets exist before netlink; the message is built only when the test seam listens.
static int uevent_broadcast(struct uevent_env *env, const char *action, const char *devpath) {
  if (!uevent_message_hook) return 0;
  size_t head = strlen(action) + strlen(devpath) + 2;
  char *msg = (char *)kmalloc(head + env->buflen, GFP_KERNEL);
  if (!msg) return -ENOMEM;
  sprintf(msg, "%s@%s", action, devpath);
  memcpy(msg + head, env->buf, env->buflen);
  uevent_message_hook(msg, head + env->buflen);
  kfree(msg);
  return 0;
}

// Objects in a network namespace other than the first one get no helper.
static bool uevent_helper_allowed(struct kobject *kobj) {
  const struct kobject_ns_type_ops *ops = kobj_ns_ops(kobj);
  if (!ops || !kobj->kind->namespace_of) return true;
  const void *ns = kobj->kind->namespace_of(kobj);
  return !ns || ns == ops->initial();
}

// The helper's arguments: its path and the subsystem, kept in the text buffer.
static int init_uevent_argv(struct uevent_env *env, const char *subsystem) {
  int room = (int)sizeof(env->buf) - env->buflen;
  int len = (int)strlcpy(&env->buf[env->buflen], subsystem, room);
  if (len >= room) {
    WARN(1, KERN_ERR "init_uevent_argv: buffer size of %d too small, needed %d\n", room, len);
    return -ENOMEM;
  }
  env->argv[0] = uevent_helper;
  env->argv[1] = &env->buf[env->buflen];
  env->argv[2] = nullptr;
  env->buflen += len + 1;
  return 0;
}

static void uevent_helper_done(struct helper_request *req) { kfree(req->data); }

// Starts the helper without waiting; on success it owns the environment.
static int uevent_helper_start(struct uevent_env *env, bool *owned) {
  if (uevent_helper_hook) return uevent_helper_hook(env);
  struct helper_request *req =
      call_usermodehelper_setup(env->argv[0], env->argv, env->envp, GFP_KERNEL, nullptr, uevent_helper_done, env);
  if (!req) return -ENOMEM;
  *owned = true;
  return call_usermodehelper_exec(req, UMH_NO_WAIT);
}

int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[]) {
  const char *action_string = kobject_actions[action];
  // Deletion must know the removal was announced, even when it is dropped.
  if (action == KOBJ_REMOVE) kobj->remove_uevent_sent = true;

  struct kobject *top = kobj;
  while (!top->kset && top->parent) top = top->parent;
  if (!top->kset) return -EINVAL;
  struct kset *kset = top->kset;
  const struct kset_uevent_hooks *hooks = kset->uevent_hooks;

  if (kobj->uevent_suppress) return 0;
  if (hooks && hooks->filter && !hooks->filter(kset, kobj)) return 0;
  const char *subsystem = hooks && hooks->name ? hooks->name(kset, kobj) : kobject_name(&kset->kobj);
  if (!subsystem) return 0;

  struct uevent_env *env = (struct uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
  if (!env) return -ENOMEM;
  char *devpath = kobject_get_path(kobj, GFP_KERNEL);
  bool helper_owns_env = false;
  int retval = -ENOENT;
  if (!devpath) goto exit;

  retval = add_uevent_var(env, "ACTION=%s", action_string);
  if (retval) goto exit;
  retval = add_uevent_var(env, "DEVPATH=%s", devpath);
  if (retval) goto exit;
  retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
  if (retval) goto exit;
  for (int i = 0; envp_ext && envp_ext[i]; i++) {
    retval = add_uevent_var(env, "%s", envp_ext[i]);
    if (retval) goto exit;
  }
  if (hooks && hooks->uevent) {
    retval = hooks->uevent(kset, kobj, env);
    if (retval) goto exit;
  }

  if (action == KOBJ_ADD) kobj->add_uevent_sent = true;
  else if (action == KOBJ_UNBIND) uevent_drop_modalias(env);

  mutex_lock(&uevent_sock_mutex);
  retval = add_uevent_var(env, "SEQNUM=%llu", ++uevent_seqnum);
  if (retval) {
    mutex_unlock(&uevent_sock_mutex);
    goto exit;
  }
  retval = uevent_broadcast(env, action_string, devpath);
  mutex_unlock(&uevent_sock_mutex);

  if (uevent_helper[0] && uevent_helper_allowed(kobj)) {
    retval = add_uevent_var(env, "HOME=/");
    if (retval) goto exit;
    retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
    if (retval) goto exit;
    retval = init_uevent_argv(env, subsystem);
    if (retval) goto exit;
    retval = uevent_helper_start(env, &helper_owns_env);
  }

exit:
  kfree(devpath);
  if (!helper_owns_env) kfree(env);
  return retval;
}

int kobject_uevent(struct kobject *kobj, enum kobject_action action) { return kobject_uevent_env(kobj, action, nullptr); }

// ---- synthetic events -----------------------------------------------------------------------------

static bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the run of letters and digits at the start of s.
static size_t alnum_run(const char *s, size_t len) {
  size_t n = 0;
  while (n < len && is_alnum(s[n])) n++;
  return n;
}

// The action word and where its arguments start (null without arguments).
static int uevent_action_parse(const char *buf, size_t count, enum kobject_action *action, const char **args,
                               size_t *args_len) {
  if (!count) return -EINVAL;
  if (buf[count - 1] == '\n' || buf[count - 1] == '\0') count--;
  if (!count) return -EINVAL;
  const char *space = (const char *)memchr(buf, ' ', count);
  size_t len = space ? (size_t)(space - buf) : count;
  for (int i = 0; i < (int)ARRAY_SIZE(kobject_actions); i++) {
    if (strlen(kobject_actions[i]) != len || strncmp(kobject_actions[i], buf, len)) continue;
    *action = (enum kobject_action)i;
    *args = space ? space + 1 : nullptr;
    *args_len = space ? count - len - 1 : 0;
    return 0;
  }
  return -EINVAL;
}

// A UUID, then " key=value" pairs of letters and digits.
static int uevent_synth_args(struct uevent_env *env, const char *args, size_t len) {
  if (len < UUID_STRING_LEN) return -EINVAL;
  char uuid[UUID_STRING_LEN + 1];
  memcpy(uuid, args, UUID_STRING_LEN);
  uuid[UUID_STRING_LEN] = 0;
  if (!uuid_is_valid(uuid)) return -EINVAL;
  if (add_uevent_var(env, "SYNTH_UUID=%.*s", (int)UUID_STRING_LEN, args)) return -ENOMEM;
  args += UUID_STRING_LEN;
  len -= UUID_STRING_LEN;
  while (len) {
    if (*args != ' ') return -EINVAL;
    args++, len--;
    size_t key_len = alnum_run(args, len);
    if (!key_len || key_len == len || args[key_len] != '=') return -EINVAL;
    const char *value = args + key_len + 1;
    size_t rest = len - key_len - 1;
    size_t value_len = alnum_run(value, rest);
    if (!value_len || (value_len < rest && value[value_len] != ' ')) return -EINVAL;
    if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", (int)key_len, args, (int)value_len, value)) return -ENOMEM;
    args = value + value_len;
    len = rest - value_len;
  }
  return 0;
}

int kobject_uevent_from_text(struct kobject *kobj, const char *buf, size_t count) {
  enum kobject_action action = KOBJ_ADD;
  const char *args = nullptr;
  size_t args_len = 0;
  const char *msg = nullptr;
  struct uevent_env *env = nullptr;
  int r = uevent_action_parse(buf, count, &action, &args, &args_len);
  if (r) {
    msg = "unknown uevent action string";
    goto out;
  }
  if (!args) {
    char synth_uuid[] = "SYNTH_UUID=0";
    char *envp[] = {synth_uuid, nullptr};
    r = kobject_uevent_env(kobj, action, envp);
    if (r) msg = "failed to send uevent";
    goto out;
  }
  if (!args_len) {
    r = -EINVAL;
    msg = "incorrect uevent action arguments";
    goto out;
  }
  env = (struct uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
  if (!env) {
    r = -ENOMEM;
    msg = "failed to send uevent";
    goto out;
  }
  r = uevent_synth_args(env, args, args_len);
  if (r) {
    msg = "incorrect uevent action arguments";
    goto out;
  }
  r = kobject_uevent_env(kobj, action, env->envp);
  if (r) msg = "failed to send uevent";
out:
  if (r) {
    char *devpath = kobject_get_path(kobj, GFP_KERNEL);
    pr_warn("synth uevent: %s: %s\n", devpath ? devpath : "unknown device", msg);
    kfree(devpath);
  }
  kfree(env);
  return r;
}
