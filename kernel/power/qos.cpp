// PM quality-of-service requests: the CPU-latency constraints with
// /dev/cpu_dma_latency, frequency bounds per policy, and flag requests.
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/libfs.h"
#include "nolvo/miscdevice.h"
#include "nolvo/pm_qos.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/uaccess.h"

static int pm_qos_get_value(struct qos_constraints *c) {
  if (prio_list_empty(&c->list)) return c->no_constraint_value;
  switch (c->type) {
  case PM_QOS_MIN:
    return prio_list_first(&c->list)->prio;
  case PM_QOS_MAX:
    return prio_list_last(&c->list)->prio;
  default:
    WARN(1, "Unknown PM QoS type in %s\n", "pm_qos_get_value");
    return PM_QOS_DEFAULT_VALUE;
  }
}

int qos_update_target(struct qos_constraints *c, struct prio_list_node *node, enum pm_qos_req_action action, int value) {
  unsigned long flags;
  local_irq_save(flags);
  int prev = pm_qos_get_value(c);
  int new_value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;
  switch (action) {
  case PM_QOS_REMOVE_REQ:
    prio_list_remove(node, &c->list);
    break;
  case PM_QOS_UPDATE_REQ:
    prio_list_remove(node, &c->list);
    [[fallthrough]];
  case PM_QOS_ADD_REQ:
    prio_list_node_init(node, new_value);
    prio_list_insert(node, &c->list);
    break;
  }
  int curr = pm_qos_get_value(c);
  c->target_value = curr;
  local_irq_restore(flags);
  if (prev == curr) return 0;
  if (c->notifiers) blocking_notifier_call_chain(c->notifiers, (unsigned long)curr, nullptr);
  return 1;
}
EXPORT_SYMBOL(qos_update_target);

bool qos_update_flags(struct pm_qos_flags *pqf, struct pm_qos_flags_request *req, enum pm_qos_req_action action,
                      s32 val) {
  unsigned long flags;
  local_irq_save(flags);
  s32 prev = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
  switch (action) {
  case PM_QOS_REMOVE_REQ:
    list_del_init(&req->node);
    break;
  case PM_QOS_UPDATE_REQ:
    list_del_init(&req->node);
    [[fallthrough]];
  case PM_QOS_ADD_REQ:
    req->flags = val;
    list_add_tail(&req->node, &pqf->list);
    break;
  }
  s32 curr = 0;
  struct pm_qos_flags_request *r;
  list_for_each_entry(r, &pqf->list, node) curr |= r->flags;
  pqf->effective_flags = curr;
  local_irq_restore(flags);
  return prev != curr;
}

struct blocking_notifier_head cpu_latency_notifiers = {RWSEM_INITIALIZER(cpu_latency_notifiers.rwsem), nullptr};
struct qos_constraints cpu_latency_constraints = {
    PRIO_LIST_HEAD_INIT(cpu_latency_constraints.list),
    PM_QOS_CPU_LATENCY_DEFAULT_VALUE,
    PM_QOS_CPU_LATENCY_DEFAULT_VALUE,
    PM_QOS_CPU_LATENCY_DEFAULT_VALUE,
    PM_QOS_MIN,
    &cpu_latency_notifiers,
};

s32 cpu_latency_qos_limit(void) { return READ_ONCE(cpu_latency_constraints.target_value); }
EXPORT_SYMBOL(cpu_latency_qos_limit);

bool cpu_latency_qos_request_active(struct latency_qos_request *req) { return req->qos == &cpu_latency_constraints; }
EXPORT_SYMBOL(cpu_latency_qos_request_active);

void cpu_latency_qos_add_request(struct latency_qos_request *req, s32 value) {
  if (!req) return;
  if (cpu_latency_qos_request_active(req)) {
    WARN(1, "%s called for already added request\n", "cpu_latency_qos_add_request");
    return;
  }
  req->qos = &cpu_latency_constraints;
  qos_update_target(req->qos, &req->node, PM_QOS_ADD_REQ, value);
}
EXPORT_SYMBOL(cpu_latency_qos_add_request);

void cpu_latency_qos_update_request(struct latency_qos_request *req, s32 new_value) {
  if (!req) return;
  if (!cpu_latency_qos_request_active(req)) {
    WARN(1, "%s called for unknown object\n", "cpu_latency_qos_update_request");
    return;
  }
  if (new_value == req->node.prio) return;
  qos_update_target(req->qos, &req->node, PM_QOS_UPDATE_REQ, new_value);
}
EXPORT_SYMBOL(cpu_latency_qos_update_request);

void cpu_latency_qos_remove_request(struct latency_qos_request *req) {
  if (!req) return;
  if (!cpu_latency_qos_request_active(req)) {
    WARN(1, "%s called for unknown object\n", "cpu_latency_qos_remove_request");
    return;
  }
  qos_update_target(req->qos, &req->node, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
  *req = {};
}
EXPORT_SYMBOL(cpu_latency_qos_remove_request);

// /dev/cpu_dma_latency: a request held for as long as the file is open.
static int cpu_latency_qos_open(struct inode *inode, struct file *file) {
  struct latency_qos_request *req = (struct latency_qos_request *)kzalloc(sizeof(*req), GFP_KERNEL);
  if (!req) return -ENOMEM;
  cpu_latency_qos_add_request(req, PM_QOS_DEFAULT_VALUE);
  file->private_data = req;
  return 0;
}

static int cpu_latency_qos_release(struct inode *inode, struct file *file) {
  struct latency_qos_request *req = (struct latency_qos_request *)file->private_data;
  file->private_data = nullptr;
  cpu_latency_qos_remove_request(req);
  kfree(req);
  return 0;
}

static ssize_t cpu_latency_qos_read(struct file *file, char *buf, size_t count, loff_t *pos) {
  struct latency_qos_request *req = (struct latency_qos_request *)file->private_data;
  if (!req || !cpu_latency_qos_request_active(req)) return -EINVAL;
  s32 value = pm_qos_get_value(&cpu_latency_constraints);
  return simple_read_from_buffer(buf, count, pos, &value, sizeof(value));
}

static ssize_t cpu_latency_qos_write(struct file *file, const char *buf, size_t count, loff_t *pos) {
  s32 value;
  if (count == sizeof(s32)) {
    if (_copy_from_user(&value, buf, sizeof(s32))) return -EFAULT;
  } else {
    int ret = kstrtoint_from_user(buf, count, 16, &value);
    if (ret) return ret;
  }
  cpu_latency_qos_update_request((struct latency_qos_request *)file->private_data, value);
  return (ssize_t)count;
}

static const struct file_ops cpu_latency_qos_fops = {
    .llseek = noop_llseek,
    .read = cpu_latency_qos_read,
    .write = cpu_latency_qos_write,
    .open = cpu_latency_qos_open,
    .release = cpu_latency_qos_release,
};

static struct misc_device cpu_latency_qos_miscdev = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "cpu_dma_latency",
    .ops = &cpu_latency_qos_fops,
};

static int __init cpu_latency_qos_init(void) {
  int ret = misc_register(&cpu_latency_qos_miscdev);
  if (ret < 0) printk(KERN_ERR "%s: %s setup failed\n", "cpu_latency_qos_init", cpu_latency_qos_miscdev.name);
  return ret;
}
late_initcall(cpu_latency_qos_init);

// Frequency bounds.
void freq_qos_constraints_init(struct freq_qos_limits *qos) {
  struct qos_constraints *c = &qos->min_freq;
  prio_list_head_init(&c->list);
  c->target_value = c->default_value = c->no_constraint_value = FREQ_QOS_MIN_DEFAULT_VALUE;
  c->type = PM_QOS_MAX;
  c->notifiers = &qos->min_freq_notifiers;
  blocking_notifier_head_init(c->notifiers);
  c = &qos->max_freq;
  prio_list_head_init(&c->list);
  c->target_value = c->default_value = c->no_constraint_value = FREQ_QOS_MAX_DEFAULT_VALUE;
  c->type = PM_QOS_MIN;
  c->notifiers = &qos->max_freq_notifiers;
  blocking_notifier_head_init(c->notifiers);
}
EXPORT_SYMBOL(freq_qos_constraints_init);

s32 freq_qos_read_value(struct freq_qos_limits *qos, enum freq_qos_req_type type) {
  switch (type) {
  case FREQ_QOS_MIN:
    return IS_ERR_OR_NULL(qos) ? FREQ_QOS_MIN_DEFAULT_VALUE : qos->min_freq.target_value;
  case FREQ_QOS_MAX:
    return IS_ERR_OR_NULL(qos) ? FREQ_QOS_MAX_DEFAULT_VALUE : qos->max_freq.target_value;
  }
  WARN_ON(1);
  return 0;
}
EXPORT_SYMBOL(freq_qos_read_value);

static bool freq_qos_request_active(struct freq_qos_req *req) { return !IS_ERR_OR_NULL(req->qos); }

static int freq_qos_apply(struct freq_qos_req *req, enum pm_qos_req_action action, s32 value) {
  switch (req->type) {
  case FREQ_QOS_MIN:
    return qos_update_target(&req->qos->min_freq, &req->pnode, action, value);
  case FREQ_QOS_MAX:
    return qos_update_target(&req->qos->max_freq, &req->pnode, action, value);
  }
  return -EINVAL;
}

int freq_qos_add_request(struct freq_qos_limits *qos, struct freq_qos_req *req, enum freq_qos_req_type type, s32 value) {
  if (IS_ERR_OR_NULL(qos) || !req) return -EINVAL;
  if (WARN(freq_qos_request_active(req), "%s() called for active request\n", "freq_qos_add_request")) return -EINVAL;
  req->qos = qos;
  req->type = type;
  int ret = freq_qos_apply(req, PM_QOS_ADD_REQ, value);
  if (ret < 0) {
    req->qos = nullptr;
    req->type = (enum freq_qos_req_type)0;
  }
  return ret;
}
EXPORT_SYMBOL(freq_qos_add_request);

int freq_qos_update_request(struct freq_qos_req *req, s32 new_value) {
  if (!req) return -EINVAL;
  if (WARN(!freq_qos_request_active(req), "%s() called for unknown object\n", "freq_qos_update_request"))
    return -EINVAL;
  if (req->pnode.prio == new_value) return 0;
  return freq_qos_apply(req, PM_QOS_UPDATE_REQ, new_value);
}
EXPORT_SYMBOL(freq_qos_update_request);

int freq_qos_remove_request(struct freq_qos_req *req) {
  if (!req) return -EINVAL;
  if (WARN(!freq_qos_request_active(req), "%s() called for unknown object\n", "freq_qos_remove_request"))
    return -EINVAL;
  int ret = freq_qos_apply(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
  req->qos = nullptr;
  req->type = (enum freq_qos_req_type)0;
  return ret;
}
EXPORT_SYMBOL(freq_qos_remove_request);

int freq_qos_add_notifier(struct freq_qos_limits *qos, enum freq_qos_req_type type, struct notifier_block *nb) {
  if (IS_ERR_OR_NULL(qos) || !nb) return -EINVAL;
  switch (type) {
  case FREQ_QOS_MIN:
    return blocking_notifier_chain_register(qos->min_freq.notifiers, nb);
  case FREQ_QOS_MAX:
    return blocking_notifier_chain_register(qos->max_freq.notifiers, nb);
  }
  WARN_ON(1);
  return -EINVAL;
}
EXPORT_SYMBOL(freq_qos_add_notifier);

int freq_qos_remove_notifier(struct freq_qos_limits *qos, enum freq_qos_req_type type, struct notifier_block *nb) {
  if (IS_ERR_OR_NULL(qos) || !nb) return -EINVAL;
  switch (type) {
  case FREQ_QOS_MIN:
    return blocking_notifier_chain_unregister(qos->min_freq.notifiers, nb);
  case FREQ_QOS_MAX:
    return blocking_notifier_chain_unregister(qos->max_freq.notifiers, nb);
  }
  WARN_ON(1);
  return -EINVAL;
}
EXPORT_SYMBOL(freq_qos_remove_notifier);
