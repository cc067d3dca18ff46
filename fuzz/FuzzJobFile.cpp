// The text of a batch job file to the job file's parser, and to the JSON reader both as it stands
// and as a JSON string that the tool's own writer made of it.
//
// Checked besides the sanitizers: a file that parses gives jobs numbered from 1 in the order of
// their lines, each with arguments, none holding a NUL, and the built-in fields last; an object
// has as many values as keys; the writer's string of the input reads back as a string, the same
// one when the input is ASCII (the writer escapes other bytes by their Latin-1 code points).
#include <algorithm>
#include <string>
#include <vector>

#include "cli/CliJobFile.h"
#include "cli/CliJsonRead.h"
#include "cli/CliOutput.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const std::string sText(reinterpret_cast<const char*>(pData), nSize);

    std::vector<kedcli::SBatchJob> asJobs;
    unsigned int nFaultLine = 0;
    std::string sError;
    if (kedcli::ParseJobFile(sText, asJobs, nFaultLine, sError)) {
        unsigned int nLastLine = 0;
        for (std::size_t i = 0; i < asJobs.size(); ++i) {
            const kedcli::SBatchJob& sJob = asJobs[i];
            KED_FUZZ_CHECK(sJob.m_nNumber == i + 1);
            KED_FUZZ_CHECK(sJob.m_nLine > nLastLine);
            nLastLine = sJob.m_nLine;
            KED_FUZZ_CHECK(!sJob.m_asArgs.empty());
            for (const std::string& sArg : sJob.m_asArgs) {
                KED_FUZZ_CHECK(sArg.find('\0') == std::string::npos);
            }
            KED_FUZZ_CHECK(sJob.m_asFields.size() >= 2);
            KED_FUZZ_CHECK(sJob.m_asFields.back().first == "line");
        }
    } else {
        KED_FUZZ_CHECK(nFaultLine >= 1 && !sError.empty());
    }

    kedcli::SJsonValue sValue;
    if (kedcli::ParseJson(sText, sValue, sError) && sValue.m_eKind == kedcli::SJsonValue::EKind::eObject) {
        KED_FUZZ_CHECK(sValue.m_asKeys.size() == sValue.m_aoItems.size());
    }
    kedcli::SJsonValue sString;
    KED_FUZZ_CHECK(kedcli::ParseJson(kedcli::JsonString(sText), sString, sError));
    KED_FUZZ_CHECK(sString.m_eKind == kedcli::SJsonValue::EKind::eString);
    const bool bAscii = std::all_of(sText.begin(), sText.end(), [](const char c) { return (c & 0x80) == 0; });
    KED_FUZZ_CHECK(!bAscii || sString.m_sText == sText);
    return 0;
}
