// How a port's run ended, worded once for every output: the verdict, one line on what happened,
// what to do about it, and the facts --json carries beside them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cli/batch.h"

namespace qv::flash {

struct Diagnosis {
    PortVerdict verdict = PortVerdict::Failed;
    std::string message;  // one line, for a person: "written in 68.2 s", "no serial port …"
    std::string hint;     // what a person does about it; empty when nothing is to be done
    // What --json's "result" event carries beyond exit_code, outcome, port, verdict, message
    // and hint.
    nlohmann::ordered_json facts = nlohmann::ordered_json::object();
};

// forProgram: for --json, the system's words in English.
Diagnosis diagnose(const PortOutcome& outcome, bool forProgram = false);

// "written", "identified", "failed", "skipped" (also the word in --json).
std::string_view verdictName(PortVerdict verdict);
// "Summary: 3 written, 1 failed, 1 skipped in 1:10"
std::string summaryText(const BatchSummary& summary);
std::string exitLine(ExitCode code);  // "exit code 5: upload failed: ..."

}  // namespace qv::flash
