// Devices whose reply to "VERS" comes in ways a real line brings: an echo first, a reply cut
// inside its first word, adapters with long latency timers. Shared by the window's routes and
// the flasher: each case identifies the device on every one of its runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <vector>

#include "sim/sim.h"

namespace qv::test {

struct ReplyCase {
    const char* name;
    std::optional<std::chrono::milliseconds> echo;  // "VERS" echoed, the reply this long after
    std::size_t splitAt = 0;                        // the reply cut after this many bytes (0: not)
    std::chrono::milliseconds latency{0};           // the adapter's latency timer (0: none)
    int runs = 6;
    std::chrono::milliseconds pause{16};  // between the two parts of a cut reply

    sim::Options device() const {
        using namespace std::chrono_literals;
        sim::Options options;
        options.echo = echo;
        options.latency = latency;
        if (splitAt > 0) {
            options.fault = sim::Fault::SplitReply;
            options.splitAt = splitAt;
            options.pause = pause;
        }
        return options;
    }
};

inline void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

inline std::vector<ReplyCase> replyCases() {
    using namespace std::chrono_literals;
    return {
        {"EchoInTheSameArrival", 0ms},
        {"EchoThenTheReply5msLater", 5ms},
        {"EchoThenTheReply15msLater", 15ms},
        {"EchoThrough16msAdapter", 15ms, 0, 16ms},
        // Cut inside the first word (after "Q", "QUORVA", "QUORVALINDA"), the rest 16 ms later.
        {"CutAfter1ByteThrough16msAdapter", std::nullopt, 1, 16ms},
        {"CutAfter6BytesThrough16msAdapter", std::nullopt, 6, 16ms},
        {"CutBeforeTheSpaceThrough16msAdapter", std::nullopt, 11, 16ms},
        // Longer than the quiet gap between the parts: the reply still waits for its rest.
        {"CutAfter6BytesRest40msLater", std::nullopt, 6, 0ms, 6, 40ms},
        {"CutAfter1ByteRest200msLater", std::nullopt, 1, 0ms, 6, 200ms},
        {"Through32msAdapter", std::nullopt, 0, 32ms, 16},
        {"Through40msAdapter", std::nullopt, 0, 40ms, 16},
        {"CutAfter1ByteThrough40msAdapter", std::nullopt, 1, 40ms, 16},
    };
}

}  // namespace qv::test
