// Reply options built from received option records: a record that does not
// describe its packet's header (its option area, an option's offset or
// length, or a reply beyond 40 bytes) is refused and nothing is written
// past the reply's 40 bytes.
#include "ipv4_fixture.h"
#include "nolvo/ktest.h"

namespace {

using ipv4_test::ip;

void t_refused_records(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  // A header with a record route (two slots, one filled) and a timestamp, 24 option bytes.
  const u8 options[24] = {7, 11, 8, 10, 1, 1, 1, 0, 0, 0, 0, 0, 68, 12, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const struct {
    const char *name;
    unsigned int header_options;  // option bytes the packet's header holds
    struct ip_option_info rec;
    int err;
    u8 reply_len;
  } cases[] = {
      {"a sound record", 24, {0, 0, 24, 0, 20, 32, IPOPT_RR_NEED_ADDR | IPOPT_TS_NEED_TIME, 0, 0, 0}, 0, 24},
      {"more than 40 bytes", 24, {0, 0, 44, 0, 20, 0, 0, 0, 0, 0}, -EINVAL, 0},
      {"a header without options", 0, {0, 0, 16, 0, 20, 0, 0, 0, 0, 0}, -EINVAL, 0},
      {"an option inside the fixed header", 24, {0, 0, 24, 0, 4, 0, 0, 0, 0, 0}, -EINVAL, 0},
      {"an option past the area", 24, {0, 0, 24, 0, 0, 0, 0, 0, 200, 0}, -EINVAL, 0},
      {"an option longer than the area", 12, {0, 0, 8, 0, 20, 0, 0, 0, 0, 0}, -EINVAL, 0},
      // The same 12-byte option named four times would make a 48-byte reply.
      {"overlapping options", 24, {0, 0, 24, 20, 20, 32, 0, 0, 32, 0}, -EINVAL, 0},
  };
  for (const auto &c : cases) {
    struct skbuff *skb =
        ipv4_test::ipv4_packet(dev, {ip(10, 1, 1, 2), ip(10, 1, 1, 1)}, options, c.header_options);
    KT_ASSERT_TRUE(t, skb != nullptr);
    // Room for 40 option bytes and a guard behind them.
    u8 rbuf[sizeof(struct ip_option_info) + 40 + 8];
    memset(rbuf, 0xA5, sizeof(rbuf));
    auto *reply = (struct ip_option_info *)rbuf;
    int err = ip_options_reply(&init_net, reply, skb, &c.rec);
    if (err != c.err) KT_FAIL(t, "%s: %d", c.name, err);
    if (!err && reply->opt_len != c.reply_len) KT_FAIL(t, "%s: %u option bytes", c.name, reply->opt_len);
    for (unsigned int i = sizeof(rbuf) - 8; i < sizeof(rbuf); i++)
      if (rbuf[i] != 0xA5) KT_FAIL(t, "%s: wrote past the reply", c.name);
    kfree_skb(skb);
  }
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_refused_records),
};

} // namespace

KTEST_SUITE(ip_options_reply, cases);
