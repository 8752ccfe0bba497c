// What the IGMP device groups and the IGMP message code share: the
// compatibility mode of a device, its robustness, the reportable-group
// rule, and the timers and records both sides drive.
#pragma once

#include "af_inet_internal.h"
#include "net/igmp.h"
#include "net/inetdevice.h"
#include "net/net_namespace.h"
#include "route_internal.h"

inline constexpr __be32 IGMP_ALL_HOSTS = __builtin_bswap32(0xe0000001u);    // 224.0.0.1
inline constexpr __be32 IGMP_ALL_ROUTER = __builtin_bswap32(0xe0000002u);   // 224.0.0.2
inline constexpr __be32 IGMPV3_ALL_MCR = __builtin_bswap32(0xe0000016u);    // 224.0.0.22
inline constexpr unsigned long IGMP_QUERY_INTERVAL = 12500;
inline constexpr unsigned long IGMP_QUERY_RESPONSE_INTERVAL = 1000;
inline constexpr unsigned long IGMP_V1_QUERY_RESPONSE_DELAY = 1000;
inline constexpr unsigned int IGMPV3_MIN_MTU = 68;
// Device settings (1-based) that steer IGMP.
inline constexpr unsigned int IPV4_DEVCONF_FORCE_IGMP_VERSION = 17;
inline constexpr unsigned int IPV4_DEVCONF_IGMPV2_UNSOLICITED = 27;
inline constexpr unsigned int IPV4_DEVCONF_IGMPV3_UNSOLICITED = 28;

static inline struct net_namespace *igmp_dev_net(const struct in_device *in_dev) { return dev_net(in_dev->dev); }

// 1, 2 or 3: the IGMP version the device speaks now.
int igmp_version_of(const struct in_device *in_dev);
// The unsolicited report interval of the device's mode, in ticks (at least 1).
unsigned long igmp_unsolicited_interval(const struct in_device *in_dev);
// The device's robustness, or the namespace's "igmp_qrv" when it is 0.
u8 igmp_robustness(const struct in_device *in_dev);
bool igmp_group_reportable(struct net_namespace *net, __be32 addr);
// A source is in: the host receives it under the group's merged filter.
static inline bool igmp_source_is_in(const struct ip_mc_group *g, const struct ip_mc_source *s) {
  if (g->mode_users[IGMP_MODE_EXCLUDE])
    return s->mode_refs[IGMP_MODE_EXCLUDE] == g->mode_users[IGMP_MODE_EXCLUDE] && !s->mode_refs[IGMP_MODE_INCLUDE];
  return s->mode_refs[IGMP_MODE_INCLUDE] != 0;
}

void igmp_group_put(struct ip_mc_group *g);
// Group timer control; start runs with the group lock held.
void igmp_group_start_timer(struct ip_mc_group *g, unsigned long max);
void igmp_group_stop_timer(struct ip_mc_group *g);
void igmp_change_event(struct in_device *in_dev);
void igmpv3_clear_deleted(struct in_device *in_dev);
void igmp_free_sources(struct ip_mc_source *s);

// The message side; igmp_receive is the IPv4 handler of protocol 2 (skb at the IGMP message).
int igmp_receive(struct skbuff *skb);
void igmp_group_timer(struct wheel_timer *t);
void igmp_general_query_timer(struct wheel_timer *t);
void igmp_change_timer(struct wheel_timer *t);
int igmp_send_message(struct in_device *in_dev, struct ip_mc_group *g, u8 type);
void igmpv3_report_current_state(struct in_device *in_dev, struct ip_mc_group *g);
int igmp_device_event(struct notifier_block *nb, unsigned long event, void *ptr);
