// The iSCSI transport class: registered transports, the sessions,
// connections, endpoints and interfaces of their hosts as device nodes,
// session blocking with the recovery timeout, connection error clean-up,
// scanning of logged-in sessions and target unbinding.
#include "nolvo/scsi_transport_iscsi.h"

#include "nolvo/bsg_lib.h"
#include "nolvo/bug.h"
#include "nolvo/delay.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/idr.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/module.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/startup.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/capability.h"
#include "nolvo/kstrtox.h"
#include "nolvo/transport_class.h"

#undef MODULE_PARAM_PREFIX
// Parameters appear under the prefix set here, for instance scsi_transport_iscsi.debug_session,
// whatever prefix the headers defined before.
#define MODULE_PARAM_PREFIX "scsi_transport_iscsi."

// Both switches start at zero, so the debug messages are off. Mode 0644 lets root change them at
// run time, and the macros below read them at each message.
int iscsi_debug_session, iscsi_debug_conn;
module_param_named(debug_session, iscsi_debug_session, int, 0644);
module_param_named(debug_conn, iscsi_debug_conn, int, 0644);

// The do/while wrapper makes the macro a single statement, so it can stand in an unbraced if. The
// switch is tested first, so the message arguments are not evaluated while debugging is off.
#define ISCSI_DBG_SESSION(s, fmt, ...) \
  do { if (iscsi_debug_session) dev_printk(KERN_INFO, &(s)->dev, "%s: " fmt, __func__, ##__VA_ARGS__); } while (0)
#define ISCSI_DBG_CONN(c, fmt, ...) \
  do { if (iscsi_debug_conn) dev_printk(KERN_INFO, &(c)->dev, "%s: " fmt, __func__, ##__VA_ARGS__); } while (0)

// The size of this struct is handed to the host template as host_size in iscsi_register_transport
// and is cleared as a whole in iscsi_setup_host. The build stops if a change to its fields alters
// the layout.
static_assert(sizeof(struct iscsi_cls_host) == 28, "the host data of an iSCSI host");

namespace {

LIST_HEAD(transport_list);
// Guards the transport list: events look transports up from any context.
DEFINE_SPINLOCK(transport_lock);
// Guards sesslist, that is the linking and unlinking of sessions and the walk by session number.
// The state and target number of a session are under its own lock instead.
DEFINE_SPINLOCK(sesslock);
LIST_HEAD(sesslist);
// Guards connlist. iscsi_conn_error_event also holds it while it tests the connection state and
// queues the clean-up.
DEFINE_SPINLOCK(connlock);
LIST_HEAD(connlist);
// Hands out target numbers for sessions whose creator passes -1. A session remembers in ida_used
// whether its number came from here, since a number chosen by the caller must not be returned to
// it.
DEFINE_IDA(iscsi_sess_ida);
// Source of session numbers. It starts at 0 and is raised before use, so the first session gets
// number 1. Numbers are not handed back when a session goes away.
atomic_t iscsi_session_nr;
// An ordered queue: block, unblock and recovery timeout work run one at a time. The state changes
// of these handlers therefore don't overlap, and an unblock queued after a block also runs after
// it.
struct workqueue *iscsi_eh_timer_workq;
// Kept apart from the queue above, so that a connection clean-up that sleeps in the driver does
// not hold up the blocking and unblocking of sessions.
struct workqueue *iscsi_conn_cleanup_workq;

struct transport_class iscsi_host_class = {.cls = {.name = "iscsi_host"}};
struct transport_class iscsi_session_class = {.cls = {.name = "iscsi_session"}};
struct transport_class iscsi_connection_class = {.cls = {.name = "iscsi_connection"}};
struct device_class iscsi_transport_class = {.name = "iscsi_transport"};
struct device_class iscsi_endpoint_class = {.name = "iscsi_endpoint"};
struct device_class iscsi_iface_class = {.name = "iscsi_iface"};

void iscsi_session_event(struct iscsi_cls_session *session, int event) { iscsi_session_event_send(session, event); }
void iscsi_conn_event(struct iscsi_cls_conn *conn, int event, int value) { iscsi_conn_event_send(conn, event, value); }

// Event codes handed to the two senders above as their event argument.
enum : int { ISCSI_KEVENT_CONN_ERROR = 102, ISCSI_KEVENT_DESTROY_SESSION = 104, ISCSI_KEVENT_UNBIND_SESSION = 105,
             ISCSI_KEVENT_CREATE_SESSION = 106, ISCSI_KEVENT_CONN_LOGIN_STATE = 109 };

// Runs the transport class steps in their fixed order: set up, add, configure. If adding fails,
// the set-up step is undone here, so the caller has only its own device to take back.
int transport_register_device(struct device *dev) {
  transport_setup_device(dev);
  int err = transport_add_device(dev);
  if (err) {
    transport_destroy_device(dev);
    return err;
  }
  transport_configure_device(dev);
  return 0;
}

void transport_unregister_device(struct device *dev) {
  transport_remove_device(dev);
  transport_destroy_device(dev);
}

// Works only for a template embedded in an iscsi_internal, which is what iscsi_register_transport
// returns. Given another template, the pointer arithmetic would yield a meaningless address.
struct iscsi_internal *to_internal(struct scsi_transport_template *t) {
  return container_of(t, struct iscsi_internal, t);
}

// Runs when the last reference to the transport's device is dropped. The template and the
// containers live in the same allocation and go with it.
void iscsi_transport_release(struct device *dev) { kfree(container_of(dev, struct iscsi_internal, dev)); }

// ---- the per-host pass-through ------------------------------------------------------------------------------------

constexpr u32 ISCSI_BSG_HST_VENDOR = 0x800000ff;

// Vendor-specific requests of a host: a message code, then the vendor id
// the host driver answers to, then the vendor's command.
int iscsi_bsg_host_dispatch(struct bsg_job *job) {
  // The queue is set up on the host's own device in iscsi_setup_host, so the owner of the job
  // leads straight back to the host.
  struct scsi_host *host = dev_to_shost(job->owner_dev);
  struct iscsi_transport_ops *tt = to_internal(host->transportt)->iscsi_transport;
  const u8 *req = static_cast<const u8 *>(job->cmd_copy);
  int ret = 0;
  u32 msgcode;
  u64 vendor_id;
  // The length is checked in two stages, so that a short request with a wrong code is still told
  // apart. With 4 byte codes and 8 byte ids, 3 bytes give -ENOMSG, 4 bytes with another code give
  // -EBADR, and 4 to 11 bytes with the right code give -ENOMSG again.
  if (job->cmd_copy_len < sizeof(u32)) {
    ret = -ENOMSG;
    goto fail;
  }
  memcpy(&msgcode, req, sizeof(msgcode));
  if (msgcode != ISCSI_BSG_HST_VENDOR) {
    ret = -EBADR;
    goto fail;
  }
  // The vendor id is read only from a request that holds it.
  if (job->cmd_copy_len < sizeof(u32) + sizeof(u64)) {
    ret = -ENOMSG;
    goto fail;
  }
  // The id starts at offset 4, which need not be aligned for a 64-bit load, hence the copy.
  memcpy(&vendor_id, req + sizeof(u32), sizeof(vendor_id));
  // A host driver that leaves its vendor id at zero takes no vendor requests, not even one that
  // carries a zero id.
  if (!host->hostt->vendor_id || vendor_id != host->hostt->vendor_id) {
    ret = -ESRCH;
    goto fail;
  }
  // On zero the driver has taken over the job and must complete it. On an error the job is still
  // ours and is completed below.
  ret = tt->bsg_request(job);
  if (!ret) return 0;
fail:
  // A failed job's reply is its error alone.
  if (job->reply_buf) memcpy(job->reply_buf, &ret, sizeof(ret));
  bsg_job_done(job, ret, 0);
  // Zero is returned for failures too, because the job has already been completed with its error.
  // Returning the error as well would report the same job twice.
  return 0;
}

// ---- host data ------------------------------------------------------------------------------------------------------

int iscsi_setup_host(struct attribute_container *, struct device *dev, struct device *) {
  // Runs for a host as the transport class sets it up. The data is cleared first, so the scan
  // counter starts at zero and bsg_q stays null for a transport without pass-through.
  struct scsi_host *host = dev_to_shost(dev);
  auto *ihost = static_cast<struct iscsi_cls_host *>(host->shost_data);
  memset(ihost, 0, sizeof(*ihost));
  mutex_init(&ihost->mutex);
  struct iscsi_transport_ops *tt = to_internal(host->transportt)->iscsi_transport;
  if (tt->bsg_request) {
    char name[20];
    snprintf(name, sizeof(name), "iscsi_host%d", host->host_no);
    struct request_queue *q = bsg_setup_queue(&host->shost_gendev, name, iscsi_bsg_host_dispatch, nullptr, 0);
    // A missing pass-through queue does not stop the host from being set up. The error pointer is
    // turned into null, because iscsi_remove_host tests bsg_q for null alone and would otherwise
    // try to remove it.
    if (IS_ERR(q)) {
      dev_printk(KERN_WARNING, &host->shost_gendev, "bsg interface failed to initialize - no request queue\n");
      q = nullptr;
    }
    ihost->bsg_q = q;
  }
  return 0;
}

int iscsi_remove_host(struct attribute_container *, struct device *dev, struct device *) {
  struct scsi_host *host = dev_to_shost(dev);
  auto *ihost = static_cast<struct iscsi_cls_host *>(host->shost_data);
  if (ihost->bsg_q) {
    bsg_remove_queue(static_cast<struct request_queue *>(ihost->bsg_q));
    ihost->bsg_q = nullptr;
  }
  return 0;
}

int iscsi_host_match(struct attribute_container *cont, struct device *dev) {
  if (!scsi_is_host_device(dev)) return 0;
  struct scsi_host *host = dev_to_shost(dev);
  // The class is compared first, since the host may belong to another kind of transport. All iSCSI
  // transports share this class, so the container address then decides which of them the host
  // belongs to.
  if (!host->transportt || host->transportt->host_attrs.ac.cls != &iscsi_host_class.cls) return 0;
  return &host->transportt->host_attrs.ac == cont;
}

int iscsi_session_match(struct attribute_container *cont, struct device *dev) {
  // The device type is settled before the conversion, because iscsi_dev_to_session on a foreign
  // device would give a wrong pointer. The address comparison then picks the container of the
  // transport that owns the session's host.
  if (!iscsi_is_session_dev(dev)) return 0;
  struct scsi_host *host = iscsi_session_to_shost(iscsi_dev_to_session(dev));
  return host->transportt && &to_internal(host->transportt)->session_cont.ac == cont;
}

// Last step in the life of a connection. The device is embedded in the connection, so the parent
// must be read before the memory is freed. The put gives back the session reference taken in
// iscsi_create_conn, and may in turn release the session.
void iscsi_conn_release(struct device *dev) {
  struct iscsi_cls_conn *conn = iscsi_dev_to_conn(dev);
  struct device *parent = conn->dev.parent;
  ISCSI_DBG_CONN(conn, "Releasing conn\n");
  kfree(conn);
  put_device(parent);
}

// The release function doubles as the type mark: iscsi_create_conn sets it on each connection
// device. Children of a session can also be SCSI targets, which this test filters out.
bool iscsi_is_conn_dev(const struct device *dev) { return dev->release == iscsi_conn_release; }

int iscsi_conn_match(struct attribute_container *cont, struct device *dev) {
  if (!iscsi_is_conn_dev(dev)) return 0;
  struct scsi_host *host = iscsi_session_to_shost(iscsi_conn_to_session(iscsi_dev_to_conn(dev)));
  return host->transportt && &to_internal(host->transportt)->conn_cont.ac == cont;
}

// ---- sessions -------------------------------------------------------------------------------------------------------

void iscsi_session_release(struct device *dev) {
  struct iscsi_cls_session *session = iscsi_dev_to_session(dev);
  // The host is fetched before the session is freed, as it is found through the session. Its
  // reference, taken in iscsi_alloc_session, is dropped last.
  struct scsi_host *host = iscsi_session_to_shost(session);
  ISCSI_DBG_SESSION(session, "Completing session release\n");
  kfree(session);
  scsi_host_put(host);
}

// Scans the one target of a session, if the request covers it. A session with target number 5
// answers channel 0 and id 5 or the wildcards, while id 4 passes it by. A session that is not
// logged in or has been unbound is skipped too, and each of these cases returns 0 so that a walk
// over the children goes on.
int iscsi_user_scan_session(struct device *dev, unsigned int channel, unsigned int id, u64 lun,
                            enum scsi_scan_mode mode) {
  if (!iscsi_is_session_dev(dev)) return 0;
  struct iscsi_cls_session *session = iscsi_dev_to_session(dev);
  struct scsi_host *host = iscsi_session_to_shost(session);
  auto *ihost = static_cast<struct iscsi_cls_host *>(host->shost_data);
  ISCSI_DBG_SESSION(session, "Scanning session\n");
  // Held across the whole scan. __iscsi_unbind_session takes the same mutex before it clears
  // target_id, so a target is not removed while it is being scanned, and a scan that starts later
  // sees -1 and does nothing.
  mutex_lock(&ihost->mutex);
  unsigned long flags;
  // The spinlock covers only the snapshot of the state, because the scan below sleeps.
  spin_lock_irqsave(&session->lock, flags);
  bool online = session->state == ISCSI_SESSION_LOGGED_IN;
  spin_unlock_irqrestore(&session->lock, flags);
  if (online && session->target_id != -1 && (channel == SCAN_WILD_CARD || channel == 0) &&
      (id == SCAN_WILD_CARD || id == (unsigned int)session->target_id))
    scsi_scan_target(&session->dev, 0, (unsigned int)session->target_id, lun, mode);
  mutex_unlock(&ihost->mutex);
  ISCSI_DBG_SESSION(session, "Completed session scan\n");
  return 0;
}

// Carries the scan arguments through the single data pointer of device_for_each_child. It lives on
// the stack of iscsi_user_scan, which is enough because the walk finishes before that function
// returns.
struct scan_request {
  unsigned int channel, id;
  u64 lun;
};

int user_scan_child(struct device *dev, void *data) {
  auto *r = static_cast<struct scan_request *>(data);
  return iscsi_user_scan_session(dev, r->channel, r->id, r->lun, SCSI_SCAN_MANUAL);
}

// Hooked into the template as user_scan. The walk covers the host's children of every type, and
// those that are not sessions are skipped in iscsi_user_scan_session.
int iscsi_user_scan(struct scsi_host *host, unsigned int channel, unsigned int id, u64 lun) {
  struct scan_request r = {channel, id, lun};
  return device_for_each_child(&host->shost_gendev, &r, user_scan_child);
}

void iscsi_scan_session(struct work_item *work) {
  struct iscsi_cls_session *session = container_of(work, struct iscsi_cls_session, scan_work);
  struct scsi_host *host = iscsi_session_to_shost(session);
  auto *ihost = static_cast<struct iscsi_cls_host *>(host->shost_data);
  iscsi_user_scan_session(&session->dev, 0, SCAN_WILD_CARD, SCAN_WILD_LUN, SCSI_SCAN_RESCAN);
  // Balances the increment made when the unblock queued this work. It comes after the scan, and
  // also when the session was skipped, since iscsi_scan_finished waits for the count to reach
  // zero.
  atomic_dec(&ihost->nr_scans);
}

// Gives up on a session that did not come back in time. Only FAILED moves to FREE; a session that
// is already logged in or free is left as it is. Devices are then unblocked as offline, so that
// waiting I/O fails instead of hanging, and the driver is told last if it has a hook.
void session_recovery_timedout(struct work_item *work) {
  struct iscsi_cls_session *session = container_of(to_delayed_work(work), struct iscsi_cls_session, recovery_work);
  dev_printk(KERN_INFO, &session->dev, "session recovery timed out after %d secs\n", session->recovery_tmo);
  unsigned long flags;
  spin_lock_irqsave(&session->lock, flags);
  switch (session->state) {
    case ISCSI_SESSION_FAILED: session->state = ISCSI_SESSION_FREE; break;
    default:
      spin_unlock_irqrestore(&session->lock, flags);
      return;
  }
  spin_unlock_irqrestore(&session->lock, flags);
  ISCSI_DBG_SESSION(session, "Unblocking SCSI target\n");
  scsi_target_unblock(&session->dev, SDEV_TRANSPORT_OFFLINE);
  ISCSI_DBG_SESSION(session, "Completed unblocking SCSI target\n");
  if (session->transport->session_recovery_timedout) session->transport->session_recovery_timedout(session);
}

void __iscsi_unblock_session(struct work_item *work) {
  struct iscsi_cls_session *session = container_of(work, struct iscsi_cls_session, unblock_work);
  struct scsi_host *host = iscsi_session_to_shost(session);
  auto *ihost = static_cast<struct iscsi_cls_host *>(host->shost_data);
  ISCSI_DBG_SESSION(session, "Unblocking session\n");
  // Must come before the state changes. A timeout that is pending is dropped and one that is
  // running has finished, so it can't set the devices offline after they are made running below.
  // Both works share the ordered queue, so this does not wait on itself.
  cancel_delayed_work_sync(&session->recovery_work);
  unsigned long flags;
  spin_lock_irqsave(&session->lock, flags);
  // The state is set before the devices are unblocked, because commands released by the unblock
  // would otherwise still be turned back by iscsi_session_chkready.
  session->state = ISCSI_SESSION_LOGGED_IN;
  spin_unlock_irqrestore(&session->lock, flags);
  scsi_target_unblock(&session->dev, SDEV_RUNNING);
  // A rescan is queued only for hosts that have a scan_finished hook and a work queue. queue_work
  // returns false if the scan is already pending, so nr_scans grows once for each run that will
  // later lower it.
  if (host->hostt->scan_finished && host->work_q && queue_work(host->work_q, &session->scan_work))
    atomic_inc(&ihost->nr_scans);
  ISCSI_DBG_SESSION(session, "Completed unblocking session\n");
}

void __iscsi_block_session(struct work_item *work) {
  struct iscsi_cls_session *session = container_of(work, struct iscsi_cls_session, block_work);
  ISCSI_DBG_SESSION(session, "Blocking session\n");
  unsigned long flags;
  spin_lock_irqsave(&session->lock, flags);
  // Set before the devices are blocked, so a command that slips through meanwhile gets a retry
  // result from iscsi_session_chkready.
  session->state = ISCSI_SESSION_FAILED;
  spin_unlock_irqrestore(&session->lock, flags);
  scsi_target_block(&session->dev);
  ISCSI_DBG_SESSION(session, "Completed SCSI target blocking\n");
  // A negative timeout, as written by "off", starts no timer and the session stays blocked until
  // it is unblocked or removed. Zero lets the timeout run without delay, and the default of 120
  // gives 120 * HZ jiffies.
  if (session->recovery_tmo >= 0)
    queue_delayed_work(iscsi_eh_timer_workq, &session->recovery_work, (unsigned long)session->recovery_tmo * HZ);
}

// Removes the session's target once, however often it is called. Whoever finds target_id other
// than -1 claims the removal by setting it to -1; later callers leave early. iscsi_remove_session
// relies on this when it flushes the work and then calls the function directly.
void __iscsi_unbind_session(struct work_item *work) {
  struct iscsi_cls_session *session = container_of(work, struct iscsi_cls_session, unbind_work);
  struct scsi_host *host = iscsi_session_to_shost(session);
  auto *ihost = static_cast<struct iscsi_cls_host *>(host->shost_data);
  mutex_lock(&ihost->mutex);
  unsigned long flags;
  spin_lock_irqsave(&session->lock, flags);
  if (session->target_id == -1) {
    spin_unlock_irqrestore(&session->lock, flags);
    mutex_unlock(&ihost->mutex);
    ISCSI_DBG_SESSION(session, "Skipping target unbinding: Session is unbound/unbinding.\n");
    return;
  }
  // Kept in a local because the field is cleared before the number can be returned. The number
  // goes back only after the target is gone, so a new session can't receive it while the old
  // target still exists.
  unsigned int target_id = (unsigned int)session->target_id;
  session->target_id = -1;
  spin_unlock_irqrestore(&session->lock, flags);
  mutex_unlock(&ihost->mutex);
  // Called with neither the mutex nor the spinlock held, as removing a target sleeps and waits for
  // its devices.
  scsi_remove_target(&session->dev);
  if (session->ida_used) ida_free(&iscsi_sess_ida, target_id);
  iscsi_session_event(session, ISCSI_KEVENT_UNBIND_SESSION);
  ISCSI_DBG_SESSION(session, "Completed target removal\n");
}

// Lets the driver's destroy_session run from a work queue rather than in the context that asked
// for it.
void __iscsi_destroy_session(struct work_item *work) {
  struct iscsi_cls_session *session = container_of(work, struct iscsi_cls_session, destroy_work);
  session->transport->destroy_session(session);
}

// ---- connections ----------------------------------------------------------------------------------------------------

void iscsi_cleanup_conn_work_fn(struct work_item *work) {
  struct iscsi_cls_conn *conn = container_of(work, struct iscsi_cls_conn, cleanup_work);
  struct iscsi_cls_session *session = iscsi_conn_to_session(conn);
  mutex_lock(&conn->ep_mutex);
  // The endpoint is held while it is disconnected passively.
  if (conn->ep) {
    get_device(&conn->ep->dev);
    // A copy of the pointer is needed for the final put, because iscsi_ep_disconnect sets conn->ep
    // to null.
    struct iscsi_endpoint *ep = conn->ep;
    iscsi_ep_disconnect(conn, false);
    put_device(&ep->dev);
  }
  // While the system is going down nobody may be left to log the session in again, so waiting
  // would only delay it. A timeout of 120 becomes 0 and the next block fails I/O at once. A
  // negative value, meaning no timeout, is not changed.
  if (system_state != SYSTEM_RUNNING && session->recovery_tmo > 0) session->recovery_tmo = 0;
  iscsi_stop_conn(conn, STOP_CONN_RECOVER);
  mutex_unlock(&conn->ep_mutex);
  ISCSI_DBG_CONN(conn, "cleanup done.\n");
}

}  // namespace

// The counterpart of iscsi_is_conn_dev for sessions, with the release function as the mark.
// iscsi_alloc_session sets it before the device is initialized.
bool iscsi_is_session_dev(const struct device *dev) { return dev->release == iscsi_session_release; }

// Finds a transport by the low 32 bits of its handle, for callers that can't carry the full width.
// If two handles agreed in those bits, the one registered last would win, as new transports go to
// the head of the list.
struct iscsi_internal *iscsi_transport_by_handle32(u32 handle) {
  struct iscsi_internal *priv, *found = nullptr;
  unsigned long flags;
  spin_lock_irqsave(&transport_lock, flags);
  list_for_each_entry(priv, &transport_list, list) {
    if ((u32)iscsi_handle(priv->iscsi_transport) == handle) {
      found = priv;
      break;
    }
  }
  spin_unlock_irqrestore(&transport_lock, flags);
  return found;
}

void iscsi_session_unlink(struct iscsi_cls_session *session) {
  unsigned long flags;
  spin_lock_irqsave(&sesslock, flags);
  // list_del_init leaves the entry pointing to itself, so the list_empty test in
  // iscsi_remove_session sees that the session is already off the list and does not unlink it
  // again.
  list_del_init(&session->sess_list);
  spin_unlock_irqrestore(&sesslock, flags);
}

// Returns null for an unknown name. The lock covers the walk and is released before the result is
// used, so the caller must itself keep the transport from being unregistered;
// iscsi_unregister_transport does this with iscsi_rx_queue_mutex.
struct iscsi_internal *iscsi_transport_lookup(const char *name) {
  struct iscsi_internal *priv, *found = nullptr;
  unsigned long flags;
  spin_lock_irqsave(&transport_lock, flags);
  list_for_each_entry(priv, &transport_list, list) {
    if (!strcmp(name, priv->iscsi_transport->name)) {
      found = priv;
      break;
    }
  }
  spin_unlock_irqrestore(&transport_lock, flags);
  return found;
}

// Builds a session that is not yet visible to anyone. iscsi_add_session makes it visible, and
// iscsi_free_session disposes of it in either state. The driver's private data shares the
// allocation.
struct iscsi_cls_session *iscsi_alloc_session(struct scsi_host *host, struct iscsi_transport_ops *transport,
                                              int dd_size) {
  auto *session = static_cast<struct iscsi_cls_session *>(kzalloc(sizeof(struct iscsi_cls_session) + dd_size,
                                                                  GFP_KERNEL));
  if (!session) return nullptr;
  session->transport = transport;
  // Fields not set here are zero from kzalloc, among them ida_used, so a session that never got a
  // number returns none.
  session->creator = -1;
  session->recovery_tmo = 120;
  session->recovery_tmo_sysfs_override = false;
  session->state = ISCSI_SESSION_FREE;
  session->target_id = -1;
  INIT_DELAYED_WORK(&session->recovery_work, session_recovery_timedout);
  INIT_LIST_HEAD(&session->sess_list);
  INIT_WORK(&session->unblock_work, __iscsi_unblock_session);
  INIT_WORK(&session->block_work, __iscsi_block_session);
  INIT_WORK(&session->unbind_work, __iscsi_unbind_session);
  INIT_WORK(&session->scan_work, iscsi_scan_session);
  INIT_WORK(&session->destroy_work, __iscsi_destroy_session);
  spin_lock_init(&session->lock);
  // The session holds its host.
  scsi_host_get(host);
  session->dev.parent = &host->shost_gendev;
  session->dev.release = iscsi_session_release;
  // From here on the memory is reference counted and must be given up with put_device, not kfree.
  // The release function is already in place, so such a put also drops the host reference.
  device_initialize(&session->dev);
  // The private data begins right behind the struct. With dd_size 0 the pointer stays null instead
  // of pointing past the allocation.
  if (dd_size) session->dd_data = &session[1];
  ISCSI_DBG_SESSION(session, "Completed session allocation\n");
  return session;
}

// Numbers the session and makes it visible in sysfs, in the transport class and on sesslist, in
// that order. The event goes out last, so a listener can already look the session up. On failure
// the steps are undone in reverse, but the caller's reference is left alone.
int iscsi_add_session(struct iscsi_cls_session *session, int target_id) {
  struct scsi_host *host = iscsi_session_to_shost(session);
  session->sid = (u32)atomic_add_return(1, &iscsi_session_nr);
  int id = 0;
  // A caller passing -1 asks for a free target number, counted from 0. Any other value is taken as
  // it stands and is not checked against the numbers in use.
  if (target_id == -1) {
    id = ida_alloc(&iscsi_sess_ida, GFP_KERNEL);
    if (id < 0) {
      dev_printk(KERN_ERR, &session->dev, "Failure in Target ID Allocation\n");
      return id;
    }
    session->target_id = id;
    session->ida_used = true;
  } else {
    session->target_id = target_id;
  }
  dev_set_name(&session->dev, "session%u", session->sid);
  int err = device_add(&session->dev);
  if (err) {
    dev_printk(KERN_ERR, &host->shost_gendev, "could not register session's dev\n");
    goto release_ida;
  }
  err = transport_register_device(&session->dev);
  if (err) {
    dev_printk(KERN_ERR, &host->shost_gendev, "could not register transport's dev\n");
    goto release_dev;
  }
  {
    unsigned long flags;
    spin_lock_irqsave(&sesslock, flags);
    list_add(&session->sess_list, &sesslist);
    spin_unlock_irqrestore(&sesslock, flags);
  }
  iscsi_session_event(session, ISCSI_KEVENT_CREATE_SESSION);
  ISCSI_DBG_SESSION(session, "Completed session adding\n");
  return 0;
release_dev:
  device_del(&session->dev);
release_ida:
  if (session->ida_used) ida_free(&iscsi_sess_ida, (unsigned int)session->target_id);
  return err;
}

// Returns null both when memory runs out and when adding fails. In the second case the put in
// iscsi_free_session releases the session and its hold on the host.
struct iscsi_cls_session *iscsi_create_session(struct scsi_host *host, struct iscsi_transport_ops *transport,
                                               int dd_size, int target_id) {
  struct iscsi_cls_session *session = iscsi_alloc_session(host, transport, dd_size);
  if (!session) return nullptr;
  if (iscsi_add_session(session, target_id)) {
    iscsi_free_session(session);
    return nullptr;
  }
  return session;
}

// A non-zero return would end the walk over the children, so devices that are not connections
// return 0 and the walk goes on to the next one.
static int iscsi_iter_destroy_conn_fn(struct device *dev, void *) {
  if (!iscsi_is_conn_dev(dev)) return 0;
  return iscsi_destroy_conn(iscsi_dev_to_conn(dev));
}

// Takes a session down but keeps its memory: the caller still holds a reference and drops it with
// iscsi_free_session. It sleeps in several places, so it needs a context that may wait.
void iscsi_remove_session(struct iscsi_cls_session *session) {
  unsigned long flags;
  spin_lock_irqsave(&sesslock, flags);
  if (!list_empty(&session->sess_list)) list_del_init(&session->sess_list);
  spin_unlock_irqrestore(&sesslock, flags);
  // Pending blocks and unblocks finish first, because either would change the state again. The
  // timer is cancelled after them, since a block can start it.
  flush_work(&session->block_work);
  flush_work(&session->unblock_work);
  cancel_delayed_work_sync(&session->recovery_work);
  spin_lock_irqsave(&session->lock, flags);
  // FREE makes iscsi_session_chkready fail commands fast and lets a waiter in iscsi_block_scsi_eh
  // leave its loop.
  session->state = ISCSI_SESSION_FREE;
  spin_unlock_irqrestore(&session->lock, flags);
  // Devices still blocked would hold their I/O forever, and a scan waiting on such I/O would never
  // end. They are set offline before the scan work is flushed for that reason.
  scsi_target_unblock(&session->dev, SDEV_TRANSPORT_OFFLINE);
  flush_work(&session->scan_work);
  flush_work(&session->unbind_work);
  // Called directly after the flush, so the target is gone whether or not an unbind was ever
  // queued. If one already ran, target_id is -1 and this returns early.
  __iscsi_unbind_session(&session->unbind_work);
  // Connections are children of the session and each holds a reference to it, so they go before
  // the session's own device is deleted.
  int err = device_for_each_child(&session->dev, nullptr, iscsi_iter_destroy_conn_fn);
  if (err)
    dev_printk(KERN_ERR, &session->dev, "Could not delete all connections for session. Error %d.\n", err);
  transport_unregister_device(&session->dev);
  ISCSI_DBG_SESSION(session, "Completing session removal\n");
  device_del(&session->dev);
}

void iscsi_free_session(struct iscsi_cls_session *session) {
  ISCSI_DBG_SESSION(session, "Freeing session\n");
  // Sent before the put, which may free the session.
  iscsi_session_event(session, ISCSI_KEVENT_DESTROY_SESSION);
  put_device(&session->dev);
}

// Only queues the work, so the session may still be logged in when this returns.
void iscsi_block_session(struct iscsi_cls_session *session) { queue_work(iscsi_eh_timer_workq, &session->block_work); }

// Waits until the session is logged in and its devices run again, so it must be called where
// sleeping is allowed and not from work on the same ordered queue, which would wait for itself.
void iscsi_unblock_session(struct iscsi_cls_session *session) {
  // Lets an earlier block finish, so that it can't run after the unblock and leave the session
  // blocked.
  flush_work(&session->block_work);
  queue_work(iscsi_eh_timer_workq, &session->unblock_work);
  // Scanning may wait on the error handler: let the unblock finish first.
  flush_work(&session->unblock_work);
}

// Translates the session state into a SCSI command result; the shift puts the code into the host
// byte. A logged-in session gives 0, a failed one asks for an immediate retry, and a free one
// fails fast so that upper layers such as multipath can move on.
int iscsi_session_chkready(struct iscsi_cls_session *session) {
  unsigned long flags;
  spin_lock_irqsave(&session->lock, flags);
  int state = session->state;
  spin_unlock_irqrestore(&session->lock, flags);
  switch (state) {
    case ISCSI_SESSION_LOGGED_IN: return 0;
    case ISCSI_SESSION_FAILED: return DID_IMM_RETRY << 16;
    case ISCSI_SESSION_FREE: return DID_TRANSPORT_FAILFAST << 16;
    default: return DID_NO_CONNECT << 16;
  }
}

bool iscsi_is_session_online(struct iscsi_cls_session *session) {
  unsigned long flags;
  spin_lock_irqsave(&session->lock, flags);
  bool online = session->state == ISCSI_SESSION_LOGGED_IN;
  spin_unlock_irqrestore(&session->lock, flags);
  return online;
}

// Holds the error handler back until the session is logged in again, which returns 0, or is given
// up, which returns FAST_IO_FAIL. With recovery_tmo at 120, the timeout sets FREE after about two
// minutes and this loop notices within a further second.
int iscsi_block_scsi_eh(struct scsi_command *cmd) {
  // The target's parent is the session, because scans pass &session->dev to scsi_scan_target.
  struct iscsi_cls_session *session = iscsi_dev_to_session(scsi_target(cmd->device)->dev.parent);
  unsigned long flags;
  spin_lock_irqsave(&session->lock, flags);
  while (session->state != ISCSI_SESSION_LOGGED_IN) {
    if (session->state == ISCSI_SESSION_FREE) {
      spin_unlock_irqrestore(&session->lock, flags);
      return FAST_IO_FAIL;
    }
    // The lock is dropped for the sleep, since the work that changes the state needs it and
    // sleeping under a spinlock is forbidden. The state is read afresh afterwards.
    spin_unlock_irqrestore(&session->lock, flags);
    msleep(1000);
    spin_lock_irqsave(&session->lock, flags);
  }
  spin_unlock_irqrestore(&session->lock, flags);
  return 0;
}

// True once each rescan queued by an unblock has run. The elapsed time passed as the second
// argument is ignored.
int iscsi_scan_finished(struct scsi_host *host, unsigned long) {
  return atomic_read(&static_cast<struct iscsi_cls_host *>(host->shost_data)->nr_scans) == 0;
}

// Wraps the function pointer, because a function pointer can't portably be passed through the void
// pointer of device_for_each_child.
struct for_each_session_fn {
  void (*fn)(struct iscsi_cls_session *);
};
static int session_child_fn(struct device *dev, void *data) {
  if (iscsi_is_session_dev(dev)) static_cast<struct for_each_session_fn *>(data)->fn(iscsi_dev_to_session(dev));
  return 0;
}
// Calls fn for each session directly below the host and ignores other children. No session can end
// the walk early, as the helper always returns 0.
void iscsi_host_for_each_session(struct scsi_host *host, void (*fn)(struct iscsi_cls_session *)) {
  struct for_each_session_fn f = {fn};
  device_for_each_child(&host->shost_gendev, &f, session_child_fn);
}

// Returns 1 for a connection, which ends the walk at the first one found. A result of 0 therefore
// means that no child was a connection.
static int conn_child(struct device *dev, void *) { return iscsi_is_conn_dev(dev); }
bool iscsi_session_has_conns(struct iscsi_cls_session *session) {
  return device_for_each_child(&session->dev, nullptr, conn_child) != 0;
}

// Takes no reference, unlike iscsi_lookup_endpoint. The caller must make sure by other means that
// the session is not freed while it uses the result.
struct iscsi_cls_session *iscsi_session_lookup(u32 sid) {
  unsigned long flags;
  struct iscsi_cls_session *sess, *found = nullptr;
  spin_lock_irqsave(&sesslock, flags);
  list_for_each_entry(sess, &sesslist, sess_list) if (sess->sid == sid) {
    found = sess;
    break;
  }
  spin_unlock_irqrestore(&sesslock, flags);
  return found;
}

// ---- connections ----------------------------------------------------------------------------------------------------

struct iscsi_cls_conn *iscsi_create_conn(struct iscsi_cls_session *session, int dd_size, u32 cid) {
  auto *conn = static_cast<struct iscsi_cls_conn *>(kzalloc(sizeof(struct iscsi_cls_conn) + dd_size, GFP_KERNEL));
  if (!conn) return nullptr;
  if (dd_size) conn->dd_data = &conn[1];
  mutex_init(&conn->ep_mutex);
  INIT_LIST_HEAD(&conn->conn_list);
  INIT_WORK(&conn->cleanup_work, iscsi_cleanup_conn_work_fn);
  conn->transport = session->transport;
  conn->cid = cid;
  conn->state = ISCSI_CONN_DOWN;
  // The connection holds its session.
  if (!get_device(&session->dev)) {
    // A plain kfree is right only here: the device has not been initialized yet and no session
    // reference is held.
    kfree(conn);
    return nullptr;
  }
  dev_set_name(&conn->dev, "connection%d:%u", session->sid, cid);
  conn->dev.parent = &session->dev;
  conn->dev.release = iscsi_conn_release;
  int err = device_register(&conn->dev);
  if (err) {
    dev_printk(KERN_ERR, &session->dev, "could not register connection's dev\n");
    // Even a failed device_register leaves a reference that must be put. The put runs
    // iscsi_conn_release, which frees the connection and drops the session reference, so the
    // parent and release function have to be set before registering.
    put_device(&conn->dev);
    return nullptr;
  }
  err = transport_register_device(&conn->dev);
  if (err) {
    dev_printk(KERN_ERR, &session->dev, "could not register transport's dev\n");
    // The device is already added at this point, so it is deleted as well as put.
    device_unregister(&conn->dev);
    return nullptr;
  }
  unsigned long flags;
  spin_lock_irqsave(&connlock, flags);
  // Linked last, so iscsi_conn_lookup can't return a connection that is only partly set up.
  list_add(&conn->conn_list, &connlist);
  spin_unlock_irqrestore(&connlock, flags);
  ISCSI_DBG_CONN(conn, "Completed conn creation\n");
  return conn;
}

// Unlinks first, so that no new lookup finds the connection, then removes it in the reverse order
// of its creation. The memory stays until holders from iscsi_get_conn have put theirs. The result
// is always 0, which keeps the walk in iscsi_remove_session going.
int iscsi_destroy_conn(struct iscsi_cls_conn *conn) {
  unsigned long flags;
  spin_lock_irqsave(&connlock, flags);
  list_del(&conn->conn_list);
  spin_unlock_irqrestore(&connlock, flags);
  transport_unregister_device(&conn->dev);
  ISCSI_DBG_CONN(conn, "Completing conn destruction\n");
  device_unregister(&conn->dev);
  return 0;
}

void iscsi_get_conn(struct iscsi_cls_conn *conn) { get_device(&conn->dev); }
void iscsi_put_conn(struct iscsi_cls_conn *conn) { put_device(&conn->dev); }

// Both numbers must match, since a connection number is unique only within its session. Like the
// session lookup, it takes no reference.
struct iscsi_cls_conn *iscsi_conn_lookup(u32 sid, u32 cid) {
  unsigned long flags;
  struct iscsi_cls_conn *conn, *found = nullptr;
  spin_lock_irqsave(&connlock, flags);
  list_for_each_entry(conn, &connlist, conn_list) {
    if (conn->cid == cid && iscsi_conn_to_session(conn)->sid == sid) {
      found = conn;
      break;
    }
  }
  spin_unlock_irqrestore(&connlock, flags);
  return found;
}

// Reports a connection error and starts the recovery if the connection was in use. It uses only a
// spinlock and queue_work for that part, so it does not sleep there. The event is sent in each
// case, even when no clean-up is queued.
void iscsi_conn_error_event(struct iscsi_cls_conn *conn, int error) {
  unsigned long flags;
  spin_lock_irqsave(&connlock, flags);
  if (conn->state == ISCSI_CONN_UP || conn->state == ISCSI_CONN_BOUND) {
    // The bit lets only the first of several errors queue the clean-up; test_and_set makes
    // checking and claiming one step.
    if (!test_and_set_bit(ISCSI_CLS_CONN_BIT_CLEANUP, &conn->flags))
      queue_work(iscsi_conn_cleanup_workq, &conn->cleanup_work);
  } else {
    ISCSI_DBG_CONN(conn, "Got conn error in state %d\n", conn->state);
  }
  spin_unlock_irqrestore(&connlock, flags);
  iscsi_conn_event(conn, ISCSI_KEVENT_CONN_ERROR, error);
}

void iscsi_conn_login_event(struct iscsi_cls_conn *conn, int state) {
  iscsi_conn_event(conn, ISCSI_KEVENT_CONN_LOGIN_STATE, state);
}

// Marks the connection before the driver stops it: DOWN when it is terminated, FAILED when it is
// to be recovered. An unknown flag changes neither the state nor the driver.
void iscsi_stop_conn(struct iscsi_cls_conn *conn, int flag) {
  ISCSI_DBG_CONN(conn, "Stopping conn.\n");
  switch (flag) {
    case STOP_CONN_TERM: conn->state = ISCSI_CONN_DOWN; break;
    case STOP_CONN_RECOVER: conn->state = ISCSI_CONN_FAILED; break;
    default:
      pr_err("invalid stop flag %d\n", flag);
      return;
  }
  conn->transport->stop_conn(conn, flag);
  ISCSI_DBG_CONN(conn, "Stopping conn done.\n");
}

// Separates connection and endpoint, then closes the endpoint. is_active is passed on to the
// driver; the clean-up work passes false. The connection becomes FAILED even if there is no
// endpoint to disconnect.
void iscsi_ep_disconnect(struct iscsi_cls_conn *conn, bool is_active) {
  ISCSI_DBG_CONN(conn, "disconnect ep.\n");
  conn->state = ISCSI_CONN_FAILED;
  if (!conn->ep || !conn->transport->ep_disconnect) return;
  struct iscsi_endpoint *ep = conn->ep;
  // Both links are cut before the driver is called, so neither side can reach the other during the
  // teardown, and a second call finds no endpoint and returns early.
  conn->ep = nullptr;
  ep->conn = nullptr;
  // The driver stops using the connection before its endpoint goes away. iscsi_register_transport
  // refuses a driver that has ep_disconnect without unbind_conn.
  if (conn->transport->unbind_conn) conn->transport->unbind_conn(conn, is_active);
  conn->transport->ep_disconnect(ep);
  ISCSI_DBG_CONN(conn, "disconnect ep done.\n");
}

// ---- endpoints and interfaces -------------------------------------------------------------------------------------

namespace {

void iscsi_endpoint_release(struct device *dev) { kfree(container_of(dev, struct iscsi_endpoint, dev)); }

int endpoint_id_match(struct device *dev, const void *data) {
  return container_of(dev, struct iscsi_endpoint, dev)->id == *static_cast<const u64 *>(data);
}

void iscsi_iface_release(struct device *dev) {
  // Same order as for connections: the parent is read before the memory that holds it is freed.
  // The put matches the get_device in iscsi_create_iface.
  struct device *parent = dev->parent;
  kfree(container_of(dev, struct iscsi_iface, dev));
  put_device(parent);
}

}  // namespace

// Declared ahead because the attribute it adds is defined with the other sysfs files further down.
int iscsi_endpoint_add_files(struct iscsi_endpoint *ep);

// The search returns the device with a reference held, so each successful lookup needs an
// iscsi_put_endpoint.
struct iscsi_endpoint *iscsi_lookup_endpoint(u64 handle) {
  struct device *dev = class_find_device(&iscsi_endpoint_class, nullptr, &handle, endpoint_id_match);
  return dev ? container_of(dev, struct iscsi_endpoint, dev) : nullptr;
}

void iscsi_put_endpoint(struct iscsi_endpoint *ep) { put_device(&ep->dev); }

// Picks the lowest free id by asking for each in turn: with 1 and 2 in use, the new endpoint
// becomes 3, and "ep-3" in sysfs. Ids start at 1, so 0 never names an endpoint, and an id is free
// again once its endpoint is gone.
struct iscsi_endpoint *iscsi_create_endpoint(int dd_size) {
  u64 id;
  for (id = 1; id < ~0ull; id++) {
    struct iscsi_endpoint *other = iscsi_lookup_endpoint(id);
    if (!other) break;
    // The lookup took a reference to the endpoint in the way, which would otherwise never be
    // freed.
    iscsi_put_endpoint(other);
  }
  if (id == ~0ull) {
    pr_err("Too many connections. Max supported %u\n", 4294967294u);
    return nullptr;
  }
  auto *ep = static_cast<struct iscsi_endpoint *>(kzalloc(sizeof(struct iscsi_endpoint) + dd_size, GFP_KERNEL));
  if (!ep) return nullptr;
  ep->id = id;
  ep->dev.class_ = &iscsi_endpoint_class;
  ep->dev.release = iscsi_endpoint_release;
  dev_set_name(&ep->dev, "ep-%llu", (unsigned long long)id);
  if (device_register(&ep->dev)) {
    // Drops the initial reference, and iscsi_endpoint_release frees the memory.
    put_device(&ep->dev);
    return nullptr;
  }
  if (iscsi_endpoint_add_files(ep)) {
    device_unregister(&ep->dev);
    return nullptr;
  }
  if (dd_size) ep->dd_data = &ep[1];
  return ep;
}

void iscsi_destroy_endpoint(struct iscsi_endpoint *ep) { device_unregister(&ep->dev); }

// Creates an interface device below the host. Host 3 with interface 1 gives "ipv4-iface-3-1"; each
// type other than IPV4 is named ipv6.
struct iscsi_iface *iscsi_create_iface(struct scsi_host *host, struct iscsi_transport_ops *transport,
                                       u32 iface_type, u32 iface_num, int dd_size) {
  auto *iface = static_cast<struct iscsi_iface *>(kzalloc(sizeof(struct iscsi_iface) + dd_size, GFP_KERNEL));
  if (!iface) return nullptr;
  iface->transport = transport;
  iface->iface_type = iface_type;
  iface->iface_num = iface_num;
  iface->dev.release = iscsi_iface_release;
  iface->dev.class_ = &iscsi_iface_class;
  // The reference keeps the host while the interface exists, even after the interface is removed
  // from sysfs but is still held. The release function gives it back, also on the failure paths
  // below.
  iface->dev.parent = get_device(&host->shost_gendev);
  dev_set_name(&iface->dev, "%s-iface-%u-%u", iface_type == ISCSI_IFACE_TYPE_IPV4 ? "ipv4" : "ipv6",
               host->host_no, iface_num);
  if (device_register(&iface->dev)) {
    put_device(&iface->dev);
    return nullptr;
  }
  if (sysfs_create_group(&iface->dev.kobj, iscsi_iface_group())) {
    device_unregister(&iface->dev);
    return nullptr;
  }
  if (dd_size) iface->dd_data = &iface[1];
  return iface;
}

void iscsi_destroy_iface(struct iscsi_iface *iface) {
  sysfs_remove_group(&iface->dev.kobj, iscsi_iface_group());
  device_unregister(&iface->dev);
}

// ---- names --------------------------------------------------------------------------------------------------------

const char *iscsi_get_ipaddress_state_name(int state) {
  static const char *const names[] = {"Unconfigured", "Acquiring", "Tentative", "Valid",
                                      "Disabling",    "Invalid",   "Deprecated"};
  return state >= 0 && state < 7 ? names[state] : nullptr;
}

const char *iscsi_get_router_state_name(int state) {
  static const char *const names[] = {"Unknown", "Advertised", "Manual", "Stale"};
  return state >= 0 && state < 4 ? names[state] : nullptr;
}

const char *iscsi_get_discovery_parent_name(int parent_type) {
  switch (parent_type) {
    case 1: return "Unknown";
    case 2: return "Sendtarget";
    case 3: return "isns";
    default: return "Unknown!";
  }
}

const char *iscsi_get_port_speed_name(struct scsi_host *host) {
  static const char *const names[] = {"Unknown", "10 Mbps", "100 Mbps", "1 Gbps", "10 Gbps", "25 Gbps", "40 Gbps"};
  u32 speed = static_cast<struct iscsi_cls_host *>(host->shost_data)->port_speed;
  // The speed is a bit mask and the lowest set bit wins. A value of 0x8 gives names[3], "1 Gbps";
  // 0x18 gives the same, and 0 falls through to "Unknown!".
  for (unsigned int i = 0; i < 7; i++)
    if (speed & (1u << i)) return names[i];
  return "Unknown!";
}

const char *iscsi_get_port_state_name(struct scsi_host *host) {
  u32 state = static_cast<struct iscsi_cls_host *>(host->shost_data)->port_state;
  // Bit 0 is tested first, so a value with both bits set reads as down.
  if (state & 0x1) return "LINK DOWN";
  if (state & 0x2) return "LINK UP";
  return "Unknown!";
}


// ---- the files the class answers itself -----------------------------------------------------------------------------

namespace {

// The files hang on the class device, whose parent is the session device itself.
struct iscsi_cls_session *classdev_session(struct device *cdev) { return iscsi_dev_to_session(cdev->parent); }

ssize_t recovery_tmo_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  int tmo = classdev_session(cdev)->recovery_tmo;
  return tmo == -1 ? sysfs_emit(buf, "off\n") : sysfs_emit(buf, "%d\n", tmo);
}

// Accepts "off" or a number of seconds. Base 0 also takes prefixed numbers, so "0x10" means 16 and
// "010" means 8. One trailing character is allowed for if it is the newline that echo adds; "120s"
// gives -EINVAL.
ssize_t recovery_tmo_store(struct device *cdev, struct device_attribute_file *, const char *buf, size_t count) {
  struct iscsi_cls_session *session = classdev_session(cdev);
  unsigned long flags;
  spin_lock_irqsave(&session->lock, flags);
  int state = session->state;
  spin_unlock_irqrestore(&session->lock, flags);
  // The timeout is read when a session is blocked, so it can be changed only while the session is
  // logged in; otherwise the writer gets -EBUSY.
  if (state == ISCSI_SESSION_FAILED || state == ISCSI_SESSION_FREE) return -EBUSY;
  int tmo;
  if (!strncmp(buf, "off", 3)) {
    tmo = -1;
  } else {
    char *end;
    tmo = (int)simple_strtoul(buf, &end, 0);
    if (end == buf || (*end && *end != '\n')) return -EINVAL;
  }
  session->recovery_tmo = tmo;
  // Records that the value was set from user space; it starts as false in iscsi_alloc_session.
  session->recovery_tmo_sysfs_override = true;
  return (ssize_t)count;
}

ssize_t target_id_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", classdev_session(cdev)->target_id);
}
ssize_t creator_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", classdev_session(cdev)->creator);
}
ssize_t session_state_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  // Indexed by the session state, so the order must follow the values of the state constants. A
  // value outside the table prints an empty line.
  static const char *const names[] = {"LOGGED_IN", "FAILED", "FREE"};
  int state = classdev_session(cdev)->state;
  return sysfs_emit(buf, "%s\n", state >= 0 && state < 3 ? names[state] : "");
}
ssize_t conn_state_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  // Indexed by the connection state, under the same rule as the session names.
  static const char *const names[] = {"up", "down", "failed", "bound"};
  int state = iscsi_dev_to_conn(cdev->parent)->state;
  return sysfs_emit(buf, "%s\n", state >= 0 && state < 4 ? names[state] : "unknown");
}

struct device_attribute_file sess_attr_recovery_tmo = {{"recovery_tmo", 0644}, recovery_tmo_show, recovery_tmo_store};
struct device_attribute_file sess_attr_target_id = {{"target_id", 0444}, target_id_show, nullptr};
struct device_attribute_file sess_attr_creator = {{"creator", 0444}, creator_show, nullptr};
struct device_attribute_file sess_attr_state = {{"state", 0444}, session_state_show, nullptr};
// The null entry ends the list. The array goes to iscsi_attr_groups_init at start-up, so a new
// session file has to be added here.
struct device_attribute_file *session_attrs[] = {&sess_attr_recovery_tmo, &sess_attr_target_id, &sess_attr_creator,
                                                 &sess_attr_state, nullptr};
struct device_attribute_file conn_attr_state = {{"state", 0444}, conn_state_show, nullptr};
struct device_attribute_file *conn_attrs[] = {&conn_attr_state, nullptr};

ssize_t transport_handle_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // The file mode lets anyone open the file, so the right to see the handle is checked at each
  // read.
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  return sysfs_emit(buf, "%llu\n",
                    (unsigned long long)iscsi_handle(container_of(dev, struct iscsi_internal, dev)->iscsi_transport));
}
ssize_t transport_caps_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "0x%x\n", container_of(dev, struct iscsi_internal, dev)->iscsi_transport->caps);
}
ssize_t ep_handle_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%llu\n", (unsigned long long)container_of(dev, struct iscsi_endpoint, dev)->id);
}
struct device_attribute_file transport_attr_handle = {{"handle", 0444}, transport_handle_show, nullptr};
struct device_attribute_file transport_attr_caps = {{"caps", 0444}, transport_caps_show, nullptr};
struct device_attribute_file ep_attr_handle = {{"handle", 0444}, ep_handle_show, nullptr};

}  // namespace

int iscsi_endpoint_add_files(struct iscsi_endpoint *ep) { return device_create_file(&ep->dev, &ep_attr_handle); }

// ---- registration -------------------------------------------------------------------------------------------------

struct scsi_transport_template *iscsi_register_transport(struct iscsi_transport_ops *tt) {
  if (!tt || iscsi_transport_lookup(tt->name)) return nullptr;
  // Disconnecting an endpoint unbinds its connection first.
  if (tt->ep_disconnect && !tt->unbind_conn) return nullptr;
  auto *priv = static_cast<struct iscsi_internal *>(kzalloc(sizeof(struct iscsi_internal), GFP_KERNEL));
  if (!priv) return nullptr;
  INIT_LIST_HEAD(&priv->list);
  priv->iscsi_transport = tt;
  priv->t.user_scan = iscsi_user_scan;
  priv->t.create_work_queue = true;
  priv->dev.class_ = &iscsi_transport_class;
  priv->dev.release = iscsi_transport_release;
  dev_set_name(&priv->dev, "%s", tt->name);
  if (device_register(&priv->dev)) {
    // Once device_register has been called, priv belongs to its device, so it is released by a put
    // and not by kfree.
    put_device(&priv->dev);
    return nullptr;
  }
  if (device_create_file(&priv->dev, &transport_attr_handle) || device_create_file(&priv->dev, &transport_attr_caps)) {
    device_unregister(&priv->dev);
    return nullptr;
  }
  // Class, match function and group are filled in before each container is registered, because
  // devices may be matched against it from then on.
  priv->t.host_attrs.ac.cls = &iscsi_host_class.cls;
  priv->t.host_attrs.ac.match = iscsi_host_match;
  priv->t.host_size = sizeof(struct iscsi_cls_host);
  priv->t.host_attrs.ac.grp = iscsi_host_group();
  attribute_container_register(&priv->t.host_attrs.ac);
  priv->conn_cont.ac.cls = &iscsi_connection_class.cls;
  priv->conn_cont.ac.match = iscsi_conn_match;
  priv->conn_cont.ac.grp = iscsi_conn_group();
  attribute_container_register(&priv->conn_cont.ac);
  priv->session_cont.ac.cls = &iscsi_session_class.cls;
  priv->session_cont.ac.match = iscsi_session_match;
  priv->session_cont.ac.grp = iscsi_session_group();
  attribute_container_register(&priv->session_cont.ac);
  unsigned long flags;
  spin_lock_irqsave(&transport_lock, flags);
  // Added last, so a lookup by name or handle finds only a transport whose device and containers
  // are complete.
  list_add(&priv->list, &transport_list);
  spin_unlock_irqrestore(&transport_lock, flags);
  pr_notice("iscsi: registered transport (%s)\n", tt->name);
  return &priv->t;
}

void iscsi_unregister_transport(struct iscsi_transport_ops *tt) {
  // Held over the lookup and the whole removal, so that nobody who takes the same mutex can find
  // the transport while it is being dismantled.
  mutex_lock(&iscsi_rx_queue_mutex);
  struct iscsi_internal *priv = iscsi_transport_lookup(tt->name);
  if (!priv) {
    mutex_unlock(&iscsi_rx_queue_mutex);
    return;
  }
  unsigned long flags;
  spin_lock_irqsave(&transport_lock, flags);
  list_del(&priv->list);
  spin_unlock_irqrestore(&transport_lock, flags);
  // A container can't be unregistered while devices are still attached to it. Connections,
  // sessions and hosts of the transport must be gone before this call, or the kernel stops here.
  BUG_ON(attribute_container_unregister(&priv->conn_cont.ac));
  BUG_ON(attribute_container_unregister(&priv->session_cont.ac));
  BUG_ON(attribute_container_unregister(&priv->t.host_attrs.ac));
  // Drops the registration's reference. priv, and with it the template returned at registration,
  // may be freed at this point.
  device_unregister(&priv->dev);
  mutex_unlock(&iscsi_rx_queue_mutex);
}

static int __init iscsi_transport_init(void) {
  pr_info("Loading iSCSI transport class v2.0-870.\n");
  // Comes first, because registration takes the host, session and connection groups from what is
  // prepared here.
  iscsi_attr_groups_init(session_attrs, conn_attrs);
  atomic_set(&iscsi_session_nr, 0);
  int err = class_register(&iscsi_transport_class);
  if (err) return err;
  err = class_register(&iscsi_endpoint_class);
  if (err) goto out_transport;
  err = class_register(&iscsi_iface_class);
  if (err) goto out_endpoint;
  // The callbacks are set before the class is registered, so the first host to appear is already
  // set up with them.
  iscsi_host_class.setup = iscsi_setup_host;
  iscsi_host_class.remove = iscsi_remove_host;
  err = transport_class_register(&iscsi_host_class);
  if (err) goto out_iface;
  err = transport_class_register(&iscsi_connection_class);
  if (err) goto out_host;
  err = transport_class_register(&iscsi_session_class);
  if (err) goto out_conn;
  // One work at a time is a requirement here, not a saving: __iscsi_unblock_session depends on no
  // timeout running beside it. WQ_MEM_RECLAIM keeps the queue moving when memory is short, as
  // freeing memory may need I/O on these very disks.
  iscsi_eh_timer_workq = alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, "iscsi_eh");
  if (!iscsi_eh_timer_workq) {
    err = -ENOMEM;
    goto out_session;
  }
  iscsi_conn_cleanup_workq = alloc_workqueue("%s", WQ_MEM_RECLAIM, 0, "iscsi_conn_cleanup");
  if (!iscsi_conn_cleanup_workq) {
    err = -ENOMEM;
    // The label below undoes the class registrations only, so the first queue is destroyed here.
    destroy_workqueue(iscsi_eh_timer_workq);
    goto out_session;
  }
  return 0;
// The labels undo the registrations in reverse order. Each jump enters at the last step that
// succeeded and falls through to the first.
out_session:
  transport_class_unregister(&iscsi_session_class);
out_conn:
  transport_class_unregister(&iscsi_connection_class);
out_host:
  transport_class_unregister(&iscsi_host_class);
out_iface:
  class_unregister(&iscsi_iface_class);
out_endpoint:
  class_unregister(&iscsi_endpoint_class);
out_transport:
  class_unregister(&iscsi_transport_class);
  return err;
}
subsys_initcall_sync(iscsi_transport_init);
