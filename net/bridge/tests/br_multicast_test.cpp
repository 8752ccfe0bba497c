#include "br_fixture.h"
