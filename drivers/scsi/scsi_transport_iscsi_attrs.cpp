// The sysfs files of iSCSI hosts, sessions, connections and interfaces
// that the transport driver answers: each names a parameter (type and
// code) that the driver's get operation writes as text, and exists with
// the mode the driver's attribute-visible operation gives it.
#include "nolvo/scsi_transport_iscsi.h"

#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/sysfs.h"
#include "nolvo/transport_class.h"

namespace {

// Selects the object a file belongs to, and with it the transport lookup, the get operation and
// the parameter type. The two interface families have no case of their own in transport_of() and
// param_show() but fall to the default there, and param_type() defaults to ISCSI_PARAM. A new
// family therefore needs a case in all three functions, or its device would be treated as an
// iscsi_iface.
enum : u8 { FAM_HOST, FAM_SESSION, FAM_CONN, FAM_IFACE_NET, FAM_IFACE_ISCSI, FAM_FNODE_SESS, FAM_FNODE_CONN };
// F_ADMIN is tested at each read, F_IPV4 and F_IPV6 when visibility is decided, and F_VIA_EP in
// the connection branch of param_show(). The values are separate bits, so flags can be combined.
enum : u8 { F_ADMIN = 0x1, F_IPV4 = 0x2, F_IPV6 = 0x4, F_VIA_EP = 0x8 };
// Parameter types given to the attribute-visible operation.
constexpr int ISCSI_PARAM = 0, ISCSI_HOST_PARAM = 1, ISCSI_NET_PARAM = 2, ISCSI_FLASHNODE_PARAM = 3,
              ISCSI_IFACE_PARAM = 5;

// One table entry, with the sysfs file embedded in it. param_show() and param_visible() are handed
// just the file or its attribute and step back to the entry with container_of(), so a file whose
// show is param_show must live inside a param_attr.
struct param_attr {
  struct device_attribute_file file;
  // Has a meaning only together with the family: 4 is "port_state" for a host, "initial_r2t" for a
  // session and "bootproto" for the network side of an interface.
  int code;
  u8 family;
  u8 flags;
};

// Declared ahead of its body because the tables below store its address, which also serves
// is_param() as the mark of a table entry.
ssize_t param_show(struct device *dev, struct device_attribute_file *file, char *buf);

// Builds a read-only entry: there is no store function. The 0444 is a placeholder in practice,
// since param_visible() returns the transport's mode for these files instead of this one.
#define P(fam, name, code, flags) {{{name, 0444}, param_show, nullptr}, code, fam, flags}

param_attr host_params[] = {
    P(FAM_HOST, "hwaddress", 0, 0), P(FAM_HOST, "initiatorname", 1, 0), P(FAM_HOST, "netdev", 2, 0),
    P(FAM_HOST, "ipaddress", 3, 0), P(FAM_HOST, "port_state", 4, 0),   P(FAM_HOST, "port_speed", 5, 0),
};

// Session and connection codes share one number space, because param_type() reports ISCSI_PARAM
// for both and the visibility operation sees just type and code. The gaps here, such as 12 to 14,
// are filled by conn_params; a code used in both tables would get one answer for two different
// files.
param_attr session_params[] = {
    P(FAM_SESSION, "initial_r2t", 4, 0), P(FAM_SESSION, "max_outstanding_r2t", 5, 0),
    P(FAM_SESSION, "immediate_data", 6, 0), P(FAM_SESSION, "first_burst_len", 7, 0),
    P(FAM_SESSION, "max_burst_len", 8, 0), P(FAM_SESSION, "data_pdu_in_order", 9, 0),
    P(FAM_SESSION, "data_seq_in_order", 10, 0), P(FAM_SESSION, "erl", 11, 0),
    P(FAM_SESSION, "targetname", 15, 0), P(FAM_SESSION, "tpgt", 16, 0),
    P(FAM_SESSION, "username", 22, F_ADMIN), P(FAM_SESSION, "username_in", 23, F_ADMIN),
    P(FAM_SESSION, "password", 24, F_ADMIN), P(FAM_SESSION, "password_in", 25, F_ADMIN),
    P(FAM_SESSION, "fast_abort", 26, 0), P(FAM_SESSION, "abort_tmo", 27, 0),
    P(FAM_SESSION, "lu_reset_tmo", 28, 0), P(FAM_SESSION, "ifacename", 32, 0),
    P(FAM_SESSION, "isid", 33, 0), P(FAM_SESSION, "initiatorname", 34, 0),
    P(FAM_SESSION, "tgt_reset_tmo", 35, 0), P(FAM_SESSION, "targetalias", 36, 0),
    P(FAM_SESSION, "chap_in_idx", 37, F_ADMIN), P(FAM_SESSION, "chap_out_idx", 38, F_ADMIN),
    P(FAM_SESSION, "boot_root", 39, 0), P(FAM_SESSION, "boot_nic", 40, 0),
    P(FAM_SESSION, "boot_target", 41, 0), P(FAM_SESSION, "auto_snd_tgt_disable", 42, 0),
    P(FAM_SESSION, "discovery_session", 43, 0), P(FAM_SESSION, "portal_type", 44, 0),
    P(FAM_SESSION, "chap_auth", 45, 0), P(FAM_SESSION, "discovery_logout", 46, 0),
    P(FAM_SESSION, "bidi_chap", 47, 0), P(FAM_SESSION, "discovery_auth_optional", 48, 0),
    P(FAM_SESSION, "def_time2wait", 49, 0), P(FAM_SESSION, "def_time2retain", 50, 0),
    P(FAM_SESSION, "tsid", 55, 0), P(FAM_SESSION, "def_taskmgmt_tmo", 56, 0),
    P(FAM_SESSION, "discovery_parent_idx", 69, 0), P(FAM_SESSION, "discovery_parent_type", 70, 0),
};

// "port" and "address" are marked F_VIA_EP because a transport with endpoints reports them from
// the endpoint, not from the connection.
param_attr conn_params[] = {
    P(FAM_CONN, "max_recv_dlength", 0, 0), P(FAM_CONN, "max_xmit_dlength", 1, 0),
    P(FAM_CONN, "header_digest", 2, 0), P(FAM_CONN, "data_digest", 3, 0),
    P(FAM_CONN, "ifmarker", 12, 0), P(FAM_CONN, "ofmarker", 13, 0),
    P(FAM_CONN, "exp_statsn", 14, 0), P(FAM_CONN, "persistent_address", 17, 0),
    P(FAM_CONN, "persistent_port", 18, 0), P(FAM_CONN, "port", 20, F_VIA_EP),
    P(FAM_CONN, "address", 21, F_VIA_EP), P(FAM_CONN, "ping_tmo", 30, 0),
    P(FAM_CONN, "recv_tmo", 31, 0), P(FAM_CONN, "max_segment_size", 51, 0),
    P(FAM_CONN, "statsn", 52, 0), P(FAM_CONN, "keepalive_tmo", 53, 0),
    P(FAM_CONN, "local_port", 54, 0), P(FAM_CONN, "tcp_timestamp_stat", 57, 0),
    P(FAM_CONN, "tcp_wsf_disable", 58, 0), P(FAM_CONN, "tcp_nagle_disable", 59, 0),
    P(FAM_CONN, "tcp_timer_scale", 60, 0), P(FAM_CONN, "tcp_timestamp_enable", 61, 0),
    P(FAM_CONN, "tcp_xmit_wsf", 62, 0), P(FAM_CONN, "tcp_recv_wsf", 63, 0),
    P(FAM_CONN, "fragment_disable", 64, 0), P(FAM_CONN, "ipv4_tos", 65, 0),
    P(FAM_CONN, "ipv6_traffic_class", 66, 0), P(FAM_CONN, "ipv6_flow_label", 67, 0),
    P(FAM_CONN, "is_fw_assigned_ipv6", 68, 0), P(FAM_CONN, "local_ipaddr", 71, 0),
};

#define N(name, code, flags) P(FAM_IFACE_NET, name, code, flags)
#define I(name, code) P(FAM_IFACE_ISCSI, name, code, 0)
// The name "ipaddress" occurs twice, with code 1 for IPv4 and code 7 for IPv6. A directory can
// hold one file of a given name, so this works because param_visible() hides the entry of the
// other address family. Entries with flags 0 apply to both kinds of interface.
param_attr iface_params[] = {
    N("enabled", 12, 0), N("vlan_id", 13, 0), N("vlan_priority", 14, 0), N("vlan_enabled", 15, 0),
    N("mtu", 19, 0), N("port", 20, 0), N("ipaddress_state", 21, 0), N("delayed_ack_en", 24, 0),
    N("tcp_nagle_disable", 25, 0), N("tcp_wsf_disable", 26, 0), N("tcp_wsf", 27, 0),
    N("tcp_timer_scale", 28, 0), N("tcp_timestamp_en", 29, 0), N("cache_id", 30, 0), N("redirect_en", 55, 0),
    N("ipaddress", 1, F_IPV4), N("subnet", 2, F_IPV4), N("gateway", 3, F_IPV4), N("bootproto", 4, F_IPV4),
    N("dhcp_dns_address_en", 31, F_IPV4), N("dhcp_slp_da_info_en", 32, F_IPV4), N("tos_en", 33, F_IPV4),
    N("tos", 34, F_IPV4), N("grat_arp_en", 35, F_IPV4), N("dhcp_alt_client_id_en", 36, F_IPV4),
    N("dhcp_alt_client_id", 37, F_IPV4), N("dhcp_req_vendor_id_en", 38, F_IPV4),
    N("dhcp_use_vendor_id_en", 39, F_IPV4), N("dhcp_vendor_id", 40, F_IPV4), N("dhcp_learn_iqn_en", 41, F_IPV4),
    N("fragment_disable", 42, F_IPV4), N("incoming_forwarding_en", 43, F_IPV4), N("ttl", 44, F_IPV4),
    N("link_local_addr", 6, F_IPV6), N("ipaddress", 7, F_IPV6), N("router_addr", 8, F_IPV6),
    N("ipaddr_autocfg", 9, F_IPV6), N("link_local_autocfg", 10, F_IPV6), N("link_local_state", 22, F_IPV6),
    N("router_state", 23, F_IPV6), N("grat_neighbor_adv_en", 45, F_IPV6), N("mld_en", 46, F_IPV6),
    N("flow_label", 47, F_IPV6), N("traffic_class", 48, F_IPV6), N("hop_limit", 49, F_IPV6),
    N("nd_reachable_tmo", 50, F_IPV6), N("nd_rexmit_time", 51, F_IPV6), N("nd_stale_tmo", 52, F_IPV6),
    N("dup_addr_detect_cnt", 53, F_IPV6), N("router_adv_link_mtu", 54, F_IPV6),
    I("def_taskmgmt_tmo", 0), I("header_digest", 1), I("data_digest", 2), I("immediate_data", 3),
    I("initial_r2t", 4), I("data_seq_in_order", 5), I("data_pdu_in_order", 6), I("erl", 7),
    I("max_recv_dlength", 8), I("first_burst_len", 9), I("max_outstanding_r2t", 10), I("max_burst_len", 11),
    I("chap_auth", 12), I("bidi_chap", 13), I("discovery_auth_optional", 14), I("discovery_logout", 15),
    I("strict_login_comp_en", 16), I("initiator_name", 17),
};
#undef N
#undef I

#define S(name, code, flags) P(FAM_FNODE_SESS, name, code, flags)
// These codes and those of fnode_conn_params form one numbering without overlaps. Both tables are
// read through get_flashnode_param with the session as the object, so the code alone tells the
// driver whether a session or a connection value is wanted.
param_attr fnode_sess_params[] = {
    S("portal_type", 1, 0), S("auto_snd_tgt_disable", 2, 0), S("discovery_session", 3, 0), S("entry_enable", 4, 0),
    S("immediate_data", 7, 0), S("initial_r2t", 8, 0), S("data_seq_in_order", 9, 0), S("data_pdu_in_order", 10, 0),
    S("chap_auth", 11, 0), S("discovery_logout", 13, 0), S("bidi_chap", 14, 0), S("discovery_auth_optional", 15, 0),
    S("erl", 16, 0), S("first_burst_len", 25, 0), S("def_time2wait", 26, 0), S("def_time2retain", 27, 0),
    S("max_outstanding_r2t", 28, 0), S("isid", 30, 0), S("tsid", 31, 0), S("max_burst_len", 33, 0),
    S("def_taskmgmt_tmo", 34, 0), S("targetalias", 36, 0), S("targetname", 43, 0), S("tpgt", 44, 0),
    S("discovery_parent_idx", 46, 0), S("discovery_parent_type", 47, 0), S("chap_in_idx", 50, F_ADMIN),
    S("chap_out_idx", 51, F_ADMIN), S("username", 52, F_ADMIN), S("username_in", 53, F_ADMIN),
    S("password", 54, F_ADMIN), S("password_in", 55, F_ADMIN), S("is_boot_target", 58, 0),
};
#undef S
#define C(name, code) P(FAM_FNODE_CONN, name, code, 0)
param_attr fnode_conn_params[] = {
    C("is_fw_assigned_ipv6", 0), C("header_digest", 5), C("data_digest", 6), C("snack_req", 12),
    C("tcp_timestamp_stat", 17), C("tcp_nagle_disable", 18), C("tcp_wsf_disable", 19), C("tcp_timer_scale", 20),
    C("tcp_timestamp_enable", 21), C("fragment_disable", 22), C("max_recv_dlength", 23), C("max_xmit_dlength", 24),
    C("keepalive_tmo", 29), C("port", 32), C("ipaddress", 35), C("redirect_ipaddr", 37), C("max_segment_size", 38),
    C("local_port", 39), C("ipv4_tos", 40), C("ipv6_traffic_class", 41), C("ipv6_flow_label", 42),
    C("link_local_ipv6", 45), C("tcp_xmit_wsf", 48), C("tcp_recv_wsf", 49), C("statsn", 56), C("exp_statsn", 57),
};
#undef C
#undef P

// Works on true arrays only; given a pointer it would divide the pointer's size by the element's
// size.
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

// One slot beyond the parameters holds the terminating null. With six host parameters the array
// has seven entries.
struct sysfs_attribute *host_files[COUNT(host_params) + 1];
// Five extra slots: up to four files of the class's own plus the terminating null. fill() does not
// check the bound, so a fifth own file needs a larger number here.
struct sysfs_attribute *session_files[COUNT(session_params) + 5];
// Two extra slots leave room for one file of the class's own and the terminating null.
struct sysfs_attribute *conn_files[COUNT(conn_params) + 2];
struct sysfs_attribute *iface_files[COUNT(iface_params) + 1];
struct sysfs_attribute *fnode_sess_files[COUNT(fnode_sess_params) + 1];
struct sysfs_attribute *fnode_conn_files[COUNT(fnode_conn_params) + 1];

// Valid just for a device that is embedded in an iscsi_bus_flash_session; the result is plain
// pointer arithmetic and cannot detect a wrong device.
struct iscsi_bus_flash_session *dev_to_fnode_sess(struct device *dev) {
  return container_of(dev, struct iscsi_bus_flash_session, dev);
}

struct iscsi_iface *dev_to_iface(struct device *dev) { return container_of(dev, struct iscsi_iface, dev); }

// The transport behind an object's file, or null.
struct iscsi_transport_ops *transport_of(struct device *cdev, u8 family) {
  // Hosts, sessions and connections show their files on a class device whose parent is the real
  // object, hence cdev->parent. Flash nodes and interfaces carry the files on their own device, so
  // cdev is used directly.
  switch (family) {
    case FAM_HOST: {
      struct scsi_host *host = dev_to_shost(cdev->parent);
      // The host points at the member t inside the iscsi_internal, so stepping back from it
      // reaches the structure that holds the iSCSI operations.
      struct iscsi_internal *priv = container_of(host->transportt, struct iscsi_internal, t);
      return priv->iscsi_transport;
    }
    case FAM_SESSION: return iscsi_dev_to_session(cdev->parent)->transport;
    case FAM_CONN: return iscsi_dev_to_conn(cdev->parent)->transport;
    case FAM_FNODE_SESS: return dev_to_fnode_sess(cdev)->transport;
    case FAM_FNODE_CONN: return container_of(cdev, struct iscsi_bus_flash_conn, dev)->transport;
    default: return dev_to_iface(cdev)->transport;
  }
}

// The one show function behind the tables. It finds the entry from the file, the transport from
// the device, and passes the code to the get operation of the family, which writes buf and returns
// the length or a negative error. A transport without that operation gives -ENOSYS.
ssize_t param_show(struct device *dev, struct device_attribute_file *file, char *buf) {
  auto *p = container_of(file, struct param_attr, file);
  // The capability is checked on each read because the file mode says nothing about it: a reader
  // admitted by the mode still gets -EACCES for user names, passwords and CHAP indexes without
  // CAP_SYS_ADMIN.
  if ((p->flags & F_ADMIN) && !capable(CAP_SYS_ADMIN)) return -EACCES;
  struct iscsi_transport_ops *tt = transport_of(dev, p->family);
  switch (p->family) {
    case FAM_HOST:
      return tt->get_host_param ? tt->get_host_param(dev_to_shost(dev->parent), p->code, buf) : -ENOSYS;
    case FAM_SESSION:
      return tt->get_session_param ? tt->get_session_param(iscsi_dev_to_session(dev->parent), p->code, buf)
                                   : -ENOSYS;
    case FAM_CONN: {
      struct iscsi_cls_conn *conn = iscsi_dev_to_conn(dev->parent);
      if (p->flags & F_VIA_EP) {
        // Binding and disconnecting an endpoint take the same lock, so conn->ep cannot be changed
        // by them between the test and the driver's use of it. The function must leave through the
        // unlock below, which is why the result is collected in rc.
        mutex_lock(&conn->ep_mutex);
        ssize_t rc;
        // There are three cases. A bound endpoint is asked directly; a transport that uses
        // endpoints but has none bound here reports -ENOTCONN; a transport without ep_connect
        // answers from the connection itself.
        if (conn->ep) rc = tt->get_ep_param ? tt->get_ep_param(conn->ep, p->code, buf) : -ENOSYS;
        else if (tt->ep_connect) rc = -ENOTCONN;
        else rc = tt->get_conn_param ? tt->get_conn_param(conn, p->code, buf) : -ENOSYS;
        mutex_unlock(&conn->ep_mutex);
        return rc;
      }
      return tt->get_conn_param ? tt->get_conn_param(conn, p->code, buf) : -ENOSYS;
    }
    case FAM_FNODE_SESS:
    case FAM_FNODE_CONN: {
      // A connection's parameters are asked of its flash-node session.
      struct device *sdev = p->family == FAM_FNODE_SESS ? dev : dev->parent;
      return tt->get_flashnode_param ? tt->get_flashnode_param(dev_to_fnode_sess(sdev), p->code, buf) : -ENOSYS;
    }
    default: {
      // The type travels with the code because the interface numberings overlap: code 12 is
      // "enabled" as a network parameter and "chap_auth" as an iSCSI one.
      int type = p->family == FAM_IFACE_NET ? ISCSI_NET_PARAM : ISCSI_IFACE_PARAM;
      return tt->get_iface_param ? tt->get_iface_param(dev_to_iface(dev), type, p->code, buf) : -ENOSYS;
    }
  }
}

// Maps the family to the type number the visibility operation expects. Both flash-node families
// share one type, and sessions and connections share the default.
int param_type(u8 family) {
  switch (family) {
    case FAM_HOST: return ISCSI_HOST_PARAM;
    case FAM_IFACE_NET: return ISCSI_NET_PARAM;
    case FAM_IFACE_ISCSI: return ISCSI_IFACE_PARAM;
    case FAM_FNODE_SESS:
    case FAM_FNODE_CONN: return ISCSI_FLASHNODE_PARAM;
    default: return ISCSI_PARAM;
  }
}

// Tells table entries from the class's own files by their show function. The test has to come
// before any container_of() to param_attr, since an own file has no code, family or flags around
// it.
bool is_param(struct sysfs_attribute *attr) {
  return container_of(attr, struct device_attribute_file, attr)->show == param_show;
}

// Called by sysfs for each file of a group when the group is created; the returned value becomes
// the file's mode, and 0 means the file is not created.
u16 param_visible(struct kobject *kobj, struct sysfs_attribute *attr, int) {
  // The class's own files keep their modes.
  if (!is_param(attr)) return attr->mode;
  struct device *dev = kobj_to_dev(kobj);
  auto *p = container_of(container_of(attr, struct device_attribute_file, attr), struct param_attr, file);
  // The files of one address family only: hidden on the other's
  // interfaces; the files of every interface are the transport's choice.
  if (p->flags & (F_IPV4 | F_IPV6)) {
    // The cast to an interface is valid here because the address-family flags occur in
    // iface_params alone. A session or connection entry carrying one of them would be read as the
    // wrong structure.
    struct iscsi_iface *iface = dev_to_iface(dev);
    bool v4 = iface->iface_type == ISCSI_IFACE_TYPE_IPV4, v6 = iface->iface_type == ISCSI_IFACE_TYPE_IPV6;
    // An interface of neither kind cannot be matched to either set, so its address-family files
    // are hidden and a warning is logged once.
    if (!v4 && !v6) {
      WARN_ONCE(1, "Invalid iface attr");
      return 0;
    }
    if ((p->flags & F_IPV4) && !v4) return 0;
    if ((p->flags & F_IPV6) && !v6) return 0;
  }
  // The transport has the last word. One without attr_is_visible shows none of the parameter
  // files, even where its get operations exist.
  struct iscsi_transport_ops *tt = transport_of(dev, p->family);
  return tt->attr_is_visible ? tt->attr_is_visible(param_type(p->family), p->code) : 0;
}

// The groups point at arrays that are all null until iscsi_attr_groups_init() has run. An object
// registered before that would find an empty list and get no parameter files.
struct sysfs_attribute_group host_group = {nullptr, param_visible, nullptr, host_files, nullptr};
struct sysfs_attribute_group session_group = {nullptr, param_visible, nullptr, session_files, nullptr};
struct sysfs_attribute_group conn_group = {nullptr, param_visible, nullptr, conn_files, nullptr};
struct sysfs_attribute_group iface_group = {nullptr, param_visible, nullptr, iface_files, nullptr};
struct sysfs_attribute_group fnode_sess_group = {nullptr, param_visible, nullptr, fnode_sess_files, nullptr};
struct sysfs_attribute_group fnode_conn_group = {nullptr, param_visible, nullptr, fnode_conn_files, nullptr};
const struct sysfs_attribute_group *fnode_sess_groups[] = {&fnode_sess_group, nullptr};
const struct sysfs_attribute_group *fnode_conn_groups[] = {&fnode_conn_group, nullptr};
// The flash-node devices get their files through their device type, so the driver core creates
// them during device_register() and no separate call is needed.
const struct device_type fnode_sess_type = {.name = "iscsi_flashnode_sess_dev_type", .groups = fnode_sess_groups};
const struct device_type fnode_conn_type = {.name = "iscsi_flashnode_conn_dev_type", .groups = fnode_conn_groups};

// Writes the own files, then the parameters, then the null. Both array sizes are deduced from the
// arguments, but M is not compared with the count: it must be at least N plus the number of own
// files plus one.
template <size_t N, size_t M>
void fill(struct sysfs_attribute *(&files)[M], param_attr (&params)[N], struct device_attribute_file **own) {
  size_t n = 0;
  // The list of own files ends with a null pointer, and a null list stands for no own files at
  // all.
  for (; own && *own; own++) files[n++] = &(*own)->attr;
  for (auto &p : params) files[n++] = &p.file.attr;
  files[n] = nullptr;
}

}  // namespace

// The groups of the transport's containers and interfaces, the class's
// own files first.
void iscsi_attr_groups_init(struct device_attribute_file **session_own, struct device_attribute_file **conn_own) {
  // Must run before the first host, session, connection, interface or flash node is registered,
  // because the groups are read at that moment.
  fill(host_files, host_params, nullptr);
  fill(session_files, session_params, session_own);
  fill(conn_files, conn_params, conn_own);
  fill(iface_files, iface_params, nullptr);
  fill(fnode_sess_files, fnode_sess_params, nullptr);
  fill(fnode_conn_files, fnode_conn_params, nullptr);
}
// The flash-node types and the groups have internal linkage, so these accessors are how other
// sources reach them. They return addresses of static objects that need no release.
const struct device_type *iscsi_flashnode_sess_type() { return &fnode_sess_type; }
const struct device_type *iscsi_flashnode_conn_type() { return &fnode_conn_type; }
const struct sysfs_attribute_group *iscsi_host_group() { return &host_group; }
const struct sysfs_attribute_group *iscsi_session_group() { return &session_group; }
const struct sysfs_attribute_group *iscsi_conn_group() { return &conn_group; }
const struct sysfs_attribute_group *iscsi_iface_group() { return &iface_group; }
