// Source filters of IPv6 device groups: every user of a group adds its
// mode and its sources; each source keeps a count per mode, the group keeps
// the number of users per mode, and a source that starts or stops being
// forwarded (or a group that changes its mode) is reported as a change.
#include "mcast_internal.h"
#include "net/addrconf.h"
#include "net/ipv6.h"
#include "net/mcast6.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"

namespace {

// Whether the device forwards src for the group under the current counts.
bool source_forwarded(const struct mld_group *mc, const struct mld_source *s) {
  if (mc->filter_count[MCAST_EXCLUDE])
    return s->count[MCAST_EXCLUDE] == mc->filter_count[MCAST_EXCLUDE] && !s->count[MCAST_INCLUDE];
  return s->count[MCAST_INCLUDE] != 0;
}

void sources_mark_old(struct mld_group *mc) {
  for (struct mld_source *s = mc->sources; s; s = s->next) s->old_in = source_forwarded(mc, s);
}

struct mld_source **source_link(struct mld_source **list, const struct in6_addr *addr) {
  while (*list && !ipv6_addr_equal(&(*list)->addr, addr)) list = &(*list)->next;
  return list;
}

// Reports each source whose forwarding changed; the number of changes.
int sources_update_state(struct mld_group *mc) {
  u8 qrv = mc->idev->mc.robustness;
  int changes = 0;
  for (struct mld_source *s = mc->sources; s; s = s->next) {
    bool now = source_forwarded(mc, s);
    if (now == (bool)s->old_in) continue;
    struct mld_source **dl = source_link(&mc->deleted_sources, &s->addr);
    if (now) {
      if (*dl) {
        struct mld_source *d = *dl;
        *dl = d->next;
        kfree(d);
      }
      s->crcount = qrv;
    } else {
      s->crcount = 0;
      struct mld_source *d = *dl;
      if (!d) {
        d = (struct mld_source *)kzalloc(sizeof(struct mld_source), GFP_ATOMIC);
        if (!d) continue;  // the change is not reported: the current state report still says it
        d->addr = s->addr;
        d->next = mc->deleted_sources;
        mc->deleted_sources = d;
      }
      d->crcount = qrv;
    }
    changes++;
  }
  return changes;
}

// The group's mode after its users changed: true when it switched.
bool mode_follow_users(struct mld_group *mc) {
  bool was_exclude = mc->filter_mode == MCAST_EXCLUDE;
  if (was_exclude == (mc->filter_count[MCAST_EXCLUDE] != 0)) return false;
  if (mc->filter_count[MCAST_EXCLUDE]) mc->filter_mode = MCAST_EXCLUDE;
  else if (mc->filter_count[MCAST_INCLUDE]) mc->filter_mode = MCAST_INCLUDE;
  u8 qrv = mc->idev->mc.robustness;
  mc->crcount = qrv;
  mc->idev->mc.ifc_count = qrv;
  for (struct mld_source *s = mc->sources; s; s = s->next) s->crcount = 0;
  return true;
}

// One count of mode less on addr: -ESRCH when it has none; *kept when it moved to the deleted sources.
int source_remove_one(struct mld_group *mc, unsigned int mode, const struct in6_addr *addr, bool *kept) {
  struct mld_source **link = source_link(&mc->sources, addr);
  struct mld_source *s = *link;
  if (!s || !s->count[mode]) return -ESRCH;
  s->count[mode]--;
  if (s->count[MCAST_EXCLUDE] || s->count[MCAST_INCLUDE]) return 0;
  *link = s->next;
  if (s->old_in && !(mc->flags & MAF_NOREPORT) && !mld_in_v1_mode(mc->idev)) {
    s->crcount = mc->idev->mc.robustness;
    s->next = mc->deleted_sources;
    mc->deleted_sources = s;
    *kept = true;
  } else {
    kfree(s);
  }
  return 0;
}

} // namespace

int mld_group_sources_add(struct inet6_device *idev, const struct in6_addr *group, unsigned int mode, int n,
                          const struct in6_addr *srcs, bool delta) {
  if (!idev) return -ENODEV;
  spin_lock_bh(&idev->lock);
  struct mld_group *mc = mld_group_lookup(idev, group);
  if (!mc) {
    spin_unlock_bh(&idev->lock);
    return -ESRCH;
  }
  spin_lock(&mc->lock);
  sources_mark_old(mc);
  if (!delta) mc->filter_count[mode]++;
  int err = 0, added = 0;
  for (; added < n; added++) {
    struct mld_source **link = source_link(&mc->sources, &srcs[added]);
    if (!*link) {
      auto *s = (struct mld_source *)kzalloc(sizeof(struct mld_source), GFP_ATOMIC);
      if (!s) {
        err = -ENOBUFS;
        break;
      }
      s->addr = srcs[added];
      *link = s;
    }
    (*link)->count[mode]++;
  }
  if (err) {
    if (!delta) mc->filter_count[mode]--;
    bool kept = false;
    for (int i = 0; i < added; i++) source_remove_one(mc, mode, &srcs[i], &kept);
    spin_unlock(&mc->lock);
    spin_unlock_bh(&idev->lock);
    return err;
  }
  bool report = mode_follow_users(mc) || sources_update_state(mc);
  spin_unlock(&mc->lock);
  spin_unlock_bh(&idev->lock);
  if (report) mld_state_change_event(idev);
  return 0;
}

void mld_group_sources_remove(struct inet6_device *idev, const struct in6_addr *group, unsigned int mode, int n,
                              const struct in6_addr *srcs, bool delta) {
  if (!idev) return;
  spin_lock_bh(&idev->lock);
  struct mld_group *mc = mld_group_lookup(idev, group);
  if (!mc) {
    spin_unlock_bh(&idev->lock);
    return;
  }
  spin_lock(&mc->lock);
  sources_mark_old(mc);
  if (!delta) {
    if (!mc->filter_count[mode]) {
      spin_unlock(&mc->lock);
      spin_unlock_bh(&idev->lock);
      return;
    }
    mc->filter_count[mode]--;
  }
  bool kept = false;
  for (int i = 0; i < n; i++) source_remove_one(mc, mode, &srcs[i], &kept);
  bool report;
  if (mc->filter_mode == MCAST_EXCLUDE && !mc->filter_count[MCAST_EXCLUDE] && mc->filter_count[MCAST_INCLUDE])
    report = mode_follow_users(mc);
  else
    report = sources_update_state(mc) || kept;
  spin_unlock(&mc->lock);
  spin_unlock_bh(&idev->lock);
  if (report) mld_state_change_event(idev);
}
