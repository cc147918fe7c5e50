// The main window subsystem: the routes (toolkit-neutral), the Qt window that they drive, and
// the program entry.
#pragma once

#include "app/main_window.h"
#include "app/program.h"
#include "app/routes.h"
#include "app/view.h"
