// NAPI polling contexts.
#pragma once

struct net_device;

// Smallest form: the owning device alone; NAPI brings the polling state.
struct napi_instance {
  struct net_device *owner_dev;
};
