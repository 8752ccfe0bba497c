// Restarting, halting and powering off the machine.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/types.h"

struct notifier_block;
struct saved_regs;
struct device;

// Events of the reboot notifier chain.
enum : unsigned long { SYS_RESTART = 1, SYS_HALT = 2, SYS_POWER_OFF = 3 };

// The reboot call's guard words and commands (shared with user space).
enum : u32 {
  REBOOT_MAGIC1 = 0xfee1deadu,
  REBOOT_MAGIC2 = 0x28121969u,
  REBOOT_MAGIC2A = 0x05121996u,
  REBOOT_MAGIC2B = 0x16041998u,
  REBOOT_MAGIC2C = 0x20112000u,
  REBOOT_CMD_RESTART = 0x01234567u,
  REBOOT_CMD_HALT = 0xcdef0123u,
  REBOOT_CMD_CAD_ON = 0x89abcdefu,
  REBOOT_CMD_CAD_OFF = 0x00000000u,
  REBOOT_CMD_POWER_OFF = 0x4321fedcu,
  REBOOT_CMD_RESTART2 = 0xa1b2c3d4u,
  REBOOT_CMD_KEXEC = 0x45584543u,
};

// Reboot kinds ("reboot=" first letters w, c, h, s, g).
enum reboot_kind_value : int { REBOOT_COLD = 0, REBOOT_WARM = 1, REBOOT_HARD = 2, REBOOT_SOFT = 3, REBOOT_GPIO = 4 };

extern int reboot_kind;
extern int reboot_mode_after_panic;  // -1: not set
extern char reboot_method_letter;    // 0 until "reboot=" names a method
extern bool reboot_forced;
extern int reboot_processor;
extern bool reboot_defaults_apply;
extern int ctrl_alt_del_reboots;
extern char poweroff_program[256];
extern void (*pm_power_off)(void);
extern void (*pm_power_off_prepare)(void);

// Parses a "reboot=" value into the settings above.
void reboot_setup_parse(const char *value);

// The orderly and immediate ends of the system's life.
void kernel_restart(const char *command);
// The restart's preparation without the machine restart (a kexec start):
// notifiers, system state, helpers off, devices shut down.
void kernel_restart_prepare(const char *command);
void kernel_halt(void);
void kernel_power_off(void);
void orderly_reboot(void);
void orderly_poweroff(bool force);
// Restarts the machine at once: no notifiers, no device shutdown.  For
// panic and other paths that cannot go through an orderly restart.
void __noreturn emergency_restart(void);
void reboot_on_ctrl_alt_del(void);

int register_reboot_notifier(struct notifier_block *nb);
int unregister_reboot_notifier(struct notifier_block *nb);
int devm_register_reboot_notifier(struct device *dev, struct notifier_block *nb);
int register_restart_handler(struct notifier_block *nb);
int unregister_restart_handler(struct notifier_block *nb);
// Calls the restart handlers with the reboot kind and the command.
void restart_handlers_run(const char *command);

// The platform's operation table and its entry points.
struct platform_restart_ops {
  void (*restart)(const char *command);
  void (*halt)(void);
  void (*power_off)(void);
  void (*shutdown)(void);
  void (*crash_shutdown)(struct saved_regs *regs);
  void (*emergency_restart)(void);
};
extern struct platform_restart_ops platform_restart_ops;

void reboot_ops_restart(const char *command);
void reboot_ops_halt(void);
void reboot_ops_power_off(void);
void reboot_ops_shutdown(void);
void reboot_ops_crash_shutdown(struct saved_regs *regs);
// Set by a hypervisor module: clears the virtual-machine control
// structures it has loaded; the crash shutdown calls it first.
extern void (*crash_vmclear_loaded_vmcss)(void);
// The platform's immediate restart: tries its reset methods until one works.
void __noreturn reboot_ops_emergency_restart(void);

// The platform's power-off: the preparation, then the step that ends the
// machine (null when no method is known).
extern void (*pm_power_off_prepare)(void);
extern void (*pm_power_off)(void);
