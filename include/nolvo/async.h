// Asynchronous calls: functions run in the background on the unbound
// system workqueue, numbered by a 64-bit cookie in scheduling order.
// Waiting by cookie returns once every call of the domain numbered below
// it has finished.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/list.h"

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

struct async_call_domain {
  struct list_head pending;  // in cookie order
  bool registered;           // its calls count for async_synchronize_full
};

#define ASYNC_DOMAIN(name) struct async_call_domain name = {LIST_HEAD_INIT((name).pending), true}
#define ASYNC_DOMAIN_EXCLUSIVE(name) struct async_call_domain name = {LIST_HEAD_INIT((name).pending), false}

extern struct async_call_domain async_default_domain;

// The call's cookie.  Out of memory or with too many queued the function
// runs at once in the caller.
async_cookie_t async_schedule_node_domain(async_func_t fn, void *data, int node, struct async_call_domain *domain);
async_cookie_t async_schedule_node(async_func_t fn, void *data, int node);
static inline async_cookie_t async_schedule(async_func_t fn, void *data) { return async_schedule_node(fn, data, -1); }

// Waits until every call of the domain (null: of every registered domain)
// with a smaller cookie has finished.
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_call_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_full(void);
void async_synchronize_full_domain(struct async_call_domain *domain);
void async_unregister_domain(struct async_call_domain *domain);
// The cookie of the oldest pending call (all ones: none).
async_cookie_t async_lowest_pending(struct async_call_domain *domain);
bool current_is_async(void);
