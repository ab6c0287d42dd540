// Test tool standing in for a server hook: writes its whole argument list (its own name first), each argument followed
// by a NUL byte, to the file named by its first argument, then exits with the status written in "<that file>.status"
// (0 when there is none). The list is written to "<file>.part" and renamed into place, so a test that sees the file
// sees all of it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const std::string out_path = argv[1];
    const std::string part_path = out_path + ".part";
    std::FILE *out = std::fopen(part_path.c_str(), "wb");
    if (!out) return 3;
    for (int i = 0; i < argc; i++) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, out);
    if (std::fclose(out) != 0 || std::rename(part_path.c_str(), out_path.c_str()) != 0) return 4;
    int status = 0;
    if (std::FILE *status_file = std::fopen((out_path + ".status").c_str(), "rb")) {
        if (std::fscanf(status_file, "%d", &status) != 1) status = 0;
        std::fclose(status_file);
    }
    return status;
}
