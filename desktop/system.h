// The desktop's own ways to open and to reveal a file, for the window's System.
#pragma once

#include <functional>
#include <string>

#include "commands.h"
#include "qm/result.h"

namespace qm::app {

// Opens an absolute path, or a URI ("https:", "x-apple.systempreferences:"),
// with the desktop's default application; fails with the system's own text.
Result<void> open_default(const std::string& target);

// Opens the file behind `fd` with the default application through the desktop
// portal (org.freedesktop.portal.OpenURI.OpenFile, the descriptor handed on),
// else by `path` where there is no portal. Blocks: call it on a worker.
Result<void> open_file(int fd, const std::string& path);

// Shows `path` selected in the file manager (org.freedesktop.FileManager1
// ShowItems on the session bus) and opens its folder when that call fails.
// Never blocks: `done` is called once, later, from the main context of the
// calling thread (the window's main loop), with the system's text on failure.
void reveal_in_file_manager(const std::string& path, std::function<void(Result<void>)> done);

// The platform's name, handed to the page so that it speaks of this
// platform's file manager, computer and access rules.
extern const char* const platform_name;

// Whether drawing with OpenGL here would run on the processor: no GPU render
// node to draw with (a virtual display, most containers), or Mesa told to
// draw in software. Setting up OpenGL then only delays the first paint.
bool software_rendering();

// default_system() with the desktop's open and reveal.
System desktop_system();

}  // namespace qm::app
