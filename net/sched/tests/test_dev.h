// The queueing tests' Ethernet device: registered, its transmit frees
// every frame; optionally several queues, a queue length, and opened
// (without IPv6, so that it sends nothing of its own).
#pragma once

#include "nolvo/types.h"

struct net_device;

struct sched_test_dev_spec {
  u8 mac_last;                    // last byte of the 02:00:00:00:00:xx address
  unsigned int queues = 1;        // transmit queues allocated
  unsigned int real_queues = 0;   // of which in use (0: as allocated)
  unsigned int tx_queue_len = 0;  // 0: the Ethernet default
  bool open = false;              // brought up after registration
};

// The device, or null when it could not be made.
struct net_device *sched_test_dev(const struct sched_test_dev_spec &spec);
