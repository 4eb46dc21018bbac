#pragma once

class QWidget;

namespace velto::shell::qt {

// Transparent title bar with hidden title, content under it, no toolbar.
void applyMacWindowStyle(QWidget* window);

}  // namespace velto::shell::qt
