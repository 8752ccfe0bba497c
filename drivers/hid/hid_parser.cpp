// The HID device record and the report-descriptor parser: items are read
// one by one into a parse state (global state with its stack, local usages,
// the collection stack), main items build collections and fields of the
// report model; a lighter pre-scan of the same items chooses the group.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/export.h"
#include "nolvo/mm_util.h"
#include "nolvo/errno.h"
#include "nolvo/hid.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "hid_internal.h"

// ---- the device record ----------------------------------------------------------------------------

static void hid_init_report_tables(struct hid_dev *hdev) {
  // Serves both a new device and hid_discard_reports, so it must leave each table in the state
  // hid_register_report expects: an empty list, no report under any ID and no numbered reports.
  for (unsigned int k = 0; k < HID_REPORT_TYPES; k++) {
    struct hid_report_table *t = &hdev->reports[k];
    t->numbered = false;
    INIT_LIST_HEAD(&t->report_list);
    memset(t->by_id, 0, sizeof(t->by_id));
  }
}

// Runs when the last reference to the device goes. hid_discard_reports frees what the parse built,
// including the parsed descriptor, but not the raw dev_descriptor, so that is freed here, before
// the record that holds the pointer.
static void hid_device_release(struct device *dev) {
  struct hid_dev *hdev = to_hid_dev(dev);
  hid_discard_reports(hdev);
  kfree(hdev->dev_descriptor);
  kfree(hdev);
}

// Returns an ERR_PTR on failure, not null, so callers must test with IS_ERR. After
// device_initialize the record is reference counted and is given up with put_device, which ends in
// hid_device_release; a plain kfree would skip that.
struct hid_dev *hid_allocate_device(void) {
  struct hid_dev *hdev = (struct hid_dev *)kzalloc(sizeof(*hdev), GFP_KERNEL);
  if (!hdev) return (struct hid_dev *)ERR_PTR(-ENOMEM);
  device_initialize(&hdev->dev);
  hdev->dev.release = hid_device_release;
  hdev->dev.bus = &hid_bus_type;
  hdev->dev.power.async_suspend = true;
  hid_init_report_tables(hdev);
  INIT_LIST_HEAD(&hdev->inputs);
  __init_waitqueue_head(&hdev->debug_wait, "&hdev->debug_wait", nullptr);
  INIT_LIST_HEAD(&hdev->debug_list);
  spin_lock_init(&hdev->debug_list_lock);
  sema_init(&hdev->input_lock, 1);
  __mutex_init(&hdev->open_lock, "&hdev->ll_open_lock", nullptr);
  return hdev;
}

// Stores a private copy of the raw descriptor and parses nothing; hid_scan_report and
// hid_open_report read it later. A length of 0 still copies one byte, so `bytes` must be readable
// for at least one, while the recorded length stays 0.
int hid_parse_report(struct hid_dev *hdev, const u8 *bytes, unsigned int len) {
  u8 *copy = (u8 *)kmemdup(bytes, len ? len : 1, GFP_KERNEL);
  if (!copy) return -ENOMEM;
  // The old copy goes only after the new one exists, so a failed allocation leaves the previous
  // descriptor and its length in place.
  kfree(hdev->dev_descriptor);
  hdev->dev_descriptor = copy;
  hdev->dev_descriptor_len = len;
  return 0;
}

// Each field is one kvzalloc block that also holds its usages and values, so a single kvfree per
// field releases all three. The report must already be off its table, or the table must be reset
// afterwards.
static void hid_free_report(struct hid_report *report) {
  for (unsigned int n = 0; n < report->field_count; n++) kvfree(report->fields[n]);
  kfree(report);
}

// Returns the device to its unparsed state. It serves failed parses as well as release, so it
// copes with a half-built model, and by clearing pointers and counts it leaves nothing for a
// second call to free twice. Clearing HID_ST_PARSED lets hid_open_report run again. The raw
// dev_descriptor is kept.
void hid_discard_reports(struct hid_dev *hdev) {
  for (unsigned int k = 0; k < HID_REPORT_TYPES; k++) {
    struct hid_report_table *t = &hdev->reports[k];
    for (unsigned int id = 0; id < HID_MAX_IDS; id++)
      if (t->by_id[id]) hid_free_report(t->by_id[id]);
  }
  // The list heads still link the freed reports, so the tables are rebuilt here and the lists are
  // not walked in between.
  hid_init_report_tables(hdev);
  kfree(hdev->descriptor);
  hdev->descriptor = nullptr;
  hdev->descriptor_len = 0;
  kfree(hdev->collections);
  hdev->collections = nullptr;
  hdev->collection_capacity = hdev->collection_count = hdev->application_count = 0;
  hdev->status &= ~HID_ST_PARSED;
}

// Finds or creates the report for a kind and ID. Main items that share both therefore add fields
// to one report, which keeps the application usage of the item that created it. Null means an
// index out of range or a failed allocation.
struct hid_report *hid_register_report(struct hid_dev *hdev, unsigned int kind, unsigned int id,
                                       unsigned int application) {
  if (id >= HID_MAX_IDS || kind >= HID_REPORT_TYPES) return nullptr;
  struct hid_report_table *t = &hdev->reports[kind];
  if (t->by_id[id]) return t->by_id[id];
  struct hid_report *report = (struct hid_report *)kzalloc(sizeof(*report), GFP_KERNEL);
  if (!report) return nullptr;
  // ID 0 stands for a descriptor without Report ID items, since hid_parser_global rejects an
  // explicit 0. Any other ID marks the whole table as numbered.
  if (id != 0) t->numbered = true;
  report->id = id;
  report->kind = kind;
  report->size = 0;
  report->hdev = hdev;
  report->application = application;
  INIT_LIST_HEAD(&report->input_link);
  t->by_id[id] = report;
  // Adding at the tail keeps the list in the order the descriptor introduces the reports, and
  // hid_validate_values relies on that for its first entry.
  list_add_tail(&report->list, &t->report_list);
  return report;
}

static const char *const hid_report_names[] = {"HID_INPUT_REPORT", "HID_OUTPUT_REPORT", "HID_FEATURE_REPORT"};

// Lets a driver check that a report has the shape it needs before it indexes fields and values.
// Success guarantees that fields[field_index] exists and has at least value_count values; it says
// nothing about the other fields.
struct hid_report *hid_validate_values(struct hid_dev *hdev, unsigned int kind, unsigned int id,
                                       unsigned int field_index, unsigned int value_count) {
  // This check must precede any use of `kind`, which indexes both the report tables and
  // hid_report_names.
  if (kind > HID_FEATURE_REPORT) {
    hid_err(hdev, "invalid HID report type %u\n", kind);
    return nullptr;
  }
  if (id >= HID_MAX_IDS) {
    hid_err(hdev, "invalid HID report id %u\n", id);
    return nullptr;
  }
  struct hid_report *report;
  // ID 0 asks for the first report of the kind, whatever its real ID, so a driver need not know
  // whether the device numbers its reports.
  if (id == 0) report = list_first_entry_or_null(&hdev->reports[kind].report_list, struct hid_report, list);
  else report = hdev->reports[kind].by_id[id];
  if (!report) {
    hid_err(hdev, "missing %s %u\n", hid_report_names[kind], id);
    return nullptr;
  }
  if (report->field_count <= field_index) {
    hid_err(hdev, "not enough fields in %s %u\n", hid_report_names[kind], id);
    return nullptr;
  }
  if (report->fields[field_index]->value_count < value_count) {
    hid_err(hdev, "not enough values in %s %u field %u\n", hid_report_names[kind], id, field_index);
    return nullptr;
  }
  return report;
}

// Sign-extends the low `bits` bits of a value. With 4 bits, 0xe has bit 3 set and becomes
// 0xfffffffe, which is -2, while 0x6 stays 6. Apart from the 8- and 16-bit casts nothing is masked
// off, so the caller must pass a value with no bits set above the width.
s32 hid_snto32(u32 value, unsigned int bits) {
  if (!value || !bits) return 0;
  // Shifting a 32-bit value by 32 or more is undefined, so full-width values leave before the
  // shifts below.
  if (bits >= 32) return (s32)value;
  switch (bits) {
    case 8: return (s32)(s8)value;
    case 16: return (s32)(s16)value;
    default: break;
  }
  return value & (1u << (bits - 1)) ? (s32)(value | (0xffffffffu << bits)) : (s32)value;
}

// ---- items ----------------------------------------------------------------------------------------------

const u8 *hid_fetch_item(const u8 *start, const u8 *end, struct hid_item *item) {
  // Returns the position after the item, or null both at the end and when the item's data would
  // run past `end`; a caller tells the two apart by comparing its own position with `end`. After
  // null the contents of `item` must not be used.
  if (start >= end) return nullptr;
  u8 b = *start++;
  // The prefix holds the size code in bits 0-1, the type in bits 2-3 and the tag in bits 4-7. The
  // bytes 0x05 0x01 give size 1, type 1 (global), tag 0 (usage page) and data 1.
  item->type = (b >> 2) & 3;
  item->tag = (b >> 4) & 15;
  if (item->tag == HID_ITEM_TAG_LONG) {
    item->format = HID_ITEM_FORMAT_LONG;
    if (end - start < 2) return nullptr;
    // In a long item the byte after the prefix is the data length and the next one the real tag,
    // which replaces the 15 taken from the prefix. The data is not copied, so longdata is valid
    // only as long as the descriptor buffer.
    item->size = *start++;
    item->tag = *start++;
    if (end - start < item->size) return nullptr;
    item->data.longdata = start;
    return start + item->size;
  }
  item->format = HID_ITEM_FORMAT_SHORT;
  switch (b & 3) {
    case 0: item->size = 0; return start;
    case 1:
      if (end - start < 1) return nullptr;
      item->size = 1;
      item->data.u8_ = start[0];
      return start + 1;
    case 2:
      if (end - start < 2) return nullptr;
      item->size = 2;
      // Data is little-endian and may start at any address, so it is put together byte by byte:
      // 0xff 0x7f gives 0x7fff on any host.
      item->data.u16_ = (u16)(start[0] | start[1] << 8);
      return start + 2;
    default:
      // Size code 3 means four bytes, not three.
      if (end - start < 4) return nullptr;
      item->size = 4;
      item->data.u32_ = (u32)start[0] | (u32)start[1] << 8 | (u32)start[2] << 16 | (u32)start[3] << 24;
      return start + 4;
  }
}

// The size tells which union member hid_fetch_item filled. An item without data reads as 0, which
// is how a bare item resets a global value.
static u32 item_udata(const struct hid_item *item) {
  switch (item->size) {
    case 1: return item->data.u8_;
    case 2: return item->data.u16_;
    case 4: return item->data.u32_;
    default: return 0;
  }
}

// The same bytes as item_udata but sign-extended from the item's own width: a one-byte 0xff is -1
// here and 255 there.
static s32 item_sdata(const struct hid_item *item) {
  switch (item->size) {
    case 1: return item->data.s8_;
    case 2: return item->data.s16_;
    case 4: return item->data.s32_;
    default: return 0;
  }
}

// ---- the parse state ------------------------------------------------------------------------------------

static struct hid_parse_state *hid_alloc_parse_state(struct hid_dev *hdev) {
  // The zeroed state is a valid start: empty stacks, no usages, and report ID 0 until a Report ID
  // item is read.
  struct hid_parse_state *p = (struct hid_parse_state *)vzalloc(sizeof(*p));
  if (p) p->hdev = hdev;
  return p;
}

static void hid_free_parse_state(struct hid_parse_state *p) {
  // The collection stack is allocated on the first Begin Collection, so it may still be null here,
  // which kfree accepts.
  kfree(p->collection_stack);
  vfree(p);
}

// After every main item: entries above usage_count are never read again.
static void hid_clear_local(struct hid_parse_state *p) {
  p->local.usage_count = 0;
  p->local.usage_minimum = 0;
  // An open delimiter is forgotten here as well, so the check at the end of hid_open_report sees
  // only one opened after the last main item.
  p->local.delimiter_depth = 0;
  p->local.delimiter_branch = 0;
}

static unsigned int hid_current_collection(const struct hid_parse_state *p) {
  // Outside every collection the result is 0, which is also the index of the first collection
  // opened.
  return p->collection_depth ? p->collection_stack[p->collection_depth - 1] : 0;
}

static int hid_add_usage(struct hid_parse_state *p, u32 usage, u8 size) {
  struct hid_local_state *l = &p->local;
  if (l->usage_count >= HID_MAX_USAGES) {
    hid_err(p->hdev, "usage index exceeded\n");
    return -1;
  }
  // A usage of up to two bytes takes the current page as its upper half: page 0x01 and usage 0x30
  // give 0x00010030. A four-byte usage brings its own page and is stored as it is. The size is
  // kept beside it so that hid_complete_usage_pages can tell them apart later.
  if (size <= 2) usage = p->global.usage_page << 16 | (usage & 0xffff);
  l->usage[l->usage_count] = usage;
  l->usage_size[l->usage_count] = size;
  l->usage_collection[l->usage_count] = hid_current_collection(p);
  l->usage_count++;
  return 0;
}

// A Usage Page item after Usage items still applies to them: from the last
// usage back, every short usage up to the first already on the current page
// gets that page.
static void hid_complete_usage_pages(struct hid_parse_state *p) {
  // For example, usage 0x30 read while the page is 0 is stored as 0x00000030; if Usage Page 1
  // follows before the main item, it becomes 0x00010030. A four-byte usage in between is passed
  // over without ending the walk.
  struct hid_local_state *l = &p->local;
  u32 page = p->global.usage_page;
  for (unsigned int i = l->usage_count; i-- > 0;) {
    if (l->usage_size[i] > 2) continue;
    if ((l->usage[i] >> 16) == page) break;
    l->usage[i] = page << 16 | (l->usage[i] & 0xffff);
  }
}

// ---- global and local items ---------------------------------------------------------------------------

static int hid_parser_global(struct hid_parse_state *p, struct hid_item *item) {
  struct hid_global_state *g = &p->global;
  switch (item->tag) {
    case HID_GLOBAL_ITEM_TAG_PUSH:
      if (p->global_depth >= HID_GLOBAL_STACK_SIZE) {
        hid_err(p->hdev, "global environment stack overflow\n");
        return -1;
      }
      // The entry is a full copy of the global state, so the matching pop also brings back report
      // ID, size and count, not just the usage page.
      p->global_stack[p->global_depth++] = *g;
      return 0;
    case HID_GLOBAL_ITEM_TAG_POP:
      if (!p->global_depth) {
        hid_err(p->hdev, "global environment stack underflow\n");
        return -1;
      }
      *g = p->global_stack[--p->global_depth];
      return 0;
    case HID_GLOBAL_ITEM_TAG_USAGE_PAGE: g->usage_page = item_udata(item); return 0;
    case HID_GLOBAL_ITEM_TAG_LOGICAL_MINIMUM: g->logical_minimum = item_sdata(item); return 0;
    case HID_GLOBAL_ITEM_TAG_LOGICAL_MAXIMUM:
      // How the maximum reads depends on the minimum seen so far, so the minimum has to come
      // first; a later one does not reinterpret it. A one-byte 0xff after minimum 0 is 255, but
      // after minimum -127 it is -1.
      g->logical_maximum = g->logical_minimum < 0 ? item_sdata(item) : (s32)item_udata(item);
      return 0;
    case HID_GLOBAL_ITEM_TAG_PHYSICAL_MINIMUM: g->physical_minimum = item_sdata(item); return 0;
    case HID_GLOBAL_ITEM_TAG_PHYSICAL_MAXIMUM:
      g->physical_maximum = g->physical_minimum < 0 ? item_sdata(item) : (s32)item_udata(item);
      return 0;
    case HID_GLOBAL_ITEM_TAG_UNIT_EXPONENT: {
      s32 raw = item_sdata(item);
      // A value with nothing above bit 3 is a 4-bit two's-complement number.
      g->unit_exponent = (raw & ~0xf) ? raw : hid_snto32((u32)raw, 4);
      return 0;
    }
    case HID_GLOBAL_ITEM_TAG_UNIT: g->unit = item_udata(item); return 0;
    case HID_GLOBAL_ITEM_TAG_REPORT_SIZE:
      g->report_size = item_udata(item);
      // Size and count are both bounded as they arrive because hid_add_field multiplies them to
      // advance the report's length.
      if (g->report_size > HID_MAX_REPORT_SIZE) {
        hid_err(p->hdev, "invalid report_size %d\n", (int)g->report_size);
        return -1;
      }
      return 0;
    case HID_GLOBAL_ITEM_TAG_REPORT_COUNT:
      g->report_count = item_udata(item);
      if (g->report_count > HID_MAX_USAGES) {
        hid_err(p->hdev, "invalid report_count %d\n", (int)g->report_count);
        return -1;
      }
      return 0;
    case HID_GLOBAL_ITEM_TAG_REPORT_ID:
      g->report_id = item_udata(item);
      // 0 is kept for "no Report ID", and the upper bound matches the by_id tables that the ID
      // indexes.
      if (g->report_id == 0 || g->report_id >= HID_MAX_IDS) {
        hid_err(p->hdev, "report_id %u is invalid\n", g->report_id);
        return -1;
      }
      return 0;
    default:
      hid_err(p->hdev, "unknown global tag 0x%x\n", item->tag);
      return -1;
  }
}

static int hid_parser_local(struct hid_parse_state *p, struct hid_item *item) {
  struct hid_local_state *l = &p->local;
  u32 data = item_udata(item);
  switch (item->tag) {
    case HID_LOCAL_ITEM_TAG_DELIMITER:
      if (data) {
        if (l->delimiter_depth) {
          hid_err(p->hdev, "nested delimiters\n");
          return -1;
        }
        l->delimiter_depth++;
        // Counts the delimited sets since the last main item. Usages in the first set are kept;
        // once a second set opens, the branch is above 1 and usage items are ignored until
        // hid_clear_local resets it, even after the set closes.
        l->delimiter_branch++;
      } else {
        if (!l->delimiter_depth) {
          hid_err(p->hdev, "bogus close delimiter\n");
          return -1;
        }
        l->delimiter_depth--;
      }
      return 0;
    case HID_LOCAL_ITEM_TAG_USAGE:
      if (l->delimiter_branch > 1) {
        hid_dbg_core("%s: alternative usage ignored\n");
        return 0;
      }
      return hid_add_usage(p, data, item->size);
    case HID_LOCAL_ITEM_TAG_USAGE_MINIMUM:
      if (l->delimiter_branch > 1) {
        hid_dbg_core("%s: alternative usage ignored\n");
        return 0;
      }
      // Only remembered here; it is the Usage Maximum item that turns the range into usages, so
      // the minimum must come before it.
      l->usage_minimum = data;
      return 0;
    case HID_LOCAL_ITEM_TAG_USAGE_MAXIMUM: {
      if (l->delimiter_branch > 1) {
        hid_dbg_core("%s: alternative usage ignored\n");
        return 0;
      }
      // 64-bit arithmetic keeps the sum below from wrapping and lets the loop end even when the
      // maximum is 0xffffffff. A maximum below the minimum adds no usages and is not an error.
      u64 max = data, min = l->usage_minimum;
      if (max >= min && l->usage_count + (max - min) >= HID_MAX_USAGES) {
        // Cuts the range to the free slots: with 2 usages stored, max - min + 1 becomes
        // HID_MAX_USAGES - 2. The rest of the range is dropped and the parse goes on.
        max = HID_MAX_USAGES - 1 - l->usage_count + min;
        // Not while pre-scanning: the device gets its name only once added.
        const char *dname = dev_name(&p->hdev->dev);
        if (dname && dname[0]) hid_warn(p->hdev, "ignoring exceeding usage max\n");
        if (!max) {
          hid_err(p->hdev, "no more usage index available\n");
          return -1;
        }
      }
      for (u64 n = min; n <= max; n++) {
        // With page 0x09, minimum 1 and maximum 3 this adds 0x00090001 to 0x00090003. The Usage
        // Maximum item's size decides for the whole range whether the current page is applied.
        if (hid_add_usage(p, (u32)n, item->size)) {
          hid_dbg_core("%s: hid_add_usage failed\n");
          return -1;
        }
      }
      return 0;
    }
    default:
      // Local tags this parser does not use are skipped, whereas an unknown global tag fails the
      // item.
      if (hid_debug) printk(KERN_DEBUG "%s: unknown local item tag 0x%x\n", HID_CORE_SOURCE, item->tag);
      return 0;
  }
}

static int hid_parser_reserved(struct hid_parse_state *, struct hid_item *item) {
  if (hid_debug) printk(KERN_DEBUG "%s: reserved item type, tag 0x%x\n", HID_CORE_SOURCE, item->tag);
  return 0;
}

// ---- main items -----------------------------------------------------------------------------------------

static int hid_open_collection(struct hid_parse_state *p, unsigned int type) {
  struct hid_dev *hdev = p->hdev;
  // Capacity starts at 0 with a null stack, and krealloc of null simply allocates. If it fails,
  // the old stack still belongs to the parse state and is freed with it.
  if (p->collection_depth == p->collection_stack_capacity) {
    unsigned int cap = p->collection_stack_capacity + HID_COLLECTION_STACK_STEP;
    unsigned int *stack = (unsigned int *)krealloc(p->collection_stack, cap * sizeof(unsigned int), GFP_KERNEL);
    if (!stack) return -ENOMEM;
    p->collection_stack = stack;
    p->collection_stack_capacity = cap;
  }
  if (hdev->collection_count == hdev->collection_capacity) {
    // Doubling works only from a nonzero capacity, which hid_open_report provides before the first
    // item. The array moves when it grows, so stacks, parents and usages refer to collections by
    // index and no pointer into it may be held across this call.
    unsigned int cap = hdev->collection_capacity * 2;
    struct hid_collection *c = (struct hid_collection *)kcalloc(cap, sizeof(*c), GFP_KERNEL);
    if (!c) {
      hid_err(hdev, "failed to reallocate collection array\n");
      return -ENOMEM;
    }
    memcpy(c, hdev->collections, hdev->collection_count * sizeof(*c));
    kfree(hdev->collections);
    hdev->collections = c;
    hdev->collection_capacity = cap;
  }
  unsigned int index = hdev->collection_count++;
  p->collection_stack[p->collection_depth++] = index;
  struct hid_collection *c = &hdev->collections[index];
  c->type = type;
  // A collection takes the first of its pending usages; further ones are dropped when the main
  // item clears the local state.
  c->usage = p->local.usage_count ? p->local.usage[0] : 0;
  c->level = p->collection_depth - 1;
  // The stack already includes the new entry, so the parent is one below the top. An application
  // collection opened first has index 0, level 0 and parent -1; a physical one inside it gets
  // index 1, level 1 and parent 0.
  c->parent = c->level ? (s32)p->collection_stack[p->collection_depth - 2] : -1;
  if (type == HID_COLLECTION_APPLICATION) hdev->application_count++;
  return 0;
}

static int hid_close_collection(struct hid_parse_state *p) {
  if (!p->collection_depth) {
    hid_err(p->hdev, "collection stack underflow\n");
    return -EINVAL;
  }
  // Only the nesting ends; the collection's record stays in the device, where fields and usages go
  // on referring to it by index.
  p->collection_depth--;
  return 0;
}

// The usage of the innermost open collection of `type`, or 0.
static unsigned int hid_lookup_collection(const struct hid_parse_state *p, unsigned int type) {
  for (unsigned int n = p->collection_depth; n-- > 0;) {
    const struct hid_collection *c = &p->hdev->collections[p->collection_stack[n]];
    if (c->type == type) return c->usage;
  }
  return 0;
}

// Adds one field to the report for the current ID, taking its layout from the global state and its
// usages from the local state. On an error the report may already be registered or lengthened;
// hid_open_report then discards the whole model.
static int hid_add_field(struct hid_parse_state *p, unsigned int kind, u32 flags) {
  struct hid_global_state *g = &p->global;
  struct hid_local_state *l = &p->local;
  unsigned int application = hid_lookup_collection(p, HID_COLLECTION_APPLICATION);
  struct hid_report *report = hid_register_report(p->hdev, kind, g->report_id, application);
  if (!report) {
    hid_err(p->hdev, "hid_register_report failed\n");
    return -1;
  }
  // Mirrors how the maximum was read. With minimum 0, a four-byte maximum of 0xffffffff is stored
  // as -1 and must be compared unsigned to count as the larger one.
  bool bad = g->logical_minimum < 0 ? g->logical_maximum < g->logical_minimum
                                    : (u32)g->logical_maximum < (u32)g->logical_minimum;
  if (bad) {
    if (hid_debug)
      printk(KERN_DEBUG "%s: logical range invalid 0x%x 0x%x\n", HID_CORE_SOURCE, (u32)g->logical_minimum,
             (u32)g->logical_maximum);
    return -1;
  }
  // The field starts where the report ended so far. Three 1-bit values followed by one 5-bit
  // padding item take offsets 0 and 3 and bring the size to 8 bits.
  unsigned int offset = report->size;
  report->size += g->report_size * g->report_count;
  if (report->size > HID_MAX_REPORT_BITS) {
    hid_err(p->hdev, "report is too long\n");
    return -1;
  }
  if (!l->usage_count) return 0;  // padding: only the bits count
  // There must be room for each usage and for each value, whichever are more. An array of 6 values
  // choosing among 101 usages gets n = 101 but keeps value_count 6.
  unsigned int n = l->usage_count > g->report_count ? l->usage_count : g->report_count;
  // The field is dropped without failing the parse; its bits are already in report->size, so later
  // fields keep their right offsets.
  if (report->field_count == HID_MAX_FIELDS) {
    hid_err(p->hdev, "too many fields in report\n");
    return 0;
  }
  struct hid_field *field = (struct hid_field *)kvzalloc(
      sizeof(struct hid_field) + n * sizeof(struct hid_usage) + n * sizeof(s32), GFP_KERNEL);
  if (!field) return 0;
  // Usages and values are laid out directly behind the field in the same allocation, so neither
  // may be freed or resized by itself.
  field->usages = (struct hid_usage *)(field + 1);
  field->values = (s32 *)(field->usages + n);
  field->index = report->field_count;
  report->fields[report->field_count++] = field;
  field->report = report;
  field->physical = hid_lookup_collection(p, HID_COLLECTION_PHYSICAL);
  field->logical = hid_lookup_collection(p, HID_COLLECTION_LOGICAL);
  field->application = application;
  for (unsigned int i = 0; i < n; i++) {
    // When there are fewer usages than values, the last usage repeats: 3 usages for 5 values leave
    // entries 3 and 4 with usage 2.
    unsigned int j = i < l->usage_count ? i : l->usage_count - 1;
    field->usages[i].usage = l->usage[j];
    field->usages[i].collection_index = l->usage_collection[j];
    field->usages[i].usage_index = i;
    field->usages[i].resolution_multiplier = 1;
  }
  field->usage_count = n;
  field->flags = flags;
  field->bit_offset = offset;
  field->kind = kind;
  field->value_bits = g->report_size;
  field->value_count = g->report_count;
  field->logical_minimum = g->logical_minimum;
  field->logical_maximum = g->logical_maximum;
  field->physical_minimum = g->physical_minimum;
  field->physical_maximum = g->physical_maximum;
  field->unit_exponent = g->unit_exponent;
  field->unit = g->unit;
  return 0;
}

static int hid_parser_main(struct hid_parse_state *p, struct hid_item *item) {
  // Must come before any handler reads the usages, since a Usage Page item may have arrived after
  // them.
  hid_complete_usage_pages(p);
  u32 data = item_udata(item);
  int ret;
  switch (item->tag) {
    case HID_MAIN_ITEM_TAG_BEGIN_COLLECTION: ret = hid_open_collection(p, data & 0xff); break;
    case HID_MAIN_ITEM_TAG_END_COLLECTION: ret = hid_close_collection(p); break;
    case HID_MAIN_ITEM_TAG_INPUT: ret = hid_add_field(p, HID_INPUT_REPORT, data); break;
    case HID_MAIN_ITEM_TAG_OUTPUT: ret = hid_add_field(p, HID_OUTPUT_REPORT, data); break;
    case HID_MAIN_ITEM_TAG_FEATURE: ret = hid_add_field(p, HID_FEATURE_REPORT, data); break;
    default:
      hid_warn(p->hdev, "unknown main item tag 0x%x\n", item->tag);
      ret = 0;
  }
  // Local items apply to one main item only, so they are cleared after an unknown tag or a failure
  // too.
  hid_clear_local(p);
  return ret;
}

using hid_item_handler = int (*)(struct hid_parse_state *, struct hid_item *);

// ---- resolution multipliers -----------------------------------------------------------------------------

static s32 hid_multiplier_value(struct hid_dev *hdev, const struct hid_field *f) {
  s32 lmin = f->logical_minimum, lmax = f->logical_maximum;
  // Avoids dividing by zero when the logical range is a single value.
  if (lmax == lmin) return 1;
  // Maps the current logical value linearly onto the physical range. With logical 0..1 and
  // physical 1..8, value 0 gives 1 and value 1 gives 1 * 7 / 1 + 1 = 8. During hid_open_report the
  // values are still the zeros from allocation, so a later change of values[0] takes effect only
  // through another call.
  s64 m = ((s64)f->values[0] - lmin) * ((s64)f->physical_maximum - f->physical_minimum) / ((s64)lmax - lmin) +
          f->physical_minimum;
  if (f->unit_exponent) hid_warn(hdev, "unsupported Resolution Multiplier unit exponent %d\n", f->unit_exponent);
  // A factor of 0 or one beyond 255 either way falls back to 1, so the result also fits the s16 it
  // is stored in.
  if (m == 0 || m > 255 || m < -255) {
    hid_warn(hdev, "unsupported Resolution Multiplier %d\n", (int)m);
    m = 1;
  }
  return (s32)m;
}

static void hid_apply_multiplier(struct hid_dev *hdev, struct hid_field *multiplier) {
  unsigned int count = hdev->collection_count;
  unsigned int target = multiplier->usages[0].collection_index;
  if (target >= count) return;  // a usage outside every collection
  // The multiplier governs its nearest enclosing logical collection; if there is none, the climb
  // ends at the outermost collection.
  while (hdev->collections[target].type != HID_COLLECTION_LOGICAL && hdev->collections[target].parent >= 0)
    target = (unsigned int)hdev->collections[target].parent;
  s32 m = hid_multiplier_value(hdev, multiplier);
  struct hid_report *report;
  // Scrolling or similar usages may sit in collections nested below the target, so each input
  // usage climbs its own chain of parents to find out whether it belongs.
  list_for_each_entry(report, &hdev->reports[HID_INPUT_REPORT].report_list, list) {
    for (unsigned int i = 0; i < report->field_count; i++) {
      struct hid_field *f = report->fields[i];
      for (unsigned int u = 0; u < f->usage_count; u++) {
        unsigned int c = f->usages[u].collection_index;
        if (c >= count) continue;
        // Parents are always created before their children, so the walk ends.
        while (hdev->collections[c].parent >= 0 && c != target) c = (unsigned int)hdev->collections[c].parent;
        if (hdev->collections[c].parent >= 0) f->usages[u].resolution_multiplier = (s16)m;
      }
    }
  }
}

// Recomputes the factors from the present feature values by pairing each multiplier field with
// input usages. It needs the complete set of reports and collections, since a multiplier may
// precede the inputs it affects.
void hid_setup_resolution_multiplier(struct hid_dev *hdev) {
  struct hid_report *report;
  list_for_each_entry(report, &hdev->reports[HID_FEATURE_REPORT].report_list, list) {
    for (unsigned int i = 0; i < report->field_count; i++) {
      struct hid_field *f = report->fields[i];
      if (f->value_count < 1) continue;
      for (unsigned int u = 0; u < f->usage_count; u++)
        if (f->usages[u].usage == HID_GD_RESOLUTION_MULTIPLIER) hid_apply_multiplier(hdev, f);
    }
  }
}
EXPORT_SYMBOL(hid_setup_resolution_multiplier);

// ---- the full parse ----------------------------------------------------------------------------------

int hid_open_report(struct hid_dev *hdev) {
  // Indexed by the two type bits of an item, so the order must be main, global, local, reserved;
  // four entries cover all values.
  static const hid_item_handler handlers[] = {hid_parser_main, hid_parser_global, hid_parser_local,
                                              hid_parser_reserved};
  if (WARN_ON(hdev->status & HID_ST_PARSED)) return -EBUSY;
  if (WARN_ON(!hdev->dev_descriptor)) return -ENODEV;
  unsigned int size = hdev->dev_descriptor_len;
  u8 *copy = (u8 *)kmemdup(hdev->dev_descriptor, size ? size : 1, GFP_KERNEL);
  if (!copy) return -ENOMEM;
  u8 *fixed = copy;
  // The driver may edit the copy in place, change the size or return another buffer. It works on a
  // scratch copy, so dev_descriptor keeps what the device sent.
  if (hdev->driver && hdev->driver->report_fixup) fixed = hdev->driver->report_fixup(hdev, copy, &size);
  // Duplicated before the scratch copy is freed, because `fixed` may point into it. The device
  // thus owns its descriptor wherever the fixup's buffer came from.
  hdev->descriptor = (u8 *)kmemdup(fixed, size ? size : 1, GFP_KERNEL);
  kfree(copy);
  if (!hdev->descriptor) return -ENOMEM;
  hdev->descriptor_len = size;

  struct hid_parse_state *p = hid_alloc_parse_state(hdev);
  if (!p) {
    hid_discard_reports(hdev);
    return -ENOMEM;
  }
  hdev->collections = (struct hid_collection *)kcalloc(HID_DEFAULT_NUM_COLLECTIONS, sizeof(struct hid_collection),
                                                       GFP_KERNEL);
  if (!hdev->collections) {
    hid_free_parse_state(p);
    hid_discard_reports(hdev);
    return -ENOMEM;
  }
  hdev->collection_capacity = HID_DEFAULT_NUM_COLLECTIONS;

  const u8 *start = hdev->descriptor, *end = start + size, *next;
  struct hid_item item;
  while ((next = hid_fetch_item(start, end, &item)) != nullptr) {
    // Moves on only after a complete fetch, so the offset reported below is that of the item that
    // could not be read.
    start = next;
    if (item.format != HID_ITEM_FORMAT_SHORT) {
      hid_err(hdev, "unexpected long global item\n");
      goto fail;
    }
    int r = handlers[item.type](p, &item);
    if (r) {
      hid_err(hdev, "item %u %u %u %u parsing failed\n", item.format, (unsigned int)item.size,
              (unsigned int)item.type, (unsigned int)item.tag);
      goto fail;
    }
    // Success is decided here, right after an item that ends exactly at the end. An empty
    // descriptor never enters the loop and therefore fails.
    if (start == end) {
      if (p->collection_depth) {
        hid_err(hdev, "unbalanced collection at end of report description\n");
        goto fail;
      }
      if (p->local.delimiter_depth) {
        hid_err(hdev, "unbalanced delimiter at end of report description\n");
        goto fail;
      }
      hid_setup_resolution_multiplier(hdev);
      hid_free_parse_state(p);
      // Set last, once the model is complete; every failure path leaves it clear.
      hdev->status |= HID_ST_PARSED;
      return 0;
    }
  }
  hid_err(hdev, "item fetching failed at offset %u/%u\n", (unsigned int)(start - hdev->descriptor), size);
fail:
  // Every item failure, a failed allocation among them, is -22.
  hid_free_parse_state(p);
  hid_discard_reports(hdev);
  return -EINVAL;
}

// ---- the pre-scan --------------------------------------------------------------------------------------

enum : unsigned int { HID_SCAN_FLAG_MT_WIN_8 = 0x1, HID_SCAN_FLAG_VENDOR_SPECIFIC = 0x2, HID_SCAN_FLAG_GD_POINTER = 0x4 };

// Compares the full 32 bits, page included, so pages must be completed before it is called.
static bool hid_local_has_usage(const struct hid_parse_state *p, u32 usage) {
  for (unsigned int i = 0; i < p->local.usage_count; i++)
    if (p->local.usage[i] == usage) return true;
  return false;
}

static int hid_scan_main(struct hid_parse_state *p, struct hid_item *item) {
  struct hid_dev *hdev = p->hdev;
  hid_complete_usage_pages(p);
  u32 data = item_udata(item);
  u32 page = p->global.usage_page;
  switch (item->tag) {
    case HID_MAIN_ITEM_TAG_BEGIN_COLLECTION:
      if (page == (HID_UP_SENSOR >> 16) && (data & 0xff) == HID_COLLECTION_PHYSICAL)
        hdev->group = HID_GROUP_SENSOR_HUB;
      // Tested at each Begin Collection, so it undoes a multitouch group set by an Input item
      // earlier in the descriptor.
      if (hdev->vendor == 0x045e && hdev->product == 0x07da && hdev->group == HID_GROUP_MULTITOUCH)
        hdev->group = HID_GROUP_GENERIC;
      if (page == (HID_UP_GENDESK >> 16)) {
        if (hid_local_has_usage(p, HID_GD_POINTER)) p->scan_flags |= HID_SCAN_FLAG_GD_POINTER;
      } else if (page >= 0xff00) {
        p->scan_flags |= HID_SCAN_FLAG_VENDOR_SPECIFIC;
        if (page == 0xffd1 && hid_local_has_usage(p, 0xffd10001)) hdev->group = HID_GROUP_LOGITECH_DJ_DEVICE;
      }
      break;
    case HID_MAIN_ITEM_TAG_FEATURE:
      for (unsigned int i = 0; i < p->local.usage_count; i++) {
        u32 u = p->local.usage[i];
        // The usage alone is not enough; the field must also have the expected shape, 256 bytes
        // for the first usage or a single byte for the second.
        if ((u == 0xff0000c5 && p->global.report_count == 256 && p->global.report_size == 8) ||
            (u == 0xff0000c6 && p->global.report_count == 1 && p->global.report_size == 8))
          p->scan_flags |= HID_SCAN_FLAG_MT_WIN_8;
      }
      break;
    case HID_MAIN_ITEM_TAG_INPUT:
      // Constant inputs are padding, so a contact ID usage on one does not make the device
      // multitouch.
      if (!(data & HID_MAIN_ITEM_CONSTANT) && hid_local_has_usage(p, HID_DG_CONTACTID))
        hdev->group = HID_GROUP_MULTITOUCH;
      break;
    default: break;
  }
  hid_clear_local(p);
  return 0;
}

// Chooses the group from the raw descriptor, before any driver fixup. Handler errors are ignored
// and a truncated item just ends the loop, so a malformed descriptor still gets a group; only a
// failed allocation is reported.
int hid_scan_report(struct hid_dev *hdev) {
  static const hid_item_handler handlers[] = {hid_scan_main, hid_parser_global, hid_parser_local,
                                              hid_parser_reserved};
  struct hid_parse_state *p = hid_alloc_parse_state(hdev);
  if (!p) {
    hid_warn(hdev, "bad device descriptor (%d)\n", -ENOMEM);
    return -ENOMEM;
  }
  hdev->group = HID_GROUP_GENERIC;
  const u8 *start = hdev->dev_descriptor, *end = start + hdev->dev_descriptor_len;
  struct hid_item item;
  while ((start = hid_fetch_item(start, end, &item)) != nullptr) handlers[item.type](p, &item);
  // Judged after the loop because the feature report and the contact ID input may come in either
  // order. The order of these tests matters too: the vendor test below overrides any group found,
  // and the last one applies only if the group is still generic.
  if ((p->scan_flags & HID_SCAN_FLAG_MT_WIN_8) && hdev->group == HID_GROUP_MULTITOUCH)
    hdev->group = HID_GROUP_MULTITOUCH_WIN_8;
  if (hdev->vendor == 0x056a) hdev->group = HID_GROUP_WACOM;
  if (hdev->vendor == 0x06cb && hdev->group == HID_GROUP_GENERIC &&
      (p->scan_flags & HID_SCAN_FLAG_VENDOR_SPECIFIC) && (p->scan_flags & HID_SCAN_FLAG_GD_POINTER))
    hdev->group = HID_GROUP_RMI;
  hid_free_parse_state(p);
  return 0;
}

// ---- "report_descriptor" -------------------------------------------------------------------------------

static ssize_t report_descriptor_read(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *, char *buf,
                                      loff_t off, size_t count) {
  struct hid_dev *hdev = to_hid_dev(kobj_to_dev(kobj));
  // Serves the descriptor after any driver fixup. Before a successful parse the length is 0, so a
  // read returns 0, the end of the file. For a 100-byte descriptor, reading 64 bytes at offset 90
  // returns 10.
  if (off < 0 || (u64)off >= hdev->descriptor_len) return 0;
  size_t left = hdev->descriptor_len - (size_t)off;
  if (count > left) count = left;
  memcpy(buf, hdev->descriptor + off, count);
  return (ssize_t)count;
}

// Read-only for everyone. The size given is the upper limit for any device; the read handler cuts
// it to the real length.
const struct sysfs_bin_attribute hid_report_descriptor_attr = {
    {"report_descriptor", 0444}, HID_MAX_DESCRIPTOR_SIZE, nullptr, report_descriptor_read, nullptr, nullptr};
