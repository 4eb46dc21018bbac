#include "shell/qt/window_style_macos.h"

#import <AppKit/AppKit.h>

#include <QWidget>

namespace velto::shell::qt {

void applyMacWindowStyle(QWidget* window) {
  NSView* view = reinterpret_cast<NSView*>(window->winId());
  NSWindow* native = [view window];
  native.titlebarAppearsTransparent = YES;
  native.titleVisibility = NSWindowTitleHidden;
  native.styleMask |= NSWindowStyleMaskFullSizeContentView;
  native.toolbar = nil;
}

}  // namespace velto::shell::qt
