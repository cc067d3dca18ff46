// The job file of kedlink batch: one job a line, each a kedlink command line of its own with the
// job's fields, in one of two forms.
//
//   # fields first (name=value), then kedlink's arguments; blank lines and '#' lines are skipped
//   address=127.0.0.1 port=3 serial=1003 -f renesas flash fw.hex --set 0x7f00:u32le:{serial}
//   {"address": "127.0.0.1", "port": 4, "serial": "1004", "args": ["-f", "renesas", "flash", "fw.hex"]}
//
// A word line splits at blanks as a shell does, without expanding anything: '...' takes every
// character as it stands, "..." and a bare backslash escape the next character. The leading words
// of the form name=value (a name of letters, digits, '_' and '-', beginning with a letter) are the
// job's fields; the first other word begins the arguments. A line that begins with '{' is one
// JSON object: "args", an array of strings, holds the arguments, every other member is a field
// (a string, a number as written, true or false).
//
// Fields: {name} in an argument stands for the field's value ({{ and }} for the braces
// themselves); {job} (the job's number, 1, 2, ...) and {line} (its line in the file) are always
// there. Substitution happens after the split, so a value is one argument whatever it holds. The
// fields address, port, family and timeout are also kedlink's -i, -p, -f and --timeout, given
// before the job's arguments (which win where both give one).
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kedcli {

// Bounds of a job file: what it takes is read whole before any job starts.
constexpr std::size_t kMaxJobFileBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxJobs = 10000;

struct SBatchJob {
    unsigned int m_nNumber = 0;                                   // 1, 2, ... in the order of the file
    unsigned int m_nLine = 0;                                     // its line, from 1
    std::vector<std::pair<std::string, std::string>> m_asFields;  // as given, then job and line
    std::vector<std::string> m_asArgs;  // kedlink's arguments: the fields' options, then the job's, substituted
};

// Parses the whole text of a job file. False with the first fault the file has: its line in
// nFaultLine (from 1), the reason in sError; then asJobs is unspecified. A file without a job is no
// fault here.
bool ParseJobFile(const std::string& sText, std::vector<SBatchJob>& asJobs, unsigned int& nFaultLine,
                  std::string& sError);

// sText with every {name} replaced by the value of that field of asFields, {{ and }} by one brace
// each. False with the reason in sError for a name that is no field, or a brace left open or alone.
bool SubstituteFields(const std::string& sText, const std::vector<std::pair<std::string, std::string>>& asFields,
                      std::string& sResult, std::string& sError);

}  // namespace kedcli
