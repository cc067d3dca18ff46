// The batch job file: lines as a user writes them, the kedlink arguments each job becomes, and the
// line and reason of every fault.
#include "cli/CliJobFile.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kedcli::ParseJobFile;
using kedcli::SBatchJob;
using kedcli::SubstituteFields;
using TArgs = std::vector<std::string>;

// Checks ParseJobFile and SubstituteFields against literal texts, without running a job. One table
// drives a single parameterised test in which m_asArgs picks the branch: when it is empty the text
// must be refused, and m_nJobs and m_sError then describe the fault instead of the result. For an
// accepted text only the last job is compared, so earlier jobs show up merely in the count.
// Separate tests cover what the table cannot express: an accepted file without jobs, the bound on
// jobs and direct substitution.
struct SJobCase {
    const char* m_sName;
    std::string m_sText;
    TArgs m_asArgs;        // of the last job; empty: the file is refused
    unsigned int m_nJobs;  // refused: the line of the fault
    std::string m_sError;  // refused: part of the reason
};

const SJobCase kCases[] = {
    {"WordsAfterFields", "port=3 serial=17 flash a.hex --set 0x7f00:u32le:{serial}\n",
     TArgs{"--port=3", "flash", "a.hex", "--set", "0x7f00:u32le:17"}, 1, ""},
    {"FieldOptionsInAFixedOrder", "timeout=500 family=renesas address=127.0.0.2 info",
     TArgs{"--ipaddress=127.0.0.2", "--family=renesas", "--timeout=500", "info"}, 1, ""},
    {"QuotesAndBackslashes", R"(label='a b' status "x\"y" 'it''s' c\ d)", TArgs{"status", "x\"y", "its", "c d"}, 1, ""},
    {"ValueWithBlanksStaysOneArgument", "name='a b' eeprom write -O {name}.bin",
     TArgs{"eeprom", "write", "-O", "a b.bin"}, 1, ""},
    {"BuiltInFields", "\n# a comment\n  \ninfo\nstatus --tag {job}/{line} # trailing comment\r\n",
     TArgs{"status", "--tag", "2/5"}, 2, ""},
    {"Braces", "info {{x}}", TArgs{"info", "{x}"}, 1, ""},
    {"EqualsSignAfterTheArgumentsBegan", "info a=b", TArgs{"info", "a=b"}, 1, ""},
    {"JsonLine", R"({"address": "127.0.0.1", "port": 4, "serial": 1004, "ok": true, "args": ["x", "{serial}{ok}"]})",
     TArgs{"--ipaddress=127.0.0.1", "--port=4", "x", "1004true"}, 1, ""},
    {"JsonAndWordLinesMixed", "info\n {\"args\": [\"status\"]}", TArgs{"status"}, 2, ""},

    {"UnknownField", "info\nflash {serial}", {}, 2, "'{serial}': {serial} is no field of the job"},
    {"OpenBrace", "flash {serial", {}, 1, "a '{' without its '}'"},
    {"LoneClosingBrace", "flash x}", {}, 1, "a '}' without its '{'"},
    {"OpenQuote", "status 'x", {}, 1, "a ' without its closing one"},
    {"TrailingBackslash", "status x\\", {}, 1, "a backslash at the end of the line"},
    {"FieldsOnly", "port=3", {}, 1, "no kedlink arguments"},
    {"FieldTwice", "a=1 a=2 info", {}, 1, "the field 'a' twice"},
    {"BuiltInFieldSet", "job=3 info", {}, 1, "the field 'job' is the batch's own"},
    {"JsonWithoutArgs", R"({"port": 1})", {}, 1, "no \"args\""},
    {"JsonArgsNotStrings", R"({"args": ["info", 3]})", {}, 1, "\"args\" is not an array of strings"},
    {"JsonNestedField", R"({"x": {"y": 1}, "args": ["info"]})", {}, 1, "is not a string, a number, true or false"},
    {"JsonBadFieldName", R"({"1x": "y", "args": ["info"]})", {}, 1, "\"1x\" is no field name"},
    {"BrokenJson", "{\"args\": [\"info\"]", {}, 1, "expected ',' or '}'"},
    {"NulByte", std::string("info\0x", 6), {}, 1, "a NUL byte"},
};

class CJobFileTest : public ::testing::TestWithParam<SJobCase> {};

TEST_P(CJobFileTest, GivesEachJobItsArguments) {
    const SJobCase& sCase = GetParam();
    std::vector<SBatchJob> asJobs;
    unsigned int nLine = 0;
    std::string sError;
    const bool bParsed = ParseJobFile(sCase.m_sText, asJobs, nLine, sError);
    // An assertion that ends the test, because the checks below read either the fault or the jobs,
    // and only one of them is meaningful.
    ASSERT_EQ(!sCase.m_asArgs.empty(), bParsed) << sError;
    if (!bParsed) {
        EXPECT_EQ(sCase.m_nJobs, nLine);
        EXPECT_NE(std::string::npos, sError.find(sCase.m_sError)) << sError;
        return;
    }
    // Must hold before back() is called, which is undefined on an empty vector.
    ASSERT_EQ(sCase.m_nJobs, asJobs.size());
    EXPECT_EQ(sCase.m_asArgs, asJobs.back().m_asArgs);
    // Jobs are numbered from 1, so the last number equals the count.
    EXPECT_EQ(sCase.m_nJobs, asJobs.back().m_nNumber);
}

INSTANTIATE_TEST_SUITE_P(Files, CJobFileTest, ::testing::ValuesIn(kCases), kedtest::SCaseName());

TEST(CJobFileTest, AFileOfCommentsHoldsNoJob) {
    // Starts with one job in the vector, so the test also proves that parsing drops what the
    // caller left there.
    std::vector<SBatchJob> asJobs{SBatchJob()};
    unsigned int nLine = 0;
    std::string sError;
    ASSERT_TRUE(ParseJobFile("# nothing\n\n", asJobs, nLine, sError));
    EXPECT_TRUE(asJobs.empty());
}

TEST(CJobFileTest, KeepsNoMoreJobsThanItsBound) {
    std::string sText;
    // The bound itself is included, which writes one line more than is allowed; with one job a
    // line, the fault falls on line kMaxJobs + 1.
    for (std::size_t i = 0; i <= kedcli::kMaxJobs; ++i) {
        sText += "info\n";
    }
    std::vector<SBatchJob> asJobs;
    unsigned int nLine = 0;
    std::string sError;
    ASSERT_FALSE(ParseJobFile(sText, asJobs, nLine, sError));
    EXPECT_EQ(kedcli::kMaxJobs + 1, nLine);
    EXPECT_NE(std::string::npos, sError.find("more than 10000 jobs")) << sError;
}

TEST(CJobFileTest, SubstitutesOnlyWhatItIsGiven) {
    std::string sResult = "old";
    std::string sError;
    // {a} gives 1, {b} is known but empty and gives nothing, and {{ gives a single brace. An empty
    // value is therefore not the same as an unknown field.
    ASSERT_TRUE(SubstituteFields("{a}-{b}{{", {{"a", "1"}, {"b", ""}}, sResult, sError)) << sError;
    EXPECT_EQ("1-{", sResult);
    EXPECT_FALSE(SubstituteFields("{}", {{"a", "1"}}, sResult, sError));
    EXPECT_EQ("1-{", sResult);  // untouched by the failure
}

}  // namespace
