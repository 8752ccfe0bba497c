// The random-number generator: entropy inputs, kernel outputs, and the
// "random" and "urandom" devices.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/types.h"

struct file_ops;
struct gendisk;
struct iov_iter;
struct notifier_block;
struct sysctl_table;

// Outputs.  None blocks; before readiness they draw on whatever the pool holds.
void get_random_bytes(void *buf, size_t n);
u32 get_random_u32(void);
u64 get_random_u64(void);
// 0 once the generator is ready, or -ERESTARTSYS when a signal interrupts the wait.
int wait_for_random_bytes(void);
bool rng_is_initialized(void);
// Called once, with interrupts off, when the generator becomes ready:
// 0, or -EALREADY when it already is.
int random_ready_notifier_add(struct notifier_block *nb);
void random_ready_notifier_remove(struct notifier_block *nb);

// Inputs (any context unless stated).
// Mixes data into the pool without crediting entropy.
void add_device_randomness(const void *buf, size_t n);
void add_interrupt_randomness(int irq);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
// May sleep: after crediting, a ready generator throttles the caller's thread.
void add_hwgenerator_randomness(const void *buf, size_t n, size_t entropy_bits);
void add_bootloader_randomness(const void *buf, size_t n);
// The times of one source of timed events (ticks): the last event and the
// last first and second differences.
struct timing_state {
  s32 last_time, last_delta, last_delta2;
};
// Disk completions: ignored for a missing disk or one without its timing state.
void add_disk_randomness(struct gendisk *disk);

// Start-up, before interrupts are enabled: seeds the pool with processor
// randomness, the time, the system's identity and the command line.
void random_start(const char *cmdline);

// Fills buf from the processor's random instruction: the number of bytes
// obtained (the pointer-hash key at start-up).
size_t random_fill_from_arch(void *buf, size_t count);

// The non-cryptographic generator shared by the kernel (hash seeds,
// timeouts, port offsets): cheap, hard to guess, never for keys.
u32 prandom_u32(void);
// Fills buf with n bytes: one output word per 4 bytes or part of them.
void prandom_bytes(void *buf, size_t n);
// Stirs a caller's value into the shared state (and into the pool).
void prandom_seed(u32 entropy);
// Noise folded into every output; the tick and the transmit paths stir it.
extern u32 net_rand_noise;
// Stirs four words into the noise: a ^= noise, one generator round over
// (a, b, c, d), and d becomes the noise.
void prandom_add_noise(u32 a, u32 b, u32 c, u32 d);

// A generator whose state its user owns (taus113): reproducible streams.
struct rnd_state {
  u32 s1, s2, s3, s4;
};
u32 prandom_u32_state(struct rnd_state *state);
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t n);
// Seeds the state of each processor (states[0] here) from the strong generator.
void prandom_seed_full_state(struct rnd_state *states);

// The generator's state as the devices and tests see it.
enum class generator_state : u32 { empty = 0, early = 1, ready = 2 };
generator_state random_generator_state(void);
u32 random_credited_bits(void);
// The pool extractions made since start (each hashes the whole pool).
u32 random_pool_extractions(void);
// Credits entropy to the pool (while not ready).
void pool_credit_bits(u32 bits);

// The random and urandom devices (minors 8 and 9 of the memory major).
extern const struct file_ops random_fops;
extern const struct file_ops urandom_fops;
// The handlers of /proc/sys/kernel/random's "boot_id" and "uuid".
int random_uuid_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp,
                        s64 *ppos);
