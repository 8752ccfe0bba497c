// The iSCSI control channel (netlink protocol 8) from user space against
// the test-only transport "iscsi_test" (iscsi_test.host=1): a session and
// a connection are created, bound to a connected endpoint, given
// parameters and started (the session logs in and its disk appears);
// PDUs come back as events; requests that are short, unknown, from an
// unprivileged sender or refused by the state are answered with errors.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long { NR_SOCKET = 359, NR_BIND = 361, NR_SENDTO = 369, NR_RECVFROM = 371, NR_SETRESUID = 208 };
constexpr long MSG_DONTWAIT = 0x40;
constexpr int EPERM = 1, ENODEV = 19, EINVAL = 22, ENOSYS = 38, EBUSY = 16, EAGAIN = 11;

struct record {
  unsigned int type;
  int error;
  unsigned long long handle;
  unsigned char req[20];
  unsigned char rsp[20];
} __attribute__((packed));
static_assert(sizeof(record) == 56);

struct message {
  unsigned int len;
  unsigned short type, flags;
  unsigned int seq, port;
  record ev;
  unsigned char data[4096];
} __attribute__((packed));

unsigned long long handle;

void put32(record &r, int off, unsigned int v) {
  unsigned char *p = off >= 36 ? r.rsp + off - 36 : r.req + off - 16;
  for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}
void put64(record &r, int off, unsigned long long v) {
  put32(r, off, (unsigned int)v);
  put32(r, off + 4, (unsigned int)(v >> 32));
}
unsigned int get32(const record &r, int off) {
  const unsigned char *p = off >= 36 ? r.rsp + off - 36 : r.req + off - 16;
  return (unsigned int)p[0] | (unsigned int)p[1] << 8 | (unsigned int)p[2] << 16 | (unsigned int)p[3] << 24;
}
unsigned long long get64(const record &r, int off) {
  return get32(r, off) | (unsigned long long)get32(r, off + 4) << 32;
}

long open_socket(unsigned int groups) {
  long s = sys::call(NR_SOCKET, 16, 3, 8);  // AF_NETLINK, SOCK_RAW, the iSCSI unit
  unsigned int addr[3] = {16, 0, groups};
  if (s < 0 || sys::call(NR_BIND, s, (long)addr, sizeof(addr))) return -1;
  return s;
}

long send_raw(long s, const void *buf, long len) {
  unsigned int to[3] = {16, 0, 0};
  return sys::call6(NR_SENDTO, s, (long)buf, len, 0, (long)to, sizeof(to));
}

void sleep_ms(long ms) {
  long ts[2] = {0, ms * 1000000};
  sys::call(sys::NR_NANOSLEEP, (long)ts, 0);
}

// Messages read while waiting for another type, kept for later.
constexpr int BACKLOG = 16;
message backlog[BACKLOG];
bool held[BACKLOG];

// The next message of the netlink type `type` (replies carry the request's,
// events their own), waiting up to two seconds; false when none came.
bool receive(long s, int type, message &out) {
  for (int i = 0; i < BACKLOG; i++)
    if (held[i] && backlog[i].type == type) {
      out = backlog[i];
      held[i] = false;
      return true;
    }
  static message m;
  for (int i = 0; i < 200; i++) {
    long n = sys::call6(NR_RECVFROM, s, (long)&m, sizeof(m), MSG_DONTWAIT, 0, 0);
    if (n == -EAGAIN) {
      sleep_ms(10);
      continue;
    }
    if (n < 0) return false;
    if (m.type == type) {
      out = m;
      return true;
    }
    for (int j = 0; j < BACKLOG; j++)
      if (!held[j]) {
        backlog[j] = m;
        held[j] = true;
        break;
      }
  }
  return false;
}

message msg;

// A request with `data_len` bytes of data: its reply.
record request(long s, int type, const record &params, const void *data = nullptr, unsigned int data_len = 0,
               int declared_len = -1) {
  msg = {};
  msg.len = declared_len >= 0 ? (unsigned int)declared_len : 72 + data_len;
  msg.type = (unsigned short)type;
  msg.ev = params;
  msg.ev.type = (unsigned int)type;
  if (!msg.ev.handle) msg.ev.handle = handle;
  if (data_len) {
    const unsigned char *d = (const unsigned char *)data;
    for (unsigned int i = 0; i < data_len; i++) msg.data[i] = d[i];
  }
  send_raw(s, &msg, 72 + data_len);
  static message reply;
  if (!receive(s, type, reply)) {
    record none = {};
    none.type = 0xdead;
    return none;
  }
  return reply.ev;
}

const char *read_file(const char *path) {
  static char buf[256];
  if (text::slurp(path, buf, sizeof(buf)) < 0) buf[0] = 0;
  return buf;
}

long write_file(const char *path, const char *t) {
  long fd = sys::open(path, sys::O_WRONLY);
  if (fd < 0) return fd;
  long n = sys::write((int)fd, t, text::length(t));
  sys::close((int)fd);
  return n;
}

unsigned long long parse(const char *p) {
  unsigned long long v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + (unsigned long long)(*p++ - '0');
  return v;
}

void setup() {
  sys::mount_fresh("sysfs", "/sys", 0755);
  handle = parse(read_file("/sys/class/iscsi_transport/iscsi_test/handle"));
}

void short_and_unknown() {
  long s = open_socket(0);
  TAP_EXPECT_GE(s, 0);
  TAP_EXPECT_TRUE(handle != 0);
  // 71 bytes: the buffer is dropped without a reply.
  static message m = {};
  m.len = 71;
  m.type = 11;
  m.ev.handle = handle;
  send_raw(s, &m, 71);
  static message r;
  TAP_EXPECT_TRUE(!receive(s, 11, r));
  record p = {};
  record a = request(s, 21, p);
  TAP_EXPECT_EQ(a.type, 103);
  TAP_EXPECT_EQ(a.error, -ENOSYS);
  p.handle = 12345;
  a = request(s, 11, p);
  TAP_EXPECT_EQ(a.type, 103);
  TAP_EXPECT_EQ(a.error, -EINVAL);
  // Lengths that run past the message, and a socket address cut short.
  p = {};
  put32(p, 16, 0);
  put32(p, 20, 7);
  put32(p, 24, 100);
  a = request(s, 26, p, "x", 1);
  TAP_EXPECT_EQ(a.error, -EINVAL);
  p = {};
  unsigned char addr[8] = {2, 0, 0x0c, 0xbc, 127, 0, 0, 1};
  a = request(s, 22, p, addr, sizeof(addr));
  TAP_EXPECT_EQ(a.error, -EINVAL);
  p = {};
  put32(p, 16, 9999);
  a = request(s, 12, p);
  TAP_EXPECT_EQ(a.error, -EINVAL);
  sys::close((int)s);
}

int unprivileged_request(void *) {
  unsigned int ids[3] = {1000, 1000, 1000};
  if (sys::call(NR_SETRESUID, ids[0], ids[1], ids[2])) return 2;
  long s = open_socket(0);
  if (s < 0) return 3;
  record p = {};
  record a = request(s, 11, p);
  return a.type == 103 && a.error == -EPERM ? 0 : 1;
}

void unprivileged() { TAP_EXPECT_EQ(sys::run_child(unprivileged_request, nullptr), 0); }

int unprivileged_read(void *path) {
  unsigned int ids[3] = {1000, 1000, 1000};
  if (sys::call(NR_SETRESUID, ids[0], ids[1], ids[2])) return 2;
  char buf[64];
  long fd = sys::open((const char *)path, sys::O_RDONLY);
  if (fd < 0) return 3;
  long n = sys::read((int)fd, buf, sizeof(buf));
  return n == -13 ? 0 : 1;  // EACCES
}

// The files the transport answers, by its attribute-visible choice; the
// interfaces of each address family show only their own files.
void parameter_files() {
  TAP_EXPECT_TRUE(text::starts(read_file("/sys/class/iscsi_host/host0/initiatorname"), "iqn.2027-01.test:initiator\n"));
  TAP_EXPECT_EQ(read_file("/sys/class/iscsi_host/host0/hwaddress")[0], 0);
  TAP_EXPECT_TRUE(text::starts(read_file("/sys/class/iscsi_iface/ipv4-iface-0-0/ipaddress"), "code 1\n"));
  TAP_EXPECT_TRUE(text::starts(read_file("/sys/class/iscsi_iface/ipv4-iface-0-0/gateway"), "code 3\n"));
  TAP_EXPECT_EQ(read_file("/sys/class/iscsi_iface/ipv4-iface-0-0/router_addr")[0], 0);
  TAP_EXPECT_TRUE(text::starts(read_file("/sys/class/iscsi_iface/ipv6-iface-0-1/router_addr"), "code 8\n"));
  TAP_EXPECT_EQ(read_file("/sys/class/iscsi_iface/ipv6-iface-0-1/gateway")[0], 0);
  TAP_EXPECT_EQ(read_file("/sys/class/iscsi_iface/ipv6-iface-0-1/subnet")[0], 0);
  // An interface of neither family keeps the files of every interface.
  TAP_EXPECT_TRUE(text::starts(read_file("/sys/class/iscsi_iface/ipv4-iface-0-0/enabled"), "code 12\n"));
  TAP_EXPECT_TRUE(text::starts(read_file("/sys/class/iscsi_iface/ipv6-iface-0-2/enabled"), "code 12\n"));
  TAP_EXPECT_EQ(read_file("/sys/class/iscsi_iface/ipv6-iface-0-2/ipaddress")[0], 0);
}

void session_life() {
  long s = open_socket(1);
  TAP_EXPECT_GE(s, 0);
  record p = {};
  put32(p, 16, 1);
  put32(p, 20, 128);  // commands max and queue depth
  record a = request(s, 11, p);
  TAP_EXPECT_EQ(a.type, 11);
  TAP_EXPECT_EQ(a.error, 0);
  unsigned int sid = get32(a, 36);
  TAP_EXPECT_GE(sid, 1);
  static message ev;
  TAP_EXPECT_TRUE(receive(s, 106, ev) && get32(ev.ev, 36) == sid);
  char path[96];
  tap::format(path, sizeof(path), "/sys/class/iscsi_session/session%u/state", sid);
  TAP_EXPECT_TRUE(text::starts(read_file(path), "FREE\n"));
  // A connection, an endpoint (a whole IPv4 address) and the binding.
  p = {};
  put32(p, 16, sid);
  put32(p, 20, 0);
  a = request(s, 13, p);
  TAP_EXPECT_EQ(a.error, 0);
  TAP_EXPECT_EQ(get32(a, 40), 0);
  unsigned char addr[16] = {2, 0, 0x0c, 0xbc, 127, 0, 0, 1};
  p = {};
  a = request(s, 22, p, addr, sizeof(addr));
  TAP_EXPECT_EQ(a.error, 0);
  unsigned long long ep = get64(a, 36);
  TAP_EXPECT_GE((long)ep, 1);
  p = {};
  put64(p, 16, ep);
  put32(p, 24, 10);
  a = request(s, 23, p);
  TAP_EXPECT_EQ((int)get32(a, 36), 1);
  p = {};
  put32(p, 16, sid);
  put32(p, 20, 0);
  put64(p, 24, ep);
  put32(p, 32, 1);
  a = request(s, 15, p);
  TAP_EXPECT_EQ(a.error, 0);
  TAP_EXPECT_EQ((int)get32(a, 36), 0);
  tap::format(path, sizeof(path), "/sys/class/iscsi_connection/connection%u:0/state", sid);
  TAP_EXPECT_TRUE(text::starts(read_file(path), "bound\n"));
  // Parameter files: the address comes from the bound endpoint; the
  // password needs the administration capability.
  char want[32];
  tap::format(path, sizeof(path), "/sys/class/iscsi_connection/connection%u:0/address", sid);
  tap::format(want, sizeof(want), "127.0.0.%lu\n", (unsigned long)ep);
  TAP_EXPECT_TRUE(text::starts(read_file(path), want));
  tap::format(path, sizeof(path), "/sys/class/iscsi_connection/connection%u:0/max_recv_dlength", sid);
  TAP_EXPECT_TRUE(text::starts(read_file(path), "8192\n"));
  tap::format(path, sizeof(path), "/sys/class/iscsi_session/session%u/targetname", sid);
  TAP_EXPECT_TRUE(text::starts(read_file(path), "iqn.2027-01.test:disk\n"));
  tap::format(path, sizeof(path), "/sys/class/iscsi_session/session%u/erl", sid);
  TAP_EXPECT_EQ(read_file(path)[0], 0);
  tap::format(path, sizeof(path), "/sys/class/iscsi_session/session%u/password", sid);
  TAP_EXPECT_TRUE(text::starts(read_file(path), "secret\n"));
  TAP_EXPECT_EQ(sys::run_child(unprivileged_read, path), 0);
  // Parameters: the recovery timeout is the class's; a length past the data is refused.
  p = {};
  put32(p, 16, sid);
  put32(p, 20, 0);
  put32(p, 24, 19);
  put32(p, 28, 2);
  a = request(s, 16, p, "30", 2);
  TAP_EXPECT_EQ(a.error, 0);
  tap::format(path, sizeof(path), "/sys/class/iscsi_session/session%u/recovery_tmo", sid);
  TAP_EXPECT_TRUE(text::starts(read_file(path), "30\n"));
  put32(p, 28, 64);
  a = request(s, 16, p, "30", 2);
  TAP_EXPECT_EQ(a.error, -EINVAL);
  // Started: logged in, and the session's disk appears.
  p = {};
  put32(p, 16, sid);
  put32(p, 20, 0);
  a = request(s, 17, p);
  TAP_EXPECT_EQ(a.error, 0);
  TAP_EXPECT_TRUE(receive(s, 109, ev));
  tap::format(path, sizeof(path), "/sys/class/iscsi_session/session%u/state", sid);
  TAP_EXPECT_TRUE(text::starts(read_file(path), "LOGGED_IN\n"));
  bool disk = false;
  for (int i = 0; i < 100 && !disk; i++) {
    disk = read_file("/sys/block/sda/dev")[0] != 0;
    if (!disk) sleep_ms(20);
  }
  TAP_EXPECT_TRUE(disk);
  // Through sysfs: a number with trailing text is refused; "off" sticks and
  // wins over the netlink parameter from then on.
  tap::format(path, sizeof(path), "/sys/class/iscsi_session/session%u/recovery_tmo", sid);
  TAP_EXPECT_EQ(write_file(path, "12x"), -EINVAL);
  TAP_EXPECT_EQ(write_file(path, "off"), 3);
  TAP_EXPECT_TRUE(text::starts(read_file(path), "off\n"));
  p = {};
  put32(p, 16, sid);
  put32(p, 20, 0);
  put32(p, 24, 19);
  put32(p, 28, 2);
  a = request(s, 16, p, "45", 2);
  TAP_EXPECT_EQ(a.error, 0);
  TAP_EXPECT_TRUE(text::starts(read_file(path), "off\n"));
  // A PDU comes back as a received PDU; a header larger than the data is refused.
  static unsigned char pdu[52];
  for (int i = 0; i < 52; i++) pdu[i] = (unsigned char)i;
  p = {};
  put32(p, 16, sid);
  put32(p, 20, 0);
  put32(p, 24, 48);
  put32(p, 28, 4);
  a = request(s, 19, p, pdu, sizeof(pdu));
  TAP_EXPECT_EQ(a.error, 0);
  TAP_EXPECT_TRUE(receive(s, 101, ev) && ev.data[0] == 0 && ev.data[47] == 47 && ev.data[51] == 51);
  put32(p, 24, 60);
  a = request(s, 19, p, pdu, sizeof(pdu));
  TAP_EXPECT_EQ(a.error, -EINVAL);
  // Statistics go out as a multicast reply.
  p = {};
  put32(p, 16, sid);
  put32(p, 20, 0);
  msg = {};
  msg.len = 72;
  msg.type = 20;
  msg.ev = p;
  msg.ev.type = 20;
  msg.ev.handle = handle;
  send_raw(s, &msg, 72);
  TAP_EXPECT_TRUE(receive(s, 20, ev) && ev.len == 168 + 72 && text::starts((const char *)ev.data + 96, "echoed"));
  // The session cannot go while its connection exists.
  p = {};
  put32(p, 16, sid);
  a = request(s, 12, p);
  TAP_EXPECT_EQ(a.error, -EBUSY);
  // Stopped for recovery, terminated, the connection and the session destroyed.
  p = {};
  put32(p, 16, sid);
  put32(p, 20, 0);
  put32(p, 32, 3);
  a = request(s, 18, p);
  TAP_EXPECT_EQ(a.error, 0);
  tap::format(path, sizeof(path), "/sys/class/iscsi_session/session%u/state", sid);
  for (int i = 0; i < 50 && !text::starts(read_file(path), "FAILED\n"); i++) sleep_ms(20);
  TAP_EXPECT_TRUE(text::starts(read_file(path), "FAILED\n"));
  tap::format(path, sizeof(path), "/sys/class/iscsi_session/session%u/recovery_tmo", sid);
  TAP_EXPECT_EQ(write_file(path, "off"), -EBUSY);
  p = {};
  put32(p, 16, sid);
  put32(p, 20, 0);
  put32(p, 32, 1);
  a = request(s, 18, p);
  TAP_EXPECT_EQ(a.error, 0);
  p = {};
  put32(p, 16, sid);
  put32(p, 20, 0);
  a = request(s, 14, p);
  TAP_EXPECT_EQ(a.error, 0);
  p = {};
  put32(p, 16, sid);
  a = request(s, 12, p);
  TAP_EXPECT_EQ(a.error, 0);
  TAP_EXPECT_TRUE(receive(s, 104, ev) && get32(ev.ev, 40) == sid);
  tap::format(path, sizeof(path), "/sys/class/iscsi_session/session%u/state", sid);
  TAP_EXPECT_EQ(read_file(path)[0], 0);
  // The bound endpoint went with the recovery stop; an unbound one is
  // disconnected by the transport, once.
  p = {};
  put64(p, 16, ep);
  a = request(s, 24, p);
  TAP_EXPECT_EQ(a.error, -EINVAL);
  p = {};
  a = request(s, 22, p, addr, sizeof(addr));
  TAP_EXPECT_EQ(a.error, 0);
  ep = get64(a, 36);
  p = {};
  put64(p, 16, ep);
  a = request(s, 24, p);
  TAP_EXPECT_EQ(a.error, 0);
  a = request(s, 24, p);
  TAP_EXPECT_EQ(a.error, -EINVAL);
  (void)ENODEV;
  sys::close((int)s);
}

// The host's vendor pass-through through its bsg node: requests too short
// for a message code or vendor id, another code, another vendor, a command
// the transport refuses, and one it answers.
constexpr unsigned long SG_IO = 0x2285;
enum : long { NR_MKNOD = 14, NR_IOCTL = 54 };

struct sg_io_v4 {
  int magic;
  unsigned int proto, subproto, req_len;
  unsigned long long req_buf, req_tag;
  unsigned int req_attr, req_prio, req_extra, resp_cap;
  unsigned long long resp_buf;
  unsigned int out_vec_count, out_len, in_vec_count, in_len;
  unsigned long long out_buf, in_buf;
  unsigned int timeout_ms, v4_flags;
  unsigned long long user_cookie;
  unsigned int in_spare, drv_status, xport_status, dev_status, retry_wait, info_flags, duration_ms,
      resp_written;
  int in_residual, out_residual;
  unsigned long long gen_tag;
  unsigned int out_spare, pad;
};
static_assert(sizeof(sg_io_v4) == 160);

long vendor_request(long fd, unsigned int msgcode, unsigned long long vendor, unsigned int cmd, unsigned int len,
                    unsigned int *reply) {
  static unsigned char req[16];
  for (int i = 0; i < 4; i++) req[i] = (unsigned char)(msgcode >> (8 * i));
  for (int i = 0; i < 8; i++) req[4 + i] = (unsigned char)(vendor >> (8 * i));
  for (int i = 0; i < 4; i++) req[12 + i] = (unsigned char)(cmd >> (8 * i));
  sg_io_v4 h = {};
  h.magic = 'Q';
  h.proto = 0;
  h.subproto = 2;  // transport
  h.req_len = len;
  h.req_buf = (unsigned long)req;
  h.resp_cap = 4;
  h.resp_buf = (unsigned long)reply;
  h.timeout_ms = 5000;
  *reply = 0;
  return sys::call(NR_IOCTL, fd, (long)SG_IO, (long)&h);
}

void bsg_dispatch() {
  sys::call(sys::NR_MKDIR, (long)"/dev", 0755);
  const char *dev = read_file("/sys/class/bsg/iscsi_host0/dev");
  TAP_EXPECT_TRUE(dev[0] != 0);
  unsigned long major = 0, minor = 0;
  while (*dev >= '0' && *dev <= '9') major = major * 10 + (unsigned long)(*dev++ - '0');
  if (*dev == ':') dev++;
  while (*dev >= '0' && *dev <= '9') minor = minor * 10 + (unsigned long)(*dev++ - '0');
  sys::call(NR_MKNOD, (long)"/dev/iscsi_host0", 0020600, (long)((minor & 0xff) | (major << 8)));
  long fd = sys::open("/dev/iscsi_host0", sys::O_RDWR);
  TAP_EXPECT_GE(fd, 0);
  unsigned int reply;
  constexpr unsigned int VENDOR = 0x800000ff;
  TAP_EXPECT_EQ(vendor_request(fd, VENDOR, 0x1234, 1, 2, &reply), -42);
  TAP_EXPECT_EQ(vendor_request(fd, 0x80000001, 0x1234, 1, 16, &reply), -53);
  TAP_EXPECT_EQ(vendor_request(fd, VENDOR, 0x1234, 1, 8, &reply), -42);
  TAP_EXPECT_EQ(vendor_request(fd, VENDOR, 0x9999, 1, 16, &reply), -3);
  TAP_EXPECT_EQ(vendor_request(fd, VENDOR, 0, 1, 16, &reply), -3);
  TAP_EXPECT_EQ(vendor_request(fd, VENDOR, 0x1234, 2, 16, &reply), -22);
  TAP_EXPECT_EQ(vendor_request(fd, VENDOR, 0x1234, 1, 16, &reply), 0);
  TAP_EXPECT_EQ(reply, 0x600d);
  sys::close((int)fd);
}

// Flash nodes through the transport: made, logged in, deleted; unknown
// hosts, indexes and sessions are refused.
void flash_nodes() {
  long s = open_socket(0);
  TAP_EXPECT_GE(s, 0);
  record p = {};
  put32(p, 16, 0);
  record a = request(s, 36, p, "x", 1);
  TAP_EXPECT_EQ(a.error, 0);
  unsigned int index = get32(a, 36);
  char path[96];
  tap::format(path, sizeof(path), "/sys/bus/iscsi_flashnode/devices/flashnode_sess-0:%u/uevent", index);
  TAP_EXPECT_TRUE(text::slurp(path, (char *)msg.data, 64) >= 0);
  tap::format(path, sizeof(path), "/sys/bus/iscsi_flashnode/devices/flashnode_conn-0:%u:0/uevent", index);
  TAP_EXPECT_TRUE(text::slurp(path, (char *)msg.data, 64) >= 0);
  // Parameter files, by the transport's choice; a connection's come from its session.
  char want[32];
  tap::format(path, sizeof(path), "/sys/bus/iscsi_flashnode/devices/flashnode_sess-0:%u/targetname", index);
  tap::format(want, sizeof(want), "fnode %u code 43\n", index);
  TAP_EXPECT_TRUE(text::starts(read_file(path), want));
  tap::format(path, sizeof(path), "/sys/bus/iscsi_flashnode/devices/flashnode_conn-0:%u:0/ipaddress", index);
  tap::format(want, sizeof(want), "fnode %u code 35\n", index);
  TAP_EXPECT_TRUE(text::starts(read_file(path), want));
  tap::format(path, sizeof(path), "/sys/bus/iscsi_flashnode/devices/flashnode_sess-0:%u/tpgt", index);
  TAP_EXPECT_EQ(read_file(path)[0], 0);
  p = {};
  put32(p, 16, 0);
  put32(p, 20, index);
  a = request(s, 38, p);
  TAP_EXPECT_EQ(a.error, 0);
  a = request(s, 39, p);
  TAP_EXPECT_EQ(a.error, -ENOSYS);  // the transport cannot log out
  a = request(s, 37, p);
  TAP_EXPECT_EQ(a.error, 0);
  a = request(s, 38, p);
  TAP_EXPECT_EQ(a.error, -ENODEV);
  tap::format(path, sizeof(path), "/sys/bus/iscsi_flashnode/devices/flashnode_sess-0:%u/uevent", index);
  TAP_EXPECT_TRUE(text::slurp(path, (char *)msg.data, 64) < 0);
  p = {};
  put32(p, 16, 77);
  a = request(s, 36, p, "x", 1);
  TAP_EXPECT_EQ(a.error, -ENODEV);
  sys::close((int)s);
}

// CHAP table and host statistics come back as multicast replies; a ping
// needs a whole address and completes with an event.
void host_requests() {
  long s = open_socket(1);
  TAP_EXPECT_GE(s, 0);
  record p = {};
  put32(p, 16, 0);
  put32(p, 20, 4);
  p.req[8] = 7;  // first table index
  msg = {};
  msg.len = 72;
  msg.type = 33;
  msg.ev = p;
  msg.ev.type = 33;
  msg.ev.handle = handle;
  send_raw(s, &msg, 72);
  static message m;
  TAP_EXPECT_TRUE(receive(s, 33, m));
  TAP_EXPECT_EQ(get32(m.ev, 20), 2);
  TAP_EXPECT_TRUE(text::starts((const char *)m.data, "chap 7") && text::starts((const char *)m.data + 524, "chap 8"));
  p = {};
  put32(p, 16, 0);
  msg = {};
  msg.len = 72;
  msg.type = 42;
  msg.ev = p;
  msg.ev.type = 42;
  msg.ev.handle = handle;
  send_raw(s, &msg, 72);
  TAP_EXPECT_TRUE(receive(s, 42, m) && text::starts((const char *)m.data, "host0 stats"));
  TAP_EXPECT_EQ(m.len, 72 + 664);
  // Host statistics, unlike the CHAP table, are replied to as well.
  TAP_EXPECT_TRUE(receive(s, 42, m) && m.len == 72 && m.ev.error == 0);
  unsigned char addr[16] = {2, 0, 0, 0, 127, 0, 0, 1};
  p = {};
  put32(p, 16, 0);
  put32(p, 32, 55);
  record a = request(s, 32, p, addr, 8);
  TAP_EXPECT_EQ(a.error, -EINVAL);
  a = request(s, 32, p, addr, 16);
  TAP_EXPECT_EQ(a.error, 0);
  TAP_EXPECT_TRUE(receive(s, 111, m) && get32(m.ev, 44) == 55);
  p = {};
  put32(p, 16, 0);
  a = request(s, 34, p);
  TAP_EXPECT_EQ(a.error, -ENOSYS);  // the transport deletes no CHAP entries
  sys::close((int)s);
}

const tap::test_case cases[] = {
    {"short_and_unknown", short_and_unknown},
    {"unprivileged", unprivileged},
    {"session_life", session_life},
    {"parameter_files", parameter_files},
    {"bsg_dispatch", bsg_dispatch},
    {"flash_nodes", flash_nodes},
    {"host_requests", host_requests},
};

}  // namespace

extern "C" int main() {
  setup();
  tap::run("iscsi_netlink", cases, sizeof(cases) / sizeof(cases[0]));
}
