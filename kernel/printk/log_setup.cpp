// Kernel log start-up: the "log_buf_len" word, the enlargement of the log
// into boot memory, and the console set-up step of the start routine.
#define pr_fmt(fmt) "printk: " fmt

#include "nolvo/kernel.h"
#include "nolvo/printk_safe.h"
#include "nolvo/cmdline.h"
#include "nolvo/init.h"
#include "nolvo/memblock.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/printk_ringbuffer.h"
#include "nolvo/spinlock.h"
#include "../../startup/boot_services.h"
#include "printk_internal.h"

// The length "log_buf_len" asks for; 0: none.
static u32 new_log_buf_len __initdata;

static int __init log_buf_len_option(char *str) {
  if (!str) return -EINVAL;
  u64 size = memparse(str, &str);
  if (size > (1ull << 31)) {
    pr_err("log_buf over 2G is not supported.\n");
    size = 1ull << 31;
  }
  if (size) {
    u64 len = 1;
    while (len < size) len <<= 1;  // the next power of two
    if (len > log_buf_len) new_log_buf_len = (u32)len;
  }
  return 0;
}
early_param("log_buf_len", log_buf_len_option);

static u32 __init log2_of(u32 power_of_two) { return (u32)__builtin_ctz(power_of_two); }

// The enlarged log's arrays live in boot memory.
static void *__init log_array_alloc(u64 size) {
  if (size > PHYS_ADDR_MAX) return nullptr;
  return memblock_alloc_try_nid((phys_addr_t)size, 4, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}

static void __init log_array_free(void *array, u64 size) { memblock_free(__pa(array), (phys_addr_t)size); }

// Copies the records of the static store into the new one, in order.
// Returns the sequence number after the last record copied; *free gets what
// the copied records left of the static text array.
static u64 __init copy_static_records(struct printk_ringbuffer *to, u32 *free) {
  static char text[PRINTK_STORE_BUF_SIZE] __initdata;
  struct printk_info info;
  struct prb_record r = {&info, text, sizeof(text)};
  u64 seq = 0;
  *free = 1u << PRB_STATIC_SIZE_BITS;
  while (prb_read_record(&printk_rb_static, seq, &r)) {
    u16 len = min_t<u16>(info.text_len, (u16)sizeof(text));
    struct prb_entry e;
    struct prb_record w = {nullptr, nullptr, len};
    if (!prb_reserve_record(&e, to, &w)) break;
    if (len) memcpy(w.text_buf, text, len);
    w.info->text_len = len;
    w.info->facility = info.facility;
    w.info->level = info.level;
    w.info->flags = info.flags;
    w.info->ts_nsec = info.ts_nsec;
    w.info->caller_id = info.caller_id;
    w.info->dev_info = info.dev_info;
    prb_commit_final(&e);
    u32 space = prb_entry_text_space(&e);
    *free = space < *free ? *free - space : 0;
    seq = info.seq + 1;
  }
  return seq;
}

// Called first from the architecture's set-up (early) and then from the
// start routine.  The second call readies the per-processor printk data.
void __init log_buf_enlarge(bool early) {
  if (!early) {
    printk_safe_setup();
    printk_percpu_data_ready = true;
  }
  if (prb != &printk_rb_static || !new_log_buf_len) return;

  u32 len = new_log_buf_len;
  u32 ndescs = len >> 5;
  if (!ndescs) {
    pr_err("new_log_buf_len: %lu too small\n", (unsigned long)len);
    return;
  }
  char *text = (char *)log_array_alloc(len);
  if (!text) {
    pr_err("log_buf_len: %lu text bytes not available\n", (unsigned long)len);
    return;
  }
  // The array sizes are computed wide: for the largest lengths they do not
  // fit in 32 bits, and such an array is simply not available.  What was
  // allocated before a failure goes back to boot memory.
  u64 desc_bytes = (u64)ndescs * sizeof(struct prb_desc);
  struct prb_desc *descs = (struct prb_desc *)log_array_alloc(desc_bytes);
  if (!descs) {
    pr_err("log_buf_len: %zu desc bytes not available\n", (size_t)min_t<u64>(desc_bytes, SIZE_MAX));
    log_array_free(text, len);
    return;
  }
  u64 info_bytes = (u64)ndescs * sizeof(struct printk_info);
  struct printk_info *infos = (struct printk_info *)log_array_alloc(info_bytes);
  if (!infos) {
    pr_err("log_buf_len: %zu info bytes not available\n", (size_t)min_t<u64>(info_bytes, SIZE_MAX));
    log_array_free(descs, desc_bytes);
    log_array_free(text, len);
    return;
  }
  prb_setup(&printk_rb_resized, text, log2_of(len), descs, log2_of(ndescs), infos);

  // A message printed meanwhile (a warning of the store) goes to the safe
  // buffer rather than into the store being copied.
  unsigned long flags;
  local_irq_save(flags);
  printk_safe_section_enter();
  log_buf_len = len;
  new_log_buf_len = 0;
  u32 free;
  u64 copied = copy_static_records(&printk_rb_resized, &free);
  prb = &printk_rb_resized;
  printk_safe_section_exit();
  local_irq_restore(flags);

  u64 end = prb_end_seq(&printk_rb_static);
  if (copied < end) pr_err("dropped %llu messages\n", (unsigned long long)(end - copied));
  pr_info("log_buf_len: %u bytes\n", log_buf_len);
  pr_info("early log buf free: %u(%u%%)\n", free,
          (unsigned int)((u64)free * 100 / (1u << PRB_STATIC_SIZE_BITS)));
}

// Registers the default line discipline, then calls every function of the
// console init table in table order, ignoring their results.
void __init console_init_table_run(void) {
  tty_register_ldisc(0, &n_tty_ops);
  for (const initcall_entry_t *e = __con_initcall_start; e < __con_initcall_end; e++)
    initcall_from_entry(e)();
}
