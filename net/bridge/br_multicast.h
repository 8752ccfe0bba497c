// Multicast snooping inside the bridge: the multicast database of groups,
// their member ports and sources, the router ports, the querier state and
// the counters of IGMP and MLD messages.  Included by br_private.h.
#pragma once

#include "net/mcast6.h"
#include "nolvo/compiler.h"
#include "nolvo/in6.h"
#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/rhashtable.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/workqueue.h"

struct br_bridge;
struct br_port;
struct skbuff;
struct net_device;

// Bridge options of snooping (bits of br_bridge.options).
inline constexpr u32 BROPT_MULTICAST_ENABLED = 1u << 6;
inline constexpr u32 BROPT_MULTICAST_QUERIER = 1u << 7;
inline constexpr u32 BROPT_MULTICAST_QUERY_USE_IFADDR = 1u << 8;
inline constexpr u32 BROPT_MULTICAST_STATS_ENABLED = 1u << 9;
inline constexpr u32 BROPT_HAS_IPV6_ADDR = 1u << 10;

// Port flags of snooping.
inline constexpr u32 BR_MULTICAST_FAST_LEAVE = 0x8;
inline constexpr u32 BR_MULTICAST_TO_UNICAST = 0x1000;

// The frame control flag of frames meant for multicast routers only.
inline constexpr u8 BR_CB_MROUTERS_ONLY = 0x1;

inline constexpr u16 MC_PROTO_IPV4 = 0x0800, MC_PROTO_IPV6 = 0x86DD;

// A database key, compared byte-wise: bytes an address leaves are zero.
struct mcast_key {
  u8 src[16];    // all zero: any source, a (*,G) key
  u8 group[16];  // IPv4 fills the first 4 bytes
  __be16 proto;  // network order
  u16 vid;
};
static_assert(sizeof(mcast_key) == 36, "compared byte-wise");

// Thirty counters; pairs are [received, sent].
struct mcast_counters {
  u64 igmp_v1queries[2], igmp_v2queries[2], igmp_v3queries[2], igmp_leaves[2];
  u64 igmp_v1reports[2], igmp_v2reports[2], igmp_v3reports[2], igmp_parse_errors;
  u64 mld_v1queries[2], mld_v2queries[2], mld_leaves[2], mld_v1reports[2], mld_v2reports[2], mld_parse_errors;
  u64 mcast_bytes[2], mcast_packets[2];
};
static_assert(sizeof(mcast_counters) == 240, "extended link statistics record");
enum : int { MCAST_DIR_RX = 0, MCAST_DIR_TX = 1 };

enum mcast_router_mode : u8 {
  MCAST_ROUTER_DISABLED = 0,
  MCAST_ROUTER_LEARNED = 1,
  MCAST_ROUTER_PERMANENT = 2,
  MCAST_ROUTER_TEMP = 3,
};

// Entries removed from the database wait on the bridge's destruction list.
struct mcast_gc {
  struct list_head link;
  void (*destroy)(struct mcast_gc *gc);
};

struct mcast_own_query {
  struct wheel_timer timer;
  u32 startup_sent;
  struct br_bridge *br;
  struct br_port *port;  // none: the bridge device's own
};

struct mcast_other_querier {
  struct wheel_timer timer;  // runs while a foreign querier is heard
  unsigned long delay_time;  // not trusted before this tick
  struct br_bridge *br;
};

struct mcast_querier_id {
  union {
    __be32 v4;
    struct in6_addr v6;
  } addr;
  struct br_port *port;  // none for the bridge itself
};

// Port-group flags.
inline constexpr u8 PG_PERMANENT = 0x01;
inline constexpr u8 PG_OFFLOADED = 0x02;
inline constexpr u8 PG_FAST_LEFT = 0x04;
inline constexpr u8 PG_STAR_EXCLUDED = 0x08;
inline constexpr u8 PG_BLOCKED = 0x10;

// Filter modes: MCAST_EXCLUDE, MCAST_INCLUDE (net/mcast6.h).
inline constexpr u8 MDB_ORIGIN_KERNEL = 2, MDB_ORIGIN_STATIC = 4;
inline constexpr unsigned int MDB_PG_MAX_SRCS = 32;

// Source flags.
inline constexpr u8 SRC_MARK_DELETE = 0x01;
inline constexpr u8 SRC_MARK_QUERY = 0x02;
inline constexpr u8 SRC_INSTALLED = 0x04;

struct mdb_port_group;

struct mdb_group {
  struct rhash_head table_link;
  struct br_bridge *br;
  struct mdb_port_group *ports;  // descending port order
  struct mcast_key key;
  bool host_joined;
  struct wheel_timer timer;
  struct list_head list;  // in the bridge's group list
  struct mcast_gc gc;
  struct rcu_entry rcu;
};

// The key of the source-port table.
struct mdb_pg_key {
  struct br_port *port;
  struct mcast_key addr;
};

struct mdb_port_group {
  struct mdb_port_group *next;  // next member of the group
  struct mdb_pg_key key;        // port, copy of the group's key
  u8 eth_addr[6];               // ff:ff:ff:ff:ff:ff unless tracked per host
  u8 flags;
  u8 filter_mode;
  u8 grp_query_rexmit_cnt;
  u8 origin;
  struct list_head src_list;
  u32 src_count;
  struct wheel_timer timer, rexmit_timer;
  struct list_head port_link;  // in the port's list
  struct rhash_head sg_link;   // in the source-port table, (S,G) only
  bool in_sg_table;
  struct mcast_gc gc;
  struct rcu_entry rcu;
};

struct mdb_source {
  struct list_head link;
  struct mcast_key addr;
  struct mdb_port_group *pg;
  u8 flags;
  u8 src_query_rexmit_cnt;
  struct wheel_timer timer;
  struct br_bridge *br;
  struct mcast_gc gc;
  struct rcu_entry rcu;
};

// The bridge's snooping state.
struct mcast_bridge {
  u32 hash_max;
  u32 last_member_count;
  u32 startup_query_count;
  u8 igmp_version;
  u8 router_mode;
  u8 mld_version;
  unsigned long last_member_interval;
  unsigned long membership_interval;
  unsigned long querier_interval;
  unsigned long query_interval;
  unsigned long query_response_interval;
  unsigned long startup_query_interval;
  spinlock_t lock;
  struct rhashtable group_table;
  struct rhashtable sg_port_table;
  bool tables_ready;
  struct list_head gc_list;
  struct list_head group_list;
  struct list_head router_list;  // descending port order
  struct wheel_timer router_timer;
  struct mcast_other_querier ip4_other_query;
  struct mcast_own_query ip4_own_query;
  struct mcast_querier_id ip4_querier;
  struct mcast_counters *stats;
  struct mcast_other_querier ip6_other_query;
  struct mcast_own_query ip6_own_query;
  struct mcast_querier_id ip6_querier;
  struct work_item gc_work;
};

// A port's snooping state.
struct mcast_port {
  struct mcast_own_query ip4_own_query;
  struct mcast_own_query ip6_own_query;
  u8 router_mode;
  struct mcast_counters *stats;
  struct wheel_timer router_timer;
  struct list_head groups;       // the port's mdb_port_group entries
  struct list_head router_link;  // empty while not a router port
};

// The fixed total order of ports that member lists and the router list
// keep (descending): the identity of the port records.
static inline bool mcast_port_lower(const struct br_port *a, const struct br_port *b) {
  return (uintptr_t)a < (uintptr_t)b;
}

static inline bool mcast_key_is_sg(const struct mcast_key *key) {
  for (u8 b : key->src)
    if (b) return true;
  return false;
}

// LMQT and GMI.
unsigned long mcast_lmqt(const struct br_bridge *br);
unsigned long mcast_gmi(const struct br_bridge *br);

// ---- exported --------------------------------------------------------------------------------------------

bool br_multicast_enabled(const struct net_device *dev);
bool br_multicast_router(const struct net_device *dev);
bool br_multicast_has_querier_anywhere(struct net_device *dev, int proto);
bool br_multicast_has_querier_adjacent(struct net_device *dev, int proto);
// One element of br_multicast_list_adjacent's list, owned by the caller.
struct br_ip_list {
  struct list_head list;
  struct mcast_key addr;
};
int br_multicast_list_adjacent(struct net_device *dev, struct list_head *list);

// ---- for the bridge (br_multicast, br_mdb) ---------------------------------------------------------------

void mcast_bridge_init(struct br_bridge *br);
int mdb_tables_init(struct br_bridge *br);
void mdb_tables_fini(struct br_bridge *br);
int mcast_stats_alloc(struct br_bridge *br);
void mcast_stats_free(struct br_bridge *br);
void mcast_bridge_open(struct br_bridge *br);
void mcast_bridge_stop(struct br_bridge *br);
void mcast_bridge_destroy(struct br_bridge *br);
void mcast_join_snoopers(struct br_bridge *br);
void mcast_leave_snoopers(struct br_bridge *br);
int mcast_port_init(struct br_port *p);
void mcast_port_fini(struct br_port *p);
void mcast_port_enable(struct br_port *p);
void mcast_port_disable(struct br_port *p);

int mcast_snoop_rcv(struct br_bridge *br, struct br_port *p, struct skbuff *skb, u16 vid);
struct mdb_group *mdb_lookup_for_frame(struct br_bridge *br, struct skbuff *skb, u16 vid);
bool mcast_querier_present(struct br_bridge *br, u16 proto);
void mcast_count_message(struct br_bridge *br, struct br_port *p, const struct skbuff *skb, u8 type, int dir);
void mcast_count_parse_error(struct br_bridge *br, struct br_port *p, u16 proto);

int mcast_set_bridge_router(struct br_bridge *br, unsigned long mode);
int mcast_set_port_router(struct br_port *p, unsigned long mode);
int mcast_set_snooping(struct br_bridge *br, unsigned long on);
int mcast_set_querier(struct br_bridge *br, unsigned long on);
int mcast_set_igmp_version(struct br_bridge *br, unsigned long version);
int mcast_set_mld_version(struct br_bridge *br, unsigned long version);
void mcast_stats_read(struct br_bridge *br, struct br_port *p, struct mcast_counters *out);

// A router signal (query, PIM hello, router advertisement) for a port or the
// bridge itself; multicast lock held.
void mcast_router_signal(struct br_bridge *br, struct br_port *p);

// Database operations, multicast lock held unless said otherwise.
struct mdb_group *mdb_group_find(struct br_bridge *br, const struct mcast_key *key);
struct mdb_group *mdb_group_create(struct br_bridge *br, const struct mcast_key *key);
struct mdb_port_group *mdb_port_group_create(struct br_port *p, const struct mcast_key *key,
                                             struct mdb_port_group *next, const u8 *host, u8 filter_mode, u8 origin);
// Takes the lock itself; an error pointer, null (no port or nothing done) or the member.
struct mdb_port_group *mdb_group_add_member(struct br_bridge *br, struct br_port *p, const struct mcast_key *key,
                                            const u8 *host, u8 filter_mode, bool old_version, bool blocked);
void mdb_port_group_remove(struct mdb_group *g, struct mdb_port_group *pg);
void mdb_port_group_find_remove(struct br_bridge *br, struct mdb_port_group *pg);
void mdb_group_remove(struct br_bridge *br, struct mdb_group *g);
void mdb_host_join(struct mdb_group *g, bool notify);
void mdb_host_leave(struct mdb_group *g, bool notify);
// Takes the lock itself.
void mcast_leave_group(struct br_bridge *br, struct br_port *p, const struct mcast_key *key,
                       struct mcast_other_querier *other, struct mcast_own_query *own, const u8 *host);
void mdb_gc_queue(struct br_bridge *br, struct mcast_gc *gc);
void mdb_gc_run(struct list_head *list);
void mdb_group_expired(struct wheel_timer *t);
void mdb_port_group_expired(struct wheel_timer *t);

// ---- querier and queries (br_multicast_query) ----------------------------------------------------------

void mcast_own_query_expired(struct wheel_timer *t);
void mcast_other_query_expired(struct wheel_timer *t);
void mcast_rexmit_expired(struct wheel_timer *t);
void mcast_start_querier(struct br_bridge *br, struct mcast_own_query *own);
void mcast_send_query(struct br_bridge *br, struct br_port *p, struct mdb_port_group *pg, const struct mcast_key *dst,
                      const struct mcast_key *group, bool with_srcs, u8 sflag, bool *need_rexmit);
int mcast_query_rcv_ipv4(struct br_bridge *br, struct br_port *p, struct skbuff *skb, u16 vid);
int mcast_query_rcv_ipv6(struct br_bridge *br, struct br_port *p, struct skbuff *skb, u16 vid);

// ---- group records and sources (br_multicast_sources) ----------------------------------------------------

int mcast_group_records_rcv(struct br_bridge *br, struct br_port *p, struct skbuff *skb, u16 vid);
void mdb_source_remove(struct mdb_port_group *pg, struct mdb_source *src, bool fastleave);
void mdb_star_mode_apply(struct mdb_port_group *pg, u8 filter_mode);
void mdb_star_host_sync(struct mdb_group *g);

// ---- database requests and notices (br_mdb_netlink) --------------------------------------------------------

inline constexpr int RTM_NEWMDB = 84, RTM_DELMDB = 85;
void mdb_notify(struct br_bridge *br, struct br_port *p, const struct mcast_key *key, struct mdb_port_group *pg,
                int type);
void mcast_router_notify(struct br_bridge *br, struct br_port *p, int type);
// The add, delete and dump requests of routing netlink.
int mdb_netlink_init(void);
void mdb_netlink_fini(void);
