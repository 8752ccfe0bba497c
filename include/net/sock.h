// The generic socket object.
#pragma once

struct sock;
