/*
 * Drives an IdentificationUnit through its three inputs, PortChosen, PortOpened and ReplyPiece,
 * and compares the outputs it fires with expected lists. A Recorder hooks the five outputs and
 * logs name, value and flag, so a wrong order or an extra event fails a test as surely as a wrong
 * value. The helpers found and notFound build the two event pairs a reply can produce. The last
 * test checks formatDeviceText directly, without a unit.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/text1251.h"
#include "identify/identify.h"

namespace qv {
namespace {

using std::string_literals::operator""s;
using Event = std::pair<std::string, DataValue>;

// The unit with every output recorded in firing order, together with the flag as each
// output saw it.
struct Recorder {
    IdentificationUnit unit;
    std::vector<Event> events;
    std::vector<std::int32_t> flagAt;

    // The outputs hold lambdas that point back to this object, so a Recorder must stay where it
    // was built: in a copy they would still write to the original. Each test creates its own as a
    // local.
    Recorder() {
        auto record = [this](const char* name) {
            return [this, name](const DataValue& v) {
                events.emplace_back(name, v);
                flagAt.push_back(unit.Identified());
            };
        };
        unit.out.SendCommand = record("SendCommand");
        unit.out.ShowText = record("ShowText");
        unit.out.OpenPort = record("OpenPort");
        unit.out.NoDevice = record("NoDevice");
        unit.out.DeviceFound = record("DeviceFound");
    }
};

// Only the Russian labels are converted to CP1251. The model and version are joined as raw bytes,
// which lets the table expect bytes such as 00 and FF unchanged.
std::string deviceText(const std::string& model, const std::string& version) {
    return utf8ToCp1251("Устройство: ") + model + utf8ToCp1251("   Текущая версия ПО: ") + version;
}

const std::string kNotFound = utf8ToCp1251("На этом порту устройств не найдено.");

// The order matters, because whole vectors are compared: the text first, then DeviceFound with
// word 0 in the letter case it arrived in.
std::vector<Event> found(const std::string& word0, const std::string& model,
                         const std::string& version) {
    return {{"ShowText", DataValue(deviceText(model, version))}, {"DeviceFound", DataValue(word0)}};
}

// Here the order is reversed, with NoDevice ahead of the text. The caller supplies the NoDevice
// value since it differs: the first word after a bad reply, an empty value after a failed open.
std::vector<Event> notFound(const DataValue& noDevice) {
    return {{"NoDevice", noDevice}, {"ShowText", DataValue(kNotFound)}};
}

// Words are split at every single space, so two spaces give an empty model. At least one space is
// needed for recognition: "QUORVALINDA " passes, "QUORVALINDA" does not. Tabs and line ends stay
// part of a word. In the %2 case, "A%2B" goes in for the model first, then the version 7 replaces
// its %2, giving "A7B".
TEST(IdentificationTest, ReplyGrammar) {
    const struct {
        const char* what;
        std::string piece;
        std::vector<Event> expected;
    } cases[] = {
        {"three words", "QUORVALINDA KVD5 1.1", found("QUORVALINDA", "KVD5", "1.1")},
        {"lower case", "quorvalinda KVD5 1.1", found("quorvalinda", "KVD5", "1.1")},
        {"mixed case", "QuorValinda KVD5 1.1", found("QuorValinda", "KVD5", "1.1")},
        {"two words", "QUORVALINDA KVD5", found("QUORVALINDA", "KVD5", "")},
        {"four words", "QUORVALINDA KVD5 1.1 extra words", found("QUORVALINDA", "KVD5", "1.1")},
        {"two spaces", "QUORVALINDA  1.1", found("QUORVALINDA", "", "1.1")},
        {"word and space", "QUORVALINDA ", found("QUORVALINDA", "", "")},
        {"line ending", "QUORVALINDA KVD5 1.1\r\n", found("QUORVALINDA", "KVD5", "1.1\r\n")},
        {"%2 in word 1", "QUORVALINDA A%2B 7", found("QUORVALINDA", "A7B", "7")},
        {"%% in word 1", "QUORVALINDA A%%B 7", found("QUORVALINDA", "A%%B", "7")},
        {"%1 in word 2", "QUORVALINDA M %1", found("QUORVALINDA", "M", "%1")},
        {"leading space", " QUORVALINDA KVD5 1.1", notFound(DataValue(""))},
        {"one char short", "QUORVALIND KVD5 1.1", notFound(DataValue("QUORVALIND"))},
        {"one char more", "QUORVALINDAS KVD5 1.1", notFound(DataValue("QUORVALINDAS"))},
        {"word alone", "QUORVALINDA", notFound(DataValue("QUORVALINDA"))},
        {"word and line end", "QUORVALINDA\r\n", notFound(DataValue("QUORVALINDA\r\n"))},
        {"tab separator", "QUORVALINDA\tKVD5", notFound(DataValue("QUORVALINDA\tKVD5"))},
        {"empty piece", "", notFound(DataValue(""))},
        {"echo of the command", "VERS", notFound(DataValue("VERS"))},
        {"other device", "OTHER KVD5 1.1", notFound(DataValue("OTHER"))},
        {"bytes 00 and FF", "QUORVALINDA \x00\xFF 1"s, found("QUORVALINDA", "\x00\xFF"s, "1")},
    };
    for (const auto& c : cases) {
        Recorder r;
        r.unit.ReplyPiece(DataValue(c.piece));
        EXPECT_EQ(r.events, c.expected) << c.what;
        // The expected list itself tells which outcome applies: found ends with DeviceFound,
        // notFound with ShowText.
        const bool recognised = !c.expected.empty() && c.expected.back().first == "DeviceFound";
        EXPECT_EQ(r.unit.Identified(), recognised ? 1 : 0) << c.what;
        if (recognised) {
            // The device text is shown before the flag steps; DeviceFound comes after it.
            EXPECT_EQ(r.flagAt, (std::vector<std::int32_t>{0, 1})) << c.what;
        }
    }
}

TEST(IdentificationTest, NonStringPiecesAreTakenAsText) {
    Recorder r;
    r.unit.ReplyPiece(DataValue(42));
    EXPECT_EQ(r.events, notFound(DataValue("42")));
    Recorder n;
    n.unit.ReplyPiece(DataValue());
    EXPECT_EQ(n.events, notFound(DataValue("")));
}

TEST(IdentificationTest, LaterGoodReplyIsStillRecognised) {
    Recorder r;
    r.unit.ReplyPiece(DataValue("VERS"));
    r.unit.ReplyPiece(DataValue("QUORVALINDA KVD5 2.0"));
    std::vector<Event> expected = notFound(DataValue("VERS"));
    for (auto& e : found("QUORVALINDA", "KVD5", "2.0"))
        expected.push_back(e);
    EXPECT_EQ(r.events, expected);
    EXPECT_EQ(r.unit.Identified(), 1);
}

TEST(IdentificationTest, WordsOfAnEarlierPieceDoNotLeakIntoALaterOne) {
    Recorder r;
    r.unit.ReplyPiece(DataValue("QUORVALINDA KVD5 1.1"));
    // Drops the first reply's events so that only the second is compared; its missing version must
    // come out empty, not as 1.1.
    r.events.clear();
    r.unit.ReplyPiece(DataValue("QUORVALINDA X"));
    EXPECT_EQ(r.events, found("QUORVALINDA", "X", ""));
}

// The flag goes 0, 1, 0: a second recognised reply does not leave it at 1.
TEST(IdentificationTest, FlagWrapsOnASecondRecognisedReply) {
    Recorder r;
    r.unit.ReplyPiece(DataValue("QUORVALINDA A 1"));
    r.unit.ReplyPiece(DataValue("QUORVALINDA A 1"));
    EXPECT_EQ(r.unit.Identified(), 0);
}

// Zero means the port did not open, and NoDevice then carries an empty value, not the 0. Any other
// result tried here sends VERS. Neither path changes the flag.
TEST(IdentificationTest, OpenResult) {
    const struct {
        DataValue result;
        std::vector<Event> expected;
    } cases[] = {
        {DataValue(0), notFound(DataValue())},
        {DataValue(3), {{"SendCommand", DataValue("VERS")}}},
        {DataValue(255), {{"SendCommand", DataValue("VERS")}}},
    };
    for (const auto& c : cases) {
        Recorder r;
        r.unit.PortOpened(c.result);
        EXPECT_EQ(r.events, c.expected) << c.result.text();
        EXPECT_EQ(r.unit.Identified(), 0);
    }
}

TEST(IdentificationTest, PortChosenFiresOpenPortOnceWithTheSameValue) {
    for (const DataValue& v : {DataValue("/dev/ttyUSB0"), DataValue(7), DataValue()}) {
        Recorder r;
        r.unit.PortChosen(v);
        EXPECT_EQ(r.events, (std::vector<Event>{{"OpenPort", v}}));
    }
}

// No handler is attached, yet the recognised reply must still step the flag to 1.
TEST(IdentificationTest, UnsetOutputsDoNothing) {
    IdentificationUnit unit;
    unit.PortChosen(DataValue("x"));
    unit.PortOpened(DataValue(0));
    unit.PortOpened(DataValue(1));
    unit.ReplyPiece(DataValue("QUORVALINDA A B"));
    EXPECT_EQ(unit.Identified(), 1);
}

// Word 1 is inserted in a first pass and word 2 in a second. For "%1%2" with "%2" and "x", the
// first pass gives "%2%2" and the second "xx".
TEST(DeviceTextTest, FormatterRules) {
    const struct {
        const char* templ;
        const char* w1;
        const char* w2;
        const char* expected;
    } cases[] = {
        {"%1 %2", "a", "b", "a b"},
        {"%1%2", "%2", "x", "xx"},       // word 1 is searched for %2 in the second pass
        {"%2 %1", "%1", "%2", "%2 %1"},  // an inserted word is not searched by its own pass
        {"%12 %1", "a", "b", "%12 a"},   // %1 followed by a digit stays
        {"100%% %1", "a", "b", "100% a"},
        {"%%1 %1", "a", "b", "%1 a"},  // the set-aside %% does not start a marker
        {"%1", "%%", "", "%%"},        // a word's own %% stays as it is
        {"%", "a", "b", "%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatDeviceText(c.templ, c.w1, c.w2), c.expected) << c.templ;
    }
}

}  // namespace
}  // namespace qv
