// The ring, channel, coalescing, pause, energy-efficient Ethernet,
// timestamping-information, cable-test and tunnel-information messages of
// the ethtool family.
#include "netlink.h"
#include "nolvo/errno.h"

// Smallest form: these messages answer -EOPNOTSUPP (gets, sets, dumps and notifications alike) until their handlers come.

namespace {

// Answers a block of ethtool requests with -EOPNOTSUPP. One constexpr builder makes the six get
// tables, which differ just in their request and reply command numbers and share the same three
// hooks. Gets fail in the prepare hook, while sets, cable-test actions and tunnel requests fail in
// their own entry points. Nothing here reads a device, takes a lock or keeps state, so the
// functions can run in any order.
int pending_prepare(const struct ethnl_req_info *, struct ethnl_reply_data *, struct genl_request_info *) {
  return -EOPNOTSUPP;
}
// The size and fill hooks report an empty, successful result because the refusal comes from
// pending_prepare, which gathers no data they could measure or write.
int pending_size(const struct ethnl_req_info *, const struct ethnl_reply_data *) { return 0; }
int pending_fill(struct skbuff *, const struct ethnl_req_info *, const struct ethnl_reply_data *) { return 0; }

// Builds a whole operations table from two command numbers. The header attribute is fixed at 1, so
// the builder suits just those messages whose header has that number. The base request and reply
// structures suffice because no hook stores anything of its own.
constexpr struct ethnl_request_ops pending_ops(u8 request, u8 reply) {
  return {.request_cmd = request,
          .reply_cmd = reply,
          .hdr_attr = 1,
          .req_info_size = sizeof(struct ethnl_req_info),
          .reply_data_size = sizeof(struct ethnl_reply_data),
          .allow_nodev_do = 0,
          .parse_request = nullptr,
          .prepare_data = pending_prepare,
          .reply_size = pending_size,
          .fill_reply = pending_fill,
          .cleanup_data = nullptr};
}

// Fills slot 0 with an empty entry and slot 1 with the nested header policy, matching hdr_attr = 1
// above. Aggregate initialisation leaves the remaining slots zeroed, whatever the array's length.
#define HEADER_ONLY {{}, ethnl_header_nest(ethnl_header_policy)}

} // namespace

const struct ethnl_request_ops ethnl_rings_request_ops = pending_ops(ETHTOOL_MSG_RINGS_GET, ETHTOOL_MSG_RINGS_GET_REPLY);
const struct ethnl_request_ops ethnl_channels_request_ops =
    pending_ops(ETHTOOL_MSG_CHANNELS_GET, ETHTOOL_MSG_CHANNELS_GET_REPLY);
const struct ethnl_request_ops ethnl_coalesce_request_ops =
    pending_ops(ETHTOOL_MSG_COALESCE_GET, ETHTOOL_MSG_COALESCE_GET_REPLY);
const struct ethnl_request_ops ethnl_pause_request_ops = pending_ops(ETHTOOL_MSG_PAUSE_GET, ETHTOOL_MSG_PAUSE_GET_REPLY);
const struct ethnl_request_ops ethnl_eee_request_ops = pending_ops(ETHTOOL_MSG_EEE_GET, ETHTOOL_MSG_EEE_GET_REPLY);
const struct ethnl_request_ops ethnl_tsinfo_request_ops =
    pending_ops(ETHTOOL_MSG_TSINFO_GET, ETHTOOL_MSG_TSINFO_GET_REPLY);

const struct nla_policy ethnl_rings_set_policy[ETHTOOL_A_RINGS_MAX + 1] = HEADER_ONLY;
const struct nla_policy ethnl_channels_set_policy[ETHTOOL_A_CHANNELS_MAX + 1] = HEADER_ONLY;
const struct nla_policy ethnl_coalesce_set_policy[ETHTOOL_A_COALESCE_MAX + 1] = HEADER_ONLY;
const struct nla_policy ethnl_pause_set_policy[ETHTOOL_A_PAUSE_MAX + 1] = HEADER_ONLY;
const struct nla_policy ethnl_eee_set_policy[ETHTOOL_A_EEE_MAX + 1] = HEADER_ONLY;
const struct nla_policy ethnl_cable_test_act_policy[ETHTOOL_A_CABLE_TEST_MAX + 1] = HEADER_ONLY;
const struct nla_policy ethnl_cable_test_tdr_act_policy[ETHTOOL_A_CABLE_TEST_TDR_MAX + 1] = HEADER_ONLY;
const struct nla_policy ethnl_tunnel_info_get_policy[ETHTOOL_A_TUNNEL_INFO_MAX + 1] = HEADER_ONLY;

// The set and action handlers return before looking at the request, so no device reference or lock
// has to be undone.
int ethnl_set_rings(struct skbuff *, struct genl_request_info *) { return -EOPNOTSUPP; }
int ethnl_set_channels(struct skbuff *, struct genl_request_info *) { return -EOPNOTSUPP; }
int ethnl_set_coalesce(struct skbuff *, struct genl_request_info *) { return -EOPNOTSUPP; }
int ethnl_set_pause(struct skbuff *, struct genl_request_info *) { return -EOPNOTSUPP; }
int ethnl_set_eee(struct skbuff *, struct genl_request_info *) { return -EOPNOTSUPP; }
int ethnl_act_cable_test(struct skbuff *, struct genl_request_info *) { return -EOPNOTSUPP; }
int ethnl_act_cable_test_tdr(struct skbuff *, struct genl_request_info *) { return -EOPNOTSUPP; }
int ethnl_tunnel_info_doit(struct skbuff *, struct genl_request_info *) { return -EOPNOTSUPP; }
// The dump already fails at its start step, and the dump step gives the same error.
int ethnl_tunnel_info_start(struct netlink_dump_cb *) { return -EOPNOTSUPP; }
int ethnl_tunnel_info_dumpit(struct skbuff *, struct netlink_dump_cb *) { return -EOPNOTSUPP; }
