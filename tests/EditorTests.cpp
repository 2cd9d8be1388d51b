// Editor, look and feel and spectrum analyzer, rendered without a screen.

#include "TestHelpers.h"
