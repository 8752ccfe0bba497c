// Asynchronous calls: each call is an item queued on the unbound system
// workqueue with the next cookie; it stays on its domain's pending list
// (and on the list of every registered domain's calls) until its function
// returned.  Cookies grow in queueing order and the lists keep that order,
// so the first entry of a list is the oldest unfinished call.
#include "nolvo/async.h"
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"
#include "workqueue_internal.h"

ASYNC_DOMAIN(async_default_domain);

namespace {

struct async_item {
  struct list_head domain_link;
  struct list_head global_link;  // in async_all_pending while the domain is registered
  struct work_item work;         // async_run_item
  async_cookie_t cookie;
  async_func_t function;
  void *data;
  struct async_call_domain *domain;
};

constexpr unsigned int async_max_queued = 32768;
constexpr async_cookie_t async_no_cookie = ~0ull;

async_cookie_t async_next_cookie = 1;
LIST_HEAD(async_all_pending);
unsigned int async_item_count;
DECLARE_WAIT_QUEUE_HEAD(async_done_queue);

void async_run_item(struct work_item *work) {
  struct async_item *item = container_of(work, struct async_item, work);
  item->function(item->data, item->cookie);
  unsigned long flags;
  local_irq_save(flags);
  list_del_init(&item->domain_link);
  list_del_init(&item->global_link);
  async_item_count--;
  local_irq_restore(flags);
  kfree(item);
  wake_up_all(&async_done_queue);
}

} // namespace

async_cookie_t async_schedule_node_domain(async_func_t fn, void *data, int node, struct async_call_domain *domain) {
  auto *item = (struct async_item *)kzalloc(sizeof(struct async_item), GFP_ATOMIC);
  unsigned long flags;
  if (!item || READ_ONCE(async_item_count) > async_max_queued) {
    kfree(item);
    local_irq_save(flags);
    async_cookie_t cookie = async_next_cookie++;
    local_irq_restore(flags);
    fn(data, cookie);
    return cookie;
  }
  INIT_LIST_HEAD(&item->domain_link);
  INIT_LIST_HEAD(&item->global_link);
  INIT_WORK(&item->work, async_run_item);
  item->function = fn;
  item->data = data;
  item->domain = domain;

  local_irq_save(flags);
  async_cookie_t cookie = item->cookie = async_next_cookie++;
  list_add_tail(&item->domain_link, &domain->pending);
  if (domain->registered) list_add_tail(&item->global_link, &async_all_pending);
  async_item_count++;
  local_irq_restore(flags);

  queue_work_node(node, system_unbound_wq, &item->work);
  return cookie;
}

async_cookie_t async_schedule_node(async_func_t fn, void *data, int node) {
  return async_schedule_node_domain(fn, data, node, &async_default_domain);
}

async_cookie_t async_lowest_pending(struct async_call_domain *domain) {
  async_cookie_t cookie = async_no_cookie;
  unsigned long flags;
  local_irq_save(flags);
  if (domain) {
    if (!list_empty(&domain->pending))
      cookie = list_first_entry(&domain->pending, struct async_item, domain_link)->cookie;
  } else if (!list_empty(&async_all_pending)) {
    cookie = list_first_entry(&async_all_pending, struct async_item, global_link)->cookie;
  }
  local_irq_restore(flags);
  return cookie;
}

void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_call_domain *domain) {
  wait_event(async_done_queue, async_lowest_pending(domain) >= cookie);
}

void async_synchronize_cookie(async_cookie_t cookie) { async_synchronize_cookie_domain(cookie, &async_default_domain); }

void async_synchronize_full(void) { async_synchronize_cookie_domain(async_no_cookie, nullptr); }

void async_synchronize_full_domain(struct async_call_domain *domain) {
  async_synchronize_cookie_domain(async_no_cookie, domain);
}

void async_unregister_domain(struct async_call_domain *domain) {
  unsigned long flags;
  local_irq_save(flags);
  WARN_ON(!domain->registered || !list_empty(&domain->pending));
  domain->registered = false;
  local_irq_restore(flags);
}

bool current_is_async(void) {
  struct wq_worker *worker = current_wq_worker();
  return worker && worker->current_function == async_run_item;
}
