// The iSCSI control channel: netlink protocol 8, through which the control
// daemon creates sessions and connections, binds them to endpoints, sets
// parameters, starts and stops connections and sends PDUs; replies and
// events go back as fixed 56-byte records after the netlink header, with
// any data behind them.
#include "nolvo/scsi_transport_iscsi.h"

#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/module.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/skbuff.h"

namespace {

// The netlink header takes 16 bytes and the record 56, so the data of a message begins at byte 72.
constexpr unsigned int REC_SIZE = 56, MSG_HEAD = 16 + REC_SIZE;
constexpr unsigned int MAX_PARAM_LEN = 4096;
constexpr int ISCSI_PARAM_SESS_RECOVERY_TMO = 19;
constexpr int ISCSI_NL_GRP_ISCSID = 1, ISCSI_NL_GRP_UIP = 2;

// These numbers are the wire protocol and count up from 11 by position, so entries must not be
// moved or removed. ISCSI_UEVENT_UNUSED21 keeps place 21 so that the endpoint requests start at
// 22.
enum : int {
  ISCSI_UEVENT_CREATE_SESSION = 11, ISCSI_UEVENT_DESTROY_SESSION, ISCSI_UEVENT_CREATE_CONN, ISCSI_UEVENT_DESTROY_CONN,
  ISCSI_UEVENT_BIND_CONN, ISCSI_UEVENT_SET_PARAM, ISCSI_UEVENT_START_CONN, ISCSI_UEVENT_STOP_CONN,
  ISCSI_UEVENT_SEND_PDU, ISCSI_UEVENT_GET_STATS, ISCSI_UEVENT_UNUSED21, ISCSI_UEVENT_TRANSPORT_EP_CONNECT,
  ISCSI_UEVENT_TRANSPORT_EP_POLL, ISCSI_UEVENT_TRANSPORT_EP_DISCONNECT, ISCSI_UEVENT_TGT_DSCVR,
  ISCSI_UEVENT_SET_HOST_PARAM, ISCSI_UEVENT_UNBIND_SESSION, ISCSI_UEVENT_CREATE_BOUND_SESSION,
  ISCSI_UEVENT_TRANSPORT_EP_CONNECT_THROUGH_HOST, ISCSI_UEVENT_PATH_UPDATE, ISCSI_UEVENT_SET_IFACE_PARAMS,
  ISCSI_UEVENT_PING, ISCSI_UEVENT_GET_CHAP, ISCSI_UEVENT_DELETE_CHAP, ISCSI_UEVENT_SET_FLASHNODE_PARAMS,
  ISCSI_UEVENT_NEW_FLASHNODE, ISCSI_UEVENT_DEL_FLASHNODE, ISCSI_UEVENT_LOGIN_FLASHNODE,
  ISCSI_UEVENT_LOGOUT_FLASHNODE, ISCSI_UEVENT_LOGOUT_FLASHNODE_SID, ISCSI_UEVENT_SET_CHAP,
  ISCSI_UEVENT_GET_HOST_STATS, ISCSI_UEVENT_DESTROY_SESSION_ASYNC,
};
// Event numbers count up from 101, again by position: ISCSI_KEVENT_IF_ERROR is 103 and
// ISCSI_KEVENT_PING_COMP is 111.
enum : int {
  ISCSI_KEVENT_RECV_PDU = 101, ISCSI_KEVENT_CONN_ERROR, ISCSI_KEVENT_IF_ERROR, ISCSI_KEVENT_DESTROY_SESSION,
  ISCSI_KEVENT_UNBIND_SESSION, ISCSI_KEVENT_CREATE_SESSION, ISCSI_KEVENT_PATH_REQ, ISCSI_KEVENT_IF_DOWN,
  ISCSI_KEVENT_CONN_LOGIN_STATE, ISCSI_KEVENT_HOST_EVENT, ISCSI_KEVENT_PING_COMP,
};

// The record after the netlink header; parameter offsets are from its start.
struct iscsi_uevent {
  u32 type;
  // Filled by iscsi_if_rx() when a request fails, together with the type ISCSI_KEVENT_IF_ERROR.
  s32 error;
  u64 transport_handle;
  u8 req[20];
  u8 rsp[20];
} __attribute__((packed));
// The members add up as 4 + 4 + 8 + 20 + 20 = 56. The fixed offsets used throughout depend on it,
// so a change of layout stops the build here.
static_assert(sizeof(struct iscsi_uevent) == REC_SIZE, "wire format");

// Copies instead of casting the pointer, because values need not be aligned for their type: the
// 64-bit answer of a received PDU, for instance, sits at offset 44.
template <typename T> T rd(const u8 *p, unsigned int off) {
  T v;
  memcpy(&v, p + off, sizeof(v));
  return v;
}
template <typename T> void wr(u8 *p, unsigned int off, T v) { memcpy(p + off, &v, sizeof(v)); }
// Offsets in the record as the tables give them (16 and up: parameters, 36 and up: answers).
u32 req32(const struct iscsi_uevent *ev, unsigned int off) { return rd<u32>(ev->req, off - 16); }
u16 req16(const struct iscsi_uevent *ev, unsigned int off) { return rd<u16>(ev->req, off - 16); }
u64 req64(const struct iscsi_uevent *ev, unsigned int off) { return rd<u64>(ev->req, off - 16); }
// Translates a record offset into the answer area: offset 40 becomes byte 4 of rsp. There is no
// bound check, so a 32-bit value may be placed at 52 at the latest and a 64-bit one at 48.
template <typename T> void rsp(struct iscsi_uevent *ev, unsigned int off, T v) { wr<T>(ev->rsp, off - 36, v); }

// The control socket, null until iscsi_netlink_init() has created it. The event functions test it
// because a driver may report something earlier.
struct sock *nls;


// Requests name their transport by the low 32 bits of its handle.
struct iscsi_internal *transport_by_handle(u64 handle) { return iscsi_transport_by_handle32((u32)handle); }

// A message with its header and record: the skb, or null.
struct skbuff *new_event(unsigned int data_len, gfp_t gfp, struct nlmsg_header **nlhp, struct iscsi_uevent **evp,
                         int type) {
  // Rounds up to the netlink alignment: 53 bytes of data give 72 + 53 = 125, so 128 bytes are
  // allocated.
  unsigned int len = nlmsg_align(MSG_HEAD + data_len);
  struct skbuff *skb = alloc_skb(len, gfp);
  if (!skb) return nullptr;
  struct nlmsg_header *nlh = __nlmsg_put(skb, 0, 0, type, (int)(len - 16), 0);
  auto *ev = (struct iscsi_uevent *)nlmsg_data(nlh);
  // Clears the record, the data area and the alignment padding, so that no stale kernel memory
  // reaches user space and callers need to set just the fields they use.
  memset(ev, 0, len - 16);
  ev->type = (u32)type;
  *nlhp = nlh;
  *evp = ev;
  return skb;
}

int multicast(struct skbuff *skb, int group, gfp_t gfp) { return netlink_broadcast(nls, skb, 0, (u32)group, gfp); }

// An answer multicast in place of a reply (statistics, CHAP table, host
// statistics): a failure other than -111 is tried again, a bounded number
// of times, each try with a copy of the message.  The last result.
constexpr int MULTICAST_RETRIES = 10;
// Sending uses up the message, so each of the at most 11 tries sends a clone. The original is
// freed here on success and failure alike, and the caller must not touch it afterwards. A failed
// clone counts as a try with -ENOMEM.
int multicast_answer(struct skbuff *skb, gfp_t gfp) {
  int err = -ENOMEM;
  for (int tries = 0; tries <= MULTICAST_RETRIES; tries++) {
    struct skbuff *copy = skb_clone(skb, gfp);
    if (copy) err = multicast(copy, ISCSI_NL_GRP_ISCSID, gfp);
    else err = -ENOMEM;
    if (!err || err == -ECONNREFUSED) break;
  }
  kfree_skb(skb);
  return err;
}

}  // namespace

// The handle is the address of the operations table as a number. Events carry it in full, while
// requests are matched by its low 32 bits.
u64 iscsi_handle(const struct iscsi_transport_ops *tt) { return (u64)(unsigned long)tt; }

// Serialises the requests with each other and with transport unregistration.
DEFINE_MUTEX(iscsi_rx_queue_mutex);

// ---- events ---------------------------------------------------------------------------------------------------------

int iscsi_session_event_send(struct iscsi_cls_session *session, int event) {
  // Other event types are refused because the answer layout below is defined for these three.
  if (event != ISCSI_KEVENT_DESTROY_SESSION && event != ISCSI_KEVENT_UNBIND_SESSION &&
      event != ISCSI_KEVENT_CREATE_SESSION) {
    pr_err("Invalid event %u.\n", event);
    return -EINVAL;
  }
  // Without a socket, or with a transport that is no longer registered, there is nobody to tell or
  // nothing valid to name.
  if (!nls || !iscsi_transport_lookup(session->transport->name)) return -EINVAL;
  struct nlmsg_header *nlh;
  struct iscsi_uevent *ev;
  struct skbuff *skb = new_event(0, GFP_KERNEL, &nlh, &ev, event);
  if (!skb) {
    dev_printk(KERN_ERR, &session->dev, "Cannot notify userspace of session event %u\n", event);
    return -ENOMEM;
  }
  struct scsi_host *host = iscsi_session_to_shost(session);
  ev->transport_handle = iscsi_handle(session->transport);
  // The destroy event carries the host number first and the session id second; the other two
  // events have them the other way round. Readers rely on these positions, so the branches cannot
  // be merged.
  if (event == ISCSI_KEVENT_DESTROY_SESSION) {
    rsp<u32>(ev, 36, host->host_no);
    rsp<u32>(ev, 40, session->sid);
  } else {
    rsp<u32>(ev, 36, session->sid);
    rsp<u32>(ev, 40, host->host_no);
  }
  int rc = multicast(skb, ISCSI_NL_GRP_ISCSID, GFP_KERNEL);
  // -ESRCH means that no listener has joined the group, hence the hint about the daemon. The error
  // is still returned to the caller.
  if (rc == -ESRCH)
    dev_printk(KERN_ERR, &session->dev, "Cannot notify userspace of session event %u. Check iscsi daemon\n", event);
  return rc < 0 ? rc : 0;
}

// Shared by connection errors and login states, where value is the error or the state. The
// allocation is atomic because callers may be unable to sleep; if it fails the event is lost apart
// from the log line.
void iscsi_conn_event_send(struct iscsi_cls_conn *conn, int event, int value) {
  if (!nls || !iscsi_transport_lookup(conn->transport->name)) return;
  struct nlmsg_header *nlh;
  struct iscsi_uevent *ev;
  struct skbuff *skb = new_event(0, GFP_ATOMIC, &nlh, &ev, event);
  bool error = event == ISCSI_KEVENT_CONN_ERROR;
  if (!skb) {
    if (error) dev_printk(KERN_ERR, &conn->dev, "gracefully ignored conn error (%d)\n", value);
    else dev_printk(KERN_ERR, &conn->dev, "gracefully ignored conn login (%d)\n", value);
    return;
  }
  ev->transport_handle = iscsi_handle(conn->transport);
  rsp<u32>(ev, 36, iscsi_conn_to_session(conn)->sid);
  rsp<u32>(ev, 40, conn->cid);
  rsp<u32>(ev, 44, (u32)value);
  multicast(skb, ISCSI_NL_GRP_ISCSID, GFP_ATOMIC);
  if (error) dev_printk(KERN_INFO, &conn->dev, "detected conn error (%d)\n", value);
  else dev_printk(KERN_INFO, &conn->dev, "detected conn login (%d)\n", value);
}

int iscsi_recv_pdu(struct iscsi_cls_conn *conn, const void *hdr, const char *data, u32 data_size) {
  if (!nls || !iscsi_transport_lookup(conn->transport->name)) return -EINVAL;
  struct nlmsg_header *nlh;
  struct iscsi_uevent *ev;
  // The data is the 48-byte PDU header followed by the payload, so 100 bytes of payload make a
  // data area of 148 bytes.
  struct skbuff *skb = new_event(48 + data_size, GFP_ATOMIC, &nlh, &ev, ISCSI_KEVENT_RECV_PDU);
  if (!skb) {
    // A lost control PDU would leave the daemon waiting for it, so the connection is reported as
    // failed instead of the loss passing unnoticed.
    iscsi_conn_error_event(conn, 1011);
    dev_printk(KERN_ERR, &conn->dev, "can not deliver control PDU: OOM\n");
    return -ENOMEM;
  }
  ev->transport_handle = iscsi_handle(conn->transport);
  rsp<u32>(ev, 36, iscsi_conn_to_session(conn)->sid);
  rsp<u32>(ev, 40, conn->cid);
  rsp<u64>(ev, 44, 0);
  u8 *pdu = (u8 *)(ev + 1);
  memcpy(pdu, hdr, 48);
  if (data_size) memcpy(pdu + 48, data, data_size);
  return multicast(skb, ISCSI_NL_GRP_ISCSID, GFP_ATOMIC);
}

int iscsi_offload_mesg(struct scsi_host *host, struct iscsi_transport_ops *tt, u32 type, char *data, u16 data_size) {
  struct nlmsg_header *nlh;
  struct iscsi_uevent *ev;
  // A missing socket takes the same path as a failed allocation, with the same message and
  // -ENOMEM.
  struct skbuff *skb = nls ? new_event(data_size, GFP_ATOMIC, &nlh, &ev, (int)type) : nullptr;
  if (!skb) {
    pr_err("can not deliver iscsi offload message:OOM\n");
    return -ENOMEM;
  }
  ev->transport_handle = iscsi_handle(tt);
  // Just these two types have the host number in their answer area; for other types it stays zero.
  if (type == ISCSI_KEVENT_PATH_REQ || type == ISCSI_KEVENT_IF_DOWN) rsp<u32>(ev, 36, host->host_no);
  if (data_size) memcpy(ev + 1, data, data_size);
  // Goes to the second multicast group, unlike the other events, so a listener on the daemon's
  // group does not receive it.
  int rc = multicast(skb, ISCSI_NL_GRP_UIP, GFP_ATOMIC);
  return rc < 0 ? rc : 0;
}

void iscsi_post_host_event(u32 host_no, struct iscsi_transport_ops *tt, int code, u32 data_size, u8 *data) {
  struct nlmsg_header *nlh;
  struct iscsi_uevent *ev;
  // GFP_NOIO keeps the allocation from starting block I/O, which could end up waiting for the very
  // storage this host serves.
  struct skbuff *skb = nls ? new_event(data_size, GFP_NOIO, &nlh, &ev, ISCSI_KEVENT_HOST_EVENT) : nullptr;
  if (!skb) {
    pr_err("gracefully ignored host event (%d):%d OOM\n", host_no, code);
    return;
  }
  ev->transport_handle = iscsi_handle(tt);
  rsp<u32>(ev, 36, host_no);
  // The exact data length is stated in the record because the message length is rounded up: 5
  // bytes of data travel in an area of 8.
  rsp<u32>(ev, 40, data_size);
  rsp<u32>(ev, 44, (u32)code);
  if (data_size) memcpy(ev + 1, data, data_size);
  multicast(skb, ISCSI_NL_GRP_ISCSID, GFP_NOIO);
}

void iscsi_ping_comp_event(u32 host_no, struct iscsi_transport_ops *tt, u32 status, u32 pid, u32 data_size,
                           u8 *data) {
  struct nlmsg_header *nlh;
  struct iscsi_uevent *ev;
  // Handled like a host event, with the status and the caller's pid in the record so that the
  // completion can be matched to its ping.
  struct skbuff *skb = nls ? new_event(data_size, GFP_NOIO, &nlh, &ev, ISCSI_KEVENT_PING_COMP) : nullptr;
  if (!skb) {
    pr_err("gracefully ignored ping comp: OOM\n");
    return;
  }
  ev->transport_handle = iscsi_handle(tt);
  rsp<u32>(ev, 36, host_no);
  rsp<u32>(ev, 40, status);
  rsp<u32>(ev, 44, pid);
  rsp<u32>(ev, 48, data_size);
  if (data_size) memcpy(ev + 1, data, data_size);
  multicast(skb, ISCSI_NL_GRP_ISCSID, GFP_NOIO);
}

// Hands a formatted message to a trace hook of the class; every trace hook
// of this system is empty, so only the arguments are evaluated.
void iscsi_dbg_trace(void (*trace)(struct device *dev, struct va_format *vaf), struct device *dev, const char *fmt,
                     ...) {
  va_list args;
  va_start(args, fmt);
  // The format and arguments are passed by address, so a hook may use vaf during the call but must
  // not keep it.
  struct va_format vaf = {fmt, &args};
  trace(dev, &vaf);
  va_end(args);
}

// ---- requests -------------------------------------------------------------------------------------------------------

namespace {

// The data after the record: its start and length.
struct request {
  struct iscsi_uevent *ev;
  u8 *data;
  unsigned int data_len;
  u32 port;
};

// Socket addresses in request data must be whole: a family, then the
// address of that family.
bool whole_sockaddr(const struct request *r) {
  // Sixteen bytes cover the family field and a whole IPv4 address; family 10 needs 28. A 20-byte
  // address of family 10 is refused, since the driver would read past the end of the message.
  if (r->data_len < 16) return false;
  u16 family = rd<u16>(r->data, 0);
  return family != 10 || r->data_len >= 28;  // AF_INET6
}

// Shared by the bound and unbound forms; ep is null for the latter. The session id and host number
// go into the answer area, from which the daemon learns what was created.
int create_session(struct iscsi_internal *priv, struct iscsi_endpoint *ep, struct request *r, u32 sn, u16 cmds_max,
                   u16 queue_depth) {
  struct iscsi_cls_session *session = priv->iscsi_transport->create_session(ep, cmds_max, queue_depth, sn);
  if (!session) return -ENOMEM;
  // Records the sender's netlink port as seen by the core, which ties the session to the socket
  // that asked for it.
  session->creator = (int)r->port;
  rsp<u32>(r->ev, 36, session->sid);
  rsp<u32>(r->ev, 40, iscsi_session_to_shost(session)->host_no);
  if (iscsi_debug_session) dev_printk(KERN_INFO, &session->dev, "Completed creating transport session\n");
  return 0;
}


int set_param(struct iscsi_transport_ops *tt, struct request *r) {
  u32 len = req32(r->ev, 28);
  // The value must lie inside the message.
  if (len > MAX_PARAM_LEN || len > r->data_len) return -EINVAL;
  struct iscsi_cls_session *session = iscsi_session_lookup(req32(r->ev, 16));
  struct iscsi_cls_conn *conn = iscsi_conn_lookup(req32(r->ev, 16), req32(r->ev, 20));
  if (!session || !conn) return -EINVAL;
  // One byte more than the value, because the text in the message need not end with a null while
  // the parser and the driver receive it as a string.
  char *text = (char *)kmalloc(len + 1, GFP_KERNEL);
  if (!text) return -ENOMEM;
  memcpy(text, r->data, len);
  text[len] = '\0';
  int err = 0;
  int param = (int)req32(r->ev, 24);
  // The recovery timeout belongs to the session class and is stored here without asking the
  // driver. It comes before the state check, so it can be set while the connection is not yet
  // bound.
  if (param == ISCSI_PARAM_SESS_RECOVERY_TMO) {
    int value;
    // Surrounding white space is removed first, so "120 " gives 120, while "120s" is refused with
    // -EINVAL. A value set through sysfs wins: the request then succeeds but leaves the timeout as
    // it is.
    if (kstrtoint(strim(text), 10, &value)) err = -EINVAL;
    else if (!session->recovery_tmo_sysfs_override) session->recovery_tmo = value;
  } else if (conn->state != ISCSI_CONN_BOUND && conn->state != ISCSI_CONN_UP) {
    // Other parameters go to the driver, which is asked just for a connection that is bound or up.
    err = -ENOTCONN;
  } else {
    err = tt->set_param(conn, param, text, (int)len);
  }
  kfree(text);
  return err;
}

int set_host_param(struct iscsi_transport_ops *tt, struct request *r) {
  // The value must lie inside the message.
  u32 len = req32(r->ev, 24);
  if (len > MAX_PARAM_LEN || len > r->data_len) return -EINVAL;
  if (!tt->set_host_param) return -ENOSYS;
  u32 host_no = req32(r->ev, 16);
  struct scsi_host *host = scsi_host_lookup((u16)host_no);
  if (!host) {
    pr_err("set_host_param could not find host no %u\n", host_no);
    return -ENODEV;
  }
  // From here on the host reference is held, so a failed allocation falls through to
  // scsi_host_put() with -ENOMEM instead of returning at once.
  char *text = (char *)kmalloc(len + 1, GFP_KERNEL);
  int err = -ENOMEM;
  if (text) {
    memcpy(text, r->data, len);
    text[len] = '\0';
    err = tt->set_host_param(host, (int)req32(r->ev, 20), text, (int)len);
    kfree(text);
  }
  scsi_host_put(host);
  return err;
}

// Disconnects a connection's bound endpoint, its endpoint lock held; a
// connection the kernel is cleaning up is left to its clean-up work, which
// is waited for with the lock released.
void disconnect_bound_ep(struct iscsi_cls_conn *conn, bool is_active) {
  // Entered and left with ep_mutex held. In the clean-up case the lock is dropped in between, so
  // the caller must not rely on conn->ep being what it was before the call.
  if (!test_bit(ISCSI_CLS_CONN_BIT_CLEANUP, &conn->flags)) {
    iscsi_ep_disconnect(conn, is_active);
    return;
  }
  if (iscsi_debug_conn) dev_printk(KERN_INFO, &conn->dev, "%s: flush kernel conn cleanup.\n", __func__);
  mutex_unlock(&conn->ep_mutex);
  flush_work(&conn->cleanup_work);
  mutex_lock(&conn->ep_mutex);
}

void stop_conn(struct iscsi_transport_ops *, struct iscsi_cls_conn *conn, int flag) {
  if (flag == STOP_CONN_TERM) {
    // For a final stop, pending clean-up work is cancelled, or waited for if it is running, so
    // that it cannot act on the connection while or after it is terminated.
    cancel_work_sync(&conn->cleanup_work);
    iscsi_stop_conn(conn, flag);
    return;
  }
  mutex_lock(&conn->ep_mutex);
  if (conn->ep) disconnect_bound_ep(conn, true);
  mutex_unlock(&conn->ep_mutex);
  // The clean-up bit decides who stops the connection. Whoever sets it first does the work; if the
  // kernel's own clean-up was first, this request waits for it to finish instead of stopping the
  // connection a second time.
  if (!test_and_set_bit(ISCSI_CLS_CONN_BIT_CLEANUP, &conn->flags)) {
    mutex_lock(&conn->ep_mutex);
    iscsi_stop_conn(conn, flag);
    mutex_unlock(&conn->ep_mutex);
  } else {
    flush_work(&conn->cleanup_work);
  }
  // Opens the connection again for recovery: bind, start and send answer -ENOTCONN as long as the
  // bit is set.
  clear_bit(ISCSI_CLS_CONN_BIT_CLEANUP, &conn->flags);
}

int ep_connect(struct iscsi_transport_ops *tt, struct request *r, bool through_host) {
  if (!tt->ep_connect) return -EINVAL;
  if (!whole_sockaddr(r)) return -EINVAL;
  struct scsi_host *host = nullptr;
  // The two forms use offset 16 differently. The plain one has the non-blocking flag there;
  // through a host it is the host number and the flag moves to 20.
  u32 non_blocking = req32(r->ev, 16);
  if (through_host) {
    u32 host_no = req32(r->ev, 16);
    non_blocking = req32(r->ev, 20);
    host = scsi_host_lookup((u16)host_no);
    if (!host) {
      pr_err("ep connect failed. Could not find host no %u\n", host_no);
      return -ENODEV;
    }
  }
  // The driver may return an endpoint, null or an encoded error. The error test comes first
  // because such a pointer is not null; null itself becomes -ENOMEM, and an endpoint is answered
  // by its id.
  struct iscsi_endpoint *ep = tt->ep_connect(host, (struct sockaddr *)r->data, (int)non_blocking);
  int err = 0;
  if (IS_ERR(ep)) err = (int)PTR_ERR(ep);
  else if (!ep) err = -ENOMEM;
  else rsp<u64>(r->ev, 36, ep->id);
  if (host) scsi_host_put(host);
  return err;
}

int ep_disconnect(struct iscsi_transport_ops *tt, u64 handle) {
  if (!tt->ep_disconnect) return -EINVAL;
  struct iscsi_endpoint *ep = iscsi_lookup_endpoint(handle);
  if (!ep) return -EINVAL;
  // A bound endpoint is disconnected through its connection, under the connection's lock, so that
  // clean-up and sysfs reads do not race with it. An unbound one goes straight to the driver.
  struct iscsi_cls_conn *conn = ep->conn;
  if (conn) {
    mutex_lock(&conn->ep_mutex);
    disconnect_bound_ep(conn, false);
    mutex_unlock(&conn->ep_mutex);
  } else {
    tt->ep_disconnect(ep);
  }
  // Gives back the reference taken by the lookup, after both ways of disconnecting.
  iscsi_put_endpoint(ep);
  return 0;
}

int match_flashnode_index(struct device *dev, void *data) {
  // The type test must stand first: for another child of the host, container_of() would read an
  // index that is not there.
  return iscsi_is_flashnode_sess_dev(dev) &&
         container_of(dev, struct iscsi_bus_flash_session, dev)->index == *static_cast<u32 *>(data);
}

// The default stands for the session-id logout, which is right because the caller passes just the
// six flash-node requests.
const char *flashnode_request_name(u16 type) {
  switch (type) {
    case ISCSI_UEVENT_SET_FLASHNODE_PARAMS: return "iscsi_set_flashnode_param";
    case ISCSI_UEVENT_NEW_FLASHNODE: return "iscsi_new_flashnode";
    case ISCSI_UEVENT_DEL_FLASHNODE: return "iscsi_del_flashnode";
    case ISCSI_UEVENT_LOGIN_FLASHNODE: return "iscsi_login_flashnode";
    case ISCSI_UEVENT_LOGOUT_FLASHNODE: return "iscsi_logout_flashnode";
    default: return "iscsi_logout_flashnode_sid";
  }
}

// Requests 35-40: the host's flash nodes, through the transport.
int flashnode_request(struct iscsi_transport_ops *tt, struct request *r, u16 type) {
  const char *name = flashnode_request_name(type);
  bool has_op = false;
  // The operation is checked before the host is looked up, so an unsupported request returns with
  // no reference to drop.
  switch (type) {
    case ISCSI_UEVENT_SET_FLASHNODE_PARAMS: has_op = tt->set_flashnode_param; break;
    case ISCSI_UEVENT_NEW_FLASHNODE: has_op = tt->new_flashnode; break;
    case ISCSI_UEVENT_DEL_FLASHNODE: has_op = tt->del_flashnode; break;
    case ISCSI_UEVENT_LOGIN_FLASHNODE: has_op = tt->login_flashnode; break;
    case ISCSI_UEVENT_LOGOUT_FLASHNODE: has_op = tt->logout_flashnode; break;
    default: has_op = tt->logout_flashnode_sid; break;
  }
  if (!has_op) return -ENOSYS;
  u32 host_no = req32(r->ev, 16);
  struct scsi_host *host = scsi_host_lookup((u16)host_no);
  if (!host) {
    pr_err("%s could not find host no %u\n", name, host_no);
    return -ENODEV;
  }
  int err = 0;
  if (type == ISCSI_UEVENT_NEW_FLASHNODE) {
    // The driver returns the new node's index, or a negative error. Index 0 is valid and is
    // answered as such; a negative value never reaches the answer area.
    int index = tt->new_flashnode(host, (const char *)r->data, (int)r->data_len);
    if (index >= 0) rsp<u32>(r->ev, 36, (u32)index);
    else err = index;
  } else if (type == ISCSI_UEVENT_LOGOUT_FLASHNODE_SID) {
    // This form names a session in place of a flash node, so neither a node nor its connection is
    // looked up.
    u32 sid = req32(r->ev, 20);
    struct iscsi_cls_session *session = iscsi_session_lookup(sid);
    if (!session) {
      pr_err("%s could not find session id %u\n", name, sid);
      err = -EINVAL;
    } else {
      err = tt->logout_flashnode_sid(session);
    }
  } else {
    u32 idx = req32(r->ev, 20);
    // The search returns the device with a reference. The connection, the node and the host are
    // each released at the level where they were obtained, so a failure further in still drops
    // what was taken outside.
    struct device *sdev = iscsi_find_flashnode_sess(host, &idx, match_flashnode_index);
    if (!sdev) {
      pr_err("%s could not find flashnode %u for host no %u\n", name, idx, host_no);
      err = -ENODEV;
    } else {
      auto *fsess = container_of(sdev, struct iscsi_bus_flash_session, dev);
      if (type == ISCSI_UEVENT_DEL_FLASHNODE) {
        // Deleting needs the session node alone; the other three operations also need its
        // connection node and fail with -ENODEV without one.
        err = tt->del_flashnode(fsess);
      } else {
        struct device *cdev = iscsi_find_flashnode_conn(fsess);
        if (!cdev) {
          err = -ENODEV;
        } else {
          auto *fconn = container_of(cdev, struct iscsi_bus_flash_conn, dev);
          if (type == ISCSI_UEVENT_SET_FLASHNODE_PARAMS)
            err = tt->set_flashnode_param(fsess, fconn, r->data, (int)r->data_len);
          else if (type == ISCSI_UEVENT_LOGIN_FLASHNODE)
            err = tt->login_flashnode(fsess, fconn);
          else
            err = tt->logout_flashnode(fsess, fconn);
          put_device(cdev);
        }
      }
      put_device(sdev);
    }
  }
  scsi_host_put(host);
  return err;
}

// Carries out one request. The return value becomes the record's error, while results go to the
// answer area of ev. Setting multicast_reply tells iscsi_if_rx() that the answer has already gone
// out and no unicast reply should follow.
int run_request(struct iscsi_internal *priv, struct request *r, u16 type, bool *multicast_reply) {
  struct iscsi_transport_ops *tt = priv->iscsi_transport;
  struct iscsi_uevent *ev = r->ev;
  int err = 0;
  switch (type) {
    case ISCSI_UEVENT_CREATE_SESSION:
      return create_session(priv, nullptr, r, req32(ev, 16), req16(ev, 20), req16(ev, 22));
    case ISCSI_UEVENT_CREATE_BOUND_SESSION: {
      struct iscsi_endpoint *ep = iscsi_lookup_endpoint(req64(ev, 16));
      if (!ep) return -EINVAL;
      // The driver gets the endpoint while the lookup's reference is still held; the reference is
      // dropped whether or not a session was created.
      err = create_session(priv, ep, r, req32(ev, 24), req16(ev, 28), req16(ev, 30));
      iscsi_put_endpoint(ep);
      return err;
    }
    case ISCSI_UEVENT_DESTROY_SESSION:
    case ISCSI_UEVENT_DESTROY_SESSION_ASYNC: {
      struct iscsi_cls_session *session = iscsi_session_lookup(req32(ev, 16));
      if (!session) return -EINVAL;
      // A session with connections is not destroyed; the daemon has to destroy the connections
      // first.
      if (iscsi_session_has_conns(session)) return -EBUSY;
      if (type == ISCSI_UEVENT_DESTROY_SESSION) {
        tt->destroy_session(session);
      } else {
        // Unlinking first means that later requests no longer find the session, although its
        // destruction runs afterwards on a work queue. The success reply says that destruction was
        // queued, not that it is done.
        iscsi_session_unlink(session);
        queue_work(system_unbound_wq, &session->destroy_work);
      }
      return 0;
    }
    case ISCSI_UEVENT_UNBIND_SESSION: {
      struct iscsi_cls_session *session = iscsi_session_lookup(req32(ev, 16));
      if (!session) return -EINVAL;
      struct scsi_host *host = iscsi_session_to_shost(session);
      if (host->work_q) queue_work(host->work_q, &session->unbind_work);
      return 0;
    }
    case ISCSI_UEVENT_CREATE_CONN: {
      struct iscsi_cls_session *session = iscsi_session_lookup(req32(ev, 16));
      if (!session) {
        pr_err("iscsi: invalid session %d.\n", (int)req32(ev, 16));
        return -EINVAL;
      }
      struct iscsi_cls_conn *conn = tt->create_conn(session, req32(ev, 20));
      if (!conn) {
        dev_printk(KERN_ERR, &session->dev, "couldn't create a new connection.");
        return -ENOMEM;
      }
      rsp<u32>(ev, 36, session->sid);
      rsp<u32>(ev, 40, conn->cid);
      return 0;
    }
    case ISCSI_UEVENT_DESTROY_CONN: {
      struct iscsi_cls_conn *conn = iscsi_conn_lookup(req32(ev, 16), req32(ev, 20));
      if (!conn) return -EINVAL;
      // The clean-up work is part of the connection, so it must have finished before the
      // connection is destroyed.
      flush_work(&conn->cleanup_work);
      if (tt->destroy_conn) tt->destroy_conn(conn);
      return 0;
    }
    case ISCSI_UEVENT_BIND_CONN:
    case ISCSI_UEVENT_START_CONN:
    case ISCSI_UEVENT_SEND_PDU: {
      struct iscsi_cls_session *session = iscsi_session_lookup(req32(ev, 16));
      struct iscsi_cls_conn *conn = iscsi_conn_lookup(req32(ev, 16), req32(ev, 20));
      // A session is required for binding alone, since starting and sending use just the
      // connection.
      if (!conn || (type == ISCSI_UEVENT_BIND_CONN && !session)) return -EINVAL;
      if (type == ISCSI_UEVENT_SEND_PDU) {
        u32 hdr_size = req32(ev, 24), data_size = req32(ev, 28);
        // Written as a subtraction so that it cannot overflow. With 100 bytes of data and a header
        // of 48, at most 52 bytes of payload are accepted; a sum of two large sizes could wrap
        // round and pass.
        if (hdr_size > r->data_len || data_size > r->data_len - hdr_size) return -EINVAL;
      }
      mutex_lock(&conn->ep_mutex);
      int result;
      // Tested under ep_mutex, so that a connection being cleaned up is neither bound, started nor
      // used for sending.
      if (test_bit(ISCSI_CLS_CONN_BIT_CLEANUP, &conn->flags)) {
        result = -ENOTCONN;
      } else if (type == ISCSI_UEVENT_BIND_CONN) {
        // The driver's verdict is kept in result and sent at offset 36, apart from err. A refused
        // bind is therefore a successful request whose answer holds the error, and the daemon must
        // look at both.
        result = tt->bind_conn(session, conn, req64(ev, 24), (int)req32(ev, 32));
        if (!result) {
          conn->state = ISCSI_CONN_BOUND;
          if (tt->ep_connect) {
            struct iscsi_endpoint *ep = iscsi_lookup_endpoint(req64(ev, 24));
            if (!ep) {
              dev_printk(KERN_ERR, &conn->dev, "Could not set ep conn binding\n");
              err = -ENOTCONN;
            } else {
              // Links both directions: ep_disconnect() finds the connection from the endpoint, and
              // stop_conn() and the sysfs files find the endpoint from the connection.
              ep->conn = conn;
              conn->ep = ep;
              iscsi_put_endpoint(ep);
            }
          }
        }
      } else if (type == ISCSI_UEVENT_START_CONN) {
        result = tt->start_conn(conn);
        if (!result) conn->state = ISCSI_CONN_UP;
      } else {
        // The PDU header starts the data and the payload follows at once, so the header size is
        // also the payload's offset.
        result = tt->send_pdu(conn, r->data, (char *)r->data + req32(ev, 24), req32(ev, 28));
      }
      mutex_unlock(&conn->ep_mutex);
      rsp<s32>(ev, 36, result);
      return err;
    }
    case ISCSI_UEVENT_SET_PARAM: return set_param(tt, r);
    case ISCSI_UEVENT_STOP_CONN: {
      struct iscsi_cls_conn *conn = iscsi_conn_lookup(req32(ev, 16), req32(ev, 20));
      if (!conn) return -EINVAL;
      stop_conn(tt, conn, (int)req32(ev, 32));
      return 0;
    }
    case ISCSI_UEVENT_GET_STATS: {
      struct iscsi_cls_conn *conn = iscsi_conn_lookup(req32(ev, 16), req32(ev, 20));
      if (!conn) return -EEXIST;
      if (!tt->get_stats) return -ENOSYS;
      struct nlmsg_header *nlh;
      struct iscsi_uevent *sev;
      // Room for the largest answer: 96 bytes of fixed statistics plus 32 custom entries of 72
      // bytes make 2400.
      struct skbuff *skb = new_event(2400, GFP_ATOMIC, &nlh, &sev, ISCSI_UEVENT_GET_STATS);
      if (!skb) {
        pr_err("can not deliver stats: OOM\n");
        return -ENOMEM;
      }
      sev->transport_handle = iscsi_handle(conn->transport);
      wr<u32>(sev->req, 0, req32(ev, 16));
      wr<u32>(sev->req, 4, req32(ev, 20));
      u8 *stats = (u8 *)(sev + 1);
      tt->get_stats(conn, stats);
      // The count of custom entries is the last word of the fixed part, at 92. It comes from the
      // driver and is held to 32, so that the length worked out from it stays within the buffer.
      u32 custom = rd<u32>(stats, 92);
      if (custom > 32) custom = 32;
      // The 168 is the 72 bytes of headers plus 96 of fixed statistics. Two custom entries give
      // 168 + 144 = 312 bytes.
      u32 actual = nlmsg_align(168 + 72 * custom);
      // The header's length and the buffer are cut together, as a receiver uses both to find the
      // end of the message.
      nlh->len = actual;
      skb_trim(skb, actual);
      err = multicast_answer(skb, GFP_ATOMIC);
      *multicast_reply = !err;
      return err;
    }
    case ISCSI_UEVENT_TRANSPORT_EP_CONNECT: return ep_connect(tt, r, false);
    case ISCSI_UEVENT_TRANSPORT_EP_CONNECT_THROUGH_HOST: return ep_connect(tt, r, true);
    case ISCSI_UEVENT_TRANSPORT_EP_POLL: {
      if (!tt->ep_poll) return -EINVAL;
      struct iscsi_endpoint *ep = iscsi_lookup_endpoint(req64(ev, 16));
      if (!ep) return -EINVAL;
      // The poll result is an answer, not the request's error, so a negative value still comes
      // back in an ordinary reply.
      rsp<s32>(ev, 36, tt->ep_poll(ep, (int)req32(ev, 24)));
      iscsi_put_endpoint(ep);
      return 0;
    }
    case ISCSI_UEVENT_TRANSPORT_EP_DISCONNECT: return ep_disconnect(tt, req64(ev, 16));
    case ISCSI_UEVENT_TGT_DSCVR: {
      if (!tt->tgt_dscvr) return -EINVAL;
      if (!whole_sockaddr(r)) return -EINVAL;
      u32 host_no = req32(ev, 20);
      struct scsi_host *host = scsi_host_lookup((u16)host_no);
      if (!host) {
        pr_err("target discovery could not find host no %u\n", host_no);
        return -ENODEV;
      }
      err = tt->tgt_dscvr(host, (int)req32(ev, 16), req32(ev, 24), (struct sockaddr *)r->data);
      scsi_host_put(host);
      return err;
    }
    case ISCSI_UEVENT_SET_HOST_PARAM: return set_host_param(tt, r);
    case ISCSI_UEVENT_PATH_UPDATE:
    case ISCSI_UEVENT_SET_IFACE_PARAMS: {
      // Both operations are reduced to untyped pointers so that one test covers either request.
      auto op = type == ISCSI_UEVENT_PATH_UPDATE ? (void *)tt->set_path : (void *)tt->set_iface_param;
      if (!op) return -ENOSYS;
      u32 host_no = req32(ev, 16);
      struct scsi_host *host = scsi_host_lookup((u16)host_no);
      if (!host) {
        if (type == ISCSI_UEVENT_PATH_UPDATE) pr_err("set path could not find host no %u\n", host_no);
        else pr_err("set_iface_params could not find host no %u\n", host_no);
        return -ENODEV;
      }
      err = type == ISCSI_UEVENT_PATH_UPDATE ? tt->set_path(host, r->data)
                                             : tt->set_iface_param(host, r->data, r->data_len);
      scsi_host_put(host);
      return err;
    }
    case ISCSI_UEVENT_PING: {
      if (!whole_sockaddr(r)) return -EINVAL;
      if (!tt->send_ping) return -ENOSYS;
      u32 host_no = req32(ev, 16);
      struct scsi_host *host = scsi_host_lookup((u16)host_no);
      if (!host) {
        pr_err("iscsi_ping could not find host no %u\n", host_no);
        return -ENODEV;
      }
      err = tt->send_ping(host, req32(ev, 20), req32(ev, 24), req32(ev, 28), req32(ev, 32),
                          (struct sockaddr *)r->data);
      scsi_host_put(host);
      return err;
    }
    case ISCSI_UEVENT_GET_CHAP:
    case ISCSI_UEVENT_GET_HOST_STATS: {
      bool chap = type == ISCSI_UEVENT_GET_CHAP;
      // The two requests differ in the error for a missing operation: -EINVAL for the CHAP table,
      // -ENOSYS for host statistics.
      if (chap ? !tt->get_chap : !tt->get_host_stats) return chap ? -EINVAL : -ENOSYS;
      u32 host_no = req32(ev, 16);
      struct scsi_host *host = scsi_host_lookup((u16)host_no);
      if (!host) {
        if (chap) pr_err("%s could not find host no %u\n", "iscsi_get_chap", host_no);
        else pr_err("%s: failed. Could not find host no %u\n", "iscsi_get_host_stats", host_no);
        return -ENODEV;
      }
      u32 entries = chap ? req32(ev, 20) : 0;
      if (chap && entries > 64) entries = 64;  // at most what one reply buffer carries
      // Sized from the limited count, so a request for 1000 entries allocates 64 records.
      unsigned int block = chap ? entries * ISCSI_CHAP_RECORD_SIZE : ISCSI_HOST_STATS_SIZE;
      struct nlmsg_header *nlh;
      struct iscsi_uevent *rev;
      struct skbuff *skb = new_event(block, GFP_KERNEL, &nlh, &rev, type);
      if (!skb) {
        if (chap) pr_err("can not deliver chap: OOM\n");
        else pr_err("cannot deliver host stats: OOM\n");
        scsi_host_put(host);
        return -ENOMEM;
      }
      rev->transport_handle = iscsi_handle(tt);
      // The answer repeats the request's parameters, by which a listener can tell which request it
      // belongs to.
      memcpy(rev->req, ev->req, sizeof(rev->req));
      char *buf = (char *)(rev + 1);
      if (chap) {
        // entries goes in as the room available and comes back as the number written. It is then
        // stored at offset 20, where the request had its wanted count.
        err = tt->get_chap(host, req16(ev, 24), &entries, buf);
        wr<u32>(rev->req, 4, entries);
      } else {
        err = tt->get_host_stats(host, buf, (int)block);
      }
      scsi_host_put(host);
      if (err) {
        // The message has not been sent yet, so it is freed here; after this point
        // multicast_answer() takes care of it.
        kfree_skb(skb);
        return err;
      }
      err = multicast_answer(skb, GFP_KERNEL);
      // The CHAP table answers in place of the reply; host statistics are
      // replied to as well.
      *multicast_reply = chap && !err;
      return err;
    }
    case ISCSI_UEVENT_SET_FLASHNODE_PARAMS:
    case ISCSI_UEVENT_NEW_FLASHNODE:
    case ISCSI_UEVENT_DEL_FLASHNODE:
    case ISCSI_UEVENT_LOGIN_FLASHNODE:
    case ISCSI_UEVENT_LOGOUT_FLASHNODE:
    case ISCSI_UEVENT_LOGOUT_FLASHNODE_SID: return flashnode_request(tt, r, type);
    case ISCSI_UEVENT_DELETE_CHAP:
    case ISCSI_UEVENT_SET_CHAP: {
      bool del = type == ISCSI_UEVENT_DELETE_CHAP;
      if (del ? !tt->delete_chap : !tt->set_chap) return -ENOSYS;
      u32 host_no = req32(ev, 16);
      struct scsi_host *host = scsi_host_lookup((u16)host_no);
      if (!host) {
        pr_err("%s could not find host no %u\n", del ? "iscsi_delete_chap" : "iscsi_set_chap", host_no);
        return -ENODEV;
      }
      // Deletion names an index in the record, while setting passes the whole data area on to the
      // driver with its length.
      err = del ? tt->delete_chap(host, req16(ev, 20)) : tt->set_chap(host, r->data, (int)r->data_len);
      scsi_host_put(host);
      return err;
    }
    default: return -ENOSYS;
  }
}

// Copies just the 56-byte record, with the answers or the error written into it; request data is
// not sent back. The message is sent without blocking.
int reply(u32 port, int type, const struct iscsi_uevent *ev) {
  struct skbuff *skb = alloc_skb(nlmsg_align(MSG_HEAD), GFP_ATOMIC);
  if (!skb) {
    pr_err("Could not allocate skb to send reply.\n");
    return -ENOMEM;
  }
  struct nlmsg_header *nlh = __nlmsg_put(skb, port, 0, type, (int)REC_SIZE, 0);
  memcpy(nlmsg_data(nlh), ev, REC_SIZE);
  return netlink_unicast(nls, skb, port, 1);
}

// -11 is tried again up to 10 times; success, -111 and -3 end the
// tries, and any other failure is tried again as often.
void send_reply(u32 port, int type, const struct iscsi_uevent *ev) {
  // The counter allows one first try and ten more, 11 in all, and each builds a new message
  // because the previous one was used up.
  for (int retries = 10;; retries--) {
    int err = reply(port, type, ev);
    if (err >= 0 || err == -ECONNREFUSED || err == -ESRCH) return;
    if (!retries) {
      pr_warn("Send reply failed, error %d\n", err);
      return;
    }
  }
}

// Input function of the socket. One buffer may hold several requests, which are run in order and
// answered one by one, with the mutex held throughout.
void iscsi_if_rx(struct skbuff *skb) {
  mutex_lock(&iscsi_rx_queue_mutex);
  while (skb->len >= 16) {
    auto *nlh = (struct nlmsg_header *)skb->data;
    // A message must hold a full header and record and lie wholly inside the buffer. This also
    // keeps the data length below from going negative: a length of 80 leaves 8 bytes of data. A
    // bad message ends the loop, and the rest of the buffer is dropped without an answer.
    if (nlh->len < MSG_HEAD || skb->len < nlh->len) break;
    auto *ev = (struct iscsi_uevent *)nlmsg_data(nlh);
    u32 rlen = nlmsg_align(nlh->len);
    // The last message may come without its padding: a length of 75 rounds to 76 though 75 bytes
    // are left, so the step is cut to what is there.
    if (rlen > skb->len) rlen = skb->len;
    // The sender's port as the netlink core saw it, not the one the header claims.
    struct request r = {ev, (u8 *)(ev + 1), nlh->len - MSG_HEAD, netlink_cb_of(skb)->port};
    bool multicast_reply = false;
    int err;
    // Checked for each message, before the handle is looked up, so an unprivileged sender learns
    // nothing about which transports exist.
    if (!netlink_capable(skb, CAP_SYS_ADMIN)) {
      err = -EPERM;
    } else {
      struct iscsi_internal *priv = transport_by_handle(ev->transport_handle);
      // The module reference keeps the driver's code loaded while its operations run, and is
      // dropped before the reply is sent.
      if (!priv || !try_module_get(priv->iscsi_transport->owner)) {
        err = -EINVAL;
      } else {
        err = run_request(priv, &r, nlh->type, &multicast_reply);
        module_put(priv->iscsi_transport->owner);
      }
    }
    if (err) {
      // The failed request's own record becomes the error report. The netlink type of the reply is
      // still that of the request, so the daemon can tell which one failed.
      ev->type = ISCSI_KEVENT_IF_ERROR;
      ev->error = err;
    }
    // An error is replied to even if an answer was meant to go by multicast. The record lies
    // inside the received buffer, so this has to happen before the message is pulled off.
    if (!multicast_reply || err) send_reply(netlink_cb_of(skb)->port, nlh->type, ev);
    skb_pull(skb, rlen);
  }
  mutex_unlock(&iscsi_rx_queue_mutex);
}

int __init iscsi_netlink_init(void) {
  struct netlink_kernel_config cfg = {};
  cfg.groups = 1;
  cfg.input = iscsi_if_rx;
  nls = netlink_kernel_create(&init_net, NETLINK_ISCSI, &cfg);
  return nls ? 0 : -ENOBUFS;
}

}  // namespace

// The late stage runs after the flash-node bus was registered at the subsystem stage, so requests
// arrive when that is in place.
late_initcall(iscsi_netlink_init);
