#include "plugin/plugin_state.h"

// Zero-initialised before any code of the plugin runs; no constructor.
PluginState g_plugin_state;
