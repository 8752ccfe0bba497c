// The program-type table: for each loadable type, what the verifier is told
// and the type's operations.  An empty entry is a type that cannot be loaded.
#include "nolvo/bpf_cgroup.h"
#include "nolvo/bpf_helpers.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/bpf_verifier.h"
#include "net/bpf_net.h"
#include "net/bpf_sock_ctx.h"

namespace {

// Types without a test run.
const struct bpf_prog_ops no_test_run_ops = {nullptr};
const struct bpf_prog_type socket_filter_type = {&sk_filter_verifier_ops, &packet_test_run_ops};
const struct bpf_prog_type tc_type = {&tc_cls_act_verifier_ops, &packet_test_run_ops};
const struct bpf_prog_type xdp_type = {&xdp_verifier_ops, &xdp_test_run_ops};
const struct bpf_prog_type cg_skb_type = {&cg_skb_verifier_ops, &packet_test_run_ops};
const struct bpf_prog_type lwt_in_type = {&lwt_in_verifier_ops, &packet_test_run_ops};
const struct bpf_prog_type lwt_out_type = {&lwt_out_verifier_ops, &packet_test_run_ops};
const struct bpf_prog_type lwt_xmit_type = {&lwt_xmit_verifier_ops, &packet_test_run_ops};
const struct bpf_prog_type sk_skb_type = {&sk_skb_verifier_ops, &no_test_run_ops};
const struct bpf_prog_type lwt_seg6local_type = {&lwt_seg6local_verifier_ops, &packet_test_run_ops};
const struct bpf_prog_type flow_dissector_type = {&flow_dissector_verifier_ops, &flow_dissector_test_run_ops};
const struct bpf_prog_type cg_sock_type = {&cg_sock_verifier_ops, &no_test_run_ops};
const struct bpf_prog_type sock_ops_type = {&sock_ops_verifier_ops, &no_test_run_ops};
const struct bpf_prog_type sk_msg_type = {&sk_msg_verifier_ops, &no_test_run_ops};
const struct bpf_prog_type cg_sock_addr_type = {&cg_sock_addr_verifier_ops, &no_test_run_ops};
const struct bpf_prog_type sk_reuseport_type = {&sk_reuseport_verifier_ops, &no_test_run_ops};
const struct bpf_prog_type sk_lookup_type = {&sk_lookup_verifier_ops, &sk_lookup_test_run_ops};
// Operations-table programs are refused by the attach-target check before anything else is asked;
// an extension verifies with its target's operations.
const struct bpf_verifier_ops target_checked_verifier_ops = {};
const struct bpf_prog_type struct_ops_type = {&target_checked_verifier_ops, &no_test_run_ops};
const struct bpf_prog_type extension_type = {&target_checked_verifier_ops, &no_test_run_ops};

}  // namespace

const struct bpf_prog_type *const bpf_prog_types[PROG_TYPE_MAX + 1] = {
    nullptr,              // 0
    &socket_filter_type,  // 1: socket filter
    nullptr,              // 2
    &tc_type,             // 3: traffic-control classifier
    &tc_type,             // 4: traffic-control action
    nullptr,              // 5
    &xdp_type,            // 6: XDP
    nullptr,              // 7
    &cg_skb_type,         // 8: control-group packet
    &cg_sock_type,        // 9: control-group socket
    &lwt_in_type,         // 10: lightweight tunnel input
    &lwt_out_type,        // 11: lightweight tunnel output
    &lwt_xmit_type,       // 12: lightweight tunnel transmit
    &sock_ops_type,       // 13: socket operations
    &sk_skb_type,         // 14: stream parser and verdict
    &cg_dev_prog_type,    // 15: control-group device
    &sk_msg_type,         // 16: socket message
    nullptr,              // 17
    &cg_sock_addr_type,   // 18: socket-address hooks
    &lwt_seg6local_type,  // 19: segment-routing local behaviour
    nullptr,              // 20
    &sk_reuseport_type,   // 21: port-reuse selection
    &flow_dissector_type, // 22: flow dissector
    &cg_sysctl_prog_type, // 23: control-group setting
    nullptr,              // 24
    &cg_sockopt_prog_type, // 25: control-group socket option
    nullptr,              // 26
    &struct_ops_type,     // 27: kernel operation tables
    &extension_type,      // 28: extension
    nullptr,              // 29
    &sk_lookup_type,      // 30: socket lookup
};
