// Power-management quality of service: parties state limits (wake-up
// latency, CPU frequency bounds) as requests in a priority list, and
// consumers read one aggregate; a change of the aggregate runs the
// constraints' notifier chain.
#pragma once

#include "nolvo/notifier.h"
#include "nolvo/prio_list.h"
#include "nolvo/types.h"

enum pm_qos_type : int { PM_QOS_UNITIALIZED = 0, PM_QOS_MAX = 1, PM_QOS_MIN = 2 };
enum pm_qos_req_action : int { PM_QOS_ADD_REQ = 0, PM_QOS_UPDATE_REQ = 1, PM_QOS_REMOVE_REQ = 2 };

#define PM_QOS_DEFAULT_VALUE (-1)
#define PM_QOS_LATENCY_ANY 2000000000
#define PM_QOS_CPU_LATENCY_DEFAULT_VALUE 2000000000
#define FREQ_QOS_MIN_DEFAULT_VALUE 0
#define FREQ_QOS_MAX_DEFAULT_VALUE 2147483647

struct qos_constraints {
  struct prio_list_head list;  // ascending by value
  int target_value;
  int default_value;
  int no_constraint_value;
  enum pm_qos_type type;
  struct blocking_notifier_head *notifiers;
};

struct latency_qos_request {
  struct prio_list_node node;
  struct qos_constraints *qos;  // null while inactive
};

enum freq_qos_req_type : int { FREQ_QOS_MIN = 1, FREQ_QOS_MAX = 2 };

struct freq_qos_limits {
  struct qos_constraints min_freq;
  struct blocking_notifier_head min_freq_notifiers;
  struct qos_constraints max_freq;
  struct blocking_notifier_head max_freq_notifiers;
};

struct freq_qos_req {
  enum freq_qos_req_type type;
  struct prio_list_node pnode;
  struct freq_qos_limits *qos;
};

struct pm_qos_flags {
  struct list_head list;
  s32 effective_flags;
};
struct pm_qos_flags_request {
  struct list_head node;
  s32 flags;
};

// 1 when the aggregate changed, else 0.
int qos_update_target(struct qos_constraints *c, struct prio_list_node *node, enum pm_qos_req_action action, int value);
bool qos_update_flags(struct pm_qos_flags *pqf, struct pm_qos_flags_request *req, enum pm_qos_req_action action,
                      s32 val);

s32 cpu_latency_qos_limit(void);
static inline s32 cpu_latency_qos_current_limit(void) { return cpu_latency_qos_limit(); }
bool cpu_latency_qos_request_active(struct latency_qos_request *req);
void cpu_latency_qos_add_request(struct latency_qos_request *req, s32 value);
void cpu_latency_qos_update_request(struct latency_qos_request *req, s32 new_value);
void cpu_latency_qos_remove_request(struct latency_qos_request *req);
// The global CPU-latency constraints (consumers register on its chain).
extern struct qos_constraints cpu_latency_constraints;
extern struct blocking_notifier_head cpu_latency_notifiers;

void freq_qos_constraints_init(struct freq_qos_limits *qos);
s32 freq_qos_read_value(struct freq_qos_limits *qos, enum freq_qos_req_type type);
static inline s32 freq_qos_effective_value(struct freq_qos_limits *qos, enum freq_qos_req_type type) {
  return freq_qos_read_value(qos, type);
}
int freq_qos_add_request(struct freq_qos_limits *qos, struct freq_qos_req *req, enum freq_qos_req_type type, s32 value);
int freq_qos_update_request(struct freq_qos_req *req, s32 new_value);
int freq_qos_remove_request(struct freq_qos_req *req);
int freq_qos_add_notifier(struct freq_qos_limits *qos, enum freq_qos_req_type type, struct notifier_block *nb);
int freq_qos_remove_notifier(struct freq_qos_limits *qos, enum freq_qos_req_type type, struct notifier_block *nb);
