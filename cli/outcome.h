// How a port's run ended, worded once for every output from the outcome table (exit_code.h):
// the outcome, the verdict, one line on what happened, what to do about it, and the facts
// --json carries beside them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/events.h"

namespace qv::flash {

// One fact beside the verdict: a key and its value, in the order --json shows them.
using FactValue = std::variant<bool, std::int64_t, double, std::string>;
struct Fact {
    std::string_view key;
    FactValue value;
};

struct Diagnosis {
    Outcome outcome = Outcome::Internal;
    PortVerdict verdict = PortVerdict::Failed;
    std::string message;  // one line, for a person: "written in 68.2 s", "no serial port …"
    std::string hint;     // what a person does about it; empty when nothing is to be done
    // What --json's "result" event carries beyond exit_code, outcome, port, verdict, message
    // and hint.
    std::vector<Fact> facts;
    // The value of a fact, or none.
    const FactValue* fact(std::string_view key) const;
};

// Which outcome a run's result is.
Outcome outcomeOf(const FlashResult& result);
// The verdict on one port's run: found marks a port found by looking (not named), where a port
// without a device is skipped instead of failed.
PortVerdict verdictOf(const FlashResult& result, bool found);

// forProgram: for --json, the system's words in English.
Diagnosis diagnose(const PortOutcome& outcome, bool forProgram = false);

// "Summary: 3 written, 1 failed, 1 skipped in 1:10"
std::string summaryText(const BatchSummary& summary);
std::string exitLine(ExitCode code);  // "exit code 5: upload failed: ..."

}  // namespace qv::flash
