#include "clamav/index_lifecycle.h"
