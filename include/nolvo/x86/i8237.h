// The two cascaded 8237 DMA controllers: a system-core resume hook that
// puts both back into a clean state.
#pragma once

// 0 after registering the hook, or -ENODEV when no controller answers or
// a recent legacy-free machine has none.
int dma8237_init(void);
void dma8237_resume(void);
