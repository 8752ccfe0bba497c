// devlink health reporters: error reports with automatic dumps and
// recovery held back for a grace period, and the reporter commands.
#include "devl_internal.h"
#include "nolvo/export.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"

namespace {

// Keeps the error reporters that drivers attach to a devlink instance or to one of its ports, and
// answers the commands that read and steer them. A driver's report marks the reporter as failed,
// notifies listeners, takes a dump if none is kept and runs the driver's recover callback, unless
// an open error or a recent recovery holds that back. Name lookups run under the lock of the list
// they search. Creation holds one reference until destroy, and commands borrow another while they
// work. Taking, sending and clearing a dump are serialised by dump_lock.
struct devlink_health_reporter *find_by_name(struct list_head *list, const char *name) {
  struct devlink_health_reporter *r;
  list_for_each_entry(r, list, list) {
    if (!strcmp(r->ops->name, name)) return r;
  }
  return nullptr;
}

// Builds a reporter and links it into the given list. The lock is held from the name check to the
// insertion, so two calls with the same name cannot both pass. Failure comes back as an ERR_PTR
// code, not null: -EEXIST for a taken name, -EINVAL for a grace period without a recover callback,
// -ENOMEM for a failed allocation.
struct devlink_health_reporter *reporter_create(struct list_head *list, struct mutex *lock, struct devlink *devlink,
                                                struct devlink_port *port,
                                                const struct devlink_health_reporter_ops *ops, u64 graceful_period,
                                                void *priv) {
  struct devlink_health_reporter *r = nullptr;
  mutex_lock(lock);
  if (find_by_name(list, ops->name)) {
    r = (struct devlink_health_reporter *)ERR_PTR(-EEXIST);
    goto unlock;
  }
  if (WARN_ON(graceful_period && !ops->recover)) {
    r = (struct devlink_health_reporter *)ERR_PTR(-EINVAL);
    goto unlock;
  }
  r = (struct devlink_health_reporter *)kzalloc(sizeof(struct devlink_health_reporter), GFP_KERNEL);
  if (!r) {
    r = (struct devlink_health_reporter *)ERR_PTR(-ENOMEM);
    goto unlock;
  }
  r->priv = priv;
  r->ops = ops;
  r->devlink = devlink;
  r->devlink_port = port;
  r->graceful_period = graceful_period;
  // Automatic recovery and dumping start switched on wherever the driver supplies the callback;
  // the set command can change them later.
  r->auto_recover = ops->recover != nullptr;
  r->auto_dump = ops->dump != nullptr;
  __mutex_init(&r->dump_lock, "&reporter->dump_lock", nullptr);
  refcount_set(&r->refcount, 1);
  list_add_tail(&r->list, list);
unlock:
  mutex_unlock(lock);
  return r;
}

// Gives back one reference. The last holder frees the dump and the reporter, and that may be a
// command still running when the driver called destroy.
void reporter_put(struct devlink_health_reporter *r) {
  if (!refcount_dec_and_test(&r->refcount)) return;
  devlink_fmsg_free(r->dump_fmsg);
  kfree(r);
}

// Writes one reporter message. Recovery settings and the automatic dump flag appear only where the
// matching callback exists, and dump times only while a dump is kept. If a put runs out of room,
// this message is cancelled as a whole, so reporters already written to the same buffer stay
// intact.
int devlink_nl_health_reporter_fill(struct skbuff *msg, struct devlink_health_reporter *r, u8 cmd, u32 portid,
                                    u32 seq, int flags) {
  void *hdr = devlink_hdr_put(msg, portid, seq, flags, cmd);
  if (!hdr) return -EMSGSIZE;
  if (devlink_nl_put_handle(msg, r->devlink)) goto genlmsg_cancel;
  if (r->devlink_port && nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, r->devlink_port->index)) goto genlmsg_cancel;
  {
    // The block ends attr's scope before the cancel label, because C++ forbids a goto that jumps
    // past an initialised variable into its scope.
    struct nlattr *attr = nla_nest_start_noflag(msg, DEVLINK_ATTR_HEALTH_REPORTER);
    if (!attr) goto genlmsg_cancel;
    if (nla_put_string(msg, DEVLINK_ATTR_HEALTH_REPORTER_NAME, r->ops->name) ||
        nla_put_u8(msg, DEVLINK_ATTR_HEALTH_REPORTER_STATE, r->health_state) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_HEALTH_REPORTER_ERR_COUNT, r->error_count, DEVLINK_ATTR_PAD) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_HEALTH_REPORTER_RECOVER_COUNT, r->recovery_count, DEVLINK_ATTR_PAD))
      goto genlmsg_cancel;
    if (r->ops->recover &&
        (nla_put_u64_64bit(msg, DEVLINK_ATTR_HEALTH_REPORTER_GRACEFUL_PERIOD, r->graceful_period, DEVLINK_ATTR_PAD) ||
         nla_put_u8(msg, DEVLINK_ATTR_HEALTH_REPORTER_AUTO_RECOVER, r->auto_recover)))
      goto genlmsg_cancel;
    if (r->dump_fmsg &&
        (nla_put_u64_64bit(msg, DEVLINK_ATTR_HEALTH_REPORTER_DUMP_TS, jiffies64_to_msecs(r->dump_ts),
                           DEVLINK_ATTR_PAD) ||
         nla_put_u64_64bit(msg, DEVLINK_ATTR_HEALTH_REPORTER_DUMP_TS_NS, r->dump_real_ts, DEVLINK_ATTR_PAD)))
      goto genlmsg_cancel;
    if (r->ops->dump && nla_put_u8(msg, DEVLINK_ATTR_HEALTH_REPORTER_AUTO_DUMP, r->auto_dump)) goto genlmsg_cancel;
    nla_nest_end(msg, attr);
  }
  genlmsg_end(msg, hdr);
  return 0;
genlmsg_cancel:
  genlmsg_cancel(msg, hdr);
  return -EMSGSIZE;
}

void devlink_recover_notify(struct devlink_health_reporter *r, u8 cmd) {
  devlink_notify_fill(r->devlink,
                      [&](struct skbuff *m) { return devlink_nl_health_reporter_fill(m, r, cmd, 0, 0, 0); });
}

// Shared by automatic recovery and the recover command. A healthy reporter returns 0 without
// calling the driver. If the callback fails, its code is returned and the state, counter and
// timestamp stay as they were.
int reporter_recover(struct devlink_health_reporter *r, void *priv_ctx, struct netlink_extended_ack *extack) {
  if (r->health_state == DEVLINK_HEALTH_REPORTER_STATE_HEALTHY) return 0;
  if (!r->ops->recover) return -EOPNOTSUPP;
  int err = r->ops->recover(r, priv_ctx, extack);
  if (err) return err;
  r->recovery_count++;
  r->last_recovery_ts = get_jiffies_64();
  r->health_state = DEVLINK_HEALTH_REPORTER_STATE_HEALTHY;
  devlink_recover_notify(r, DEVLINK_CMD_HEALTH_REPORTER_RECOVER);
  return 0;
}

// Caller holds dump_lock. The pointer must be reset, because a non-null dump_fmsg is what marks a
// dump as kept for dump_take and the fill code.
void dump_clear(struct devlink_health_reporter *r) {
  devlink_fmsg_free(r->dump_fmsg);
  r->dump_fmsg = nullptr;
}

// Under dump_lock.
int dump_take(struct devlink_health_reporter *r, void *priv_ctx, struct netlink_extended_ack *extack) {
  // The dump is built in a local fmsg and stored after the callback and both nest calls succeed,
  // so a failure part way leaves no half-written dump.
  if (!r->ops->dump) return -EOPNOTSUPP;
  // An older dump is kept until it is cleared, so a second error does not overwrite the first
  // one's evidence.
  if (r->dump_fmsg) return 0;
  struct devlink_fmsg *fmsg = devlink_fmsg_alloc();
  if (!fmsg) return -ENOMEM;
  int err = devlink_fmsg_obj_nest_start(fmsg);
  if (!err) err = r->ops->dump(r, fmsg, priv_ctx, extack);
  if (!err) err = devlink_fmsg_obj_nest_end(fmsg);
  if (err) {
    devlink_fmsg_free(fmsg);
    return err;
  }
  r->dump_fmsg = fmsg;
  // This stamp also identifies the dump: the dump-get command compares it between passes.
  r->dump_ts = get_jiffies_64();
  r->dump_real_ts = (u64)ktime_get_real();
  return 0;
}

}  // namespace

// ---- driver calls ---------------------------------------------------------------------------------------------

struct devlink_health_reporter *devlink_health_reporter_create(struct devlink *devlink,
                                                               const struct devlink_health_reporter_ops *ops,
                                                               u64 graceful_period, void *priv) {
  return reporter_create(&devlink->reporter_list, &devlink->reporters_lock, devlink, nullptr, ops, graceful_period,
                         priv);
}
EXPORT_SYMBOL(devlink_health_reporter_create);

struct devlink_health_reporter *devlink_port_health_reporter_create(struct devlink_port *port,
                                                                    const struct devlink_health_reporter_ops *ops,
                                                                    u64 graceful_period, void *priv) {
  return reporter_create(&port->reporter_list, &port->reporters_lock, port->devlink, port, ops, graceful_period,
                         priv);
}
EXPORT_SYMBOL(devlink_port_health_reporter_create);

// Unlinks first so that new commands cannot find the reporter, then drops the creation reference.
// A command already holding a reference keeps the memory until its own put.
void devlink_health_reporter_destroy(struct devlink_health_reporter *r) {
  struct mutex *lock = &r->devlink->reporters_lock;
  mutex_lock(lock);
  list_del(&r->list);
  mutex_unlock(lock);
  reporter_put(r);
}
EXPORT_SYMBOL(devlink_health_reporter_destroy);

// A port reporter is linked in the port's list, so it must be unlinked under the port's lock, not
// the instance's.
void devlink_port_health_reporter_destroy(struct devlink_health_reporter *r) {
  struct mutex *lock = &r->devlink_port->reporters_lock;
  mutex_lock(lock);
  list_del(&r->list);
  mutex_unlock(lock);
  reporter_put(r);
}
EXPORT_SYMBOL(devlink_port_health_reporter_destroy);

void *devlink_health_reporter_priv(struct devlink_health_reporter *r) { return r->priv; }
EXPORT_SYMBOL(devlink_health_reporter_priv);

// Books a recovery finished outside reporter_recover, which starts the grace period from now. The
// health state is left alone and no notification is sent.
void devlink_health_reporter_recovery_done(struct devlink_health_reporter *r) {
  r->recovery_count++;
  r->last_recovery_ts = get_jiffies_64();
}
EXPORT_SYMBOL(devlink_health_reporter_recovery_done);

void devlink_health_reporter_state_update(struct devlink_health_reporter *r, u8 state) {
  if (WARN_ON(state > DEVLINK_HEALTH_REPORTER_STATE_ERROR)) return;
  if (r->health_state == state) return;
  r->health_state = state;
  devlink_recover_notify(r, DEVLINK_CMD_HEALTH_REPORTER_RECOVER);
}
EXPORT_SYMBOL(devlink_health_reporter_state_update);

// Entry point for a driver that hit an error. Counting, the state change and the notification come
// before the hold-back check, so a report that ends in -ECANCELED is still visible to users. The
// dump comes before recovery, which may destroy what is worth dumping.
int devlink_health_report(struct devlink_health_reporter *r, const char *msg, void *priv_ctx) {
  WARN_ON(!msg);
  r->error_count++;
  u8 prev_state = r->health_state;
  r->health_state = DEVLINK_HEALTH_REPORTER_STATE_ERROR;
  devlink_recover_notify(r, DEVLINK_CMD_HEALTH_REPORTER_RECOVER);
  if (r->auto_recover) {
    // With the last recovery at jiffy 10000 and a period worth 500 jiffies, the threshold is
    // 10500: a report at 10200 is cancelled, one at 10600 may go on.
    unsigned long recover_ts_threshold =
        (unsigned long)r->last_recovery_ts + __msecs_to_jiffies((unsigned int)r->graceful_period);
    bool in_grace = r->last_recovery_ts && r->recovery_count && time_is_after_jiffies(recover_ts_threshold);
    // The state stays at error after a cancelled report, so later ones are cancelled too, even
    // past the grace period, until a recovery or state update makes the reporter healthy.
    if (prev_state != DEVLINK_HEALTH_REPORTER_STATE_HEALTHY || in_grace) return -ECANCELED;
  }
  if (r->auto_dump) {
    mutex_lock(&r->dump_lock);
    // The result is ignored, so a failed dump does not stop the recovery.
    dump_take(r, priv_ctx, nullptr);
    mutex_unlock(&r->dump_lock);
  }
  if (r->auto_recover) return reporter_recover(r, priv_ctx, nullptr);
  return 0;
}
EXPORT_SYMBOL(devlink_health_report);

// ---- commands -----------------------------------------------------------------------------------------------------

namespace {

// The reporter a request names, with a reference; null when none.
struct devlink_health_reporter *reporter_get_from_attrs(struct devlink *devlink, struct nlattr **attrs) {
  struct nlattr *a = attrs ? attrs[DEVLINK_ATTR_HEALTH_REPORTER_NAME] : nullptr;
  if (!a) return nullptr;
  const char *name = (const char *)nla_data(a);
  struct devlink_port *port = devlink_port_get_from_attrs(devlink, attrs);
  // A request that resolves to no port falls back to the instance's own reporters.
  struct list_head *list = IS_ERR(port) ? &devlink->reporter_list : &port->reporter_list;
  struct mutex *lock = IS_ERR(port) ? &devlink->reporters_lock : &port->reporters_lock;
  mutex_lock(lock);
  struct devlink_health_reporter *r = find_by_name(list, name);
  // Taken before the list lock is released; otherwise a destroy in between could free the
  // reporter.
  if (r) refcount_inc(&r->refcount);
  mutex_unlock(lock);
  return r;
}

struct devlink_health_reporter *reporter_get_from_info(struct genl_request_info *info) {
  return reporter_get_from_attrs(info_devlink(info), info->attrs);
}

}  // namespace

DEVLINK_DOIT(devlink_nl_cmd_health_reporter_get_doit) {
  struct devlink_health_reporter *r = reporter_get_from_info(info);
  if (!r) return -EINVAL;
  int err = devlink_reply_fill(info, [&](struct skbuff *m) {
    return devlink_nl_health_reporter_fill(m, r, DEVLINK_CMD_HEALTH_REPORTER_GET, info->port, info->seq, 0);
  });
  reporter_put(r);
  return err;
}

// Lists instance reporters first, then port reporters, with one running index across both loops,
// saved in cb->args[0]. With three instance and two port reporters, a start of 4 skips the three
// and the first port reporter and resumes at the last.
DEVLINK_DUMPIT(devlink_nl_cmd_health_reporter_get_dumpit) {
  int start = (int)cb->args[0], idx = 0;
  struct devlink *devlink;
  mutex_lock(&devlink_mutex);
  list_for_each_entry(devlink, &devlink_list, list) {
    if (!net_eq(devlink_net(devlink), sock_net(cb->skb->sk))) continue;
    mutex_lock(&devlink->reporters_lock);
    struct devlink_health_reporter *r;
    list_for_each_entry(r, &devlink->reporter_list, list) {
      if (idx < start) {
        idx++;
        continue;
      }
      // A reporter that did not fit is not counted, so the next pass begins with it.
      if (devlink_nl_health_reporter_fill(msg, r, DEVLINK_CMD_HEALTH_REPORTER_GET, devlink_dump_port(cb),
                                          devlink_dump_seq(cb), NLM_F_MULTI)) {
        mutex_unlock(&devlink->reporters_lock);
        goto out;
      }
      idx++;
    }
    mutex_unlock(&devlink->reporters_lock);
  }
  list_for_each_entry(devlink, &devlink_list, list) {
    if (!net_eq(devlink_net(devlink), sock_net(cb->skb->sk))) continue;
    mutex_lock(&devlink->lock);
    struct devlink_port *port;
    list_for_each_entry(port, &devlink->port_list, list) {
      mutex_lock(&port->reporters_lock);
      struct devlink_health_reporter *r;
      list_for_each_entry(r, &port->reporter_list, list) {
        if (idx < start) {
          idx++;
          continue;
        }
        if (devlink_nl_health_reporter_fill(msg, r, DEVLINK_CMD_HEALTH_REPORTER_GET, devlink_dump_port(cb),
                                            devlink_dump_seq(cb), NLM_F_MULTI)) {
          mutex_unlock(&port->reporters_lock);
          mutex_unlock(&devlink->lock);
          goto out;
        }
        idx++;
      }
      mutex_unlock(&port->reporters_lock);
    }
    mutex_unlock(&devlink->lock);
  }
out:
  mutex_unlock(&devlink_mutex);
  cb->args[0] = idx;
  return (int)msg->len;
}

// Support is checked for the whole request before the first write, so a request refused with
// -EOPNOTSUPP changes none of the settings. Absent attributes leave their setting alone.
DEVLINK_DOIT(devlink_nl_cmd_health_reporter_set_doit) {
  struct devlink_health_reporter *r = reporter_get_from_info(info);
  if (!r) return -EINVAL;
  int err = 0;
  struct nlattr **a = info->attrs;
  if (!r->ops->recover &&
      (a[DEVLINK_ATTR_HEALTH_REPORTER_GRACEFUL_PERIOD] || a[DEVLINK_ATTR_HEALTH_REPORTER_AUTO_RECOVER])) {
    err = -EOPNOTSUPP;
    goto out;
  }
  if (!r->ops->dump && a[DEVLINK_ATTR_HEALTH_REPORTER_AUTO_DUMP]) {
    err = -EOPNOTSUPP;
    goto out;
  }
  if (a[DEVLINK_ATTR_HEALTH_REPORTER_GRACEFUL_PERIOD])
    r->graceful_period = nla_get_u64(a[DEVLINK_ATTR_HEALTH_REPORTER_GRACEFUL_PERIOD]);
  if (a[DEVLINK_ATTR_HEALTH_REPORTER_AUTO_RECOVER])
    r->auto_recover = nla_get_u8(a[DEVLINK_ATTR_HEALTH_REPORTER_AUTO_RECOVER]) != 0;
  if (a[DEVLINK_ATTR_HEALTH_REPORTER_AUTO_DUMP])
    r->auto_dump = nla_get_u8(a[DEVLINK_ATTR_HEALTH_REPORTER_AUTO_DUMP]) != 0;
out:
  reporter_put(r);
  return err;
}

DEVLINK_DOIT(devlink_nl_cmd_health_reporter_recover_doit) {
  struct devlink_health_reporter *r = reporter_get_from_info(info);
  if (!r) return -EINVAL;
  int err = reporter_recover(r, nullptr, info->extack);
  reporter_put(r);
  return err;
}

// Sends the driver's present diagnosis at once. Unlike a dump, the fmsg is not stored in the
// reporter and is freed whether or not the send worked.
DEVLINK_DOIT(devlink_nl_cmd_health_reporter_diagnose_doit) {
  struct devlink_health_reporter *r = reporter_get_from_info(info);
  if (!r) return -EINVAL;
  int err = -EOPNOTSUPP;
  struct devlink_fmsg *fmsg = nullptr;
  if (!r->ops->diagnose) goto out;
  fmsg = devlink_fmsg_alloc();
  err = -ENOMEM;
  if (!fmsg) goto out;
  err = devlink_fmsg_obj_nest_start(fmsg);
  if (!err) err = r->ops->diagnose(r, fmsg, info->extack);
  if (!err) err = devlink_fmsg_obj_nest_end(fmsg);
  if (!err) err = devlink_fmsg_snd(fmsg, info, DEVLINK_CMD_HEALTH_REPORTER_DIAGNOSE, 0);
  devlink_fmsg_free(fmsg);
out:
  reporter_put(r);
  return err;
}

// Sends the kept dump over several passes, taking one on the first pass if needed. The reporter is
// looked up afresh on each pass, as no reference is held between them. Dump requests bypass the
// pre-request hook, hence the length check and devlink_mutex here.
DEVLINK_DUMPIT(devlink_nl_cmd_health_reporter_dump_get_dumpit) {
  struct nlattr **attrs = devlink_dump_attrs(cb);
  if (!attrs) return -EINVAL;
  int err = devlink_attrs_check_len(attrs, cb->extack);
  if (err) return err;
  mutex_lock(&devlink_mutex);
  struct devlink *devlink = devlink_get_from_attrs(sock_net(cb->skb->sk), attrs);
  struct devlink_health_reporter *r = IS_ERR(devlink) ? nullptr : reporter_get_from_attrs(devlink, attrs);
  mutex_unlock(&devlink_mutex);
  if (!r) return -EINVAL;
  if (!r->ops->dump) {
    reporter_put(r);
    return -EOPNOTSUPP;
  }
  mutex_lock(&r->dump_lock);
  if (!cb->args[0]) {
    err = dump_take(r, nullptr, cb->extack);
    if (err) goto unlock;
    cb->args[1] = (long)r->dump_ts;
  }
  // dump_lock is free between passes, so the dump may be cleared or replaced. If the first pass
  // saved 5000 and a new dump was taken at 5300, the stamps differ and the reader gets -EAGAIN
  // instead of parts of two dumps.
  if (!r->dump_fmsg || (long)r->dump_ts != cb->args[1]) {
    nl_set_err_msg(cb->extack, "devlink: Dump trampled, please retry");
    err = -EAGAIN;
    goto unlock;
  }
  err = devlink_fmsg_dumpit(r->dump_fmsg, msg, cb, DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET);
unlock:
  mutex_unlock(&r->dump_lock);
  reporter_put(r);
  return err;
}

DEVLINK_DOIT(devlink_nl_cmd_health_reporter_dump_clear_doit) {
  struct devlink_health_reporter *r = reporter_get_from_info(info);
  if (!r) return -EINVAL;
  int err = 0;
  if (!r->ops->dump) {
    err = -EOPNOTSUPP;
  } else {
    mutex_lock(&r->dump_lock);
    dump_clear(r);
    mutex_unlock(&r->dump_lock);
  }
  reporter_put(r);
  return err;
}

DEVLINK_DOIT(devlink_nl_cmd_health_reporter_test_doit) {
  struct devlink_health_reporter *r = reporter_get_from_info(info);
  if (!r) return -EINVAL;
  int err = r->ops->test ? r->ops->test(r, info->extack) : -EOPNOTSUPP;
  reporter_put(r);
  return err;
}
