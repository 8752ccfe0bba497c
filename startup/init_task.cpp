// The end of start-up: the first task and the kernel-thread daemon are
// started, the first task runs the init functions, opens the console,
// releases the start-up region and executes the first user program.
#include "nolvo/kernel.h"
#include "nolvo/async.h"
#include "nolvo/completion.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/ktest.h"
#include "nolvo/kthread.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/startup.h"
#include "nolvo/x86/processor.h"
#include "boot_services.h"

const char *init_argv[INIT_VECTOR_SLOTS] = {"init"};
const char *init_envp[INIT_VECTOR_SLOTS] = {"HOME=/", "TERM=nolvo"};
const char *init_program;
const char *ramdisk_init_program = "/init";
const char *deferred_panic_kind;
const char *deferred_panic_word;
bool rodata_protection = true;
struct pid *cad_pid;
DECLARE_COMPLETION(kthread_daemon_ready);

// ---- start-up words ------------------------------------------------------

static void __init discard_init_arguments(void) {
  for (int i = 1; i < INIT_VECTOR_SLOTS; i++) init_argv[i] = nullptr;
}

static int __init rodata_setup(char *str) {
  if (kstrtobool(str, &rodata_protection)) printk("Invalid option string for rodata: '%s'\n", str);
  return 1;
}
__setup("rodata=", rodata_setup);

// Without a symbol table no function can be named, so nothing is skipped;
// the word goes on to the first program.
static int __init initcall_blacklist_setup(char *str) {
  pr_warn("initcall_blacklist requires CONFIG_KALLSYMS\n");
  return 0;
}
__setup("initcall_blacklist=", initcall_blacklist_setup);

static int __init rdinit_setup(char *str) {
  ramdisk_init_program = str;
  discard_init_arguments();
  return 1;
}
__setup("rdinit=", rdinit_setup);

static int __init init_setup(char *str) {
  init_program = str;
  discard_init_arguments();
  return 1;
}
__setup("init=", init_setup);

static int __init bootconfig_warn(char *str) {
  pr_warn("WARNING: 'bootconfig' found on the kernel command line but CONFIG_BOOT_CONFIG is not set.\n");
  return 0;
}
early_param("bootconfig", bootconfig_warn);

// ---- stage 4 -------------------------------------------------------------

// The boot task ends here: it starts the first task and the kernel-thread
// daemon, marks the system as scheduling and becomes the idle task.
void __noreturn start_init_threads(void) {
  rcu_scheduler_starting();

  // The first task shares the boot task's filesystem context; the daemon
  // also shares its descriptor table.
  spawn_kernel_task(init_task_entry, nullptr, CLONE_SHARE_FS);
  long pid = spawn_kernel_task(kthreadd_main, nullptr, CLONE_SHARE_FS | CLONE_SHARE_FILES);
  kthread_daemon_task = task_lookup_in_pid_ns((int)pid, &init_pid_ns);

  system_state = SYSTEM_SCHEDULING;
  complete(&kthread_daemon_ready);

  schedule_once_preempt_off();
  idle_loop_enter(CPUHP_ONLINE);
}

// ---- stage 5 -------------------------------------------------------------

void __init open_initial_console(void) {
  struct file *file = filp_open("/dev/console", O_RDWR, 0);
  if (IS_ERR(file)) {
    pr_err("Warning: unable to open an initial console.\n");
    return;
  }
  // Descriptors 0, 1 and 2, each with a reference of its own.
  for (int i = 0; i < 3; i++) {
    int fd = get_unused_fd_flags(0);
    if (fd < 0) break;
    fd_install(fd, get_file(file));
  }
  fput(file);
}

int __init init_path_accessible(const char *path) {
  struct path p;
  int err = kern_path(path, LOOKUP_FOLLOW, &p);
  if (err) return err;
  err = path_permission(&p, MAY_ACCESS);
  path_put(&p);
  return err;
}

static void __init late_boot_setup(void) {
  wait_for_completion(&kthread_daemon_ready);
  gfp_allowed_mask = 0x7fffff;
  cad_pid = get_task_pid(current_task, PIDTYPE_PID);

  workqueue_setup_late();
  mm_internals_setup();
  rcu_tasks_thread_start();

  do_early_initcalls();

  local_timer_late_setup();
  fair_granularity_init();
  page_alloc_late_setup();
  driver_core_setup();
  irq_proc_init();
  helper_set_disable_depth(0);

  do_initcalls();

  open_initial_console();

  // The in-kernel tests run here: every init call has run, the root is not
  // prepared yet (a boot without a root device would stop there), and the
  // start-up code and data they examine are still in place.  A boot that
  // selects tests leaves QEMU at the end of this call.
  ktest_run_selected(saved_cmdline);

  if (init_path_accessible(ramdisk_init_program)) {
    ramdisk_init_program = nullptr;
    prepare_root();
  }
}

int run_init_program(const char *path) {
  init_argv[0] = path;
  pr_info("Run %s as init process\n", path);
  printk(KERN_DEBUG "  with arguments:\n");
  for (const char *const *p = init_argv; *p; p++) printk(KERN_DEBUG "    %s\n", *p);
  printk(KERN_DEBUG "  with environment:\n");
  for (const char *const *p = init_envp; *p; p++) printk(KERN_DEBUG "    %s\n", *p);
  return exec_from_kernel(path, init_argv, init_envp);
}

int try_init_program(const char *path) {
  int ret = run_init_program(path);
  if (ret && ret != -ENOENT)
    pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", path, ret);
  return ret;
}

// Body of the first task.  Returns 0 once a program runs in it.
int init_task_entry(void *unused) {
  late_boot_setup();
  async_synchronize_full();

  // Nothing of the start-up region may be used from here on.
  release_init_memory();

  if (rodata_protection) {
    rcu_barrier();
    x86_protect_kernel_text();
  } else {
    pr_info("Kernel memory protection disabled.\n");
  }

  system_state = SYSTEM_RUNNING;
  sysctl_apply_cmdline();

  if (ramdisk_init_program) {
    int ret = run_init_program(ramdisk_init_program);
    if (!ret) return 0;
    pr_err("Failed to execute %s (error %d)\n", ramdisk_init_program, ret);
  }

  if (init_program) {
    int ret = run_init_program(init_program);
    if (!ret) return 0;
    panic("Requested init %s failed (error %d).", init_program, ret);
  }

  if (!try_init_program("/sbin/init") || !try_init_program("/etc/init") ||
      !try_init_program("/bin/init") || !try_init_program("/bin/sh"))
    return 0;

  panic("No working init found.  Try passing init= option to kernel. "
        "See Nolvo Documentation/admin-guide/init.rst for guidance.");
}
