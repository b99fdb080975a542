// The one GTK window around the page: its frame and controls, its CSS, light
// and dark, moving and zooming on the page's request, and the folder picker.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"

namespace qm::app {

// Connects the application's "activate", which makes and shows the window
// (or raises it when it is already there).
void connect_window(App& app);

// Which side of the window its buttons are on, as the desktop's decoration
// layout (GTK's gtk-decoration-layout, "close,minimize:maximize") puts them:
// "start", "end", "both" or "none". Call after GTK is initialised.
std::string controls_side();
// The same for a layout given as text.
std::string controls_side(std::string_view layout);

// Maximises the window, or restores it when it is maximised.
void toggle_maximized(App& app);

// Starts moving the window from where the pointer was last pressed or moved.
void begin_move(App& app);

// The System hook: the folder picker, modal over the window.
void pick_folders(App& app, const std::string& title,
                  std::function<void(std::vector<std::string>)> done);

}  // namespace qm::app
