#pragma once
// The screens' view interfaces (src/component/view.h), under the names this toolkit layer uses.

#include "component/view.h"

namespace nerio::tui {

using view::AppControl;
using view::BackgroundTasks;
using view::KeyBinding;
using view::LogView;
using view::ScreenView;
using view::ToastKind;
using view::UiThread;

}  // namespace nerio::tui
