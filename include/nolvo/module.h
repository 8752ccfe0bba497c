// References on the module that provides a piece of code (null: built in).
#pragma once

struct module;

// False when the module is going away.
bool try_module_get(struct module *mod);
// Takes a reference the caller knows can be had (it holds one already).
void __module_get(struct module *mod);
void module_put(struct module *mod);
