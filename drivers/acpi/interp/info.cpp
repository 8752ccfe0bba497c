// Services on namespace objects: identification (_HID, _UID, _CID, _ADR,
// _CLS), searches by id, data attached by callers, notification handlers,
// the global lock, and the names of status values.
#include "aml.h"
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sprintf.h"
#include <stdarg.h>

struct acpi_data_entry {
  struct acpi_data_entry *next;
  acpi_object_handler key;
  void *data;
};

struct acpi_notify_entry {
  struct acpi_notify_entry *next;
  acpi_notify_handler handler;
  void *context;
};

// An id as text: EISA ids are decoded, numbers printed in decimal.
static bool id_text(struct aml_object *v, struct acpi_pnp_device_id *out, bool eisa) {
  memset(out, 0, sizeof(*out));
  if (v->type == ACPI_TYPE_STRING) {
    u32 n = v->buf.len < sizeof(out->string) - 1 ? v->buf.len : (u32)sizeof(out->string) - 1;
    memcpy(out->string, v->buf.data, n);
    out->length = n + 1;
    return true;
  }
  if (v->type != ACPI_TYPE_INTEGER) return false;
  if (eisa) {
    u32 id = __builtin_bswap32((u32)v->integer);
    static const char hex[] = "0123456789ABCDEF";
    out->string[0] = (char)(((id >> 26) & 0x1f) + 0x40);
    out->string[1] = (char)(((id >> 21) & 0x1f) + 0x40);
    out->string[2] = (char)(((id >> 16) & 0x1f) + 0x40);
    for (int i = 0; i < 4; i++) out->string[3 + i] = hex[(id >> (12 - 4 * i)) & 0xf];
    out->length = 8;
    return true;
  }
  out->length = (u32)snprintf(out->string, sizeof(out->string), "%llu", v->integer) + 1;
  return true;
}

static struct aml_object *child_value(acpi_handle h, const char *name) {
  struct acpi_namespace_node *c;
  if (aml_ns_lookup_text(h, name, &c)) return nullptr;
  struct aml_object *v;
  return aml_eval_node(c, nullptr, 0, &v) ? nullptr : v;
}

acpi_status acpi_get_object_info(acpi_handle h, struct acpi_device_info **out) {
  if (!h || !out) return AE_BAD_PARAMETER;
  struct acpi_device_info *info = (struct acpi_device_info *)kzalloc(sizeof(*info), GFP_KERNEL);
  if (!info) return AE_NO_MEMORY;
  aml_lock();
  info->name = h->name;
  info->type = h->type;
  if (h->object && h->object->type == ACPI_TYPE_METHOD) info->param_count = h->object->method.flags & 7;
  if (h->type == ACPI_TYPE_DEVICE || h->type == ACPI_TYPE_PROCESSOR) {
    struct aml_object *v;
    if ((v = child_value(h, "_HID"))) {
      if (id_text(v, &info->hardware_id, true)) info->valid |= ACPI_VALID_HID;
      aml_put(v);
    }
    if ((v = child_value(h, "_UID"))) {
      if (id_text(v, &info->unique_id, false)) info->valid |= ACPI_VALID_UID;
      aml_put(v);
    }
    if ((v = child_value(h, "_ADR"))) {
      if (!aml_to_integer(v, &info->address)) info->valid |= ACPI_VALID_ADR;
      aml_put(v);
    }
    if ((v = child_value(h, "_CID"))) {
      if (v->type == ACPI_TYPE_PACKAGE) {
        for (u32 i = 0; i < v->pkg.count && info->cid_count < ACPI_MAX_CIDS; i++)
          if (v->pkg.elem[i] && id_text(v->pkg.elem[i], &info->compatible_ids[info->cid_count], true))
            info->cid_count++;
      } else if (id_text(v, &info->compatible_ids[0], true)) {
        info->cid_count = 1;
      }
      if (info->cid_count) info->valid |= ACPI_VALID_CID;
      aml_put(v);
    }
    if ((v = child_value(h, "_CLS"))) {
      if (v->type == ACPI_TYPE_PACKAGE && v->pkg.count == 3) {
        u64 c[3];
        bool ok = true;
        for (int i = 0; i < 3; i++) ok = ok && v->pkg.elem[i] && !aml_to_integer(v->pkg.elem[i], &c[i]);
        if (ok) {
          snprintf(info->class_code.string, sizeof(info->class_code.string), "%02x%02x%02x", (u8)c[0], (u8)c[1],
                   (u8)c[2]);
          info->class_code.length = 7;
          info->valid |= ACPI_VALID_CLS;
        }
      }
      aml_put(v);
    }
  }
  aml_unlock();
  *out = info;
  return AE_OK;
}

struct devices_walk {
  const char *hid;
  acpi_walk_callback cb;
  void *context;
};

static acpi_status devices_step(acpi_handle h, u32 depth, void *ctx, void **ret) {
  struct devices_walk *w = (struct devices_walk *)ctx;
  if (w->hid) {
    struct acpi_device_info *info;
    if (acpi_get_object_info(h, &info)) return AE_OK;
    bool hit = (info->valid & ACPI_VALID_HID) && !strcmp(info->hardware_id.string, w->hid);
    for (u32 i = 0; !hit && i < info->cid_count; i++) hit = !strcmp(info->compatible_ids[i].string, w->hid);
    kfree(info);
    if (!hit) return AE_OK;
  }
  // Absent devices and their children are left out.
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  acpi_status s = acpi_evaluate_object(h, "_STA", nullptr, &b);
  if (s == AE_OK) {
    u64 sta = ((union acpi_object *)b.pointer)->integer.value;
    kfree(b.pointer);
    if (!(sta & 0x9)) return AE_CTRL_DEPTH;
    if (!(sta & 0x1)) return AE_OK;
  }
  return w->cb(h, depth, w->context, ret);
}

acpi_status acpi_get_devices(const char *hid, acpi_walk_callback cb, void *context, void **ret) {
  if (!cb) return AE_BAD_PARAMETER;
  struct devices_walk w = {hid, cb, context};
  return acpi_walk_namespace(ACPI_TYPE_DEVICE, nullptr, 64, devices_step, nullptr, &w, ret);
}

// ---- attached data ---------------------------------------------------------------

acpi_status acpi_attach_data(acpi_handle h, acpi_object_handler key, void *data) {
  if (!h || !key || !data) return AE_BAD_PARAMETER;
  aml_lock();
  acpi_status s = AE_OK;
  for (struct acpi_data_entry *e = h->data; e; e = e->next)
    if (e->key == key) s = AE_ALREADY_EXISTS;
  if (!s) {
    struct acpi_data_entry *e = (struct acpi_data_entry *)kmalloc(sizeof(*e), GFP_KERNEL);
    if (!e) {
      s = AE_NO_MEMORY;
    } else {
      e->key = key;
      e->data = data;
      e->next = h->data;
      h->data = e;
    }
  }
  aml_unlock();
  return s;
}

acpi_status acpi_detach_data(acpi_handle h, acpi_object_handler key) {
  if (!h || !key) return AE_BAD_PARAMETER;
  aml_lock();
  acpi_status s = AE_NOT_FOUND;
  for (struct acpi_data_entry **l = &h->data; *l; l = &(*l)->next)
    if ((*l)->key == key) {
      struct acpi_data_entry *e = *l;
      *l = e->next;
      kfree(e);
      s = AE_OK;
      break;
    }
  aml_unlock();
  return s;
}

acpi_status acpi_get_data_full(acpi_handle h, acpi_object_handler key, void **data, void (*callback)(void *)) {
  if (!h || !key || !data) return AE_BAD_PARAMETER;
  aml_lock();
  acpi_status s = AE_NOT_FOUND;
  for (struct acpi_data_entry *e = h->data; e; e = e->next)
    if (e->key == key) {
      *data = e->data;
      if (callback) callback(e->data);
      s = AE_OK;
      break;
    }
  aml_unlock();
  return s;
}

acpi_status acpi_get_data(acpi_handle h, acpi_object_handler key, void **data) {
  return acpi_get_data_full(h, key, data, nullptr);
}

void aml_free_node_extras(struct acpi_namespace_node *n) {
  while (n->data) {
    struct acpi_data_entry *e = n->data;
    n->data = e->next;
    if (e->key) e->key(n, e->data);
    kfree(e);
  }
  for (auto &l : n->notify)
    while (l) {
      struct acpi_notify_entry *e = l;
      l = e->next;
      kfree(e);
    }
  while (n->space_handlers) {
    struct acpi_space_handler *h = n->space_handlers;
    n->space_handlers = h->next;
    kfree(h);
  }
}

// ---- notifications ------------------------------------------------------------------

acpi_status acpi_install_notify_handler(acpi_handle h, u32 type, acpi_notify_handler handler, void *context) {
  if (!h || !handler || !type || type > ACPI_ALL_NOTIFY) return AE_BAD_PARAMETER;
  aml_lock();
  acpi_status s = AE_OK;
  for (u32 i = 0; i < 2 && !s; i++) {
    if (!(type & (1u << i))) continue;
    for (struct acpi_notify_entry *e = h->notify[i]; e; e = e->next)
      if (e->handler == handler) s = AE_ALREADY_EXISTS;
  }
  for (u32 i = 0; i < 2 && !s; i++) {
    if (!(type & (1u << i))) continue;
    struct acpi_notify_entry *e = (struct acpi_notify_entry *)kmalloc(sizeof(*e), GFP_KERNEL);
    if (!e) {
      s = AE_NO_MEMORY;
      break;
    }
    e->handler = handler;
    e->context = context;
    e->next = h->notify[i];
    h->notify[i] = e;
  }
  aml_unlock();
  return s;
}

acpi_status acpi_remove_notify_handler(acpi_handle h, u32 type, acpi_notify_handler handler) {
  if (!h || !handler || !type || type > ACPI_ALL_NOTIFY) return AE_BAD_PARAMETER;
  aml_lock();
  acpi_status s = AE_NOT_EXIST;
  for (u32 i = 0; i < 2; i++) {
    if (!(type & (1u << i))) continue;
    for (struct acpi_notify_entry **l = &h->notify[i]; *l; l = &(*l)->next)
      if ((*l)->handler == handler) {
        struct acpi_notify_entry *e = *l;
        *l = e->next;
        kfree(e);
        s = AE_OK;
        break;
      }
  }
  aml_unlock();
  // A handler may be running from the notify queue: wait for it.
  if (!s) acpi_os_wait_events_complete();
  return s;
}

struct notify_call {
  acpi_handle node;
  u32 value;
  acpi_notify_handler handler;
  void *context;
};

static void notify_work(void *arg) {
  struct notify_call *c = (struct notify_call *)arg;
  c->handler(c->node, c->value, c->context);
  kfree(c);
}

static void queue_notify(struct acpi_notify_entry *list, acpi_handle node, u32 value) {
  for (struct acpi_notify_entry *e = list; e; e = e->next) {
    struct notify_call *c = (struct notify_call *)kmalloc(sizeof(*c), GFP_KERNEL);
    if (!c) return;
    *c = {node, value, e->handler, e->context};
    if (acpi_os_execute(ACPI_OSL_NOTIFY_HANDLER, notify_work, c)) kfree(c);
  }
}

// Notify (object, value) in byte code: the object's handlers, then the
// root's, run on "kacpi_notify".
static void aml_notify(struct acpi_namespace_node *node, u32 value) {
  u32 kind = value >= 0x80 ? 1 : 0;
  queue_notify(node->notify[kind], node, value);
  struct acpi_namespace_node *root = aml_ns_root_of(node);
  if (root != node) queue_notify(root->notify[kind], node, value);
}

extern void (*aml_notify_hook)(struct acpi_namespace_node *node, u32 value);

acpi_status aml_events_setup(void) {
  aml_notify_hook = aml_notify;
  return AE_OK;
}

// ---- the global lock ---------------------------------------------------------------

static u32 global_lock_handle;

acpi_status acpi_acquire_global_lock(u16 timeout_ms, u32 *handle) {
  if (!handle) return AE_BAD_PARAMETER;
  for (u32 waited = 0;; waited++) {
    if (aml_global_lock(true)) break;
    if (waited >= timeout_ms) return AE_TIME;
    acpi_os_sleep(1);
  }
  *handle = ++global_lock_handle ? global_lock_handle : ++global_lock_handle;
  return AE_OK;
}

acpi_status acpi_release_global_lock(u32 handle) {
  if (!handle || handle != global_lock_handle) return AE_NOT_ACQUIRED;
  global_lock_handle++;
  aml_global_lock(false);
  return AE_OK;
}

// ---- status names ----------------------------------------------------------------------

const char *acpi_format_exception(acpi_status s) {
  static const struct {
    acpi_status code;
    const char *name;
  } names[] = {
      {AE_OK, "AE_OK"},
      {AE_ERROR, "AE_ERROR"},
      {AE_NO_MEMORY, "AE_NO_MEMORY"},
      {AE_NOT_FOUND, "AE_NOT_FOUND"},
      {AE_NOT_EXIST, "AE_NOT_EXIST"},
      {AE_ALREADY_EXISTS, "AE_ALREADY_EXISTS"},
      {AE_TYPE, "AE_TYPE"},
      {AE_BUFFER_OVERFLOW, "AE_BUFFER_OVERFLOW"},
      {AE_NULL_ENTRY, "AE_NULL_ENTRY"},
      {AE_SUPPORT, "AE_SUPPORT"},
      {AE_LIMIT, "AE_LIMIT"},
      {AE_TIME, "AE_TIME"},
      {AE_NOT_ACQUIRED, "AE_NOT_ACQUIRED"},
      {AE_ALREADY_ACQUIRED, "AE_ALREADY_ACQUIRED"},
      {AE_NO_HARDWARE_RESPONSE, "AE_NO_HARDWARE_RESPONSE"},
      {AE_NO_HANDLER, "AE_NO_HANDLER"},
      {AE_BAD_PARAMETER, "AE_BAD_PARAMETER"},
      {AE_BAD_ADDRESS, "AE_BAD_ADDRESS"},
      {AE_AML_BAD_OPCODE, "AE_AML_BAD_OPCODE"},
      {AE_AML_NO_OPERAND, "AE_AML_NO_OPERAND"},
      {AE_AML_OPERAND_TYPE, "AE_AML_OPERAND_TYPE"},
      {AE_AML_OPERAND_VALUE, "AE_AML_OPERAND_VALUE"},
      {AE_AML_DIVIDE_BY_ZERO, "AE_AML_DIVIDE_BY_ZERO"},
      {AE_AML_BAD_NAME, "AE_AML_BAD_NAME"},
      {AE_AML_REGION_LIMIT, "AE_AML_REGION_LIMIT"},
      {AE_AML_PACKAGE_LIMIT, "AE_AML_PACKAGE_LIMIT"},
      {AE_AML_LOOP_TIMEOUT, "AE_AML_LOOP_TIMEOUT"},
      {AE_AML_TOO_DEEP, "AE_AML_TOO_DEEP"},
      {AE_AML_BAD_LENGTH, "AE_AML_BAD_LENGTH"},
      {AE_AML_BUFFER_LIMIT, "AE_AML_BUFFER_LIMIT"},
      {AE_CTRL_TERMINATE, "AE_CTRL_TERMINATE"},
      {AE_CTRL_DEPTH, "AE_CTRL_DEPTH"},
  };
  for (const auto &n : names)
    if (n.code == s) return n.name;
  return "AE_UNKNOWN_STATUS";
}

void acpi_exception(const char *, u32, acpi_status status, const char *fmt, ...) {
  char msg[256];
  va_list ap;
  va_start(ap, fmt);
  vscnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  printk(KERN_ERR "ACPI Exception: %s, %s\n", acpi_format_exception(status), msg);
}
