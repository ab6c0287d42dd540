// The cost of checking a credential on the server's only thread: one password check (PBKDF2 of the sent hash's
// rehash, then the constant-time comparison), which only password logins pay, and one token check as a TOKEN login
// makes it (rehash, the user's entry, the machine's token, the comparison) in a vault of 1,000 users with three
// machines each. Each figure stands beside a reference measured in the same run: one HMAC-SHA256 of 32 bytes (the
// step PBKDF2 repeats) and one XXH64 of 32 bytes (a quarter of a rehash).
//
// Goals, as ratios to the references so that they hold on any machine: a password check costs from 10,000 to 25,000
// HMACs (cheaper would make guessing from a copied vault cheap; dearer holds every other client up too long: about 15
// to 40 ms on a current server core); a token check at most 10 XXH64s (about 1 µs).
#include <xxhash.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Kez_Vault.h"
#include "mbedtls/Mbedtls_Bridge.h"

namespace {

constexpr uint64_t SERVER_UID = 0x5eed5eed5eed5eed;
constexpr uint32_t USER_COUNT = 1000;
constexpr uint64_t MACHINES_PER_USER = 3;

Kez_Auth_Hash word_hash(uint64_t n) {
    return {n * 0x9e3779b97f4a7c15 + 1, n * 0xbf58476d1ce4e5b9 + 2, n * 0x94d049bb133111eb + 3, ~n};
}

void BM_Password_Check(benchmark::State &state) {
    const Kez_Auth_Hash sent = word_hash(1);
    const Kez_Auth_Hash stored = *kez_vault_password_hash(sent, SERVER_UID, 7);
    for (auto _ : state) {
        std::optional<Kez_Auth_Hash> derived = kez_vault_password_hash(sent, SERVER_UID, 7);
        bool ok = derived && kez_auth_hash_equal_constant_time(*derived, stored);
        benchmark::DoNotOptimize(ok);
    }
}

void BM_Password_Reference_One_Hmac_Sha256(benchmark::State &state) {
    const Kez_Auth_Hash key = word_hash(2);
    const Kez_Auth_Hash message = word_hash(3);
    unsigned char out[32];
    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    for (auto _ : state) {
        mbedtls_md_hmac(info, reinterpret_cast<const unsigned char *>(&key), sizeof key,
                        reinterpret_cast<const unsigned char *>(&message), sizeof message, out);
        benchmark::DoNotOptimize(out);
    }
}

void BM_Token_Check(benchmark::State &state) {
    Kez_Vault vault;
    Kez_Auth_Hash raw_token_of_user_500;
    for (uint32_t user_id = 1; user_id <= USER_COUNT; user_id++) {
        Kez_User_Auth *auth = kez_vault_add(vault, user_id);
        auth->password_hash = word_hash(user_id);
        for (uint64_t machine = 1; machine <= MACHINES_PER_USER; machine++) {
            const Kez_Auth_Hash raw = word_hash(user_id * 16 + machine);
            if (user_id == 500 && machine == MACHINES_PER_USER) raw_token_of_user_500 = raw;
            kez_user_auth_add_or_replace_token(*auth, {machine, kez_server_rehash(raw), {}});
        }
    }
    for (auto _ : state) {
        const Kez_Auth_Token *token = kez_vault_get_token(vault, 500, MACHINES_PER_USER);
        bool ok = token && kez_auth_hash_equal_constant_time(kez_server_rehash(raw_token_of_user_500), token->hash);
        benchmark::DoNotOptimize(ok);
    }
}

void BM_Token_Reference_One_Xxh64(benchmark::State &state) {
    const Kez_Auth_Hash input = word_hash(4);
    for (auto _ : state) {
        uint64_t digest = XXH64(&input, sizeof input, 1);
        benchmark::DoNotOptimize(digest);
    }
}

BENCHMARK(BM_Password_Check)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Password_Reference_One_Hmac_Sha256)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Token_Check)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Token_Reference_One_Xxh64)->Unit(benchmark::kNanosecond);

// The console table, keeping each benchmark's seconds per iteration for the summary.
class Timing_Reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs)
            if (run.iterations > 0)
                seconds[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
};

bool print_figure(const Timing_Reporter &reporter, const char *what, const char *ours, const char *reference,
                  double unit, const char *unit_name, double min_ratio, double max_ratio) {
    auto a = reporter.seconds.find(ours);
    auto b = reporter.seconds.find(reference);
    if (a == reporter.seconds.end() || b == reporter.seconds.end()) return true;
    const double ratio = a->second / b->second;
    const bool ok = ratio >= min_ratio && ratio <= max_ratio;
    std::printf("%-15s %10.3f %s   reference %10.3f %s   ratio %8.1f   goal %g-%g  %s\n", what, a->second / unit,
                unit_name, b->second / unit, unit_name, ratio, min_ratio, max_ratio, ok ? "ok" : "FAIL");
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Timing_Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\ncredential checks (password: PBKDF2-HMAC-SHA256, %u iterations)\n", KEZ_VAULT_PASSWORD_ITERATIONS);
    bool ok = print_figure(reporter, "password check", "BM_Password_Check", "BM_Password_Reference_One_Hmac_Sha256",
                           1e-3, "ms", 10'000, 25'000);
    ok &= print_figure(reporter, "token check", "BM_Token_Check", "BM_Token_Reference_One_Xxh64", 1e-6, "us", 0, 10);
    benchmark::Shutdown();
    return ok ? 0 : 1;
}
