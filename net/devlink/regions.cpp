// devlink regions and snapshots: the per-instance snapshot-id table, region
// and snapshot life cycles, and the region commands with the chunked read.
#include "devl_internal.h"
#include "nolvo/export.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/xarray.h"

namespace {

// Largest amount of data in one chunk of a region read. A range of 600 bytes is sent as chunks of
// 256, 256 and 88 bytes.
constexpr u64 DEVLINK_REGION_READ_CHUNK_SIZE = 256;

// ---- the snapshot-id table ----
//
// An allocating array from id to use count, each count n held as the value
// entry 2n+1; an id is free for allocation when it has no entry.

// The id's use count, or -1 when the id is not in the table.
long snapshot_id_count(struct devlink *devlink, u32 id) {
  void *e = xa_load(&devlink->snapshot_ids, id);
  return e && xa_is_value(e) ? (long)xa_to_value(e) : -1;
}

// Enters id with count uses: 0, -EBUSY when it is already there, or -ENOMEM.
int snapshot_id_insert(struct devlink *devlink, u32 id, u32 count) {
  return xa_insert(&devlink->snapshot_ids, id, xa_mk_value(count), GFP_KERNEL);
}

// The id must already be in the table, entered by an allocation or an insert; an unknown id warns
// and fails. Storing the new count can fail too, so callers have to check the result.
int snapshot_id_increment(struct devlink *devlink, u32 id) {
  long count = snapshot_id_count(devlink, id);
  if (WARN_ON(count < 0)) return -EINVAL;
  return xa_err(xa_store(&devlink->snapshot_ids, id, xa_mk_value((unsigned long)count + 1), GFP_KERNEL));
}

// Gives back one use. An id taken with one use and then used by snapshots in two regions stands at
// 3; giving back the first use leaves 2, and deleting both snapshots removes the entry.
void snapshot_id_decrement(struct devlink *devlink, u32 id) {
  long count = snapshot_id_count(devlink, id);
  if (WARN_ON(count < 0)) return;
  // A count of 0 is erased as well as a count of 1. The region-new command enters a requested id
  // with 0 uses and relies on this to drop it when the capture fails.
  if (count > 1)
    xa_store(&devlink->snapshot_ids, id, xa_mk_value((unsigned long)count - 1), GFP_KERNEL);
  else
    xa_erase(&devlink->snapshot_ids, id);
}

// The smallest free id, entered with one use: 0, -EBUSY when none is free,
// or -ENOMEM.
int snapshot_id_alloc(struct devlink *devlink, u32 *id) {
  return xa_alloc(&devlink->snapshot_ids, id, xa_mk_value(1), xa_limit_32b, GFP_KERNEL);
}

// Region names are unique within one list, since region_create refuses a second; the instance and
// its ports have separate lists.
struct devlink_region *region_find(struct list_head *list, const char *name) {
  struct devlink_region *r;
  list_for_each_entry(r, list, list) {
    if (!strcmp(r->ops->name, name)) return r;
  }
  return nullptr;
}

// Looks in one region only. The same id may belong to snapshots of several regions, which is how
// they are marked as taken together.
struct devlink_snapshot *snapshot_find(struct devlink_region *region, u32 id) {
  struct devlink_snapshot *s;
  list_for_each_entry(s, &region->snapshot_list, list) {
    if (s->id == id) return s;
  }
  return nullptr;
}

int region_notify_fill(struct skbuff *msg, struct devlink_region *region, struct devlink_snapshot *snapshot, u8 cmd,
                       u32 portid, u32 seq, int flags) {
  void *hdr = devlink_hdr_put(msg, portid, seq, flags, cmd);
  if (!hdr) return -EMSGSIZE;
  if (devlink_nl_put_handle(msg, region->devlink) ||
      (region->port && nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, region->port->index)) ||
      nla_put_string(msg, DEVLINK_ATTR_REGION_NAME, region->ops->name))
    goto failure;
  // With a snapshot the message carries its id, without one the region's size. Receivers can tell
  // a snapshot event from a region event by this, as both use the same commands.
  if (snapshot) {
    if (nla_put_u32(msg, DEVLINK_ATTR_REGION_SNAPSHOT_ID, snapshot->id)) goto failure;
  } else if (nla_put_u64_64bit(msg, DEVLINK_ATTR_REGION_SIZE, region->size, DEVLINK_ATTR_PAD)) {
    goto failure;
  }
  genlmsg_end(msg, hdr);
  return 0;
failure:
  genlmsg_cancel(msg, hdr);
  return -EMSGSIZE;
}

void region_notify(struct devlink_region *region, struct devlink_snapshot *snapshot, u8 cmd) {
  devlink_notify_fill(region->devlink,
                      [&](struct skbuff *m) { return region_notify_fill(m, region, snapshot, cmd, 0, 0, 0); });
}

// Under the instance mutex; the id must be in the table.
int snapshot_create(struct devlink_region *region, u8 *data, u32 id) {
  struct devlink *devlink = region->devlink;
  if (region->cur_snapshots == region->max_snapshots) return -ENOSPC;
  if (snapshot_find(region, id)) return -EEXIST;
  auto *s = (struct devlink_snapshot *)kzalloc(sizeof(struct devlink_snapshot), GFP_KERNEL);
  if (!s) return -ENOMEM;
  // Done before the snapshot is linked, so a failure here needs nothing undone but the allocation.
  int err = snapshot_id_increment(devlink, id);
  if (err) {
    kfree(s);
    return err;
  }
  s->id = id;
  s->region = region;
  s->data = data;
  list_add_tail(&s->list, &region->snapshot_list);
  region->cur_snapshots++;
  region_notify(region, s, DEVLINK_CMD_REGION_NEW);
  return 0;
}

// Releases everything a snapshot holds: its place in the region, its data through the region's
// destructor, and its use of the id. s is gone afterwards.
void snapshot_del(struct devlink_region *region, struct devlink_snapshot *s) {
  struct devlink *devlink = region->devlink;
  // Sent first, because the message reads the id from the snapshot that is freed below.
  region_notify(region, s, DEVLINK_CMD_REGION_DEL);
  list_del(&s->list);
  region->cur_snapshots--;
  region->ops->destructor(s->data);
  snapshot_id_decrement(devlink, s->id);
  kfree(s);
}

// Returns an ERR_PTR on failure, never null, so callers need IS_ERR. port is null for a region of
// the instance itself. The region keeps the pointer to ops, which must stay in place for as long
// as the region exists.
struct devlink_region *region_create(struct devlink *devlink, struct devlink_port *port, struct list_head *list,
                                     const struct devlink_region_ops *ops, u32 max_snapshots, u64 size) {
  if (WARN_ON(!ops) || WARN_ON(!ops->destructor)) return (struct devlink_region *)ERR_PTR(-EINVAL);
  mutex_lock(&devlink->lock);
  struct devlink_region *region;
  if (region_find(list, ops->name)) {
    region = (struct devlink_region *)ERR_PTR(-EEXIST);
    goto unlock;
  }
  region = (struct devlink_region *)kzalloc(sizeof(struct devlink_region), GFP_KERNEL);
  if (!region) {
    region = (struct devlink_region *)ERR_PTR(-ENOMEM);
    goto unlock;
  }
  region->devlink = devlink;
  region->port = port;
  region->ops = ops;
  region->max_snapshots = max_snapshots;
  region->size = size;
  INIT_LIST_HEAD(&region->snapshot_list);
  list_add_tail(&region->list, list);
  // The region is completely filled in and linked by now, since the message reads its name, size
  // and port.
  region_notify(region, nullptr, DEVLINK_CMD_REGION_NEW);
unlock:
  mutex_unlock(&devlink->lock);
  return region;
}

}  // namespace

// ---- driver calls ---------------------------------------------------------------------------------------------

struct devlink_region *devlink_region_create(struct devlink *devlink, const struct devlink_region_ops *ops,
                                             u32 region_max_snapshots, u64 region_size) {
  return region_create(devlink, nullptr, &devlink->region_list, ops, region_max_snapshots, region_size);
}
EXPORT_SYMBOL(devlink_region_create);

struct devlink_region *devlink_port_region_create(struct devlink_port *port, const struct devlink_region_ops *ops,
                                                  u32 region_max_snapshots, u64 region_size) {
  return region_create(port->devlink, port, &port->region_list, ops, region_max_snapshots, region_size);
}
EXPORT_SYMBOL(devlink_port_region_create);

void devlink_region_destroy(struct devlink_region *region) {
  struct devlink *devlink = region->devlink;
  mutex_lock(&devlink->lock);
  struct devlink_snapshot *s, *tmp;
  // The safe form of the loop is needed because snapshot_del frees the entry the loop stands on.
  list_for_each_entry_safe(s, tmp, &region->snapshot_list, list) snapshot_del(region, s);
  list_del(&region->list);
  region_notify(region, nullptr, DEVLINK_CMD_REGION_DEL);
  mutex_unlock(&devlink->lock);
  // Freed last: the delete notification still reads the region after it has left the list.
  kfree(region);
}
EXPORT_SYMBOL(devlink_region_destroy);

// The id comes back with one use held by the caller. Pair it with devlink_region_snapshot_id_put
// once the snapshots are created; each of them holds a use of its own, so the id lives on until
// the last is deleted.
int devlink_region_snapshot_id_get(struct devlink *devlink, u32 *id) {
  mutex_lock(&devlink->lock);
  int err = snapshot_id_alloc(devlink, id);
  mutex_unlock(&devlink->lock);
  return err;
}
EXPORT_SYMBOL(devlink_region_snapshot_id_get);

void devlink_region_snapshot_id_put(struct devlink *devlink, u32 id) {
  mutex_lock(&devlink->lock);
  snapshot_id_decrement(devlink, id);
  mutex_unlock(&devlink->lock);
}
EXPORT_SYMBOL(devlink_region_snapshot_id_put);

// snapshot_id has to be in the table already, for example from devlink_region_snapshot_id_get. If
// this fails, data is still the caller's to free.
int devlink_region_snapshot_create(struct devlink_region *region, u8 *data, u32 snapshot_id) {
  struct devlink *devlink = region->devlink;
  mutex_lock(&devlink->lock);
  int err = snapshot_create(region, data, snapshot_id);
  mutex_unlock(&devlink->lock);
  return err;
}
EXPORT_SYMBOL(devlink_region_snapshot_create);

// ---- commands ------------------------------------------------------------------------------------------------------

namespace {

// The region a request names: -EINVAL without a name or for an unknown
// one, -ENODEV for an unknown port.
struct devlink_region *region_from_attrs(struct devlink *devlink, struct nlattr **attrs, struct devlink_port **portp) {
  struct devlink_port *port = nullptr;
  if (attrs[DEVLINK_ATTR_PORT_INDEX]) {
    port = devlink_port_get_by_index(devlink, nla_get_u32(attrs[DEVLINK_ATTR_PORT_INDEX]));
    if (!port) return (struct devlink_region *)ERR_PTR(-ENODEV);
  }
  // Written before the name is looked at, so the caller gets the port even when the region turns
  // out to be unknown. It is null when the request names no port.
  if (portp) *portp = port;
  if (!attrs[DEVLINK_ATTR_REGION_NAME]) return (struct devlink_region *)ERR_PTR(-EINVAL);
  const char *name = (const char *)nla_data(attrs[DEVLINK_ATTR_REGION_NAME]);
  // With a port index only that port's list is searched, with no fallback to the instance's
  // regions.
  struct devlink_region *region = region_find(port ? &port->region_list : &devlink->region_list, name);
  return region ? region : (struct devlink_region *)ERR_PTR(-EINVAL);
}

// Describes a region with its size and the ids of all its snapshots, in one message that is either
// complete or cancelled.
int region_fill(struct skbuff *msg, struct devlink *devlink, struct devlink_region *region, u8 cmd, u32 portid,
                u32 seq, int flags) {
  void *hdr = devlink_hdr_put(msg, portid, seq, flags, cmd);
  if (!hdr) return -EMSGSIZE;
  int err = -EMSGSIZE;
  if (devlink_nl_put_handle(msg, devlink) ||
      (region->port && nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, region->port->index)) ||
      nla_put_string(msg, DEVLINK_ATTR_REGION_NAME, region->ops->name) ||
      nla_put_u64_64bit(msg, DEVLINK_ATTR_REGION_SIZE, region->size, DEVLINK_ATTR_PAD))
    goto failure;
  {
    // Scoped by the inner block so that the goto above does not jump past an initialised variable,
    // which C++ forbids.
    struct nlattr *snapshots = nla_nest_start_noflag(msg, DEVLINK_ATTR_REGION_SNAPSHOTS);
    if (!snapshots) goto failure;
    struct devlink_snapshot *s;
    list_for_each_entry(s, &region->snapshot_list, list) {
      struct nlattr *snap = nla_nest_start_noflag(msg, DEVLINK_ATTR_REGION_SNAPSHOT);
      if (!snap) {
        err = -EINVAL;
        goto failure;
      }
      if (nla_put_u32(msg, DEVLINK_ATTR_REGION_SNAPSHOT_ID, s->id)) goto failure;
      nla_nest_end(msg, snap);
    }
    nla_nest_end(msg, snapshots);
  }
  genlmsg_end(msg, hdr);
  return 0;
failure:
  genlmsg_cancel(msg, hdr);
  return err;
}

}  // namespace

DEVLINK_DOIT(devlink_nl_cmd_region_get_doit) {
  struct devlink *devlink = info_devlink(info);
  // Tested ahead of the lookup, so a request without a name gets -EINVAL even if its port index is
  // unknown too.
  if (!info->attrs[DEVLINK_ATTR_REGION_NAME]) return -EINVAL;
  struct devlink_region *region = region_from_attrs(devlink, info->attrs, nullptr);
  if (IS_ERR(region)) return (int)PTR_ERR(region);
  return devlink_reply_fill(info, [&](struct skbuff *m) {
    return region_fill(m, devlink, region, DEVLINK_CMD_REGION_GET, info->port, info->seq, 0);
  });
}

// Numbers the regions in a fixed walk: for each instance its own regions, then those of its ports.
// cb->args[0] keeps the number of the first region not yet sent, and a later call skips up to it.
DEVLINK_DUMPIT(devlink_nl_cmd_region_get_dumpit) {
  int start = (int)cb->args[0], idx = 0;
  struct devlink *devlink;
  mutex_lock(&devlink_mutex);
  list_for_each_entry(devlink, &devlink_list, list) {
    if (!net_eq(devlink_net(devlink), sock_net(cb->skb->sk))) continue;
    mutex_lock(&devlink->lock);
    struct devlink_region *region;
    list_for_each_entry(region, &devlink->region_list, list) {
      // Regions below start are counted without being written. When one does not fit, idx is not
      // advanced, so the next call begins with that region.
      if (idx >= start && region_fill(msg, devlink, region, DEVLINK_CMD_REGION_GET, devlink_dump_port(cb),
                                      devlink_dump_seq(cb), NLM_F_MULTI)) {
        mutex_unlock(&devlink->lock);
        goto out;
      }
      idx++;
    }
    struct devlink_port *port;
    list_for_each_entry(port, &devlink->port_list, list) {
      list_for_each_entry(region, &port->region_list, list) {
        if (idx >= start && region_fill(msg, devlink, region, DEVLINK_CMD_REGION_GET, devlink_dump_port(cb),
                                        devlink_dump_seq(cb), NLM_F_MULTI)) {
          mutex_unlock(&devlink->lock);
          goto out;
        }
        idx++;
      }
    }
    mutex_unlock(&devlink->lock);
  }
out:
  mutex_unlock(&devlink_mutex);
  cb->args[0] = idx;
  return (int)msg->len;
}

DEVLINK_DOIT(devlink_nl_cmd_region_del) {
  struct devlink *devlink = info_devlink(info);
  if (!info->attrs[DEVLINK_ATTR_REGION_NAME] || !info->attrs[DEVLINK_ATTR_REGION_SNAPSHOT_ID]) return -EINVAL;
  struct devlink_region *region = region_from_attrs(devlink, info->attrs, nullptr);
  if (IS_ERR(region)) return (int)PTR_ERR(region);
  struct devlink_snapshot *s = snapshot_find(region, nla_get_u32(info->attrs[DEVLINK_ATTR_REGION_SNAPSHOT_ID]));
  if (!s) return -EINVAL;
  snapshot_del(region, s);
  return 0;
}

// Takes a snapshot on request. An id is reserved first, then the driver captures the data, then
// the snapshot is created; a failure undoes the steps in reverse. A caller that gave no id gets a
// reply telling which one was chosen.
DEVLINK_DOIT(devlink_nl_cmd_region_new) {
  struct devlink *devlink = info_devlink(info);
  struct netlink_extended_ack *extack = info->extack;
  if (!info->attrs[DEVLINK_ATTR_REGION_NAME]) {
    nl_set_err_msg(extack, "devlink: No region name provided");
    return -EINVAL;
  }
  struct devlink_port *port = nullptr;
  struct devlink_region *region = region_from_attrs(devlink, info->attrs, &port);
  if (PTR_ERR(region) == -ENODEV) return -ENODEV;
  if (IS_ERR(region)) {
    nl_set_err_msg(extack, "devlink: The requested region does not exist");
    return -EINVAL;
  }
  if (!region->ops->snapshot) {
    nl_set_err_msg(extack, "devlink: The requested region does not support taking an immediate snapshot");
    return -EOPNOTSUPP;
  }
  // snapshot_create tests this again, but checking here saves the driver a capture that would be
  // thrown away.
  if (region->cur_snapshots == region->max_snapshots) {
    nl_set_err_msg(extack, "devlink: The region has reached the maximum number of stored snapshots");
    return -ENOSPC;
  }
  u32 snapshot_id;
  int err;
  struct nlattr *snapshot_id_attr = info->attrs[DEVLINK_ATTR_REGION_SNAPSHOT_ID];
  if (snapshot_id_attr) {
    snapshot_id = nla_get_u32(snapshot_id_attr);
    if (snapshot_find(region, snapshot_id)) {
      nl_set_err_msg(extack, "devlink: The requested snapshot id is already in use");
      return -EEXIST;
    }
    // The id may be in use by another region or held by the driver. snapshot_id_insert would
    // answer that with -EBUSY; this makes it -EEXIST.
    if (snapshot_id_count(devlink, snapshot_id) >= 0) return -EEXIST;
    // Entered with 0 uses because snapshot_create adds the snapshot's own, which brings the count
    // to 1.
    err = snapshot_id_insert(devlink, snapshot_id, 0);
    if (err) return err;
  } else {
    err = snapshot_id_alloc(devlink, &snapshot_id);
    if (err) {
      nl_set_err_msg(extack, "devlink: Failed to allocate a new snapshot id");
      return err;
    }
  }
  u8 *data = nullptr;
  // The snapshot callback gets the port for a port region and the instance otherwise, so a driver
  // must know which of the two its ops were registered for.
  void *owner = port ? (void *)port : (void *)devlink;
  err = region->ops->snapshot(owner, region->ops, extack, &data);
  if (err) goto err_snapshot_capture;
  err = snapshot_create(region, data, snapshot_id);
  if (err) goto err_snapshot_create;
  if (!snapshot_id_attr) {
    // The snapshot now holds the only use of the new id.
    snapshot_id_decrement(devlink, snapshot_id);
    // Found again by id, since snapshot_create returns only a status. It was linked just above, so
    // the lookup succeeds.
    struct devlink_snapshot *s = snapshot_find(region, snapshot_id);
    struct skbuff *msg = devlink_reply_new();
    if (!msg) {
      err = -ENOMEM;
      // If the chosen id cannot be reported, the snapshot is deleted again, as the requester would
      // not know how to name it.
      snapshot_del(region, s);
      return err;
    }
    err = region_notify_fill(msg, region, s, DEVLINK_CMD_REGION_NEW, info->port, info->seq, 0);
    if (err) {
      nlmsg_free(msg);
      snapshot_del(region, s);
      return err;
    }
    err = devlink_reply_send(msg, info);
    if (err) snapshot_del(region, s);
    return err;
  }
  return 0;
err_snapshot_create:
  // The data was captured but no snapshot took it over, so it is released here before falling
  // through to give back the id.
  region->ops->destructor(data);
err_snapshot_capture:
  // Erases the entry in both cases: a requested id stands at 0 uses here, an allocated one at 1.
  snapshot_id_decrement(devlink, snapshot_id);
  return err;
}

// Sends as many whole chunks as fit and saves the offset reached, so each later call continues
// from there. The call that finds nothing left returns 0, which ends the dump.
DEVLINK_DUMPIT(devlink_nl_cmd_region_read_dumpit) {
  struct nlattr **attrs = devlink_dump_attrs(cb);
  if (!attrs) return -EINVAL;
  int err = devlink_attrs_check_len(attrs, cb->extack);
  if (err) return err;
  // The 64-bit offset is kept as two 32-bit halves, the low one in args[0]: 0x100000010 is stored
  // as 0x10 and 1. Both are 0 on the first call.
  u64 start_offset = (u64)(u32)cb->args[0] | ((u64)(u32)cb->args[1] << 32);
  mutex_lock(&devlink_mutex);
  struct devlink *devlink = devlink_get_from_attrs(sock_net(cb->skb->sk), attrs);
  if (IS_ERR(devlink)) {
    mutex_unlock(&devlink_mutex);
    return (int)PTR_ERR(devlink);
  }
  mutex_lock(&devlink->lock);
  // Declared without initialisers because the gotos below jump over this part to the labels at the
  // end.
  struct devlink_region *region;
  struct devlink_snapshot *snapshot;
  void *hdr;
  struct nlattr *chunks_attr;
  u64 end_offset, offset;
  if (!attrs[DEVLINK_ATTR_REGION_NAME] || !attrs[DEVLINK_ATTR_REGION_SNAPSHOT_ID]) {
    err = -EINVAL;
    goto out_unlock;
  }
  region = region_from_attrs(devlink, attrs, nullptr);
  if (IS_ERR(region)) {
    err = (int)PTR_ERR(region);
    goto out_unlock;
  }
  // Without both an address and a length, the read runs to the end of the region, as the limit is
  // cut to its size below.
  end_offset = ~0ull;
  if (attrs[DEVLINK_ATTR_REGION_CHUNK_ADDR] && attrs[DEVLINK_ATTR_REGION_CHUNK_LEN]) {
    u64 addr = nla_get_u64(attrs[DEVLINK_ATTR_REGION_CHUNK_ADDR]);
    u64 len = nla_get_u64(attrs[DEVLINK_ATTR_REGION_CHUNK_LEN]);
    // The requested address applies to the first call only; later calls arrive with a saved
    // offset, which must not be reset.
    if (!start_offset) start_offset = addr;
    // A sum past the largest address reads to the region's end.
    end_offset = addr + len < addr ? ~0ull : addr + len;
  }
  if (end_offset > region->size) end_offset = region->size;
  // Reached once the previous call has sent the last byte. A start beyond the end is not caught
  // here: for a region of 1000 bytes and address 2000 the loop below does not run and the result
  // is -EINVAL.
  if (start_offset == end_offset) {
    err = 0;
    goto out_unlock;
  }
  snapshot = snapshot_find(region, nla_get_u32(attrs[DEVLINK_ATTR_REGION_SNAPSHOT_ID]));
  if (!snapshot) {
    err = -EINVAL;
    goto out_unlock;
  }
  hdr = devlink_hdr_put(msg, devlink_dump_port(cb), devlink_dump_seq(cb), NLM_F_ACK | NLM_F_MULTI,
                        DEVLINK_CMD_REGION_READ);
  if (!hdr) {
    err = -EMSGSIZE;
    goto out_unlock;
  }
  if (devlink_nl_put_handle(msg, devlink) ||
      (region->port && nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, region->port->index)) ||
      nla_put_string(msg, DEVLINK_ATTR_REGION_NAME, region->ops->name)) {
    err = -EMSGSIZE;
    goto nla_put_failure;
  }
  chunks_attr = nla_nest_start_noflag(msg, DEVLINK_ATTR_REGION_CHUNKS);
  if (!chunks_attr) {
    err = -EMSGSIZE;
    goto nla_put_failure;
  }
  offset = start_offset;
  err = 0;
  while (offset < end_offset) {
    u64 len = end_offset - offset;
    if (len > DEVLINK_REGION_READ_CHUNK_SIZE) len = DEVLINK_REGION_READ_CHUNK_SIZE;
    struct nlattr *chunk = nla_nest_start_noflag(msg, DEVLINK_ATTR_REGION_CHUNK);
    // No room for another chunk just ends this message, unless it was the first one, because a
    // message without data would make no progress.
    if (!chunk) {
      if (offset == start_offset) err = -EINVAL;
      break;
    }
    // The copy is bounded by region->size alone, so the driver's buffer has to be at least that
    // long.
    if (nla_put(msg, DEVLINK_ATTR_REGION_CHUNK_DATA, (int)len, snapshot->data + offset) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_REGION_CHUNK_ADDR, offset, DEVLINK_ATTR_PAD)) {
      nla_nest_cancel(msg, chunk);
      break;
    }
    nla_nest_end(msg, chunk);
    offset += len;
  }
  // Nothing was sent, so the header is cancelled and an error returned rather than an empty
  // message, which would repeat the same offset.
  if (err || offset == start_offset) {
    err = -EINVAL;
    goto nla_put_failure;
  }
  // Saved only after at least one chunk was written, and points at the first byte not yet sent.
  cb->args[0] = (long)(u32)offset;
  cb->args[1] = (long)(u32)(offset >> 32);
  nla_nest_end(msg, chunks_attr);
  genlmsg_end(msg, hdr);
  mutex_unlock(&devlink->lock);
  mutex_unlock(&devlink_mutex);
  return (int)msg->len;
nla_put_failure:
  genlmsg_cancel(msg, hdr);
out_unlock:
  mutex_unlock(&devlink->lock);
  mutex_unlock(&devlink_mutex);
  return err;
}
