// What the IPv6 device groups and the listener discovery messages share:
// the group reference, the version rule, and the report calls the group
// side makes when groups come, go or change their filter.
#pragma once

#include "net/addrconf.h"
#include "net/mcast6.h"

void mld_group_put(struct mld_group *mc);
void mld_free_source_list(struct mld_source *s);
// True while the device speaks version 1 (forced, or a version 1 querier was heard lately).
bool mld_in_v1_mode(const struct inet6_device *idev);
// The unsolicited report interval of the device's mode, in ticks (at least 1).
unsigned long mld_unsolicited_interval(const struct inet6_device *idev);

void mld_v1_join_report(struct mld_group *mc);
void mld_v1_send(const struct in6_addr *group, struct net_device *dev, u8 type);
void mld_state_change_event(struct inet6_device *idev);
void mld_current_state_report(struct inet6_device *idev, struct mld_group *mc);
void mld_initial_report(struct inet6_device *idev);
void mld_group_schedule_response(struct mld_group *mc, unsigned long max_delay);
void mld_group_stop_timer(struct mld_group *mc);
// A left group is kept as a deleted record so that its leave can be reported.
void mld_deleted_record_add(struct inet6_device *idev, struct mld_group *mc);
void mld_deleted_record_take(struct inet6_device *idev, struct mld_group *mc);
void mld_deleted_records_clear(struct inet6_device *idev);
void mld_device_timers_init(struct inet6_device *idev);
void mld_device_timers_stop(struct inet6_device *idev);
void mld_group_timer_init(struct mld_group *mc);
void mld_dad_timer_start(struct inet6_device *idev, unsigned long delay);

// The device's record of group, or null; the caller holds the device lock or the routing lock.
struct mld_group *mld_group_lookup(struct inet6_device *idev, const struct in6_addr *group);
// Source filters of a device group: a user of mode adds (removes) its n sources; without delta the
// user itself comes (goes) too. Adding: 0, -ENODEV, -ESRCH (no such group) or -ENOBUFS (undone).
int mld_group_sources_add(struct inet6_device *idev, const struct in6_addr *group, unsigned int mode, int n,
                          const struct in6_addr *srcs, bool delta);
void mld_group_sources_remove(struct inet6_device *idev, const struct in6_addr *group, unsigned int mode, int n,
                              const struct in6_addr *srcs, bool delta);
