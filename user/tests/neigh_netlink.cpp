// Neighbour entries over routing netlink on eth0 (and lo): the extended-ack texts of
// refused adds, deletes, gets and dumps, an add, get, dump and delete of
// a permanent entry with the notifications of the neighbour group (3), a
// proxy entry, the table messages of "arp_cache", and the settings files
// under /proc/sys/net/ipv4/neigh.
#include "../lib/netlink.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using sys::call;
using namespace nl;

// Builds neighbour and neighbour-table requests by hand, sends them over netlink sockets and
// checks the status, error text and messages that come back. A case makes a request, appends
// attributes, sends it and passes its sequence number to answer(), which returns the status and
// can hand each message to a callback. Announcements arrive on a separate socket and are walked by
// hand. The kernel's table outlives a single request, so the cases that add entries also delete
// them. main() mounts proc and sysfs first, because eth0's index and the settings are read from
// there.
enum : int { O_RDONLY = 0, O_WRONLY = 1 };
enum : unsigned short {
  RTM_NEWNEIGH = 28, RTM_DELNEIGH = 29, RTM_GETNEIGH = 30, RTM_NEWNEIGHTBL = 64,
  RTM_GETNEIGHTBL = 66, RTM_SETNEIGHTBL = 67, NDA_DST = 1, NDA_LLADDR = 2, NDA_CACHEINFO = 3, NDA_PROBES = 4,
  NDA_IFINDEX = 8, NDA_PROTOCOL = 12, NDTA_NAME = 1, NDTA_THRESH1 = 2, NDTA_PARMS = 6, NDTPA_IFINDEX = 1,
  NDTPA_QUEUE_LEN = 8, NDTPA_BASE_REACHABLE_TIME = 4,
};
constexpr uint8_t NUD_PERMANENT = 0x80, NTF_PROXY = 0x08, NTF_USE = 0x01;
// Groups are joined through a bit mask in which group n is bit n - 1, so group 3 becomes 4.
constexpr uint32_t RTNLGRP_NEIGH_BIT = 1u << (3 - 1);

// The first octet goes into the lowest byte, which on a little-endian machine puts the octets in
// memory in network order: ip(10, 0, 2, 50) is 0x3202000a, stored as 0a 00 02 32.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a | (b << 8) | (c << 16) | (d << 24); }

// The loop stops at the first difference or at the end of a. The last comparison is true only when
// both strings ended together, so a mere prefix does not match.
bool same(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

// The fixed header that follows nlmsghdr in neighbour messages; attributes start right after it.
// Field order and sizes are the kernel's interface and must not change.
struct ndmsg {
  uint8_t family, pad1;
  uint16_t pad2;
  int32_t ifindex;
  uint16_t state;
  uint8_t flags, type;
};
static_assert(sizeof(ndmsg) == 12);
// Header of the table messages. Its four bytes line up with the start of ndmsg, which is why
// refusal_texts can send table requests through neigh() with a header length of 4.
struct ndtmsg {
  uint8_t family, pad1;
  uint16_t pad2;
};

constexpr int LO = 1;
// Stays 2 when the index cannot be read from sysfs.
int ETH = 2;  // eth0's index, read at start
constexpr uint32_t ADDR = ip(10, 0, 2, 50), PROXY_ADDR = ip(10, 0, 2, 60);
const uint8_t MAC[6] = {0x52, 0x54, 0x00, 0xaa, 0xbb, 0xcc};

// A header_len below 12 sends only the start of the ndmsg, which is how the tests produce
// truncated headers; the default sends it whole.
request neigh(uint16_t type, uint16_t flags, uint32_t seq, ndmsg m, uint32_t header_len = sizeof(ndmsg)) {
  return request(type, flags, seq, &m, header_len);
}

// ---- cases ----------------------------------------------------------------------------------------

// Every refused request names what was wrong.
void refusal_texts() {
  int fd = nl::open(true);
  uint32_t dst = ADDR;
  // Two bytes where an IPv4 address needs four, so the length is what gets refused.
  uint8_t short_dst[2] = {127, 0};
  uint32_t one = 1;
  // Each row describes one request and the first check it should fail. With a good address, index
  // 0 gives "Device not specified", while index 999 passes that check and fails the lookup with
  // -19 and no text. A new row must be valid for every earlier check, or it reports a different
  // error. The rows that expect -2 also need ADDR to be absent from the table.
  struct row {
    uint16_t type, flags;
    ndmsg m;
    uint32_t header_len;
    int attr;  // 0 none, 1 NDA_DST, 2 a short NDA_DST, 3 NDA_DST and NDA_PROBES, 4 NDA_IFINDEX, 5 NDA_DST and a short lladdr
    int err;
    const char *text;
  } rows[] = {
      {RTM_NEWNEIGH, NLM_F_ACK, {2, 0, 0, LO, NUD_PERMANENT, 0, 0}, 12, 0, -22, "Network address not specified"},
      {RTM_NEWNEIGH, NLM_F_ACK, {2, 0, 0, LO, NUD_PERMANENT, 0, 0}, 12, 2, -22, "Invalid network address"},
      {RTM_NEWNEIGH, NLM_F_ACK, {2, 0, 0, 0, NUD_PERMANENT, 0, 0}, 12, 1, -22, "Device not specified"},
      {RTM_NEWNEIGH, NLM_F_ACK, {2, 0, 0, 999, NUD_PERMANENT, 0, 0}, 12, 1, -19, ""},
      {RTM_NEWNEIGH, NLM_F_ACK | NLM_F_CREATE, {2, 0, 0, 2, NUD_PERMANENT, 0, 0}, 12, 5, -22, "Invalid link address"},
      // Family 3 has no handlers of its own (family 7 has: the forwarding database).
      {RTM_NEWNEIGH, NLM_F_ACK, {3, 0, 0, LO, NUD_PERMANENT, 0, 0}, 12, 1, -97, ""},
      {RTM_NEWNEIGH, NLM_F_ACK, {2, 0, 0, 2, NUD_PERMANENT, 0, 0}, 12, 1, -2, ""},  // no NLM_F_CREATE
      {RTM_DELNEIGH, NLM_F_ACK, {2, 0, 0, LO, 0, 0, 0}, 12, 0, -22, "Network address not specified"},
      {RTM_DELNEIGH, NLM_F_ACK, {2, 0, 0, LO, 0, 0, 0}, 12, 2, -22, "Invalid network address"},
      {RTM_DELNEIGH, NLM_F_ACK, {2, 0, 0, 2, 0, 0, 0}, 12, 1, -2, ""},
      {RTM_GETNEIGH, NLM_F_ACK, {2, 0, 0, LO, 0, 0, 0}, 4, 0, -22, "Invalid header for neighbor get request"},
      {RTM_GETNEIGH, NLM_F_ACK, {2, 0, 0, LO, 2, 0, 0}, 12, 1, -22, "Invalid values in header for neighbor get request"},
      {RTM_GETNEIGH, NLM_F_ACK, {2, 0, 0, LO, 0, NTF_USE, 0}, 12, 1, -22, "Invalid flags in header for neighbor get request"},
      {RTM_GETNEIGH, NLM_F_ACK, {3, 0, 0, LO, 0, 0, 0}, 12, 1, -97, "Unsupported family in header for neighbor get request"},
      {RTM_GETNEIGH, NLM_F_ACK, {2, 0, 0, LO, 0, 0, 0}, 12, 2, -22, "Invalid network address in neighbor get request"},
      {RTM_GETNEIGH, NLM_F_ACK, {2, 0, 0, LO, 0, 0, 0}, 12, 3, -22, "Unsupported attribute in neighbor get request"},
      {RTM_GETNEIGH, NLM_F_ACK, {2, 0, 0, 999, 0, 0, 0}, 12, 1, -19, "Unknown device ifindex"},
      {RTM_GETNEIGH, NLM_F_ACK, {2, 0, 0, LO, 0, 0, 0}, 12, 0, -22, "Network address not specified"},
      {RTM_GETNEIGH, NLM_F_ACK, {2, 0, 0, 0, 0, 0, 0}, 12, 1, -22, "No device specified"},
      {RTM_GETNEIGH, NLM_F_ACK, {2, 0, 0, 2, 0, 0, 0}, 12, 1, -2, "Neighbour entry not found"},
      {RTM_GETNEIGH, NLM_F_ACK, {2, 0, 0, 0, 0, NTF_PROXY, 0}, 12, 1, -2, "Proxy neighbour entry not found"},
      {RTM_GETNEIGH, NLM_F_DUMP, {2, 0, 0, 0, 0, 0, 0}, 4, 0, -22, "Invalid header for neighbor dump request"},
      {RTM_GETNEIGH, NLM_F_DUMP, {2, 0, 0, LO, 0, 0, 0}, 12, 0, -22, "Invalid values in header for neighbor dump request"},
      {RTM_GETNEIGH, NLM_F_DUMP, {2, 0, 0, 0, 0, NTF_USE, 0}, 12, 0, -22, "Invalid flags in header for neighbor dump request"},
      {RTM_GETNEIGH, NLM_F_DUMP, {2, 0, 0, 0, 0, 0, 0}, 12, 1, -22, "Unsupported attribute in neighbor dump request"},
      {RTM_GETNEIGHTBL, NLM_F_DUMP, {2, 0, 0, 0, 0, 0, 0}, 2, 0, -22, "Invalid header for neighbor table dump request"},
      {RTM_GETNEIGHTBL, NLM_F_DUMP, {2, 1, 0, 0, 0, 0, 0}, 4, 0, -22, "Invalid values in header for neighbor table dump request"},
      {RTM_GETNEIGHTBL, NLM_F_DUMP, {2, 0, 0, 0, 0, 0, 0}, 12, 0, -22, "Invalid data after header in neighbor table dump request"},
      {RTM_SETNEIGHTBL, NLM_F_ACK, {2, 0, 0, 0, 0, 0, 0}, 2, 0, -22, "Invalid header length"},
  };
  // Incremented before use, so the first row is sent as 101 and seq - 100 is the row's number
  // counted from one.
  uint32_t seq = 100;
  for (auto &r : rows) {
    request q = neigh(r.type, r.flags, ++seq, r.m, r.header_len);
    if (r.attr == 1 || r.attr == 3 || r.attr == 5) q.attr(NDA_DST, &dst, 4);
    if (r.attr == 2) q.attr(NDA_DST, short_dst, 2);
    if (r.attr == 3) q.attr(NDA_PROBES, &one, 4);
    if (r.attr == 4) q.attr(NDA_IFINDEX, &one, 4);
    if (r.attr == 5) q.attr(NDA_LLADDR, MAC, 2);
    // For a 2-byte header the length becomes 16 + 2 = 18, so the message ends inside the header
    // and no padding is counted as part of it.
    if (r.header_len < 4) q.h.len = (uint32_t)sizeof(nlmsghdr) + r.header_len;  // shorter than the table header
    TAP_EXPECT_EQ(send(fd, q), (long)q.h.len);
    const char *msg;
    int err = answer(fd, seq, &msg);
    TAP_EXPECT_EQ(err, r.err);
    if (err != r.err || !same(msg, r.text)) {
      // Names the failing row with two digits: sequence 113 prints "# r13". This form reaches row
      // 99.
      char line[8] = {'#', ' ', 'r', (char)('0' + (seq - 100) / 10), (char)('0' + (seq - 100) % 10), '\n', 0};
      sys::print(line);
    }
    // The received text is printed before the failure is recorded; a matching text adds no check
    // here.
    if (!same(msg, r.text)) {
      sys::print("# got text: ");
      sys::print(msg);
      sys::print("\n");
      TAP_EXPECT_TRUE(same(msg, r.text));
    }
  }
  sys::close(fd);
}

// A permanent entry on eth0: added (and announced), refused again with
// NLM_F_EXCL, kept when added again without NLM_F_REPLACE, got (with its
// first link address), listed by a dump filtered to eth0 and by a lenient dump
// with a short header, deleted (and announced).
void entry_life() {
  // The watching socket joins the group before the first add, since a multicast message sent
  // earlier would not reach it.
  int fd = nl::open(true), lenient = nl::open(false), watch = nl::open(false, RTNLGRP_NEIGH_BIT);
  uint32_t dst = ADDR;
  // NLM_F_EXCL lets this request succeed once; the identical one sent below then fails with -17
  // because the entry exists.
  request add = neigh(RTM_NEWNEIGH, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, 1, {2, 0, 0, ETH, NUD_PERMANENT, 0, 0});
  add.attr(NDA_DST, &dst, 4);
  add.attr(NDA_LLADDR, MAC, 6);
  // An arbitrary origin value that the notification must carry back.
  uint8_t proto = 42;
  add.attr(NDA_PROTOCOL, &proto, 1);
  send(fd, add);
  TAP_EXPECT_EQ(answer(fd, 1), 0);
  // Only the sequence number changes, so the second answer cannot be confused with the first.
  add.h.seq = 2;
  send(fd, add);
  TAP_EXPECT_EQ(answer(fd, 2), -17);
  // Without NLM_F_REPLACE another link address does not override the valid one.
  request again = neigh(RTM_NEWNEIGH, NLM_F_ACK | NLM_F_CREATE, 8, {2, 0, 0, ETH, NUD_PERMANENT, 0, 0});
  // Differs from MAC in the last byte alone, 0xdd against 0xcc. The add still reports success, so
  // it is the later get, looking for 0xcc, that shows the old address was kept.
  const uint8_t other[6] = {0x52, 0x54, 0x00, 0xaa, 0xbb, 0xdd};
  again.attr(NDA_DST, &dst, 4);
  again.attr(NDA_LLADDR, other, 6);
  send(fd, again);
  TAP_EXPECT_EQ(answer(fd, 8), 0);
  // The notification: RTM_NEWNEIGH with the address, the link address and the origin.
  int notes = 0;
  // Reads at most four datagrams and only while one is waiting, so a lost notification fails the
  // count below instead of hanging the test. Leaving at the first match keeps later announcements
  // for the delete check.
  for (int i = 0; i < 4 && readable(watch); i++) {
    long n = sys::call6(NR_RECVFROM, watch, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
    // One datagram can hold several messages. Each step advances by the length rounded up to four,
    // and the condition requires room for a whole message header before it is read.
    for (uint32_t off = 0; n > 0 && off + sizeof(nlmsghdr) <= (uint32_t)n;) {
      const nlmsghdr *h = (const nlmsghdr *)(buf + off);
      const ndmsg *m = (const ndmsg *)(h + 1);
      // The search starts after the 12-byte ndmsg; the value lies just behind the 4-byte attribute
      // header, hence a + 1.
      const nlattr *a = find_attr(h, sizeof(ndmsg), NDA_DST);
      if (h->type == RTM_NEWNEIGH && a && *(const uint32_t *)(a + 1) == ADDR) {
        notes++;
        TAP_EXPECT_EQ(m->state, NUD_PERMANENT);
        TAP_EXPECT_TRUE(find_attr(h, sizeof(ndmsg), NDA_LLADDR) != nullptr);
        const nlattr *p = find_attr(h, sizeof(ndmsg), NDA_PROTOCOL);
        TAP_EXPECT_TRUE(p && *(const uint8_t *)(p + 1) == 42);
      }
      off += align4(h->len);
    }
    if (notes) break;
  }
  TAP_EXPECT_EQ(notes, 1);

  // No acknowledgement is requested, so success brings the entry itself and no status message
  // after it.
  request get = neigh(RTM_GETNEIGH, 0, 3, {2, 0, 0, ETH, 0, 0, 0});
  get.attr(NDA_DST, &dst, 4);
  send(fd, get);
  int got = 0;
  answer(fd, 3, nullptr, [&](const nlmsghdr *h) {
    const nlattr *ll = find_attr(h, sizeof(ndmsg), NDA_LLADDR);
    const nlattr *ci = find_attr(h, sizeof(ndmsg), NDA_CACHEINFO);
    // Attribute lengths include their 4-byte header: 4 + 6 for the link address, 4 + 16 for the
    // cache information. Byte 5 of the address tells the first MAC from the refused one.
    got += h->type == RTM_NEWNEIGH && ll && ll->len == 4 + 6 && ((const uint8_t *)(ll + 1))[5] == 0xcc && ci &&
           ci->len == 4 + 16;
  });
  if (!got) {
    // A reply without an error message: read it alone.
    long n = readable(fd) ? sys::call6(NR_RECVFROM, fd, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0) : -1;
    const nlmsghdr *h = (const nlmsghdr *)buf;
    const nlattr *ll = n > 0 ? find_attr(h, sizeof(ndmsg), NDA_LLADDR) : nullptr;
    // The sequence number must be that of the get, so a leftover reply to another request is not
    // counted.
    got = n > 0 && h->type == RTM_NEWNEIGH && h->seq == 3 && ll && ((const uint8_t *)(ll + 1))[5] == 0xcc;
  }
  TAP_EXPECT_EQ(got, 1);

  // Dumps: filtered to lo (every message marked filtered), and lenient with a 4-byte header.
  request dump = neigh(RTM_GETNEIGH, NLM_F_DUMP, 4, {2, 0, 0, 0, 0, 0, 0});
  // The dump is restricted by eth0's index as found at start. Besides listing ADDR once, it must
  // mark each message as filtered, and unmarked counts those that are not.
  uint32_t eth = (uint32_t)ETH;
  dump.attr(NDA_IFINDEX, &eth, 4);
  send(fd, dump);
  int listed = 0, unmarked = 0;
  TAP_EXPECT_EQ(answer(fd, 4, nullptr, [&](const nlmsghdr *h) {
    const nlattr *a = find_attr(h, sizeof(ndmsg), NDA_DST);
    if (a && *(const uint32_t *)(a + 1) == ADDR) listed++;
    if (!(h->flags & NLM_F_DUMP_FILTERED)) unmarked++;
  }), 0);
  TAP_EXPECT_EQ(listed, 1);
  TAP_EXPECT_EQ(unmarked, 0);
  // The same 4-byte header is refused in refusal_texts on a socket opened with true; on the one
  // opened with false the dump must still work.
  request short_dump = neigh(RTM_GETNEIGH, NLM_F_DUMP, 5, {2, 0, 0, 0, 0, 0, 0}, 4);
  send(lenient, short_dump);
  // Cleared so that the count belongs to the second dump alone.
  listed = 0;
  TAP_EXPECT_EQ(answer(lenient, 5, nullptr, [&](const nlmsghdr *h) {
    const nlattr *a = find_attr(h, sizeof(ndmsg), NDA_DST);
    if (a && *(const uint32_t *)(a + 1) == ADDR) listed++;
  }), 0);
  TAP_EXPECT_EQ(listed, 1);

  request del = neigh(RTM_DELNEIGH, NLM_F_ACK, 6, {2, 0, 0, ETH, 0, 0, 0});
  del.attr(NDA_DST, &dst, 4);
  send(fd, del);
  TAP_EXPECT_EQ(answer(fd, 6), 0);
  // The earlier get is sent again under a new number. An error is reported even without NLM_F_ACK,
  // so -2 proves the entry is gone.
  get.h.seq = 7;
  send(fd, get);
  TAP_EXPECT_EQ(answer(fd, 7), -2);
  int removed = 0;
  // Other announcements may be queued ahead of the removal, so up to eight datagrams are searched,
  // stopping after the one that contains it.
  for (int i = 0; i < 8 && !removed && readable(watch); i++) {
    long n = sys::call6(NR_RECVFROM, watch, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
    for (uint32_t off = 0; n > 0 && off + sizeof(nlmsghdr) <= (uint32_t)n;) {
      const nlmsghdr *h = (const nlmsghdr *)(buf + off);
      const nlattr *a = find_attr(h, sizeof(ndmsg), NDA_DST);
      if (h->type == RTM_DELNEIGH && a && *(const uint32_t *)(a + 1) == ADDR) removed++;
      off += align4(h->len);
    }
  }
  TAP_EXPECT_EQ(removed, 1);
  sys::close(fd);
  sys::close(lenient);
  sys::close(watch);
}

// A dump longer than one buffer resumes where it stopped: 300 entries, each listed once.
void dump_resumes() {
  constexpr int COUNT = 300;
  int fd = nl::open(true);
  auto key = [](int i) { return ip(10, 1, (uint32_t)(1 + i / 200), (uint32_t)(1 + i % 200)); };
  for (int i = 0; i < COUNT; i++) {
    uint32_t dst = key(i);
    // Adds use sequence numbers from 1000, the dump 5000 and deletes from 6000; with 300 entries
    // the ranges do not overlap on the shared socket.
    request add = neigh(RTM_NEWNEIGH, NLM_F_ACK | NLM_F_CREATE, (uint32_t)(1000 + i), {2, 0, 0, ETH, NUD_PERMANENT, 0, 0});
    add.attr(NDA_DST, &dst, 4);
    add.attr(NDA_LLADDR, MAC, 6);
    send(fd, add);
    // One failed add ends the loop, which avoids a failure line for each remaining entry; the
    // count after the dump then fails too.
    if (answer(fd, (uint32_t)(1000 + i)) != 0) {
      TAP_EXPECT_TRUE(false);
      break;
    }
  }
  static uint8_t seen[COUNT];
  for (auto &b : seen) b = 0;
  request dump = neigh(RTM_GETNEIGH, NLM_F_DUMP, 5000, {2, 0, 0, 0, 0, 0, 0});
  send(fd, dump);
  int others = 0;
  TAP_EXPECT_EQ(answer(fd, 5000, nullptr, [&](const nlmsghdr *h) {
    const nlattr *a = find_attr(h, sizeof(ndmsg), NDA_DST);
    if (!a) return;
    const uint8_t *b = (const uint8_t *)(a + 1);
    int i = b[0] == 10 && b[1] == 1 && b[2] >= 1 && b[3] >= 1 ? (b[2] - 1) * 200 + (b[3] - 1) : -1;
    if (i >= 0 && i < COUNT) seen[i]++;
    else others++;
  }), 0);
  int once = 0;
  // Only a count of exactly one passes, so an entry skipped where the dump resumed and one
  // repeated there both show up.
  for (auto b : seen) once += b == 1;
  TAP_EXPECT_EQ(once, COUNT);
  // Removes the entries again. The answers are read, though not checked, so that they do not pile
  // up in the socket.
  for (int i = 0; i < COUNT; i++) {
    uint32_t dst = key(i);
    request del = neigh(RTM_DELNEIGH, NLM_F_ACK, (uint32_t)(6000 + i), {2, 0, 0, ETH, 0, 0, 0});
    del.attr(NDA_DST, &dst, 4);
    send(fd, del);
    answer(fd, (uint32_t)(6000 + i));
  }
  sys::close(fd);
}

// A proxy entry without a device: added, got through eth0, listed by the proxy dump, deleted.
void proxy_entry() {
  int fd = nl::open(true);
  uint32_t dst = PROXY_ADDR;
  // Index 0 stands for no device, and NTF_PROXY selects the proxy entries; no link address is
  // given.
  request add = neigh(RTM_NEWNEIGH, NLM_F_ACK | NLM_F_CREATE, 1, {2, 0, 0, 0, 0, NTF_PROXY, 0});
  add.attr(NDA_DST, &dst, 4);
  send(fd, add);
  TAP_EXPECT_EQ(answer(fd, 1), 0);
  // Without a device it matches on every device: a get naming eth0 finds it.
  request get = neigh(RTM_GETNEIGH, NLM_F_ACK, 9, {2, 0, 0, ETH, 0, NTF_PROXY, 0});
  get.attr(NDA_DST, &dst, 4);
  send(fd, get);
  int found = 0;
  // With NLM_F_ACK a status follows the entry, so a single answer() call can check both the
  // message and the final 0.
  TAP_EXPECT_EQ(answer(fd, 9, nullptr, [&](const nlmsghdr *h) { found += h->type == RTM_NEWNEIGH; }), 0);
  TAP_EXPECT_EQ(found, 1);
  request dump = neigh(RTM_GETNEIGH, NLM_F_DUMP, 2, {2, 0, 0, 0, 0, NTF_PROXY, 0});
  send(fd, dump);
  int listed = 0;
  TAP_EXPECT_EQ(answer(fd, 2, nullptr, [&](const nlmsghdr *h) {
    const ndmsg *m = (const ndmsg *)(h + 1);
    const nlattr *a = find_attr(h, sizeof(ndmsg), NDA_DST);
    // The index must be 0 here: the dump reports the entry as it was added, although the get above
    // found it by way of eth0.
    if (a && *(const uint32_t *)(a + 1) == PROXY_ADDR && (m->flags & NTF_PROXY) && m->type == 1 && m->ifindex == 0)
      listed++;
  }), 0);
  TAP_EXPECT_EQ(listed, 1);
  // The delete names no device and sets NTF_PROXY, as the add did. Sending it a second time must
  // give -2, which shows that the first one removed the entry.
  request del = neigh(RTM_DELNEIGH, NLM_F_ACK, 3, {2, 0, 0, 0, 0, NTF_PROXY, 0});
  del.attr(NDA_DST, &dst, 4);
  send(fd, del);
  TAP_EXPECT_EQ(answer(fd, 3), 0);
  del.h.seq = 4;
  send(fd, del);
  TAP_EXPECT_EQ(answer(fd, 4), -2);
  sys::close(fd);
}

// The table dump names "arp_cache" with its tunables; a set's queue
// limit in packets is stored as that many full-size frames.
void table_messages() {
  int fd = nl::open(true);
  ndtmsg t = {2, 0, 0};
  // Built without neigh(), because this header is the 4-byte ndtmsg.
  request dump(RTM_GETNEIGHTBL, NLM_F_DUMP, 1, &t, sizeof(t));
  send(fd, dump);
  int named = 0, with_parms = 0;
  TAP_EXPECT_EQ(answer(fd, 1, nullptr, [&](const nlmsghdr *h) {
    const nlattr *n = find_attr(h, sizeof(ndtmsg), NDTA_NAME);
    // The table and each device's parameter set arrive as separate messages bearing the same name,
    // so one name is counted several times.
    if (h->type == RTM_NEWNEIGHTBL && n && same((const char *)(n + 1), "arp_cache")) named++;
    if (find_attr(h, sizeof(ndtmsg), NDTA_PARMS)) with_parms++;
  }), 0);
  TAP_EXPECT_GE(named, 2);  // the table, then lo's set
  TAP_EXPECT_EQ(with_parms, named);
  // lo's set: 3 packets, then read back through the settings file.
  request set(RTM_SETNEIGHTBL, NLM_F_ACK, 2, &t, sizeof(t));
  // Length 10 is the nine characters and the terminator.
  set.attr(NDTA_NAME, "arp_cache", 10);
  // A nested attribute laid out by hand. Each inner one is 8 bytes, a 4-byte header and a 4-byte
  // value, so the outer length is 4 + 8 + 8 = 20, the size of the whole struct, and no padding is
  // needed. The index selects lo's set within the table.
  struct {
    nlattr nest, ifindex;
    uint32_t index;
    nlattr qlen;
    uint32_t packets;
  } parms = {{4 + 8 + 8, NDTA_PARMS}, {8, NDTPA_IFINDEX}, LO, {8, NDTPA_QUEUE_LEN}, 3};
  // Appended as raw bytes because the struct already begins with its own attribute header.
  set.put(&parms, sizeof(parms));
  send(fd, set);
  TAP_EXPECT_EQ(answer(fd, 2), 0);
  char text[32] = {};
  int f = (int)sys::open("/proc/sys/net/ipv4/neigh/lo/unres_qlen_bytes", O_RDONLY);
  TAP_EXPECT_GT(sys::read(f, text, sizeof(text) - 1), 0);
  sys::close(f);
  // Three packets at 1962 bytes each make 5886, the same unit that settings_files sees for one
  // packet.
  TAP_EXPECT_TRUE(same(text, "5886\n"));
  // An unknown table.
  request other(RTM_SETNEIGHTBL, NLM_F_ACK, 3, &t, sizeof(t));
  other.attr(NDTA_NAME, "ndisc_cachex", 13);
  send(fd, other);
  TAP_EXPECT_EQ(answer(fd, 3), -2);
  sys::close(fd);
}

// Returns the bytes written or the negative error of the open or write, so callers can check
// success and refusal with one number.
long write_text(const char *path, const char *text) {
  int fd = (int)sys::open(path, O_WRONLY);
  if (fd < 0) return fd;
  long n = sys::write(fd, text, sys::strlen(text));
  sys::close(fd);
  return n;
}
bool reads(const char *path, const char *want) {
  // Zeroed and read one byte short, so the text is terminated whatever its length. If the read
  // fails it stays empty and matches no non-empty value.
  char text[32] = {};
  int fd = (int)sys::open(path, O_RDONLY);
  if (fd < 0) return false;
  sys::read(fd, text, sizeof(text) - 1);
  sys::close(fd);
  return same(text, want);
}

// The settings files: units, ranges, and explicit values the "default" set no longer reaches.
void settings_files() {
  // The rows run in order and build on each other: the second is refused and must still find the 1
  // written by the first, and the later "default" rows depend on what was or was not written to
  // eth0 before. Moving a row can change what the following ones read.
  const struct {
    const char *file, *write;
    // The number of characters accepted, such as 5 for "12340", or -22 for a refused value.
    long want;
    // The second file often shows the value in another unit. 12340 ms reads as 12 whole seconds,
    // and a retrans_time of 250 reads as 2500 ms. 1094538 packets * 1962 = 2147483556 bytes still
    // fits a signed 32-bit integer; one packet more would not, so it is refused.
    const char *file2, *reads;
  } rows[] = {
      {"lo/unres_qlen", "1", 1, "lo/unres_qlen_bytes", "1962\n"},
      {"lo/unres_qlen", "1094539", -22, "lo/unres_qlen", "1\n"},
      {"lo/unres_qlen", "1094538", 7, "lo/unres_qlen_bytes", "2147483556\n"},
      {"lo/base_reachable_time_ms", "12340", 5, "lo/base_reachable_time", "12\n"},
      {"lo/retrans_time", "250", 3, "lo/retrans_time_ms", "2500\n"},
      {"lo/mcast_solicit", "-1", -22, "lo/mcast_solicit", "3\n"},
      {"default/mcast_solicit", "9", 1, "lo/mcast_solicit", "3\n"},   // lo's values are its own
      {"default/gc_thresh1", "-5", -22, "default/gc_thresh1", "128\n"},
      {"default/gc_interval", "45", 2, "default/gc_interval", "45\n"},
      {"default/app_solicit", "2", 1, "eth0/app_solicit", "2\n"},     // never set on eth0: it follows
      {"eth0/ucast_solicit", "5", 1, "eth0/ucast_solicit", "5\n"},
      {"default/ucast_solicit", "8", 1, "eth0/ucast_solicit", "5\n"}, // set on eth0: it stays
      {"eth0/mcast_resolicit", "-1", -22, "eth0/mcast_resolicit", "0\n"},
      {"default/mcast_resolicit", "4", 1, "eth0/mcast_resolicit", "0\n"}, // a refused write still marks it
  };
  char path[96];
  for (auto &r : rows) {
    const char *base = "/proc/sys/net/ipv4/neigh/";
    size_t bl = sys::strlen(base), fl = sys::strlen(r.file);
    // Joins directory and name; running up to and including bl + fl copies the terminator as well.
    // The 96-byte path must be enlarged if longer names are added.
    for (size_t i = 0; i <= bl + fl; i++) path[i] = i < bl ? base[i] : r.file[i - bl];
    TAP_EXPECT_EQ(write_text(path, r.write), r.want);
    fl = sys::strlen(r.file2);
    // Overwrites the path with the file to read back. The copied terminator ends a name that is
    // shorter than the first one.
    for (size_t i = 0; i <= bl + fl; i++) path[i] = i < bl ? base[i] : r.file2[i - bl];
    if (!reads(path, r.reads)) {
      sys::print("# unexpected value in ");
      sys::print(path);
      sys::print("\n");
      TAP_EXPECT_TRUE(false);
    }
  }
  // The device directory has no table-wide entries.
  TAP_EXPECT_TRUE(sys::open("/proc/sys/net/ipv4/neigh/lo/gc_thresh1", O_RDONLY) < 0);
}

// entry_life deletes ADDR again, so the -2 rows of refusal_texts hold whichever of the two runs
// first.
const tap::test_case cases[] = {
    {"refusal_texts", refusal_texts},
    {"entry_life", entry_life},
    {"dump_resumes", dump_resumes},
    {"proxy_entry", proxy_entry},
    {"table_messages", table_messages},
    {"settings_files", settings_files},
};

}  // namespace

// The mounts come before the run because the cases open files below /proc/sys, and sysfs is needed
// for the index of eth0.
extern "C" int main(int argc, char **argv) {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  if (sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0)) sys::print("proc mount failed\n");
  sys::mount_fresh("sysfs", "/sys", 0555);
  char index[16] = {};
  int f = (int)sys::open("/sys/class/net/eth0/ifindex", O_RDONLY);
  // Converts the leading digit of the text, so "2\n" gives 2. If the file is missing or empty, the
  // preset index is kept.
  if (f >= 0 && sys::read(f, index, sizeof(index) - 1) > 0) ETH = index[0] - '0';
  sys::close(f);
  tap::run("neigh_netlink", cases, sizeof(cases) / sizeof(cases[0]));
}
