#include "HidDeviceScanner.h"
