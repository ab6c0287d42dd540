// Prints one record of every protocol type, one per line, with its encoded size: the whole protocol read through
// once. With "--corpus <folder>" it also writes each record as a seed of fuzz/protocol/protocol_records_fuzz.cpp (the
// kind's index, then the record's bytes), one file per record named after it.
#include <cstdio>
#include <fstream>
#include <string>

#include "protocol_fixtures.h"

int main(int argc, char **argv) {
    const std::string corpus = argc == 3 && std::string(argv[1]) == "--corpus" ? argv[2] : "";
    if (argc != 1 && corpus.empty()) {
        std::fprintf(stderr, "usage: %s [--corpus <folder>]\n", argv[0]);
        return 1;
    }
    for (const Protocol_Fixture &f : protocol_fixtures()) {
        std::printf("%s (%zu bytes): %s\n", f.name.c_str(), protocol_encode(f.record).size(),
                    protocol_tprint(f.record).c_str());
        if (corpus.empty()) continue;
        std::string file_name = f.name;
        for (char &c : file_name)
            if (c == ' ') c = '_';
        const std::vector<uint8_t> seed = protocol_seed(f.record);
        std::ofstream out(corpus + "/" + file_name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(seed.data()), static_cast<std::streamsize>(seed.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s/%s\n", corpus.c_str(), file_name.c_str());
            return 1;
        }
    }
    return 0;
}
