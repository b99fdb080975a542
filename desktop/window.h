// The one GTK window around the page: its frame and controls, its CSS, light
// and dark, moving and zooming on the page's request, and the folder picker.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app.h"

namespace qm::app {

// Connects the application's "activate", which makes and shows the window
// (or raises it when it is already there).
void connect_window(App& app);

// Maximises the window, or restores it when it is maximised.
void toggle_maximized(App& app);

// Starts moving the window from where the pointer was last pressed or moved.
void begin_move(App& app);

// The System hook: the folder picker, modal over the window.
void pick_folders(App& app, const std::string& title,
                  std::function<void(std::vector<std::string>)> done);

}  // namespace qm::app
