#pragma once

#include <QSize>
#include <QString>

class QFont;
class QWidget;

namespace tallowbay {

// The settings window's fixed title and content size.
QString settingsWindowTitle(); // "Tallowbay · 语音与工具设置"
inline constexpr QSize settingsWindowSize{560, 760};

// Builds the settings window without its controls: titled, closable and minimisable, not
// resizable, centred on the primary screen. Closing it only hides it.
QWidget* createSettingsWindow();

// The system font at a size given in points of the window's layout. The layout's frames are
// in points that are one logical pixel each (as on macOS, where the window was drawn), so the
// size is set in pixels too: the text keeps its proportion to the frames whatever the
// screen's dots per inch.
QFont systemFontOfSize(int points);

} // namespace tallowbay
