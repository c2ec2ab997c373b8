#include "FirmwareFile.h"
