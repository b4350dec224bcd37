// Header check: the driver-facing and test-facing headers compile together.
#include "kelo/kernel_client.h"
#include "kelo/kernel_host.h"
#include "wdm.h"
