#pragma once

// What the benchmarks share: medians, and one process launch measured as wall time,
// CPU time (user + system) and peak resident memory. Ratios are taken from runs of
// the two programs alternated in one loop, so both see the same machine load.

#include <QElapsedTimer>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

struct KBXBenchRun {
    double wallMs = 0;
    double cpuMs = 0;
    double rssKiB = 0;
};

// The number of runs (or pairs) a benchmark takes: KBX_BENCH_RUNS when set, else its
// own default. More runs steady the medians on a machine whose speed wanders.
inline int kbxBenchRuns(int defaultRuns)
{
    const char *text = std::getenv("KBX_BENCH_RUNS");
    const int runs = text ? std::atoi(text) : 0;
    return runs > 0 ? runs : defaultRuns;
}

inline double kbxBenchMedian(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs argv (argv[0] is the program's path) with the given environment (null: ours),
// its standard output to outputPath when given, and waits for it. False when it could
// not start or did not exit with status 0.
inline bool kbxBenchLaunch(const std::vector<std::string> &argv, KBXBenchRun *out, const char *outputPath = nullptr,
                           char **env = nullptr)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outputPath)
        posix_spawn_file_actions_addopen(&actions, 1, outputPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env ? env : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    out->wallMs = double(timer.nsecsElapsed()) / 1e6;
    out->cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    out->rssKiB = double(usage.ru_maxrss);
    return true;
}

// Medians of `runs` alternated launches of a and b (a first, then b, and so on).
struct KBXBenchPair {
    KBXBenchRun a;
    KBXBenchRun b;
    double wallRatio() const { return b.wallMs > 0 ? a.wallMs / b.wallMs : 0; }
    double cpuRatio() const { return b.cpuMs > 0 ? a.cpuMs / b.cpuMs : 0; }
    double rssRatio() const { return b.rssKiB > 0 ? a.rssKiB / b.rssKiB : 0; }
};

template<typename RunA, typename RunB>
bool kbxBenchPaired(int runs, RunA runA, RunB runB, KBXBenchPair *out)
{
    std::vector<double> aw, ac, ar, bw, bc, br;
    for (int i = 0; i < runs; ++i) {
        KBXBenchRun a, b;
        if (!runA(&a) || !runB(&b))
            return false;
        aw.push_back(a.wallMs), ac.push_back(a.cpuMs), ar.push_back(a.rssKiB);
        bw.push_back(b.wallMs), bc.push_back(b.cpuMs), br.push_back(b.rssKiB);
    }
    out->a = {kbxBenchMedian(aw), kbxBenchMedian(ac), kbxBenchMedian(ar)};
    out->b = {kbxBenchMedian(bw), kbxBenchMedian(bc), kbxBenchMedian(br)};
    return true;
}
