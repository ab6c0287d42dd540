# Writes the build's UTC time as seconds since the Unix epoch; Kez_App turns it into KEZ_BUILD_TIME. Run by the build
# when a source of the program changed, so a build with nothing to do leaves kez-cli as it is.
string(TIMESTAMP now "%s" UTC)
set(content "// Generated at build time.\n#include <cstdint>\nextern const int64_t kez_build_unix_seconds = ${now};\n")
file(WRITE ${OUT} "${content}")
