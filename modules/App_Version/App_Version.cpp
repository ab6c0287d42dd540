/*
 * Turns a version into dotted text: 1.1.3 with rc 2 becomes 1.1.3.rc-2.
 */
#include "App_Version/App_Version.h"

#include "Runtime/Format.h"

std::string app_version_tprint(App_Version version) {
    if (version.rc == 0) return tprint("%.%.%", version.major, version.minor, version.patch);
    return tprint("%.%.%.rc-%", version.major, version.minor, version.patch, version.rc);
}
