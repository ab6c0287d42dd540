// The helper of peers_bench.sh: what a shell does badly or slowly, one subcommand each.
//
//   peers_tool tree game|small|many <folder> <scale>
//                                                 writes a deterministic tree into a new folder (see below)
//   peers_tool change <folder> <percent>          rewrites every (100/percent)-th file of the tree, in name order,
//                                                 the same way every time (so three workspaces get the same change)
//   peers_tool cipher                             one core's ChaCha20-Poly1305 speed through Mbed TLS's own calls on
//                                                 16 KiB records, in bytes per second
//   peers_tool lz4hc <folder>                     seconds to compress every file's bytes (already in memory) with
//                                                 plain LZ4-HC level 1 in 64 KiB blocks, on one core (best of 3)
//   peers_tool hash <folder>                      CPU seconds to read every file and XXH64 it, 1 MiB reads (best
//                                                 of 3)
//   peers_tool time <figures> <program> [args]    runs the program (an argv, no shell), waits for it and writes
//                                                 "<wall seconds> <CPU seconds of the child>" to <figures>; exits
//                                                 with the program's status
//
// The game-like tree at scale 1: 2,000 files, about 300 MB, in nested folders, a third of the files each of three
// kinds: incompressible bytes (about 220 KB each), compressible binary (records with repeating fields, about 220 KB)
// and small text (1–8 KB). The small-files tree: 8,000 files of 1–24 KB, two thirds text and one third binary, in
// folders of at most 100 files. The many-files tree, like a source tree of a game: 16,000 files of 1–23 KB (about
// 190 MB) in folders of about 40, three levels deep: 60 % text, 25 % compressible binary, 15 % incompressible
// (small images, compiled data). A scale below 1 makes as many fewer files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <lz4hc.h>
#include <mbedtls/chachapoly.h>
#include <xxhash.h>

namespace {

// The in-memory references run this many times and keep the fastest: what the machine can do, less the noise of
// other work on it.
constexpr int PASSES = 3;

// splitmix64: the same stream for the same seed on every machine.
struct Random {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return next() % n; }
};

const char *const WORDS[] = {"mesh",  "texture", "level", "player", "shader", "sound", "spawn", "light",
                             "enemy", "door",    "quest", "float",  "vector", "index", "state", "frame",
                             "bone",  "scale",   "alpha", "return", "struct", "value", "local", "const"};

std::string incompressible(Random &random, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        uint64_t word = random.next();
        std::memcpy(bytes.data() + i, &word, std::min<size_t>(8, size - i));
    }
    return bytes;
}

// Records of 32 bytes: a counter, a few slowly changing fields and some noise, as vertex or animation data has.
std::string compressible_binary(Random &random, size_t size) {
    std::string bytes(size, '\0');
    uint32_t fields[8] = {};
    for (size_t i = 0, record = 0; i < size; i += sizeof fields, record++) {
        fields[0] = static_cast<uint32_t>(record);
        if (random.below(4) == 0) fields[1 + random.below(5)] += static_cast<uint32_t>(random.below(16));
        fields[6] = static_cast<uint32_t>(random.next() & 0xFF);
        fields[7] = 0x3F800000u;
        std::memcpy(bytes.data() + i, fields, std::min(sizeof fields, size - i));
    }
    return bytes;
}

std::string text(Random &random, size_t size) {
    std::string out;
    out.reserve(size + 16);
    while (out.size() < size) {
        out += WORDS[random.below(std::size(WORDS))];
        out += random.below(9) == 0 ? '\n' : ' ';
    }
    out.resize(size);
    out += '\n';
    return out;
}

bool make_folders(const std::string &path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool write_whole(const std::string &path, const std::string &bytes) {
    if (!make_folders(path)) return false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
    }
    return close(fd) == 0 && done == bytes.size();
}

bool read_whole(const std::string &path, std::string &bytes) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    close(fd);
    return done == bytes.size();
}

// Every regular file under `folder`, sorted; names starting with '.' (the tools' own folders) are skipped.
void list_files(const std::string &folder, std::vector<std::string> &files) {
    DIR *dir = opendir(folder.c_str());
    if (!dir) return;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string path = folder + "/" + entry->d_name;
        struct stat st{};
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            list_files(path, files);
        else if (S_ISREG(st.st_mode))
            files.push_back(path);
    }
    closedir(dir);
}

std::vector<std::string> sorted_files(const std::string &folder) {
    std::vector<std::string> files;
    list_files(folder, files);
    std::sort(files.begin(), files.end());
    return files;
}

int make_tree(const std::string &kind, const std::string &folder, double scale) {
    if (mkdir(folder.c_str(), 0755) != 0) {
        std::fprintf(stderr, "peers_tool: cannot make %s: %s\n", folder.c_str(), std::strerror(errno));
        return 1;
    }
    const bool game = kind == "game";
    const bool many = kind == "many";
    const int files = std::max(3, static_cast<int>((game ? 2'000 : many ? 16'000 : 8'000) * scale));
    Random random{game ? 1u : many ? 3u : 2u};
    const char *const areas[] = {"characters", "environment", "props", "audio", "ui", "scripts", "levels"};
    for (int i = 0; i < files; i++) {
        std::string path, bytes;
        if (game) {
            const int third = i % 3;
            std::string area = areas[random.below(std::size(areas))];
            path = folder + "/" + area + "/set" + std::to_string(random.below(8)) + "/part" +
                   std::to_string(random.below(6)) + "/";
            if (third == 0) {
                path += "asset" + std::to_string(i) + ".bin";
                bytes = incompressible(random, 20'000 + random.below(400'000));
            } else if (third == 1) {
                path += "data" + std::to_string(i) + ".mesh";
                bytes = compressible_binary(random, 20'000 + random.below(400'000));
            } else {
                path += "note" + std::to_string(i) + ".txt";
                bytes = text(random, 1'000 + random.below(7'000));
            }
        } else if (many) {
            path = folder + "/" + areas[i / 2'300 % std::size(areas)] + "/group" + std::to_string(i / 400) +
                   "/set" + std::to_string(i / 40) + "/";
            const uint64_t kind_of = random.below(20);
            const size_t size = 1'000 + random.below(22'000);
            if (kind_of < 12) {
                path += "source" + std::to_string(i) + ".cpp";
                bytes = text(random, size);
            } else if (kind_of < 17) {
                path += "table" + std::to_string(i) + ".dat";
                bytes = compressible_binary(random, size);
            } else {
                path += "icon" + std::to_string(i) + ".png";
                bytes = incompressible(random, size);
            }
        } else {
            path = folder + "/src/module" + std::to_string(i / 800) + "/part" + std::to_string(i / 100 % 8) +
                   "/file" + std::to_string(i);
            if (i % 3 == 2) {
                path += ".dat";
                bytes = compressible_binary(random, 1'000 + random.below(23'000));
            } else {
                path += ".txt";
                bytes = text(random, 1'000 + random.below(23'000));
            }
        }
        if (!write_whole(path, bytes)) {
            std::fprintf(stderr, "peers_tool: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    return 0;
}

int change_tree(const std::string &folder, int percent) {
    const std::vector<std::string> files = sorted_files(folder);
    const size_t step = static_cast<size_t>(100 / std::clamp(percent, 1, 100));
    for (size_t i = 0; i < files.size(); i += step) {
        std::string bytes;
        if (!read_whole(files[i], bytes)) return 1;
        // A new first block and a line added at the end: both ends of the file change, its size too.
        Random random{i + 7};
        const std::string head = incompressible(random, std::min<size_t>(bytes.size(), 4'096));
        std::memcpy(bytes.data(), head.data(), head.size());
        bytes += "changed " + std::to_string(i) + "\n";
        if (!write_whole(files[i], bytes)) return 1;
    }
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int cipher_speed() {
    constexpr size_t RECORD = 16 * 1024;
    std::vector<unsigned char> input(RECORD, 0x5A), output(RECORD);
    unsigned char key[32] = {1, 2, 3}, nonce[12] = {}, aad[13] = {}, tag[16];
    mbedtls_chachapoly_context context;
    mbedtls_chachapoly_init(&context);
    mbedtls_chachapoly_setkey(&context, key);
    uint64_t bytes = 0, sequence = 0;
    const auto start = std::chrono::steady_clock::now();
    // At least a second of records, as a TLS session seals them: a fresh nonce and header per record.
    while (seconds_since(start) < 1.0) {
        for (int i = 0; i < 64; i++, sequence++) {
            std::memcpy(nonce + 4, &sequence, sizeof sequence);
            std::memcpy(aad, &sequence, sizeof sequence);
            if (mbedtls_chachapoly_encrypt_and_tag(&context, RECORD, nonce, aad, sizeof aad, input.data(),
                                                   output.data(), tag) != 0)
                return 1;
            bytes += RECORD;
        }
    }
    const double seconds = seconds_since(start);
    mbedtls_chachapoly_free(&context);
    std::printf("%.0f\n", static_cast<double>(bytes) / seconds);
    return 0;
}

int lz4hc_seconds(const std::string &folder) {
    constexpr int BLOCK = 64 * 1024;
    std::vector<std::string> contents;
    for (const std::string &path : sorted_files(folder)) {
        contents.emplace_back();
        if (!read_whole(path, contents.back())) return 1;
    }
    std::vector<char> output(static_cast<size_t>(LZ4_compressBound(BLOCK)));
    std::vector<char> state(static_cast<size_t>(LZ4_sizeofStateHC()));
    uint64_t compressed = 0;
    double best = 0;
    for (int pass = 0; pass < PASSES; pass++) {
        compressed = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const std::string &bytes : contents) {
            for (size_t at = 0; at < bytes.size(); at += BLOCK) {
                const int size = static_cast<int>(std::min<size_t>(BLOCK, bytes.size() - at));
                const int made = LZ4_compress_HC_extStateHC(state.data(), bytes.data() + at, output.data(), size,
                                                            static_cast<int>(output.size()), 1);
                if (made <= 0) return 1;
                compressed += static_cast<uint64_t>(made);
            }
        }
        const double seconds = seconds_since(start);
        if (pass == 0 || seconds < best) best = seconds;
    }
    std::printf("%.3f\n", best);
    std::fprintf(stderr, "peers_tool: LZ4-HC level 1 made %llu bytes\n", static_cast<unsigned long long>(compressed));
    return 0;
}

// Reads every file in 1 MiB pieces and hashes it; the hashes are mixed into `mix` so that nothing is left out.
bool hash_files(const std::vector<std::string> &files, std::vector<char> &buffer, uint64_t &mix) {
    for (const std::string &path : files) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        XXH64_state_t *state = XXH64_createState();
        XXH64_reset(state, 0);
        for (;;) {
            ssize_t got = read(fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            XXH64_update(state, buffer.data(), static_cast<size_t>(got));
        }
        mix ^= XXH64_digest(state);
        XXH64_freeState(state);
        close(fd);
    }
    return true;
}

int hash_seconds(const std::string &folder) {
    const std::vector<std::string> files = sorted_files(folder);
    std::vector<char> buffer(1 << 20);
    uint64_t mix = 0;
    double best = 0;
    for (int pass = 0; pass < PASSES; pass++) {
        mix = 0;
        const double before = cpu_seconds(RUSAGE_SELF);
        if (!hash_files(files, buffer, mix)) return 1;
        const double seconds = cpu_seconds(RUSAGE_SELF) - before;
        if (pass == 0 || seconds < best) best = seconds;
    }
    std::printf("%.3f\n", best);
    std::fprintf(stderr, "peers_tool: %zu files hashed (%016llx)\n", files.size(),
                 static_cast<unsigned long long>(mix));
    return 0;
}

int time_program(const std::string &figures, char **argv) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return 125;
    if (pid == 0) {
        execvp(argv[0], argv);
        std::fprintf(stderr, "peers_tool: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 125;
    }
    const double wall = seconds_since(start);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    FILE *out = std::fopen(figures.c_str(), "w");
    if (!out) return 125;
    std::fprintf(out, "%.3f %.3f\n", wall, cpu);
    std::fclose(out);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int usage() {
    std::fprintf(stderr, "usage: peers_tool tree game|small|many <folder> <scale> | change <folder> <percent> | "
                         "cipher | lz4hc <folder> | hash <folder> | time <figures> <program> [arguments]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "tree" && argc == 5) {
        const std::string kind = argv[2];
        const double scale = std::atof(argv[4]);
        if ((kind != "game" && kind != "small" && kind != "many") || !(scale > 0 && scale <= 1)) return usage();
        return make_tree(kind, argv[3], scale);
    }
    if (command == "change" && argc == 4) return change_tree(argv[2], std::atoi(argv[3]));
    if (command == "cipher" && argc == 2) return cipher_speed();
    if (command == "lz4hc" && argc == 3) return lz4hc_seconds(argv[2]);
    if (command == "hash" && argc == 3) return hash_seconds(argv[2]);
    if (command == "time" && argc >= 4) return time_program(argv[2], argv + 3);
    return usage();
}
