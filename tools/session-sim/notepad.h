// What the user's editor windows show: a title bar with the window's title, a menu line and a page
// of text, drawn as the owning program would paint it.
#pragma once

#include <string>
#include <vector>

#include "w32/ctl/window_content.h"

namespace sessionsim {

w32::ctl::Image NotepadImage(const std::string& title, const std::vector<std::string>& lines, int width, int height);

}  // namespace sessionsim
