#include "modfix/plugin_state.h"

namespace modfix {

// Zero-initialised before any code of the plugin runs; no constructor.
PluginState g_plugin_state;

}  // namespace modfix
