// qv-open-watch PATH SECONDS: exits 1 as soon as PATH is opened within SECONDS, 0 if it is not.
// scripts/test-windows uses it to see that the flasher under wine looks for COM ports without
// opening the pseudo-terminal behind one.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "support/open_watch.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: qv-open-watch PATH SECONDS\n", stderr);
        return 2;
    }
    try {
        qv::test::OpenWatch watch(argv[1]);
        const std::chrono::milliseconds within(std::atoi(argv[2]) * 1000);
        if (watch.opened(within)) {
            std::printf("%s was opened\n", argv[1]);
            return 1;
        }
        std::printf("%s was not opened\n", argv[1]);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv-open-watch: %s\n", e.what());
        return 2;
    }
}
