// The iSCSI transport class on the RAM LUN host with a test transport:
// sessions scanned once logged in, blocked into recovery and timed out to
// transport-offline (or kept failed with the timeout off), connection
// errors cleaned up once, stop flags, endpoint ids and the node names.
#include "nolvo/delay.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/scsi_transport_iscsi.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "ramlun_host.h"

namespace {

struct counts {
  unsigned int stops, last_stop_flag, timeouts, unbinds, disconnects;
} seen;

void t_stop_conn(struct iscsi_cls_conn *, int flag) {
  seen.stops++;
  seen.last_stop_flag = (unsigned int)flag;
}
void t_recovery_timedout(struct iscsi_cls_session *) { seen.timeouts++; }
void t_unbind(struct iscsi_cls_conn *, bool) { seen.unbinds++; }
void t_ep_disconnect(struct iscsi_endpoint *) { seen.disconnects++; }

struct iscsi_transport_ops test_transport = [] {
  struct iscsi_transport_ops t = {};
  t.name = "ktest_iscsi";
  t.unbind_conn = t_unbind;
  t.stop_conn = t_stop_conn;
  t.session_recovery_timedout = t_recovery_timedout;
  t.ep_disconnect = t_ep_disconnect;
  return t;
}();

struct scsi_transport_template *tmpl;

struct iscsi_fixture {
  ramlun::host *h = nullptr;
  struct iscsi_cls_session *session = nullptr;
  iscsi_fixture() {
    if (!tmpl) tmpl = iscsi_register_transport(&test_transport);
    if (!tmpl) return;
    ramlun::config cfg;
    cfg.luns = 2;
    cfg.transportt = tmpl;
    h = ramlun::create(cfg);
    if (h) session = iscsi_create_session(h->shost, &test_transport, 0, -1);
  }
  ~iscsi_fixture() {
    if (session) {
      iscsi_remove_session(session);
      iscsi_free_session(session);
    }
    if (h) ramlun::destroy(h);
  }
  iscsi_fixture(const iscsi_fixture &) = delete;
  unsigned int devices() {
    unsigned int n = 0;
    struct scsi_device *sdev;
    shost_for_each_device(sdev, h->shost) n++;
    return n;
  }
  struct scsi_device *first() { return ramlun::device(h, (unsigned int)session->target_id, 0); }
};

void t_login_scan_and_names(struct ktest *t) {
  iscsi_fixture f;
  KT_ASSERT_TRUE(t, f.session != nullptr);
  KT_EXPECT_EQ(t, f.session->state, ISCSI_SESSION_FREE);
  KT_EXPECT_EQ(t, iscsi_session_chkready(f.session), DID_TRANSPORT_FAILFAST << 16);
  char name[24];
  snprintf(name, sizeof(name), "session%u", f.session->sid);
  KT_EXPECT_STREQ(t, dev_name(&f.session->dev), name);
  KT_EXPECT_TRUE(t, iscsi_session_lookup(f.session->sid) == f.session);
  // Not logged in: a user scan finds nothing.
  f.h->shost->transportt->user_scan(f.h->shost, SCAN_WILD_CARD, SCAN_WILD_CARD, SCAN_WILD_LUN);
  KT_EXPECT_EQ(t, f.devices(), 0u);
  iscsi_unblock_session(f.session);
  KT_EXPECT_TRUE(t, iscsi_is_session_online(f.session));
  KT_EXPECT_EQ(t, iscsi_session_chkready(f.session), 0);
  // Another target id or channel is not the session's.
  f.h->shost->transportt->user_scan(f.h->shost, 1, SCAN_WILD_CARD, SCAN_WILD_LUN);
  KT_EXPECT_EQ(t, f.devices(), 0u);
  f.h->shost->transportt->user_scan(f.h->shost, 0, SCAN_WILD_CARD, SCAN_WILD_LUN);
  KT_EXPECT_EQ(t, f.devices(), 2u);
  struct scsi_device *sdev = f.first();
  KT_ASSERT_TRUE(t, sdev != nullptr);
  KT_EXPECT_TRUE(t, scsi_target(sdev)->dev.parent == &f.session->dev);
  scsi_device_put(sdev);
  struct iscsi_cls_conn *conn = iscsi_create_conn(f.session, 0, 3);
  KT_ASSERT_TRUE(t, conn != nullptr);
  snprintf(name, sizeof(name), "connection%u:3", f.session->sid);
  KT_EXPECT_STREQ(t, dev_name(&conn->dev), name);
  KT_EXPECT_EQ(t, conn->state, ISCSI_CONN_DOWN);
  KT_EXPECT_TRUE(t, iscsi_conn_lookup(f.session->sid, 3) == conn);
  // Removal takes the connection and the devices with it.
  iscsi_remove_session(f.session);
  KT_EXPECT_EQ(t, f.devices(), 0u);
  KT_EXPECT_TRUE(t, iscsi_conn_lookup(f.session->sid, 3) == nullptr);
  KT_EXPECT_TRUE(t, iscsi_session_lookup(f.session->sid) == nullptr);
  iscsi_free_session(f.session);
  f.session = nullptr;
}

// Blocked with a 2 s recovery timeout: failed, then free with its devices
// transport-offline; with the timeout off it stays failed.
void t_recovery(struct ktest *t) {
  iscsi_fixture f;
  KT_ASSERT_TRUE(t, f.session != nullptr);
  iscsi_unblock_session(f.session);
  f.h->shost->transportt->user_scan(f.h->shost, 0, SCAN_WILD_CARD, SCAN_WILD_LUN);
  struct scsi_device *sdev = f.first();
  KT_ASSERT_TRUE(t, sdev != nullptr);
  seen = {};
  f.session->recovery_tmo = 2;
  static ktest_capture_buffer<2048> cap;
  cap.start();
  unsigned long start = jiffies;
  iscsi_block_session(f.session);
  flush_work(&f.session->block_work);
  KT_EXPECT_EQ(t, f.session->state, ISCSI_SESSION_FAILED);
  KT_EXPECT_EQ(t, iscsi_session_chkready(f.session), DID_IMM_RETRY << 16);
  KT_EXPECT_EQ(t, sdev->sdev_state, SDEV_BLOCK);
  KT_EXPECT_TRUE(t, delayed_work_pending(&f.session->recovery_work));
  // The timeout runs on this system's clock: wait for its last step, however
  // slowly the host lets it come, and see that it took the 2 s.
  for (int i = 0; i < 600 && READ_ONCE(seen.timeouts) == 0; i++) msleep(100);
  KT_EXPECT_GE(t, (long)(jiffies - start), (long)(2 * HZ));
  cap.stop();
  KT_EXPECT_EQ(t, f.session->state, ISCSI_SESSION_FREE);
  KT_EXPECT_EQ(t, iscsi_session_chkready(f.session), DID_TRANSPORT_FAILFAST << 16);
  KT_EXPECT_EQ(t, sdev->sdev_state, SDEV_TRANSPORT_OFFLINE);
  KT_EXPECT_EQ(t, seen.timeouts, 1u);
  KT_EXPECT_TRUE(t, cap.has("session recovery timed out after 2 secs"));
  // Logged in again, then blocked with the timeout off.
  iscsi_unblock_session(f.session);
  KT_EXPECT_EQ(t, sdev->sdev_state, SDEV_RUNNING);
  f.session->recovery_tmo = -1;
  iscsi_block_session(f.session);
  flush_work(&f.session->block_work);
  KT_EXPECT_FALSE(t, delayed_work_pending(&f.session->recovery_work));
  KT_EXPECT_EQ(t, f.session->state, ISCSI_SESSION_FAILED);
  KT_EXPECT_EQ(t, seen.timeouts, 1u);
  iscsi_unblock_session(f.session);
  KT_EXPECT_EQ(t, f.session->state, ISCSI_SESSION_LOGGED_IN);
  scsi_device_put(sdev);
}

// A second error while the clean-up is pending queues none; a bound
// endpoint is disconnected passively; flag 2 is refused.
void t_connection_errors(struct ktest *t) {
  iscsi_fixture f;
  KT_ASSERT_TRUE(t, f.session != nullptr);
  struct iscsi_cls_conn *conn = iscsi_create_conn(f.session, 0, 0);
  KT_ASSERT_TRUE(t, conn != nullptr);
  struct iscsi_endpoint *ep = iscsi_create_endpoint(0);
  KT_ASSERT_TRUE(t, ep != nullptr);
  conn->ep = ep;
  ep->conn = conn;
  conn->state = ISCSI_CONN_UP;
  seen = {};
  mutex_lock(&conn->ep_mutex);  // holds the clean-up back
  iscsi_conn_error_event(conn, 1011);
  iscsi_conn_error_event(conn, 1011);
  mutex_unlock(&conn->ep_mutex);
  flush_work(&conn->cleanup_work);
  KT_EXPECT_EQ(t, seen.stops, 1u);
  KT_EXPECT_EQ(t, seen.last_stop_flag, (unsigned int)STOP_CONN_RECOVER);
  KT_EXPECT_EQ(t, seen.unbinds, 1u);
  KT_EXPECT_EQ(t, seen.disconnects, 1u);
  KT_EXPECT_EQ(t, conn->state, ISCSI_CONN_FAILED);
  KT_EXPECT_TRUE(t, conn->ep == nullptr);
  static ktest_capture_buffer<1024> cap;
  conn->state = ISCSI_CONN_UP;
  cap.start();
  iscsi_stop_conn(conn, STOP_CONN_SUSPEND);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("invalid stop flag 2"));
  KT_EXPECT_EQ(t, conn->state, ISCSI_CONN_UP);
  KT_EXPECT_EQ(t, seen.stops, 1u);
  iscsi_stop_conn(conn, STOP_CONN_TERM);
  KT_EXPECT_EQ(t, conn->state, ISCSI_CONN_DOWN);
  iscsi_destroy_endpoint(ep);
}

void t_endpoints_and_names(struct ktest *t) {
  struct iscsi_endpoint *a = iscsi_create_endpoint(16);
  struct iscsi_endpoint *b = iscsi_create_endpoint(0);
  KT_ASSERT_TRUE(t, a && b);
  KT_EXPECT_EQ(t, a->id, 1ull);
  KT_EXPECT_EQ(t, b->id, 2ull);
  KT_EXPECT_STREQ(t, dev_name(&a->dev), "ep-1");
  KT_EXPECT_TRUE(t, a->dd_data == (void *)(a + 1));
  struct iscsi_endpoint *found = iscsi_lookup_endpoint(2);
  KT_EXPECT_TRUE(t, found == b);
  if (found) iscsi_put_endpoint(found);
  KT_EXPECT_TRUE(t, iscsi_lookup_endpoint(3) == nullptr);
  iscsi_destroy_endpoint(a);
  struct iscsi_endpoint *c = iscsi_create_endpoint(0);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_EQ(t, c->id, 1ull);  // the smallest free id
  iscsi_destroy_endpoint(b);
  iscsi_destroy_endpoint(c);
  KT_EXPECT_TRUE(t, iscsi_register_transport(&test_transport) == nullptr || !tmpl);  // a name registers once
  KT_EXPECT_STREQ(t, iscsi_get_ipaddress_state_name(3), "Valid");
  KT_EXPECT_TRUE(t, iscsi_get_ipaddress_state_name(7) == nullptr);
  KT_EXPECT_STREQ(t, iscsi_get_router_state_name(2), "Manual");
  KT_EXPECT_STREQ(t, iscsi_get_discovery_parent_name(9), "Unknown!");
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_login_scan_and_names),
    KTEST_CASE(t_recovery),
    KTEST_CASE(t_connection_errors),
    KTEST_CASE(t_endpoints_and_names),
};

}  // namespace

KTEST_SUITE(scsi_iscsi, cases);
