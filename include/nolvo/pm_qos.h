// Processor-latency requests of drivers.
#pragma once

#include "nolvo/types.h"

#define PM_QOS_DEFAULT_VALUE (-1)

struct pm_qos_request {
  s32 value;
  bool active;
};

// Smallest form: requests only record their value; idle-state selection that honours them comes with PM QoS.
static inline void cpu_latency_qos_add_request(struct pm_qos_request *req, s32 value) {
  req->value = value;
  req->active = true;
}
static inline void cpu_latency_qos_update_request(struct pm_qos_request *req, s32 value) {
  if (req->active) req->value = value;
}
