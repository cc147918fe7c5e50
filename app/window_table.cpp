#include "app/window_table.h"

namespace qv {

void dockLabels(const std::function<bool(Control)>& shown,
                const std::function<int(Control, int width)>& heightFor,
                const std::function<void(Control, const ControlPlace&)>& place) {
    int top = 0;
    for (const ControlSpec& spec : kControlTable) {
        if (spec.sizing != ControlSizing::dockedTop || !shown(spec.control)) continue;
        const int height = heightFor(spec.control, kWindowFrame.clientWidth);
        place(spec.control, {0, top, kWindowFrame.clientWidth, height});
        top += height;
    }
}

}  // namespace qv
