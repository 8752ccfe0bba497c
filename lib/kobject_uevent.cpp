// Object events: the text message that tells user space an object was
// added, removed, moved or changed, its sequence number, the netlink
// sockets (unit 15, one per network namespace) it goes out on, messages
// user space injects into them, the helper program started for each
// event, and synthetic events written to "uevent" files.
#include "nolvo/kernel.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/sock.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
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

// ---- the uevent sockets ----------------------------------------------------------------------------

// A namespace's uevent socket; those of namespaces owned by the initial
// user namespace are also on the list untagged events go out on.
struct uevent_sock {
  struct list_head list;
  struct sock *sk;
};

namespace {

LIST_HEAD(uevent_sock_list);

// The message: "action@devpath", a zero byte, then the variables, from
// port 0 with root's credentials to group 1.
struct skbuff *uevent_message_alloc(struct uevent_env *env, const char *action, const char *devpath) {
  size_t len = strlen(action) + strlen(devpath) + 2;
  struct skbuff *skb = alloc_skb((unsigned int)(len + (size_t)env->buflen), GFP_KERNEL);
  if (!skb) return nullptr;
  char *scratch = (char *)skb_put(skb, (unsigned int)len);
  sprintf(scratch, "%s@%s", action, devpath);
  skb_put_data(skb, env->buf, (unsigned int)env->buflen);
  struct netlink_cb *cb = netlink_cb_of(skb);
  memset(cb, 0, sizeof(*cb));
  cb->dst_group = 1;
  return skb;
}

// Full listener queues and absent listeners are not errors.
int uevent_send_result(int err) { return err == -ENOBUFS || err == -ESRCH ? 0 : err; }

// Every socket of the list that has listeners; the message is built once.
int uevent_broadcast_untagged(struct uevent_env *env, const char *action, const char *devpath) {
  struct skbuff *skb = nullptr;
  int retval = 0;
  struct uevent_sock *ue_sk;
  list_for_each_entry(ue_sk, &uevent_sock_list, list) {
    if (!netlink_has_listeners(ue_sk->sk, 1)) continue;
    if (!skb) {
      retval = -ENOMEM;
      skb = uevent_message_alloc(env, action, devpath);
      if (!skb) continue;
    }
    retval = uevent_send_result(netlink_broadcast(ue_sk->sk, skb_get(skb), 0, 1, GFP_KERNEL));
  }
  kfree_skb(skb);
  return retval;
}

// The namespace's own socket, with its owner's root as the sender.
int uevent_broadcast_tagged(struct sock *usk, struct uevent_env *env, const char *action, const char *devpath) {
  struct skbuff *skb = uevent_message_alloc(env, action, devpath);
  if (!skb) return -ENOMEM;
  struct net_namespace *net = sock_net(usk);
  if (net->user_ns != &init_user_ns) {
    struct netlink_cb *cb = netlink_cb_of(skb);
    net_ns_get_ownership(net, &cb->creds.uid, &cb->creds.gid);
  }
  return uevent_send_result(netlink_broadcast(usk, skb, 0, 1, GFP_KERNEL));
}

// The network namespace an event is tagged with, or null.
struct net_namespace *uevent_net_of(struct kobject *kobj) {
  const struct kobject_ns_type_ops *ops = kobj_ns_ops(kobj);
  if (!ops && kobj->kset) {
    struct kobject *ksobj = &kobj->kset->kobj;
    if (ksobj->parent) ops = kobj_ns_ops(ksobj->parent);
  }
  if (ops && ops->netlink_ns && ops->type == KOBJ_NS_TYPE_NET && kobj->kind->namespace_of)
    return (struct net_namespace *)kobj->kind->namespace_of(kobj);
  return nullptr;
}

// Called with the uevent socket mutex held.
int uevent_broadcast(struct kobject *kobj, struct uevent_env *env, const char *action, const char *devpath) {
  if (uevent_message_hook) {
    struct skbuff *skb = uevent_message_alloc(env, action, devpath);
    if (!skb) return -ENOMEM;
    uevent_message_hook((const char *)skb->data, skb->len);
    kfree_skb(skb);
  }
  struct net_namespace *net = uevent_net_of(kobj);
  if (net) return uevent_broadcast_tagged(net->uevent_sock->sk, env, action, devpath);
  return uevent_broadcast_untagged(env, action, devpath);
}

// A message user space sent to a uevent socket goes out on that socket
// with a sequence number of its own.
int uevent_forward(struct sock *usk, struct skbuff *skb, struct nlmsg_header *nlh,
                   struct netlink_extended_ack *extack) {
  // 2^64 - 1 has 20 digits.
  char buf[sizeof("SEQNUM=") + 21];
  int ret = snprintf(buf, sizeof(buf), "SEQNUM=%llu", ++uevent_seqnum);
  if (ret < 0 || (size_t)ret >= sizeof(buf)) return -ENOMEM;
  ret++;
  if (nlh->len + (u32)ret > UEVENT_BUFFER_SIZE) {
    nl_set_err_msg(extack, "uevent message too big");
    return -EINVAL;
  }
  struct skbuff *copy = skb_copy_expand(skb, 0, ret, GFP_KERNEL);
  if (!copy) return -ENOMEM;
  skb_trim(copy, nlh->len);
  skb_put_data(copy, buf, (unsigned int)ret);
  skb_pull(copy, NLMSG_HDRLEN);
  // Port 0 tells user space the message comes from the kernel.
  netlink_cb_of(copy)->port = 0;
  netlink_cb_of(copy)->dst_group = 1;
  return uevent_send_result(netlink_broadcast(usk, copy, 0, 1, GFP_KERNEL));
}

int uevent_net_rcv_msg(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  // The sender must administer the socket's namespace.
  struct net_namespace *net = sock_net(netlink_cb_of(skb)->sk);
  if (!netlink_ns_capable(skb, net->user_ns, CAP_SYS_ADMIN)) {
    nl_set_err_msg(extack, "missing CAP_SYS_ADMIN capability");
    return -EPERM;
  }
  mutex_lock(&uevent_sock_mutex);
  int ret = uevent_forward(net->uevent_sock->sk, skb, nlh, extack);
  mutex_unlock(&uevent_sock_mutex);
  return ret;
}

void uevent_net_rcv(struct skbuff *skb) { netlink_rcv_skb(skb, uevent_net_rcv_msg); }

int uevent_net_init(struct net_namespace *net) {
  auto *ue_sk = (struct uevent_sock *)kzalloc(sizeof(struct uevent_sock), GFP_KERNEL);
  if (!ue_sk) return -ENOMEM;
  struct netlink_kernel_config cfg = {};
  cfg.groups = 1;
  cfg.flags = NL_CFG_F_NONROOT_RECV;
  cfg.input = uevent_net_rcv;
  ue_sk->sk = netlink_kernel_create(net, NETLINK_KOBJECT_UEVENT, &cfg);
  if (!ue_sk->sk) {
    pr_err("kobject_uevent: unable to create netlink socket!\n");
    kfree(ue_sk);
    return -ENODEV;
  }
  net->uevent_sock = ue_sk;
  // Untagged events reach only namespaces of the initial user namespace.
  if (net->user_ns == &init_user_ns) {
    mutex_lock(&uevent_sock_mutex);
    list_add_tail(&ue_sk->list, &uevent_sock_list);
    mutex_unlock(&uevent_sock_mutex);
  }
  return 0;
}

void uevent_net_exit(struct net_namespace *net) {
  struct uevent_sock *ue_sk = net->uevent_sock;
  if (net->user_ns == &init_user_ns) {
    mutex_lock(&uevent_sock_mutex);
    list_del(&ue_sk->list);
    mutex_unlock(&uevent_sock_mutex);
  }
  netlink_kernel_release(ue_sk->sk);
  net->uevent_sock = nullptr;
  kfree(ue_sk);
}

struct pernet_ops_record uevent_net_ops = {
    .list = {},
    .init = uevent_net_init,
    .exit_early = nullptr,
    .exit = uevent_net_exit,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

int __init kobject_uevent_init(void) { return register_pernet_subsys(&uevent_net_ops); }

} // namespace

postcore_initcall(kobject_uevent_init);

int broadcast_uevent(struct skbuff *skb, u32 port, u32 group, gfp_t allocation) {
  int err = 0;
  mutex_lock(&uevent_sock_mutex);
  struct uevent_sock *ue_sk;
  list_for_each_entry(ue_sk, &uevent_sock_list, list) {
    struct skbuff *skb2 = skb_clone(skb, allocation);
    if (!skb2) break;
    err = netlink_broadcast(ue_sk->sk, skb2, port, group, allocation);
    if (err) break;
  }
  mutex_unlock(&uevent_sock_mutex);
  kfree_skb(skb);
  return err;
}

// Objects in a network namespace other than the first one get no helper:
// with namespace operations, the object's namespace must be the initial one.
static bool uevent_helper_allowed(struct kobject *kobj) {
  const struct kobject_ns_type_ops *ops = kobj_ns_ops(kobj);
  if (!ops) return true;
  const void *ns = kobj->kind->namespace_of ? kobj->kind->namespace_of(kobj) : nullptr;
  return ns == ops->initial();
}

// The helper's arguments: its path, copied into the record, and the
// subsystem, kept in the text buffer.
static int init_uevent_argv(struct uevent_env *env, const char *subsystem) {
  int room = (int)sizeof(env->buf) - env->buflen;
  int len = (int)strlcpy(&env->buf[env->buflen], subsystem, room);
  if (len >= room) {
    WARN(1, KERN_ERR "init_uevent_argv: buffer size of %d too small, needed %d\n", room, len);
    return -ENOMEM;
  }
  strscpy(env->helper_path, uevent_helper, sizeof(env->helper_path));
  env->argv[0] = env->helper_path;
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
  retval = uevent_broadcast(kobj, env, action_string, devpath);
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
