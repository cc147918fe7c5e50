// A simulated device started on a pseudo-terminal of its own, serving until the object goes.
#pragma once

#include <memory>
#include <utility>

#include "sim/sim.h"

namespace qv::test {

inline std::unique_ptr<sim::Device> startDevice(sim::Options options = {}) {
    auto device = std::make_unique<sim::Device>(std::move(options));
    device->start();
    return device;
}

}  // namespace qv::test
