// What the SPI core's files share and nobody else calls.
#pragma once

#include "nolvo/spi.h"

extern struct mutex spi_small_buf_mutex;

// The queue (spi_queue.cpp).
int spi_controller_initialize_queue(struct spi_controller *ctlr);
int spi_destroy_queue(struct spi_controller *ctlr);
int spi_stop_queue(struct spi_controller *ctlr);
void spi_pump_step(struct spi_controller *ctlr, bool in_kthread);
void spi_set_thread_rt(struct spi_controller *ctlr);

// Validation and hand-over (spi_message.cpp).
int spi_check_message(struct spi_dev *spi, struct spi_msg *msg);
