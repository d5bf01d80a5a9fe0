#pragma once

#include <QSize>
#include <QString>

class QWidget;

namespace tallowbay {

// The settings window's fixed title and content size.
QString settingsWindowTitle(); // "Tallowbay · 语音与工具设置"
inline constexpr QSize settingsWindowSize{560, 760};

// Builds the (still empty) settings window: titled, closable and minimisable, not
// resizable, centred on the primary screen. Closing it only hides it.
QWidget* createSettingsWindow();

} // namespace tallowbay
