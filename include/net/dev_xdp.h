// Device XDP program attachment: the three modes (generic on socket
// buffers, native in the driver, offloaded to the card), the rules for
// attaching, replacing and detaching a program directly or through a BPF
// link, the driver request, and the generic-mode install.
#pragma once

#include "nolvo/bpf_map.h"
#include "nolvo/types.h"

struct bpf_prog;
struct net_device;
struct netlink_extended_ack;

enum bpf_xdp_mode { XDP_MODE_SKB = 0, XDP_MODE_DRV = 1, XDP_MODE_HW = 2, XDP_MODE_COUNT = 3 };

// Attachment flags.
inline constexpr u32 XDP_FLAGS_UPDATE_IF_NOEXIST = 0x1;  // only when none is attached
inline constexpr u32 XDP_FLAGS_SKB_MODE = 0x2;
inline constexpr u32 XDP_FLAGS_DRV_MODE = 0x4;
inline constexpr u32 XDP_FLAGS_HW_MODE = 0x8;
inline constexpr u32 XDP_FLAGS_REPLACE = 0x10;  // an expected old program is given
inline constexpr u32 XDP_FLAGS_MODES = XDP_FLAGS_SKB_MODE | XDP_FLAGS_DRV_MODE | XDP_FLAGS_HW_MODE;
inline constexpr u32 XDP_FLAGS_MASK = XDP_FLAGS_UPDATE_IF_NOEXIST | XDP_FLAGS_MODES | XDP_FLAGS_REPLACE;

// The program type of XDP programs, and the expected attach types of the
// programs device maps and CPU maps run (never attached to a device).
inline constexpr u32 BPF_PROG_TYPE_XDP = 6;
inline constexpr u32 BPF_XDP_DEVMAP = 33;
inline constexpr u32 BPF_XDP_CPUMAP = 35;

// The request handed to a driver's ndo_bpf: program set-up, or the
// allocation and freeing of an offloaded map on the device.
enum bpf_netdev_command {
  XDP_SETUP_PROG = 0, XDP_SETUP_PROG_HW = 1, BPF_OFFLOAD_MAP_ALLOC = 2, BPF_OFFLOAD_MAP_FREE = 3
};
struct offload_map;
struct netdev_bpf {
  enum bpf_netdev_command command;
  struct bpf_prog *prog;  // the driver takes over one reference; null removes
  u32 flags;
  struct netlink_extended_ack *extack;
  struct offload_map *offmap;  // the map commands' map
};

// A BPF link that owns a device's XDP attachment; it holds no reference
// on the device, which clears `dev` when it goes.
struct bpf_xdp_link {
  struct bpf_link link;
  struct net_device *dev;
  u32 flags;
};

// The link-creation request's words as the link-create command passes them.
struct xdp_link_request {
  u32 prog_fd;
  u32 target_ifindex;
  u32 attach_type;
  u32 flags;
};
static_assert(sizeof(struct xdp_link_request) == 16, "user ABI record");

// Devices with a generic-mode program; the receive path's switch.
extern int generic_xdp_users;

// Attaches the program behind fd (detaches for a negative fd), replacing
// the one behind expected_fd when the flags ask; under the routing-netlink
// lock.  0 or a negative error, with a message in extack.
int device_change_xdp_fd(struct net_device *dev, struct netlink_extended_ack *extack, int fd, int expected_fd,
                         u32 flags);
// The attachment rules themselves, for a program object or a link (the
// caller keeps its references; on success one of new_prog's moves to the
// device).
int device_xdp_attach(struct net_device *dev, struct netlink_extended_ack *extack, struct bpf_xdp_link *link,
                      struct bpf_prog *new_prog, struct bpf_prog *old_prog, u32 flags);
// Makes an XDP link for the program (whose reference moves to the link on
// success) on the request's device: its descriptor, or a negative error.
int xdp_link_attach(const struct xdp_link_request *attr, struct bpf_prog *prog);
// The id of the mode's program (by link or directly), or 0.
u32 xdp_prog_id_for_mode(struct net_device *dev, enum bpf_xdp_mode mode);
// Removes every program of a device that is going away.
void device_xdp_uninstall(struct net_device *dev);
// The generic mode's install operation (the ndo_bpf of generic XDP).
int generic_xdp_install(struct net_device *dev, void *bpf);

// Services of the BPF layer that XDP attachment calls.
struct bpf_prog *bpf_prog_get_type_dev(int fd, u32 type, bool attach_drv);
void bpf_xdp_prog_changed(struct bpf_prog *old_prog, struct bpf_prog *new_prog);
