// Reboot and power-off: the reboot call, the kernel's restart, halt and
// power-off paths, the orderly forms that start a user program first, the
// reboot key combination and the chains drivers hook into.
#include "nolvo/kernel.h"
#include "nolvo/argv.h"
#include "nolvo/capability.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/fs_super.h"
#include "nolvo/init.h"
#include "nolvo/kmsg_dump.h"
#include "nolvo/mutex.h"
#include "nolvo/notifier.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/reboot.h"
#include "nolvo/kexec.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/setup.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/syscore_ops.h"
#include "nolvo/sysctl.h"
#include "nolvo/uaccess.h"
#include "nolvo/umh.h"
#include "nolvo/workqueue.h"
#include "nolvo/x86/ptrace.h"

int reboot_kind = REBOOT_COLD;
char reboot_method_letter;
bool reboot_forced;
int reboot_processor;
bool reboot_defaults_apply = true;
int ctrl_alt_del_reboots = 1;
char poweroff_program[256] = "/sbin/poweroff";
static const char reboot_program[] = "/sbin/reboot";
static bool poweroff_forced;
void (*pm_power_off)(void);
void (*pm_power_off_prepare)(void);

static struct blocking_notifier_head reboot_notify_chain = {RWSEM_INITIALIZER(reboot_notify_chain.rwsem), nullptr};
static ATOMIC_NOTIFIER_HEAD(restart_handler_chain);
static DEFINE_MUTEX(reboot_transition_mutex);
// One processor: the restart always runs on CPU 0.
static constexpr int possible_cpus = 1;

// ---- "reboot=" ------------------------------------------------------------------------------

static int reboot_kind_of(char c, int old) {
  switch (c) {
    case 'w': return REBOOT_WARM;
    case 'c': return REBOOT_COLD;
    case 'h': return REBOOT_HARD;
    case 'g': return REBOOT_GPIO;
    case 's': return REBOOT_SOFT;
    default: return old;
  }
}

void reboot_setup_parse(const char *value) {
  reboot_defaults_apply = false;
  const char *p = value;
  while (*p) {
    const char *word = p;
    while (*p && *p != ',') p++;
    size_t len = (size_t)(p - word);
    if (*p == ',') p++;
    if (!len) continue;
    // "panic_" alone carries no letter: it sets nothing.
    bool panic_word = len >= 6 && !strncmp(word, "panic_", 6);
    if (panic_word) {
      word += 6;
      len -= 6;
    }
    char c = word[0];
    if (c == 's' && len > 1) {
      // "s<digit>" and "smp<digit>" choose the processor that restarts.
      const char *n = word + 1;
      if (len > 3 && !strncmp(word, "smp", 3)) n = word + 3;
      if (*n >= '0' && *n <= '9') {
        int cpu = 0;
        while (n < word + len && *n >= '0' && *n <= '9' && cpu < 100000) cpu = cpu * 10 + (*n++ - '0');
        if (cpu >= possible_cpus) {
          pr_err("reboot: Ignoring the CPU number in reboot= option. CPU %d exceeds possible cpu number %d\n", cpu,
                 possible_cpus);
          cpu = 0;
        }
        reboot_processor = cpu;
        continue;
      }
    }
    if (c == 'w' || c == 'c' || c == 'h' || c == 'g' || c == 's') {
      if (panic_word)
        reboot_mode_after_panic = reboot_kind_of(c, reboot_mode_after_panic);
      else
        reboot_kind = reboot_kind_of(c, reboot_kind);
    } else if (c == 'b' || c == 'a' || c == 'k' || c == 't' || c == 'e' || c == 'p') {
      reboot_method_letter = c;
    } else if (c == 'f') {
      reboot_forced = true;
    }
  }
}

static int __init reboot_setup(char *value) {
  reboot_setup_parse(value);
  return 1;
}
__setup("reboot=", reboot_setup);

// ---- the chains -----------------------------------------------------------------------------

int register_reboot_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_register(&reboot_notify_chain, nb);
}

int unregister_reboot_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_unregister(&reboot_notify_chain, nb);
}

static void devm_reboot_release(struct device *, void *res) {
  unregister_reboot_notifier(*(struct notifier_block **)res);
}

int devm_register_reboot_notifier(struct device *dev, struct notifier_block *nb) {
  struct notifier_block **slot = (struct notifier_block **)devres_alloc(devm_reboot_release, sizeof(*slot), GFP_KERNEL);
  if (!slot) return -ENOMEM;
  int err = register_reboot_notifier(nb);
  if (err) {
    devres_free(slot);
    return err;
  }
  *slot = nb;
  devres_add(dev, slot);
  return 0;
}

int register_restart_handler(struct notifier_block *nb) {
  return atomic_notifier_chain_register(&restart_handler_chain, nb);
}

int unregister_restart_handler(struct notifier_block *nb) {
  return atomic_notifier_chain_unregister(&restart_handler_chain, nb);
}

void restart_handlers_run(const char *command) {
  atomic_notifier_call_chain(&restart_handler_chain, (unsigned long)reboot_kind, (void *)command);
}

// ---- the orderly ends -----------------------------------------------------------------------

static void shutdown_prepare(unsigned long event, const char *command) {
  blocking_notifier_call_chain(&reboot_notify_chain, event, (void *)command);
  system_state = event == SYS_RESTART ? SYSTEM_RESTART : event == SYS_HALT ? SYSTEM_HALT : SYSTEM_POWER_OFF;
  helper_set_disable_depth(UMH_DISABLED);
  device_shutdown_all();
}

void kernel_restart_prepare(const char *command) { shutdown_prepare(SYS_RESTART, command); }

void kernel_restart(const char *command) {
  shutdown_prepare(SYS_RESTART, command);
  syscore_shutdown_all();
  if (command)
    pr_emerg("reboot: Restarting system with command '%s'\n", command);
  else
    pr_emerg("reboot: Restarting system\n");
  kmsg_dump_run(KMSG_DUMP_SHUTDOWN);
  reboot_ops_restart(command);
}

void kernel_halt(void) {
  shutdown_prepare(SYS_HALT, nullptr);
  syscore_shutdown_all();
  pr_emerg("reboot: System halted\n");
  kmsg_dump_run(KMSG_DUMP_SHUTDOWN);
  reboot_ops_halt();
}

void kernel_power_off(void) {
  shutdown_prepare(SYS_POWER_OFF, nullptr);
  if (pm_power_off_prepare) pm_power_off_prepare();
  syscore_shutdown_all();
  pr_emerg("reboot: Power down\n");
  kmsg_dump_run(KMSG_DUMP_SHUTDOWN);
  reboot_ops_power_off();
}

// The log dumpers save what they can, then the machine restarts at once.
void emergency_restart(void) {
  kmsg_dump_run(KMSG_DUMP_EMERG);
  reboot_ops_emergency_restart();
}

static int run_program(const char *cmd) {
  int argc;
  char **argv = argv_split(GFP_KERNEL, cmd, &argc);
  if (!argv) return -ENOMEM;
  if (!argc) {
    argv_free(argv);
    return -EINVAL;
  }
  static char *envp[] = {(char *)"HOME=/", (char *)"PATH=/sbin:/bin:/usr/sbin:/usr/bin", nullptr};
  int ret = call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
  argv_free(argv);
  return ret;
}

static void reboot_work_fn(struct work_item *) {
  if (run_program(reboot_program)) {
    pr_warn("reboot: Failed to start orderly reboot: forcing the issue\n");
    emergency_sync_schedule();
    kernel_restart(nullptr);
  }
}
static DECLARE_WORK(reboot_work, reboot_work_fn);

static void poweroff_work_fn(struct work_item *) {
  if (run_program(poweroff_program) && poweroff_forced) {
    pr_warn("reboot: Failed to start orderly shutdown: forcing the issue\n");
    emergency_sync_schedule();
    kernel_power_off();
  }
}
static DECLARE_WORK(poweroff_work, poweroff_work_fn);

void orderly_reboot(void) { schedule_work(&reboot_work); }

void orderly_poweroff(bool force) {
  if (force) poweroff_forced = true;
  schedule_work(&poweroff_work);
}

// ---- the reboot key combination -------------------------------------------------------------

static void cad_work_fn(struct work_item *) { kernel_restart(nullptr); }
static DECLARE_WORK(cad_work, cad_work_fn);

void reboot_on_ctrl_alt_del(void) {
  if (READ_ONCE(ctrl_alt_del_reboots))
    schedule_work(&cad_work);
  else if (cad_pid)
    kill_pid(cad_pid, SIGINT, 1);
}

// ---- the reboot call ------------------------------------------------------------------------

static bool reboot_magic2_ok(u32 magic2) {
  return magic2 == REBOOT_MAGIC2 || magic2 == REBOOT_MAGIC2A || magic2 == REBOOT_MAGIC2B ||
         magic2 == REBOOT_MAGIC2C;
}

extern "C" long sys_reboot(struct saved_regs *regs) {
  u32 magic1 = (u32)regs->bx, magic2 = (u32)regs->cx, cmd = (u32)regs->dx;
  const char __user *arg = (const char __user *)regs->si;
  struct pid_namespace *pid_ns = task_active_pid_ns(current_task);
  if (!ns_capable(pid_ns->owner_ns, CAP_SYS_BOOT)) return -EPERM;
  if (magic1 != REBOOT_MAGIC1 || !reboot_magic2_ok(magic2)) return -EINVAL;
  // Inside a child pid namespace restart and power-off end its first task;
  // nothing else may reach the machine-wide settings from there.
  if (pid_ns != &init_pid_ns) {
    if (cmd == REBOOT_CMD_RESTART || cmd == REBOOT_CMD_RESTART2 || cmd == REBOOT_CMD_HALT ||
        cmd == REBOOT_CMD_POWER_OFF)
      pid_ns_reboot_request(pid_ns, cmd);
    return -EINVAL;
  }
  if (cmd == REBOOT_CMD_POWER_OFF && !pm_power_off) cmd = REBOOT_CMD_HALT;

  long ret = 0;
  mutex_lock(&reboot_transition_mutex);
  switch (cmd) {
    case REBOOT_CMD_RESTART:
      kernel_restart(nullptr);
      break;
    case REBOOT_CMD_CAD_ON:
      WRITE_ONCE(ctrl_alt_del_reboots, 1);
      break;
    case REBOOT_CMD_CAD_OFF:
      WRITE_ONCE(ctrl_alt_del_reboots, 0);
      break;
    case REBOOT_CMD_HALT:
      kernel_halt();
      do_exit(0);
    case REBOOT_CMD_POWER_OFF:
      kernel_power_off();
      do_exit(0);
    case REBOOT_CMD_RESTART2: {
      char buffer[256];
      long n = strncpy_from_user(buffer, arg, sizeof(buffer) - 1);
      if (n < 0) {
        ret = -EFAULT;
        break;
      }
      buffer[n] = 0;
      kernel_restart(buffer);
      break;
    }
    case REBOOT_CMD_KEXEC:
      ret = kexec_start_loaded();
      break;
    default:
      ret = -EINVAL;
      break;
  }
  mutex_unlock(&reboot_transition_mutex);
  return ret;
}

// ---- settings -------------------------------------------------------------------------------

static struct sysctl_table reboot_sysctls[] = {
    {.name = "ctrl-alt-del", .data = &ctrl_alt_del_reboots, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec},
    {.name = "poweroff_cmd", .data = poweroff_program, .maxlen = sizeof(poweroff_program), .mode = 0644,
     .handler = proc_dostring},
    {},
};

static int __init reboot_sysctl_init(void) {
  register_sysctl("kernel", reboot_sysctls);
  return 0;
}
late_initcall(reboot_sysctl_init);
