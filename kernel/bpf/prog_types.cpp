// The program-type table: for each loadable type, what the verifier is told
// and the type's operations.  An empty entry is a type that cannot be loaded.
#include "nolvo/bpf_helpers.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/bpf_verifier.h"

namespace {

const struct helper_proto *socket_filter_func_proto(s32 id, const struct bpf_prog *) {
  return bpf_generic_helper_proto(id);
}

// Smallest form: socket filters see no packet fields and call only the generic helpers until the networking program types fill their entries.
const struct bpf_verifier_ops socket_filter_verifier_ops = {socket_filter_func_proto, nullptr, nullptr, nullptr,
                                                           nullptr};
const struct bpf_prog_ops socket_filter_prog_ops = {nullptr};
const struct bpf_prog_type socket_filter_type = {&socket_filter_verifier_ops, &socket_filter_prog_ops};

}  // namespace

// Types 3, 4, 6, 8, 10-12, 14, 19 and 22 (packet programs) come with the
// networking program types; 9, 13, 15, 16, 18, 21, 23, 25, 27, 28 and 30
// with the socket, control-group and extension contexts.
const struct bpf_prog_type *const bpf_prog_types[PROG_TYPE_MAX + 1] = {
    nullptr,              // 0
    &socket_filter_type,  // 1: socket filter
    nullptr,              // 2
    nullptr,              // 3: traffic-control classifier
    nullptr,              // 4: traffic-control action
    nullptr,              // 5
    nullptr,              // 6: XDP
    nullptr,              // 7
    nullptr,              // 8: control-group packet
    nullptr,              // 9: control-group socket
    nullptr,              // 10: lightweight tunnel input
    nullptr,              // 11: lightweight tunnel output
    nullptr,              // 12: lightweight tunnel transmit
    nullptr,              // 13: socket operations
    nullptr,              // 14: stream parser and verdict
    nullptr,              // 15: control-group device
    nullptr,              // 16: socket message
    nullptr,              // 17
    nullptr,              // 18: socket-address hooks
    nullptr,              // 19: segment-routing local behaviour
    nullptr,              // 20
    nullptr,              // 21: port-reuse selection
    nullptr,              // 22: flow dissector
    nullptr,              // 23: control-group setting
    nullptr,              // 24
    nullptr,              // 25: control-group socket option
    nullptr,              // 26
    nullptr,              // 27: kernel operation tables
    nullptr,              // 28: extension
    nullptr,              // 29
    nullptr,              // 30: socket lookup
};
