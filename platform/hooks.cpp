// The one table of the layer's installed function pointers.
#include "platform/hooks.h"

PlatformHooks platform_hooks;
