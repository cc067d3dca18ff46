#include "cli/CliJobFile.h"

#include "cli/CliJsonRead.h"

namespace kedcli {

namespace {

using TFields = std::vector<std::pair<std::string, std::string>>;

// The fields that stand for kedlink's global options, in the order they are given.
struct SOptionField {
    const char* m_sField;
    const char* m_sOption;
};
const SOptionField kOptionFields[] = {
    {"address", "--ipaddress"},
    {"port", "--port"},
    {"family", "--family"},
    {"timeout", "--timeout"},
};
const char* const kBuiltInFields[] = {"job", "line"};

bool IsBlank(const char c) { return c == ' ' || c == '\t'; }
bool IsLetter(const char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsNameChar(const char c) { return IsLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

bool IsFieldName(const std::string& s) {
    if (s.empty() || !IsLetter(s[0])) {
        return false;
    }
    for (const char c : s) {
        if (!IsNameChar(c)) {
            return false;
        }
    }
    return true;
}

// After the opening quote at sLine[i]: the quoted characters into sWord, i at the closing quote.
// In '...' every character stands as it is; in "..." a backslash takes the next one as it is.
bool TakeQuoted(const std::string& sLine, std::size_t& i, std::string& sWord, std::string& sError) {
    const char cQuote = sLine[i];
    for (++i; i < sLine.size() && sLine[i] != cQuote; ++i) {
        if (cQuote == '"' && sLine[i] == '\\' && i + 1 < sLine.size()) {
            ++i;
        }
        sWord += sLine[i];
    }
    if (i < sLine.size()) {
        return true;
    }
    sError = std::string("a ") + cQuote + " without its closing one";
    return false;
}

// The words of a line as a shell splits them, quotes and backslashes taken away; a word that
// begins with '#' ends the line. False with the reason for an open quote or a trailing backslash.
bool SplitWords(const std::string& sLine, std::vector<std::string>& asWords, std::string& sError) {
    std::string sWord;
    bool bInWord = false;
    for (std::size_t i = 0; i < sLine.size(); ++i) {
        const char c = sLine[i];
        if (IsBlank(c) || (c == '#' && !bInWord)) {
            if (bInWord) {
                asWords.push_back(sWord);
                sWord.clear();
                bInWord = false;
            }
            if (c == '#') {
                break;
            }
            continue;
        }
        bInWord = true;
        if (c == '\'' || c == '"') {
            if (!TakeQuoted(sLine, i, sWord, sError)) {
                return false;
            }
        } else if (c != '\\') {
            sWord += c;
        } else if (++i < sLine.size()) {
            sWord += sLine[i];
        } else {
            sError = "a backslash at the end of the line";
            return false;
        }
    }
    if (bInWord) {
        asWords.push_back(sWord);
    }
    return true;
}

// A word line: the leading name=value words are fields, the rest the arguments.
bool ParseWordLine(const std::string& sLine, TFields& asFields, std::vector<std::string>& asArgs, std::string& sError) {
    std::vector<std::string> asWords;
    if (!SplitWords(sLine, asWords, sError)) {
        return false;
    }
    std::size_t i = 0;
    for (; i < asWords.size(); ++i) {
        const std::string::size_type nEquals = asWords[i].find('=');
        if (nEquals == std::string::npos || !IsFieldName(asWords[i].substr(0, nEquals))) {
            break;
        }
        asFields.emplace_back(asWords[i].substr(0, nEquals), asWords[i].substr(nEquals + 1));
    }
    asArgs.assign(asWords.begin() + static_cast<std::ptrdiff_t>(i), asWords.end());
    return true;
}

// A JSON line: "args" the arguments, every other member a field.
bool ParseJsonLine(const std::string& sLine, TFields& asFields, std::vector<std::string>& asArgs, std::string& sError) {
    SJsonValue sObject;
    if (!ParseJson(sLine, sObject, sError)) {
        return false;
    }
    if (sObject.m_eKind != SJsonValue::EKind::eObject) {
        sError = "not a JSON object";
        return false;
    }
    bool bArgs = false;
    for (std::size_t i = 0; i < sObject.m_asKeys.size(); ++i) {
        const std::string& sKey = sObject.m_asKeys[i];
        const SJsonValue& sValue = sObject.m_aoItems[i];
        if (sKey == "args") {
            bArgs = sValue.m_eKind == SJsonValue::EKind::eArray;
            for (const SJsonValue& sItem : sValue.m_aoItems) {
                bArgs = bArgs && sItem.m_eKind == SJsonValue::EKind::eString;
                asArgs.push_back(sItem.m_sText);
            }
            if (!bArgs) {
                sError = "\"args\" is not an array of strings";
                return false;
            }
            continue;
        }
        if (!IsFieldName(sKey)) {
            sError = "\"" + sKey + "\" is no field name (letters, digits, '_' and '-', a letter first)";
            return false;
        }
        if (sValue.m_eKind != SJsonValue::EKind::eString && sValue.m_eKind != SJsonValue::EKind::eNumber &&
            sValue.m_eKind != SJsonValue::EKind::eBool) {
            sError = "the field \"" + sKey + "\" is not a string, a number, true or false";
            return false;
        }
        asFields.emplace_back(sKey, sValue.m_sText);
    }
    if (!bArgs) {
        sError = "no \"args\"";
        return false;
    }
    return true;
}

// Checks the fields, adds the built-in ones and builds the arguments; false with the reason.
bool CompleteJob(TFields asFields, const std::vector<std::string>& asArgs, SBatchJob& sJob, std::string& sError) {
    for (std::size_t i = 0; i < asFields.size(); ++i) {
        for (const char* const sBuiltIn : kBuiltInFields) {
            if (asFields[i].first == sBuiltIn) {
                sError = "the field '" + asFields[i].first + "' is the batch's own";
                return false;
            }
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (asFields[j].first == asFields[i].first) {
                sError = "the field '" + asFields[i].first + "' twice";
                return false;
            }
        }
    }
    if (asArgs.empty()) {
        sError = "no kedlink arguments";
        return false;
    }
    for (const SOptionField& s : kOptionFields) {
        for (const auto& sField : asFields) {
            if (sField.first == s.m_sField) {
                sJob.m_asArgs.push_back(std::string(s.m_sOption) + "=" + sField.second);
            }
        }
    }
    asFields.emplace_back("job", std::to_string(sJob.m_nNumber));
    asFields.emplace_back("line", std::to_string(sJob.m_nLine));
    for (const std::string& sArg : asArgs) {
        std::string sResult;
        if (!SubstituteFields(sArg, asFields, sResult, sError)) {
            sError.insert(0, "'" + sArg + "': ");
            return false;
        }
        sJob.m_asArgs.push_back(std::move(sResult));
    }
    sJob.m_asFields = std::move(asFields);
    return true;
}

}  // namespace

bool SubstituteFields(const std::string& sText, const std::vector<std::pair<std::string, std::string>>& asFields,
                      std::string& sResult, std::string& sError) {
    std::string s;
    for (std::size_t i = 0; i < sText.size(); ++i) {
        const char c = sText[i];
        if ((c == '{' || c == '}') && i + 1 < sText.size() && sText[i + 1] == c) {
            s += c;
            ++i;
            continue;
        }
        if (c == '}') {
            sError = "a '}' without its '{' (write }} for the brace itself)";
            return false;
        }
        if (c != '{') {
            s += c;
            continue;
        }
        const std::size_t nEnd = sText.find('}', i + 1);
        if (nEnd == std::string::npos) {
            sError = "a '{' without its '}' (write {{ for the brace itself)";
            return false;
        }
        const std::string sName = sText.substr(i + 1, nEnd - i - 1);
        bool bFound = false;
        for (const auto& sField : asFields) {
            if (sField.first == sName) {
                s += sField.second;
                bFound = true;
                break;
            }
        }
        if (!bFound) {
            sError = "{" + sName + "} is no field of the job";
            return false;
        }
        i = nEnd;
    }
    sResult.swap(s);
    return true;
}

bool ParseJobFile(const std::string& sText, std::vector<SBatchJob>& asJobs, unsigned int& nFaultLine,
                  std::string& sError) {
    asJobs.clear();
    unsigned int nLine = 0;
    for (std::size_t nStart = 0; nStart < sText.size();) {
        std::size_t nEnd = sText.find('\n', nStart);
        if (nEnd == std::string::npos) {
            nEnd = sText.size();
        }
        std::string sLine = sText.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        ++nLine;
        if (!sLine.empty() && sLine.back() == '\r') {
            sLine.pop_back();
        }
        std::size_t nFirst = 0;
        while (nFirst < sLine.size() && IsBlank(sLine[nFirst])) {
            ++nFirst;
        }
        if (nFirst == sLine.size() || sLine[nFirst] == '#') {
            continue;
        }
        std::string sReason;
        if (sLine.find('\0') != std::string::npos) {
            sReason = "a NUL byte";
        } else if (asJobs.size() == kMaxJobs) {
            sReason = "more than " + std::to_string(kMaxJobs) + " jobs";
        } else {
            TFields asFields;
            std::vector<std::string> asArgs;
            SBatchJob sJob;
            sJob.m_nNumber = static_cast<unsigned int>(asJobs.size() + 1);
            sJob.m_nLine = nLine;
            const bool bParsed = sLine[nFirst] == '{' ? ParseJsonLine(sLine, asFields, asArgs, sReason)
                                                      : ParseWordLine(sLine, asFields, asArgs, sReason);
            if (bParsed && CompleteJob(std::move(asFields), asArgs, sJob, sReason)) {
                asJobs.push_back(std::move(sJob));
                continue;
            }
        }
        nFaultLine = nLine;
        sError = sReason;
        return false;
    }
    return true;
}

}  // namespace kedcli
