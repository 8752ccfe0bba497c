// The ACPI namespace: a tree of four-character names below the root, with
// the predefined scopes, lookups by path, walks and names of handles.
#include "aml.h"
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/mutex.h"

#define NODE_PINNED 0x1u   // something points at it: never freed
#define NODE_SCRATCH 0x2u  // root of a scratch namespace
#define NODE_DEAD 0x4u     // unlinked, kept because pinned

struct aml_root {
  struct acpi_namespace_node node;
  u32 count;
};

acpi_handle acpi_gbl_root_node;
u32 acpi_ns_node_count;
static DEFINE_MUTEX(aml_mutex);

void aml_lock(void) { mutex_lock(&aml_mutex); }
void aml_unlock(void) { mutex_unlock(&aml_mutex); }

static inline u32 seg(const char *s) { return (u32)(u8)s[0] | (u32)(u8)s[1] << 8 | (u32)(u8)s[2] << 16 | (u32)(u8)s[3] << 24; }

struct acpi_namespace_node *aml_ns_root_of(struct acpi_namespace_node *node) {
  while (node && node->parent) node = node->parent;
  return node;
}

bool aml_ns_is_scratch(struct acpi_namespace_node *root) { return root && (root->flags & NODE_SCRATCH); }

struct acpi_namespace_node *aml_ns_child(struct acpi_namespace_node *scope, u32 name) {
  for (struct acpi_namespace_node *c = scope ? scope->child : nullptr; c; c = c->peer)
    if (c->name == name) return c;
  return nullptr;
}

acpi_status aml_ns_add(struct acpi_namespace_node *scope, u32 name, u8 type, u16 owner,
                       struct acpi_namespace_node **out) {
  if (!scope) return AE_BAD_PARAMETER;
  struct acpi_namespace_node *n = aml_ns_child(scope, name);
  if (n) {
    *out = n;
    return AE_ALREADY_EXISTS;
  }
  struct aml_root *root = container_of(aml_ns_root_of(scope), struct aml_root, node);
  if (root->count >= AML_MAX_NODES) return AE_NO_MEMORY;
  u32 depth = 0;
  for (struct acpi_namespace_node *p = scope; p->parent; p = p->parent) depth++;
  if (depth >= AML_MAX_NS_DEPTH) return AE_AML_TOO_DEEP;
  n = (struct acpi_namespace_node *)kzalloc(sizeof(*n), GFP_KERNEL);
  if (!n) return AE_NO_MEMORY;
  n->name = name;
  n->type = type;
  n->owner = owner;
  n->parent = scope;
  // Kept in creation order: walks see the table's order.
  struct acpi_namespace_node **link = &scope->child;
  while (*link) link = &(*link)->peer;
  *link = n;
  root->count++;
  acpi_ns_node_count = root->count;
  *out = n;
  return AE_OK;
}

void aml_ns_attach(struct acpi_namespace_node *node, struct aml_object *obj) {
  aml_put(node->object);
  node->object = obj;
  if (obj && obj->type < AML_REF_NODE) node->type = obj->type;
  // Objects that name other nodes pin them.
  if (obj && obj->type == ACPI_TYPE_FIELD_UNIT) {
    if (obj->field.region) obj->field.region->flags |= NODE_PINNED;
    if (obj->field.other) obj->field.other->flags |= NODE_PINNED;
    if (obj->field.data) obj->field.data->flags |= NODE_PINNED;
  }
}

static void free_subtree(struct aml_root *root, struct acpi_namespace_node *n) {
  // Children first, iteratively through the child chain.
  while (n->child) {
    struct acpi_namespace_node *c = n->child;
    n->child = c->peer;
    c->peer = nullptr;
    free_subtree(root, c);
  }
  aml_put(n->object);
  n->object = nullptr;
  aml_free_node_extras(n);
  n->parent = nullptr;
  if (root && root->count) root->count--;
  if (n->flags & NODE_PINNED)
    n->flags |= NODE_DEAD;
  else
    kfree(n);
}

void aml_ns_remove(struct acpi_namespace_node *node) {
  struct acpi_namespace_node *p = node->parent;
  if (!p) return;
  struct aml_root *root = container_of(aml_ns_root_of(node), struct aml_root, node);
  for (struct acpi_namespace_node **l = &p->child; *l; l = &(*l)->peer)
    if (*l == node) {
      *l = node->peer;
      break;
    }
  node->peer = nullptr;
  free_subtree(root, node);
  acpi_ns_node_count = root->count;
}

void aml_ns_remove_owner(struct acpi_namespace_node *root, u16 owner) {
  // Depth-first over the tree without recursion: nodes of the owner go
  // with their subtrees.
  struct acpi_namespace_node *n = root->child;
  while (n) {
    if (n->owner == owner) {
      struct acpi_namespace_node *next = n->peer, *up = n->parent;
      aml_ns_remove(n);
      n = next;
      while (!n && up && up != root) {
        n = up->peer;
        up = up->parent;
      }
      continue;
    }
    if (n->child) {
      n = n->child;
      continue;
    }
    while (n && !n->peer) {
      n = n->parent;
      if (n == root) n = nullptr;
    }
    if (n) n = n->peer;
  }
}

// Text paths: "\\_SB.PCI0", "^^LNKA", "_STA"; short segments are padded.
acpi_status aml_ns_lookup_text(struct acpi_namespace_node *scope, const char *path,
                               struct acpi_namespace_node **out) {
  if (!path || !scope) return AE_BAD_PARAMETER;
  struct acpi_namespace_node *n = scope;
  if (*path == '\\') {
    n = aml_ns_root_of(scope);
    path++;
  }
  while (*path == '^') {
    if (!n->parent) return AE_NOT_FOUND;
    n = n->parent;
    path++;
  }
  while (*path) {
    char s[4] = {'_', '_', '_', '_'};
    int i = 0;
    while (*path && *path != '.') {
      if (i == 4) return AE_BAD_PARAMETER;
      s[i++] = *path++;
    }
    if (!i) return AE_BAD_PARAMETER;
    if (*path == '.') path++;
    n = aml_ns_child(n, seg(s));
    if (!n) return AE_NOT_FOUND;
  }
  *out = n;
  return AE_OK;
}

// A name kept in a package: a single segment is searched for upwards from
// the scope it was written in, like any name in byte code.
acpi_status aml_ns_resolve_ref(struct acpi_namespace_node *scope, const char *path,
                               struct acpi_namespace_node **out) {
  if (aml_ns_lookup_text(scope, path, out) == AE_OK) return AE_OK;
  if (strchr(path, '.') || *path == '\\' || *path == '^') return AE_NOT_FOUND;
  for (struct acpi_namespace_node *s = scope ? scope->parent : nullptr; s; s = s->parent)
    if (aml_ns_lookup_text(s, path, out) == AE_OK) return AE_OK;
  return AE_NOT_FOUND;
}

static struct acpi_namespace_node *new_root(bool scratch) {
  struct aml_root *r = (struct aml_root *)kzalloc(sizeof(*r), GFP_KERNEL);
  if (!r) return nullptr;
  r->node.name = seg("\\___");
  r->node.type = ACPI_TYPE_DEVICE;
  r->node.flags = scratch ? NODE_SCRATCH : 0;
  static const char *const scopes[] = {"_GPE", "_PR_", "_SB_", "_SI_", "_TZ_"};
  struct acpi_namespace_node *n;
  for (const char *s : scopes)
    if (aml_ns_add(&r->node, seg(s), ACPI_TYPE_ANY, 0, &n) == AE_OK && !strcmp(s, "_SB_")) n->type = ACPI_TYPE_DEVICE;
  struct aml_object *o;
  if (aml_ns_add(&r->node, seg("_GL_"), ACPI_TYPE_MUTEX, 0, &n) == AE_OK && (o = aml_alloc(ACPI_TYPE_MUTEX)))
    aml_ns_attach(n, o);
  if (aml_ns_add(&r->node, seg("_REV"), ACPI_TYPE_INTEGER, 0, &n) == AE_OK)
    aml_ns_attach(n, aml_int(acpi_rev_override ? 5 : 2));
  if (aml_ns_add(&r->node, seg("_OS_"), ACPI_TYPE_STRING, 0, &n) == AE_OK)
    aml_ns_attach(n, aml_string("Microsoft Windows NT", 20));
  if (acpi_osi_available() && aml_ns_add(&r->node, seg("_OSI"), ACPI_TYPE_METHOD, 0, &n) == AE_OK &&
      (o = aml_alloc(ACPI_TYPE_METHOD))) {
    o->method.flags = 1;
    o->method.native = aml_osi;
    aml_ns_attach(n, o);
  }
  return &r->node;
}

acpi_status acpi_initialize_namespace(void) {
  if (acpi_gbl_root_node) return AE_OK;
  aml_events_setup();
  acpi_gbl_root_node = new_root(false);
  return acpi_gbl_root_node ? AE_OK : AE_NO_MEMORY;
}

acpi_status acpi_initialize_subsystem(void) { return acpi_initialize_namespace(); }

acpi_status acpi_ns_create_scratch(acpi_handle *root) {
  aml_lock();
  *root = new_root(true);
  aml_unlock();
  return *root ? AE_OK : AE_NO_MEMORY;
}

void acpi_ns_delete_scratch(acpi_handle root) {
  if (!root || !(root->flags & NODE_SCRATCH)) return;
  aml_lock();
  struct aml_root *r = container_of(root, struct aml_root, node);
  while (root->child) aml_ns_remove(root->child);
  aml_forget_tables(root);
  kfree(r);
  aml_unlock();
}

// ---- services on handles -------------------------------------------------------

acpi_status acpi_get_handle(acpi_handle parent, const char *pathname, acpi_handle *out) {
  if (!pathname || !out) return AE_BAD_PARAMETER;
  if (!parent) {
    if (*pathname != '\\') return AE_BAD_PARAMETER;
    parent = acpi_gbl_root_node;
  }
  if (!parent) return AE_NOT_EXIST;
  aml_lock();
  acpi_status s = aml_ns_lookup_text(parent, pathname, out);
  aml_unlock();
  return s;
}

acpi_status acpi_get_parent(acpi_handle handle, acpi_handle *out) {
  if (!handle || !out) return AE_BAD_PARAMETER;
  if (!handle->parent) return AE_NULL_ENTRY;
  *out = handle->parent;
  return AE_OK;
}

acpi_status acpi_get_type(acpi_handle handle, acpi_object_type *out) {
  if (!handle || !out) return AE_BAD_PARAMETER;
  *out = handle->type;
  return AE_OK;
}

static u32 put_seg(char *p, u32 name) {
  for (int i = 0; i < 4; i++) p[i] = (char)(name >> (8 * i));
  return 4;
}

acpi_status acpi_get_name(acpi_handle handle, u32 name_type, struct acpi_buffer *out) {
  if (!handle || !out) return AE_BAD_PARAMETER;
  char tmp[5 * 64 + 2];
  u32 len = 0;
  if (name_type == ACPI_SINGLE_NAME) {
    len = put_seg(tmp, handle->name);
  } else {
    struct acpi_namespace_node *chain[64];
    u32 d = 0;
    for (struct acpi_namespace_node *n = handle; n->parent && d < 64; n = n->parent) chain[d++] = n;
    tmp[len++] = '\\';
    while (d--) {
      len += put_seg(tmp + len, chain[d]->name);
      if (d) tmp[len++] = '.';
    }
  }
  tmp[len] = 0;
  if (out->length == ACPI_ALLOCATE_BUFFER) {
    out->pointer = kmalloc(len + 1, GFP_KERNEL);
    if (!out->pointer) return AE_NO_MEMORY;
  } else if (out->length < len + 1 || !out->pointer) {
    out->length = len + 1;
    return AE_BUFFER_OVERFLOW;
  }
  memcpy(out->pointer, tmp, len + 1);
  out->length = len + 1;
  return AE_OK;
}

acpi_status acpi_walk_namespace(acpi_object_type type, acpi_handle start, u32 max_depth, acpi_walk_callback down,
                                acpi_walk_callback up, void *context, void **ret) {
  if (!start) start = acpi_gbl_root_node;
  if (!start || (!down && !up) || !max_depth) return AE_BAD_PARAMETER;
  struct acpi_namespace_node *n = start->child;
  u32 depth = 1;
  while (n) {
    bool match = type == ACPI_TYPE_ANY || n->type == type;
    acpi_status s = AE_OK;
    if (match && down) s = down(n, depth, context, ret);
    if (s == AE_CTRL_TERMINATE) return AE_OK;
    bool descend = s != AE_CTRL_DEPTH && n->child && depth < max_depth;
    if (s != AE_OK && s != AE_CTRL_DEPTH) return s;
    if (descend) {
      n = n->child;
      depth++;
      continue;
    }
    // Leave this node, then climb while there is no next peer.
    for (;;) {
      if (match && up) {
        s = up(n, depth, context, ret);
        if (s == AE_CTRL_TERMINATE) return AE_OK;
        if (s != AE_OK && s != AE_CTRL_DEPTH) return s;
      }
      if (n->peer) {
        n = n->peer;
        break;
      }
      n = n->parent;
      depth--;
      if (n == start || !n) return AE_OK;
      match = type == ACPI_TYPE_ANY || n->type == type;
    }
  }
  return AE_OK;
}
