#include "ext4_test_image.h"
