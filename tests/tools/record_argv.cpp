// Test tool: writes its whole argument list (its own path first), each argument followed by a NUL byte, to the file
// named by the environment variable KEZ_RECORD_ARGV_FILE, so a test can check exactly what a launcher passed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    const char *out_path = std::getenv("KEZ_RECORD_ARGV_FILE");
    if (!out_path) return 2;
    std::FILE *out = std::fopen(out_path, "wb");
    if (!out) return 3;
    for (int i = 0; i < argc; i++) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, out);
    return std::fclose(out) == 0 ? 0 : 4;
}
