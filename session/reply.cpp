#include "session/reply.h"

#include <algorithm>

namespace qv {
namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// How many leading characters of `text` match `pattern`, letter case ignored from `caseFrom` on.
std::size_t matching(std::string_view text, std::string_view pattern, std::size_t caseFrom) {
    const std::size_t n = std::min(text.size(), pattern.size());
    for (std::size_t i = 0; i < n; ++i) {
        const bool same =
            i < caseFrom ? text[i] == pattern[i] : lower(text[i]) == lower(pattern[i]);
        if (!same) return i;
    }
    return n;
}

}  // namespace

ReplyGathering::ReplyGathering(std::string_view command, std::string_view word)
    : command_(command), opening_(std::string(word) + ' '), echoed_(command_ + opening_) {}

void ReplyGathering::add(std::string_view arrival, Clock::time_point now) {
    if (arrival.empty()) return;
    if (text_.empty()) first_ = now;
    starts_.push_back(text_.size());
    text_.append(arrival);
}

std::size_t ReplyGathering::replyAt(std::size_t start) const {
    const std::string_view rest = std::string_view(text_).substr(start);
    if (matching(rest, opening_, 0) == opening_.size()) return start;
    if (matching(rest, echoed_, command_.size()) == echoed_.size()) return start + command_.size();
    return std::string::npos;
}

bool ReplyGathering::openAt(std::size_t start) const {
    const std::string_view rest = std::string_view(text_).substr(start);
    const auto properBeginning = [&](std::string_view pattern, std::size_t caseFrom) {
        return rest.size() < pattern.size() && matching(rest, pattern, caseFrom) == rest.size();
    };
    return properBeginning(opening_, 0) || properBeginning(echoed_, command_.size());
}

bool ReplyGathering::recognised() const {
    return std::any_of(starts_.begin(), starts_.end(),
                       [&](std::size_t s) { return replyAt(s) != std::string::npos; });
}

std::string ReplyGathering::reply() const {
    for (const std::size_t s : starts_)
        if (const std::size_t at = replyAt(s); at != std::string::npos) return text_.substr(at);
    return text_;
}

std::chrono::milliseconds ReplyGathering::quietNeeded(Clock::time_point now) const {
    if (text_.empty() || recognised()) return kReplyQuiet;
    const bool open =
        std::any_of(starts_.begin(), starts_.end(), [&](std::size_t s) { return openAt(s); });
    if (!open) return kReplyQuiet;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first_ + kOpeningWait - now);
    return std::max(kReplyQuiet, left);
}

void ReplyGathering::clear() {
    text_.clear();
    starts_.clear();
    first_ = {};
}

SettleStep settleStep(std::chrono::steady_clock::time_point begin,
                      std::chrono::steady_clock::time_point quietSince,
                      std::chrono::steady_clock::time_point now) {
    if (now - quietSince >= kSettleQuiet) return {Settle::Quiet, now};
    if (now - begin >= kSettleLimit) return {Settle::TooLong, now};
    return {Settle::Wait, std::min(quietSince + kSettleQuiet, begin + kSettleLimit)};
}

}  // namespace qv
