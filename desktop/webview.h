// The web view that is the window's whole content: the two URL schemes that
// serve it, its guards, automation, and the files dropped on the window.
#pragma once

#include "app.h"

namespace qm::app {

// Makes the view with the bridge installed, its schemes registered and its
// guards connected; automation is allowed when `app.automation` is set.
WebKitWebView* make_view(App& app);

// Takes drops on `window` before the view sees them and hands them to the page.
void take_drops(App& app, GtkWidget* window);

}  // namespace qm::app
