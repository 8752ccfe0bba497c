// The model host controller of the tests: a register-free controller driver
// whose root ports hold devices answering from tables in memory.  A test
// starts one with model_hcd_start, attaches modelled devices to its ports
// and addresses them, and drives URBs through the real framework.
#pragma once

#include "nolvo/usb_hcd.h"

struct platform_device;

#define MODEL_HCD_PORTS 8

// One string of a modelled device: its index and ASCII text.
struct model_string {
  u8 index;
  const char *text;
};

// A modelled device: its descriptors and how it answers.
struct model_usb_device {
  const u8 *device_desc;           // 18 bytes
  const u8 *const *configs;        // raw configuration descriptors, bNumConfigurations of them
  const u16 *config_lens;          // the length each answers with
  const u8 *bos;                   // or null: BOS requests stall
  u16 bos_len;
  const struct model_string *strings;  // ends with index 0 (string 0 is the language table)
  const u8 *string0;               // raw string 0 answer, or null for 04 03 09 04
  u8 string0_len;
  u8 stall_string_index;           // a string index that stalls (0: none)
  const u8 *raw_string;            // a raw answer for string raw_string_index, or null
  u8 raw_string_len;
  u8 raw_string_index;
  int stall_config_index;          // a configuration index whose reads stall (-1: none)
  // Bulk and interrupt endpoints: IN answers from in_data, OUT is kept in out_data.
  const u8 *in_data;
  unsigned int in_len;
  u8 out_data[64];
  unsigned int out_len;
  int fail_status;                 // completes every non-control URB with this status when non-zero
  int fail_next_status;            // completes the next non-control URB with this status (then clears)
  int fail_set_address;            // SET_ADDRESS requests still to fail with fail_set_address_status
  int fail_set_address_status;
  int fail_desc64;                 // 64-byte device-descriptor reads still to fail with -71
  unsigned int desc64_reads;       // 64-byte device-descriptor reads seen (the new scheme's first read)
  int last_interval;               // the interval of the last non-control URB
  unsigned int last_pipe;
  unsigned int control_requests;   // control requests seen
  struct usb_ctrlrequest last_request;
};

struct model_hcd {
  struct platform_device *pdev;
  struct usb_hcd *hcd;
  struct usb_host_driver_ops ops;
  // Behaviour switches.
  bool hold_urbs;       // keep non-root URBs queued until model_hcd_complete_all
  int fail_reset;       // reset slot result
  int fail_start;       // start slot result
  bool die_in_start;    // report death from start, before the root hub registers
  bool die_in_hub_descriptor;  // report death while the hub driver reads the root hub's hub descriptor (it still answers)
  bool set_pollable;    // new-style polling with POLL_RH
  bool poll_in_start;   // poll the root hub from start (arms the root-hub timer under POLL_RH)
  bool with_hub;        // the hub driver keeps the root hub (else it is unconfigured after the add)
  int hub_ports;        // ports the hub descriptor claims (0: MODEL_HCD_PORTS)
  int flapping_port;    // a port whose connection toggles every 50 ms (0: none)
  bool indicators;      // the USB 2 hub descriptor claims port indicators
  // Counters.
  unsigned int started, stopped, enqueued, dequeued, reset_endpoints;
  // Clear-TT-Buffer requests to the root hub (their wValue in order) and completions reported.
  u16 tt_clears[4];
  unsigned int tt_clear_count, tt_clear_completions;
  int tt_clear_status;  // the answer to Clear-TT-Buffer (0 or an error)
  // Port indicator requests (SetPortFeature 22: their wIndex, selector in the high byte), in order.
  u16 indicator_sets[8];
  unsigned int indicator_set_count;
  // Root ports.
  u8 port_change;                  // bit n: port n changed (reported by hub_status_data)
  u32 port_status[MODEL_HCD_PORTS + 1];  // status in the low half, changes in the high half
  int port_speed[MODEL_HCD_PORTS + 1];   // the speed a plugged device comes up at
  struct model_usb_device *port_dev[MODEL_HCD_PORTS + 1];
  struct usb_device *udev[MODEL_HCD_PORTS + 1];
  struct list_head queue;          // held URBs
  struct work_item unlink_work;    // gives back unlinked URBs
};

// Creates the controller (flags: HCD_USB11, HCD_USB2 ... | HCD_BH | HCD_DMA): null when creation fails.
// model_hcd_add runs usb_add_hcd and gives its result.
struct model_hcd *model_hcd_create(int flags, bool has_tt);
int model_hcd_add(struct model_hcd *m);
void model_hcd_remove(struct model_hcd *m);  // removes (when added) and frees
void model_hcd_destroy(struct model_hcd *m);  // frees one whose add failed or never ran
// Removes an added controller or frees one whose add failed; null is ignored.
void model_hcd_release(struct model_hcd *m);

// Plugs a modelled device into a root port: connected, a connection change
// reported to the hub driver (with_hub), which enumerates it.
void model_hcd_plug(struct model_hcd *m, int port, struct model_usb_device *dev, int speed);
// Pulls it out again: the hub driver sees the connection change and disconnects it.
void model_hcd_unplug(struct model_hcd *m, int port);
// The device the hub driver enumerated on a root port, or null.
struct usb_device *model_hcd_child(struct model_hcd *m, int port);
// Waits (about 3 s at most) until the hub driver has a configured device on the port, or none when gone.
bool model_hcd_wait_child(struct model_hcd *m, int port, bool present);

// Attaches a modelled device on a root port, allocated and addressed (not registered).
struct usb_device *model_hcd_attach(struct model_hcd *m, int port, struct model_usb_device *dev, int speed);
void model_hcd_detach(struct model_hcd *m, int port);
// Starts n endpoints with the given descriptors on an attached device and marks it configured.
void model_hcd_configure(struct usb_device *udev, struct usb_endpoint_entry *eps,
                         const struct usb_endpoint_descriptor *descs, int n);

// Completes every held URB with its answer.
void model_hcd_complete_all(struct model_hcd *m);
// Completes the oldest held URB of the lowest port and endpoint.
void model_hcd_complete_one(struct model_hcd *m);
// Runs pending tasklets and work until the given condition or about a second.
void model_hcd_settle(void);
