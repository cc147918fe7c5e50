/*
 * Stacks the shown docked labels downwards in table order, with visibility, height and placement
 * left to callbacks.
 */
#include "app/window_table.h"

namespace qv {

void dockLabels(const std::function<bool(Control)>& shown,
                const std::function<int(Control, int width)>& heightFor,
                const std::function<void(Control, const ControlPlace&)>& place) {
    int top = 0;
    for (const ControlRow& row : kControlTable) {
        if (row.sizing != ControlSizing::dockedTop || !shown(row.control)) continue;
        const int height = heightFor(row.control, kWindowFrame.clientWidth);
        place(row.control, {0, top, kWindowFrame.clientWidth, height});
        // Only shown labels add height: below a 24-pixel errorLabel checkLabel starts at 24,
        // without it at 0.
        top += height;
    }
}

}  // namespace qv
