// The struct-ops map kind: its creation checks in order (the record's
// shape, then the capability, then the missing kernel type information),
// and the descriptor of TCP congestion control that never becomes usable
// without that information.
#include "nolvo/bpf_struct_ops.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

// Table rows send map creation requests with one field or the credentials wrong at a time; the
// last row has nothing wrong and still ends in -ENOTSUPP, so no row expects a descriptor that
// would need closing. The second case passes null to type registration and checks that the TCP
// descriptor, though it has its callbacks, gets no type and cannot be found by id.
void creation_refusals(struct ktest *t) {
  struct case_row {
    const char *what;
    u32 key_size, max_entries, flags, kernel_value_type_id;
    bool privileged;
    long want;
  };
  static const case_row rows[] = {
      {"8-byte key", 8, 1, 0, 7, true, -EINVAL},
      {"two entries", 4, 2, 0, 7, true, -EINVAL},
      {"a map flag", 4, 1, 0x1, 7, true, -EINVAL},
      {"no kernel value type", 4, 1, 0, 0, true, -EINVAL},
      {"no capability", 4, 1, 0, 7, false, -EPERM},
      {"no kernel type information", 4, 1, 0, 7, true, -ENOTSUPP},
  };
  for (const auto &r : rows) {
    union bpf_call_attr attr = {};
    attr.create.map_type = MAP_STRUCT_OPS;
    attr.create.key_size = r.key_size;
    attr.create.value_size = 64;
    attr.create.max_entries = r.max_entries;
    attr.create.map_flags = r.flags;
    attr.create.kernel_value_type_id = r.kernel_value_type_id;
    const struct cred *saved = nullptr;
    struct cred *none = nullptr;
    if (!r.privileged) {
      // Clears all four capability sets on a private copy of the credentials, so the shape of the
      // request stays valid and -EPERM can only come from the capability check.
      none = prepare_creds();
      KT_ASSERT_TRUE(t, none != nullptr);
      none->caps_effective = none->caps_permitted = none->caps_inheritable = none->caps_ambient = 0;
      saved = override_creds(none);
    }
    long got = bpf_cmd_map_create(&attr, nullptr);
    if (!r.privileged) {
      // The old credentials go back before the reference to the copy is dropped, and before a
      // mismatch is reported.
      revert_creds(saved);
      cred_put(none);
    }
    if (got != r.want) KT_FAIL(t, "%s: %ld, want %ld", r.what, got, r.want);
  }
}

void tcp_descriptor_unusable(struct ktest *t) {
  KT_EXPECT_STREQ(t, bpf_tcp_congestion_ops.name, "tcp_congestion_ops");
  KT_EXPECT_TRUE(t, bpf_tcp_congestion_ops.reg && bpf_tcp_congestion_ops.unreg && bpf_tcp_congestion_ops.init &&
                        bpf_tcp_congestion_ops.init_member && bpf_tcp_congestion_ops.check_member);
  bpf_struct_ops_register_types(nullptr);  // no kernel type information: nothing registers
  KT_EXPECT_EQ(t, bpf_tcp_congestion_ops.type_id, 0u);
  KT_EXPECT_TRUE(t, bpf_tcp_congestion_ops.type == nullptr);
  // An unregistered descriptor carries type id 0, so a lookup of 0 must not match it by that
  // field.
  KT_EXPECT_TRUE(t, bpf_struct_ops_by_type_id(0) == nullptr);
  KT_EXPECT_TRUE(t, bpf_struct_ops_by_type_id(1) == nullptr);
}

const struct ktest_case cases[] = {
    KTEST_CASE(creation_refusals),
    KTEST_CASE(tcp_descriptor_unusable),
};

}  // namespace

KTEST_SUITE(bpf_struct_ops, cases);
