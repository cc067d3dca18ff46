// The process's time zone for one test: the object keeps TZ as it was when it was made and
// restores it (with tzset) when it goes; Use() switches the zone meanwhile.
//
// Thread safety: setenv and tzset change the whole process; one object per test, and no other
// thread of the test reading the zone while it changes.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <string>

namespace kedtest {

class CScopedTimeZone {
public:
    CScopedTimeZone() {
        const char* const sZone = getenv("TZ");
        m_bHadZone = sZone != nullptr;
        m_sZone = m_bHadZone ? sZone : "";
    }
    ~CScopedTimeZone() {
        if (m_bHadZone) {
            setenv("TZ", m_sZone.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    CScopedTimeZone(const CScopedTimeZone&) = delete;
    CScopedTimeZone& operator=(const CScopedTimeZone&) = delete;

    // A POSIX TZ rule (the offset is west positive), in effect for the C library at once.
    static void Use(const char* sZone) {
        setenv("TZ", sZone, 1);
        tzset();
    }

private:
    bool m_bHadZone = false;
    std::string m_sZone;
};

}  // namespace kedtest
