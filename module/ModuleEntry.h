#pragma once

// Process attach and detach of the module. DllMain calls them; tests that
// link the module statically call them around their run.
void StrandModuleAttach();
void StrandModuleDetach();
