// devlink shared buffers: registration and the pool, port-pool threshold,
// traffic-class binding and occupancy commands, all passed to the driver
// after their indexes are checked against the registered counts.
#include "devl_internal.h"
#include "nolvo/export.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"

namespace {

// Keeps a list of registered buffers per devlink instance and answers netlink requests about them.
// A request handler finds the buffer from its attributes, checks pool, type and class indexes
// against the counts stored at registration, then tests that the driver has the operation. Set
// commands call the driver directly, while get commands go through a fill function that builds one
// message. The dumps share a walker that numbers entries consecutively over the instances it
// visits and stores the next number in cb->args[0], so a dump can continue in a later call.
// Registration, removal and the dump walk hold devlink->lock while they use the list.
struct devlink_sb *sb_get_by_index(struct devlink *devlink, u32 index) {
  struct devlink_sb *sb;
  list_for_each_entry(sb, &devlink->sb_list, list) {
    if (sb->index == index) return sb;
  }
  return nullptr;
}

// Ingress and egress pools share one index space of this size: with 2 and 2 the valid indexes are
// 0 to 3. Which direction a pool has is reported by the driver in its pool info, not derived from
// the index.
u16 sb_pool_count(const struct devlink_sb *sb) { return (u16)(sb->ingress_pools_count + sb->egress_pools_count); }

// Returns the buffer a request names, or null with the reason in *err. On success *err is left
// untouched, so callers set it to 0 first and read it just when the result is null.
struct devlink_sb *sb_from_attrs(struct devlink *devlink, struct nlattr **attrs, int *err) {
  if (!attrs[DEVLINK_ATTR_SB_INDEX]) {
    *err = -EINVAL;
    return nullptr;
  }
  struct devlink_sb *sb = sb_get_by_index(devlink, nla_get_u32(attrs[DEVLINK_ATTR_SB_INDEX]));
  // An absent attribute is a malformed request (-EINVAL), while a well-formed index that matches
  // no registered buffer is -ENODEV.
  if (!sb) *err = -ENODEV;
  return sb;
}

// Writes *pool_index on success alone, so a caller must return on an error before using its
// uninitialised variable.
int pool_index_get(const struct devlink_sb *sb, struct nlattr **attrs, u16 *pool_index) {
  if (!attrs[DEVLINK_ATTR_SB_POOL_INDEX]) return -EINVAL;
  u16 v = nla_get_u16(attrs[DEVLINK_ATTR_SB_POOL_INDEX]);
  // The bound is the sum of both directions: with 2 ingress and 2 egress pools, 3 passes and 4 is
  // refused.
  if (v >= sb_pool_count(sb)) return -EINVAL;
  *pool_index = v;
  return 0;
}

// Yields 0 or 1, the two values tc_index_get and the binding dump tell apart: 0 selects the
// ingress class count, 1 the egress one.
int pool_type_get(struct nlattr **attrs, u8 *pool_type) {
  if (!attrs[DEVLINK_ATTR_SB_POOL_TYPE]) return -EINVAL;
  u8 v = nla_get_u8(attrs[DEVLINK_ATTR_SB_POOL_TYPE]);
  if (v > 1) return -EINVAL;
  *pool_type = v;
  return 0;
}

// Needs a pool_type already accepted by pool_type_get, because the type decides which class count
// is the limit.
int tc_index_get(const struct devlink_sb *sb, struct nlattr **attrs, u8 pool_type, u16 *tc_index) {
  if (!attrs[DEVLINK_ATTR_SB_TC_INDEX]) return -EINVAL;
  u16 v = nla_get_u16(attrs[DEVLINK_ATTR_SB_TC_INDEX]);
  // Classes are numbered separately per direction, from 0. With one egress class, index 0 passes
  // and index 1 gives -EINVAL, whatever the ingress count is.
  if (v >= (pool_type ? sb->egress_tc_count : sb->ingress_tc_count)) return -EINVAL;
  *tc_index = v;
  return 0;
}

// ---- messages -------------------------------------------------------------------------------------------------------

int sb_fill(struct skbuff *msg, struct devlink *devlink, struct devlink_sb *sb, u32 portid, u32 seq, int flags) {
  void *hdr = devlink_hdr_put(msg, portid, seq, flags, DEVLINK_CMD_SB_NEW);
  // Without a header nothing has been started, so there is nothing to cancel here; the later
  // failure path has to cancel.
  if (!hdr) return -EMSGSIZE;
  if (devlink_nl_put_handle(msg, devlink) || nla_put_u32(msg, DEVLINK_ATTR_SB_INDEX, sb->index) ||
      nla_put_u32(msg, DEVLINK_ATTR_SB_SIZE, sb->size) ||
      nla_put_u16(msg, DEVLINK_ATTR_SB_INGRESS_POOL_COUNT, sb->ingress_pools_count) ||
      nla_put_u16(msg, DEVLINK_ATTR_SB_EGRESS_POOL_COUNT, sb->egress_pools_count) ||
      nla_put_u16(msg, DEVLINK_ATTR_SB_INGRESS_TC_COUNT, sb->ingress_tc_count) ||
      nla_put_u16(msg, DEVLINK_ATTR_SB_EGRESS_TC_COUNT, sb->egress_tc_count)) {
    // Removes the half-written entry. In a dump the message may already hold complete entries,
    // which must stay intact when this one does not fit.
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
  }
  genlmsg_end(msg, hdr);
  return 0;
}

// Asks the driver before opening the message header, so a driver error returns with msg unchanged
// and needs no cancel.
int pool_fill(struct skbuff *msg, struct devlink *devlink, struct devlink_sb *sb, u16 pool_index, u32 portid,
              u32 seq, int flags) {
  // Zeroed so that a field the driver does not set goes out as 0 and not as leftover stack
  // content.
  struct devlink_sb_pool_info info = {};
  int err = devlink->ops->sb_pool_get(devlink, sb->index, pool_index, &info);
  if (err) return err;
  void *hdr = devlink_hdr_put(msg, portid, seq, flags, DEVLINK_CMD_SB_POOL_NEW);
  if (!hdr) return -EMSGSIZE;
  if (devlink_nl_put_handle(msg, devlink) || nla_put_u32(msg, DEVLINK_ATTR_SB_INDEX, sb->index) ||
      nla_put_u16(msg, DEVLINK_ATTR_SB_POOL_INDEX, pool_index) ||
      nla_put_u8(msg, DEVLINK_ATTR_SB_POOL_TYPE, info.pool_type) ||
      nla_put_u32(msg, DEVLINK_ATTR_SB_POOL_SIZE, info.size) ||
      nla_put_u8(msg, DEVLINK_ATTR_SB_POOL_THRESHOLD_TYPE, info.threshold_type) ||
      nla_put_u32(msg, DEVLINK_ATTR_SB_POOL_CELL_SIZE, info.cell_size)) {
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
  }
  genlmsg_end(msg, hdr);
  return 0;
}

// Occupancy attributes: -EOPNOTSUPP from the driver leaves them out.
template <typename Get>
int occ_put(struct skbuff *msg, Get get) {
  // Both values are read only after get returned 0, so a driver callback that reports success has
  // to set both.
  u32 cur, max;
  int err = get(&cur, &max);
  if (err == -EOPNOTSUPP) return 0;
  if (err) return err;
  // The first attribute may already be in the message when the second does not fit. Nothing is
  // undone here; the caller cancels its whole entry on any error.
  if (nla_put_u32(msg, DEVLINK_ATTR_SB_OCC_CUR, cur) || nla_put_u32(msg, DEVLINK_ATTR_SB_OCC_MAX, max))
    return -EMSGSIZE;
  return 0;
}

// Builds one threshold entry for a port and pool, followed by the occupancy if the driver offers
// it. The threshold is fetched before the header exists, the occupancy after, so an occupancy
// error has to go through the cancel at the end.
int port_pool_fill(struct skbuff *msg, struct devlink *devlink, struct devlink_port *port, struct devlink_sb *sb,
                   u16 pool_index, u32 portid, u32 seq, int flags) {
  const struct devlink_ops *ops = devlink->ops;
  u32 threshold;
  int err = ops->sb_port_pool_get(port, sb->index, pool_index, &threshold);
  if (err) return err;
  void *hdr = devlink_hdr_put(msg, portid, seq, flags, DEVLINK_CMD_SB_PORT_POOL_NEW);
  if (!hdr) return -EMSGSIZE;
  // Preset for the jump below: a failed put yields no code of its own. If the occupancy step runs,
  // its result replaces this value.
  err = -EMSGSIZE;
  if (devlink_nl_put_handle(msg, devlink) || nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, port->index) ||
      nla_put_u32(msg, DEVLINK_ATTR_SB_INDEX, sb->index) || nla_put_u16(msg, DEVLINK_ATTR_SB_POOL_INDEX, pool_index) ||
      nla_put_u32(msg, DEVLINK_ATTR_SB_THRESHOLD, threshold))
    goto failure;
  // The occupancy callback is optional. A driver without it gets the same reply as one that
  // answers -EOPNOTSUPP: threshold present, occupancy attributes absent.
  if (ops->sb_occ_port_pool_get) {
    err = occ_put(msg, [&](u32 *cur, u32 *max) {
      return ops->sb_occ_port_pool_get(port, sb->index, pool_index, cur, max);
    });
    if (err) goto failure;
  }
  genlmsg_end(msg, hdr);
  return 0;
failure:
  genlmsg_cancel(msg, hdr);
  return err;
}

// Builds one binding entry. Port, buffer, class and type are the key passed in, while pool_index
// and threshold come from the driver. As in port_pool_fill, the binding is read before the header
// is opened and the occupancy afterwards.
int tc_bind_fill(struct skbuff *msg, struct devlink *devlink, struct devlink_port *port, struct devlink_sb *sb,
                 u16 tc_index, u8 pool_type, u32 portid, u32 seq, int flags) {
  const struct devlink_ops *ops = devlink->ops;
  u16 pool_index;
  u32 threshold;
  int err = ops->sb_tc_pool_bind_get(port, sb->index, tc_index, pool_type, &pool_index, &threshold);
  if (err) return err;
  void *hdr = devlink_hdr_put(msg, portid, seq, flags, DEVLINK_CMD_SB_TC_POOL_BIND_NEW);
  if (!hdr) return -EMSGSIZE;
  err = -EMSGSIZE;
  if (devlink_nl_put_handle(msg, devlink) || nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, port->index) ||
      nla_put_u32(msg, DEVLINK_ATTR_SB_INDEX, sb->index) || nla_put_u16(msg, DEVLINK_ATTR_SB_TC_INDEX, tc_index) ||
      nla_put_u8(msg, DEVLINK_ATTR_SB_POOL_TYPE, pool_type) ||
      nla_put_u16(msg, DEVLINK_ATTR_SB_POOL_INDEX, pool_index) ||
      nla_put_u32(msg, DEVLINK_ATTR_SB_THRESHOLD, threshold))
    goto failure;
  if (ops->sb_occ_tc_port_bind_get) {
    err = occ_put(msg, [&](u32 *cur, u32 *max) {
      return ops->sb_occ_tc_port_bind_get(port, sb->index, tc_index, pool_type, cur, max);
    });
    if (err) goto failure;
  }
  genlmsg_end(msg, hdr);
  return 0;
failure:
  genlmsg_cancel(msg, hdr);
  return err;
}

// Used to compute how many entries a buffer has in the per-port dumps. The result matches the
// dump's own walk because sb_dump holds devlink->lock across both.
u32 sb_port_count(struct devlink *devlink) {
  u32 n = 0;
  struct devlink_port *port;
  list_for_each_entry(port, &devlink->port_list, list) n++;
  return n;
}

// The dumps: each(devlink, sb, start, &idx) answers 0 to go on, -EMSGSIZE
// to pause, another error to end the dump; -EOPNOTSUPP ends one buffer.
// entries(devlink, sb) is the number of entries a buffer has in the dump.
template <typename Each, typename Entries>
int sb_dump(struct skbuff *msg, struct netlink_dump_cb *cb, bool (*has_op)(const struct devlink_ops *), Each each,
            Entries entries) {
  // start is the number of the first entry not yet sent. idx begins at 0 in each call and counts
  // again from the first instance, so entries keep their numbers as long as the lists do not
  // change between calls.
  int start = (int)cb->args[0], idx = 0, err = 0;
  struct devlink *devlink;
  // Lock order is devlink_mutex for the instance list first, then the lock of the instance being
  // visited.
  mutex_lock(&devlink_mutex);
  list_for_each_entry(devlink, &devlink_list, list) {
    if (!net_eq(devlink_net(devlink), sock_net(cb->skb->sk))) continue;
    // Instances skipped here or by the namespace test take no numbers. Both tests come out the
    // same in the next call, so the numbering stays aligned. A null has_op means the dump needs no
    // driver operation.
    if (has_op && !has_op(devlink->ops)) continue;
    mutex_lock(&devlink->lock);
    struct devlink_sb *sb;
    list_for_each_entry(sb, &devlink->sb_list, list) {
      // Remembered because each() may have advanced idx part of the way through the buffer before
      // the driver refused. Adding the full count to idx itself would then count those entries
      // twice.
      int first = idx;
      err = each(devlink, sb, start, &idx);
      if (err == -EOPNOTSUPP) {
        // The buffer's entries the driver passed over still count, so that
        // a later call numbers the next buffers' entries as this one did
        // (a resumed dump neither repeats nor loses any).
        idx = first + (int)entries(devlink, sb);
        err = 0;
        continue;
      }
      // Leaves the buffer loop with err still set, so that the instance lock is released before
      // the outer loop ends as well.
      if (err) break;
    }
    mutex_unlock(&devlink->lock);
    if (err) break;
  }
  mutex_unlock(&devlink_mutex);
  // At a pause idx is the number of the entry that did not fit, since dump_entry counts an entry
  // only once it is written. The next call therefore begins with that entry.
  cb->args[0] = idx;
  // A full message is a pause, not a failure, so it returns the length like a finished walk does.
  if (err && err != -EMSGSIZE) return err;
  return (int)msg->len;
}

// One entry of a dump: skips entries before the start.
template <typename Fill>
int dump_entry(int start, int *idx, Fill fill) {
  // An entry sent earlier is counted without calling fill, so the driver is not asked again. This
  // is why a buffer the driver refuses yields no -EOPNOTSUPP on a resumed call, and its entries
  // are counted here one by one.
  if (*idx < start) {
    (*idx)++;
    return 0;
  }
  int err = fill();
  if (err) return err;
  (*idx)++;
  return 0;
}

}  // namespace

// ---- driver calls ---------------------------------------------------------------------------------------------------

int devlink_sb_register(struct devlink *devlink, u32 sb_index, u32 size, u16 ingress_pools_count,
                        u16 egress_pools_count, u16 ingress_tc_count, u16 egress_tc_count) {
  int err = 0;
  // Held over both the lookup and the insertion, so two concurrent registrations of one index
  // cannot both find it free.
  mutex_lock(&devlink->lock);
  if (sb_get_by_index(devlink, sb_index)) {
    err = -EEXIST;
  } else {
    auto *sb = (struct devlink_sb *)kzalloc(sizeof(struct devlink_sb), GFP_KERNEL);
    if (!sb) {
      err = -ENOMEM;
    } else {
      sb->index = sb_index;
      sb->size = size;
      // These four counts are the limits that the request handlers and the dump loops use for pool
      // and class indexes.
      sb->ingress_pools_count = ingress_pools_count;
      sb->egress_pools_count = egress_pools_count;
      sb->ingress_tc_count = ingress_tc_count;
      sb->egress_tc_count = egress_tc_count;
      // Appending keeps registration order, which is also the order in which dumps number the
      // buffers.
      list_add_tail(&sb->list, &devlink->sb_list);
    }
  }
  mutex_unlock(&devlink->lock);
  return err;
}
EXPORT_SYMBOL(devlink_sb_register);

void devlink_sb_unregister(struct devlink *devlink, u32 sb_index) {
  mutex_lock(&devlink->lock);
  struct devlink_sb *sb = sb_get_by_index(devlink, sb_index);
  // Removing an index that is not registered is a driver error: it warns and leaves the list
  // unchanged.
  WARN_ON(!sb);
  if (sb) {
    list_del(&sb->list);
    kfree(sb);
  }
  mutex_unlock(&devlink->lock);
}
EXPORT_SYMBOL(devlink_sb_unregister);

// ---- commands -------------------------------------------------------------------------------------------------------

DEVLINK_DOIT(devlink_nl_cmd_sb_get_doit) {
  struct devlink *devlink = info_devlink(info);
  int err = 0;
  struct devlink_sb *sb = sb_from_attrs(devlink, info->attrs, &err);
  if (!sb) return err;
  return devlink_reply_fill(info, [&](struct skbuff *m) { return sb_fill(m, devlink, sb, info->port, info->seq, 0); });
}

DEVLINK_DUMPIT(devlink_nl_cmd_sb_get_dumpit) {
  // No operation is required, because the reply is built from the registered values alone. Buffers
  // of drivers without any pool callbacks are listed too, one entry each.
  return sb_dump(msg, cb, nullptr, [&](struct devlink *devlink, struct devlink_sb *sb, int start, int *idx) {
    int err = dump_entry(start, idx, [&] {
      return sb_fill(msg, devlink, sb, devlink_dump_port(cb), devlink_dump_seq(cb), NLM_F_MULTI);
    });
    // Every failure of this dump is a full message.
    return err ? -EMSGSIZE : 0;
  }, [](struct devlink *, struct devlink_sb *) { return 1u; });
}

DEVLINK_DOIT(devlink_nl_cmd_sb_pool_get_doit) {
  struct devlink *devlink = info_devlink(info);
  int err = 0;
  struct devlink_sb *sb = sb_from_attrs(devlink, info->attrs, &err);
  if (!sb) return err;
  u16 pool_index;
  err = pool_index_get(sb, info->attrs, &pool_index);
  if (err) return err;
  // Tested after the index checks, so an out-of-range pool is reported as -EINVAL even when the
  // driver lacks the operation.
  if (!devlink->ops->sb_pool_get) return -EOPNOTSUPP;
  return devlink_reply_fill(info,
               [&](struct skbuff *m) { return pool_fill(m, devlink, sb, pool_index, info->port, info->seq, 0); });
}

DEVLINK_DUMPIT(devlink_nl_cmd_sb_pool_get_dumpit) {
  return sb_dump(
      msg, cb, [](const struct devlink_ops *ops) { return ops->sb_pool_get != nullptr; },
      [&](struct devlink *devlink, struct devlink_sb *sb, int start, int *idx) {
        for (u16 i = 0; i < sb_pool_count(sb); i++) {
          int err = dump_entry(start, idx, [&] {
            return pool_fill(msg, devlink, sb, i, devlink_dump_port(cb), devlink_dump_seq(cb), NLM_F_MULTI);
          });
          // The error goes to sb_dump unchanged: -EMSGSIZE pauses at this pool, and -EOPNOTSUPP
          // passes over the rest of the buffer, counted as sb_pool_count entries.
          if (err) return err;
        }
        return 0;
      },
      [](struct devlink *, struct devlink_sb *sb) { return (u32)sb_pool_count(sb); });
}

DEVLINK_DOIT(devlink_nl_cmd_sb_pool_set_doit) {
  struct devlink *devlink = info_devlink(info);
  int err = 0;
  struct devlink_sb *sb = sb_from_attrs(devlink, info->attrs, &err);
  if (!sb) return err;
  u16 pool_index;
  err = pool_index_get(sb, info->attrs, &pool_index);
  if (err) return err;
  struct nlattr *tt = info->attrs[DEVLINK_ATTR_SB_POOL_THRESHOLD_TYPE];
  // Threshold types are 0 and 1; a missing type and a larger one get the same answer.
  if (!tt || nla_get_u8(tt) > 1) return -EINVAL;
  if (!info->attrs[DEVLINK_ATTR_SB_POOL_SIZE]) return -EINVAL;
  if (!devlink->ops->sb_pool_set) return -EOPNOTSUPP;
  return devlink->ops->sb_pool_set(devlink, sb->index, pool_index, nla_get_u32(info->attrs[DEVLINK_ATTR_SB_POOL_SIZE]),
                                   nla_get_u8(tt), info->extack);
}

DEVLINK_DOIT(devlink_nl_cmd_sb_port_pool_get_doit) {
  struct devlink *devlink = info_devlink(info);
  struct devlink_port *port = info_port(info);
  int err = 0;
  struct devlink_sb *sb = sb_from_attrs(devlink, info->attrs, &err);
  if (!sb) return err;
  u16 pool_index;
  err = pool_index_get(sb, info->attrs, &pool_index);
  if (err) return err;
  if (!devlink->ops->sb_port_pool_get) return -EOPNOTSUPP;
  return devlink_reply_fill(info, [&](struct skbuff *m) {
    return port_pool_fill(m, devlink, port, sb, pool_index, info->port, info->seq, 0);
  });
}

DEVLINK_DUMPIT(devlink_nl_cmd_sb_port_pool_get_dumpit) {
  return sb_dump(
      msg, cb, [](const struct devlink_ops *ops) { return ops->sb_port_pool_get != nullptr; },
      [&](struct devlink *devlink, struct devlink_sb *sb, int start, int *idx) {
        struct devlink_port *port;
        // Ports are the outer loop, so a port's pools are consecutive. With 2 ports and 4 pools,
        // pool 1 of the second port is entry 5 of the buffer's 8, counting from 0. The entries
        // callback must stay equal to this product.
        list_for_each_entry(port, &devlink->port_list, list) {
          for (u16 i = 0; i < sb_pool_count(sb); i++) {
            int err = dump_entry(start, idx, [&] {
              return port_pool_fill(msg, devlink, port, sb, i, devlink_dump_port(cb), devlink_dump_seq(cb),
                                    NLM_F_MULTI);
            });
            if (err) return err;
          }
        }
        return 0;
      },
      [](struct devlink *devlink, struct devlink_sb *sb) { return sb_port_count(devlink) * sb_pool_count(sb); });
}

DEVLINK_DOIT(devlink_nl_cmd_sb_port_pool_set_doit) {
  struct devlink *devlink = info_devlink(info);
  int err = 0;
  struct devlink_sb *sb = sb_from_attrs(devlink, info->attrs, &err);
  if (!sb) return err;
  u16 pool_index;
  err = pool_index_get(sb, info->attrs, &pool_index);
  if (err) return err;
  if (!info->attrs[DEVLINK_ATTR_SB_THRESHOLD]) return -EINVAL;
  if (!devlink->ops->sb_port_pool_set) return -EOPNOTSUPP;
  return devlink->ops->sb_port_pool_set(info_port(info), sb->index, pool_index,
                                        nla_get_u32(info->attrs[DEVLINK_ATTR_SB_THRESHOLD]), info->extack);
}

DEVLINK_DOIT(devlink_nl_cmd_sb_tc_pool_bind_get_doit) {
  struct devlink *devlink = info_devlink(info);
  struct devlink_port *port = info_port(info);
  int err = 0;
  struct devlink_sb *sb = sb_from_attrs(devlink, info->attrs, &err);
  if (!sb) return err;
  u8 pool_type;
  u16 tc_index;
  // The type has to be read first, since it picks the limit for the class index. If it fails,
  // tc_index_get is not run and pool_type is never used.
  err = pool_type_get(info->attrs, &pool_type);
  if (!err) err = tc_index_get(sb, info->attrs, pool_type, &tc_index);
  if (err) return err;
  if (!devlink->ops->sb_tc_pool_bind_get) return -EOPNOTSUPP;
  return devlink_reply_fill(info, [&](struct skbuff *m) {
    return tc_bind_fill(m, devlink, port, sb, tc_index, pool_type, info->port, info->seq, 0);
  });
}

DEVLINK_DUMPIT(devlink_nl_cmd_sb_tc_pool_bind_get_dumpit) {
  return sb_dump(
      msg, cb, [](const struct devlink_ops *ops) { return ops->sb_tc_pool_bind_get != nullptr; },
      [&](struct devlink *devlink, struct devlink_sb *sb, int start, int *idx) {
        struct devlink_port *port;
        list_for_each_entry(port, &devlink->port_list, list) {
          for (u8 type = 0; type <= 1; type++) {
            // Ingress classes come before egress classes for each port. With 8 of each, egress
            // class 0 of the first port is the buffer's entry 8, and each port takes 16 entries.
            u16 n = type ? sb->egress_tc_count : sb->ingress_tc_count;
            for (u16 tc = 0; tc < n; tc++) {
              int err = dump_entry(start, idx, [&] {
                return tc_bind_fill(msg, devlink, port, sb, tc, type, devlink_dump_port(cb), devlink_dump_seq(cb),
                                    NLM_F_MULTI);
              });
              if (err) return err;
            }
          }
        }
        return 0;
      },
      [](struct devlink *devlink, struct devlink_sb *sb) {
        // Must equal the number of dump_entry calls the loops above make for this buffer, or later
        // buffers would be numbered differently in resumed calls.
        return sb_port_count(devlink) * ((u32)sb->ingress_tc_count + sb->egress_tc_count);
      });
}

DEVLINK_DOIT(devlink_nl_cmd_sb_tc_pool_bind_set_doit) {
  struct devlink *devlink = info_devlink(info);
  int err = 0;
  struct devlink_sb *sb = sb_from_attrs(devlink, info->attrs, &err);
  if (!sb) return err;
  u8 pool_type;
  u16 tc_index, pool_index;
  err = pool_type_get(info->attrs, &pool_type);
  if (!err) err = tc_index_get(sb, info->attrs, pool_type, &tc_index);
  // The chain stops at the first failure, so err names the first bad attribute, and all three
  // indexes are set once it ends with 0.
  if (!err) err = pool_index_get(sb, info->attrs, &pool_index);
  if (err) return err;
  if (!info->attrs[DEVLINK_ATTR_SB_THRESHOLD]) return -EINVAL;
  if (!devlink->ops->sb_tc_pool_bind_set) return -EOPNOTSUPP;
  return devlink->ops->sb_tc_pool_bind_set(info_port(info), sb->index, tc_index, pool_type, pool_index,
                                           nla_get_u32(info->attrs[DEVLINK_ATTR_SB_THRESHOLD]), info->extack);
}

DEVLINK_DOIT(devlink_nl_cmd_sb_occ_snapshot_doit) {
  struct devlink *devlink = info_devlink(info);
  int err = 0;
  struct devlink_sb *sb = sb_from_attrs(devlink, info->attrs, &err);
  if (!sb) return err;
  if (!devlink->ops->sb_occ_snapshot) return -EOPNOTSUPP;
  // Works on the whole buffer, so no pool or port is needed; the driver's result becomes the
  // request's result.
  return devlink->ops->sb_occ_snapshot(devlink, sb->index);
}

DEVLINK_DOIT(devlink_nl_cmd_sb_occ_max_clear_doit) {
  struct devlink *devlink = info_devlink(info);
  int err = 0;
  struct devlink_sb *sb = sb_from_attrs(devlink, info->attrs, &err);
  if (!sb) return err;
  if (!devlink->ops->sb_occ_max_clear) return -EOPNOTSUPP;
  return devlink->ops->sb_occ_max_clear(devlink, sb->index);
}
