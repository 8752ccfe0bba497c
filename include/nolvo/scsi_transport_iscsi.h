// The iSCSI transport class: the objects of an iSCSI initiator in the
// device model (sessions, connections, endpoints, interfaces) under the
// SCSI hosts of a registered transport, session blocking with the recovery
// timeout, connection error clean-up and target scanning of logged-in
// sessions.  Transport drivers register a table of operations; the control
// daemon drives them through the iSCSI netlink protocol.
#pragma once

#include "nolvo/device.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/scsi.h"
#include "nolvo/spinlock.h"
#include "nolvo/workqueue.h"

// Embeds a struct device in the iSCSI objects, so that parent pointers give the hierarchy and
// container_of leads from a generic device back to its object. A connection's parent is its
// session, and the host is reached from the session's parent. A transport is described by its
// operations table, which sessions, connections, interfaces and flash nodes point to, while
// dd_data holds what the driver keeps for itself. Control comes in through the operations, and
// results and errors go back to the daemon through the event functions near the end.
struct iscsi_cls_session;
struct iscsi_cls_conn;
struct iscsi_bus_flash_session;
struct iscsi_bus_flash_conn;
struct iscsi_endpoint;
struct bsg_job;
struct sockaddr;

// Session states.
enum : int { ISCSI_SESSION_LOGGED_IN = 0, ISCSI_SESSION_FAILED = 1, ISCSI_SESSION_FREE = 2 };
// Connection states.
enum : int { ISCSI_CONN_UP = 0, ISCSI_CONN_DOWN = 1, ISCSI_CONN_FAILED = 2, ISCSI_CONN_BOUND = 3 };
// Connection stop flags.
enum : int { STOP_CONN_TERM = 1, STOP_CONN_SUSPEND = 2, STOP_CONN_RECOVER = 3 };
// Interface types.
enum : int { ISCSI_IFACE_TYPE_IPV4 = 1, ISCSI_IFACE_TYPE_IPV6 = 2 };

// A transport driver's table; empty slots are tested before use.
struct iscsi_transport_ops {
  struct module *owner;
  const char *name;
  unsigned int caps;
  struct iscsi_cls_session *(*create_session)(struct iscsi_endpoint *ep, u16 cmds_max, u16 qdepth, u32 sn);
  void (*destroy_session)(struct iscsi_cls_session *session);
  struct iscsi_cls_conn *(*create_conn)(struct iscsi_cls_session *sess, u32 cid);
  void (*unbind_conn)(struct iscsi_cls_conn *conn, bool is_active);
  // The endpoint arrives as a 64-bit handle instead of a pointer, the form that
  // iscsi_lookup_endpoint takes.
  int (*bind_conn)(struct iscsi_cls_session *sess, struct iscsi_cls_conn *conn, u64 transport_eph, int is_leading);
  int (*start_conn)(struct iscsi_cls_conn *conn);
  // The flag is one of the STOP_CONN values, which are not separate bits: STOP_CONN_RECOVER (3)
  // equals STOP_CONN_TERM | STOP_CONN_SUSPEND (1 | 2). Compare for equality, since a mask test for
  // 1 would also accept 3.
  void (*stop_conn)(struct iscsi_cls_conn *conn, int flag);
  void (*destroy_conn)(struct iscsi_cls_conn *conn);
  int (*set_param)(struct iscsi_cls_conn *conn, int param, char *buf, int buflen);
  // This and the other parameter getters receive no buffer length, so the driver cannot check the
  // room itself and has to keep its text short. The setters do get a length.
  int (*get_ep_param)(struct iscsi_endpoint *ep, int param, char *buf);
  int (*get_conn_param)(struct iscsi_cls_conn *conn, int param, char *buf);
  int (*get_session_param)(struct iscsi_cls_session *session, int param, char *buf);
  int (*get_host_param)(struct scsi_host *host, int param, char *buf);
  int (*set_host_param)(struct scsi_host *host, int param, char *buf, int buflen);
  // data_size counts the data segment alone. The header has no length argument, so both sides must
  // agree on its size beforehand.
  int (*send_pdu)(struct iscsi_cls_conn *conn, void *hdr, char *data, u32 data_size);
  void (*get_stats)(struct iscsi_cls_conn *conn, void *stats);
  void (*session_recovery_timedout)(struct iscsi_cls_session *session);
  struct iscsi_endpoint *(*ep_connect)(struct scsi_host *host, struct sockaddr *dst_addr, int non_blocking);
  // The timeout is in milliseconds, unlike the session's recovery_tmo, which is in seconds.
  int (*ep_poll)(struct iscsi_endpoint *ep, int timeout_ms);
  void (*ep_disconnect)(struct iscsi_endpoint *ep);
  int (*tgt_dscvr)(struct scsi_host *host, int type, u32 enable, struct sockaddr *dst_addr);
  int (*set_path)(struct scsi_host *host, void *params);
  int (*set_iface_param)(struct scsi_host *host, void *data, u32 len);
  // The interface is passed untyped, so the driver has to convert it to the right type itself.
  int (*get_iface_param)(void *iface, int param_type, int param, char *buf);
  unsigned short (*attr_is_visible)(int param_type, int param);
  int (*bsg_request)(struct bsg_job *job);
  // The pid identifies the request: iscsi_ping_comp_event carries a pid too, which lets a
  // completion be paired with its ping.
  int (*send_ping)(struct scsi_host *host, u32 iface_num, u32 iface_type, u32 payload_size, u32 pid,
                   struct sockaddr *dst_addr);
  // CHAP records of ISCSI_CHAP_RECORD_SIZE bytes; *num_entries is the room, then the count written.
  int (*get_chap)(struct scsi_host *host, u16 chap_tbl_idx, u32 *num_entries, char *buf);
  int (*delete_chap)(struct scsi_host *host, u16 chap_tbl_idx);
  int (*set_chap)(struct scsi_host *host, void *data, int len);
  // Flash nodes: targets stored in an offload adapter's firmware.
  int (*get_flashnode_param)(struct iscsi_bus_flash_session *sess, int param, char *buf);
  int (*set_flashnode_param)(struct iscsi_bus_flash_session *sess, struct iscsi_bus_flash_conn *conn, void *data,
                             int len);
  int (*new_flashnode)(struct scsi_host *host, const char *buf, int len);
  int (*del_flashnode)(struct iscsi_bus_flash_session *sess);
  int (*login_flashnode)(struct iscsi_bus_flash_session *sess, struct iscsi_bus_flash_conn *conn);
  int (*logout_flashnode)(struct iscsi_bus_flash_session *sess, struct iscsi_bus_flash_conn *conn);
  int (*logout_flashnode_sid)(struct iscsi_cls_session *cls_sess);
  int (*get_host_stats)(struct scsi_host *host, char *buf, int len);
};
// A get_chap buffer needs room for *num_entries records on entry: for 3 records that is 3 * 524 =
// 1572 bytes.
constexpr unsigned int ISCSI_CHAP_RECORD_SIZE = 524, ISCSI_HOST_STATS_SIZE = 664;

// A flash-node session ("flashnode_sess-%u:%u" under its host) and its
// connection ("flashnode_conn-%u:%u:0"), on the bus "iscsi_flashnode".
struct iscsi_bus_flash_session {
  struct device dev;
  struct iscsi_transport_ops *transport;
  unsigned int target_id;
  int flash_state;
  int is_boot_target;
  u32 index;
  // Because they are freed with the node, these must be separate heap allocations owned by it, not
  // literals or buffers shared with another node.
  char *targetname, *targetalias, *portal_type;  // freed with the node
  void *dd_data;
};
struct iscsi_bus_flash_conn {
  struct device dev;
  struct iscsi_transport_ops *transport;
  char *ipaddress, *redirect_ipaddr, *link_local_ipv6_addr;  // freed with the node
  void *dd_data;
};

// One registered transport.
struct iscsi_internal {
  struct list_head list;
  struct iscsi_transport_ops *iscsi_transport;
  // Embedded instead of pointed to, so container_of can get from a template pointer back to this
  // structure. The template therefore lives exactly as long as the registration record around it.
  struct scsi_transport_template t;
  struct transport_attr_container conn_cont;
  struct transport_attr_container session_cont;
  struct device dev;  // class "iscsi_transport", named by the transport
};

// The transport's data of every SCSI host (28 bytes on this system).
struct iscsi_cls_host {
  // Atomic, so the count can change without the mutex below being held.
  atomic_t nr_scans;
  struct mutex mutex;
  void *bsg_q;
  u32 port_speed;
  u32 port_state;
};

struct iscsi_cls_session {
  struct list_head sess_list;
  struct iscsi_transport_ops *transport;
  // A spinlock, so code holding it must not sleep; take mutexes and make blocking driver calls
  // outside it.
  spinlock_t lock;
  // The work items are part of the session's own memory. Each must be finished or cancelled before
  // that memory is freed, or a worker would run on a freed session.
  struct work_item block_work, unblock_work, scan_work, unbind_work, destroy_work;
  struct delayed_work_item recovery_work;
  int recovery_tmo;  // seconds; -1 "off"
  bool recovery_tmo_sysfs_override;
  int creator;       // the creating daemon's port id, -1 when none
  int target_id;     // -1 when none
  // target_id alone does not tell a number drawn from the ID allocator from one the caller chose.
  // This flag keeps the difference, so that only a drawn number is given back.
  bool ida_used;
  u32 sid;
  // ISCSI_SESSION_LOGGED_IN is 0, so a session that is merely zero-filled reads as logged in.
  // Another state has to be stored explicitly before anyone relies on this field.
  int state;
  // The device is reference counted, so the session around it may be freed only once the last
  // reference is gone, not directly after removal.
  struct device dev;  // "session%u", under the host
  void *dd_data;
};

struct iscsi_cls_conn {
  struct list_head conn_list;
  struct iscsi_transport_ops *transport;
  // Identifies the connection within its session, which is why iscsi_conn_lookup needs the sid as
  // well.
  u32 cid;
  // The endpoint points back through its own conn field. Change both links together, or one side
  // keeps a stale pointer.
  struct iscsi_endpoint *ep;
  struct mutex ep_mutex;
  unsigned long flags;  // ISCSI_CLS_CONN_BIT_CLEANUP
  struct work_item cleanup_work;
  // ISCSI_CONN_UP is 0, so here too zero-filled memory reads as a working connection.
  int state;
  struct device dev;  // "connection%d:%u"
  void *dd_data;
};
// A bit number within flags, not a mask: the bit it names has the value 1 << 1 = 2.
#define ISCSI_CLS_CONN_BIT_CLEANUP 1

struct iscsi_endpoint {
  void *dd_data;
  struct device dev;  // "ep-%llu"
  u64 id;
  struct iscsi_cls_conn *conn;
};

struct iscsi_iface {
  struct device dev;  // "ipv4-iface-%u-%u" / "ipv6-iface-%u-%u"
  struct iscsi_transport_ops *transport;
  // Selects the ipv4 or ipv6 form of the device name, so an IPv4 and an IPv6 interface can share
  // the same number without a name clash.
  u32 iface_type;
  u32 iface_num;
  void *dd_data;
};

// Plain pointer arithmetic without a type or null check: the device must be one embedded in a
// session. Where it may be something else, test it with iscsi_is_session_dev first.
static inline struct iscsi_cls_session *iscsi_dev_to_session(struct device *dev) {
  return container_of(dev, struct iscsi_cls_session, dev);
}
static inline struct iscsi_cls_conn *iscsi_dev_to_conn(struct device *dev) {
  return container_of(dev, struct iscsi_cls_conn, dev);
}
// Needs dev.parent to be set already, as the host is found through it and not stored in the
// session.
static inline struct scsi_host *iscsi_session_to_shost(struct iscsi_cls_session *session) {
  return dev_to_shost(session->dev.parent);
}
// Valid because a connection's parent is the session's embedded device. Passing the result to
// iscsi_session_to_shost gives the connection's host.
static inline struct iscsi_cls_session *iscsi_conn_to_session(struct iscsi_cls_conn *conn) {
  return iscsi_dev_to_session(conn->dev.parent);
}

extern int iscsi_debug_session, iscsi_debug_conn;  // scsi_transport_iscsi.debug_session / debug_conn

// Unregistering takes the same table, so it has to stay in place for as long as the transport is
// registered.
struct scsi_transport_template *iscsi_register_transport(struct iscsi_transport_ops *tt);
void iscsi_unregister_transport(struct iscsi_transport_ops *tt);
struct iscsi_internal *iscsi_transport_lookup(const char *name);

// Allocation is separate from iscsi_add_session, which leaves a driver time to fill in its dd_size
// bytes before the session is added. iscsi_create_session takes the arguments of both steps.
struct iscsi_cls_session *iscsi_alloc_session(struct scsi_host *host, struct iscsi_transport_ops *transport,
                                              int dd_size);
int iscsi_add_session(struct iscsi_cls_session *session, int target_id);
struct iscsi_cls_session *iscsi_create_session(struct scsi_host *host, struct iscsi_transport_ops *transport,
                                               int dd_size, int target_id);
void iscsi_remove_session(struct iscsi_cls_session *session);
void iscsi_free_session(struct iscsi_cls_session *session);
void iscsi_block_session(struct iscsi_cls_session *session);
void iscsi_unblock_session(struct iscsi_cls_session *session);
int iscsi_session_chkready(struct iscsi_cls_session *session);
bool iscsi_is_session_online(struct iscsi_cls_session *session);
bool iscsi_is_session_dev(const struct device *dev);
int iscsi_block_scsi_eh(struct scsi_command *cmd);
int iscsi_scan_finished(struct scsi_host *host, unsigned long time);
void iscsi_host_for_each_session(struct scsi_host *host, void (*fn)(struct iscsi_cls_session *));
struct iscsi_cls_session *iscsi_session_lookup(u32 sid);
bool iscsi_session_has_conns(struct iscsi_cls_session *session);

struct iscsi_cls_conn *iscsi_create_conn(struct iscsi_cls_session *session, int dd_size, u32 cid);
int iscsi_destroy_conn(struct iscsi_cls_conn *conn);
void iscsi_get_conn(struct iscsi_cls_conn *conn);
void iscsi_put_conn(struct iscsi_cls_conn *conn);
struct iscsi_cls_conn *iscsi_conn_lookup(u32 sid, u32 cid);
void iscsi_conn_error_event(struct iscsi_cls_conn *conn, int error);
void iscsi_conn_login_event(struct iscsi_cls_conn *conn, int state);
void iscsi_stop_conn(struct iscsi_cls_conn *conn, int flag);
void iscsi_ep_disconnect(struct iscsi_cls_conn *conn, bool is_active);

struct iscsi_endpoint *iscsi_create_endpoint(int dd_size);
void iscsi_destroy_endpoint(struct iscsi_endpoint *ep);
struct iscsi_endpoint *iscsi_lookup_endpoint(u64 handle);
// Gives back the reference that came with iscsi_lookup_endpoint; a missing call keeps the
// endpoint's memory from being released.
void iscsi_put_endpoint(struct iscsi_endpoint *ep);

struct iscsi_iface *iscsi_create_iface(struct scsi_host *host, struct iscsi_transport_ops *transport,
                                       u32 iface_type, u32 iface_num, int dd_size);
void iscsi_destroy_iface(struct iscsi_iface *iface);

struct iscsi_bus_flash_session *iscsi_create_flashnode_sess(struct scsi_host *host, int index,
                                                            struct iscsi_transport_ops *transport, int dd_size);
struct iscsi_bus_flash_conn *iscsi_create_flashnode_conn(struct scsi_host *host,
                                                         struct iscsi_bus_flash_session *fnode_sess,
                                                         struct iscsi_transport_ops *transport, int dd_size);
struct device *iscsi_find_flashnode_sess(struct scsi_host *host, void *data, int (*fn)(struct device *dev, void *data));
struct device *iscsi_find_flashnode_conn(struct iscsi_bus_flash_session *fnode_sess);
void iscsi_destroy_flashnode_sess(struct iscsi_bus_flash_session *fnode_sess);
void iscsi_destroy_all_flashnode(struct scsi_host *host);
bool iscsi_flashnode_bus_match(struct device *dev, struct device_driver *drv);
bool iscsi_is_flashnode_sess_dev(const struct device *dev);
bool iscsi_is_flashnode_conn_dev(const struct device *dev);

// The netlink control channel: events to the control daemon.
u64 iscsi_handle(const struct iscsi_transport_ops *tt);
extern struct mutex iscsi_rx_queue_mutex;
// Takes 32 bits where iscsi_handle yields 64, so the match depends on the low half being enough to
// tell transports apart.
struct iscsi_internal *iscsi_transport_by_handle32(u32 handle);
void iscsi_session_unlink(struct iscsi_cls_session *session);
int iscsi_session_event_send(struct iscsi_cls_session *session, int event);
void iscsi_conn_event_send(struct iscsi_cls_conn *conn, int event, int value);
int iscsi_recv_pdu(struct iscsi_cls_conn *conn, const void *hdr, const char *data, u32 data_size);
// The 16-bit size limits a message to 65535 bytes; a length of 65536 would be converted to 0.
int iscsi_offload_mesg(struct scsi_host *host, struct iscsi_transport_ops *tt, u32 type, char *data, u16 data_size);
void iscsi_post_host_event(u32 host_no, struct iscsi_transport_ops *tt, int code, u32 data_size, u8 *data);
void iscsi_ping_comp_event(u32 host_no, struct iscsi_transport_ops *tt, u32 status, u32 pid, u32 data_size, u8 *data);
struct va_format;
// The compiler checks the arguments from the fourth on against the format in the third. The
// va_format handed to trace refers to this call's argument list, so the callback must not keep it
// after returning.
void iscsi_dbg_trace(void (*trace)(struct device *dev, struct va_format *vaf), struct device *dev, const char *fmt,
                     ...) __printf(3, 4);

// The parameter files the transport answers, with the class's own files.
struct sysfs_attribute_group;
// The class's own files are supplied here, so this has to run before the session and connection
// groups are put to use.
void iscsi_attr_groups_init(struct device_attribute_file **session_own, struct device_attribute_file **conn_own);
const struct sysfs_attribute_group *iscsi_host_group();
const struct sysfs_attribute_group *iscsi_session_group();
const struct sysfs_attribute_group *iscsi_conn_group();
const struct sysfs_attribute_group *iscsi_iface_group();
const struct device_type *iscsi_flashnode_sess_type();
const struct device_type *iscsi_flashnode_conn_type();

const char *iscsi_get_ipaddress_state_name(int state);
const char *iscsi_get_router_state_name(int state);
const char *iscsi_get_discovery_parent_name(int parent_type);
// Takes the host instead of a number, as port_speed and port_state are kept per host in
// iscsi_cls_host.
const char *iscsi_get_port_speed_name(struct scsi_host *host);
const char *iscsi_get_port_state_name(struct scsi_host *host);
