// The host's sibling libraries, reached only when the host has loaded them.
#pragma once

#include "host/HostInterfaces.h"

IObjectFactory* GetObjectFactory();
IMemoryFactory* GetMemoryFactory();
ILogger* GetLogger();
