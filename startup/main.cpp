// The generic start routine: brings up every core service in a fixed order
// with interrupts off, enables interrupts, finishes the core caches and
// ends in start_init_threads.
#include "nolvo/kernel.h"
#include "nolvo/random.h"
#include "nolvo/bootparam.h"
#include "nolvo/extable.h"
#include "nolvo/init.h"
#include "nolvo/ktest.h"
#include "nolvo/startup.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/traps.h"
#include "nolvo/utsname.h"
#include "boot_services.h"
#include "startup_internal.h"

const char nolvo_release[] = UTS_RELEASE;
const char nolvo_banner[] =
    "Nolvo version " UTS_RELEASE " (nolvo@pelcorn) (gcc version " __VERSION__ ") " UTS_VERSION "\n";

// The early-options copy of the command line (parse_early_options reads it).
static __initdata char early_options[BOOT_CMDLINE_SIZE];

enum system_states system_state = SYSTEM_BOOTING;
bool early_boot_irqs_off;
bool static_key_initialized;
char *saved_cmdline;
char *parse_cmdline;
unsigned long initrd_start, initrd_end;
bool initrd_below_start_ok;

static inline bool interrupts_enabled(void) { return native_save_fl() & 0x200; }

// ---- boot-configuration trailer ------------------------------------------

static const char bootconfig_magic[] = "#BOOTCONFIG\n";
constexpr unsigned long bootconfig_magic_len = sizeof(bootconfig_magic) - 1;  // 12
constexpr unsigned long bootconfig_size_offset = 8;  // size word: 8 bytes before the magic

// The trailer is a 32-bit size, a 32-bit checksum and the magic, padded so
// that the magic ends 0 to 3 bytes before the disk's end; the configuration
// itself lies just before the size word.  A disk too small for the size
// word, or a size that reaches below the disk's start, leaves the disk as
// it is (the size comes from outside and is checked before it is used).
unsigned long bootconfig_trailer_strip(unsigned long start, unsigned long end) {
  if (!start || end < start || end - start < bootconfig_magic_len) return end;
  for (unsigned long back = bootconfig_magic_len; back < bootconfig_magic_len + 4; back++) {
    if (end - start < back) break;
    unsigned long magic = end - back;
    if (memcmp((const void *)magic, bootconfig_magic, bootconfig_magic_len)) continue;
    if (magic - start < bootconfig_size_offset) break;
    u32 size;
    memcpy(&size, (const void *)(magic - bootconfig_size_offset), sizeof(size));
    if (size > magic - bootconfig_size_offset - start) {
      pr_err("bootconfig size %d is greater than initrd size %ld\n", (int)size, (long)(end - start));
      return end;
    }
    return magic - size - bootconfig_size_offset;
  }
  return end;
}

// ---- command-line copies -------------------------------------------------

// saved_cmdline receives the boot command line and parse_cmdline the
// architecture's; each is sized by the text it receives.
static void __init setup_command_line(const char *command_line) {
  size_t len = strlen(boot_cmdline) + 1;
  saved_cmdline = (char *)early_alloc(len, 1);
  if (!saved_cmdline) panic("%s: Failed to allocate %zu bytes\n", "setup_command_line", len);
  memcpy(saved_cmdline, boot_cmdline, len);

  len = strlen(command_line) + 1;
  parse_cmdline = (char *)early_alloc(len, 1);
  if (!parse_cmdline) panic("%s: Failed to allocate %zu bytes\n", "setup_command_line", len);
  memcpy(parse_cmdline, command_line, len);
}

static void __init report_mem_auto_init(void) {
  pr_info("mem auto-init: stack:%s, heap alloc:%s, heap free:%s\n", "off",
          init_on_alloc ? "on" : "off", init_on_free ? "on" : "off");
  if (init_on_free) pr_info("mem auto-init: clearing system memory may take some time...\n");
}

// A RAM disk whose first page frame lies below usable low memory has been
// overwritten by then; forget it unless the boot loader allowed that.
static void __init initrd_overwrite_check(void) {
  if (!initrd_start || initrd_below_start_ok) return;
  unsigned long pfn = (initrd_start - __PAGE_OFFSET) >> 12;
  if (pfn < min_low_pfn) {
    pr_crit("initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n", pfn, min_low_pfn);
    initrd_start = 0;
    initrd_end = 0;
  }
}

void __noreturn __init kernel_main_start(void) {
  char *command_line;

  task_stack_end_mark(init_task.stack);                                     // 1
  cgroup_setup_early();                                                     // 2
  local_irq_disable();                                                      // 3
  early_boot_irqs_off = true;
  cpu_online_mark(0, true);                                                 // 4
  cpu_active_mark(0, true);
  cpu_present_mark(0, true);
  cpu_possible_mark(0, true);
  page_address_hash_setup();                                                // 5
  pr_notice("%s", nolvo_banner);                                            // 6
  setup_architecture(&command_line);                                        // 7
  if (initrd_start) initrd_end = bootconfig_trailer_strip(initrd_start, initrd_end);  // 8
  setup_command_line(command_line);                                         // 9
  percpu_areas_setup();                                                     // 10
  cpuhp_boot_state_set(CPUHP_ONLINE);                                       // 11
  zonelists_build();                                                        // 12
  page_alloc_cpuhp_setup();                                                 // 13
  pr_notice("Kernel command line: %s\n", saved_cmdline);                    // 14
  static_key_initialized = true;                                            // 15
  strscpy(early_options, boot_cmdline, sizeof(early_options));             // 16
  parse_early_options(early_options);
  parse_boot_args(parse_cmdline);                                           // 17
  log_buf_enlarge(false);                                                   // 18
  vfs_caches_setup_early();                                                 // 19
  pr_notice("Sorting __ex_table...\n");                                     // 20
  exception_table_sort_kernel();
  trap_setup();                                                             // 21
  report_mem_auto_init();                                                   // 22
  boot_memory_release();                                                    // 23
  slab_start_up();                                                          // 24
  vmalloc_setup();                                                          // 25
  scheduler_init();                                                         // 26
  if (WARN(interrupts_enabled(), "Interrupts were enabled *very* early, fixing it\n"))  // 27
    local_irq_disable();
  radix_tree_cache_setup();                                                 // 28
  workqueue_setup_early();                                                  // 29
  rcu_setup();                                                              // 30
  irq_setup_early();                                                        // 31
  x86_irq_setup();
  tick_setup();                                                             // 32
  timer_wheel_setup();
  hrtimer_prepare();
  softirq_setup();
  timekeeping_setup();
  x86_time_setup();
  random_start(saved_cmdline);                                              // 33
  boot_stack_canary_setup();                                                // 34
  perf_events_setup();                                                      // 35
  WARN(interrupts_enabled(), "Interrupts were enabled early\n");            // 36
  early_boot_irqs_off = false;
  local_irq_enable();
  console_init_table_run();                                                 // 37
  if (deferred_panic_kind)                                                  // 38
    panic("Too many boot %s vars at `%s'", deferred_panic_kind, deferred_panic_word);
  initrd_overwrite_check();                                                 // 39
  per_cpu_pagesets_setup();                                                 // 40
  acpi_early_setup();                                                       // 41
  if (x86_late_time_hook) x86_late_time_hook();                             // 42
  sched_clock_setup();                                                      // 43
  calibrate_delay_loop();                                                   // 44
  pid_setup();                                                              // 45
  anon_vma_setup();
  cred_setup();
  fork_setup();
  proc_caches_setup();
  uts_ns_setup();
  buffer_head_cache_setup();
  key_cache_setup();
  vfs_caches_setup();
  page_cache_wait_setup();
  signals_setup();
  seq_file_setup();
  proc_root_setup();
  if (nsfs_setup()) panic("can't set nsfs up\n");
  cgroup_setup();
  text_poke_area_init();
  cpu_bugs_check();
  acpi_subsystem_init();
  x86_post_acpi_check();
  start_init_threads();                                                     // 46
}
