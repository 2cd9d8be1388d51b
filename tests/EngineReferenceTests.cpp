// Optimised voice engine against a plain reference voice.

#include "TestHelpers.h"
