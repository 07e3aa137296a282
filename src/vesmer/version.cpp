#include "vesmer/version.h"
