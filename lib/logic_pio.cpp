// The registry of logical port ranges: the translation between bus
// addresses and the logical port numbers of ranges that firmware nodes own.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/iomap.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"

// Keeps a list of port ranges, one per firmware node, and assigns each a span of logical ports
// when it is added. Adding and removing take the mutex, while lookups walk the list inside RCU
// read sections. Translation finds the range by port, by node or by CPU address and then moves the
// offset from one base to the other. Lookups by port or CPU address treat a range as half-open:
// the start belongs to it, start + size does not.
static LIST_HEAD(io_range_list);
static DEFINE_MUTEX(io_range_mutex);

static constexpr resource_size_t MMIO_UPPER_LIMIT = 0xffff;

int pio_range_add(struct pio_range *new_range) {
  if (!new_range || !new_range->owner_node || !new_range->size) return -EINVAL;
  if (new_range->range_kind == PIO_INDIRECT && !new_range->ops) return -EINVAL;
  resource_size_t start = new_range->bus_start, end = new_range->bus_start + new_range->size;
  resource_size_t mmio_end = 0, iio_sz = MMIO_UPPER_LIMIT;
  int ret = 0;
  mutex_lock(&io_range_mutex);
  struct pio_range *range;
  list_for_each_entry(range, &io_range_list, list) {
    // One range per node keeps the lookup by node unambiguous.
    if (range->owner_node == new_range->owner_node) {
      ret = -EEXIST;
      goto end_register;
    }
    if (new_range->range_kind == PIO_CPU_MMIO && range->range_kind == PIO_CPU_MMIO) {
      // A bus range already registered for another node.
      if (start < range->bus_start + range->size && end >= range->bus_start) {
        ret = -EFAULT;
        goto end_register;
      }
      // New ranges go to the tail, so the walk ends with the port end of the last MMIO range; a
      // gap left by a removed earlier one is not reused.
      mmio_end = range->port_start + range->size;
    } else if (new_range->range_kind == PIO_INDIRECT && range->range_kind == PIO_INDIRECT) {
      iio_sz += range->size;
    }
  }
  if (new_range->range_kind == PIO_CPU_MMIO) {
    // An oversized request is cut to 64K only if that still fits, which needs mmio_end 0. Size
    // 0x20000 then becomes 0x10000 in the caller's structure; with mmio_end 0x1000 it gets -E2BIG.
    if (mmio_end + new_range->size - 1 > MMIO_UPPER_LIMIT) {
      if (mmio_end + 0x10000 - 1 > MMIO_UPPER_LIMIT) {
        ret = -E2BIG;
        goto end_register;
      }
      new_range->size = 0x10000;
      pr_warn("LOGIC PIO: Requested IO range too big, new size set to 64K\n");
    }
    new_range->port_start = mmio_end;
  } else if (new_range->range_kind == PIO_INDIRECT) {
    // iio_sz starts at 0xffff, so with no indirect range registered a size of 1 fits and a size of
    // 2 gives -E2BIG.
    if (iio_sz + new_range->size - 1 > 0xffff) {
      ret = -E2BIG;
      goto end_register;
    }
    new_range->port_start = iio_sz;
  } else {
    ret = -EINVAL;
    goto end_register;
  }
  list_add_tail(&new_range->list, &io_range_list);
end_register:
  mutex_unlock(&io_range_mutex);
  return ret;
}

void pio_range_remove(struct pio_range *range) {
  mutex_lock(&io_range_mutex);
  list_del(&range->list);
  mutex_unlock(&io_range_mutex);
  synchronize_rcu();
}

struct pio_range *pio_range_of_node(struct fwnode_handle *fwnode) {
  struct pio_range *range, *found = nullptr;
  rcu_read_lock();
  list_for_each_entry(range, &io_range_list, list) {
    if (range->owner_node == fwnode) {
      found = range;
      break;
    }
  }
  rcu_read_unlock();
  return found;
}

static struct pio_range *find_io_range(unsigned long pio) {
  struct pio_range *range, *found = nullptr;
  rcu_read_lock();
  list_for_each_entry(range, &io_range_list, list) {
    if (pio >= range->port_start && pio < range->port_start + range->size) {
      found = range;
      break;
    }
  }
  rcu_read_unlock();
  if (!found) pr_err("LOGIC PIO: PIO entry token 0x%lx invalid\n", pio);
  return found;
}

// With port_start 0x100 and bus_start 0x8000, port 0x110 gives 0x8010. An unknown port gives ~0u.
resource_size_t pio_to_bus(unsigned long pio) {
  struct pio_range *range = find_io_range(pio);
  if (!range) return (resource_size_t)~0u;
  return range->bus_start + (pio - range->port_start);
}

// Refuses MMIO ranges, which pio_from_cpu_addr translates. Only the size is compared with the
// range, so the caller must pass a bus_addr that lies inside it.
unsigned long pio_from_bus(struct fwnode_handle *fwnode, resource_size_t bus_addr, resource_size_t size) {
  struct pio_range *range = pio_range_of_node(fwnode);
  if (!range || range->range_kind == PIO_CPU_MMIO) {
    pr_err("LOGIC PIO: IO range not found or invalid\n");
    return ~0ul;
  }
  if (range->size < size) {
    pr_err("LOGIC PIO: resource size %pa cannot fit in IO range size %pa\n", &size, &range->size);
    return ~0ul;
  }
  return (unsigned long)(bus_addr - range->bus_start + range->port_start);
}

unsigned long pio_from_cpu_addr(resource_size_t addr) {
  struct pio_range *range, *found = nullptr;
  rcu_read_lock();
  list_for_each_entry(range, &io_range_list, list) {
    if (range->range_kind != PIO_CPU_MMIO) continue;
    if (addr >= range->bus_start && addr < range->bus_start + range->size) {
      found = range;
      break;
    }
  }
  rcu_read_unlock();
  if (!found) {
    pr_err("LOGIC PIO: addr %pa not registered in io_range_list\n", &addr);
    return ~0ul;
  }
  return (unsigned long)(addr - found->bus_start + found->port_start);
}
