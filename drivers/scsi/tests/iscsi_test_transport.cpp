// A test-only iSCSI transport ("iscsi_test"), registered at boot with
// iscsi_test.host=1 on a RAM LUN host of one disk target: its sessions are
// sessions of that host, starting a connection logs the session in (the
// disk appears), stopping it for recovery blocks the session, PDUs sent
// come straight back as received PDUs, and endpoints are made on connect.
// No data moves over a network.
#include "nolvo/bsg_lib.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/scsi_transport_iscsi.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "ramlun_host.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "iscsi_test."

namespace {

bool boot_host;
module_param_named(host, boot_host, bool, 0444);

ramlun::host *test_host;
struct iscsi_transport_ops test_ops;

struct iscsi_cls_session *create_session(struct iscsi_endpoint *, u16, u16, u32) {
  return iscsi_create_session(test_host->shost, &test_ops, 0, -1);
}
void destroy_session(struct iscsi_cls_session *session) {
  iscsi_remove_session(session);
  iscsi_free_session(session);
}
struct iscsi_cls_conn *create_conn(struct iscsi_cls_session *session, u32 cid) {
  return iscsi_create_conn(session, 0, cid);
}
void destroy_conn(struct iscsi_cls_conn *conn) { iscsi_destroy_conn(conn); }
int bind_conn(struct iscsi_cls_session *, struct iscsi_cls_conn *, u64, int) { return 0; }
int start_conn(struct iscsi_cls_conn *conn) {
  iscsi_unblock_session(iscsi_conn_to_session(conn));
  iscsi_conn_login_event(conn, 3);
  return 0;
}
void stop_conn(struct iscsi_cls_conn *conn, int flag) {
  if (flag == STOP_CONN_RECOVER) iscsi_block_session(iscsi_conn_to_session(conn));
}
void unbind_conn(struct iscsi_cls_conn *, bool) {}
int set_param(struct iscsi_cls_conn *, int, char *, int) { return 0; }
int send_pdu(struct iscsi_cls_conn *conn, void *hdr, char *data, u32 size) {
  return iscsi_recv_pdu(conn, hdr, data, size);
}
// The fixed part of the statistics with one custom entry named "echoed".
void get_stats(struct iscsi_cls_conn *, void *stats) {
  u8 *p = (u8 *)stats;
  u32 one = 1;
  memcpy(p + 92, &one, 4);
  memcpy(p + 96, "echoed", 7);
}
struct iscsi_endpoint *ep_connect(struct scsi_host *, struct sockaddr *, int) {
  struct iscsi_endpoint *ep = iscsi_create_endpoint(0);
  return ep ? ep : (struct iscsi_endpoint *)ERR_PTR(-ENOMEM);
}
int ep_poll(struct iscsi_endpoint *, int) { return 1; }

// Flash nodes: a new one gets the next index; logging one in counts.
u32 next_flashnode, flashnode_logins;
int new_flashnode(struct scsi_host *host, const char *, int) {
  u32 index = next_flashnode++;
  struct iscsi_bus_flash_session *s = iscsi_create_flashnode_sess(host, (int)index, &test_ops, 0);
  if (!s) return -ENOMEM;
  if (!iscsi_create_flashnode_conn(host, s, &test_ops, 0)) {
    iscsi_destroy_flashnode_sess(s);
    return -ENOMEM;
  }
  return (int)index;
}
int get_flashnode_param(struct iscsi_bus_flash_session *s, int code, char *buf) {
  return sprintf(buf, "fnode %u code %d\n", s->index, code);
}
int del_flashnode(struct iscsi_bus_flash_session *s) {
  iscsi_destroy_flashnode_sess(s);
  return 0;
}
int login_flashnode(struct iscsi_bus_flash_session *, struct iscsi_bus_flash_conn *) {
  flashnode_logins++;
  return 0;
}

// Two CHAP records, numbered from the first index asked for; host
// statistics as text; a ping completes at once with status 0.
int get_chap(struct scsi_host *, u16 first, u32 *num_entries, char *buf) {
  u32 n = *num_entries < 2 ? *num_entries : 2;
  for (u32 i = 0; i < n; i++) sprintf(buf + i * ISCSI_CHAP_RECORD_SIZE, "chap %u", first + i);
  *num_entries = n;
  return 0;
}
int get_host_stats(struct scsi_host *host, char *buf, int) { return sprintf(buf, "host%u stats", host->host_no) < 0; }
int send_ping(struct scsi_host *host, u32, u32, u32, u32 pid, struct sockaddr *) {
  iscsi_ping_comp_event(host->host_no, &test_ops, 0, pid, 0, nullptr);
  return 0;
}

// Vendor command 1 succeeds with a reply word of 0x600d; any other is refused.
int bsg_request(struct bsg_job *job) {
  u32 cmd = 0;
  if (job->cmd_copy_len >= 16) memcpy(&cmd, (const u8 *)job->cmd_copy + 12, sizeof(cmd));
  if (cmd != 1) return -EINVAL;
  u32 word = 0x600d;
  memcpy(job->reply_buf, &word, sizeof(word));
  job->reply_bytes = sizeof(word);
  bsg_job_done(job, 0, 0);
  return 0;
}

// A few parameters are shown: the target name and password of a session,
// the receive length and address of a connection, the host's initiator
// name, an interface's addresses and "enabled".
unsigned short attr_is_visible(int type, int code) {
  if (type == 0 && (code == 15 || code == 24 || code == 0 || code == 21)) return 0444;
  if (type == 1 && code == 1) return 0444;
  if (type == 2 && (code == 1 || code == 3 || code == 8 || code == 12)) return 0444;
  if (type == 3 && (code == 43 || code == 35)) return 0444;
  return 0;
}
int get_session_param(struct iscsi_cls_session *, int code, char *buf) {
  return sprintf(buf, "%s\n", code == 15 ? "iqn.2027-01.test:disk" : "secret");
}
int get_conn_param(struct iscsi_cls_conn *, int code, char *buf) { return sprintf(buf, "%d\n", code == 0 ? 8192 : -1); }
int get_ep_param(struct iscsi_endpoint *ep, int, char *buf) { return sprintf(buf, "127.0.0.%llu\n", (unsigned long long)ep->id); }
int get_host_param(struct scsi_host *, int, char *buf) { return sprintf(buf, "iqn.2027-01.test:initiator\n"); }
int get_iface_param(void *, int, int code, char *buf) { return sprintf(buf, "code %d\n", code); }
void ep_disconnect(struct iscsi_endpoint *ep) { iscsi_destroy_endpoint(ep); }

int __init iscsi_test_setup(void) {
  if (!boot_host) return 0;
  test_ops.name = "iscsi_test";
  test_ops.caps = 0x1;
  test_ops.create_session = create_session;
  test_ops.destroy_session = destroy_session;
  test_ops.create_conn = create_conn;
  test_ops.destroy_conn = destroy_conn;
  test_ops.bind_conn = bind_conn;
  test_ops.start_conn = start_conn;
  test_ops.stop_conn = stop_conn;
  test_ops.unbind_conn = unbind_conn;
  test_ops.set_param = set_param;
  test_ops.send_pdu = send_pdu;
  test_ops.get_stats = get_stats;
  test_ops.ep_connect = ep_connect;
  test_ops.ep_poll = ep_poll;
  test_ops.ep_disconnect = ep_disconnect;
  test_ops.attr_is_visible = attr_is_visible;
  test_ops.bsg_request = bsg_request;
  test_ops.new_flashnode = new_flashnode;
  test_ops.get_chap = get_chap;
  test_ops.get_host_stats = get_host_stats;
  test_ops.send_ping = send_ping;
  test_ops.del_flashnode = del_flashnode;
  test_ops.get_flashnode_param = get_flashnode_param;
  test_ops.login_flashnode = login_flashnode;
  test_ops.get_session_param = get_session_param;
  test_ops.get_conn_param = get_conn_param;
  test_ops.get_ep_param = get_ep_param;
  test_ops.get_host_param = get_host_param;
  test_ops.get_iface_param = get_iface_param;
  struct scsi_transport_template *t = iscsi_register_transport(&test_ops);
  if (!t) return -ENOMEM;
  ramlun::config cfg;
  cfg.targets = 1;
  cfg.luns = 1;
  cfg.blocks = 2048;
  cfg.attach_disk = true;
  cfg.transportt = t;
  test_host = ramlun::create(cfg);
  if (!test_host) return -ENOMEM;
  // Logged-in sessions are scanned by their scan work; vendor requests name 0x1234.
  auto *hostt = const_cast<struct scsi_host_driver_ops *>(test_host->shost->hostt);
  hostt->scan_finished = iscsi_scan_finished;
  hostt->vendor_id = 0x1234;
  // One interface of each kind, and one of neither.
  if (!iscsi_create_iface(test_host->shost, &test_ops, ISCSI_IFACE_TYPE_IPV4, 0, 0) ||
      !iscsi_create_iface(test_host->shost, &test_ops, ISCSI_IFACE_TYPE_IPV6, 1, 0) ||
      !iscsi_create_iface(test_host->shost, &test_ops, 3, 2, 0))
    return -ENOMEM;
  pr_info("iscsi_test: host%u ready\n", test_host->shost->host_no);
  return 0;
}
late_initcall(iscsi_test_setup);

}  // namespace
