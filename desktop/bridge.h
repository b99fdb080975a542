// The bridge between the page and the window: the page's commands and their
// answers, its requests to move or zoom the window, and the events the window
// sends it (scan progress, drops).
#pragma once

#include <string>

#include "app.h"

namespace qm::app {

// Registers the bridge script and its two message handlers on `content`, and
// for a smoke run (QM_SMOKE set) the smoke run's script after the bridge.
void add_bridge(App& app, WebKitUserContentManager* content);

// Hands one event to the page's bridge; `payload` is JSON text. Call on the
// window's thread.
void deliver(App& app, const char* kind, const std::string& name, const std::string& payload);

// The System hook that sends a named event (such as "scan-progress") to the
// page, from any thread.
void emit_event(App& app, const std::string& event, const std::string& payload);

}  // namespace qm::app
