// Prints the window's version label as the window's table gives it to both views, so that a
// build configured with another model and version can be checked (tests/image_guard_test.cpp).
#include <cstdio>

#include "app/window_table.h"

int main() {
    std::puts(qv::rowOf(qv::Control::versionLabel).text);
    return 0;
}
