#include "clamav/index_file.h"
