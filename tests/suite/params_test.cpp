/*
 * Tests the tree of named, typed values: the typed readers and their two kinds of error, replacing
 * and deleting, deep equality and cloning, wiping of strings and byte blocks, access by path, JSON
 * with a kind tag on each value, and logging into the trace by level. Most tests start from a new
 * tree built by OneOfEach, so no test sees another's changes. The trace test must start the trace
 * before logging and stop it before reading the file back.
 */
#include "par/params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <unistd.h>

#include "std/error.h"
#include "std/trace.h"

using namespace ZRPAR;

namespace {

// Runs `action`, which must raise a ZRPAR error with `code` naming `name`.
void ExpectParError(const std::function<void()>& action, int code, const std::string& name) {
    // Only ZRSTD::Error is caught, so any other exception escapes and gtest counts it as a failure
    // of the test.
    try {
        action();
        ADD_FAILURE() << "no error, expected ZRPAR " << code;
    } catch (const ZRSTD::Error& err) {
        EXPECT_EQ(err.Module(), "ZRPAR");
        EXPECT_EQ(err.Code(), code);
        // The parameters must be exactly the one name, so an error that also names the path or
        // adds detail fails here.
        EXPECT_EQ(err.Params(), std::vector<std::string>{name});
    }
}

// Names are put in reverse order, g down to a. The JSON test still expects "a" first, so the
// output order follows the names, not the order of insertion.
ParamsPtr OneOfEach() {
    auto inner = Params::Create();
    inner->Replace("h", Value("x"));
    auto tree = Params::Create();
    tree->Replace("g", Value(inner));
    // The explicit int32/int64 wrapping picks the kind: GetLong on the Int "e" fails in the next
    // test, so the kind comes from the type given, not from the size of the number.
    tree->Replace("f", Value(std::int64_t{1234567890123}));
    tree->Replace("e", Value(std::int32_t{-5}));
    tree->Replace("d", Value(DateTime{1709251199123}));
    tree->Replace("c", Value(true));
    tree->Replace("b", Value(Binary{0x00, 0xff}));
    tree->Replace("a", Value(Array{Value(std::int32_t{1}), Value("x")}));
    return tree;
}

}  // namespace

TEST(Params, TypedReadersReturnWhatWasPut) {
    const auto tree = OneOfEach();
    EXPECT_EQ(tree->GetParams("g")->GetString("h"), "x");
    EXPECT_EQ(tree->GetLong("f"), 1234567890123);
    EXPECT_EQ(tree->GetInt("e"), -5);
    EXPECT_EQ(tree->GetDateTime("d"), DateTime{1709251199123});
    EXPECT_TRUE(tree->GetBool("c"));
    EXPECT_EQ(tree->GetBinary("b"), (Binary{0x00, 0xff}));
    ASSERT_EQ(tree->GetArray("a").size(), 2u);
    EXPECT_EQ(tree->GetArray("a")[1].AsString(), "x");
    // Size counts only the top level: seven entries, and the "h" inside "g" is not counted.
    EXPECT_EQ(tree->Size(), 7u);
}

TEST(Params, AbsentAndOtherKindAreDistinctErrors) {
    const auto tree = OneOfEach();
    ExpectParError([&] { tree->GetString("missing"); }, kErrorNotFound, "missing");
    ExpectParError([&] { tree->Get("missing"); }, kErrorNotFound, "missing");
    // An Int is not a Long, and a Binary is not a String.
    ExpectParError([&] { tree->GetLong("e"); }, kErrorWrongKind, "e");
    ExpectParError([&] { tree->GetString("b"); }, kErrorWrongKind, "b");
    // An Array is not a tree either, so GetParams on it is a kind error.
    ExpectParError([&] { tree->GetParams("a"); }, kErrorWrongKind, "a");
    // A default covers an absent value only, never one of another kind.
    EXPECT_EQ(tree->GetInt("missing", 7), 7);
    EXPECT_EQ(tree->GetString("missing", "d"), "d");
    EXPECT_TRUE(tree->GetBool("missing", true));
    EXPECT_EQ(tree->GetLong("missing", -1), -1);
    ExpectParError([&] { tree->GetInt("f", 7); }, kErrorWrongKind, "f");
}

TEST(Params, ReplaceDeleteAndNullTree) {
    Params tree;
    tree.Replace("b", Value(std::int32_t{1}));
    tree.Replace("a", Value(std::int32_t{2}));
    // Replace overwrites an existing name even when the new value has another kind.
    tree.Replace("b", Value("now a string"));
    EXPECT_EQ(tree.GetString("b"), "now a string");
    // Values() runs in name order: "a" comes first although "b" was put first.
    EXPECT_EQ(tree.Values().begin()->first, "a");
    EXPECT_TRUE(tree.Delete("a"));
    // Delete reports whether something was removed, so the second call returns false.
    EXPECT_FALSE(tree.Delete("a"));
    EXPECT_EQ(tree.Size(), 1u);

    // A Value made from a null tree pointer still yields a non-null empty tree, so readers of
    // AsParams need no null check.
    const Value fromNull{ParamsPtr()};
    ASSERT_NE(fromNull.AsParams(), nullptr);
    EXPECT_TRUE(fromNull.AsParams()->Empty());
}

TEST(Params, EqualityAndCloneAreDeep) {
    const auto tree = OneOfEach();
    const auto copy = tree->Clone();
    EXPECT_EQ(*copy, *tree);
    // Clone copies nested trees as well. Below, changing the copy's "g" leaves the original's "h"
    // as it was.
    EXPECT_NE(copy->GetParams("g"), tree->GetParams("g"));  // not shared

    copy->GetParams("g")->Replace("h", Value("changed"));
    EXPECT_EQ(tree->GetParams("g")->GetString("h"), "x");
    EXPECT_FALSE(*copy == *tree);

    // Same content in distinct trees is equal; same number of another kind is not.
    EXPECT_EQ(Value(OneOfEach()), Value(OneOfEach()));
    // Equality compares the kind as well as the number, so Int 1 differs from Long 1.
    EXPECT_FALSE(Value(std::int32_t{1}) == Value(std::int64_t{1}));
    // The copy's "g" was changed above, so the arrays differ: equality reaches through arrays into
    // nested trees.
    EXPECT_FALSE(Value(Array{Value(OneOfEach())}) == Value(Array{Value(copy)}));
}

// A tree of secrets leaves no byte of a string or byte block behind, also
// in nested trees and lists; the names and the other kinds stay.
TEST(Params, ScrubbedTreeWipesEveryStringAndByteBlock) {
    // The root is kept outside the scope, so its contents can be checked after the ScrubbedTree is
    // gone.
    auto root = Params::Create();
    const char* text = nullptr;
    const std::uint8_t* bytes = nullptr;
    {
        ScrubbedTree tree(root);
        auto entry = Params::Create();
        entry->Replace("PSW", Value(std::string(40, 's')));
        tree->Replace("CERT", Array{Value(entry), Value(Binary(32, 0x5A))});
        tree->Replace("n", Value(std::int32_t{7}));
        text = entry->GetString("PSW").data();
        bytes = tree->GetArray("CERT")[1].AsBinary().data();
    }
    const Array& cert = root->GetArray("CERT");
    // After the wipe, strings are empty and byte blocks hold nothing, while the Int "n" keeps its
    // 7.
    EXPECT_EQ(cert[0].AsParams()->GetString("PSW"), "");
    EXPECT_TRUE(cert[1].AsBinary().empty());
    EXPECT_EQ(root->GetInt("n"), 7);
    // The blocks stay allocated (cleared, not freed): their bytes are zero.
    EXPECT_TRUE(std::all_of(text, text + 40, [](char c) { return c == 0; }));
    EXPECT_TRUE(std::all_of(bytes, bytes + 32, [](std::uint8_t b) { return b == 0; }));
}

TEST(Params, PathAccess) {
    Params root;
    // ReplaceValue creates the missing trees "Server" and "Db". The second call reuses them, so
    // "Db" ends up with two entries.
    ReplaceValue(root, {"Server", "Db"}, "Port", Value(std::int32_t{3306}));
    ReplaceValue(root, {"Server", "Db"}, "Host", Value("localhost"));
    // An empty path addresses the root itself.
    ReplaceValue(root, {}, "Top", Value(true));

    const Value* port = GetValue(root, {"Server", "Db"}, "Port");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->AsInt(), 3306);
    EXPECT_EQ(root.GetParams("Server")->GetParams("Db")->Size(), 2u);
    EXPECT_TRUE(GetValue(root, {}, "Top")->AsBool());

    // A missing leaf and a missing tree on the path both give nullptr, not an error.
    EXPECT_EQ(GetValue(root, {"Server", "Db"}, "User"), nullptr);
    EXPECT_EQ(GetValue(root, {"Client", "Db"}, "Port"), nullptr);
    // A part of the path that is not a tree is an error, not "absent".
    ExpectParError([&] { GetValue(root, {"Top", "Db"}, "Port"); }, kErrorWrongKind, "Top");
    // The refused call leaves "Top" as the Bool it was, not turned into a tree.
    ExpectParError([&] { ReplaceValue(root, {"Top"}, "Port", Value(1)); }, kErrorWrongKind, "Top");
    EXPECT_TRUE(root.GetBool("Top"));
}

// Each value becomes an object with one key naming its kind. Binary is written as lowercase hex,
// and a DateTime as ISO text with milliseconds and a Z.
TEST(Params, JsonTagsEveryKind) {
    EXPECT_EQ(ToJson(*OneOfEach()),
              R"({"a":{"Array":[{"Int":1},{"String":"x"}]},"b":{"Binary":"00ff"},"c":{"Bool":true},)"
              R"("d":{"DateTime":"2024-02-29T23:59:59.123Z"},"e":{"Int":-5},"f":{"Long":1234567890123},)"
              R"("g":{"Params":{"h":{"String":"x"}}}})");
    EXPECT_EQ(ToJson(Params()), "{}");
    // Bytes that are not UTF-8 are replaced, not a failure.
    Params bad;
    bad.Replace("s", Value(std::string("\xff")));
    // The byte 0xff becomes U+FFFD, the replacement character, encoded in UTF-8.
    EXPECT_EQ(ToJson(bad), "{\"s\":{\"String\":\"\xEF\xBF\xBD\"}}");
}

TEST(Params, JsonDateTimes) {
    // The cases cover the epoch and one millisecond before it, which must fall to the previous
    // second's .999 and not round toward zero. They also cover a leap day and the first and last
    // four-digit years.
    const struct {
        std::int64_t millis;
        const char* iso;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {951782400000, "2000-02-29T00:00:00.000Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {-62135596800000, "0001-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) {
        Params tree;
        tree.Replace("t", Value(DateTime{c.millis}));
        EXPECT_EQ(ToJson(tree), std::string(R"({"t":{"DateTime":")") + c.iso + "\"}}") << c.millis;
    }
    // The extremes render without overflow.
    Params extremes;
    extremes.Replace("max", Value(DateTime{std::numeric_limits<std::int64_t>::max()}));
    extremes.Replace("min", Value(DateTime{std::numeric_limits<std::int64_t>::min()}));
    // Only the presence of "max" is checked: the text rendered for the extremes is not fixed.
    EXPECT_NE(ToJson(extremes).find("\"max\""), std::string::npos);
}

TEST(Params, LogParamsWritesToTheTraceOfItsModule) {
    // The pid in the name keeps runs of this test in parallel from sharing one trace file.
    const auto file = std::filesystem::temp_directory_path() / ("params_test_trace_" + std::to_string(getpid()));
    ZRSTD::TraceInfo info;
    info.file = file;
    // ZRPAR is traced at level 4, so the call at level 4 is written and the call at level 5 is
    // dropped.
    info.moduleLevels = {{"ZRPAR", 4}};
    ZRSTD::StartTrace(info, "params_test");
    ZRPAR::LogParams2(4, "settings", *OneOfEach());
    ZRPAR::LogParams2(5, "too detailed", *OneOfEach());
    ZRSTD::StopTrace();

    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    std::filesystem::remove(file);
    // The logged line is the label, a colon, a space and the ToJson text.
    EXPECT_NE(text.str().find("settings: {\"a\":{\"Array\":[{\"Int\":1}"), std::string::npos);
    EXPECT_EQ(text.str().find("too detailed"), std::string::npos);
}
