// The store's tests share this helper with the daemon's.
#pragma once

#include "../../../zyl-store/tests/support/small_disk.hpp"
