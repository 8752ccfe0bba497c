// Device XDP program attachment: mode resolution, the attach rules with
// their messages, the driver call and the generic install, the XDP link
// and its operations, and the removal of every program at unregistration.
#include "net/dev_xdp.h"

#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/xdp.h"
#include "nolvo/bitops.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_offload.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/filter.h"
#include "nolvo/nsproxy.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"

// Keeps at most one XDP program per mode on a device, held either directly in the mode's slot or
// through a link, never both. The descriptor path and the link path meet in device_xdp_attach,
// which checks the rules, calls the mode's install operation and only then records the new holder.
// References are counted twice: the install operation owns one and the slot or link owns another.
// Attach, update and release run under the RTNL lock, which keeps slots, link device pointers and
// installed programs in step. Unregistration empties the slots and leaves surviving links without
// a device.
int generic_xdp_users;

void bpf_xdp_prog_changed(struct bpf_prog *old_prog, struct bpf_prog *new_prog) {
  xdp_prog_swap_dispatch(old_prog, new_prog);
}

namespace {

// The driver's ndo_bpf and generic_xdp_install share this signature, so the attach code calls
// either one the same way; the untyped argument is a struct netdev_bpf.
typedef int (*bpf_op_t)(struct net_device *dev, void *bpf);

// Whether the program uses a device or CPU map whose entries may carry programs.
bool prog_uses_prog_holding_map(const struct bpf_prog *prog) {
  // The mutex keeps the map array and its count steady during the walk. The loop ends through its
  // condition at the first match, so the unlock below is reached on every path.
  mutex_lock(&prog->aux->used_maps_mutex);
  bool found = false;
  for (u32 i = 0; i < prog->aux->used_map_cnt && !found; i++) {
    const struct bpf_map *map = prog->aux->used_maps[i];
    found = devmap_can_have_prog(map) || cpumap_can_have_prog(map);
  }
  mutex_unlock(&prog->aux->used_maps_mutex);
  return found;
}

// An explicit flag decides; without one, a driver that has ndo_bpf gets native mode and any other
// device generic mode. A link stores its flags and not its mode, so update and release work the
// mode out here again and depend on getting the same answer as at attach.
enum bpf_xdp_mode mode_of(const struct net_device *dev, u32 flags) {
  if (flags & XDP_FLAGS_HW_MODE) return XDP_MODE_HW;
  if (flags & XDP_FLAGS_DRV_MODE) return XDP_MODE_DRV;
  if (flags & XDP_FLAGS_SKB_MODE) return XDP_MODE_SKB;
  return dev->driver_ops && dev->driver_ops->ndo_bpf ? XDP_MODE_DRV : XDP_MODE_SKB;
}

// Null means the device cannot serve the mode. A caller has to test for it unless a program is
// already attached in that mode, which proves that the operation exists.
bpf_op_t op_of(const struct net_device *dev, enum bpf_xdp_mode mode) {
  if (mode == XDP_MODE_SKB) return generic_xdp_install;
  return dev->driver_ops ? dev->driver_ops->ndo_bpf : nullptr;
}

struct bpf_xdp_link *link_of(const struct net_device *dev, enum bpf_xdp_mode mode) {
  return dev->xdp_state[mode].link;
}
// Null here does not mean the mode is free, because set_link clears this field when a link takes
// over. Use any_prog_of to learn whether the mode is occupied.
struct bpf_prog *prog_of(const struct net_device *dev, enum bpf_xdp_mode mode) {
  return dev->xdp_state[mode].prog;
}
// The mode's program whether a link or the slot holds it.
struct bpf_prog *any_prog_of(const struct net_device *dev, enum bpf_xdp_mode mode) {
  struct bpf_xdp_link *link = link_of(dev, mode);
  return link ? link->link.prog : prog_of(dev, mode);
}

// Lets device_xdp_attach refuse a request without a mode flag once two modes are occupied, for
// example hardware and generic, since the flag is then the only way to tell which one is meant.
unsigned int modes_in_use(const struct net_device *dev) {
  unsigned int n = 0;
  for (int m = 0; m < XDP_MODE_COUNT; m++)
    if (any_prog_of(dev, (enum bpf_xdp_mode)m)) n++;
  return n;
}

// Moves no references; the caller settles those. Clearing the other field keeps the rule that a
// slot has one holder, and a null link empties the slot.
void set_link(struct net_device *dev, enum bpf_xdp_mode mode, struct bpf_xdp_link *link) {
  dev->xdp_state[mode].link = link;
  dev->xdp_state[mode].prog = nullptr;
}
void set_prog(struct net_device *dev, enum bpf_xdp_mode mode, struct bpf_prog *prog) {
  dev->xdp_state[mode].link = nullptr;
  dev->xdp_state[mode].prog = prog;
}

// Passes prog to the mode's operation, with null meaning removal. It leaves the slot and the link
// untouched, so the caller records the change itself, and only after a zero return.
int device_xdp_install(struct net_device *dev, enum bpf_xdp_mode mode, bpf_op_t op, struct netlink_extended_ack *extack,
                       u32 flags, struct bpf_prog *prog) {
  struct netdev_bpf xdp = {};
  xdp.command = mode == XDP_MODE_HW ? XDP_SETUP_PROG_HW : XDP_SETUP_PROG;
  xdp.extack = extack;
  xdp.flags = flags;
  xdp.prog = prog;
  // The driver keeps this reference; the caller's stays the caller's.
  if (prog) bpf_prog_inc(prog);
  int err = op(dev, &xdp);
  if (err) {
    // A failed operation is taken to have kept nothing, so the reference taken on its behalf is
    // given back here.
    if (prog) bpf_prog_put(prog);
    return err;
  }
  // The old program is read from the slot or its link, which is why callers must not update either
  // before this call: the swap would otherwise see the new program on both sides.
  if (mode != XDP_MODE_HW) bpf_xdp_prog_changed(any_prog_of(dev, mode), prog);
  return 0;
}

int fail(struct netlink_extended_ack *extack, int err, const char *msg) {
  nl_set_err_msg(extack, msg);
  return err;
}

// Withdraws the request first and then has the features recomputed. The active set is tested
// afterwards because the feature can stay on despite the request, and that only earns a warning.
void disable_gro_hw(struct net_device *dev) {
  dev->requested_features &= ~NETIF_F_GRO_HW;
  netdev_update_features(dev);
  if (dev->features & NETIF_F_GRO_HW)
    printk(KERN_WARNING "netdevice: %s%s: failed to disable GRO_HW!\n", netdev_name(dev), netdev_reg_state(dev));
}

// ---- the link ---------------------------------------------------------------------------------------

struct bpf_xdp_link *to_xdp_link(const struct bpf_link *link) {
  return container_of(const_cast<struct bpf_link *>(link), struct bpf_xdp_link, link);
}

// Also does the work of detach, so it may run twice on one link. The second run finds link->dev
// null and does nothing, as does a release after the device was unregistered. The link's program
// reference is not dropped here.
void xdp_link_release(struct bpf_link *l) {
  struct bpf_xdp_link *link = to_xdp_link(l);
  rtnl_lock();
  struct net_device *dev = link->dev;
  if (dev) {
    enum bpf_xdp_mode mode = mode_of(dev, link->flags);
    if (WARN_ON(link_of(dev, mode) != link)) {
      rtnl_unlock();
      return;
    }
    // A failed removal only warns. The slot and the link are separated regardless, because the
    // link's memory may be freed later and the slot must not keep pointing to it.
    WARN_ON(device_xdp_install(dev, mode, op_of(dev, mode), nullptr, link->flags, nullptr));
    set_link(dev, mode, nullptr);
    link->dev = nullptr;
  }
  rtnl_unlock();
}

void xdp_link_dealloc(struct bpf_link *l) { kfree(to_xdp_link(l)); }

int xdp_link_detach(struct bpf_link *l) {
  xdp_link_release(l);
  return 0;
}

// Consumes the caller's reference to new_prog only when it returns 0; after an error the caller
// still owns it. A link that has lost its device answers -ENOLINK.
int xdp_link_update(struct bpf_link *l, struct bpf_prog *new_prog, struct bpf_prog *old_prog) {
  struct bpf_xdp_link *link = to_xdp_link(l);
  int err = 0;
  rtnl_lock();
  if (!link->dev) {
    err = -ENOLINK;
    goto out;
  }
  // old_prog is optional: when given, the update goes ahead only if the link still runs that
  // program, so two competing updaters cannot silently overwrite each other.
  if (old_prog && l->prog != old_prog) {
    err = -EPERM;
    goto out;
  }
  // The attach type rules of device_xdp_attach are not run again here. Requiring a match with the
  // present program, which passed them, keeps a BPF_XDP_DEVMAP program, for example, from arriving
  // through an update.
  if (new_prog->type != l->prog->type || new_prog->expected_attach != l->prog->expected_attach) {
    err = -EINVAL;
    goto out;
  }
  if (new_prog == l->prog) {
    bpf_prog_put(new_prog);  // the caller's reference; the link holds one already
    goto out;
  }
  {
    enum bpf_xdp_mode mode = mode_of(link->dev, link->flags);
    err = device_xdp_install(link->dev, mode, op_of(link->dev, mode), nullptr, link->flags, new_prog);
    if (err) goto out;
    // The link's program changes only after the install, which reads the old one through the link.
    // The old reference goes last, once the link no longer points to that program.
    struct bpf_prog *old = l->prog;
    l->prog = new_prog;
    bpf_prog_put(old);
  }
out:
  rtnl_unlock();
  return err;
}

u32 link_ifindex(const struct bpf_link *l) {
  // Release and unregistration clear the device pointer under this lock, so holding it keeps the
  // device from vanishing between the test and the read. An index of 0 reports a link without a
  // device.
  rtnl_lock();
  struct net_device *dev = to_xdp_link(l)->dev;
  u32 ifindex = dev ? (u32)dev->ifindex : 0;
  rtnl_unlock();
  return ifindex;
}

void xdp_link_show(const struct bpf_link *l, struct seq_file *m) { seq_printf(m, "ifindex:\t%u\n", link_ifindex(l)); }

// `info` is the kind-specific part of the link information record: its
// first word is the device's index.
int xdp_link_fill_info(const struct bpf_link *l, void *info) {
  *(u32 *)info = link_ifindex(l);
  return 0;
}

const struct bpf_link_ops xdp_link_ops = {
    .release = xdp_link_release,
    .dealloc = xdp_link_dealloc,
    .detach = xdp_link_detach,
    .update_prog = xdp_link_update,
    .show_fdinfo = xdp_link_show,
    .fill_link_info = xdp_link_fill_info,
};

}  // namespace

// Plays the part of a driver's ndo_bpf for generic mode: it keeps the reference taken by
// device_xdp_install and drops the one held for the replaced program. Both refusals come before
// any change, so a failure leaves the old program in place.
int generic_xdp_install(struct net_device *dev, void *bpf) {
  auto *xdp = (struct netdev_bpf *)bpf;
  struct bpf_prog *old = (struct bpf_prog *)dev->generic_xdp_prog;
  struct bpf_prog *prog = xdp->prog;
  if (prog && prog_uses_prog_holding_map(prog)) return -EINVAL;
  if (xdp->command != XDP_SETUP_PROG) return -EINVAL;
  // The new pointer is published before the old program is put, so that new readers can no longer
  // pick up a program whose reference is being dropped.
  rcu_assign_pointer(dev->generic_xdp_prog, (void *)prog);
  if (old) bpf_prog_put(old);
  // Only a change between no program and some program moves the count. A first attach takes it
  // from 0 to 1, a replacement leaves it at 1 and a removal returns it to 0.
  if (old && !prog) {
    generic_xdp_users--;
  } else if (prog && !old) {
    generic_xdp_users++;
    // Receive merging would hand the program several frames joined into one, so both hardware
    // forms of it are turned off on the first attach.
    dev_disable_lro(dev);
    disable_gro_hw(dev);
  }
  return 0;
}

// With a link, the program comes from the link and both program arguments must be null; without
// one, a null new_prog detaches. On success the slot takes over the caller's reference to
// new_prog, and on failure the caller keeps it. The rule checks all precede the install, so a
// refusal changes nothing.
int device_xdp_attach(struct net_device *dev, struct netlink_extended_ack *extack, struct bpf_xdp_link *link,
                      struct bpf_prog *new_prog, struct bpf_prog *old_prog, u32 flags) {
  ASSERT_RTNL();
  if (link && (new_prog || old_prog)) return -EINVAL;
  if (link && (flags & ~XDP_FLAGS_MODES)) return fail(extack, -EINVAL, "Invalid XDP flags for BPF link attachment");
  if (hweight32(flags & XDP_FLAGS_MODES) > 1) return fail(extack, -EINVAL, "Only one XDP mode flag can be set");
  if (!(flags & XDP_FLAGS_MODES) && modes_in_use(dev) > 1)
    return fail(extack, -EINVAL, "More than one program loaded, unset mode is ambiguous");
  if (old_prog && !(flags & XDP_FLAGS_REPLACE)) return fail(extack, -EINVAL, "XDP_FLAGS_REPLACE is not specified");

  enum bpf_xdp_mode mode = mode_of(dev, flags);
  if (link_of(dev, mode)) return fail(extack, -EBUSY, "Can't replace active BPF XDP link");
  struct bpf_prog *cur = prog_of(dev, mode);
  if (link && cur) return fail(extack, -EBUSY, "Can't replace active XDP program with BPF link");
  // With XDP_FLAGS_REPLACE and a null old_prog the caller states that it expects no program, so
  // the request fails if one is attached.
  if ((flags & XDP_FLAGS_REPLACE) && cur != old_prog)
    return fail(extack, -EEXIST, "Active program does not match expected");
  if (link) new_prog = link->link.prog;

  if (new_prog) {
    if ((flags & XDP_FLAGS_UPDATE_IF_NOEXIST) && cur) return fail(extack, -EBUSY, "XDP program already attached");
    if (mode != XDP_MODE_HW) {
      // Generic and native mode exclude each other, while hardware mode may sit beside either and
      // skips this test.
      enum bpf_xdp_mode other = mode == XDP_MODE_SKB ? XDP_MODE_DRV : XDP_MODE_SKB;
      if (any_prog_of(dev, other))
        return fail(extack, -EEXIST, "Native and generic XDP can't be active at the same time");
      if (bpf_prog_is_dev_bound(new_prog))
        return fail(extack, -EINVAL, "Using device-bound program without HW_MODE flag is not supported");
    }
    if (new_prog->expected_attach == BPF_XDP_DEVMAP)
      return fail(extack, -EINVAL, "BPF_XDP_DEVMAP programs can not be attached to a device");
    if (new_prog->expected_attach == BPF_XDP_CPUMAP)
      return fail(extack, -EINVAL, "BPF_XDP_CPUMAP programs can not be attached to a device");
  }

  // Attaching the current program again, or detaching from an empty slot, needs no operation. The
  // references still balance: the slot takes the new one and the put of cur below drops the old.
  if (new_prog != cur) {
    bpf_op_t op = op_of(dev, mode);
    if (!op) return fail(extack, -EOPNOTSUPP, "Underlying driver does not support XDP in native mode");
    int err = device_xdp_install(dev, mode, op, extack, flags, new_prog);
    if (err) return err;
  }
  if (link)
    set_link(dev, mode, link);
  else
    set_prog(dev, mode, new_prog);
  if (cur) bpf_prog_put(cur);
  return 0;
}

int device_change_xdp_fd(struct net_device *dev, struct netlink_extended_ack *extack, int fd, int expected_fd,
                         u32 flags) {
  ASSERT_RTNL();
  enum bpf_xdp_mode mode = mode_of(dev, flags);
  struct bpf_prog *new_prog = nullptr, *old_prog = nullptr;
  int err;
  if (fd >= 0) {
    new_prog = bpf_prog_get_type_dev(fd, BPF_PROG_TYPE_XDP, mode != XDP_MODE_SKB);
    if (IS_ERR(new_prog)) return (int)PTR_ERR(new_prog);
  }
  if (expected_fd >= 0) {
    old_prog = bpf_prog_get_type_dev(expected_fd, BPF_PROG_TYPE_XDP, mode != XDP_MODE_SKB);
    if (IS_ERR(old_prog)) {
      err = (int)PTR_ERR(old_prog);
      // Cleared so that the cleanup below does not try to put an error pointer.
      old_prog = nullptr;
      goto out;
    }
  }
  err = device_xdp_attach(dev, extack, nullptr, new_prog, old_prog, flags);
out:
  // After success the slot owns new_prog, so it is put only on error. old_prog served just for the
  // comparison and is put either way.
  if (err && new_prog) bpf_prog_put(new_prog);
  if (old_prog) bpf_prog_put(old_prog);
  return err;
}

int xdp_link_attach(const struct xdp_link_request *attr, struct bpf_prog *prog) {
  struct net_namespace *net = current_task->nsproxy->net_space;
  struct bpf_link_reservation res = {};
  int err;
  rtnl_lock();
  struct net_device *dev = dev_get_by_index(net, (int)attr->target_ifindex);
  if (!dev) {
    rtnl_unlock();
    return -EINVAL;
  }
  auto *link = (struct bpf_xdp_link *)kzalloc(sizeof(struct bpf_xdp_link), GFP_KERNEL);
  if (!link) {
    err = -ENOMEM;
    goto unlock;
  }
  bpf_link_setup(&link->link, LINK_TYPE_XDP, &xdp_link_ops, prog);
  link->dev = dev;
  link->flags = attr->flags;
  err = bpf_link_reserve(&link->link, &res);
  if (err) {
    kfree(link);
    goto unlock;
  }
  err = device_xdp_attach(dev, nullptr, link, nullptr, nullptr, link->flags);
  rtnl_unlock();
  if (err) {
    // The link never became the slot's holder, so it must not look attached; with the pointer left
    // set, a release would try to take it off the device.
    link->dev = nullptr;
    bpf_link_unreserve(&res);  // frees the link; the program stays the caller's
    goto out;
  }
  err = bpf_link_publish(&res);
  goto out;
unlock:
  rtnl_unlock();
out:
  // The link goes on using its device pointer without a reference of its own. That works because
  // device_xdp_uninstall clears the pointer when the device is unregistered.
  dev_put(dev);
  return err;
}

u32 xdp_prog_id_for_mode(struct net_device *dev, enum bpf_xdp_mode mode) {
  struct bpf_prog *prog = any_prog_of(dev, mode);
  return prog ? prog->aux->id : 0;
}

// Links outlive the device: a link loses its device pointer but keeps its program, while a program
// held directly by the slot is put. The slot is emptied even if the operation fails, and only
// after the call, which still reads the old program from it.
void device_xdp_uninstall(struct net_device *dev) {
  for (int m = 0; m < XDP_MODE_COUNT; m++) {
    enum bpf_xdp_mode mode = (enum bpf_xdp_mode)m;
    struct bpf_prog *prog = any_prog_of(dev, mode);
    if (!prog) continue;
    bpf_op_t op = op_of(dev, mode);
    if (op && device_xdp_install(dev, mode, op, nullptr, 0, nullptr))
      pr_warn("%s: removing the XDP program of mode %d failed\n", netdev_name(dev), m);
    struct bpf_xdp_link *link = link_of(dev, mode);
    if (link)
      link->dev = nullptr;
    else
      bpf_prog_put(prog);
    dev->xdp_state[mode] = {};
  }
}
