// Filter offload through a block's driver callbacks: binding a device's
// callbacks when a qdisc binds the block (replaying the filters it already
// holds), calling the callbacks for add, replace and destroy, and the
// per-element and per-block offload counts.
#include "net/flow_offload.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/pkt_cls.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/rwsem.h"
#include "nolvo/slab.h"

namespace {

void hw_count_add(struct tcf_block *block, u32 *flags, unsigned int *cnt, int add) {
  if (add <= 0) return;
  if (!*cnt && !(*flags & TCA_CLS_FLAGS_IN_HW)) {
    *flags |= TCA_CLS_FLAGS_IN_HW;
    block->offloadcnt++;
  }
  *cnt += (unsigned int)add;
}

void hw_count_dec(struct tcf_block *block, u32 *flags, unsigned int *cnt, int dec) {
  *cnt -= (unsigned int)dec;
  if (!*cnt && (*flags & TCA_CLS_FLAGS_IN_HW)) {
    *flags &= ~TCA_CLS_FLAGS_IN_HW;
    block->offloadcnt--;
  }
}

void hw_count_reset(struct tcf_block *block, u32 *flags, unsigned int *cnt) {
  if (*flags & TCA_CLS_FLAGS_IN_HW) {
    *flags &= ~TCA_CLS_FLAGS_IN_HW;
    block->offloadcnt--;
  }
  *cnt = 0;
}

// Takes the routing-netlink mutex first when a bound driver needs it and
// the caller does not hold it, then the callback lock for reading; true
// when the mutex was taken here.
bool cb_lock_read(struct tcf_block *block, bool rtnl_held) {
  bool take_rtnl = READ_ONCE(block->lockeddevcnt) && !rtnl_held;
  for (;;) {
    if (take_rtnl) rtnl_lock();
    down_read(&block->cb_lock);
    if (!take_rtnl && block->lockeddevcnt && !rtnl_held) {
      up_read(&block->cb_lock);
      take_rtnl = true;
      continue;
    }
    return take_rtnl;
  }
}

void cb_unlock_read(struct tcf_block *block, bool took_rtnl) {
  up_read(&block->cb_lock);
  if (took_rtnl) rtnl_unlock();
}

int call_all(struct tcf_block *block, int type, void *type_data, bool err_stop) {
  int ok = 0;
  struct flow_block_cb *b;
  list_for_each_entry(b, &block->flow_block.cb_list, list) {
    int err = b->cb(type, type_data, b->cb_priv);
    if (err) {
      if (err_stop) return err;
    } else {
      ok++;
    }
  }
  return ok;
}

// Replays every filter of the block to one callback.
int playback(struct tcf_block *block, flow_setup_cb_t *cb, void *cb_priv, bool add, bool offload_in_use,
             struct netlink_extended_ack *extack) {
  int err = 0;
  for (struct tcf_chain *chain = tcf_get_next_chain(block, nullptr); chain;
       chain = tcf_get_next_chain(block, chain)) {
    for (struct tcf_proto *tp = tcf_get_next_proto(chain, nullptr); tp; tp = tcf_get_next_proto(chain, tp)) {
      if (tp->ops->reoffload) {
        err = tp->ops->reoffload(tp, add, (void *)cb, cb_priv, extack);
        if (err && add) {
          tcf_proto_put(tp, true, nullptr);
          tcf_chain_put(chain, false, false);
          goto rollback;
        }
      } else if (add && offload_in_use) {
        nl_set_err_msg(extack, "Filter HW offload failed - classifier without re-offloading support");
        err = -EOPNOTSUPP;
        tcf_proto_put(tp, true, nullptr);
        tcf_chain_put(chain, false, false);
        goto rollback;
      }
    }
  }
  return 0;
rollback:
  playback(block, cb, cb_priv, false, offload_in_use, extack);
  return err;
}

int apply_bind(struct tcf_block *block, struct flow_block_offload *bo) {
  struct flow_block_cb *b, *next;
  int err = 0, i = 0;
  list_for_each_entry(b, &bo->cb_list, list) {
    err = playback(block, b->cb, b->cb_priv, true, block->offloadcnt > 0, bo->extack);
    if (err) goto undo;
    if (!bo->unlocked_driver_cb) block->lockeddevcnt++;
    i++;
  }
  list_splice_tail_init(&bo->cb_list, &block->flow_block.cb_list);
  return 0;
undo:
  list_for_each_entry_safe(b, next, &bo->cb_list, list) {
    if (i-- > 0) {
      playback(block, b->cb, b->cb_priv, false, block->offloadcnt > 0, nullptr);
      if (!bo->unlocked_driver_cb) block->lockeddevcnt--;
    }
    list_del(&b->list);
    // The record goes: it leaves the driver's own list of its callbacks
    // (and an indirect driver's registry) first.
    if (b->driver_list.next) list_del(&b->driver_list);
    if (b->indr.list.next) flow_indr_block_cb_unlink(b);
    flow_block_cb_free(b);
  }
  return err;
}

void apply_unbind(struct tcf_block *block, struct flow_block_offload *bo) {
  struct flow_block_cb *b, *next;
  list_for_each_entry_safe(b, next, &bo->cb_list, list) {
    playback(block, b->cb, b->cb_priv, false, block->offloadcnt > 0, nullptr);
    list_del(&b->list);
    flow_block_cb_free(b);
    // A callback an indirect driver added when it registered late joined
    // the block without being counted; the count must not wrap.
    if (!bo->unlocked_driver_cb && block->lockeddevcnt) block->lockeddevcnt--;
  }
}

// What the indirect registry runs when the driver that bound this block
// through it goes away: the driver's callback leaves the block.
void indr_cleanup(struct flow_block_cb *b) {
  struct tcf_block *block = (struct tcf_block *)b->indr.data;
  struct flow_block_offload bo = {};
  bo.command = FLOW_BLOCK_UNBIND;
  bo.binder_type = b->indr.binder_type;
  bo.block_shared = block->index != 0;
  bo.net = dev_net(b->indr.dev);
  bo.block = &block->flow_block;
  INIT_LIST_HEAD(&bo.cb_list);
  rtnl_lock();
  down_write(&block->cb_lock);
  list_del(&b->driver_list);
  list_move(&b->list, &bo.cb_list);
  apply_unbind(block, &bo);
  up_write(&block->cb_lock);
  rtnl_unlock();
}

int offload_cmd(struct tcf_block *block, struct net_device *dev, struct Qdisc *q, int binder_type,
                enum flow_block_command command, struct netlink_extended_ack *extack) {
  struct flow_block_offload bo = {};
  bo.command = command;
  bo.binder_type = binder_type;
  bo.block_shared = block->index != 0;
  bo.net = dev_net(dev);
  bo.block = &block->flow_block;
  INIT_LIST_HEAD(&bo.cb_list);
  bo.extack = extack;
  int err;
  if (!dev->driver_ops || !dev->driver_ops->ndo_setup_tc) {
    // A device without its own setup (a tunnel, a stacked device) is
    // offered to the drivers that offload for other devices.
    // Whatever callbacks they add are applied; the device itself counts as
    // one that cannot offload.
    flow_indr_dev_setup_offload(dev, q, TC_SETUP_BLOCK, block, &bo, indr_cleanup);
    if (command == FLOW_BLOCK_BIND)
      apply_bind(block, &bo);
    else if (command == FLOW_BLOCK_UNBIND)
      apply_unbind(block, &bo);
    return -EOPNOTSUPP;
  } else {
    err = dev->driver_ops->ndo_setup_tc(dev, TC_SETUP_BLOCK, &bo);
    if (err < 0) {
      if (err != -EOPNOTSUPP) nl_set_err_msg(extack, "Driver ndo_setup_tc failed");
      return err;
    }
  }
  if (command == FLOW_BLOCK_BIND) return apply_bind(block, &bo);
  if (command == FLOW_BLOCK_UNBIND) {
    apply_unbind(block, &bo);
    return 0;
  }
  WARN_ON(1);
  return 0;
}

}  // namespace

int tcf_block_offload_bind(struct tcf_block *block, struct Qdisc *q, int binder_type,
                           struct netlink_extended_ack *extack) {
  struct net_device *dev = qdisc_dev(q);
  if (!dev) return 0;
  down_write(&block->cb_lock);
  // A device that could offload but has it turned off cannot join a block
  // whose filters are in hardware: it would not see them.
  if (dev->driver_ops && dev->driver_ops->ndo_setup_tc && !(dev->features & NETIF_F_HW_TC) &&
      block->offloadcnt) {
    up_write(&block->cb_lock);
    nl_set_err_msg(extack, "Bind to offloaded block failed as dev has offload disabled");
    return -EOPNOTSUPP;
  }
  // Filters in hardware before this bind (its replay to indirect drivers'
  // callbacks may put some there).
  bool in_hw = block->offloadcnt;
  int err = offload_cmd(block, dev, q, binder_type, FLOW_BLOCK_BIND, extack);
  if (err == -EOPNOTSUPP) {
    // A device that cannot offload joins as such, unless filters of the
    // block are already in hardware.
    if (!in_hw) {
      block->nooffloaddevcnt++;
      err = 0;
    } else if (!dev->driver_ops || !dev->driver_ops->ndo_setup_tc) {
      // The bind fails: the callbacks indirect drivers added leave again.
      offload_cmd(block, dev, q, binder_type, FLOW_BLOCK_UNBIND, nullptr);
    }
  }
  up_write(&block->cb_lock);
  return err;
}

void tcf_block_offload_unbind(struct tcf_block *block, struct Qdisc *q, int binder_type) {
  struct net_device *dev = qdisc_dev(q);
  if (!dev) return;
  down_write(&block->cb_lock);
  if (offload_cmd(block, dev, q, binder_type, FLOW_BLOCK_UNBIND, nullptr) == -EOPNOTSUPP) {
    if (!WARN_ON(block->nooffloaddevcnt == 0)) block->nooffloaddevcnt--;
  }
  up_write(&block->cb_lock);
}

int tc_setup_cb_call(struct tcf_block *block, int type, void *type_data, bool err_stop, bool rtnl_held) {
  bool took = cb_lock_read(block, rtnl_held);
  int ok = call_all(block, type, type_data, err_stop);
  cb_unlock_read(block, took);
  return ok;
}

int tc_setup_cb_add(struct tcf_block *block, struct tcf_proto *tp, int type, void *type_data, bool err_stop,
                    u32 *flags, unsigned int *in_hw_count, bool rtnl_held) {
  bool took = cb_lock_read(block, rtnl_held);
  int ok;
  if (block->nooffloaddevcnt && err_stop) {
    ok = -EOPNOTSUPP;
    goto out;
  }
  ok = call_all(block, type, type_data, err_stop);
  if (ok < 0) goto out;
  if (tp->ops->hw_add) tp->ops->hw_add(tp, type_data);
  hw_count_add(block, flags, in_hw_count, ok);
out:
  cb_unlock_read(block, took);
  return ok < 0 ? ok : 0;
}

int tc_setup_cb_replace(struct tcf_block *block, struct tcf_proto *tp, int type, void *type_data, bool err_stop,
                        u32 *old_flags, unsigned int *old_in_hw_count, u32 *new_flags,
                        unsigned int *new_in_hw_count, bool rtnl_held) {
  bool took = cb_lock_read(block, rtnl_held);
  int ok;
  if (block->nooffloaddevcnt && err_stop) {
    ok = -EOPNOTSUPP;
    goto out;
  }
  hw_count_reset(block, old_flags, old_in_hw_count);
  if (tp->ops->hw_del) tp->ops->hw_del(tp, type_data);
  ok = call_all(block, type, type_data, err_stop);
  if (ok < 0) goto out;
  if (tp->ops->hw_add) tp->ops->hw_add(tp, type_data);
  hw_count_add(block, new_flags, new_in_hw_count, ok);
out:
  cb_unlock_read(block, took);
  return ok < 0 ? ok : 0;
}

int tc_setup_cb_destroy(struct tcf_block *block, struct tcf_proto *tp, int type, void *type_data, bool err_stop,
                        u32 *flags, unsigned int *in_hw_count, bool rtnl_held) {
  bool took = cb_lock_read(block, rtnl_held);
  int ok = call_all(block, type, type_data, err_stop);
  hw_count_reset(block, flags, in_hw_count);
  if (tp->ops->hw_del) tp->ops->hw_del(tp, type_data);
  cb_unlock_read(block, took);
  return ok < 0 ? ok : 0;
}

int tc_setup_cb_reoffload(struct tcf_block *block, struct tcf_proto *tp, bool add, flow_setup_cb_t *cb, int type,
                          void *type_data, void *cb_priv, u32 *flags, unsigned int *in_hw_count) {
  int err = cb(type, type_data, cb_priv);
  if (err) {
    if (add && (*flags & TCA_CLS_FLAGS_SKIP_SW)) return err;
    return 0;
  }
  if (add)
    hw_count_add(block, flags, in_hw_count, 1);
  else
    hw_count_dec(block, flags, in_hw_count, 1);
  return 0;
}
