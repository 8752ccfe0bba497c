// A listener of ACPI events for the event tests, packed as
// /sbin/acpi-listen: it looks the "acpi_event" family up through the
// generic-netlink controller, joins its "acpi_mc_group", creates
// /acpi-listen.ready, and writes the first event it receives (within 10 s)
// to /acpi-listen.out as "event CLASS BUS TYPE DATA LENGTH", or an error line.
#include "../lib/netlink.h"
#include "../lib/sys.h"

namespace {

using nl::align4;
using nl::nlattr;
using nl::nlmsghdr;
using nl::sockaddr_nl;

// Waits for one kernel event over a generic netlink socket and records it as a line of text. The
// entry point opens and binds the socket, asks the controller for the family and group numbers,
// joins the group, signals readiness with a file, then waits, decodes and writes. Every outcome,
// good or bad, leaves through the same function, which writes the result file and exits. One
// receive buffer serves both the lookup and the event, so the looked-up numbers are copied out
// before it is reused.
enum : int { NETLINK_GENERIC = 16 };
enum : uint16_t {
  GENL_ID_CTRL = 16, CTRL_ATTR_FAMILY_ID = 1, CTRL_ATTR_FAMILY_NAME = 2, CTRL_ATTR_MCAST_GROUPS = 7,
  CTRL_ATTR_MCAST_GRP_NAME = 1, CTRL_ATTR_MCAST_GRP_ID = 2,
};
enum : uint8_t { CTRL_CMD_GETFAMILY = 3 };

// Aligned to 4 because message and attribute headers are read from it in place.
uint8_t buf[8192] __attribute__((aligned(4)));

// A bounded line builder. Text that does not fit is dropped, one byte stays free, and the caller
// must add the terminating zero.
struct text {
  char b[256];
  size_t n = 0;
  void put(const char *s) {
    while (*s && n < sizeof(b) - 1) b[n++] = *s++;
  }
  void num(unsigned long v, unsigned base = 10) {
    char d[16];
    int i = 0;
    do {
      // Digits come out lowest first and are copied in reverse below; the do loop makes 0 print as
      // "0".
      d[i++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v && i < 16);
    while (i) b[n < sizeof(b) - 1 ? n++ : n] = d[--i];
  }
};

// Exits with 0 even for an error line, so the result must be read from the file. Because it never
// returns, callers need no else branch.
[[noreturn]] void finish(const char *line) {
  long fd = sys::open("/acpi-listen.out", sys::O_WRONLY | sys::O_CREAT | sys::O_TRUNC, 0644);
  if (fd >= 0) {
    size_t n = 0;
    while (line[n]) n++;
    sys::write((int)fd, line, n);
    sys::write((int)fd, "\n", 1);
    sys::close((int)fd);
  }
  sys::exit(0);
}

bool same(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

// Walks the attributes in len bytes and returns the first of the given type, or null. A length
// shorter than a header or running past the end stops the walk, which also prevents an endless
// loop on a zero length.
const nlattr *find(const void *p, uint32_t len, uint16_t type) {
  for (uint32_t at = 0; at + sizeof(nlattr) <= len;) {
    const nlattr *a = (const nlattr *)((const uint8_t *)p + at);
    if (a->len < sizeof(nlattr) || at + a->len > len) break;
    // The top two bits of an attribute type are flags, such as the nested mark, and must be masked
    // off before comparing.
    if ((a->type & 0x3fff) == type) return a;
    // Attributes start on 4-byte boundaries, so one of length 6 is followed by the next at offset
    // 8.
    at += align4(a->len);
  }
  return nullptr;
}

bool readable(int fd, int ms) {
  struct {
    int fd;
    short events, revents;
  } p = {fd, 1, 0};
  // A timeout gives 0 and an error a negative value, so both count as not readable.
  return sys::call(nl::NR_POLL, (long)&p, 1, ms) == 1;
}

// The family's id and its group's id, from the controller.
bool resolve(int fd, uint16_t *family, uint32_t *group) {
  uint8_t q[64] __attribute__((aligned(4))) = {};
  nlmsghdr *h = (nlmsghdr *)q;
  h->type = GENL_ID_CTRL;
  h->flags = nl::NLM_F_REQUEST;
  h->seq = 1;
  q[sizeof(nlmsghdr)] = CTRL_CMD_GETFAMILY;
  q[sizeof(nlmsghdr) + 1] = 1;
  nlattr *a = (nlattr *)(q + sizeof(nlmsghdr) + 4);
  a->type = CTRL_ATTR_FAMILY_NAME;
  // The 11 bytes are the ten letters of the name and its zero, making the attribute 15 bytes long.
  a->len = sizeof(nlattr) + 11;
  const char name[] = "acpi_event";
  for (int i = 0; i < 11; i++) ((char *)(a + 1))[i] = name[i];
  // The total uses the padded attribute: 16 + 4 + 16 = 36 bytes.
  h->len = sizeof(nlmsghdr) + 4 + align4(a->len);
  sockaddr_nl kernel = {nl::AF_NETLINK, 0, 0, 0};
  if (sys::call6(nl::NR_SENDTO, fd, (long)q, h->len, 0, (long)&kernel, sizeof(kernel)) != (long)h->len) return false;
  if (!readable(fd, 2000)) return false;
  long n = sys::call6(nl::NR_RECVFROM, fd, (long)buf, sizeof(buf), 0, 0, 0);
  const nlmsghdr *r = (const nlmsghdr *)buf;
  // An error reply from netlink carries a different message type, so an unknown family ends here.
  if (n < (long)sizeof(nlmsghdr) + 4 || r->type != GENL_ID_CTRL) return false;
  const uint8_t *attrs = buf + sizeof(nlmsghdr) + 4;
  uint32_t len = r->len - (uint32_t)sizeof(nlmsghdr) - 4;
  const nlattr *id = find(attrs, len, CTRL_ATTR_FAMILY_ID);
  const nlattr *groups = find(attrs, len, CTRL_ATTR_MCAST_GROUPS);
  if (!id || !groups) return false;
  *family = *(const uint16_t *)(id + 1);
  // Each nested group: its name and id.
  for (uint32_t at = sizeof(nlattr); at + sizeof(nlattr) <= groups->len;) {
    const nlattr *g = (const nlattr *)((const uint8_t *)groups + at);
    if (g->len < sizeof(nlattr)) break;
    const nlattr *gname = find(g + 1, g->len - (uint32_t)sizeof(nlattr), CTRL_ATTR_MCAST_GRP_NAME);
    const nlattr *gid = find(g + 1, g->len - (uint32_t)sizeof(nlattr), CTRL_ATTR_MCAST_GRP_ID);
    if (gname && gid && same((const char *)(gname + 1), "acpi_mc_group")) {
      *group = *(const uint32_t *)(gid + 1);
      return true;
    }
    at += align4(g->len);
  }
  return false;
}

}  // namespace

extern "C" int main(int, char **, char **, unsigned long *) {
  long fd = sys::call(nl::NR_SOCKET, nl::AF_NETLINK, nl::SOCK_RAW, NETLINK_GENERIC);
  if (fd < 0) finish("error socket");
  sockaddr_nl sa = {nl::AF_NETLINK, 0, 0, 0};
  if (sys::call(nl::NR_BIND, fd, (long)&sa, sizeof(sa))) finish("error bind");
  uint16_t family;
  uint32_t group;
  if (!resolve((int)fd, &family, &group)) finish("error family");
  if (sys::call(nl::NR_SETSOCKOPT, fd, nl::SOL_NETLINK, nl::NETLINK_ADD_MEMBERSHIP, (long)&group, sizeof(group)))
    finish("error membership");
  // Created only after joining the group, so an event raised once this file exists is not missed.
  long ready = sys::open("/acpi-listen.ready", sys::O_WRONLY | sys::O_CREAT | sys::O_TRUNC, 0644);
  if (ready >= 0) sys::close((int)ready);
  if (!readable((int)fd, 10000)) finish("error no event");
  long n = sys::call6(nl::NR_RECVFROM, fd, (long)buf, sizeof(buf), 0, 0, 0);
  const nlmsghdr *h = (const nlmsghdr *)buf;
  if (n < (long)sizeof(nlmsghdr) + 4 || h->type != family || buf[sizeof(nlmsghdr)] != 1) finish("error message");
  const nlattr *a = find(buf + sizeof(nlmsghdr) + 4, h->len - (uint32_t)sizeof(nlmsghdr) - 4, 1);
  if (!a || a->len != sizeof(nlattr) + 44) finish("error attribute");
  const uint8_t *e = (const uint8_t *)(a + 1);
  text t;
  t.put("event ");
  // Each array has one byte more than its field, so a name that fills the field still ends in a
  // zero.
  char cls[21] = {}, bus[16] = {};
  for (int i = 0; i < 20; i++) cls[i] = (char)e[i];
  for (int i = 0; i < 15; i++) bus[i] = (char)e[20 + i];
  t.put(cls);
  t.put(" ");
  t.put(bus);
  t.put(" ");
  // The class takes bytes 0 to 19 and the bus 20 to 34; byte 35 is skipped, and the two 32-bit
  // numbers follow at 36 and 40.
  t.num(*(const uint32_t *)(e + 36), 16);
  t.put(" ");
  t.num(*(const uint32_t *)(e + 40), 16);
  t.put(" ");
  // The last field is the size of the whole received message, in decimal, unlike the two
  // hexadecimal numbers before it.
  t.num((unsigned long)n);
  t.b[t.n] = 0;
  finish(t.b);
}
