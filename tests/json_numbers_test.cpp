// The flasher's --json numbers with decimals: written from their decimal digits, a fixed number of
// places (percent 2, seconds 3), so that a program reads exactly the value meant and a person
// sees no binary rounding (0.30000000000000004).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/output/output.h"
#include "sim/sim.h"
#include "support/process.h"

namespace qv::flash {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct DecimalCase {
    std::int64_t units;
    int places;
    const char* text;
};

class FixedDecimal : public testing::TestWithParam<DecimalCase> {};

// The text, and what a JSON reader makes of it: the nearest double to the decimal meant.
TEST_P(FixedDecimal, IsTheDecimalAndReadsBackAsIt) {
    const auto& c = GetParam();
    const std::string text = fixedDecimal(c.units, c.places);
    EXPECT_EQ(text, c.text);
    double scale = 1;
    for (int i = 0; i < c.places; ++i)
        scale *= 10;
    const Json read = Json::parse(text);
    ASSERT_TRUE(read.is_number()) << text;
    EXPECT_EQ(read.get<double>(), static_cast<double>(c.units) / scale) << text;
}

INSTANTIATE_TEST_SUITE_P(Table, FixedDecimal,
                         testing::Values(DecimalCase{0, 2, "0.00"}, DecimalCase{30, 2, "0.30"},
                                         DecimalCase{10, 2, "0.10"}, DecimalCase{5, 3, "0.005"},
                                         DecimalCase{10000, 2, "100.00"},
                                         DecimalCase{3018, 3, "3.018"},
                                         DecimalCase{123456789, 3, "123456.789"},
                                         DecimalCase{-1234, 3, "-1.234"},
                                         DecimalCase{-5, 2, "-0.05"}, DecimalCase{7, 0, "7"}));

// A whole upload's --json lines: every number has at most 3 decimals and no exponent; percent
// has 2 and is the share of the image acknowledged, seconds and seconds_left have 3; each line
// reads back to the values its text names.
TEST(JsonNumbers, AWholeUploadWritesDecimalsOnly) {
    sim::Options options;
    options.latency = 2ms;  // more progress lines, with times that are no round numbers
    sim::Device device(options);
    device.start();
    test::Process flash({QV_FLASH_PROGRAM, "--port", device.portPath(), "--json"});
    ASSERT_EQ(flash.wait(120s), 0) << flash.err();
    const std::string out = flash.out();
    const std::regex tooPrecise(R"([0-9]\.[0-9]{4,}|[0-9][eE][-+]?[0-9])");
    EXPECT_FALSE(std::regex_search(out, tooPrecise)) << out;

    const auto field = [](const std::string& line, const std::string& key) {
        const std::regex number("\"" + key + "\":(-?[0-9.]+)");
        std::smatch m;
        return std::regex_search(line, m, number) ? m[1].str() : std::string();
    };
    const std::regex twoPlaces(R"(-?[0-9]+\.[0-9]{2})");
    const std::regex threePlaces(R"(-?[0-9]+\.[0-9]{3})");
    int progress = 0;
    int timed = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        SCOPED_TRACE(line);
        const Json j = Json::parse(line);
        const std::string event = j["event"];
        if (event == "progress") {
            ++progress;
            const auto percent = field(line, "percent");
            ASSERT_TRUE(std::regex_match(percent, twoPlaces)) << percent;
            const double share = 100.0 * j["pages_acknowledged"].get<int>() / kPages;
            EXPECT_EQ(percent, fixedDecimal(std::llround(share * 100), 2));
            EXPECT_EQ(j["percent"].get<double>(), std::stod(percent));
            if (!j["seconds_left"].is_null()) {
                const auto left = field(line, "seconds_left");
                EXPECT_TRUE(std::regex_match(left, threePlaces)) << left;
                EXPECT_EQ(j["seconds_left"].get<double>(), std::stod(left));
            }
        }
        if (event == "finished" || (event == "result" && j.contains("seconds"))) {
            ++timed;
            const auto seconds = field(line, "seconds");
            ASSERT_TRUE(std::regex_match(seconds, threePlaces)) << seconds;
            EXPECT_GT(std::stod(seconds), 0);
            EXPECT_EQ(j["seconds"].get<double>(), std::stod(seconds));
        }
    }
    EXPECT_GT(progress, 1) << out;
    EXPECT_EQ(timed, 2) << out;
    EXPECT_TRUE(device.summary().complete()) << device.summary().line();
}

}  // namespace
}  // namespace qv::flash
