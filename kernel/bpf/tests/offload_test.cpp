// Device offload through the bpf() commands with the "offl%d" test driver:
// a bound program is verified through the driver's callbacks and reports
// its device, a bound map is operated by the driver, the load and creation
// refusals, the program/map device rule, and what unregistering a device
// does to bound objects (moved to a sibling device, or orphaned: -ENODEV).
#include "offload_fixture.h"

#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/filter.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/task_work.h"
#include "nolvo/workqueue.h"

using namespace offload_test;

namespace {

constexpr unsigned long WIN = 0x41800000UL;
constexpr unsigned int WIN_PAGES = 3;
// Window layout: instructions, key, value, next key, attributes, info record, log.
constexpr unsigned long INSNS = 0, KEY = 512, VALUE = 640, NEXT = 768, ATTR = 1024, INFO = 1536, LOG = 4096;
constexpr u32 LOG_BYTES = 4096;

constexpr u32 XDP = 6, CLS = 3, SOCKET_FILTER = 1;

// Runs the deferred closes and frees: file releases, RCU callbacks, then work items.
void settle() {
  task_work_run_all();
  flush_delayed_fput();
  rcu_barrier();
  flush_workqueue(system_wq);
}
void close_fd(int fd) {
  if (fd >= 0) __close_fd(current_task->files, (unsigned int)fd);
  settle();
}

constexpr struct bpf_insn I(u8 code, u8 dst = 0, u8 src = 0, s16 off = 0, s32 imm = 0) {
  struct bpf_insn i = {};
  i.code = code;
  i.dst_reg = dst & 0xf;
  i.src_reg = src & 0xf;
  i.off = off;
  i.imm = imm;
  return i;
}
constexpr u8 MOV_K = 0xb7, JEQ_K = 0x15, EXIT = 0x95, LDDW = 0x18;

// r0 = 2; if r0 == 2 goto +1; r0 = 1; exit: the fall-through is dead, so
// the rewrites hard-wire the branch and cut two instructions.
constexpr struct bpf_insn dead_branch[] = {I(MOV_K, 0, 0, 0, 2), I(JEQ_K, 0, 0, 1, 2), I(MOV_K, 0, 0, 0, 1), I(EXIT)};

// Loads a program from the window: its descriptor or the error.
int load(ktest_user_window &win, u32 type, u32 ifindex, const struct bpf_insn *insns, u32 n, u32 flags = 0,
         bool log = false) {
  memcpy(&win.obj<u8>(INSNS), insns, n * sizeof(*insns));
  union bpf_call_attr attr = {};
  bpf_attr_prog_load &a = *(bpf_attr_prog_load *)attr.raw;
  a.prog_type = type;
  a.insn_cnt = n;
  a.insns = win.user(INSNS);
  a.prog_flags = flags;
  a.prog_ifindex = ifindex;
  if (log) {
    memset(&win.obj<u8>(LOG), 0, LOG_BYTES);
    a.log_level = 1;
    a.log_size = LOG_BYTES;
    a.log_buf = win.user(LOG);
  }
  return (int)bpf_cmd_prog_load(&attr, (void __user *)win.user(ATTR));
}

// A program that only loads the map behind fd and returns 2.
int load_with_map(ktest_user_window &win, u32 ifindex, int map_fd) {
  const struct bpf_insn insns[] = {I(LDDW, 1, 1, 0, map_fd), I(0), I(MOV_K, 0, 0, 0, 2), I(EXIT)};
  return load(win, XDP, ifindex, insns, 4, 0, true);
}

bool log_has(ktest_user_window &win, const char *text) { return strstr(&win.obj<char>(LOG), text) != nullptr; }

int create_map(u32 type, u32 ifindex, u32 key_size = 4, u32 value_size = 8, u32 max_entries = 4) {
  union bpf_call_attr attr = {};
  attr.create.map_type = type;
  attr.create.key_size = key_size;
  attr.create.value_size = value_size;
  attr.create.max_entries = max_entries;
  attr.create.ifindex = ifindex;
  return (int)bpf_cmd_map_create(&attr, nullptr);
}

union bpf_call_attr elem_attr(ktest_user_window &win, int fd, u64 flags = 0) {
  union bpf_call_attr attr = {};
  attr.elem.map_fd = (u32)fd;
  attr.elem.key = win.user(KEY);
  attr.elem.value = win.user(VALUE);
  attr.elem.flags = flags;
  return attr;
}
long update(ktest_user_window &win, int fd, u32 key, u64 value, u64 flags = 0) {
  win.obj<u32>(KEY) = key;
  win.obj<u64>(VALUE) = value;
  union bpf_call_attr attr = elem_attr(win, fd, flags);
  return bpf_cmd_map_update(&attr, nullptr);
}
long lookup(ktest_user_window &win, int fd, u32 key) {
  win.obj<u32>(KEY) = key;
  win.obj<u64>(VALUE) = 0;
  union bpf_call_attr attr = elem_attr(win, fd);
  return bpf_cmd_map_lookup(&attr, nullptr);
}
long remove(ktest_user_window &win, int fd, u32 key) {
  win.obj<u32>(KEY) = key;
  union bpf_call_attr attr = elem_attr(win, fd);
  return bpf_cmd_map_delete(&attr, nullptr);
}
long next_key(ktest_user_window &win, int fd, bool first, u32 key) {
  win.obj<u32>(KEY) = key;
  union bpf_call_attr attr = elem_attr(win, fd);
  if (first) attr.elem.key = 0;
  attr.elem.value = win.user(NEXT);
  return bpf_cmd_map_next_key(&attr, nullptr);
}

// The information record behind fd (program: 208 bytes, map: 80 bytes) in the window.
long info(ktest_user_window &win, int fd, u32 len) {
  memset(&win.obj<u8>(INFO), 0, 256);
  union bpf_call_attr attr = {};
  attr.words[0] = (u32)fd;
  attr.words[1] = len;
  attr.words[2] = (u32)win.user(INFO);
  memcpy(&win.obj<u8>(ATTR), &attr, 16);
  return bpf_cmd_obj_info(&attr, (void __user *)win.user(ATTR));
}
constexpr unsigned long PROG_IFINDEX = INFO + 80, PROG_NETNS_INO = INFO + 96, PROG_JITED_LEN = INFO + 16;
constexpr unsigned long PROG_JITED_INSNS = INFO + 24;
constexpr unsigned long MAP_IFINDEX = INFO + 40, MAP_NETNS_INO = INFO + 56;

struct bpf_prog *prog_of(int fd) {
  struct bpf_prog *prog = bpf_prog_by_fd(fd);
  return IS_ERR(prog) ? nullptr : prog;
}

// An offload device with one netdev bound to it, both destroyed at the end of the scope.
struct offl_rig {
  struct bpf_offload_dev *offdev = offdev_create();
  struct net_device *dev = IS_ERR(offdev) ? nullptr : offl_create(offdev);
  offl_rig() = default;
  offl_rig(const offl_rig &) = delete;
  offl_rig &operator=(const offl_rig &) = delete;
  ~offl_rig() {
    if (dev) offl_destroy(dev);
    if (!IS_ERR(offdev)) offdev_destroy(offdev);
  }
};

// ---- cases ----

void prog_verified_through_callbacks(struct ktest *t) {
  ktest_user_window win(t, WIN, WIN_PAGES);
  KT_ASSERT_TRUE(t, (bool)win);
  offl_rig rig;
  KT_ASSERT_TRUE(t, !IS_ERR(rig.offdev));
  struct net_device *dev = rig.dev;
  KT_ASSERT_TRUE(t, dev != nullptr);

  calls = {};
  int fd = load(win, XDP, (u32)dev->ifindex, dead_branch, 4, 0, true);
  if (fd < 0) ktest_note("log: %s", &win.obj<char>(LOG));
  KT_ASSERT_GE(t, fd, 0);
  KT_EXPECT_EQ(t, calls.prepare, 1u);
  // One hook per simulated instruction: 0, 1 and (the branch being taken) 3.
  KT_EXPECT_EQ(t, calls.insn_hook, 3u);
  KT_EXPECT_EQ(t, last_insn_idx, 3);
  KT_EXPECT_EQ(t, last_prev_idx, 1);
  KT_EXPECT_EQ(t, calls.finalize, 1u);
  KT_EXPECT_EQ(t, calls.replace_insn, 1u);   // the hard-wired branch
  KT_EXPECT_EQ(t, calls.remove_insns, 2u);   // the dead move, then the jump to the next instruction
  KT_EXPECT_EQ(t, calls.translate, 1u);
  KT_EXPECT_EQ(t, calls.destroy, 0u);

  struct bpf_prog *prog = prog_of(fd);
  KT_ASSERT_TRUE(t, prog != nullptr);
  KT_EXPECT_EQ(t, prog->len, 2u);
  KT_EXPECT_FALSE(t, (bool)prog->jited);
  KT_EXPECT_TRUE(t, bpf_offload_dev_match(prog, dev));
  bpf_prog_put(prog);

  // The record names the device and its namespace and hands out the device code.
  win.obj<u32>(INFO + 16) = 64;
  KT_EXPECT_EQ(t, info(win, fd, 208), 0);
  KT_EXPECT_EQ(t, win.obj<u32>(PROG_IFINDEX), (u32)dev->ifindex);
  KT_EXPECT_NE(t, win.obj<u64>(PROG_NETNS_INO), 0ull);
  KT_EXPECT_EQ(t, win.obj<u32>(PROG_JITED_LEN), 16u);
  memset(&win.obj<u8>(2048), 0, 64);
  union bpf_call_attr attr = {};
  attr.words[0] = (u32)fd;
  attr.words[1] = 208;
  attr.words[2] = (u32)win.user(INFO);
  memset(&win.obj<u8>(INFO), 0, 208);
  win.obj<u32>(PROG_JITED_LEN) = 8;
  win.obj<u64>(PROG_JITED_INSNS) = win.user(2048);
  KT_EXPECT_EQ(t, bpf_cmd_obj_info(&attr, (void __user *)win.user(ATTR)), 0);
  KT_EXPECT_EQ(t, win.obj<u32>(PROG_JITED_LEN), 16u);
  KT_EXPECT_EQ(t, win.obj<u8>(2048), MOV_K);    // only the 8 bytes asked for are copied
  KT_EXPECT_EQ(t, win.obj<u8>(2048 + 8), 0u);

  // The host never runs it: there is no test run for a device's program.
  union bpf_call_attr run = {};
  run.words[0] = (u32)fd;
  KT_EXPECT_EQ(t, bpf_cmd_prog_test_run(&run, nullptr), -ENOTSUPP);

  close_fd(fd);
  KT_EXPECT_EQ(t, calls.destroy, 1u);
}

// The driver's refusals: a failed preparation fails the load (and the
// program is not destroyed on the device), a refused rewrite stops the
// rewrites the driver is told of; a device registers once.
void driver_refusals(struct ktest *t) {
  ktest_user_window win(t, WIN, WIN_PAGES);
  KT_ASSERT_TRUE(t, (bool)win);
  offl_rig rig;
  KT_ASSERT_TRUE(t, !IS_ERR(rig.offdev));
  struct net_device *dev = rig.dev;
  KT_ASSERT_TRUE(t, dev != nullptr);

  calls = {};
  prepare_result = -EBUSY;
  KT_EXPECT_EQ(t, load(win, XDP, (u32)dev->ifindex, dead_branch, 4), -EBUSY);
  prepare_result = 0;
  settle();
  KT_EXPECT_EQ(t, calls.prepare, 1u);
  KT_EXPECT_EQ(t, calls.insn_hook, 0u);
  KT_EXPECT_EQ(t, calls.destroy, 0u);

  calls = {};
  replace_result = -EOPNOTSUPP;
  int fd = load(win, XDP, (u32)dev->ifindex, dead_branch, 4);
  replace_result = 0;
  KT_EXPECT_GE(t, fd, 0);
  KT_EXPECT_EQ(t, calls.replace_insn, 1u);
  KT_EXPECT_EQ(t, calls.remove_insns, 0u);
  KT_EXPECT_EQ(t, calls.translate, 1u);
  close_fd(fd);
  KT_EXPECT_EQ(t, calls.destroy, 1u);

  KT_EXPECT_EQ(t, bpf_offload_dev_netdev_register(rig.offdev, dev), -EEXIST);
}

// Load refusals: the type and flags, the device's BPF support and registration.
void prog_load_refusals(struct ktest *t) {
  ktest_user_window win(t, WIN, WIN_PAGES);
  KT_ASSERT_TRUE(t, (bool)win);
  offl_rig rig;
  KT_ASSERT_TRUE(t, !IS_ERR(rig.offdev));
  struct net_device *dev = rig.dev;
  struct net_device *unregistered = offl_create(nullptr);
  KT_ASSERT_TRUE(t, dev && unregistered);
  const struct {
    u32 type, flags;
    int ifindex;
    int err;
  } cases[] = {
      {SOCKET_FILTER, 0, dev->ifindex, -EINVAL},
      {XDP, 1, dev->ifindex, -EINVAL},          // program flags are not offloaded
      {XDP, 0, 1, -EOPNOTSUPP},                 // the loopback device has no BPF control operation
      {XDP, 0, 0x7ffffff0, -EINVAL},            // no such device
      {XDP, 0, unregistered->ifindex, -EINVAL}, // BPF support, but not registered for offload
  };
  calls = {};
  for (const auto &c : cases) {
    int fd = load(win, c.type, (u32)c.ifindex, dead_branch, 4, c.flags);
    KT_EXPECT_EQ(t, fd, c.err);
    if (fd >= 0) close_fd(fd);
  }
  KT_EXPECT_EQ(t, calls.prepare, 0u);
  // A classifier may be offloaded too.
  int fd = load(win, CLS, (u32)dev->ifindex, dead_branch, 4);
  KT_EXPECT_GE(t, fd, 0);
  close_fd(fd);
  offl_destroy(unregistered);
}

void map_operated_by_driver(struct ktest *t) {
  ktest_user_window win(t, WIN, WIN_PAGES);
  KT_ASSERT_TRUE(t, (bool)win);
  offl_rig rig;
  KT_ASSERT_TRUE(t, !IS_ERR(rig.offdev));
  struct net_device *dev = rig.dev;
  struct net_device *unregistered = offl_create(nullptr);
  KT_ASSERT_TRUE(t, dev && unregistered);
  u32 ifindex = (u32)dev->ifindex;

  // Creation refusals.
  KT_EXPECT_EQ(t, create_map(MAP_PERCPU_HASH, ifindex), -EINVAL);
  KT_EXPECT_EQ(t, create_map(MAP_HASH, 1), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, create_map(MAP_HASH, (u32)unregistered->ifindex), -EINVAL);
  KT_EXPECT_EQ(t, create_map(MAP_HASH, 0x7ffffff0), -EINVAL);

  calls = {};
  int hash = create_map(MAP_HASH, ifindex);
  KT_ASSERT_GE(t, hash, 0);
  KT_EXPECT_EQ(t, calls.map_alloc, 1u);
  KT_EXPECT_EQ(t, update(win, hash, 7, 0x1122334455667788ull), 0);
  KT_EXPECT_EQ(t, update(win, hash, 7, 1, UPDATE_NOEXIST), -EEXIST);
  KT_EXPECT_EQ(t, update(win, hash, 9, 1, UPDATE_EXIST), -ENOENT);
  KT_EXPECT_EQ(t, calls.update, 3u);
  KT_EXPECT_EQ(t, update(win, hash, 7, 1, 3), -EINVAL);  // refused before the driver
  KT_EXPECT_EQ(t, calls.update, 3u);
  KT_EXPECT_EQ(t, lookup(win, hash, 7), 0);
  KT_EXPECT_EQ(t, win.obj<u64>(VALUE), 0x1122334455667788ull);
  KT_EXPECT_EQ(t, lookup(win, hash, 8), -ENOENT);
  KT_EXPECT_EQ(t, next_key(win, hash, true, 0), 0);
  KT_EXPECT_EQ(t, win.obj<u32>(NEXT), 7u);
  KT_EXPECT_EQ(t, next_key(win, hash, false, 7), -ENOENT);
  KT_EXPECT_EQ(t, remove(win, hash, 7), 0);
  KT_EXPECT_EQ(t, lookup(win, hash, 7), -ENOENT);
  KT_EXPECT_EQ(t, calls.lookup, 3u);
  KT_EXPECT_EQ(t, calls.next_key, 2u);
  KT_EXPECT_EQ(t, calls.delete_elem, 1u);
  KT_EXPECT_EQ(t, info(win, hash, 80), 0);
  KT_EXPECT_EQ(t, win.obj<u32>(MAP_IFINDEX), ifindex);
  KT_EXPECT_NE(t, win.obj<u64>(MAP_NETNS_INO), 0ull);

  // The array's slots all exist on the device.
  int array = create_map(MAP_ARRAY, ifindex);
  KT_ASSERT_GE(t, array, 0);
  KT_EXPECT_EQ(t, update(win, array, 1, 5, UPDATE_NOEXIST), -EEXIST);
  KT_EXPECT_EQ(t, update(win, array, 1, 5), 0);
  KT_EXPECT_EQ(t, lookup(win, array, 1), 0);
  KT_EXPECT_EQ(t, win.obj<u64>(VALUE), 5ull);

  close_fd(array);
  close_fd(hash);
  KT_EXPECT_EQ(t, calls.map_free, 2u);
  offl_destroy(unregistered);
}

// Which maps a program may use: by device, with a perf-event array on the host.
void prog_map_device_rule(struct ktest *t) {
  ktest_user_window win(t, WIN, WIN_PAGES);
  KT_ASSERT_TRUE(t, (bool)win);
  struct bpf_offload_dev *offdev = offdev_create(), *other_offdev = offdev_create();
  KT_ASSERT_TRUE(t, !IS_ERR(offdev) && !IS_ERR(other_offdev));
  struct net_device *dev = offl_create(offdev), *sibling = offl_create(offdev), *other = offl_create(other_offdev);
  KT_ASSERT_TRUE(t, dev && sibling && other);
  int dev_map = create_map(MAP_HASH, (u32)dev->ifindex);
  int host_map = create_map(MAP_HASH, 0);
  int perf_map = create_map(MAP_PERF_EVENT_ARRAY, 0, 4, 4);
  KT_ASSERT_TRUE(t, dev_map >= 0 && host_map >= 0 && perf_map >= 0);
  const struct {
    u32 ifindex;
    int map;
    bool ok;
  } cases[] = {
      {(u32)dev->ifindex, dev_map, true},
      {(u32)sibling->ifindex, dev_map, true},  // the same offload device
      {(u32)other->ifindex, dev_map, false},
      {0, dev_map, false},                     // a host program
      {(u32)dev->ifindex, host_map, false},
      {(u32)dev->ifindex, perf_map, true},
  };
  for (const auto &c : cases) {
    int fd = load_with_map(win, c.ifindex, c.map);
    if (c.ok) {
      KT_EXPECT_GE(t, fd, 0);
    } else {
      KT_EXPECT_EQ(t, fd, -EINVAL);
      KT_EXPECT_TRUE(t, log_has(win, "offload device mismatch between prog and map\n"));
    }
    if (fd >= 0) close_fd(fd);
  }
  close_fd(dev_map);
  close_fd(host_map);
  close_fd(perf_map);
  offl_destroy(other);
  offl_destroy(sibling);
  offl_destroy(dev);
  offdev_destroy(other_offdev);
  offdev_destroy(offdev);
}

// Unregistering a device moves its objects to a sibling of the same offload
// device; unregistering the last one orphans them.
void netdev_removal_moves_then_orphans(struct ktest *t) {
  ktest_user_window win(t, WIN, WIN_PAGES);
  KT_ASSERT_TRUE(t, (bool)win);
  struct bpf_offload_dev *offdev = offdev_create();
  KT_ASSERT_TRUE(t, !IS_ERR(offdev));
  struct net_device *first = offl_create(offdev), *second = offl_create(offdev);
  KT_ASSERT_TRUE(t, first && second);
  int second_ifindex = second->ifindex;
  calls = {};
  int prog_fd = load(win, XDP, (u32)first->ifindex, dead_branch, 4);
  int map_fd = create_map(MAP_HASH, (u32)first->ifindex);
  KT_ASSERT_TRUE(t, prog_fd >= 0 && map_fd >= 0);
  KT_EXPECT_EQ(t, update(win, map_fd, 3, 33), 0);
  struct bpf_prog *prog = prog_of(prog_fd);
  KT_ASSERT_TRUE(t, prog != nullptr);
  u32 prog_id = prog->aux->id;
  KT_EXPECT_TRUE(t, bpf_offload_dev_match(prog, second));

  offl_destroy(first);
  KT_EXPECT_EQ(t, calls.destroy, 0u);
  KT_EXPECT_EQ(t, calls.map_free, 0u);
  KT_EXPECT_EQ(t, info(win, prog_fd, 208), 0);
  KT_EXPECT_EQ(t, win.obj<u32>(PROG_IFINDEX), (u32)second_ifindex);
  KT_EXPECT_EQ(t, info(win, map_fd, 80), 0);
  KT_EXPECT_EQ(t, win.obj<u32>(MAP_IFINDEX), (u32)second_ifindex);
  KT_EXPECT_EQ(t, lookup(win, map_fd, 3), 0);
  KT_EXPECT_EQ(t, win.obj<u64>(VALUE), 33ull);

  offl_destroy(second);
  KT_EXPECT_EQ(t, calls.destroy, 1u);
  KT_EXPECT_EQ(t, calls.map_free, 1u);
  KT_EXPECT_EQ(t, prog->aux->id, 0u);  // no longer found by id
  KT_EXPECT_NE(t, prog_id, 0u);
  KT_EXPECT_FALSE(t, bpf_offload_dev_match(prog, second));
  KT_EXPECT_EQ(t, info(win, prog_fd, 208), -ENODEV);
  KT_EXPECT_EQ(t, info(win, map_fd, 80), -ENODEV);
  KT_EXPECT_EQ(t, lookup(win, map_fd, 3), -ENODEV);
  KT_EXPECT_EQ(t, update(win, map_fd, 3, 1), -ENODEV);
  KT_EXPECT_EQ(t, remove(win, map_fd, 3), -ENODEV);
  KT_EXPECT_EQ(t, next_key(win, map_fd, true, 0), -ENODEV);
  bpf_prog_put(prog);
  // The objects themselves live on until their last descriptor goes, and
  // the device is not told twice.
  close_fd(prog_fd);
  close_fd(map_fd);
  KT_EXPECT_EQ(t, calls.destroy, 1u);
  KT_EXPECT_EQ(t, calls.map_free, 1u);
  offdev_destroy(offdev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(prog_verified_through_callbacks),
    KTEST_CASE(prog_load_refusals),
    KTEST_CASE(driver_refusals),
    KTEST_CASE(map_operated_by_driver),
    KTEST_CASE(prog_map_device_rule),
    KTEST_CASE(netdev_removal_moves_then_orphans),
};

}  // namespace

KTEST_SUITE(bpf_offload, cases);
